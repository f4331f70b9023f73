#pragma once

// The part of the WHATWG URL parser that provider endpoints need: absolute
// URLs of the special schemes "http" and "https" (every other scheme is
// refused), with domain hosts through the catalog's IDNA step, IPv4 hosts in
// all number forms and IPv6 hosts, and the Standard's normal-form
// serialization. Only presence is kept of a user name, password, query and
// fragment, since endpoints holding any of them are refused anyway.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace nolt_ai::url {

struct Ipv4Host {
  std::uint32_t address = 0;
  friend bool operator==(const Ipv4Host&, const Ipv4Host&) = default;
};
struct Ipv6Host {
  std::array<std::uint16_t, 8> pieces{};
  friend bool operator==(const Ipv6Host&, const Ipv6Host&) = default;
};
using Host = std::variant<std::string, Ipv4Host, Ipv6Host>;  // domain in ASCII form

struct ParsedUrl {
  std::string scheme;  // "http" or "https"
  bool has_username = false;
  bool has_password = false;
  Host host;
  std::optional<std::uint16_t> port;  // none for the scheme's default port
  std::string path;                   // serialized, starts with "/"
  bool has_query = false;
  bool has_fragment = false;

  // Returns scheme "://" host [":" port] path.
  std::string serialize() const;
};

// Returns the parsed URL, or none when the text is not an absolute http or
// https URL by the Standard's rules.
std::optional<ParsedUrl> parse(std::string_view text);

// Returns the host's serialization ("[...]" around IPv6).
std::string serialize_host(const Host& host);

}  // namespace nolt_ai::url
