// The risk evaluation road: the current findings from the flows in memory
// (the network rules' part kept per application, looked at again where
// flows changed), the user's rule settings and trust, automatic blocks, and
// the stored findings and correlations replaced.

#include <algorithm>
#include <limits>
#include <utility>

#include "core/engine/core.h"
#include "core/engine/engine_helpers.h"
#include "core/engine/file_flow_correlation.h"
#include "shared/base/saturating.h"

namespace nolt_core {
namespace {

namespace domain = nolt_schema::domain;
using nolt_shared::err;

// Stops at the largest 32-bit value instead of wrapping round to zero.
void count_one(std::uint32_t& count) {
  if (count < std::numeric_limits<std::uint32_t>::max()) ++count;
}

// A key seen for the first time starts at 0 and is then counted, so its first finding gives 1; a
// known key keeps its entry.
template <typename Map, typename Key>
void count_under(Map& counts, Key key) {
  auto [it, inserted] = counts.try_emplace(std::move(key), 0);
  count_one(it->second);
}

bool same_subject(const domain::TrustSubject& a, const domain::TrustSubject& b) {
  return a.executable_path == b.executable_path && a.signer == b.signer;
}

}  // namespace

CoreResult<void> Core::evaluate_if_pending() {
  if (!evaluation_pending_) return {};
  return reevaluate();
}

// Splits the findings into those kept, in their order, and those hidden by trust, and rebuilds the
// suppression counts from zero on each run. Clearing comes before the early return so that counts
// from earlier trust do not linger once no trust applies.
void Core::remove_trusted(std::vector<domain::SecurityFinding>& findings) {
  behaviour_suppression_.clear();
  binary_suppression_.clear();
  suppressed_flow_lists_.clear();
  if (verified_binaries_.empty() && trust_.behaviors.empty()) return;

  std::vector<domain::SecurityFinding> kept;
  kept.reserve(findings.size());
  for (auto& finding : findings) {
    // Without a subject there is nothing to compare with the trust lists, so the finding stays
    // visible.
    if (!finding.trust_subject) {
      kept.push_back(std::move(finding));
      continue;
    }
    const auto& subject = *finding.trust_subject;
    // The binary check comes first, so a finding covered by both kinds of trust is counted once,
    // under the binary. An approved binary that is not verified does not hide anything here.
    if (verified_binaries_.contains(key_of(subject))) {
      count_under(binary_suppression_, key_of(subject));
    } else if (trust_.contains(finding.rule_id, subject)) {
      count_under(behaviour_suppression_, BehaviourKey{finding.rule_id, subject.executable_path, subject.signer});
    } else {
      kept.push_back(std::move(finding));
      continue;
    }
    // Reached by both trusted branches. The finding has not been moved from at this point, so its
    // flow ids can still be read.
    std::vector<std::string> related;
    related.reserve(finding.related_flow_ids.size());
    for (const auto& id : finding.related_flow_ids) related.push_back(id.to_string());
    suppressed_flow_lists_.push_back(std::move(related));
  }
  findings = std::move(kept);
}

// Works on a copy and changes no member, so the caller can compare, save and only then adopt the
// result.
domain::EnforcementState Core::auto_blocked(const std::vector<domain::SecurityFinding>& findings,
                                            std::int64_t now) const {
  domain::EnforcementState next = enforcement_;
  // Expired blocks are dropped even when there are no findings, which alone can make the result
  // differ from the current state.
  next.expire_blocks(now);
  for (const auto& finding : findings) {
    if (!finding.blockable_executable_path) continue;
    if (!rule_settings_.get(finding.rule_id).auto_block) continue;
    // "From now on": a finding made before automatic blocking was turned on
    // is left to the user.
    if (const auto since = auto_block_since_.find(finding.rule_id);
        since != auto_block_since_.end() && finding.detected_at_unix_ms < since->second) {
      continue;
    }
    // Looks at the approved binaries, not the verified ones, so a program whose approval still
    // awaits verification is spared although its findings are shown.
    if (finding.trust_subject && std::any_of(trust_.binaries.begin(), trust_.binaries.end(), [&](const auto& binary) {
          return same_subject(binary.subject, *finding.trust_subject);
        })) {
      continue;
    }
    if (next.blocked_programs.size() >= kMaxBlockedPrograms) continue;
    const auto& path = *finding.blockable_executable_path;
    if (next.user_allowed_paths.contains(path)) continue;
    // Searches the list being built, so two findings for one path in the same run add one block,
    // credited to the rule of the first.
    if (std::any_of(next.blocked_programs.begin(), next.blocked_programs.end(),
                    [&](const auto& program) { return program.executable_path == path; })) {
      continue;
    }
    domain::BlockedProgram program;
    program.executable_path = path;
    program.source = domain::BlockSource::automatic;
    program.rule_id = finding.rule_id;
    program.blocked_at_unix_ms = now;  // when the block was made
    next.blocked_programs.push_back(std::move(program));
  }
  return next;
}

CoreResult<EvaluationResult> Core::evaluate() {
  EvaluationResult result;
  if (auto evaluated = evaluate_into(&result); !evaluated) return err(std::move(evaluated).error());
  return result;
}

CoreResult<void> Core::reevaluate() { return evaluate_into(nullptr); }

// `out` is null when the caller needs no result. It is filled at the very end, so a failed
// evaluation leaves it untouched.
CoreResult<void> Core::evaluate_into(EvaluationResult* out) {
  const std::int64_t now = current_time();
  evaluated_once_ = true;
  evaluation_pending_ = false;
  last_evaluation_ = now;
  eviction_usage_mark_.reset();

  // Only the flows that changed, and those whose processes had file events,
  // are looked at again, and only their correlations that changed are
  // written. After maintenance deleted stored correlations, the stored count
  // tells whether the store still holds the rest: it can only have lost some.
  auto changed = network_findings_.refresh(flows_, flows_.take_changes(), correlator_, network_rules_);
  NetworkFindings::Evaluation assembled = network_findings_.assemble(network_rules_, capabilities_, false);
  // The flag stays false until a write has succeeded. If a store call below returns early, the
  // next evaluation therefore replaces all correlations instead of sending just the latest
  // changes.
  const bool was_stored = std::exchange(correlations_stored_, false);
  const bool pruned = std::exchange(correlations_pruned_, false);
  bool save_all = changed.all || !was_stored;
  if (!save_all) {
    if (auto updated = store_.update_correlations(changed.written, changed.gone); !updated) {
      return err(CoreError::store(updated.error()));
    }
    if (pruned) {
      auto count = store_.correlation_count();
      if (!count) return err(CoreError::store(count.error()));
      // For example, with 9 correlations in memory and 7 in the store, the counts differ and the
      // whole set is written again.
      save_all = *count != network_findings_.correlation_count();
    }
  }
  // The full list is gathered only for a complete write or for a caller that wants the result; an
  // ordinary incremental run skips that work.
  if (save_all || out != nullptr) assembled.correlations = network_findings_.correlations();
  if (save_all) {
    if (auto stored = store_.replace_correlations(assembled.correlations); !stored) {
      return err(CoreError::store(stored.error()));
    }
  }
  correlations_stored_ = true;
  EvaluationResult result;
  result.correlations = std::move(assembled.correlations);

  nolt_risk::RiskEvaluation evaluation = std::move(assembled.network);
  // Host findings join before the settings are applied, so disabling and severity overrides treat
  // both engines alike.
  evaluation.extend(host_rules_.evaluation());

  std::erase_if(evaluation.findings, [&](const auto& f) { return !rule_settings_.is_enabled(f.rule_id); });
  std::erase_if(evaluation.skipped_rules, [&](const auto& s) { return !rule_settings_.is_enabled(s.rule_id); });
  // Overrides go in before sorting, so that the order reflects the severity the user chose.
  for (auto& finding : evaluation.findings) {
    if (auto severity = rule_settings_.get(finding.rule_id).severity_override) finding.severity = *severity;
  }
  nolt_risk::sort_findings(evaluation.findings);
  const ProgramsOf programs = [this](std::string_view id) { return network_findings_.programs(id); };
  // Both attach steps must run before trust and blocking, which read the subject and the path they
  // set.
  attach_blockable_paths(evaluation.findings, programs);
  attach_trust_subjects(evaluation.findings, programs);
  remove_trusted(evaluation.findings);

  // Runs on what trust has left, so a hidden finding cannot cause a block.
  domain::EnforcementState next = auto_blocked(evaluation.findings, now);
  if (!(next == enforcement_)) {
    // Saved first and adopted afterwards: if the save fails, the state in memory still matches the
    // stored one.
    if (auto saved = store_.save_enforcement_state(next); !saved) return err(CoreError::store(saved.error()));
    enforcement_ = std::move(next);
  }
  // Copied and not moved, because the result below may still need the list.
  skipped_rules_ = evaluation.skipped_rules;
  if (auto stored = store_.replace_findings(evaluation.findings); !stored) {
    return err(CoreError::store(stored.error()));
  }
  if (out != nullptr) {
    result.findings = std::move(evaluation.findings);
    result.skipped_rules = std::move(evaluation.skipped_rules);
    *out = std::move(result);
  }
  return {};
}

}  // namespace nolt_core
