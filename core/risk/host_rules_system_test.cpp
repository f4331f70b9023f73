/*
 * Runs the three system-wide rules on pairs of previous and current inventories and compares the
 * complete detections, including order, evidence, confidence and severity. Each rule has a table
 * of named cases and small builders for the detections it is expected to give. The tables also fix
 * what must stay silent, such as unknown states and extensions of a trusted team. Posture cases
 * may lack a previous inventory, while the other two rules get a separate check after their loops
 * that they report nothing without one.
 */
#include <gtest/gtest.h>

#include "core/risk/host_rules.h"
#include "core/risk/host_test_support.h"

namespace nolt_risk::host {
namespace {

using namespace testing;
using nolt_schema::host::DeviceManagement;
using nolt_schema::host::SecurityControl;
using nolt_schema::host::SecurityControlKind;
using nolt_schema::host::SecurityControlState;
using nolt_schema::host::SystemExtension;
using nolt_schema::host::SystemExtensionState;
using Controls = std::vector<SecurityControl>;
using Extensions = std::vector<SystemExtension>;

// One flag drives both the change text and the severity, which the rule must keep in step: true
// means high, false means low.
HostDetection posture(const char* kind, bool since_previous) {
  return {kind,
          {ev("security_control.kind", kind),
           ev("security_control.change", since_previous ? "disabled_since_previous_check" : "disabled")},
          0.9f,
          since_previous ? Severity::high : Severity::low};
}

TEST(SecurityPostureRule, ReportsDisabledControls) {
  using K = SecurityControlKind;
  using S = SecurityControlState;
  struct Case {
    const char* name;
    // Unset means that no previous inventory exists at all, which is different from one that lists
    // other controls or an unknown state.
    std::optional<Controls> before;
    Controls now;
    std::vector<HostDetection> expected;
  };
  // The last case has two disabled controls. The first is absent from the previous list and the
  // second was enabled there, so one low and one high detection are expected, in the order of the
  // current list.
  const Case cases[] = {
      {"switched off since the previous check",
       Controls{{K::filevault, S::enabled}},
       {{K::filevault, S::disabled}},
       {posture("filevault", true)}},
      {"still off",
       Controls{{K::filevault, S::disabled}},
       {{K::filevault, S::disabled}},
       {posture("filevault", false)}},
      {"first inventory", std::nullopt, {{K::gatekeeper, S::disabled}}, {posture("gatekeeper", false)}},
      {"unknown is never reported", Controls{{K::filevault, S::enabled}}, {{K::filevault, S::unknown}}, {}},
      {"unknown before",
       Controls{{K::filevault, S::unknown}},
       {{K::filevault, S::disabled}},
       {posture("filevault", false)}},
      {"missing before, in inventory order",
       Controls{{K::gatekeeper, S::enabled}},
       {{K::system_integrity_protection, S::disabled}, {K::gatekeeper, S::disabled}},
       {posture("system_integrity_protection", false), posture("gatekeeper", true)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The optional owns the inventory for the rest of the iteration, so the pointer passed to run
    // below stays valid.
    const auto previous = c.before ? std::optional<HostInventory>(inventory(*c.before)) : std::nullopt;
    EXPECT_EQ(run<SecurityPostureRule>(inventory(c.now), previous ? &*previous : nullptr), c.expected);
  }
}

SystemExtension extension(const char* id, std::optional<std::string> team, SystemExtensionState state) {
  return {id, std::move(team), state};
}

// Covers the transition to enabled, the exemption for the trusted team and the evidence for a
// missing team.
TEST(SystemExtensionRule, ReportsNewlyEnabledExtensionsOfUntrustedTeams) {
  using S = SystemExtensionState;
  // Shared by the cases that must report: how the extension came to be enabled leaves no trace in
  // the detection.
  const HostDetection reported{
      "org.example.ext",
      {ev("system_extension.identifier", "org.example.ext"), ev("system_extension.team_identifier", "OTHER")},
      0.7f,
      Severity::medium};
  struct Case {
    const char* name;
    // An empty list here is still a previous inventory, so an extension enabled now counts as new.
    // Having no previous inventory is checked after the loop.
    Extensions before;
    Extensions now;
    std::vector<HostDetection> expected;
  };
  // The trusted case differs from the new one only in its team, which shows that the team alone
  // silences it. The last case shows that an enabled extension with another identifier does not
  // count as the same one.
  const Case cases[] = {
      {"was waiting for the user",
       {extension("org.example.ext", "OTHER", S::waiting_for_user)},
       {extension("org.example.ext", "OTHER", S::enabled)},
       {reported}},
      {"enabled in both",
       {extension("org.example.ext", "OTHER", S::enabled)},
       {extension("org.example.ext", "OTHER", S::enabled)},
       {}},
      {"new", {}, {extension("org.example.ext", "OTHER", S::enabled)}, {reported}},
      {"not enabled now", {}, {extension("org.example.ext", "OTHER", S::other)}, {}},
      {"trusted team", {}, {extension("org.example.ext", kOurTeam, S::enabled)}, {}},
      {"without team",
       {},
       {extension("org.example.ext", std::nullopt, S::enabled)},
       {{"org.example.ext",
         {ev("system_extension.identifier", "org.example.ext"),
          ev("system_extension.team_identifier", "unavailable", EvidenceQuality::unavailable)},
         0.7f,
         Severity::medium}}},
      {"another identifier was enabled",
       {extension("org.example.other", "OTHER", S::enabled)},
       {extension("org.example.ext", "OTHER", S::enabled)},
       {reported}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto previous = inventory(c.before);
    EXPECT_EQ(run<SystemExtensionRule>(inventory(c.now), &previous), c.expected);
  }
  // The same kind of extension that is reported against an empty list gives nothing without a
  // previous inventory.
  EXPECT_TRUE(run<SystemExtensionRule>(inventory(Extensions{extension("x", "OTHER", S::enabled)})).empty());
}

// Expects the profile identifier twice: prefixed in the key and bare in the evidence.
HostDetection profile_added(const char* id) {
  return {std::string("profile:") + id, {ev("device_management.profile_added", id)}, 0.5f, Severity::medium};
}

TEST(DeviceManagementRule, ReportsEnrolmentChangesAndAddedProfiles) {
  // The two enrolment detections share key, confidence and severity and differ only in the
  // evidence value, which is the state after the change.
  const HostDetection enrolled{
      "mdm_enrollment", {ev("device_management.mdm_enrolled", "true")}, 0.5f, Severity::medium};
  const HostDetection left{"mdm_enrollment", {ev("device_management.mdm_enrolled", "false")}, 0.5f, Severity::medium};
  struct Case {
    const char* name;
    DeviceManagement before;
    DeviceManagement now;
    std::vector<HostDetection> expected;
  };
  // Each initializer gives the enrolment flag first and then the profile identifiers. The case
  // with both kinds of change fixes their order, and the one with a repeated profile fixes that
  // repeats are kept.
  const Case cases[] = {
      {"profile added, one removed", {std::nullopt, {"A", "B"}}, {std::nullopt, {"B", "C"}}, {profile_added("C")}},
      {"enrolled", {false, {}}, {true, {}}, {enrolled}},
      {"left enrolment first, then profiles", {true, {}}, {false, {"P"}}, {left, profile_added("P")}},
      {"enrolment unknown before", {std::nullopt, {}}, {true, {}}, {}},
      {"enrolment unknown now", {true, {}}, {std::nullopt, {}}, {}},
      {"listed twice", {std::nullopt, {}}, {std::nullopt, {"P", "P"}}, {profile_added("P"), profile_added("P")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto previous = inventory(c.before);
    EXPECT_EQ(run<DeviceManagementRule>(inventory(c.now), &previous), c.expected);
  }
  // Enrolled and with two profiles, so both branches would have something to report if the rule
  // did not insist on a previous record.
  EXPECT_TRUE(run<DeviceManagementRule>(inventory(DeviceManagement{true, {"A", "B"}})).empty());
}

}  // namespace
}  // namespace nolt_risk::host
