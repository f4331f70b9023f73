#pragma once

// The value types of enforcement: a block rule, the program a flow is
// attributed to and the flow's remote end, with the text checks rule
// validation and matching share. Plain values; no locking.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shared/base/ip_address.h"

namespace nolt_extension {

// One program a flow is attributed to: its process, its application or an
// ancestor.
struct FilterSubject {
  std::string path;
  std::string signingID;  // empty when unknown
  std::string teamID;     // empty when unknown
  std::string codeHash;   // raw bytes; empty when unknown
  bool verified = false;  // the identity above comes from a valid signature
  friend bool operator==(const FilterSubject&, const FilterSubject&) = default;
};

// The remote end of a flow.
struct FilterDestination {
  std::string address;
  std::optional<std::string> hostname;
  std::uint32_t port = 0;
  std::string transport;  // "tcp", "udp" or empty
  // `address` read as an address already, by whoever had it so (the queue's
  // packets carry it as bytes); absent, matching reads `address` itself.
  std::optional<nolt_shared::IpAddress> parsedAddress = std::nullopt;
  // The parsed address is `address` again: it takes no part.
  friend bool operator==(const FilterDestination& a, const FilterDestination& b) {
    return a.address == b.address && a.hostname == b.hostname && a.port == b.port && a.transport == b.transport;
  }

  // Returns the one-line text: "[2001:db8::1]:443/tcp", or with a host name
  // that normalises "example.com (192.0.2.1):443/tcp".
  std::string displayText() const;
};

// A block: `path` may not reach the destinations the other fields describe.
// Empty strings, 0 and empty bytes mean "any" / "no pin".
struct FilterRule {
  std::string path;
  std::string host;
  std::uint32_t port = 0;
  std::string transport;
  std::int64_t expiresAtUnixMs = 0;  // 0: never
  bool includeChildren = false;
  std::string signingID;
  std::string teamID;
  std::string codeHash;  // 20 to 32 bytes in a pin
  std::string sha256;    // 32 bytes in a pin; checked for form only
  friend bool operator==(const FilterRule&, const FilterRule&) = default;

  // Returns the rule of a bare path: every destination, for ever, no pin.
  static FilterRule forPath(std::string path) {
    FilterRule rule;
    rule.path = std::move(path);
    return rule;
  }

  // Returns true when the rule is well formed (see the .cpp for the checks).
  bool isValid() const;
  // Returns true when the rule is in force at `nowMs`.
  bool inForceAt(std::int64_t nowMs) const { return expiresAtUnixMs == 0 || nowMs < expiresAtUnixMs; }
  // Returns true when the rule applies to `subject` reaching `destination` at
  // `nowMs`; `viaAncestor` when the subject is an ancestor of the flow's
  // process (only rules that include children apply then).
  bool matches(const FilterSubject& subject, const FilterDestination& destination, bool viaAncestor,
               std::int64_t nowMs) const;
  // As matches(), for a subject known to run the rule's program under
  // another name: every term but the path.
  bool matchesUnderAnyName(const FilterSubject& subject, const FilterDestination& destination, bool viaAncestor,
                           std::int64_t nowMs) const;
  // Returns true when the rule applies to a flow to `destination` at `nowMs`
  // whose program nobody could name: it may be the rule's, pinned or not.
  bool coversUnknownProgram(const FilterDestination& destination, std::int64_t nowMs) const;
};

// A rule with what matching asks of it on every flow read once: whether it
// is well formed, and its host as an address or a normalised name. Views the
// rule, which must outlive it and stay unchanged.
class PreparedRule {
 public:
  explicit PreparedRule(const FilterRule& rule);
  const FilterRule& rule() const { return *rule_; }
  // As FilterRule's functions of the same names.
  bool matches(const FilterSubject& subject, const FilterDestination& destination, bool viaAncestor,
               std::int64_t nowMs) const;
  bool matchesUnderAnyName(const FilterSubject& subject, const FilterDestination& destination, bool viaAncestor,
                           std::int64_t nowMs) const;
  bool coversUnknownProgram(const FilterDestination& destination, std::int64_t nowMs) const;

 private:
  bool destinationAccepted(const FilterDestination& destination, std::int64_t nowMs) const;
  bool hostAccepts(const FilterDestination& destination) const;

  const FilterRule* rule_;
  bool valid_;
  std::optional<nolt_shared::IpAddress> hostAddress_;  // the host is an address literal
  std::optional<std::string> hostName_;                // else its normalised name
};

// Returns the network-order bytes of an IPv4 (4 bytes) or IPv6 (16 bytes)
// literal, or nothing (brackets, ports and zone suffixes are refused).
std::optional<std::string> parseIPAddress(std::string_view text);

// Returns the lower-case form of a DNS host name (one final "." dropped), or
// nothing when the text is not one.
std::optional<std::string> normalizeHostname(std::string_view text);

// Returns true for a DNS label: 1 to 63 ASCII letters, digits or "-", not
// starting or ending with "-".
bool isHostnameLabel(std::string_view label);

}  // namespace nolt_extension
