#pragma once

// IPv4 and IPv6 address values and their text forms. glibc's inet_ntop writes
// ::102:304 as "::1.2.3.4", which the system's stored texts must not contain,
// so formatting is ours.

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "shared/base/result.h"

namespace nolt_shared {

// One IPv4 or IPv6 address. Ordering puts every IPv4 address before every
// IPv6 address, then compares the bytes, as ordered address sets require.
class IpAddress {
 public:
  enum class Family : std::uint8_t { kV4 = 0, kV6 = 1 };

  IpAddress() = default;  // 0.0.0.0
  static IpAddress v4(std::array<std::uint8_t, 4> octets);
  static IpAddress v6(std::array<std::uint8_t, 16> bytes);

  // Parses the strict text form: IPv4 as exactly four decimal parts of one to
  // three digits, each at most 255, no leading zero in a part of two or more
  // digits; IPv6 as RFC 4291 text (one to four hex digits per group, at most one
  // "::", an optional dotted IPv4 tail). No white space, brackets, zone or port.
  // Returns the address, or an error naming nothing but the fact.
  static Result<IpAddress, std::string> parse(std::string_view text);

  Family family() const { return family_; }
  bool is_v4() const { return family_ == Family::kV4; }
  bool is_v6() const { return family_ == Family::kV6; }
  // The four octets of an IPv4 address (undefined content for IPv6).
  std::array<std::uint8_t, 4> v4_octets() const;
  // The sixteen bytes of an IPv6 address (undefined content for IPv4).
  const std::array<std::uint8_t, 16>& v6_bytes() const { return bytes_; }
  // The address bytes: 4 for IPv4, 16 for IPv6.
  std::basic_string_view<std::uint8_t> bytes() const;

  // Returns the standard text: dotted decimal for IPv4; for IPv6 the RFC 5952
  // form, except that an IPv4-mapped address is "::ffff:" and the dotted form.
  std::string to_string() const;

  friend bool operator==(const IpAddress&, const IpAddress&) = default;
  friend std::strong_ordering operator<=>(const IpAddress& a, const IpAddress& b);

 private:
  Family family_ = Family::kV4;
  std::array<std::uint8_t, 16> bytes_{};  // IPv4 uses the first four
};

struct IpAddressHash {
  std::size_t operator()(const IpAddress& a) const;
};

}  // namespace nolt_shared
