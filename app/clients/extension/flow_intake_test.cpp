// Flow intake: the bounded queue, drain slices and drop reports, the checks
// of each event and the identity cache.

#include <gtest/gtest.h>

#include <deque>

#include "app/clients/extension/flow_intake.h"
#include "app/clients/extension/flow_test_support.h"
#include "app/model/uuid_text.h"
#include "shared/identity/audit_token.h"
#include "shared/queue/clock.h"

namespace nolt_app {
namespace {

using nolt::macos::v1::CapturedFlowEvent;

// A main thread whose tasks run one at a time when the test says so.
class StepQueue final : public nolt_shared::Queue {
 public:
  // Only stores the work, so nothing runs until step() and tasks.size() counts the wakeups the
  // intake has asked for.
  void async(Work work) override { tasks.push_back(std::move(work)); }
  // Timers never fire here. They are only counted, so a test can assert that none was requested.
  TimerId after(std::int64_t, Work) override {
    ++timers;
    return 0;
  }
  TimerId every(std::int64_t, Work) override {
    ++timers;
    return 0;
  }
  void cancel(TimerId) override {}
  const std::string& label() const override { return label_; }
  // Runs the oldest task, or returns false when there is none, so that looping on it runs the
  // queue until it is idle. The task is taken off the deque before it runs: a drain that schedules
  // its follow-up leaves just that follow-up, which waits for the next step.
  bool step() {
    if (tasks.empty()) return false;
    Work w = std::move(tasks.front());
    tasks.pop_front();
    w();
    return true;
  }
  std::deque<Work> tasks;
  int timers = 0;

 protected:
  void runSync(void (*fn)(void*), void* context) override { fn(context); }

 private:
  std::string label_ = "step";
};

// Counts live code queries so that tests can tell a cache hit from a miss: a resolution answered
// by the cache leaves liveCalls unchanged. With `exact` set, the answer names a main executable
// and the identity resolves as exact instead of provisional.
class CountingSources final : public testing_support::SilentIdentitySources {
 public:
  int liveCalls = 0;
  bool exact = false;
  LiveCodeIdentity liveCode(std::string_view) override {
    ++liveCalls;
    LiveCodeIdentity l;
    if (exact) {
      l.lookup = LiveCodeIdentity::Lookup::found;
      l.mainExecutable = "/usr/bin/tool";
    }
    return l;
  }
};

constexpr auto convert = testing_support::convertKeepingId;

// An event that passes every check, for tests to spoil one field at a time. The pid goes only into
// the process token, and the app token and captured identity stay unset, so the pid alone decides
// the identity key. The id is the same on each call.
CapturedFlowEvent validEvent(std::uint32_t pid = 412) {
  CapturedFlowEvent e;
  e.set_id("6F9619FF-8B86-D011-B42D-00CF4FC964FF");
  e.set_timestamp_unix_ms(1'700'000'000'000);
  nolt_shared::AuditToken t;
  t.pid = pid;
  e.set_source_process_audit_token(t.bytes());
  e.set_remote_address("192.0.2.1");
  e.set_remote_port(443);
  e.set_transport_protocol(nolt::v1::TRANSPORT_PROTOCOL_TCP);
  e.set_direction(nolt::v1::FLOW_DIRECTION_OUTBOUND);
  e.set_event_kind(nolt::v1::FLOW_EVENT_KIND_OPENED);
  return e;
}

// The intake keeps references to `main` and `clock`, so both are declared before it and outlive
// it.
struct Intake : ::testing::Test {
  StepQueue main;
  nolt_shared::ManualClock clock;
  CountingSources sources;
  FlowIntake intake{main, clock, ApplicationIdentityResolver(sources), convert};
  std::vector<NetworkFlow> flows;
  std::vector<std::int64_t> drops;

  void SetUp() override {
    // Monitoring is off in a new intake, and an event handled in that state is discarded.
    intake.setWantsMonitoring(true);
    intake.onFlow = [this](NetworkFlow f) { flows.push_back(std::move(f)); };
    intake.onFlowEventsDropped = [this](std::int64_t n) { drops.push_back(n); };
  }
};

TEST(PendingFlowEventsTest, CountAndByteBounds) {
  PendingFlowEvents q;
  EXPECT_TRUE(q.append("a"));
  // The first append found the queue idle and asked for a drain. These 19998 get false because
  // that drain is still due, not because they were refused.
  for (int i = 1; i < 19999; ++i) EXPECT_FALSE(q.append("a"));
  EXPECT_EQ(q.count(), 19999);
  q.append("b");  // 19999 queued: taken
  EXPECT_EQ(q.count(), 20000);
  q.append("c");  // 20000 queued: refused
  EXPECT_EQ(q.count(), 20000);
  // Takes everything at once. The last event is "b" because the refused one was the newest, "c",
  // which shows up only in the drop count.
  auto d = q.drain(20000);
  EXPECT_EQ(d.dropped, 1);
  EXPECT_EQ(d.events.back(), "b");
  EXPECT_FALSE(d.remaining);
  EXPECT_EQ(q.bytes(), 0);

  // The byte bound refuses an event that would pass it, whatever the count.
  PendingFlowEvents small(20000, 10);
  EXPECT_TRUE(small.append(std::string(6, 'x')));
  // 6 bytes are queued of 10, so 5 more would make 11 and are refused, while the next 4 make
  // exactly 10 and are taken. Both return false, so only count() and bytes() tell them apart.
  EXPECT_FALSE(small.append(std::string(5, 'x')));
  EXPECT_FALSE(small.append(std::string(4, 'x')));
  EXPECT_EQ(small.count(), 2);
  EXPECT_EQ(small.bytes(), 10);
  d = small.drain(1);
  EXPECT_EQ(d.dropped, 1);
  EXPECT_TRUE(d.remaining);
  EXPECT_FALSE(small.append("y"));  // a drain is still due: no second one is asked for
  // The 4-byte event and "y" are left. Taking both empties the queue, which lets the next append
  // ask for a drain again.
  d = small.drain(5);
  EXPECT_EQ(d.events.size(), 2u);
  EXPECT_EQ(d.dropped, 0);
  EXPECT_TRUE(small.append("z"));  // idle again
}

TEST_F(Intake, PayloadSizeLimitIsInclusive) {
  intake.enqueueFlowEvent(std::string(FlowIntake::kMaxEventBytes + 1, 'x'));
  EXPECT_EQ(intake.pending().count(), 0);
  EXPECT_TRUE(main.tasks.empty());
  intake.enqueueFlowEvent(std::string(FlowIntake::kMaxEventBytes, 'x'));
  EXPECT_EQ(intake.pending().count(), 1);
  EXPECT_EQ(main.tasks.size(), 1u);
  main.step();  // does not decode: skipped without a count
  EXPECT_TRUE(flows.empty());
  // Also shows that the oversized payload was not counted as a drop: the drain would have reported
  // it.
  EXPECT_TRUE(drops.empty());
}

// One serialized event is far smaller than the 838 bytes that 16 MiB allows each of 20000, so the
// count bound is the one reached here.
TEST_F(Intake, DrainsInSlicesAndReportsDropsOnce) {
  const std::string bytes = validEvent().SerializeAsString();
  for (int i = 0; i < 20000; ++i) intake.enqueueFlowEvent(bytes);
  for (int i = 0; i < 3; ++i) intake.enqueueFlowEvent(bytes);  // refused
  ASSERT_EQ(main.tasks.size(), 1u);
  main.step();
  EXPECT_EQ(flows.size(), 500u);
  EXPECT_EQ(drops, std::vector<std::int64_t>{3});
  // The first slice left 19500 queued, so 500 of these are taken and the last is refused. No
  // second task appears, because the drain that ran has already scheduled its follow-up.
  for (int i = 0; i < 501; ++i) intake.enqueueFlowEvent(bytes);  // 500 fit again
  EXPECT_EQ(main.tasks.size(), 1u);
  main.step();
  EXPECT_EQ(flows.size(), 1000u);
  EXPECT_EQ(drops, (std::vector<std::int64_t>{3, 1}));
  // Starts at 2 for the steps already run. In all 20000 + 500 events were taken, and 20500 / 500
  // makes 41 tasks, so no empty drain runs at the end. The drains without a refusal report
  // nothing.
  int tasks = 2;
  while (main.step()) ++tasks;
  EXPECT_EQ(flows.size(), 20500u);
  EXPECT_EQ(tasks, 41);
  EXPECT_EQ(drops.size(), 2u);
}

TEST_F(Intake, TwelveHundredEventsTakeThreeTasks) {
  const std::string bytes = validEvent().SerializeAsString();
  for (int i = 0; i < 1200; ++i) intake.enqueueFlowEvent(bytes);
  std::vector<std::size_t> perTask;
  std::size_t before = 0;
  while (main.step()) {
    perTask.push_back(flows.size() - before);
    before = flows.size();
  }
  EXPECT_EQ(perTask, (std::vector<std::size_t>{500, 500, 200}));
}

// Pads the number to the 12 digits of the last UUID group, so 300 gives 000000000300. Decimal
// digits are valid hex, so each id parses, and an int has at most 11 characters, so the padding
// length cannot go below zero.
CapturedFlowEvent numberedEvent(int n) {
  CapturedFlowEvent e = validEvent();
  e.set_id("6F9619FF-8B86-D011-B42D-" + std::string(12 - std::to_string(n).size(), '0') + std::to_string(n));
  return e;
}

std::string idOf(int n) { return numberedEvent(n).id(); }

// What arrives together wakes the main thread once, and each event of it
// reaches onFlow once and in order; an event that arrives alone is handed on
// at the next turn, never kept back by a timer for company.
TEST_F(Intake, ABurstWakesOnceAndALoneEventIsNotHeldBack) {
  // 300 events fit in one slice of 500, so a single drain takes them all and schedules no
  // follow-up.
  for (int i = 0; i < 300; ++i) intake.enqueueFlowEvent(numberedEvent(i).SerializeAsString());
  ASSERT_EQ(main.tasks.size(), 1u);
  main.step();
  ASSERT_EQ(flows.size(), 300u);
  for (int i = 0; i < 300; ++i) EXPECT_EQ(uuidText(flows[i].id), idOf(i)) << i;
  EXPECT_TRUE(main.tasks.empty());

  intake.enqueueFlowEvent(numberedEvent(300).SerializeAsString());
  ASSERT_EQ(main.tasks.size(), 1u);
  main.step();
  ASSERT_EQ(flows.size(), 301u);
  EXPECT_EQ(uuidText(flows.back().id), idOf(300));
  EXPECT_EQ(main.timers, 0);
  EXPECT_FALSE(main.step());
}

TEST_F(Intake, EventsThatFailACheckNeverReachOnFlow) {
  struct Case {
    const char* name;
    void (*spoil)(CapturedFlowEvent&);
  };
  // Each case spoils one field of an otherwise valid event. The id that is not a UUID is refused
  // by the converter at the latest, since convertKeepingId returns nothing when the id does not
  // parse.
  const Case cases[] = {
      {"timestamp 0", [](CapturedFlowEvent& e) { e.set_timestamp_unix_ms(0); }},
      {"negative timestamp", [](CapturedFlowEvent& e) { e.set_timestamp_unix_ms(-5); }},
      {"port 0", [](CapturedFlowEvent& e) { e.set_remote_port(0); }},
      {"port 65536", [](CapturedFlowEvent& e) { e.set_remote_port(65536); }},
      {"transport unspecified",
       [](CapturedFlowEvent& e) { e.set_transport_protocol(nolt::v1::TRANSPORT_PROTOCOL_UNSPECIFIED); }},
      {"transport unknown",
       [](CapturedFlowEvent& e) { e.set_transport_protocol(static_cast<nolt::v1::TransportProtocol>(9)); }},
      {"direction unspecified", [](CapturedFlowEvent& e) { e.set_direction(nolt::v1::FLOW_DIRECTION_UNSPECIFIED); }},
      {"kind unspecified", [](CapturedFlowEvent& e) { e.set_event_kind(nolt::v1::FLOW_EVENT_KIND_UNSPECIFIED); }},
      {"kind unknown", [](CapturedFlowEvent& e) { e.set_event_kind(static_cast<nolt::v1::FlowEventKind>(42)); }},
      {"id not a UUID", [](CapturedFlowEvent& e) { e.set_id("flow-1"); }},
  };
  for (const auto& c : cases) {
    CapturedFlowEvent e = validEvent();
    c.spoil(e);
    // Called directly, without the queue or decoding, so the checks see the out-of-range numbers
    // just as they were set.
    intake.handleCapturedFlowEvent(e);
    EXPECT_TRUE(flows.empty()) << c.name;
  }
  // The unspoiled event passes, so each refusal above was due to the spoiled field.
  intake.handleCapturedFlowEvent(validEvent());
  EXPECT_EQ(flows.size(), 1u);
  // The highest valid port, together with the other transport and direction and another event kind
  // that must pass.
  CapturedFlowEvent edge = validEvent();
  edge.set_remote_port(65535);
  edge.set_transport_protocol(nolt::v1::TRANSPORT_PROTOCOL_UDP);
  edge.set_direction(nolt::v1::FLOW_DIRECTION_INBOUND);
  edge.set_event_kind(nolt::v1::FLOW_EVENT_KIND_ATTEMPTED);
  intake.handleCapturedFlowEvent(edge);
  EXPECT_EQ(flows.size(), 2u);
  // Stopped monitoring drops even a valid event.
  intake.setWantsMonitoring(false);
  intake.handleCapturedFlowEvent(validEvent());
  EXPECT_EQ(flows.size(), 2u);
}

TEST_F(Intake, PartialIdentityIsTrustedForFiveSecondsExactOnesStay) {
  intake.resolveIdentity(validEvent());
  // The entry made at the start expires 5000 ms later. At 4999 it still answers. At 5000 it does
  // not, because lookup requires an expiry later than now, so liveCalls rises to 2.
  clock.advance(4999);
  intake.resolveIdentity(validEvent());
  EXPECT_EQ(sources.liveCalls, 1);
  clock.advance(1);
  intake.resolveIdentity(validEvent());
  EXPECT_EQ(sources.liveCalls, 2);
  // Another captured identity is another key.
  CapturedFlowEvent other = validEvent();
  other.mutable_source_process()->set_process_name("x");
  intake.resolveIdentity(other);
  EXPECT_EQ(sources.liveCalls, 3);

  sources.exact = true;
  // Pid 9 is a new key and costs the fourth query. An hour later the count is still 4, because the
  // map of exact identities has no expiry.
  intake.resolveIdentity(validEvent(9));
  clock.advance(3'600'000);
  EXPECT_EQ(intake.resolveIdentity(validEvent(9))->attribution, AttributionQuality::exact);
  EXPECT_EQ(sources.liveCalls, 4);
}

TEST_F(Intake, FlowsOfOneProgramShareOneIdentity) {
  intake.handleCapturedFlowEvent(validEvent(7));
  intake.handleCapturedFlowEvent(validEvent(7));
  intake.handleCapturedFlowEvent(validEvent(8));
  ASSERT_EQ(flows.size(), 3u);
  // Sharing means the same stored identity, not merely an equal one. The clock stands still, so
  // the provisional entry for pid 7 stays trusted throughout the test.
  EXPECT_TRUE(flows[1].application.sharesWith(flows[0].application));
  EXPECT_FALSE(flows[2].application.sharesWith(flows[0].application));
  // A flow that changes its copy leaves the cached one alone.
  flows[0].application.edit().name = "changed";
  intake.handleCapturedFlowEvent(validEvent(7));
  EXPECT_EQ(flows.back().application, flows[1].application);
  EXPECT_NE(flows.back().application->name, "changed");
}

TEST_F(Intake, EachPartOfTheIdentityKeyTellsProgramsApart) {
  struct Case {
    const char* name;
    std::function<void(CapturedFlowEvent&)> change;
    bool sameProgram;
  };
  const Case cases[] = {
      {"the same event decoded again", [](CapturedFlowEvent&) {}, true},
      {"another flow of the process", [](CapturedFlowEvent& e) { e.set_remote_port(80); }, true},
      {"another process token",
       [](CapturedFlowEvent& e) {
         nolt_shared::AuditToken t;
         t.pid = 43;
         e.set_source_process_audit_token(t.bytes());
       },
       false},
      {"an app token besides",
       [](CapturedFlowEvent& e) { e.set_source_app_audit_token(e.source_process_audit_token()); }, false},
      {"a captured identity besides", [](CapturedFlowEvent& e) { e.mutable_source_process(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new intake has an empty cache, so the first resolution always costs one query and the
    // second costs one only if its key differs. The sources are shared between cases, hence the
    // difference from `before`.
    FlowIntake fresh{main, clock, ApplicationIdentityResolver(sources), convert};
    const int before = sources.liveCalls;
    fresh.resolveIdentity(validEvent());
    CapturedFlowEvent changed = validEvent();
    c.change(changed);
    // Passes through bytes into a new message, so a hit proves that keys compare by content and
    // not by the address of the event.
    const CapturedFlowEvent reparsed = [&] {
      CapturedFlowEvent e;
      EXPECT_TRUE(e.ParseFromString(changed.SerializeAsString()));
      return e;
    }();
    fresh.resolveIdentity(reparsed);
    EXPECT_EQ(sources.liveCalls - before, c.sameProgram ? 1 : 2);
  }
}

TEST_F(Intake, AProcessThatEndedKeepsTheProgramTheDaemonNamed) {
  // The daemon names the executable while the process runs; its later
  // events, once the process is gone, name nothing.
  CapturedFlowEvent opened = validEvent(7);
  opened.mutable_source_process()->set_executable_path("/usr/bin/curl");
  CapturedFlowEvent closed = validEvent(7);
  closed.set_event_kind(nolt::v1::FLOW_EVENT_KIND_CLOSED);
  // Sets a captured identity without a path, so this key differs from the opened event's and the
  // identity cache cannot answer. The name has to come from what is remembered for the same
  // process token.
  closed.mutable_source_process()->set_signing_status(nolt::v1::SIGNING_STATUS_UNSIGNED);
  intake.handleCapturedFlowEvent(opened);
  intake.handleCapturedFlowEvent(closed);
  ASSERT_EQ(flows.size(), 2u);
  EXPECT_EQ(flows[1].application->executablePath, "/usr/bin/curl");
  EXPECT_EQ(flows[1].application->name, flows[0].application->name);
}

TEST_F(Intake, ProcessesNothingNamesShareOneApplication) {
  // Three pids give three keys and three resolutions, so the common stable ID does not come from a
  // cache hit.
  for (std::uint32_t pid : {21u, 22u, 23u}) intake.handleCapturedFlowEvent(validEvent(pid));
  ASSERT_EQ(flows.size(), 3u);
  for (const auto& flow : flows) EXPECT_EQ(flow.application->stableID, "unknown-application");
  EXPECT_EQ(flows[0].application->name, "未知进程（PID 21）");  // each flow still says which process
  EXPECT_EQ(flows[2].application->processID, 23);
}

// The captured identity compares as a whole message: every field of it, with
// its presence, and unknown fields too.
TEST(IdentityKeyTest, EveryFieldOfTheCapturedIdentityTellsKeysApart) {
  using nolt::macos::v1::CapturedProcessIdentity;
  CapturedProcessIdentity base;
  base.set_executable_path("/usr/bin/tool");
  base.set_process_name("tool");
  base.set_signing_status(nolt::v1::SIGNING_STATUS_UNSIGNED);
  // Leaves both tokens absent, so that equality rests on the captured identity alone. The key only
  // points at its argument, which must outlive it.
  const auto keyOf = [](const CapturedProcessIdentity& captured) {
    IdentityKeyView key;
    key.captured = &captured;
    return key;
  };
  const IdentityKeyEqual equal;
  CapturedProcessIdentity reparsed;
  ASSERT_TRUE(reparsed.ParseFromString(base.SerializeAsString()));
  EXPECT_TRUE(equal(keyOf(base), keyOf(reparsed)));

  const auto* descriptor = CapturedProcessIdentity::descriptor();
  const auto* reflection = base.GetReflection();
  // Walks the descriptor, so a string, bool or enum field added to the message is tested without a
  // change here, and a field of another type fails in the default branch.
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const auto* field = descriptor->field(i);
    SCOPED_TRACE(field->name());
    CapturedProcessIdentity changed = base;
    switch (field->cpp_type()) {
      case google::protobuf::FieldDescriptor::CPPTYPE_STRING:
        reflection->SetString(&changed, field, reflection->GetString(base, field) + "x");
        // A field without presence cannot tell empty from unset, so this check applies only to
        // fields that track it.
        if (field->has_presence()) {
          // Present but empty is not absent.
          CapturedProcessIdentity empty = base;
          reflection->SetString(&empty, field, "");
          CapturedProcessIdentity absent = base;
          reflection->ClearField(&absent, field);
          ASSERT_FALSE(equal(keyOf(empty), keyOf(absent)));
        }
        break;
      case google::protobuf::FieldDescriptor::CPPTYPE_BOOL:
        reflection->SetBool(&changed, field, !reflection->GetBool(base, field));
        break;
      case google::protobuf::FieldDescriptor::CPPTYPE_ENUM:
        // Only the number has to differ; it need not be a named value of the enum.
        reflection->SetEnumValue(&changed, field, reflection->GetEnumValue(base, field) + 1);
        break;
      default: FAIL() << "a field of a kind the key does not compare";
    }
    EXPECT_FALSE(equal(keyOf(base), keyOf(changed)));
    EXPECT_FALSE(equal(keyOf(changed), keyOf(base)));
  }

  CapturedProcessIdentity withUnknown = base;
  // Adds a field the schema does not name. Parsing keeps such fields, so the copy read back from
  // bytes still equals its source.
  withUnknown.GetReflection()->MutableUnknownFields(&withUnknown)->AddVarint(99, 1);
  EXPECT_FALSE(equal(keyOf(base), keyOf(withUnknown)));
  CapturedProcessIdentity sameUnknown;
  ASSERT_TRUE(sameUnknown.ParseFromString(withUnknown.SerializeAsString()));
  EXPECT_TRUE(equal(keyOf(withUnknown), keyOf(sameUnknown)));
}

TEST(IdentityCacheTest, FullMapsAreEmptiedOrPruned) {
  ApplicationIdentity exact;
  exact.attribution = AttributionQuality::exact;
  ApplicationIdentity partial;
  partial.attribution = AttributionQuality::partial;

  IdentityCache<int, ApplicationIdentity> cache;
  for (int k = 0; k < 4096; ++k) cache.insert(exact, k, 0);
  EXPECT_EQ(cache.exactCount(), 4096u);
  // The exact map is full at 4096, so it is cleared before key 5000 goes in. Key 1 is therefore
  // gone.
  cache.insert(exact, 5000, 0);
  EXPECT_EQ(cache.exactCount(), 1u);
  EXPECT_TRUE(cache.lookup(5000, 0));
  EXPECT_FALSE(cache.lookup(1, 0));

  // All provisional entries still valid: emptied completely.
  for (int k = 0; k < 4096; ++k) cache.insert(partial, k, 100);
  // The entries made at 100 expire at 5100, so at 200 pruning removes none and the whole map is
  // cleared.
  cache.insert(partial, 9000, 200);
  EXPECT_EQ(cache.provisionalCount(), 1u);

  // Expired ones are pruned first and the valid ones kept.
  IdentityCache<int, ApplicationIdentity> mixed;
  for (int k = 0; k < 4000; ++k) mixed.insert(partial, k, 0);
  for (int k = 4000; k < 4096; ++k) mixed.insert(partial, k, 4000);
  mixed.insert(partial, 9000, 6000);  // the first 4000 expired at 5000
  // The 96 entries made at 4000 are trusted until 9000 and survive the pruning at 6000; with the
  // new one that makes 97.
  EXPECT_EQ(mixed.provisionalCount(), 97u);
  EXPECT_TRUE(mixed.lookup(4001, 6000));

  // An exact insertion replaces the key's provisional entry.
  mixed.insert(exact, 4001, 6000);
  EXPECT_EQ(mixed.provisionalCount(), 96u);
  // Found long after the provisional entry would have expired, since exact entries carry no
  // expiry.
  EXPECT_EQ(mixed.lookup(4001, 1'000'000)->attribution, AttributionQuality::exact);
}

}  // namespace
}  // namespace nolt_app
