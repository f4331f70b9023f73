/*
 * Answers lookups in the user's trust, rule-setting and enforcement records and applies changes to
 * the last two. Rule settings are sparse: a missing entry reads as the default, and writing a
 * default erases the entry. Expiry moves the path of a due block to the allowed set.
 */
#include "core/schema/decisions.h"

#include <algorithm>
#include <utility>

namespace nolt_schema::domain {

bool TrustState::contains(std::string_view rule_id, const TrustSubject& subject) const {
  return std::any_of(behaviors.begin(), behaviors.end(), [&](const TrustedBehavior& b) {
    return b.rule_id == rule_id && b.subject.executable_path == subject.executable_path &&
           b.subject.signer == subject.signer;
  });
}

bool RuleSettings::is_enabled(std::string_view rule_id) const {
  const auto it = rules.find(std::string(rule_id));
  return it == rules.end() || it->second.enabled;
}

RuleSetting RuleSettings::get(std::string_view rule_id) const {
  const auto it = rules.find(std::string(rule_id));
  return it == rules.end() ? RuleSetting{} : it->second;
}

void RuleSettings::set(std::string_view rule_id, const RuleSetting& setting) {
  if (setting.is_default()) {
    rules.erase(std::string(rule_id));
    return;
  }
  rules.insert_or_assign(std::string(rule_id), setting);
}

void EnforcementState::expire_blocks(std::int64_t now_unix_ms) {
  const auto due = [now_unix_ms](const BlockedProgram& p) {
    return p.scope && p.scope->expires_at_unix_ms && *p.scope->expires_at_unix_ms <= now_unix_ms;
  };
  // Paths are copied before the erase destroys their blocks. Two due blocks of one path leave one
  // entry in the set.
  for (const BlockedProgram& p : blocked_programs) {
    if (due(p)) user_allowed_paths.insert(p.executable_path);
  }
  std::erase_if(blocked_programs, due);
}

}  // namespace nolt_schema::domain
