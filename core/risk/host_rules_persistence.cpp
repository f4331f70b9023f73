// The launch-item rules: PERSIST-LAUNCHD-001, PERSIST-LOGIN-001 and
// PERSIST-SCHED-001. Each reports a changed item whose program raises a
// concern; the first launch-items inventory is a baseline.

#include <algorithm>
#include <map>
#include <string>

#include "core/risk/host_evidence.h"
#include "core/risk/host_helpers.h"
#include "core/risk/host_rules.h"
#include "core/risk/rule_factories.h"

namespace nolt_risk::host {
namespace {

using nolt_schema::domain::Severity;
using nolt_schema::host::LaunchItem;
using nolt_schema::host::LaunchItemKind;

constexpr std::string_view kAdded = "added";
constexpr std::string_view kModified = "modified";

constexpr float kConfidence = 0.6f;
constexpr float kStrongConfidence = 0.8f;  // user-writable and weakly signed at once
// Start intervals that count as frequent, in seconds, inclusive.
constexpr std::uint32_t kMinFrequentIntervalSeconds = 1;
// An interval of 0 falls below the range and so does not count as frequent.
constexpr std::uint32_t kMaxFrequentIntervalSeconds = 300;

// The item must have a program, which is dereferenced here; report_changed ensures this by asking
// enabled_item_concern first. The optional label goes last, so the six entries before it keep
// their places.
std::vector<nolt_schema::domain::FindingEvidence> launch_item_evidence(const ChangedLaunchItem& changed,
                                                                       const ExecutableConcern& concern) {
  const LaunchItem& item = *changed.item;
  std::vector<nolt_schema::domain::FindingEvidence> evidence{
      host_evidence("launch_item.identifier", item.identifier),
      host_evidence("launch_item.kind", std::string(nolt_schema::domain::spelling(item.kind))),
      host_evidence("launch_item.change", std::string(changed.change)),
      host_evidence("launch_item.program_path", item.program->path),
      host_evidence("launch_item.program_user_writable", flag_text(concern.user_writable)),
      signature_evidence("launch_item.program_signature", item.program->signature),
  };
  if (item.label) evidence.push_back(host_evidence("launch_item.label", *item.label));
  return evidence;
}

// Returns the concern of an enabled item's program, or none.
std::optional<ExecutableConcern> enabled_item_concern(const LaunchItem& item, const TrustedTeams& trusted_teams) {
  // A disabled item, or one without a program, is never reported, whatever changed about it.
  if (item.disabled || !item.program) return std::nullopt;
  return executable_concern(*item.program, trusted_teams);
}

// Runs `test` on each changed item; an item it accepts, with a concern, is
// reported with the launch item evidence, then `finish` adjusts the detection.
template <typename Test, typename Finish>
std::vector<HostDetection> report_changed(const HostRuleContext& context, Test test, Finish finish) {
  // The three rules differ only in `test` and `finish`. A detection starts at medium severity with
  // kConfidence, and its subject is the item's identifier.
  std::vector<HostDetection> detections;
  for (const ChangedLaunchItem& changed : changed_launch_items(context)) {
    if (!test(*changed.item)) continue;
    const auto concern = enabled_item_concern(*changed.item, context.trusted_teams);
    if (!concern) continue;
    HostDetection detection{changed.item->identifier, launch_item_evidence(changed, *concern), kConfidence,
                            Severity::medium};
    // Called once the evidence is complete, so anything it appends comes after the label.
    finish(*changed.item, *concern, detection);
    detections.push_back(std::move(detection));
  }
  return detections;
}

// Defined by exclusion: a kind added to the enumeration later would count as an agent or daemon
// here.
bool is_agent_or_daemon(const LaunchItem& item) { return item.kind != LaunchItemKind::login_item; }

}  // namespace

// Lists the items that are new or whose program changed, in the order of the current inventory.
// Items that disappeared are not listed. The result points into context.inventory, which has to
// outlive it.
std::vector<ChangedLaunchItem> changed_launch_items(const HostRuleContext& context) {
  std::vector<ChangedLaunchItem> changed;
  const auto* items = section_of<std::vector<LaunchItem>>(context.inventory);
  const auto* previous_items = previous_section_of<std::vector<LaunchItem>>(context);
  // A missing earlier section differs from an empty one: without it nothing is reported, while an
  // empty one makes each current item count as added.
  if (items == nullptr || items->empty() || previous_items == nullptr) return changed;
  std::map<std::string_view, const LaunchItem*> previous;
  for (const LaunchItem& item : *previous_items) previous[item.identifier] = &item;  // the later one stays
  for (const LaunchItem& item : *items) {
    const auto found = previous.find(item.identifier);
    if (found == previous.end()) {
      changed.push_back({&item, kAdded});
    } else if (program_changed(*found->second, item)) {
      // Only the program matters: an item with a new label or schedule but the same program is
      // left out.
      changed.push_back({&item, kModified});
    }
  }
  return changed;
}

// Takes agents and daemons that start at load or are kept alive; one of the two is enough.
std::vector<HostDetection> LaunchdPersistenceRule::evaluate(const HostRuleContext& context) const {
  return report_changed(
      context, [](const LaunchItem& item) { return is_agent_or_daemon(item) && (item.run_at_load || item.keep_alive); },
      [](const LaunchItem&, const ExecutableConcern& concern, HostDetection& detection) {
        // Both weaknesses together raise the finding to high severity and 0.8; a single one leaves
        // it at medium and 0.6.
        if (concern.user_writable && concern.weak_signature) {
          detection.severity = Severity::high;
          detection.confidence = kStrongConfidence;
        }
      });
}

// Login items need no start flag to count, and their detections keep the default severity and
// confidence.
std::vector<HostDetection> LoginItemRule::evaluate(const HostRuleContext& context) const {
  return report_changed(
      context, [](const LaunchItem& item) { return item.kind == LaunchItemKind::login_item; },
      [](const LaunchItem&, const ExecutableConcern&, HostDetection&) {});
}

// An inventory with launch items but no login item among them has no facts for this rule. Disabled
// login items do count here, although evaluate passes over them.
bool LoginItemRule::has_facts(const nolt_schema::host::HostInventory& inventory) const {
  const auto* items = section_of<std::vector<LaunchItem>>(inventory);
  return items != nullptr && std::any_of(items->begin(), items->end(), [](const LaunchItem& item) {
           return item.kind == LaunchItemKind::login_item;
         });
}

// Independent of the load flags, so an agent that starts at load and also runs every 60 seconds is
// reported by this rule and by LaunchdPersistenceRule.
std::vector<HostDetection> FrequentScheduleRule::evaluate(const HostRuleContext& context) const {
  return report_changed(
      context,
      [](const LaunchItem& item) {
        return is_agent_or_daemon(item) && item.start_interval_seconds &&
               *item.start_interval_seconds >= kMinFrequentIntervalSeconds &&
               *item.start_interval_seconds <= kMaxFrequentIntervalSeconds;
      },
      [](const LaunchItem& item, const ExecutableConcern&, HostDetection& detection) {
        // The interval can be read without a check because the test above accepts only items that
        // have one.
        detection.evidence.push_back(
            host_evidence("launch_item.start_interval_seconds", std::to_string(*item.start_interval_seconds)));
      });
}

}  // namespace nolt_risk::host

namespace nolt_risk::rules {
// The catalog argument is ignored; the rules hold no settings of their own.
MadeRule make_launchd_persistence_rule(Catalog) { return std::make_unique<host::LaunchdPersistenceRule>(); }
MadeRule make_login_item_rule(Catalog) { return std::make_unique<host::LoginItemRule>(); }
MadeRule make_frequent_schedule_rule(Catalog) { return std::make_unique<host::FrequentScheduleRule>(); }
}  // namespace nolt_risk::rules
