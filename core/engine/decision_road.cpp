// The user's decisions: trust, binary trust, blocks, rule settings and
// clearing local data. Each changes a copy, saves it, and only then puts it
// in force.

#include <algorithm>

#include "core/engine/core.h"
#include "core/engine/engine_helpers.h"

namespace nolt_core {
namespace {

namespace domain = nolt_schema::domain;
using nolt_shared::err;

// Path and signer must both match: the same path with another signer is a different subject.
bool same_subject(const domain::TrustSubject& a, const domain::TrustSubject& b) {
  return a.executable_path == b.executable_path && a.signer == b.signer;
}

// Trusted behaviours and trusted binaries count together against the one limit, kMaxTrustEntries.
std::size_t trust_entries(const domain::TrustState& state) { return state.behaviors.size() + state.binaries.size(); }

}  // namespace

// Replaces the whole trust state. When the store refuses, trust_ keeps its old value. Findings are
// not recomputed here, so callers run reevaluate afterwards.
CoreResult<void> Core::save_trust(domain::TrustState next) {
  if (auto saved = store_.save_trust_state(next); !saved) return err(CoreError::store(saved.error()));
  trust_ = std::move(next);
  return {};
}

CoreResult<void> Core::update_trust(const nolt_api::TrustRequest& request, std::int64_t now) {
  // Comes first so that the findings searched below include the outcome of any evaluation still
  // owed.
  if (auto pending = evaluate_if_pending(); !pending) return pending;
  domain::TrustState next = trust_;
  if (request.trusted) {
    // Nothing would change, so the save and the reevaluation are skipped.
    if (next.contains(request.rule_id, request.subject)) return {};
    auto findings = all_findings();
    if (!findings) return err(std::move(findings).error());
    // Trust can only be given to a pair of rule and subject that a current finding carries. A
    // finding that attach_trust_subjects left without a subject never matches.
    const bool named = std::any_of(findings->begin(), findings->end(), [&](const auto& f) {
      return f.rule_id == request.rule_id && f.trust_subject && same_subject(*f.trust_subject, request.subject);
    });
    if (!named) return err(CoreError::not_trustable());
    if (trust_entries(next) >= kMaxTrustEntries) return err(CoreError::trust_list_full());
    next.behaviors.push_back(domain::TrustedBehavior{request.rule_id, request.subject, now});
  } else {
    // Removing a trust that does not exist is no error; the unchanged state is saved and evaluated
    // again.
    std::erase_if(next.behaviors, [&](const auto& b) {
      return b.rule_id == request.rule_id && same_subject(b.subject, request.subject);
    });
  }
  if (auto saved = save_trust(std::move(next)); !saved) return saved;
  // By now the new trust is saved and in force, so an error from here on does not undo it.
  auto evaluated = reevaluate();
  if (!evaluated) return err(std::move(evaluated).error());
  return {};
}

// Approval adds an entry for the subject with its digest. An observation with the same digest
// marks the entry verified; one with a different or absent digest drops the entry and the
// subject's trusted behaviours. The remaining decision drops the entry alone.
CoreResult<void> Core::update_binary_trust(const TrustSubject& subject, const BinaryTrustDecision& decision,
                                           std::int64_t now) {
  // Points into trust_.binaries, so it must not be used after save_trust has replaced trust_.
  const auto entry = std::find_if(trust_.binaries.begin(), trust_.binaries.end(),
                                  [&](const auto& b) { return same_subject(b.subject, subject); });
  const bool has_entry = entry != trust_.binaries.end();

  if (const auto* approve = std::get_if<BinaryApprove>(&decision)) {
    // An approved subject cannot be approved again with a new digest; its entry has to be dropped
    // first.
    if (has_entry) return err(CoreError::not_trustable());
    if (auto pending = evaluate_if_pending(); !pending) return pending;
    auto findings = all_findings();
    if (!findings) return err(std::move(findings).error());
    const bool named = std::any_of(findings->begin(), findings->end(), [&](const auto& f) {
      return f.trust_subject && same_subject(*f.trust_subject, subject);
    });
    if (!named) return err(CoreError::not_trustable());
    if (trust_entries(trust_) >= kMaxTrustEntries) return err(CoreError::trust_list_full());
    domain::TrustState next = trust_;
    next.binaries.push_back(domain::TrustedBinary{subject, approve->digest, now});
    if (auto saved = save_trust(std::move(next)); !saved) return saved;
    // Marked only after the save succeeded, so a failed approval leaves no verified binary behind.
    verified_binaries_.insert(key_of(subject));
  } else {
    const auto* observed = std::get_if<BinaryObserved>(&decision);
    // has_entry is tested before entry is read, since entry may be the end iterator.
    if (observed && has_entry && observed->digest && *observed->digest == entry->sha256) {
      // insert reports false when the binary was already verified; nothing changed, so no
      // reevaluation is needed.
      if (!verified_binaries_.insert(key_of(subject)).second) return {};
    } else {
      if (!has_entry) return {};
      // Dropped at once: a failed save below must not leave the binary verified.
      verified_binaries_.erase(key_of(subject));
      domain::TrustState next = trust_;
      std::erase_if(next.binaries, [&](const auto& b) { return same_subject(b.subject, subject); });
      // With digest A stored and B observed, behaviours trusted for this path and signer go too. A
      // plain withdrawal keeps them.
      if (observed) std::erase_if(next.behaviors, [&](const auto& b) { return same_subject(b.subject, subject); });
      if (auto saved = save_trust(std::move(next)); !saved) return saved;
    }
  }
  auto evaluated = reevaluate();
  if (!evaluated) return err(std::move(evaluated).error());
  return {};
}

CoreResult<void> Core::update_block(const nolt_api::BlockRequest& request, std::int64_t now) {
  domain::EnforcementState next = enforcement_;
  std::optional<domain::BlockScope> scope;
  if (request.scope) {
    auto normalized = domain::BlockScope::validate_and_normalize(*request.scope);
    if (!normalized) return err(CoreError::invalid_block_scope());
    scope = std::move(*normalized);
  }
  // A scope is accepted only together with a block, and its expiry must lie after now: with now at
  // 1000, an expiry of 1000 is refused and 1001 passes.
  if (scope && (!request.blocked || (scope->expires_at_unix_ms && *scope->expires_at_unix_ms <= now))) {
    return err(CoreError::invalid_block_scope());
  }
  next.expire_blocks(now);
  // Expired blocks and the program's own old entry go before the limit check, so a program on a
  // full list can be blocked again with a new scope.
  std::erase_if(next.blocked_programs, [&](const auto& p) { return p.executable_path == request.executable_path; });
  if (request.blocked) {
    // Checked only when blocking; unblocking accepts any path. Returning here discards the copy,
    // including the expiry done above.
    if (!is_blockable(request.executable_path)) return err(CoreError::not_blockable(request.executable_path));
    if (next.blocked_programs.size() >= kMaxBlockedPrograms) return err(CoreError::block_list_full());
    // Blocking removes the path from the allowed set and unblocking adds it, so a decision never
    // leaves it in both.
    next.user_allowed_paths.erase(request.executable_path);
    domain::BlockedProgram program;
    program.executable_path = request.executable_path;
    program.source = domain::BlockSource::manual;
    program.rule_id = request.rule_id;
    program.blocked_at_unix_ms = now;
    program.scope = std::move(scope);
    next.blocked_programs.push_back(std::move(program));
  } else {
    // Recorded even when the program was not blocked before.
    next.user_allowed_paths.insert(request.executable_path);
  }
  if (auto saved = store_.save_enforcement_state(next); !saved) return err(CoreError::store(saved.error()));
  enforcement_ = std::move(next);
  return {};
}

CoreResult<void> Core::update_rule_setting(std::string_view rule_id, const domain::RuleSetting& setting) {
  const auto network_ids = network_rules_.rule_ids();
  const auto host_ids = host_rules_.rule_ids();
  const auto known = [&](const auto& ids) {
    return std::any_of(ids.begin(), ids.end(), [&](const auto& id) { return id == rule_id; });
  };
  // The id may belong to either rule set; an id in neither is refused before anything is stored.
  if (!known(network_ids) && !known(host_ids)) return err(CoreError::unknown_rule(rule_id));
  domain::RuleSettings next = rule_settings_;
  next.set(rule_id, setting);
  if (auto saved = store_.save_rule_settings(next); !saved) return err(CoreError::store(saved.error()));
  // Must be computed before rule_settings_ is replaced; afterwards old and new would be equal and
  // this would never be true.
  const bool turned_on = setting.auto_block && !rule_settings_.get(rule_id).auto_block;
  rule_settings_ = std::move(next);
  if (turned_on) {
    // The time is taken only when auto-block goes from off to on. Saving the setting again while
    // it is on keeps the earlier time.
    auto_block_since_.insert_or_assign(std::string(rule_id), current_time());
  } else if (!setting.auto_block) {
    if (const auto it = auto_block_since_.find(rule_id); it != auto_block_since_.end()) auto_block_since_.erase(it);
  }
  // The setting is already saved and in force here, so a failure in this step or the next is
  // reported without rolling it back.
  if (auto refreshed = save_host_rules(); !refreshed) return refreshed;
  auto evaluated = reevaluate();
  if (!evaluated) return err(std::move(evaluated).error());
  return {};
}

CoreResult<void> Core::clear() {
  // The store goes first: if it fails, the in-memory state is left whole. The resets below do not
  // touch trust_, enforcement_ or rule_settings_.
  if (auto cleared = store_.clear(); !cleared) return err(CoreError::store(cleared.error()));
  flows_.clear();
  identity_.clear();
  correlator_.clear();
  network_findings_.invalidate();
  baseline_.clear();
  enrichment_cache_.clear();
  host_rules_.clear();
  behaviour_suppression_.clear();
  binary_suppression_.clear();
  suppressed_flow_lists_.clear();
  capabilities_ = {};
  apply_host_capabilities();
  skipped_rules_ = skipped_now();
  // The data a pending evaluation would have covered is gone, so none is owed.
  evaluation_pending_ = false;
  return {};
}

}  // namespace nolt_core
