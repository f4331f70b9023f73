#pragma once

// Whether an address is public, the one list the rules, the IP-location
// lookups and the AI's address classes share. Pure; safe from any thread.

#include "shared/base/ip_address.h"

namespace nolt_shared {

// False inside 0.0.0.0/8, 10.0.0.0/8, 100.64.0.0/10, 127.0.0.0/8,
// 169.254.0.0/16, 172.16.0.0/12, 192.0.0.0/24, 192.0.2.0/24, 192.168.0.0/16,
// 198.18.0.0/15, 198.51.100.0/24, 203.0.113.0/24 and from 224.0.0.0 on. An
// IPv4-mapped IPv6 address is judged as its IPv4 address; any other IPv6
// address is public only inside 2000::/3 and outside 2001:db8::/32 and
// 3fff::/20.
bool is_public_address(const IpAddress& address);

// True for an address of this computer itself: 127.0.0.0/8, ::1 and the
// IPv4-mapped form of 127.0.0.0/8. A flow to one never leaves the computer.
bool is_loopback_address(const IpAddress& address);

}  // namespace nolt_shared
