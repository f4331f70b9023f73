/*
 * Decides whether a block rule is well formed and whether it applies to a flow. FilterRule's
 * matching functions build a PreparedRule for a single call; a caller with many flows can keep
 * one, so that the rule is checked and its host parsed once. Matching goes from the program's path
 * through ancestry and pinned identity to time, port, transport and host, and stops at the first
 * term that fails. A rule that is not well formed matches nothing.
 */
#include "extension/enforcement/filter_rule.h"

#include <string>

#include "shared/base/host_label.h"
#include "shared/base/ip_address.h"

namespace nolt_extension {
namespace {

constexpr std::uint32_t kMaxPort = 65535;
constexpr std::size_t kMinPinnedCodeHashBytes = 20;
constexpr std::size_t kMaxPinnedCodeHashBytes = 32;
constexpr std::size_t kSha256Bytes = 32;

// A pin is whole or absent. Without a signing id the other three must be empty; with one, both
// hashes are required, while the team id may stay empty. A signing id "curl" alone fails, as its
// code hash has 0 bytes, under the minimum of 20. Matching relies on this when it takes a
// non-empty code hash as the sign of a pin.
bool validPin(const FilterRule& rule) {
  if (rule.signingID.empty()) return rule.teamID.empty() && rule.codeHash.empty() && rule.sha256.empty();
  return rule.codeHash.size() >= kMinPinnedCodeHashBytes && rule.codeHash.size() <= kMaxPinnedCodeHashBytes &&
         rule.sha256.size() == kSha256Bytes;
}

// An address's bytes, never equal between an IPv4 address and any IPv6 one.
bool sameAddress(const nolt_shared::IpAddress& a, const nolt_shared::IpAddress& b) {
  return a.family() == b.family() && a.bytes() == b.bytes();
}

}  // namespace

std::optional<std::string> parseIPAddress(std::string_view text) {
  const auto address = nolt_shared::IpAddress::parse(text);
  if (!address) return std::nullopt;
  const auto bytes = address->bytes();
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

bool isHostnameLabel(std::string_view label) { return nolt_shared::is_host_label(label); }

std::optional<std::string> normalizeHostname(std::string_view text) {
  if (text.ends_with('.')) text.remove_suffix(1);
  if (!nolt_shared::has_host_label_shape(text) || nolt_shared::has_numeric_last_label(text)) return std::nullopt;
  std::string out(text);
  for (char& c : out) {
    // Changes ASCII letters only, whatever the locale: 'E' is 69 - 65 + 97 = 101, 'e'.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string FilterDestination::displayText() const {
  // A colon marks an IPv6 address; the brackets keep its colons apart from the one before the
  // port.
  std::string addressText = address.find(':') != std::string::npos ? "[" + address + "]" : address;
  std::string text;
  // A host name that does not normalise is left out, and the text falls back to the bare address.
  if (hostname) {
    if (auto name = normalizeHostname(*hostname)) text = *name + " (" + addressText + ")";
  }
  if (text.empty()) text = std::move(addressText);
  text += ":" + std::to_string(port) + "/" + transport;
  return text;
}

bool FilterRule::isValid() const {
  if (!path.starts_with('/') || path.find('\0') != std::string::npos || path.find("/../") != std::string::npos) {
    return false;
  }
  if (port > kMaxPort) return false;
  if (!transport.empty() && transport != "tcp" && transport != "udp") return false;
  if (expiresAtUnixMs < 0) return false;
  // normalizeHostname would drop a final dot and accept "example.com.", so a rule's host is
  // checked for it separately. Capital letters are allowed.
  if (!host.empty() && !parseIPAddress(host) && (host.ends_with('.') || !normalizeHostname(host))) return false;
  return validPin(*this);
}

bool FilterRule::matches(const FilterSubject& subject, const FilterDestination& destination, bool viaAncestor,
                         std::int64_t nowMs) const {
  // The prepared rule points at this one and lasts only for the call.
  return PreparedRule(*this).matches(subject, destination, viaAncestor, nowMs);
}

bool FilterRule::matchesUnderAnyName(const FilterSubject& subject, const FilterDestination& destination,
                                     bool viaAncestor, std::int64_t nowMs) const {
  return PreparedRule(*this).matchesUnderAnyName(subject, destination, viaAncestor, nowMs);
}

bool FilterRule::coversUnknownProgram(const FilterDestination& destination, std::int64_t nowMs) const {
  return PreparedRule(*this).coversUnknownProgram(destination, nowMs);
}

// At most one of the address and the name gets set. Both stay empty for a rule that is not well
// formed or that has no host, and hostAccepts tells the latter by the empty host.
PreparedRule::PreparedRule(const FilterRule& rule) : rule_(&rule), valid_(rule.isValid()) {
  if (!valid_ || rule.host.empty()) return;
  if (auto address = nolt_shared::IpAddress::parse(rule.host)) hostAddress_ = *address;
  else hostName_ = normalizeHostname(rule.host);
}

bool PreparedRule::matches(const FilterSubject& subject, const FilterDestination& destination, bool viaAncestor,
                           std::int64_t nowMs) const {
  return rule_->path == subject.path && matchesUnderAnyName(subject, destination, viaAncestor, nowMs);
}

bool PreparedRule::matchesUnderAnyName(const FilterSubject& subject, const FilterDestination& destination,
                                       bool viaAncestor, std::int64_t nowMs) const {
  if (!valid_) return false;
  if (viaAncestor && !rule_->includeChildren) return false;
  // Without a pin the identity is not looked at. With one, an unverified subject never matches,
  // and an empty team id in the rule matches only a subject whose team id is empty too.
  if (!rule_->codeHash.empty()) {
    if (!subject.verified || subject.signingID != rule_->signingID || subject.teamID != rule_->teamID ||
        subject.codeHash != rule_->codeHash) {
      return false;
    }
  }
  return destinationAccepted(destination, nowMs);
}

bool PreparedRule::coversUnknownProgram(const FilterDestination& destination, std::int64_t nowMs) const {
  // There is no subject to compare, so path, ancestry and pin are skipped.
  return valid_ && destinationAccepted(destination, nowMs);
}

bool PreparedRule::destinationAccepted(const FilterDestination& destination, std::int64_t nowMs) const {
  // The expiry moment is already outside: a rule expiring at 42 is in force at 41 but not at 42.
  if (!rule_->inForceAt(nowMs)) return false;
  if (rule_->port != 0 && rule_->port != destination.port) return false;
  if (!rule_->transport.empty() && rule_->transport != destination.transport) return false;
  return hostAccepts(destination);
}

bool PreparedRule::hostAccepts(const FilterDestination& destination) const {
  if (rule_->host.empty()) return true;
  if (hostAddress_) {
    // Comparing parsed bytes, not text, lets different spellings of one IPv6 address match.
    if (destination.parsedAddress) return sameAddress(*destination.parsedAddress, *hostAddress_);
    const auto address = nolt_shared::IpAddress::parse(destination.address);
    return address && sameAddress(*address, *hostAddress_);
  }
  // A rule that names a host does not match a flow known only by its address; no lookup is made
  // here.
  if (!hostName_ || !destination.hostname) return false;
  // Both names are normalised, so a flow to "Example.com." matches a rule for "example.com". Only
  // the whole name counts, not its subdomains.
  const auto destinationName = normalizeHostname(*destination.hostname);
  return destinationName && *destinationName == *hostName_;
}

}  // namespace nolt_extension
