// The rules on the Mac as a whole: SYS-POSTURE-001, SYS-EXT-001 and
// SYS-PROFILE-001.

#include <algorithm>
#include <set>
#include <string>

#include "core/risk/host_evidence.h"
#include "core/risk/host_rules.h"
#include "core/risk/rule_factories.h"

namespace nolt_risk::host {
namespace {

using nolt_schema::domain::Severity;
using nolt_schema::host::DeviceManagement;
using nolt_schema::host::SecurityControl;
using nolt_schema::host::SecurityControlState;
using nolt_schema::host::SystemExtension;
using nolt_schema::host::SystemExtensionState;

// The confidence is fixed per rule and does not depend on the evidence; the tests repeat these
// numbers as literals.
constexpr float kPostureConfidence = 0.9f;
constexpr float kExtensionConfidence = 0.7f;
constexpr float kDeviceManagementConfidence = 0.5f;

constexpr std::string_view kEnrollmentKey = "mdm_enrollment";
// Keeps profile keys apart from the enrolment key: a profile named mdm_enrollment gets the key
// profile:mdm_enrollment.
constexpr std::string_view kProfileKeyPrefix = "profile:";

// False when there is no previous list, when the kind is missing from it, or when its state was
// disabled or unknown. Only a recorded enabled state proves that the control was switched off in
// between.
bool was_enabled(const std::vector<SecurityControl>* previous, const SecurityControl& control) {
  if (previous == nullptr) return false;
  return std::any_of(previous->begin(), previous->end(), [&](const SecurityControl& before) {
    return before.kind == control.kind && before.state == SecurityControlState::enabled;
  });
}

// The returned views point into the identifiers of the given extensions, so the set may be used
// only while that vector lives unchanged.
std::set<std::string_view> enabled_identifiers(const std::vector<SystemExtension>& extensions) {
  std::set<std::string_view> enabled;
  for (const SystemExtension& extension : extensions) {
    if (extension.state == SystemExtensionState::enabled) enabled.insert(extension.identifier);
  }
  return enabled;
}

}  // namespace

// Unlike the other two rules here, this one also reports without a previous inventory; the
// previous one only raises the severity. A control that stays disabled is therefore reported on
// each evaluation.
std::vector<HostDetection> SecurityPostureRule::evaluate(const HostRuleContext& context) const {
  std::vector<HostDetection> detections;
  const auto* controls = section_of<std::vector<SecurityControl>>(context.inventory);
  if (controls == nullptr) return detections;
  const auto* previous = previous_section_of<std::vector<SecurityControl>>(context);
  for (const SecurityControl& control : *controls) {
    // Skips unknown as well as enabled, so a state that could not be determined is not presented
    // as disabled.
    if (control.state != SecurityControlState::disabled) continue;
    // Enabled before and disabled now gives high severity and disabled_since_previous_check;
    // disabled in both gives low and plain disabled.
    const bool since_previous = was_enabled(previous, control);
    const std::string kind(nolt_schema::domain::spelling(control.kind));
    detections.push_back(HostDetection{
        kind,
        {host_evidence("security_control.kind", kind),
         host_evidence("security_control.change", since_previous ? "disabled_since_previous_check" : "disabled")},
        kPostureConfidence,
        since_previous ? Severity::high : Severity::low});
  }
  return detections;
}

// Reports extensions that are enabled now and were not enabled before. A previous list is
// required, as otherwise each extension already in use would look new on the first inventory.
std::vector<HostDetection> SystemExtensionRule::evaluate(const HostRuleContext& context) const {
  std::vector<HostDetection> detections;
  const auto* extensions = section_of<std::vector<SystemExtension>>(context.inventory);
  const auto* previous = previous_section_of<std::vector<SystemExtension>>(context);
  if (extensions == nullptr || previous == nullptr) return detections;
  // Holds enabled entries only, so an extension that was merely waiting for the user before still
  // counts as newly enabled.
  const auto enabled_before = enabled_identifiers(*previous);
  for (const SystemExtension& extension : *extensions) {
    if (extension.state != SystemExtensionState::enabled) continue;
    // An extension without a team identifier cannot match the trusted teams and goes on to the
    // next check.
    if (extension.team_identifier && context.trusted_teams.contains(*extension.team_identifier)) continue;
    // Compared by identifier alone: an extension that stays enabled under another team is not
    // reported.
    if (enabled_before.contains(extension.identifier)) continue;
    // A missing team still gets its evidence entry, marked as unavailable, so the detection shows
    // that the team was not known.
    detections.push_back(
        HostDetection{extension.identifier,
                      {host_evidence("system_extension.identifier", extension.identifier),
                       evidence_or_unavailable("system_extension.team_identifier", extension.team_identifier)},
                      kExtensionConfidence,
                      Severity::medium});
  }
  return detections;
}

// Tells whether the inventory holds anything to judge. An enrolment flag of false is a fact too,
// because has_value tests for presence and not for the flag's value; an unset flag with an empty
// profile list is not.
bool DeviceManagementRule::has_facts(const nolt_schema::host::HostInventory& inventory) const {
  const auto* now = section_of<DeviceManagement>(inventory);
  return now != nullptr && (now->mdm_enrolled.has_value() || !now->profile_identifiers.empty());
}

std::vector<HostDetection> DeviceManagementRule::evaluate(const HostRuleContext& context) const {
  std::vector<HostDetection> detections;
  const auto* now = section_of<DeviceManagement>(context.inventory);
  const auto* before = previous_section_of<DeviceManagement>(context);
  if (now == nullptr || before == nullptr) return detections;
  // Both sides must be known, so a change from unknown to enrolled is not reported. Either
  // direction counts, and the evidence carries the new value.
  if (before->mdm_enrolled && now->mdm_enrolled && *before->mdm_enrolled != *now->mdm_enrolled) {
    detections.push_back(HostDetection{std::string(kEnrollmentKey),
                                       {host_evidence("device_management.mdm_enrolled", flag_text(*now->mdm_enrolled))},
                                       kDeviceManagementConfidence,
                                       Severity::medium});
  }
  // The views refer to strings owned by the previous record, which outlives this call. Only
  // additions are looked up: with A and B before and B and C now, C is reported and the loss of A
  // is not.
  const std::set<std::string_view> known(before->profile_identifiers.begin(), before->profile_identifiers.end());
  for (const std::string& profile : now->profile_identifiers) {
    // The set is not extended in the loop, so a new profile listed twice now yields two detections
    // with the same key.
    if (known.contains(profile)) continue;
    // The prefix is turned into a std::string first because the concatenation needs a string on
    // the left.
    detections.push_back(HostDetection{std::string(kProfileKeyPrefix) + profile,
                                       {host_evidence("device_management.profile_added", profile)},
                                       kDeviceManagementConfidence,
                                       Severity::medium});
  }
  return detections;
}

}  // namespace nolt_risk::host

namespace nolt_risk::rules {
// None of these three rules reads the catalog, so the parameter stays unnamed; it is there for the
// signature the factories share.
MadeRule make_security_posture_rule(Catalog) { return std::make_unique<host::SecurityPostureRule>(); }
MadeRule make_system_extension_rule(Catalog) { return std::make_unique<host::SystemExtensionRule>(); }
MadeRule make_device_management_rule(Catalog) { return std::make_unique<host::DeviceManagementRule>(); }
}  // namespace nolt_risk::rules
