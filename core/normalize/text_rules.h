#pragma once

// The canonical forms the normalizer gives to observed text and numbers. Each
// returns a new value; none fails.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/ip_address.h"

namespace nolt_normalize {

// Returns the text without leading and trailing White_Space characters.
std::string trimmed_text(std::string_view text);

// Returns the trimmed text, or nothing when it is absent or trims to empty.
std::optional<std::string> optional_text(const std::optional<std::string>& text);

// Returns a host name trimmed, without any trailing full stops and with ASCII
// letters lower-cased; nothing when that leaves it empty.
std::optional<std::string> dns_name(const std::optional<std::string>& name);

// Returns a trimmed, ASCII-upper-cased country code when it is exactly two
// letters A-Z; nothing otherwise.
std::optional<std::string> country_code(const std::optional<std::string>& code);

// Returns an autonomous system number when it fits 1..=4294967295.
std::optional<std::uint64_t> network_number(std::optional<std::uint64_t> number);

// Sorts the addresses (IPv4 before IPv6, numerically) and drops duplicates.
void normalize_address_list(std::vector<nolt_shared::IpAddress>& addresses);

}  // namespace nolt_normalize
