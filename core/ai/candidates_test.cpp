/*
 * Checks how new network connections and host changes are picked as candidates for AI analysis.
 * The connection tests build flows and a fake view of past observations, run them through
 * CaseBuilder::novel_connections, and compare the resulting keys. The host tests compare two
 * inventories with host_changes and look at the events that come out, then at which findings
 * already cover a candidate and at its stored JSON form. The last test reads the fuzzer's seed
 * files with the readers they are meant for.
 */
#include <gtest/gtest.h>

#include <set>

#include "core/ai/case_builder.h"
#include "core/ai/host_candidates.h"
#include "core/ai/json_values.h"
#include "core/ai/response.h"
#include "core/ai/test_support.h"

namespace nolt_ai {
namespace {

using case_builder::CaseBuilder;
using case_builder::LeadView;
using nolt_ai::testing::test_catalog;
using nolt_schema::domain::NetworkFlow;
using nolt_schema::domain::SecurityFinding;
using nolt_shared::IpAddress;

// A fixed clock in milliseconds, so the tests can place flows exactly on either side of an age
// limit.
constexpr std::int64_t kNow = 10'000'000'000;

// Answers the walk's questions about earlier observations from plain fields. Left at its defaults
// it has no observation start, has seen no pair and calls every key novel, so it holds back
// nothing and each test changes just the answer it is about.
class FakeLead : public LeadView {
 public:
  std::optional<std::int64_t> after;
  // The transparent comparator lets find take a string_view without building a string first.
  std::set<std::string, std::less<>> seen;
  std::optional<std::set<std::string, std::less<>>> novel;  // none: every key is novel

  std::optional<std::int64_t> network_observations_after() const override { return after; }
  bool is_seen_pair(std::string_view key) const override { return seen.find(key) != seen.end(); }
  // An absent set and an empty one mean opposite things: without a set every key is novel, with an
  // empty set none is.
  bool is_novelty_candidate(std::string_view key) const override { return !novel || novel->find(key) != novel->end(); }
};

NetworkFlow lead_flow(int i, std::string app = "app", std::optional<std::string> host = std::nullopt) {
  NetworkFlow f;
  std::array<std::uint8_t, 16> b{};
  b[14] = static_cast<std::uint8_t>(i >> 8);
  b[15] = static_cast<std::uint8_t>(i);
  f.id = nolt_shared::Uuid(b);
  f.last_seen_unix_ms = kNow - 1000;
  f.application = nolt_schema::domain::ApplicationIdentity{};
  f.application->stable_id = std::move(app);
  f.destination.hostname = std::move(host);
  f.destination.ip_address = IpAddress::v4({1, 1, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)});
  f.destination.port = 443;
  return f;
}

// Spells out the expected key by hand: application, one NUL byte, destination. The NUL is appended
// as a char, because a C string literal would end at it and add nothing.
std::string key(std::string_view app, std::string_view dest) {
  std::string k(app);
  k += '\0';
  k += dest;
  return k;
}

// The default limit of 300 lies above the walk's own ceiling of 200, so it does not interfere
// unless a test passes a smaller one.
case_builder::LeadConnections walk(const std::vector<NetworkFlow>& flows, const FakeLead& state,
                                   std::size_t limit = 300, const std::vector<SecurityFinding>& findings = {}) {
  return CaseBuilder::novel_connections(flows, findings, state, test_catalog(), limit, kNow);
}

TEST(CandidateKey, NamesApplicationAndRegistrableDomainOrAddress) {
  EXPECT_EQ(case_builder::candidate_key(lead_flow(1, "a", "x.example.com"), test_catalog()), key("a", "example.com"));
  // A bare host name has no registrable domain, so the key falls back to the address.
  EXPECT_EQ(case_builder::candidate_key(lead_flow(1, "a", "printer"), test_catalog()), key("a", "1.1.0.1"));
  auto v6 = lead_flow(1, "a");
  // The address has two zero runs of equal length. The key must use the canonical text, which
  // shortens the first run only; otherwise one destination could appear under two keys.
  v6.destination.ip_address = IpAddress::parse("2001:db8:0:0:1:0:0:1").value();
  EXPECT_EQ(case_builder::candidate_key(v6, test_catalog()), key("a", "2001:db8::1:0:0:1"));
  auto none = lead_flow(1);
  none.application.reset();
  EXPECT_FALSE(case_builder::candidate_key(none, test_catalog()));
  // "1.1.0.1" is 7 bytes: 504 + 1 + 7 = 512.
  EXPECT_TRUE(case_builder::candidate_key(lead_flow(1, std::string(504, 'a')), test_catalog()));
  // One byte more makes 505 + 1 + 7 = 513, past the limit of 512, and the flow gets no key at all
  // instead of a shortened one.
  EXPECT_FALSE(case_builder::candidate_key(lead_flow(1, std::string(505, 'a')), test_catalog()));
}

TEST(NovelConnections, WalksOldestFirstAndKeepsOneFlowPerKey) {
  const std::vector<NetworkFlow> flows = {lead_flow(1, "a", "new.example.com"), lead_flow(2, "a", "old.example.com"),
                                          lead_flow(3, "b")};
  auto out = walk(flows, FakeLead{});
  // All three flows were last seen at the same moment, so their position decides: the walk starts
  // at the back of the vector. Flow 3 comes first, then flow 2, which claims the key for
  // example.com. Flow 1 has the same key and is dropped, as the id check below confirms.
  EXPECT_EQ(out.keys, (std::vector<std::string>{key("b", "1.1.0.3"), key("a", "example.com")}));
  ASSERT_EQ(out.input.flows.size(), 2u);
  EXPECT_EQ(out.input.flows[1].id, flows[1].id);
  EXPECT_EQ(out.input.mode, wire::CaseKind::clues);
  EXPECT_TRUE(out.input.findings.empty());
}

TEST(NovelConnections, SkipsWhatIsNotNewOrAlreadyExplained) {
  struct Case {
    const char* name;
    std::function<void(std::vector<NetworkFlow>&, FakeLead&, std::vector<SecurityFinding>&)> setup;
  };
  // Each case changes one thing about a single flow that would otherwise be picked, and expects
  // nothing to come out. The two time cases sit exactly on their limits: an age of 86,400,000 ms
  // is already too old, and a flow seen at the very start of observation does not count as later
  // than it.
  const Case cases[] = {
      {"no application", [](auto& flows, auto&, auto&) { flows[0].application.reset(); }},
      {"seen exactly a day ago", [](auto& flows, auto&, auto&) { flows[0].last_seen_unix_ms = kNow - 86'400'000; }},
      {"seen at the observation start", [](auto& flows, auto& s, auto&) { s.after = flows[0].last_seen_unix_ms; }},
      {"a seen pair", [](auto&, auto& s, auto&) { s.seen.insert(key("app", "1.1.0.1")); }},
      {"not a novelty candidate", [](auto&, auto& s, auto&) { s.novel.emplace(); }},
      {"a finding's flow", [](auto& flows, auto&, auto& f) { f.emplace_back().related_flow_ids = {flows[0].id}; }},
      {"same key as a finding's flow",
       [](auto& flows, auto&, auto& f) {
         flows.push_back(lead_flow(1));
         // lead_flow(1) gives the copy the same id as the first flow. A different id makes sure
         // the finding names only the copy, so the first flow can be excluded only through the
         // shared key.
         flows.back().id = nolt_shared::Uuid(std::array<std::uint8_t, 16>{9});
         flows.back().last_seen_unix_ms = 0;  // not a lead itself, but it covers the key
         f.emplace_back().related_flow_ids = {flows.back().id};
       }},
      {"destination in finding evidence",
       [](auto&, auto&, auto& f) {
         auto& finding = f.emplace_back();
         finding.application_id = "app";
         // The matching entry stands last, behind an IPv6 entry and one that cannot be parsed, and
         // its port has a plus sign. A reader that gave up at the first bad entry would miss it.
         finding.evidence.push_back({"network.destinations", "[::1]:1,bad,1.1.0.1:+443", {}, ""});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<NetworkFlow> flows = {lead_flow(1)};
    FakeLead state;
    std::vector<SecurityFinding> findings;
    c.setup(flows, state, findings);
    EXPECT_TRUE(walk(flows, state, 300, findings).keys.empty());
  }
  // The controls: a millisecond later, another application's finding.
  std::vector<NetworkFlow> flows = {lead_flow(1)};
  // One millisecond short of a full day, so the flow is still recent enough. Together with the
  // case above this fixes the limit to the exact value.
  flows[0].last_seen_unix_ms = kNow - 86'399'999;
  SecurityFinding other;
  other.application_id = "other";
  // Names the flow's own address and port, but under another application, so it must not cover the
  // flow.
  other.evidence.push_back({"network.destination", "1.1.0.1:443", {}, ""});
  EXPECT_EQ(walk(flows, FakeLead{}, 300, {other}).keys.size(), 1u);
}

TEST(NovelConnections, StopsAtTheLimitAndAtTwoHundred) {
  std::vector<NetworkFlow> flows;
  for (int i = 0; i < 250; ++i) flows.push_back(lead_flow(i));
  // Of 250 distinct keys only 200 are returned although the caller allows 300: the fixed ceiling
  // wins over a larger limit.
  EXPECT_EQ(walk(flows, FakeLead{}, 300).keys.size(), 200u);
  EXPECT_TRUE(walk(flows, FakeLead{}, 0).keys.empty());
  const auto three = walk(flows, FakeLead{}, 3);
  // A small limit keeps the flows nearest the end of the vector, in the order the walk meets them.
  EXPECT_EQ(three.keys,
            (std::vector<std::string>{key("app", "1.1.0.249"), key("app", "1.1.0.248"), key("app", "1.1.0.247")}));
}

using host_candidates::HostCandidate;
using host_candidates::LaunchChange;
using host_candidates::LaunchItemEvent;
using host_candidates::ParentChildEvent;
using nolt_schema::host::ExecutableFacts;
using nolt_schema::host::HostInventory;
using nolt_schema::host::InventoryStatus;
using nolt_schema::host::LaunchItem;
using nolt_schema::host::ProcessRecord;

// Items differ only by identifier unless a test passes another path or team, so any reported
// change comes from the argument that was varied.
LaunchItem launch(std::string identifier, std::string path = "/usr/bin/tool", std::string team = "TEAM") {
  LaunchItem item;
  item.identifier = std::move(identifier);
  item.program = ExecutableFacts{std::move(path), nolt_schema::host::CodeSignature{}, std::nullopt, std::nullopt};
  // Relies on the empty CodeSignature given above; without it there would be no signature to write
  // the team into.
  item.program->signature->team_identifier = std::move(team);
  return item;
}

ProcessRecord process(std::uint32_t pid, std::optional<std::uint32_t> parent, std::string name,
                      std::int64_t start = 100) {
  ProcessRecord p;
  p.process_id = pid;
  p.parent_process_id = parent;
  p.name = std::move(name);
  // Reads p.name, not the parameter, whose content was moved away on the line before.
  p.executable = ExecutableFacts{"/bin/" + p.name, std::nullopt, std::nullopt, std::nullopt};
  p.start_unix_ms = start;
  return p;
}

// Wraps any list of host items, so one helper serves launch items, processes and sockets. The
// status defaults to complete, because host_changes reports nothing for less.
template <typename Items>
HostInventory inventory(Items items, InventoryStatus status = InventoryStatus::complete) {
  HostInventory inv;
  inv.status = status;
  inv.data = std::move(items);
  return inv;
}

// Runs the comparison and reduces each event to identifier and kind of change. On the way it
// checks that every candidate carries the given time and a 36-character id. std::get throws if an
// event of another type turns up, which also fails the test.
std::vector<std::pair<std::string, LaunchChange>> launch_changes(const std::vector<LaunchItem>& before,
                                                                 const std::vector<LaunchItem>& after) {
  const auto prev = inventory(before);
  std::vector<std::pair<std::string, LaunchChange>> out;
  for (const auto& c : host_candidates::host_changes(&prev, inventory(after), 42)) {
    const auto& e = std::get<LaunchItemEvent>(c.event);
    out.emplace_back(e.item.identifier, e.change);
    EXPECT_EQ(c.observed_at, 42);
    EXPECT_EQ(c.id.size(), 36u);
  }
  return out;
}

TEST(HostChanges, LaunchItemsThatAppearOrChangeProgram) {
  using Changes = std::vector<std::pair<std::string, LaunchChange>>;
  const std::vector<LaunchItem> base = {launch("a"), launch("b")};
  EXPECT_TRUE(launch_changes(base, base).empty());
  // "b" is gone from the second list, yet only "c" is reported: a removed item is not a candidate.
  EXPECT_EQ(launch_changes(base, {launch("a"), launch("c")}), (Changes{{"c", LaunchChange::added}}));
  EXPECT_EQ(launch_changes(base, {launch("a", "/other")}), (Changes{{"a", LaunchChange::modified}}));
  EXPECT_EQ(launch_changes(base, {launch("a", "/usr/bin/tool", "OTHER")}), (Changes{{"a", LaunchChange::modified}}));
  auto relabelled = launch("a");
  // Label and run_at_load are not part of what is compared, so changing them alone reports
  // nothing.
  relabelled.label = "new label";
  relabelled.run_at_load = true;
  EXPECT_TRUE(launch_changes(base, {relabelled}).empty());
  auto no_program = launch("a");
  no_program.program.reset();
  EXPECT_EQ(launch_changes(base, {no_program}), (Changes{{"a", LaunchChange::modified}}));
  // The length is given because the literal contains NUL bytes: 6 for "launch", 1 for "a" and 3
  // separators make 10. The path and team fields stay empty but keep their separators.
  EXPECT_EQ(host_candidates::launch_item_key(no_program), std::string("launch\0a\0\0", 10));

  std::vector<LaunchItem> many;
  many.push_back(launch(std::string(600, 'x')));  // key too long: dropped, still counted
  for (int i = 0; i < 249; ++i) many.push_back(launch("n" + std::to_string(i)));
  const auto changes = launch_changes({}, many);
  // 250 items are new and at most 200 are considered. The overlong one takes a place without
  // giving a candidate, which leaves 199.
  EXPECT_EQ(changes.size(), 199u);
}

TEST(HostChanges, NothingWithoutTwoCompleteInventoriesOfOneKind) {
  const auto items = inventory(std::vector<LaunchItem>{launch("a")});
  const auto empty = inventory(std::vector<LaunchItem>{});
  // Without an earlier inventory everything would look new, so a first run reports nothing.
  EXPECT_TRUE(host_candidates::host_changes(nullptr, items, 1).empty());
  EXPECT_TRUE(host_candidates::host_changes(
                  &empty, inventory(std::vector<LaunchItem>{launch("a")}, InventoryStatus::partial), 1)
                  .empty());
  // An earlier inventory that could not be read is empty for lack of access, not because nothing
  // was there. Comparing against it would report items that had existed all along.
  const auto partial = inventory(std::vector<LaunchItem>{}, InventoryStatus::permission_denied);
  EXPECT_TRUE(host_candidates::host_changes(&partial, items, 1).empty());
  const auto sockets = inventory(std::vector<nolt_schema::host::ListeningSocket>{});
  EXPECT_TRUE(host_candidates::host_changes(&sockets, items, 1).empty());
  // The control: two complete inventories of the same kind do report the item, so the empty
  // results above come from the conditions under test.
  EXPECT_EQ(host_candidates::host_changes(&empty, items, 1).size(), 1u);
}

// Reduces each event to "parent>child" by process name, so the expectations below read as pairs.
std::vector<std::string> pair_names(const std::vector<ProcessRecord>& before, const std::vector<ProcessRecord>& after) {
  const auto prev = inventory(before);
  std::vector<std::string> out;
  for (const auto& c : host_candidates::host_changes(&prev, inventory(after), 1)) {
    const auto& e = std::get<ParentChildEvent>(c.event);
    out.push_back(e.parent.name + ">" + e.child.name);
  }
  return out;
}

TEST(HostChanges, ParentChildPairsThatWereNotThere) {
  using Names = std::vector<std::string>;
  // Process 1 names itself as its parent, which is why launchd>launchd shows up as a pair of its
  // own below.
  const std::vector<ProcessRecord> base = {process(1, 1, "launchd", 0), process(10, 1, "shell", 50)};
  EXPECT_EQ(pair_names({}, base), (Names{"launchd>launchd", "launchd>shell"}));
  EXPECT_TRUE(pair_names(base, {base[1], base[0]}).empty());
  auto plus_child = base;
  plus_child.push_back(process(11, 10, "curl", 60));
  EXPECT_EQ(pair_names(base, plus_child), (Names{"shell>curl"}));
  auto second_instance = plus_child;
  // A second curl under the same shell has a new process id but forms the same pair. Process ids
  // are not part of the comparison, or every restart would be reported.
  second_instance.push_back(process(12, 10, "curl", 70));
  EXPECT_TRUE(pair_names(plus_child, second_instance).empty());
  auto moved = plus_child;
  // The executable path belongs to a process's identity on both sides of a pair. Moving the shell
  // therefore renews two pairs: the one where it is the child and the one where it is the parent.
  moved[1].executable->path = "/tmp/shell";
  EXPECT_EQ(pair_names(plus_child, moved), (Names{"launchd>shell", "shell>curl"}));
  // The supposed parent started at 101, after its child at 100, so it cannot have launched it;
  // process ids get reused. With equal start times, as on the next line, the pair counts.
  EXPECT_EQ(pair_names({}, {process(1, std::nullopt, "p", 101), process(2, 1, "c", 100)}), Names{});
  EXPECT_EQ(pair_names({}, {process(1, std::nullopt, "p", 100), process(2, 1, "c", 100)}), (Names{"p>c"}));
}

// A launch item is covered by its identifier or its program's path, a process pair only by the
// path of the child. The value alone is not enough: the same text under another evidence key does
// not count.
TEST(HostCandidate, CoveredOnlyByTheFourEvidenceKeys) {
  HostCandidate li{"id", "k", 1, LaunchItemEvent{launch("com.a"), LaunchChange::added}};
  HostCandidate pc{"id", "k", 1, ParentChildEvent{process(1, 1, "p"), process(2, 1, "c")}};
  auto with = [](std::string key, std::string value) {
    SecurityFinding f;
    f.evidence.push_back({std::move(key), std::move(value), {}, "host_inventory"});
    return std::vector<SecurityFinding>{f};
  };
  EXPECT_TRUE(li.covered_by(with("launch_item.identifier", "com.a")));
  EXPECT_TRUE(li.covered_by(with("process.executable_path", "/usr/bin/tool")));
  EXPECT_FALSE(li.covered_by(with("network.destination", "com.a")));
  EXPECT_TRUE(pc.covered_by(with("process.executable_path", "/bin/c")));
  EXPECT_FALSE(pc.covered_by(with("process.executable_path", "/bin/p")));
  // With no path left on the child there is nothing to compare, so the finding that covered the
  // pair above no longer does.
  std::get<ParentChildEvent>(pc.event).child.executable.reset();
  EXPECT_FALSE(pc.covered_by(with("process.executable_path", "/bin/c")));
  EXPECT_FALSE(li.covered_by({}));
}

TEST(HostCandidate, StoredFormRoundTripsAndReadsStrictly) {
  auto prev = inventory(std::vector<LaunchItem>{});
  auto item = launch("com.a");
  item.program.reset();
  auto candidates = host_candidates::host_changes(&prev, inventory(std::vector<LaunchItem>{item}), 7);
  ASSERT_EQ(candidates.size(), 1u);
  const HostCandidate& c = candidates[0];
  EXPECT_EQ(std::count(c.key.begin(), c.key.end(), '\0'), 3);
  const std::string text = c.to_json();
  EXPECT_NE(text.find(R"("key":"launch\u0000com.a\u0000\u0000")"), std::string::npos) << text;
  EXPECT_TRUE(text.find(R"("event":{"kind":"launch_item","item":{)") != std::string::npos) << text;
  auto read = HostCandidate::from_json(text);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, c);

  // Covers the other event type, along with a negative time, which must survive writing and
  // reading.
  HostCandidate pc{"id", "k", -5, ParentChildEvent{process(1, 1, "p"), process(2, 1, "c")}};
  auto read_pc = HostCandidate::from_json(pc.to_json());
  ASSERT_TRUE(read_pc) << read_pc.error().text();
  EXPECT_EQ(*read_pc, pc);

  // Replaces the first occurrence in the stored text. If the searched part is missing, replace
  // throws, so a changed format cannot quietly turn a case into a test of unmodified text.
  auto with = [&](std::string_view from, std::string_view to) {
    std::string t = text;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  // "kind" may stand anywhere in the event.
  std::string moved = with(R"({"kind":"launch_item",)", "{");
  // 17 is the length of the searched text, closing brace included. Together with the line above,
  // this moves "kind" from the front of the event to its end.
  moved.replace(moved.find(R"("change":"added"})"), 17, R"("change":"added","kind":"launch_item"})");
  EXPECT_TRUE(HostCandidate::from_json(moved)) << moved;
  // In order: an unknown field in the record and one in the event, an unknown change value, a kind
  // that does not fit the event's fields, two missing fields, and a duplicate id. Each must be
  // refused, not ignored or filled with a default.
  const std::string refused[] = {
      with(R"("observed_at")", R"("extra":1,"observed_at")"),
      with(R"("change":"added")", R"("change":"added","note":1)"),
      with(R"("change":"added")", R"("change":"removed")"),
      with(R"("kind":"launch_item")", R"("kind":"parent_child")"),
      with(R"(,"change":"added")", ""),
      with(R"("observed_at":7,)", ""),
      with(R"("id")", R"("id":"x","id")"),
  };
  for (const auto& t : refused) {
    SCOPED_TRACE(t);
    EXPECT_FALSE(HostCandidate::from_json(t));
  }
}

}  // namespace
}  // namespace nolt_ai

namespace nolt_ai {
namespace {

// The fuzzer's seeds stay readable, so its runs start from real records.
TEST(FuzzSeeds, EachSeedReadsWithItsReader) {
  using nolt_ai::testing::read_fixture;
  // The fuzz targets return as soon as the first read fails, so a seed its reader refuses would
  // never reach the write-back checks.
  EXPECT_TRUE(wire::Payload::from_json(read_fixture("ai_case_corpus/payload.json")));
  EXPECT_TRUE(response::Assessment::from_json(read_fixture("ai_case_corpus/assessment.json")));
  EXPECT_TRUE(json_value_from_text(read_fixture("ai_case_corpus/value.json")));
  auto candidate = host_candidates::HostCandidate::from_json(read_fixture("ai_case_corpus/candidate.json"));
  // The streamed part is evaluated only when the expectation fails, so error() is not called on a
  // candidate that was read.
  EXPECT_TRUE(candidate) << candidate.error().text();
}

}  // namespace
}  // namespace nolt_ai
