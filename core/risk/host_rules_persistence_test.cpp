/*
 * Checks the three launch-item rules and the comparison of inventories they share. Each table case
 * gives an earlier and a current list of items, runs all three rules on them and compares the full
 * detections, so it also shows which rules must stay silent. The remaining tests cover an item
 * that two rules report at once and the handling of repeated identifiers in changed_launch_items.
 * Expected texts and numbers are literals, independent of the constants in the rules.
 */
#include <gtest/gtest.h>

#include "core/risk/host_rules.h"
#include "core/risk/host_test_support.h"

namespace nolt_risk::host {
namespace {

using namespace testing;
using nolt_schema::host::LaunchItem;
using nolt_schema::host::LaunchItemKind;
using Items = std::vector<LaunchItem>;

// A path in a user's Library, which the rules treat as user-writable.
constexpr const char* kAppSupport = "/Users/ann/Library/Application Support/x";

// Items start at load unless a case clears the flag, so an agent or daemon made here meets the
// start condition of LaunchdPersistenceRule by default.
LaunchItem item(std::string id, std::optional<ExecutableFacts> program,
                LaunchItemKind kind = LaunchItemKind::user_agent) {
  LaunchItem l;
  l.kind = kind;
  l.identifier = std::move(id);
  l.program = std::move(program);
  l.run_at_load = true;
  return l;
}

// Changes a copy, so the shared items of a test stay as they are. The plain function pointer
// accepts only lambdas without captures.
LaunchItem with(LaunchItem l, void (*change)(LaunchItem&)) {
  change(l);
  return l;
}

// The six entries that each detection begins with. Cases that expect a label or an interval append
// it themselves.
std::vector<FindingEvidence> item_evidence(const char* id, const char* kind, const char* change, const char* path,
                                           bool writable, FindingEvidence signature) {
  return {ev("launch_item.identifier", id),
          ev("launch_item.kind", kind),
          ev("launch_item.change", change),
          ev("launch_item.program_path", path),
          ev("launch_item.program_user_writable", writable ? "true" : "false"),
          std::move(signature)};
}

FindingEvidence signed_as(const char* label) { return ev("launch_item.program_signature", label); }
// Missing signature facts are expected with the quality "unavailable" as well as that text.
const FindingEvidence kNoSignature = ev("launch_item.program_signature", "unavailable", EvidenceQuality::unavailable);

// A case that expects `{}` leaves all three lists empty: no rule may report anything.
struct Detections {
  std::vector<HostDetection> launchd, login, sched;
};

// No `before` means that there is no earlier inventory at all; an empty list is an inventory
// without items. The first is a baseline, the second makes the current items count as added.
Detections run_all(const Items& now, const std::optional<Items>& before) {
  const auto current = inventory(now);
  const auto previous = before ? std::optional<HostInventory>(inventory(*before)) : std::nullopt;
  // Points into the local above, which lives until the rules have run.
  const HostInventory* p = previous ? &*previous : nullptr;
  return {run<LaunchdPersistenceRule>(current, p), run<LoginItemRule>(current, p),
          run<FrequentScheduleRule>(current, p)};
}

TEST(PersistenceRules, ReportChangedItemsWhoseProgramRaisesAConcern) {
  const Items empty;
  // Signed by a team that is not trusted, in a user-writable place: one weakness, so medium and
  // 0.6. The unsigned variant below has both and is expected at high and 0.8.
  const auto team_app_support = item("a", executable(kAppSupport, trusted("OTHER")));
  const auto unsigned_app_support = item("a", executable(kAppSupport, unsigned_signature()));
  struct Case {
    const char* name;
    std::optional<Items> before;
    Items now;
    Detections expected;
  };
  // clang-format off
  const Case cases[] = {
      {"first inventory is a baseline", std::nullopt, {item("a", executable("/tmp/x"))}, {}},
      {"added agent of another team in a user's Library",
       empty,
       {team_app_support},
       {{{"a", item_evidence("a", "user_agent", "added", kAppSupport, true, signed_as("team_signed:OTHER")), 0.6f,
          Severity::medium}},
        {},
        {}}},
      {"unsigned: user-writable and weak",
       empty,
       {unsigned_app_support},
       {{{"a", item_evidence("a", "user_agent", "added", kAppSupport, true, signed_as("unsigned")), 0.8f,
          Severity::high}},
        {},
        {}}},
      {"daemon of another team in a system folder", empty,
       {item("d", executable("/usr/libexec/d", trusted("OTHER")), LaunchItemKind::daemon)}, {}},
      {"trusted team under /tmp", empty, {item("a", executable("/tmp/x", trusted(kOurTeam)))}, {}},
      {"unchanged", Items{team_app_support}, {team_app_support}, {}},
      {"only label and schedule changed", Items{team_app_support},
       {with(team_app_support, [](LaunchItem& l) {
         // An interval of 10 seconds would count as frequent, yet the schedule rule stays silent
         // too, because the program is the same as before.
         l.label = "new";
         l.start_interval_seconds = 10;
       })},
       {}},
      {"was disabled, now enabled", Items{with(team_app_support, [](LaunchItem& l) { l.disabled = true; })},
       {team_app_support}, {}},
      {"team changed at the same path",
       Items{team_app_support},
       {item("a", executable(kAppSupport, trusted("THIRD")))},
       {{{"a", item_evidence("a", "user_agent", "modified", kAppSupport, true, signed_as("team_signed:THIRD")), 0.6f,
          Severity::medium}},
        {},
        {}}},
      {"no signature, path changed, label kept last",
       Items{team_app_support},
       {with(item("a", executable("/tmp/y")), [](LaunchItem& l) { l.label = "L"; })},
       {{{"a",
          [] {
            // Built in a lambda because the label has to follow the six common entries.
            auto e = item_evidence("a", "user_agent", "modified", "/tmp/y", true, kNoSignature);
            e.push_back(ev("launch_item.label", "L"));
            return e;
          }(),
          0.6f, Severity::medium}},
        {},
        {}}},
      {"neither at load nor kept alive", empty,
       {with(unsigned_app_support, [](LaunchItem& l) { l.run_at_load = false; })}, {}},
      {"kept alive daemon",
       empty,
       {with(item("d", executable("/opt/d", unsigned_signature()), LaunchItemKind::global_agent),
             [](LaunchItem& l) {
               // With the load flag cleared, being kept alive is the only thing that qualifies the
               // item. /opt/d is not user-writable, so the missing signature alone leaves it at
               // medium.
               l.run_at_load = false;
               l.keep_alive = true;
             })},
       {{{"d", item_evidence("d", "global_agent", "added", "/opt/d", false, signed_as("unsigned")), 0.6f,
          Severity::medium}},
        {},
        {}}},
      {"disabled agent", empty, {with(unsigned_app_support, [](LaunchItem& l) { l.disabled = true; })}, {}},
      {"agent without program", empty, {item("a", std::nullopt)}, {}},
      {"login item without program", empty, {item("l", std::nullopt, LaunchItemKind::login_item)}, {}},
      {"login item at load, unsigned",
       empty,
       {item("l", executable("/opt/l", unsigned_signature()), LaunchItemKind::login_item)},
       {{},
        {{"l", item_evidence("l", "login_item", "added", "/opt/l", false, signed_as("unsigned")), 0.6f,
          Severity::medium}},
        {}}},
      {"every 300 s, neither at load nor kept alive",
       empty,
       {with(unsigned_app_support, [](LaunchItem& l) {
         // Clearing the load flag keeps LaunchdPersistenceRule out of the result. The upper limit
         // of 300 is included, and the severity stays medium although the program is both
         // user-writable and unsigned, since the schedule rule does not raise it.
         l.run_at_load = false;
         l.start_interval_seconds = 300;
       })},
       {{},
        {},
        {{"a",
          [] {
            auto e = item_evidence("a", "user_agent", "added", kAppSupport, true, signed_as("unsigned"));
            e.push_back(ev("launch_item.start_interval_seconds", "300"));
            return e;
          }(),
          0.6f, Severity::medium}}}},
      {"every 301 s", empty,
       {with(unsigned_app_support, [](LaunchItem& l) {
         // One second past the upper limit.
         l.run_at_load = false;
         l.start_interval_seconds = 301;
       })},
       {}},
      {"every 0 s", empty,
       {with(unsigned_app_support, [](LaunchItem& l) {
         // Below the lower limit of 1, although an interval is set.
         l.run_at_load = false;
         l.start_interval_seconds = 0;
       })},
       {}},
      {"login item on a schedule is not a scheduled agent", empty,
       {with(item("l", std::nullopt, LaunchItemKind::login_item), [](LaunchItem& l) { l.start_interval_seconds = 5; })},
       {}},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Running all three rules on each case also catches a rule that reports an item belonging to
    // another.
    const Detections got = run_all(c.now, c.before);
    EXPECT_EQ(got.launchd, c.expected.launchd);
    EXPECT_EQ(got.login, c.expected.login);
    EXPECT_EQ(got.sched, c.expected.sched);
  }
}

// The rules do not exclude each other: one item that starts at load and repeats every second
// appears in two lists.
TEST(PersistenceRules, BothAtLoadAndOnASchedule) {
  auto l = item("a", executable("/tmp/x", unsigned_signature()));
  l.start_interval_seconds = 1;
  const Detections got = run_all({l}, Items{});
  ASSERT_EQ(got.launchd.size(), 1u);
  ASSERT_EQ(got.sched.size(), 1u);
  // The interval is appended last. Its value of 1 is the lower limit, which is included.
  EXPECT_EQ(got.sched[0].evidence.back(), ev("launch_item.start_interval_seconds", "1"));
}

// The earlier "a" is taken to be at /x, its last entry. The current "a" at /x is therefore
// unchanged, "b" is added and the "a" at /z is modified; "gone" has no current item and gives
// nothing.
TEST(ChangedLaunchItems, ComparesByIdentifierWithTheLaterPreviousItem) {
  const auto a_at = [](const char* path) { return item("a", executable(path)); };
  const auto now = inventory(Items{a_at("/x"), item("b", executable("/y")), a_at("/z")});
  // The previous inventory lists "a" twice; its later entry is the one kept.
  const auto before = inventory(Items{a_at("/z"), a_at("/x"), item("gone", executable("/g"))});
  const StoredInventory previous{1, before};
  const TrustedTeams teams;
  const KnownDnsServers known;
  const HostRuleContext context{1, now, teams, known, &previous, 2, false};
  const auto changed = changed_launch_items(context);
  // Two entries, in the order of the current inventory: "b" stands before the second "a".
  ASSERT_EQ(changed.size(), 2u);
  EXPECT_EQ(changed[0].item->identifier, "b");
  EXPECT_EQ(changed[0].change, "added");
  EXPECT_EQ(changed[1].item->program->path, "/z");
  EXPECT_EQ(changed[1].change, "modified");

  // A previous inventory of another kind is no comparison base.
  const StoredInventory other{1, inventory(std::vector<nolt_schema::host::ProcessRecord>{})};
  const HostRuleContext mismatched{1, now, teams, known, &other, 2, false};
  EXPECT_TRUE(changed_launch_items(mismatched).empty());
}

}  // namespace
}  // namespace nolt_risk::host
