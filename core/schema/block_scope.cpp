// Checks and normalisation of a block's scope, rule id and executable path.

#include <cstddef>
#include <string>
#include <utility>

#include "core/schema/decisions.h"
#include "shared/base/host_label.h"
#include "shared/base/ip_address.h"
#include "shared/base/utf8.h"
#include "shared/policy/blockable_path.h"

namespace nolt_schema::domain {

using nolt_shared::err;

namespace {

// The limits in this group count bytes, not characters, so a name of multi-byte UTF-8 characters
// reaches its limit with fewer characters than the number suggests.
constexpr std::size_t kMaxHostBytes = nolt_shared::kMaxHostNameBytes;
constexpr std::size_t kMaxSigningIdBytes = 256;
constexpr std::size_t kMaxTeamIdBytes = 64;
constexpr std::size_t kMinCodeHashBytes = 20;
constexpr std::size_t kMaxCodeHashBytes = 32;
constexpr std::size_t kMaxRuleIdBytes = 256;

// Shared by the three missing-field checks in check_identity_pin, so the message does not tell
// which of the fields is absent.
constexpr const char* kIncompletePin = "scope identity pin requires signing_id, code_hash, and sha256";

// True when `text` (valid UTF-8) holds no character for which `bad` is true.
template <typename Pred>
bool none_of_chars(std::string_view text, Pred bad) {
  // Steps by the byte count of each decoded character. The callers run is_valid_utf8 earlier in
  // the same && chain, which keeps malformed text away from the decoder.
  while (!text.empty()) {
    const auto [c, n] = nolt_shared::decode_utf8_char(text);
    if (bad(c)) return false;
    text.remove_prefix(n);
  }
  return true;
}

bool is_trimmed(std::string_view text) { return nolt_shared::trim_white_space(text).size() == text.size(); }

// A name, not an address: an all-digit last label reads as a malformed one.
bool is_dns_name(std::string_view host) {
  return nolt_shared::has_host_label_shape(host) && !nolt_shared::has_numeric_last_label(host);
}

// Blanks inside the id pass and only those at its ends fail: "com.example tool" is accepted, "
// com.example.tool" is not.
bool valid_signing_id(std::string_view id) {
  return !id.empty() && id.size() <= kMaxSigningIdBytes && nolt_shared::is_valid_utf8(id) && is_trimmed(id) &&
         none_of_chars(id, nolt_shared::is_control_character);
}

// Needs no is_trimmed call, because white space is refused at every position.
bool valid_team_id(std::string_view id) {
  return !id.empty() && id.size() <= kMaxTeamIdBytes && nolt_shared::is_valid_utf8(id) &&
         none_of_chars(
             id, [](char32_t c) { return nolt_shared::is_control_character(c) || nolt_shared::is_white_space(c); });
}

// Checks the pin; `scope` has at least one pin field.
nolt_shared::Result<void, std::string> check_identity_pin(const BlockScope& scope) {
  // A scope with only team_id also gets here and fails on this line, since a team alone does not
  // complete a pin.
  if (!scope.signing_id) return err(std::string(kIncompletePin));
  if (!valid_signing_id(*scope.signing_id)) return err(std::string("scope.signing_id is invalid"));
  if (scope.team_id && !valid_team_id(*scope.team_id)) {
    return err(std::string("scope.team_id is invalid"));
  }
  if (!scope.code_hash) return err(std::string(kIncompletePin));
  if (scope.code_hash->size() < kMinCodeHashBytes || scope.code_hash->size() > kMaxCodeHashBytes) {
    return err(std::string("scope.code_hash must be 20 to 32 bytes"));
  }
  // Only presence is checked, as the array type already fixes the length.
  if (!scope.sha256) return err(std::string(kIncompletePin));
  return {};
}

}  // namespace

nolt_shared::Result<std::string, std::string> normalize_block_host(std::string_view host) {
  // An empty host gets the same message as an overlong one.
  if (host.empty() || host.size() > kMaxHostBytes) {
    return err(std::string("scope.host exceeds its bounds"));
  }
  for (char c : host) {
    const auto b = static_cast<unsigned char>(c);
    // The cast matters where char is signed: byte 0xC3 would otherwise be negative. Blank, DEL and
    // all non-ASCII bytes fail here, so the ASCII-only lowering below covers every letter that can
    // remain.
    if (b < 0x21 || b > 0x7E) return err(std::string("scope.host contains invalid characters"));
  }
  // Addresses are tried before names and come back in canonical text, so "2001:DB8:0:0:0:0:0:1"
  // and "2001:db8::1" give the same string.
  if (auto address = nolt_shared::IpAddress::parse(host)) return address->to_string();
  if (!is_dns_name(host)) return err(std::string("scope.host must be an IP address or DNS name"));
  std::string lower(host);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

nolt_shared::Result<void, std::string> validate_block_rule_id(std::string_view rule_id) {
  if (rule_id.empty() || rule_id.size() > kMaxRuleIdBytes) {
    return err(std::string("rule_id exceeds its bounds"));
  }
  if (!nolt_shared::is_valid_utf8(rule_id) || !is_trimmed(rule_id) ||
      !none_of_chars(rule_id, nolt_shared::is_control_character)) {
    return err(std::string("rule_id contains invalid characters"));
  }
  return {};
}

nolt_shared::Result<void, std::string> validate_block_executable_path(std::string_view path) {
  if (path.empty()) return err(std::string("executable_path must not be empty"));
  if (path.size() > nolt_shared::kMaxExecutablePathBytes) return err(std::string("executable_path exceeds its bounds"));
  // A string_view can carry a NUL that would end the path early in a C string. Blanks and encoding
  // are not checked, so " relative path " passes.
  if (path.find('\0') != std::string_view::npos) {
    return err(std::string("executable_path contains invalid characters"));
  }
  return {};
}

// Works on its own copy and stops at the first failure, in the order host, port, expiry, pin.
nolt_shared::Result<std::optional<BlockScope>, std::string> BlockScope::validate_and_normalize(BlockScope scope) {
  if (scope.host) {
    auto host = normalize_block_host(*scope.host);
    if (!host) return err(std::move(host.error()));
    scope.host = std::move(*host);
  }
  // The field is 16 bits wide, so zero is the only value outside the range.
  if (scope.port && *scope.port == 0) return err(std::string("scope.port must be 1..=65535"));
  if (scope.expires_at_unix_ms && *scope.expires_at_unix_ms <= 0) {
    return err(std::string("scope.expires_at_unix_ms must be positive"));
  }
  if (scope.has_identity_pin()) {
    if (auto pin = check_identity_pin(scope); !pin) return err(std::move(pin.error()));
  }
  const bool restricts_nothing = !scope.host && !scope.port && !scope.transport && !scope.expires_at_unix_ms &&
                                 !scope.has_identity_pin() && !scope.include_children;
  // Success with an empty optional, which callers must tell apart from an error. include_children
  // alone is enough to keep a scope.
  if (restricts_nothing) return std::optional<BlockScope>();
  return std::optional<BlockScope>(std::move(scope));
}

}  // namespace nolt_schema::domain
