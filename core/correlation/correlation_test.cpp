/*
 * Checks how file events are matched to a network flow of the same process by time, and how the
 * correlator stores the events that feed this. The MatchFlow tests fill a Fixture, build a
 * Timeline over it and compare the identifiers in the match, which must come out in time order.
 * The EventCorrelator tests cover what is stored, in which order, and how it is pruned or
 * restored. A Timeline holds pointers to the observations, so their owner has to outlive it.
 */
#include <gtest/gtest.h>

#include <limits>

#include "core/correlation/event_correlator.h"
#include "core/correlation/timeline.h"

namespace nolt_correlation {
namespace {

namespace domain = nolt_schema::domain;
using domain::FileEventKind;
using nolt_shared::Uuid;

constexpr std::int64_t kWindow = EventCorrelator::kDefaultWindowMs;
constexpr std::int64_t kLast = 10'000'000;

// Writes `n` big-endian into the last four bytes, so different numbers give different identifiers:
// 9999 is 0x270F and ends in the bytes 27 and 0F. Tests can then name events by small numbers.
Uuid id_of(std::uint32_t n) {
  std::array<std::uint8_t, 16> bytes{};
  bytes[12] = static_cast<std::uint8_t>(n >> 24);
  bytes[13] = static_cast<std::uint8_t>(n >> 16);
  bytes[14] = static_cast<std::uint8_t>(n >> 8);
  bytes[15] = static_cast<std::uint8_t>(n);
  return Uuid(bytes);
}

// The process instance is the one flow_last_seen uses. An event is a write unless a test says
// otherwise, so reads stand out.
domain::FileObservation file_event(std::uint32_t n, FileEventKind kind = FileEventKind::wrote,
                                   std::string path = "/tmp/file.txt") {
  domain::FileObservation o;
  o.event_id = id_of(n);
  o.process_instance_id = "proc-1";
  o.event_kind = kind;
  o.path = std::move(path);
  o.executable_path = "/Applications/X.app/Contents/MacOS/X";
  return o;
}

// Without the instance the flow is tied to its process by the number 42 alone, the weaker key. The
// flow's own identifier, 9999, stays clear of the event numbers used in the tests.
domain::NetworkFlow flow_last_seen(std::int64_t last, bool with_instance = true) {
  domain::NetworkFlow flow;
  flow.id = id_of(9999);
  flow.last_seen_unix_ms = last;
  domain::ApplicationIdentity app;
  app.stable_id = "bundle:x";
  if (with_instance) app.process_instance_id = "proc-1";
  app.process_id = 42;
  flow.application = app;
  return flow;
}

// Events at the given times; owns the observations the timeline points into.
struct Fixture {
  // A deque keeps its elements in place when more are added at the end, so the pointers handed out
  // by timeline() stay valid across a later add().
  std::deque<TimedFileEvent> queue;

  void add(std::int64_t t, domain::FileObservation event) { queue.push_back({t, std::move(event)}); }

  Timeline timeline() const {
    std::vector<Timeline::Entry> entries;
    for (const auto& e : queue) entries.push_back({e.time_unix_ms, &e.event});
    return Timeline(std::move(entries));
  }
};

std::vector<Uuid> ids(std::initializer_list<std::uint32_t> ns) {
  std::vector<Uuid> out;
  for (auto n : ns) out.push_back(id_of(n));
  return out;
}

// Events 1 and 4 lie one millisecond outside the window on either side, 2 and 3 exactly on its
// edges.
TEST(MatchFlow, WindowEdgesAreInclusive) {
  Fixture f;
  f.add(kLast - kWindow - 1, file_event(1));
  f.add(kLast - kWindow, file_event(2));
  f.add(kLast, file_event(3));
  f.add(kLast + 1, file_event(4));
  auto got = f.timeline().match_flow(flow_last_seen(kLast), kWindow);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->file_event_ids, ids({2, 3}));
}

// The timeline spans 5000 to 6000. A flow one millisecond more than a window after 6000 has its
// lower bound at 6001, past the last event. A window of 0 is still valid and matches the event at
// the flow's own time, while a negative one gives no match.
TEST(MatchFlow, NoResultOutsideTheTimeline) {
  Fixture f;
  f.add(5'000, file_event(1));
  f.add(6'000, file_event(2));
  const auto timeline = f.timeline();
  struct Case {
    const char* name;
    domain::NetworkFlow flow;
    std::int64_t window;
  };
  domain::NetworkFlow no_app = flow_last_seen(6'000);
  no_app.application.reset();
  const Case cases[] = {
      {"before the earliest event", flow_last_seen(4'999), kWindow},
      {"more than a window after the latest", flow_last_seen(6'000 + kWindow + 1), kWindow},
      {"negative window", flow_last_seen(6'000), -1},
      {"no application", no_app, kWindow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(timeline.match_flow(c.flow, c.window), std::nullopt);
  }
  EXPECT_EQ(Timeline().match_flow(flow_last_seen(6'000), kWindow), std::nullopt);
  auto zero = timeline.match_flow(flow_last_seen(6'000), 0);
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(zero->file_event_ids, ids({2}));
}

// Sixteen places are shared out: the earliest read (5), the earliest read of a sensitive path
// (10), and the 14 newest events, 26 to 39. Reads 7 and 12 are neither earliest nor new enough and
// drop out. Identifiers, kinds and paths are parallel lists, so index 1 in `paths` belongs to
// event 10.
TEST(MatchFlow, KeepsEarliestReadsAndTheNewestOthersUpToSixteen) {
  Fixture f;
  for (std::uint32_t i = 0; i < 40; ++i) {
    FileEventKind kind = FileEventKind::wrote;
    std::string path = "/tmp/f" + std::to_string(i);
    if (i == 5 || i == 7) kind = FileEventKind::opened_for_read;
    if (i == 10 || i == 12) {
      kind = FileEventKind::opened_for_read;
      path = "/Users/a/.ssh/id_" + std::to_string(i);
    }
    f.add(kLast - 40 + i, file_event(i, kind, path));
  }
  auto got = f.timeline().match_flow(flow_last_seen(kLast), kWindow);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->file_event_ids, ids({5, 10, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39}));
  ASSERT_EQ(got->file_event_kinds.size(), 16u);
  EXPECT_EQ(got->file_event_kinds[0], FileEventKind::opened_for_read);
  EXPECT_EQ(got->paths[1], "/Users/a/.ssh/id_10");
  EXPECT_EQ(got->earliest_read_unix_ms, kLast - 40 + 5);
}

// Event 2 is both the earliest read and the earliest sensitive one. It takes one place, not two,
// which leaves 15 for the newest events, 5 to 19.
TEST(MatchFlow, EarliestReadThatIsSensitiveIsListedOnce) {
  Fixture f;
  for (std::uint32_t i = 0; i < 20; ++i) {
    f.add(kLast - 20 + i, i == 2 ? file_event(i, FileEventKind::opened_for_read, "/x/Documents/a") : file_event(i));
  }
  auto got = f.timeline().match_flow(flow_last_seen(kLast), kWindow);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->file_event_ids, ids({2, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}));
}

// With no read to reserve a place for, all sixteen go to the newest of the 18 events, so 0 and 1
// fall away.
TEST(MatchFlow, WithoutReadsTheSixteenNewestAndNoReadTime) {
  Fixture f;
  for (std::uint32_t i = 0; i < 18; ++i) f.add(kLast - 18 + i, file_event(i));
  auto got = f.timeline().match_flow(flow_last_seen(kLast), kWindow);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->file_event_ids, ids({2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}));
  EXPECT_EQ(got->earliest_read_unix_ms, std::nullopt);
}

// The same event and window are matched twice, and just the key of the flow differs. The process
// number alone must give the lower quality and confidence, and no instance may be claimed in the
// result.
TEST(MatchFlow, QualityAndConfidenceFollowTheProcessKey) {
  Fixture f;
  f.add(kLast, file_event(1));
  const auto timeline = f.timeline();
  auto by_instance = timeline.match_flow(flow_last_seen(kLast, true), kWindow);
  ASSERT_TRUE(by_instance.has_value());
  EXPECT_EQ(by_instance->quality, domain::EvidenceQuality::correlated);
  EXPECT_FLOAT_EQ(by_instance->confidence, 0.85F);
  EXPECT_EQ(by_instance->process_instance_id, "proc-1");
  EXPECT_EQ(by_instance->explanation_key, "correlation.file_activity_near_network_flow");
  EXPECT_EQ(by_instance->flow_id, id_of(9999));

  auto by_pid = timeline.match_flow(flow_last_seen(kLast, false), kWindow);
  ASSERT_TRUE(by_pid.has_value());
  EXPECT_EQ(by_pid->quality, domain::EvidenceQuality::inferred);
  EXPECT_FLOAT_EQ(by_pid->confidence, 0.55F);
  EXPECT_EQ(by_pid->process_instance_id, std::nullopt);
}

// Zero minus the largest 64-bit value is the smallest value plus one, so the event sits exactly on
// the lower edge and must still be included.
TEST(MatchFlow, HugeWindowSaturatesTheLowerBound) {
  Fixture f;
  f.add(std::numeric_limits<std::int64_t>::min() + 1, file_event(1));
  auto got = f.timeline().match_flow(flow_last_seen(0), std::numeric_limits<std::int64_t>::max());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->file_event_ids, ids({1}));
}

// The time travels in the envelope, because the observation itself is built without one here.
domain::ObservationEnvelope file_envelope(std::int64_t t, domain::FileObservation o) {
  domain::ObservationEnvelope e;
  e.wall_time_unix_ms = t;
  e.payload = std::move(o);
  return e;
}

// Four envelopes go in and three events are stored: the network payload is ignored, although its
// time of 1 would make it the earliest. The correlator keeps the order 1, 2, 3 in which events
// arrived; sorting by time happens when the Timeline is built, giving 2, 3, 1.
TEST(EventCorrelator, KeepsArrivalOrderAndTimelinesSortByTime) {
  EventCorrelator correlator;
  correlator.observe(file_envelope(3'000, file_event(1)));
  correlator.observe(file_envelope(1'000, file_event(2)));
  correlator.observe(file_envelope(2'000, file_event(3)));
  domain::ObservationEnvelope network;
  network.wall_time_unix_ms = 1;
  network.payload = domain::NetworkObservation{};
  correlator.observe(network);
  ASSERT_EQ(correlator.events().size(), 3u);
  EXPECT_EQ(correlator.events()[0].event.event_id, id_of(1));

  std::vector<Timeline::Entry> entries;
  for (const auto& e : correlator.events()) entries.push_back({e.time_unix_ms, &e.event});
  Timeline timeline(std::move(entries));
  EXPECT_EQ(timeline.events()[0].event->event_id, id_of(2));
  EXPECT_EQ(timeline.events()[2].event->event_id, id_of(1));
}

// The cutoff is exclusive: the event at 200 stays, the one at 100 goes, and the return value
// counts the removed. The survivors keep their arrival order, 300 before 200. clear() empties the
// events but leaves the window length as it was.
TEST(EventCorrelator, PruneKeepsTheCutoffAndCounts) {
  EventCorrelator correlator;
  correlator.observe(file_envelope(100, file_event(1)));
  correlator.observe(file_envelope(300, file_event(2)));
  correlator.observe(file_envelope(200, file_event(3)));
  EXPECT_EQ(correlator.prune_before(200), 1u);
  ASSERT_EQ(correlator.events().size(), 2u);
  EXPECT_EQ(correlator.events()[0].event.event_id, id_of(2));
  EXPECT_EQ(correlator.events()[1].event.event_id, id_of(3));
  correlator.clear();
  EXPECT_TRUE(correlator.events().empty());
  EXPECT_EQ(correlator.window_ms(), kWindow);
}

// A stored record names some things differently: its `id` must become the event identifier and its
// timestamp the time of the queue entry. The values differ from field to field, so a mixed-up
// assignment shows.
TEST(EventCorrelator, RestoreRebuildsTheObservation) {
  domain::FileActivityRecord record;
  record.id = id_of(7);
  record.timestamp_unix_ms = 1234;
  record.process_instance_id = "proc-9";
  record.process_id = 99;
  record.event_kind = FileEventKind::renamed;
  record.path = "/a";
  record.destination_path = "/b";
  record.file_size = 10;
  record.process_quality = domain::EvidenceQuality::inferred;
  record.executable_path = "/bin/x";
  record.signing_identifier = "s";
  record.team_identifier = "t";
  record.is_platform_binary = true;
  record.path_was_truncated = true;
  EventCorrelator correlator;
  correlator.restore(record);
  ASSERT_EQ(correlator.events().size(), 1u);
  const auto& got = correlator.events()[0];
  EXPECT_EQ(got.time_unix_ms, 1234);
  EXPECT_EQ(got.event.event_id, id_of(7));
  EXPECT_EQ(got.event.process_instance_id, "proc-9");
  EXPECT_EQ(got.event.process_id, 99u);
  EXPECT_EQ(got.event.event_kind, FileEventKind::renamed);
  EXPECT_EQ(got.event.destination_path, "/b");
  EXPECT_EQ(got.event.file_size, 10u);
  EXPECT_EQ(got.event.process_quality, domain::EvidenceQuality::inferred);
  EXPECT_EQ(got.event.team_identifier, "t");
  EXPECT_TRUE(got.event.is_platform_binary);
  EXPECT_TRUE(got.event.path_was_truncated);
}

}  // namespace
}  // namespace nolt_correlation
