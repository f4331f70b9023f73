/*
 * Drives the server over loopback connections on a real IPC runtime, with fakes for the
 * enforcement store, the filter switch and the file event service. The file queue and its clock
 * are manual, so file work runs when a test pumps the queue, and session timeouts pass when it
 * advances the clock. IPC callbacks arrive on the runtime's own threads, so tests wait in real
 * time for replies and connection ends, and the fakes guard what they record.
 */
#include "extension/server/flow_ipc_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <future>
#include <thread>

#include "extension/files/files_test_support.h"
#include "platform/ipc/ipc_test_support.h"
#include "platform/file_events/fake_file_event_service.h"
#include "platform/log/log.h"
#include "shared/protocol/flow_protocol.h"
#include "shared/queue/manual_queue.h"

namespace nolt_extension {
namespace {

using namespace std::chrono_literals;
using nolt_platform::ipc::Connection;
using nolt_platform::ipc::IpcError;
using nolt_shared::FlowProviderMethod;
namespace mv1 = nolt::macos::v1;

// Accepts everything and records it in order of arrival. The server calls it from IPC threads
// while the test thread reads, so tests take the same lock before looking at the records.
class FakeEnforcement final : public EnforcementEndpoint {
 public:
  void setUser(std::optional<std::uint32_t> user) override {
    std::lock_guard l(m);
    users.push_back(user);
  }
  bool handleControl(std::string_view bytes) override {
    std::lock_guard l(m);
    controls.emplace_back(bytes);
    return true;
  }
  bool applyEnforcementPolicy(std::string bytes) override {
    std::lock_guard l(m);
    policies.push_back(std::move(bytes));
    return true;
  }
  void requestReport() override {
    std::lock_guard l(m);
    ++reports;
  }
  std::mutex m;
  std::vector<std::optional<std::uint32_t>> users;
  std::vector<std::string> controls;
  std::vector<std::string> policies;
  int reports = 0;
};

// Clearing works makes a save fail and leaves the setting as it was, which is what FilterSwitch
// promises. Both flags are atomic because the server reads them from IPC threads.
class FakeSwitch final : public FilterSwitch {
 public:
  bool filterEnabled() override { return enabled; }
  bool setFilterEnabled(bool wanted) override {
    if (!works) return false;
    enabled = wanted;
    return true;
  }
  std::atomic<bool> enabled{true};
  std::atomic<bool> works{true};
};

// The application's end of one loopback connection.
struct App {
  std::shared_ptr<Connection> end;
  // What the server sees as the caller; registeredConnection() is compared with this one, not with
  // the application's end.
  std::shared_ptr<Connection> serverEnd;
  std::mutex m;
  std::condition_variable cv;
  // Method number and payload of each one-way frame, in order of arrival.
  std::vector<std::pair<int, std::string>> received;
  bool ended = false;

  // Returns at once when the end has already come, and false when it has not come within five
  // seconds.
  bool waitEnded() {
    std::unique_lock l(m);
    return cv.wait_for(l, 5s, [&] { return ended; });
  }
  // The pause gives messages on their way time to arrive. It is needed above all where a test
  // expects none, since there is then nothing to wait for.
  std::vector<std::pair<int, std::string>> receivedAfterSettling() {
    std::this_thread::sleep_for(50ms);
    std::lock_guard l(m);
    return received;
  }
};

class ServerTest : public ::testing::Test {
 protected:
  // The monitor asks this callback which folders to watch for a user: uid 0 gets /root/ and /tmp/,
  // other uids get /home/u/ and /tmp/. The uids asked for are recorded, which shows how often a
  // session was started.
  ServerTest()
      : queue_(clock_, "org.nolt.file-session"),
        monitor_(files_, ancestry_,
                 [this](std::uint32_t uid) {
                   std::lock_guard l(placesMutex_);
                   placesAsked_.push_back(uid);
                   return std::vector<std::string>{uid == 0 ? "/root/" : "/home/u/", "/tmp/"};
                 }),
        server_(FlowIPCServer::create({runtime_, enforcement_, monitor_, queue_, &switch_})) {}

  ~ServerTest() override {
    for (auto& app : apps_) app->end->invalidate();
    // An app's end handler runs on an IPC thread and holds its lock: the app
    // may go only once the handler has let go of it.
    for (auto& app : apps_) app->waitEnded();
    // The wait above covers the applications' ends only, so the server's ends get a moment to be
    // handled too. They may queue the close of a file session, which then runs while the server
    // still exists.
    std::this_thread::sleep_for(20ms);
    queue_.runPending();
  }

  // The identity given last is what the server sees as its peer, so uid and pid here are the
  // caller's. Apps live on the heap, and the reference returned stays good when apps_ grows.
  App& connect(std::uint32_t uid, std::int32_t pid) {
    auto app = std::make_unique<App>();
    auto [serverEnd, appEnd] = Connection::loopbackPair(runtime_, {0, 1, "/filter"}, {uid, pid, "/app"});
    app->end = appEnd;
    app->serverEnd = serverEnd;
    App* raw = app.get();
    appEnd->start({nullptr,
                   [raw](const std::shared_ptr<Connection>&, std::uint8_t method, std::string payload) {
                     std::lock_guard l(raw->m);
                     raw->received.emplace_back(method, std::move(payload));
                   },
                   [raw](const std::shared_ptr<Connection>&) {
                     std::lock_guard l(raw->m);
                     raw->ended = true;
                     raw->cv.notify_all();
                   }});
    server_->accept(serverEnd);
    apps_.push_back(std::move(app));
    return *raw;
  }

  // Calls and pumps the file queue until the reply arrives.
  std::string call(App& app, FlowProviderMethod method, std::string payload = "") {
    // Shared with the callback, because the reply may still arrive after this function has given
    // up and returned.
    auto promise = std::make_shared<std::promise<std::string>>();
    auto future = promise->get_future();
    app.end->call(static_cast<std::uint8_t>(method), std::move(payload),
                  [promise](nolt_shared::Result<std::string, IpcError> r) {
                    promise->set_value(r ? *r : std::string("<error>"));
                  });
    // File reads are answered from the manual queue, which nothing else runs, so a read would
    // never finish without the pumping. The loop gives up after 5000 waits of 1 ms, about five
    // seconds. A failed call comes back as "<error>", which no test takes for a reply.
    for (int i = 0; i < 5000; ++i) {
      queue_.runPending();
      if (future.wait_for(1ms) == std::future_status::ready) return future.get();
    }
    return "<timeout>";
  }

  std::string read(App& app, bool enabled, bool reset) {
    return call(app, FlowProviderMethod::readFileEvents,
                nolt_shared::encodeBool(enabled) + nolt_shared::encodeBool(reset));
  }

  // A batch that does not parse is recorded as a failure without stopping the test, and the caller
  // goes on with whatever was read.
  static mv1::FileEventBatch batchOf(const std::string& bytes) {
    mv1::FileEventBatch batch;
    EXPECT_TRUE(batch.ParseFromString(bytes));
    return batch;
  }

  // Puts a write by a process of this user straight into the fake service. Whether it is reported
  // is left to the monitor, so a test can send events that must be filtered out.
  void fileEvent(std::uint32_t uid, const std::string& path) {
    files_.deliver(
        testing::message(nolt_platform::EsWriteEvent{testing::regularFile(path)}, testing::process(uid, 4000)));
  }

  const std::string yes = nolt_shared::encodeBool(true);
  const std::string no = nolt_shared::encodeBool(false);

  // The order of these members matters. The server refers to the runtime, queue, monitor,
  // enforcement and switch, so it is declared after them, is built last of these and goes before
  // them. apps_ comes after the server and is destroyed first.
  nolt_platform::ipc::IpcRuntime runtime_;
  nolt_shared::ManualClock clock_;
  nolt_shared::ManualQueue queue_;
  nolt_platform::FakeFileEventService files_;
  testing::RecordingAncestry ancestry_;
  std::mutex placesMutex_;
  std::vector<std::uint32_t> placesAsked_;
  EndpointSecurityMonitor monitor_;
  FakeEnforcement enforcement_;
  FakeSwitch switch_;
  std::shared_ptr<FlowIPCServer> server_;
  std::vector<std::unique_ptr<App>> apps_;
};

TEST_F(ServerTest, ASecondRegistrationReplacesTheFirst) {
  nolt_platform::ScopedLogCapture capture;
  App& first = connect(501, 100);
  App& second = connect(502, 200);
  ASSERT_EQ(call(first, FlowProviderMethod::registerClient), yes);
  // Gives the first connection a running file session, so that being replaced has something to
  // end.
  ASSERT_EQ(batchOf(read(first, true, false)).status().state(), mv1::ENDPOINT_SECURITY_STATE_RUNNING);
  ASSERT_TRUE(monitor_.isRunning());

  ASSERT_EQ(call(second, FlowProviderMethod::registerClient), yes);
  EXPECT_TRUE(first.waitEnded());
  // Registering again keeps the connection and sends a new first report.
  ASSERT_EQ(call(second, FlowProviderMethod::registerClient), yes);
  EXPECT_TRUE(second.end->isValid());
  // The end of the first connection's session is only queued by the registration, so the queue has
  // to run before the monitor is seen to stop.
  queue_.runPending();
  EXPECT_FALSE(monitor_.isRunning());
  EXPECT_EQ(server_->registeredConnection(), second.serverEnd);

  mv1::CapturedFlowEvent event;
  event.set_id("flow-1");
  server_->publishFlowEvent(event);
  server_->publishEnforcementReport("report");
  const auto got = second.receivedAfterSettling();
  ASSERT_EQ(got.size(), 2u);
  // Flow events travel as method 16 and reports as method 17; both reach the second connection in
  // the order they were published.
  EXPECT_EQ(got[0].first, 16);
  EXPECT_EQ(got[1], (std::pair<int, std::string>{17, "report"}));
  EXPECT_TRUE(first.receivedAfterSettling().empty());

  std::lock_guard l(enforcement_.m);
  // There is no empty entry between 501 and 502: replacing a connection sets the new user
  // directly, and the late end of the old one does not clear it. The second 502 comes from
  // registering again.
  EXPECT_EQ(enforcement_.users, (std::vector<std::optional<std::uint32_t>>{501u, 502u, 502u}));
  // The server asks for the report after it has replied, so this count can lag behind the last
  // call; the settling waits above give it time.
  EXPECT_EQ(enforcement_.reports, 3);
  int registered = 0;
  for (const auto& r : capture.records()) {
    if (r.message == "Application registered for flow metadata") {
      ++registered;
      EXPECT_EQ(r.level, nolt_platform::LogLevel::info);
      EXPECT_EQ(r.category, "IPC");
    }
  }
  EXPECT_EQ(registered, 3);
}

// The three applications share a user, so the uid cannot be what decides: the server goes by the
// connection itself. The stranger's policy calls are answered with false and its file read with an
// empty reply, and its connection stays open.
TEST_F(ServerTest, OnlyTheRegisteredConnectionMayChangeEnforcement) {
  App& registered = connect(501, 100);
  App& stranger = connect(501, 101);
  App& replaced = connect(501, 102);
  ASSERT_EQ(call(replaced, FlowProviderMethod::registerClient), yes);
  ASSERT_EQ(call(registered, FlowProviderMethod::registerClient), yes);
  EXPECT_EQ(call(stranger, FlowProviderMethod::controlEnforcement, "c"), no);
  EXPECT_EQ(call(stranger, FlowProviderMethod::applyEnforcementPolicy, "p"), no);
  EXPECT_EQ(call(stranger, FlowProviderMethod::readFileEvents, yes + no), "");
  {
    // The scope ends before the next calls. The fake takes this same lock on an IPC thread, so
    // holding it across a call would block the answer.
    std::lock_guard l(enforcement_.m);
    EXPECT_TRUE(enforcement_.controls.empty());
    EXPECT_TRUE(enforcement_.policies.empty());
  }
  EXPECT_EQ(call(registered, FlowProviderMethod::controlEnforcement, "c"), yes);
  EXPECT_EQ(call(registered, FlowProviderMethod::applyEnforcementPolicy, "p"), yes);
  std::lock_guard l(enforcement_.m);
  EXPECT_EQ(enforcement_.controls, std::vector<std::string>{"c"});
  EXPECT_EQ(enforcement_.policies, std::vector<std::string>{"p"});
}

// Each window's session watches its own user's folders and processes: root's
// window is served like a user's, and neither sees the other's files.
TEST_F(ServerTest, AFileSessionWatchesTheCallersOwnFoldersAndProcessesRootIncluded) {
  // One window's user, the folders its session must watch, the writes made as (uid, path), and the
  // paths that must come back, in order.
  struct Case {
    std::uint32_t uid;
    std::vector<std::string> places;
    std::vector<std::pair<std::uint32_t, std::string>> events;
    std::vector<std::string> reported;
  };
  // Each case has a write that fails on the process and one that fails on the folder. For root,
  // 501 writing in /root/ is left out for its user, and root writing in /home/u/ for its place.
  // /tmp/ is watched in both cases, so a write there by the window's own user is reported.
  const Case cases[] = {
      {0,
       {"/root/", "/tmp/"},
       {{0, "/root/notes.txt"}, {501, "/root/by-user"}, {0, "/home/u/by-root"}, {0, "/tmp/t"}},
       {"/root/notes.txt", "/tmp/t"}},
      {501,
       {"/home/u/", "/tmp/"},
       {{501, "/home/u/a.txt"}, {0, "/home/u/by-root"}, {501, "/root/x"}, {501, "/tmp/t"}},
       {"/home/u/a.txt", "/tmp/t"}},
  };
  std::int32_t pid = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uid);
    // The second case registers while the first is still connected, so it also takes over from a
    // running session.
    App& app = connect(c.uid, ++pid);
    ASSERT_EQ(call(app, FlowProviderMethod::registerClient), yes);
    // This read starts the session. Writes delivered before it would find no monitor running, so
    // the events are sent only afterwards.
    ASSERT_EQ(batchOf(read(app, true, false)).status().state(), mv1::ENDPOINT_SECURITY_STATE_RUNNING);
    EXPECT_EQ(files_.lastPlaces(), c.places);
    for (const auto& [uid, path] : c.events) fileEvent(uid, path);
    std::vector<std::string> reported;
    const auto batch = batchOf(read(app, true, false));
    for (const auto& record : batch.observations()) {
      nolt::v1::ObservationEnvelope envelope;
      ASSERT_TRUE(envelope.ParseFromString(record));
      reported.push_back(envelope.file().path());
    }
    EXPECT_EQ(reported, c.reported);
  }
  std::lock_guard l(placesMutex_);
  // Two reads were made per case, yet each user's folders were asked for once: the second read
  // goes on with the running session.
  EXPECT_EQ(placesAsked_, (std::vector<std::uint32_t>{0, 501}));
}

TEST_F(ServerTest, BadFileReadArgumentsEndTheConnection) {
  App& app = connect(501, 101);
  ASSERT_EQ(call(app, FlowProviderMethod::registerClient), yes);
  // One byte is a valid enabled flag with no reset flag after it. The caller is registered, so it
  // is the shape of the arguments that ends the connection.
  EXPECT_EQ(call(app, FlowProviderMethod::readFileEvents, "\x01"), "<error>");
  EXPECT_TRUE(app.waitEnded());
  EXPECT_FALSE(monitor_.isRunning());
  App& other = connect(501, 102);
  // This caller has not registered: an unknown method closes the connection without regard to
  // registration.
  EXPECT_EQ(call(other, static_cast<FlowProviderMethod>(99)), "<error>");
  EXPECT_TRUE(other.waitEnded());
  // A peer without a process id never gets a session.
  App& noPid = connect(501, 0);
  ASSERT_EQ(call(noPid, FlowProviderMethod::registerClient), yes);
  // Registration does not look at the process id, but a session does, so the read is refused with
  // an empty reply and the connection is kept.
  EXPECT_EQ(read(noPid, true, false), "");
  EXPECT_FALSE(monitor_.isRunning());
}

// A call the filter does not serve ends the connection and is said once,
// with the peer; a flood of them is cut to the minute's burst.
TEST_F(ServerTest, ABadCallIsLoggedOnceWithThePeer) {
  nolt_platform::ScopedLogCapture capture;
  App& shape = connect(501, 101);
  EXPECT_EQ(call(shape, FlowProviderMethod::readFileEvents, "\x01"), "<error>");
  App& unknown = connect(501, 102);
  EXPECT_EQ(call(unknown, static_cast<FlowProviderMethod>(99)), "<error>");
  App& oneWay = connect(501, 103);
  ASSERT_TRUE(oneWay.end->sendOneWay(7, "x"));
  EXPECT_TRUE(oneWay.waitEnded());
  std::vector<std::string> lines;
  for (const auto& r : capture.records()) {
    // Only the server's own error lines are compared, so info lines and other categories do not
    // upset the exact match.
    if (r.category == "IPC" && r.level == nolt_platform::LogLevel::error) lines.push_back(r.message);
  }
  // The loopback peers' executables ("/app") are no root-kept files.
  const std::vector<std::string> wanted = {
      "Closed a connection: pid 101, uid 501, executable <private>: call 2 with arguments of the wrong shape",
      "Closed a connection: pid 102, uid 501, executable <private>: call 99, which the filter does not serve",
      "Closed a connection: pid 103, uid 501, executable <private>: a one-way frame (method 7) the filter does "
      "not take",
  };
  EXPECT_EQ(lines, wanted);
  // With the three calls above this makes fifteen bad calls. Each connection is still closed, but
  // the lines, the first three included, stop at the limit for one window.
  for (int i = 0; i < 12; ++i) {
    App& flood = connect(501, 200 + i);
    EXPECT_EQ(call(flood, static_cast<FlowProviderMethod>(99)), "<error>");
  }
  std::size_t logged = 0;
  // Each comparison adds 0 or 1, so the sum is the number of matching lines.
  for (const auto& r : capture.records()) logged += r.message.starts_with("Closed a connection");
  EXPECT_EQ(logged, nolt_platform::ipc::kPeerLogLinesPerWindow);
}

TEST_F(ServerTest, TheFilterSettingIsReadAndSavedWithoutARegistration) {
  // The setting's number belongs to an enum of its own, while call() takes a FlowProviderMethod,
  // hence the cast.
  const auto setting = static_cast<FlowProviderMethod>(nolt_shared::FilterSettingMethod::filterEnabled);
  App& app = connect(501, 101);
  EXPECT_EQ(call(app, setting), yes + yes);
  // The reply's first bool says the save worked and the second gives the setting now in force, so
  // a successful switch to off reads as yes, then no.
  EXPECT_EQ(call(app, setting, no), yes + no);
  EXPECT_FALSE(switch_.enabled);
  EXPECT_EQ(call(app, setting), yes + no);
  // A save that fails says so and tells what is still saved.
  switch_.works = false;
  // The setting was off and turning it on fails: the first no is the failed save, the second the
  // setting that is still off.
  EXPECT_EQ(call(app, setting, yes), no + no);
  EXPECT_TRUE(server_->registeredConnection() == nullptr);
  // Anything but nothing or one bool ends the connection.
  for (const std::string& bad : {std::string("\x02"), yes + yes}) {
    // A new connection for each bad payload, because the server ends the one that sent it. "\x02"
    // has the right length but is no bool; yes + yes is two valid bools where one is allowed.
    App& other = connect(501, 102);
    EXPECT_EQ(call(other, setting, bad), "<error>");
    EXPECT_TRUE(other.waitEnded());
  }
}

TEST_F(ServerTest, TheEndOfAnUnregisteredConnectionChangesNothing) {
  App& registered = connect(501, 100);
  App& other = connect(501, 101);
  ASSERT_EQ(call(registered, FlowProviderMethod::registerClient), yes);
  ASSERT_EQ(batchOf(read(registered, true, false)).status().state(), mv1::ENDPOINT_SECURITY_STATE_RUNNING);
  other.end->invalidate();
  // Nothing is meant to change, so there is no event to wait for. The pause lets the server handle
  // the end, and running the queue would carry out a session close queued by mistake.
  std::this_thread::sleep_for(50ms);
  queue_.runPending();
  EXPECT_EQ(server_->registeredConnection(), registered.serverEnd);
  EXPECT_TRUE(monitor_.isRunning());
  {
    std::lock_guard l(enforcement_.m);
    // The one entry is the registration's own; the other connection's end has not added an empty
    // user.
    EXPECT_EQ(enforcement_.users.size(), 1u);
  }
  // The registered one's end clears the user and the session.
  registered.end->invalidate();
  // The end is handled on an IPC thread, so the test polls, for up to 500 steps of 2 ms, about one
  // second.
  for (int i = 0; i < 500 && server_->registeredConnection(); ++i) std::this_thread::sleep_for(2ms);
  queue_.runPending();
  EXPECT_FALSE(server_->registeredConnection());
  EXPECT_FALSE(monitor_.isRunning());
  std::lock_guard l(enforcement_.m);
  EXPECT_EQ(enforcement_.users.back(), std::nullopt);
}

TEST_F(ServerTest, PublishesUpTo1MiBAndDropsSilentlyWithoutARegistration) {
  nolt_platform::ScopedLogCapture capture;
  mv1::CapturedFlowEvent event;
  event.set_id("x");
  // With nobody registered, both kinds of message are dropped, and since this is not a failed
  // delivery it leaves no log line.
  server_->publishFlowEvent(event);
  server_->publishEnforcementReport("r");
  EXPECT_TRUE(capture.records().empty());

  App& app = connect(501, 100);
  ASSERT_EQ(call(app, FlowProviderMethod::registerClient), yes);
  // One tag byte and three length bytes around the id.
  mv1::CapturedFlowEvent exact, over;
  // An id of 1048572 bytes plus the four bytes around it is exactly 1048576, the limit; the next
  // has one byte more. The two size checks below confirm this arithmetic, without which the test
  // would not sit on the boundary.
  exact.set_id(std::string(1048576 - 4, 'a'));
  over.set_id(std::string(1048577 - 4, 'a'));
  ASSERT_EQ(exact.ByteSizeLong(), 1048576u);
  ASSERT_EQ(over.ByteSizeLong(), 1048577u);
  server_->publishFlowEvent(exact);
  server_->publishFlowEvent(over);
  // A report arrives as ready bytes and is not encoded by the server, so here the length check in
  // publish does the refusing.
  server_->publishEnforcementReport(std::string(1048577, 'r'));
  std::this_thread::sleep_for(200ms);
  const auto got = app.receivedAfterSettling();
  // Only the event of exactly 1 MiB arrives; the event and the report one byte over are gone
  // without a trace.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].second.size(), 1048576u);
}

TEST_F(ServerTest, LogsADeliveryErrorWithItsDomainAndCode) {
  // An application that never reads: its socket, then the send queue, fill.
  auto [serverEnd, appEnd] = Connection::loopbackPair(runtime_, {}, {501, 100, "/app"});
  server_->accept(serverEnd);
  // Called directly on this thread instead of through a frame, so the registration is complete
  // when it returns. No caller waits for an answer, hence the empty reply.
  server_->registerClient(serverEnd, {});
  ASSERT_EQ(server_->registeredConnection(), serverEnd);
  nolt_platform::ScopedLogCapture capture;
  // 1 << 20 is 1048576 bytes, the largest size let through, so the buffers fill with as few
  // messages as possible.
  const std::string report(1 << 20, 'r');
  mv1::CapturedFlowEvent event;
  event.set_id(std::string(1048572, 'e'));
  // Offers 40 MiB that nobody reads. The first reports are taken in; once there is no more room
  // the sends fail and the first failure is logged at once.
  for (int i = 0; i < 40; ++i) server_->publishEnforcementReport(report);
  server_->publishFlowEvent(event);
  std::vector<std::string> errors;
  for (const auto& r : capture.records()) {
    if (r.level == nolt_platform::LogLevel::error) errors.push_back(r.message);
  }
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.front(), "Failed to publish drop counts: org.nolt.ipc#1 <private>");
  // Flow events and reports keep separate failure logs, so the first flow failure gets its line
  // even though a report line was written just before.
  EXPECT_EQ(errors.back(), "Failed to publish flow metadata: org.nolt.ipc#1 <private>");
  // Each is counted; the log says them once an interval, not once each.
  for (int i = 0; i < 100; ++i) server_->publishFlowEvent(event);
  std::size_t lines = 0;
  for (const auto& r : capture.records()) lines += r.level == nolt_platform::LogLevel::error;
  // The hundred further failures fall within the interval of the first flow line and add none of
  // their own.
  EXPECT_EQ(lines, errors.size());
  // One failed event before the loop and a hundred in it: the total counts failures whether or not
  // the log has told them.
  EXPECT_EQ(server_->undeliveredFlowEvents(), 101u);
  // This pair was not made by connect(), so the fixture does not end it.
  appEnd->invalidate();
}

TEST(UndeliveredLogTest, SaysTheFirstFailureAtOnceAndTheRestOnceAnInterval) {
  UndeliveredLog log("Failed to publish flow metadata: ");
  const std::string lead = "Failed to publish flow metadata: org.nolt.ipc#1 <private>";
  // Nothing has failed yet, so a delivery has nothing to tell and does not start an interval.
  EXPECT_EQ(log.delivered(0), std::nullopt);
  // Only one failure is covered, so the line carries no count.
  EXPECT_EQ(log.failed(1, 1000), lead);
  for (std::int64_t t : {2000, 3000, 4000}) EXPECT_EQ(log.failed(1, t), std::nullopt);
  // 10999 - 1000 is 9999 ms, one short of the interval, so the three failures stay untold.
  EXPECT_EQ(log.delivered(10999), std::nullopt);
  // Told by the next send once the interval has passed, delivered or not.
  EXPECT_EQ(log.delivered(11000), lead + " (3 messages undelivered since the last such line)");
  // The last line told everything, so a delivery stays silent however much time has passed. It
  // does not move the interval either, which is why the next call can use an earlier time.
  EXPECT_EQ(log.delivered(30000), std::nullopt);
  // 12000 is 1000 ms after the line at 11000, and 20000 is 9000 ms after it: both failures are
  // only counted.
  EXPECT_EQ(log.failed(2, 12000), std::nullopt);
  EXPECT_EQ(log.failed(1, 20000), std::nullopt);
  // 21000 completes the interval. The three are the failures at 12000, 20000 and 21000, and the
  // code shown is 1, the latest, although the first of them had code 2.
  EXPECT_EQ(log.failed(1, 21000), lead + " (3 messages undelivered since the last such line)");
  // One failure at the start, three in the first interval and three in the second.
  EXPECT_EQ(log.total(), 7u);
}

// The window's reader kept from running for a while, as on a machine busy
// with other work: a burst of flow events of a realistic size waits for it
// and arrives whole and in order, nothing dropped and nothing logged.
TEST_F(ServerTest, ABurstOfFlowEventsWaitsForABusyApplicationAndArrivesWhole) {
  auto [serverEnd, appEnd] = Connection::loopbackPair(runtime_, {0, 1, "/filter"}, {501, 100, "/app"});
  auto held = std::make_shared<nolt_platform::ipc::testing::HeldReader>();
  const nolt_platform::ipc::testing::HeldReader::LetGo letGo{held};
  // The application's end is started, unlike in the delivery error test, but what it receives goes
  // to the held reader, which decides when reading goes on.
  appEnd->start({nullptr,
                 [held](const std::shared_ptr<Connection>&, std::uint8_t, std::string payload) {
                   held->receive(std::move(payload));
                 },
                 nullptr});
  server_->accept(serverEnd);
  server_->registerClient(serverEnd, {});
  ASSERT_EQ(server_->registeredConnection(), serverEnd);
  nolt_platform::ScopedLogCapture capture;

  // Fills in the fields a real event carries, so that each message has a realistic size; the
  // amount waiting depends on that size as well as on the number of events.
  mv1::CapturedFlowEvent event;
  event.set_timestamp_unix_ms(1767000000000);
  event.set_source_app_audit_token(std::string(32, 'a'));
  event.set_source_process_audit_token(std::string(32, 'p'));
  event.set_remote_address("127.0.0.1");
  event.set_remote_port(9400);
  event.set_transport_protocol(nolt::v1::TRANSPORT_PROTOCOL_TCP);
  event.set_direction(nolt::v1::FLOW_DIRECTION_OUTBOUND);
  event.set_event_kind(nolt::v1::FLOW_EVENT_KIND_OPENED);
  auto* process = event.mutable_source_process();
  process->set_executable_path("/tmp/nolt-soak-1a2b3c/bin/soak-program-17");
  process->set_process_name("soak-program-17");
  process->set_signing_status(nolt::v1::SIGNING_STATUS_UNSIGNED);
  // Three events a connection at 300 connections a second: 20 s of them.
  constexpr int kBurst = 18000;
  // Each id has the same length: 24 fixed characters and 12 digits make 36, and the terminating
  // zero fills the 37. The padded number lets the receiving side check the order.
  const auto idOf = [](int i) {
    char id[37];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
    return std::string(id);
  };
  for (int i = 0; i < kBurst; ++i) {
    // The one event is reused, which works because publishFlowEvent encodes it before returning.
    event.set_id(idOf(i));
    server_->publishFlowEvent(event);
  }
  // Checked while the reader is still held, so each event was accepted for sending and none was
  // refused and counted.
  EXPECT_EQ(server_->undeliveredFlowEvents(), 0u);
  EXPECT_TRUE(capture.records().empty());

  held->letGo();
  const std::vector<std::string> got = held->waitFor(kBurst);
  ASSERT_EQ(got.size(), std::size_t{kBurst});
  for (int i = 0; i < kBurst; ++i) {
    mv1::CapturedFlowEvent arrived;
    ASSERT_TRUE(arrived.ParseFromString(got[i]));
    // Comparing position by position catches a lost, repeated or reordered event, which the count
    // alone would not.
    ASSERT_EQ(arrived.id(), idOf(i));
  }
  appEnd->invalidate();
}

// Each case fails before the server tries to listen, so no socket is made at the paths named here.
TEST_F(ServerTest, StartNeedsASocketPathAndARequirement) {
  // The inputs of one start and the single fault line it must leave. The last case shows that a
  // requirement that cannot be parsed is treated as if none were given.
  struct Case {
    const char* name;
    std::optional<std::string> path;
    std::optional<std::string> requirement;
    const char* fault;
  };
  const Case cases[] = {
      {"no socket path", std::nullopt, R"(identifier "org.nolt" and executable "/usr/bin/nolt")",
       "No socket path is configured"},
      {"no requirement", "/tmp/unused.sock", std::nullopt, "No identity requirement to authenticate the application"},
      {"bad requirement", "/tmp/unused.sock", "anything", "No identity requirement to authenticate the application"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nolt_platform::ScopedLogCapture capture;
    EXPECT_FALSE(server_->start({c.path, c.requirement, 0}));
    const auto records = capture.records();
    // Exactly one line: start returns at the first thing missing and does not go on to report
    // others.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, c.fault);
    EXPECT_EQ(records[0].level, nolt_platform::LogLevel::fault);
  }
}

TEST_F(ServerTest, AFileSessionDrainsKeepsItsDropCountAndEndsAfter15Seconds) {
  App& app = connect(501, 100);
  ASSERT_EQ(call(app, FlowProviderMethod::registerClient), yes);
  auto first = batchOf(read(app, true, false));
  EXPECT_EQ(first.status().state(), mv1::ENDPOINT_SECURITY_STATE_RUNNING);
  EXPECT_EQ(first.status().detail(), "");
  EXPECT_EQ(first.observations_size(), 0);

  // More than the buffer holds: of the 300 events, 256 are kept and 44 dropped.
  for (int i = 0; i < 300; ++i) fileEvent(501, "/home/u/f" + std::to_string(i));
  // Another user's write is filtered out before the buffer, so it does not raise the drop count.
  fileEvent(0, "/home/u/root-only");
  auto second = batchOf(read(app, true, false));
  // One read hands out at most 64 records here, and the rest wait for later reads.
  EXPECT_EQ(second.observations_size(), 64);
  EXPECT_EQ(second.dropped_events(), 44u);
  nolt::v1::ObservationEnvelope firstKept;
  ASSERT_TRUE(firstKept.ParseFromString(second.observations(0)));
  // The oldest event comes first, so it is the late arrivals that were dropped when the buffer was
  // full.
  EXPECT_EQ(firstKept.file().path(), "/home/u/f0");

  // 14 s after the last read the session still runs, and the read that follows moves its end from
  // 15 s to 29 s.
  queue_.advance(14000);
  EXPECT_TRUE(monitor_.isRunning());
  auto third = batchOf(read(app, true, false));
  // The next 64 of the 192 records left. The drop count is 44 again: it is the session's total and
  // does not start over with each read.
  EXPECT_EQ(third.observations_size(), 64);
  EXPECT_EQ(third.dropped_events(), 44u);

  // 15 s without a read reaches the new end at 29 s. The 128 records still in the buffer go with
  // the session.
  queue_.advance(15000);
  EXPECT_FALSE(monitor_.isRunning());
  // This read starts a new session, with an empty buffer and a drop count of zero.
  auto fresh = batchOf(read(app, true, false));
  EXPECT_EQ(fresh.observations_size(), 0);
  EXPECT_EQ(fresh.dropped_events(), 0u);
}

TEST_F(ServerTest, AResetDiscardsTheBufferAndDisablingEndsTheSession) {
  App& app = connect(501, 100);
  ASSERT_EQ(call(app, FlowProviderMethod::registerClient), yes);
  ASSERT_EQ(batchOf(read(app, true, false)).status().state(), mv1::ENDPOINT_SECURITY_STATE_RUNNING);
  for (int i = 0; i < 10; ++i) fileEvent(501, "/home/u/f" + std::to_string(i));
  // One read with reset set both ends the old session and starts the next, so the ten events are
  // gone while the monitor still runs.
  auto afterReset = batchOf(read(app, true, true));
  EXPECT_EQ(afterReset.status().state(), mv1::ENDPOINT_SECURITY_STATE_RUNNING);
  EXPECT_EQ(afterReset.observations_size(), 0);
  EXPECT_EQ(afterReset.dropped_events(), 0u);
  EXPECT_TRUE(monitor_.isRunning());

  // Disabling ends the session and answers with an empty reply, not with a batch that says
  // stopped.
  EXPECT_EQ(read(app, false, false), "");
  EXPECT_FALSE(monitor_.isRunning());
  // The expiry timer is cancelled with the session instead of being left to run out.
  EXPECT_EQ(queue_.timerCount(), 0u);
}

TEST_F(ServerTest, AMonitorThatCannotStartIsReportedAndKeepsNoSession) {
  App& app = connect(501, 100);
  ASSERT_EQ(call(app, FlowProviderMethod::registerClient), yes);
  // Makes the fake service refuse, so that the monitor's start returns a state other than running.
  files_.setEntitled(false);
  auto batch = batchOf(read(app, true, false));
  EXPECT_EQ(batch.status().state(), mv1::ENDPOINT_SECURITY_STATE_NOT_ENTITLED);
  EXPECT_EQ(batch.observations_size(), 0);
  EXPECT_EQ(batch.dropped_events(), 0u);
  EXPECT_FALSE(monitor_.isRunning());
  // The timer is set only for a running session, so a failed start leaves none behind.
  EXPECT_EQ(queue_.timerCount(), 0u);
  files_.setEntitled(true);
  // The failure is not remembered: the next plain read tries again, without a reset or a new
  // registration.
  EXPECT_EQ(batchOf(read(app, true, false)).status().state(), mv1::ENDPOINT_SECURITY_STATE_RUNNING);
}

// Lets registrations, control calls and publishing overlap. The winner is not predictable, so the
// test checks that calls finish and that one connection is left registered.
TEST_F(ServerTest, ConcurrentRegistrationsCallsAndPublishingSettleOnOneConnection) {
  constexpr int kApps = 6;
  constexpr int kRounds = 20;
  std::vector<App*> apps;
  for (int i = 0; i < kApps; ++i) apps.push_back(&connect(501, 100 + i));
  std::atomic<bool> publishing{true};
  // Publishes while the registration changes hands, so sends meet the moments with no connection
  // and connections that are just being replaced.
  std::thread publisher([&] {
    mv1::CapturedFlowEvent event;
    event.set_id("flow");
    while (publishing) {
      server_->publishFlowEvent(event);
      server_->publishEnforcementReport("r");
      std::this_thread::sleep_for(100us);
    }
  });
  std::vector<std::thread> callers;
  for (App* app : apps) {
    callers.emplace_back([&, app] {
      // A replaced application finds its connection invalid and stops early, so not every caller
      // runs its twenty rounds.
      for (int round = 0; round < kRounds && app->end->isValid(); ++round) {
        auto done = std::make_shared<std::promise<void>>();
        auto f = done->get_future();
        // Even rounds try to take the registration; odd rounds make a call that is granted only to
        // the connection that holds it at that moment.
        const auto method = round % 2 ? FlowProviderMethod::controlEnforcement : FlowProviderMethod::registerClient;
        // A reply and an error both fulfil the promise, so the wait below fails only if a call is
        // left without either.
        app->end->call(static_cast<std::uint8_t>(method), "c", [done](auto) { done->set_value(); });
        // Every call is answered, or fails once its connection was replaced.
        ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
      }
    });
  }
  // The callers finish first, so that publishing covers all the registering; only then is the
  // publisher told to stop.
  for (auto& t : callers) t.join();
  publishing = false;
  publisher.join();
  const auto registered = server_->registeredConnection();
  // The last connection to register has no successor, and nothing has closed it, so the server
  // must still hold one.
  ASSERT_TRUE(registered);
  int valid = 0;
  for (App* app : apps) valid += app->end->isValid() ? 1 : 0;
  // Only the registered connection (and any that never got to register) live on.
  EXPECT_GE(valid, 1);
  std::lock_guard l(enforcement_.m);
  EXPECT_FALSE(enforcement_.users.empty());
}

}  // namespace
}  // namespace nolt_extension
