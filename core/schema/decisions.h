#pragma once

// The user's decisions, each kept whole by the core and saved as one row:
// trust (behaviours and binaries), rule settings and enforcement (blocks and
// the paths exempt from automatic blocking). Enumerator naming follows
// core/schema/enums.h.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/schema/enums.h"
#include "core/schema/finding.h"
#include "shared/base/result.h"

namespace nolt_schema::domain {

using Sha256 = std::array<std::uint8_t, 32>;

// The user trusted one rule's finding for one program.
struct TrustedBehavior {
  std::string rule_id;
  TrustSubject subject;
  std::int64_t trusted_at_unix_ms = 0;

  friend bool operator==(const TrustedBehavior&, const TrustedBehavior&) = default;
};

// The user approved one executable by its content.
struct TrustedBinary {
  TrustSubject subject;
  Sha256 sha256{};
  std::int64_t trusted_at_unix_ms = 0;

  friend bool operator==(const TrustedBinary&, const TrustedBinary&) = default;
};

struct TrustState {
  std::vector<TrustedBehavior> behaviors;
  std::vector<TrustedBinary> binaries;

  // Returns true when a trusted behaviour names this rule and this program
  // (exact bytes, no case folding). Binaries are not consulted.
  bool contains(std::string_view rule_id, const TrustSubject& subject) const;

  friend bool operator==(const TrustState&, const TrustState&) = default;
};

struct RuleSetting {
  bool enabled = true;
  std::optional<Severity> severity_override;
  bool auto_block = false;

  bool is_default() const { return enabled && !severity_override && !auto_block; }

  friend bool operator==(const RuleSetting&, const RuleSetting&) = default;
};

struct RuleSettings {
  // Only settings that differ from the default; ascending byte order of ids.
  std::map<std::string, RuleSetting> rules;

  // Returns the rule's enabled flag; true for a rule without an entry.
  bool is_enabled(std::string_view rule_id) const;
  // Returns the rule's setting, or the default one.
  RuleSetting get(std::string_view rule_id) const;
  // Records the setting; a default setting removes the rule's entry.
  void set(std::string_view rule_id, const RuleSetting& setting);

  friend bool operator==(const RuleSettings&, const RuleSettings&) = default;
};

// The scope of one block. Checked and normalised by validate_and_normalize.
struct BlockScope {
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::optional<TransportProtocol> transport;
  std::optional<std::int64_t> expires_at_unix_ms;
  bool include_children = false;
  std::optional<std::string> signing_id;
  std::optional<std::string> team_id;
  std::optional<std::vector<std::uint8_t>> code_hash;
  std::optional<Sha256> sha256;

  // True when any of signing_id, team_id, code_hash and sha256 is present.
  bool has_identity_pin() const { return signing_id || team_id || code_hash || sha256; }

  // Returns the normalised scope, nothing when the scope restricts nothing
  // (a block of the whole program without expiry), or the first failed
  // check's message ("scope.port must be 1..=65535", …).
  static nolt_shared::Result<std::optional<BlockScope>, std::string> validate_and_normalize(BlockScope scope);

  friend bool operator==(const BlockScope&, const BlockScope&) = default;
};

// Returns the host lower-cased (DNS name) or in canonical address text, or one
// of "scope.host exceeds its bounds", "scope.host contains invalid characters",
// "scope.host must be an IP address or DNS name".
nolt_shared::Result<std::string, std::string> normalize_block_host(std::string_view host);
// Fails with "rule_id exceeds its bounds" or "rule_id contains invalid characters".
nolt_shared::Result<void, std::string> validate_block_rule_id(std::string_view rule_id);
// Fails with "executable_path must not be empty", "executable_path exceeds its
// bounds" or "executable_path contains invalid characters".
nolt_shared::Result<void, std::string> validate_block_executable_path(std::string_view path);

struct BlockedProgram {
  std::string executable_path;
  BlockSource source = BlockSource::manual;
  std::optional<std::string> rule_id;
  std::int64_t blocked_at_unix_ms = 0;
  std::optional<BlockScope> scope;  // absent: the whole program without expiry

  friend bool operator==(const BlockedProgram&, const BlockedProgram&) = default;
};

struct EnforcementState {
  std::vector<BlockedProgram> blocked_programs;  // in the order made
  std::set<std::string> user_allowed_paths;

  // Removes every block whose scope expires at or before now and adds its
  // path to user_allowed_paths; the others keep their order.
  void expire_blocks(std::int64_t now_unix_ms);

  friend bool operator==(const EnforcementState&, const EnforcementState&) = default;
};

}  // namespace nolt_schema::domain
