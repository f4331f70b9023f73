// The pure passes of the core: skipped rules without data, the file-flow
// correlation pass and the choice of eviction victims.

#include <gtest/gtest.h>

#include "core/engine/engine_helpers.h"
#include "core/engine/eviction.h"
#include "core/engine/file_flow_correlation.h"
#include "core/risk/host_rule_engine.h"
#include "core/risk/risk_engine.h"

namespace nolt_core {
namespace {

namespace domain = nolt_schema::domain;
using domain::Capability;

// The list is checked by position, not by membership: index i holds network rule i, and the host
// rules start where the network rules end. The ASSERT on the size ends the test early, before the
// loops could index past a list that is too short.
TEST(SkippedWithoutData, ListsNetworkRulesThenHostRules) {
  const nolt_risk::RiskEngine network;
  const nolt_risk::host::HostRuleEngine host;
  const auto none = skipped_without_data(network, host, domain::CollectorCapabilities{});
  const auto network_ids = network.rule_ids();
  const auto host_ids = host.rule_ids();
  ASSERT_EQ(none.size(), network_ids.size() + host_ids.size());
  for (std::size_t i = 0; i < network_ids.size(); ++i) EXPECT_EQ(none[i].rule_id, network_ids[i]);
  for (std::size_t i = 0; i < host_ids.size(); ++i) EXPECT_EQ(none[network_ids.size() + i].rule_id, host_ids[i]);
  // Comparing whole vectors fixes the order of the missing capabilities too, not just which ones
  // are named.
  EXPECT_EQ(
      none[network_ids.size() - 1].missing_capabilities,
      (std::vector{Capability::file_events, Capability::application_attribution, Capability::exact_byte_counters}));
  EXPECT_EQ(none[0].missing_capabilities,
            (std::vector{Capability::application_attribution, Capability::application_signature}));

  domain::CollectorCapabilities all;
  // Each entry of kCapabilityFlags is a pointer to a member, so the loop turns on every flag the
  // table lists without naming one here.
  for (auto flag : domain::kCapabilityFlags) all.*flag = true;
  const auto with_all = skipped_without_data(network, host, all);
  EXPECT_TRUE(std::none_of(with_all.begin(), with_all.end(),
                           [](const auto& s) { return s.rule_id == nolt_risk::kFileNetworkRuleId; }));
  // Without flows every table rule still lacks what no flow carries.
  EXPECT_EQ(with_all[0].rule_id, "APP-SIGN-001");
}

// A flow of one process, last seen at `last`.
domain::NetworkFlow flow_of(std::uint64_t n, std::int64_t last, std::optional<std::string> instance,
                            std::optional<std::uint32_t> pid) {
  domain::NetworkFlow flow;
  // The last group of a UUID has twelve digits, so n is padded with zeros: 1 becomes 000000000001.
  // A number of more than twelve digits would make the subtraction wrap. The fourth group is 8000
  // here and 9000 for file events, which keeps the two sets of ids apart.
  flow.id = *nolt_shared::Uuid::parse("00000000-0000-4000-8000-" + std::string(12 - std::to_string(n).size(), '0') +
                                      std::to_string(n));
  flow.last_seen_unix_ms = last;
  domain::ApplicationIdentity app;
  app.process_instance_id = std::move(instance);
  app.process_id = pid;
  // The application is set even when both instance and pid are nullopt, so the case without
  // identity fields tests an empty identity rather than an absent application.
  flow.application = app;
  return flow;
}

// One row of a case's timeline. The defaults let a case give just a time and an instance, as in
// {L, "i"}; a third value sets the pid.
struct Event {
  std::int64_t time;
  std::string instance;
  std::optional<std::uint32_t> pid{};
  domain::FileEventKind kind = domain::FileEventKind::opened_for_write;
  std::string path = "/tmp/x";
};

// Builds a correlator by restoring the events in list order. The ids count up from zero in that
// same order, so they tell the position in the list and not the time of the event.
nolt_correlation::EventCorrelator correlator_of(const std::vector<Event>& events) {
  nolt_correlation::EventCorrelator correlator;
  std::uint64_t n = 0;
  for (const auto& e : events) {
    domain::FileActivityRecord record;
    record.id = *nolt_shared::Uuid::parse("00000000-0000-4000-9000-" + std::string(12 - std::to_string(n).size(), '0') +
                                          std::to_string(n));
    ++n;
    record.timestamp_unix_ms = e.time;
    record.process_instance_id = e.instance;
    record.process_id = e.pid;
    record.event_kind = e.kind;
    record.path = e.path;
    correlator.restore(record);
  }
  return correlator;
}

// Each case sets one flow, last seen at L, against a few events. In the first, L - W and L count
// while L - W - 1 and L + 1 fall just outside, so two of the four events match.
TEST(FileFlowCorrelation, WindowAndProcessMatching) {
  constexpr std::int64_t L = 10'000'000;
  constexpr std::int64_t W = nolt_correlation::EventCorrelator::kDefaultWindowMs;
  struct Case {
    const char* name;
    std::vector<Event> events;
    domain::NetworkFlow flow;
    std::size_t matched;  // events listed; 0 = no correlation
    // A case that leaves this out expects a match by process instance; the pid-only case overrides
    // it, since a pid alone gives the weaker quality.
    domain::EvidenceQuality quality = domain::EvidenceQuality::correlated;
  };
  const Case cases[] = {
      {"window edges inclusive", {{L - W, "i"}, {L, "i"}, {L - W - 1, "i"}, {L + 1, "i"}}, flow_of(1, L, "i", 7), 2},
      {"instance decides; the pid of another instance is not used", {{L - 5, "other", 7}}, flow_of(1, L, "i", 7), 0},
      {"pid only: matched by pid across instances",
       {{L - 5, "other", 7}},
       flow_of(1, L, std::nullopt, 7),
       1,
       domain::EvidenceQuality::inferred},
      {"no identity fields", {{L - 5, "i", 7}}, flow_of(1, L, std::nullopt, std::nullopt), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto correlator = correlator_of(c.events);
    const std::vector flows{c.flow};
    const auto got = correlate_file_activity(correlator, flows);
    // No match means no entry at all, not an entry with an empty event list, so the checks on
    // got[0] below must be skipped.
    if (c.matched == 0) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].file_event_ids.size(), c.matched);
    EXPECT_EQ(got[0].quality, c.quality);
    // The confidence follows from the quality alone: 0.85 for correlated, 0.55 for inferred.
    EXPECT_FLOAT_EQ(got[0].confidence, c.quality == domain::EvidenceQuality::correlated ? 0.85f : 0.55f);
  }
}

// Twenty events run from L - 1000 to L - 810 in steps of 10, four more than the sixteen one
// correlation lists.
TEST(FileFlowCorrelation, SharedTimelinesOrderAndTheSixteenEventCap) {
  constexpr std::int64_t L = 10'000'000;
  std::vector<Event> events;
  for (int i = 0; i < 20; ++i) events.push_back({L - 1000 + i * 10, "i"});
  // Index 1 is older than the fifteen newest, which are indexes 5 to 19, so it can stay in the
  // list only because it is a sensitive read.
  events[1].kind = domain::FileEventKind::opened_for_read;
  events[1].path = "/Users/u/.ssh/id_rsa";
  // The correlator now receives L - 940 before L - 950, so its result must not rest on events
  // arriving in order of time.
  std::swap(events[5], events[6]);  // arrived out of order
  const auto correlator = correlator_of(events);
  const std::vector flows{flow_of(1, L, "i", std::nullopt), flow_of(2, L, "i", std::nullopt)};
  const auto got = correlate_file_activity(correlator, flows);
  ASSERT_EQ(got.size(), 2u);  // two flows of one process share its timeline
  EXPECT_EQ(got[0].file_event_ids, got[1].file_event_ids);
  ASSERT_EQ(got[0].paths.size(), 16u);
  EXPECT_EQ(got[0].paths[0], "/Users/u/.ssh/id_rsa");  // the sensitive read, then the 15 newest
  // L - 990 is the time of index 1: L - 1000 + 1 * 10.
  EXPECT_EQ(got[0].earliest_read_unix_ms, L - 990);

  EXPECT_TRUE(correlate_file_activity(correlator, std::vector<domain::NetworkFlow>{}).empty());
  EXPECT_TRUE(correlate_file_activity(nolt_correlation::EventCorrelator{}, flows).empty());
}

TEST(EvictionVictims, ChoiceTable) {
  // Makes n rows with times 0 to n - 1 and ids r0 to r(n - 1), so a smaller number is an older
  // row.
  const auto ages = [](std::size_t n) {
    std::vector<nolt_store::RecordAge> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back({static_cast<std::int64_t>(i), "r" + std::to_string(i)});
    return out;
  };
  IdSet none;
  IdSet all_but_two;
  // Protects r2 to r11. Of twelve rows only r0 and r1 can then be chosen: over the byte limit half
  // of those two gives one victim, and over a cap of 1 both go although that leaves ten rows.
  for (int i = 2; i < 12; ++i) all_but_two.insert("r" + std::to_string(i));
  struct Case {
    const char* name;
    bool over_bytes;
    std::size_t rows;
    const IdSet* protected_ids;
    std::uint64_t cap;
    std::size_t victims;
  };
  // Eleven rows over the byte limit lose 6, half rounded up. Over a cap of 10 they go down to 9
  // and lose 2. When both limits are passed the larger count, 6, is taken and the two are not
  // added.
  const Case cases[] = {
      {"within limits", false, 10, &none, 10, 0},
      {"over bytes: half, rounded up", true, 11, &none, 100, 6},
      {"over the cap: down to nine tenths", false, 11, &none, 10, 2},
      {"over both: the larger count", true, 11, &none, 10, 6},
      {"protected rows are never chosen", true, 12, &all_but_two, 100, 1},
      {"all protected over the cap", false, 12, &all_but_two, 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto victims = choose_eviction_victims(c.over_bytes, ages(c.rows), *c.protected_ids, c.cap);
    EXPECT_EQ(victims.size(), c.victims);
    // Holds for every case with victims, because neither protected set contains r0.
    if (!victims.empty()) {
      EXPECT_EQ(victims[0], "r0");  // oldest first
    }
  }
  // 250001 rows over a cap of 250000 go down to 225000.
  EXPECT_EQ(choose_eviction_victims(false, ages(250'001), none, 250'000).size(), 25'001u);
}

}  // namespace
}  // namespace nolt_core
