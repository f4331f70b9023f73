/*
 * Runs the monitor against a fake event source and a recorder that notes ancestry calls. The tests
 * set how the source answers, start and stop the monitor, push messages through the fake, and
 * compare states, log lines, delivery counts and client counts. Log lines are compared as whole
 * lists, so an extra or missing line fails a test as surely as a wrong one.
 */
#include "extension/files/endpoint_security_monitor.h"

#include <gtest/gtest.h>

#include "extension/files/files_test_support.h"
#include "platform/file_events/fake_file_event_service.h"
#include "platform/log/log.h"

namespace nolt_extension {
namespace {

using namespace testing;
using nolt::macos::v1::EndpointSecurityState;
using nolt_platform::FakeFileEventService;
namespace mv1 = nolt::macos::v1;

// Checks the subsystem and category of each record on the way, so that a test comparing the texts
// also covers where they were logged.
std::vector<std::string> messages(const nolt_platform::ScopedLogCapture& capture) {
  std::vector<std::string> out;
  for (const auto& r : capture.records()) {
    EXPECT_EQ(r.subsystem, "org.nolt.network-filter");
    EXPECT_EQ(r.category, "FileMonitor");
    out.push_back(r.message);
  }
  return out;
}

// The folders every test session watches.
std::vector<std::string> userHome(std::uint32_t) { return {"/home/u/"}; }

// Each row lets start() get one step further or fail for another reason: entitlement, the result
// of opening, a missing client, then the subscription. The state and the exact log line tell which
// step stopped it.
TEST(EndpointSecurityMonitor, MapsEveryFailedStartToItsState) {
  struct Case {
    const char* name;
    bool entitled;
    // Passed to the fake as a raw number, which lets a row use 77, a value the switch in stateOf()
    // has no case for. Rows with 0 get past the result check.
    std::uint32_t result;
    // Matters only in rows whose result is 0, since start() looks at the client after the result.
    bool withClient;
    // Reached only when opening gave a client; the last row uses it to fail at the latest possible
    // step.
    bool subscribes;
    EndpointSecurityState state;
    std::vector<std::string> log;
  };
  // clang-format off
  const Case cases[] = {
      {"not entitled", false, 0, true, true, mv1::ENDPOINT_SECURITY_STATE_NOT_ENTITLED,
       {"Cannot open file events for uid 501: the network filter runs without CAP_SYS_ADMIN, which fanotify needs"}},
      {"invalid argument", true, 1, true, true, mv1::ENDPOINT_SECURITY_STATE_FAILED, {"Cannot open file events for uid 501: the source refused (result 1)"}},
      {"internal", true, 2, true, true, mv1::ENDPOINT_SECURITY_STATE_FAILED, {"Cannot open file events for uid 501: the source refused (result 2)"}},
      {"source not entitled", true, 3, true, true, mv1::ENDPOINT_SECURITY_STATE_NOT_ENTITLED, {"Cannot open file events for uid 501: the source refused (result 3)"}},
      {"not permitted", true, 4, true, true, mv1::ENDPOINT_SECURITY_STATE_FULL_DISK_ACCESS_REQUIRED, {"Cannot open file events for uid 501: the source refused (result 4)"}},
      {"not privileged", true, 5, true, true, mv1::ENDPOINT_SECURITY_STATE_NOT_PRIVILEGED, {"Cannot open file events for uid 501: the source refused (result 5)"}},
      {"too many clients", true, 6, true, true, mv1::ENDPOINT_SECURITY_STATE_TOO_MANY_CLIENTS, {"Cannot open file events for uid 501: the source refused (result 6)"}},
      {"unknown result", true, 77, true, true, mv1::ENDPOINT_SECURITY_STATE_FAILED, {"Cannot open file events for uid 501: the source refused (result 77)"}},
      {"success without a client", true, 0, false, true, mv1::ENDPOINT_SECURITY_STATE_FAILED,
       {"The file event source opened without a client"}},
      {"subscription fails", true, 0, true, false, mv1::ENDPOINT_SECURITY_STATE_FAILED, {"Cannot subscribe to file events"}},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFileEventService service;
    service.setEntitled(c.entitled);
    service.setNewClientResult(c.result, c.withClient);
    service.setSubscribeSucceeds(c.subscribes);
    RecordingAncestry ancestry;
    EndpointSecurityMonitor monitor(service, ancestry, userHome);
    // Installed before start() so that it catches the lines logged there, and new for each row so
    // that rows do not see each other's lines.
    nolt_platform::ScopedLogCapture capture;
    EXPECT_EQ(monitor.start(kUser, kAppPid, [](const nolt::v1::ObservationEnvelope&) {}), c.state);
    EXPECT_EQ(messages(capture), c.log);
    EXPECT_FALSE(monitor.isRunning());
    // Says most in the subscription row, where a client was already open and start() has to close
    // it before returning.
    EXPECT_FALSE(service.hasOpenClient());
    // Ancestry never began, so no session of it may be running.
    for (const auto& call : ancestry.calls()) EXPECT_EQ(call.rfind("begin", 0), std::string::npos);
  }
}

// Follows two sessions in a row, the second started without stopping the first, and counts
// deliveries separately for each callback.
TEST(EndpointSecurityMonitor, RunsOneClientAtATimeAndDeliversUntilStopped) {
  FakeFileEventService service;
  RecordingAncestry ancestry;
  EndpointSecurityMonitor monitor(service, ancestry, userHome);
  nolt_platform::ScopedLogCapture capture;
  int first = 0, second = 0;
  ASSERT_EQ(monitor.start(kUser, kAppPid, [&](const nolt::v1::ObservationEnvelope&) { ++first; }),
            mv1::ENDPOINT_SECURITY_STATE_RUNNING);
  // Compared as a vector, so the order of the subscription list counts as well as its members.
  const std::vector<nolt_platform::EsEventType> expectedTypes = {
      nolt_platform::EsEventType::open,   nolt_platform::EsEventType::create, nolt_platform::EsEventType::write,
      nolt_platform::EsEventType::rename, nolt_platform::EsEventType::close,  nolt_platform::EsEventType::exec,
      nolt_platform::EsEventType::exit};
  EXPECT_EQ(service.subscribedTypes(), expectedTypes);
  EXPECT_EQ(service.lastPlaces(), userHome(kUser));
  // The same message is used before the restart, after it and after the stop, so the counters
  // differ only by which session was live.
  const auto write = message(nolt_platform::EsWriteEvent{regularFile("/home/u/a")});
  EXPECT_TRUE(service.deliver(write));
  // Outside the user's places: the source delivers it, the sink keeps nothing.
  EXPECT_TRUE(service.deliver(message(nolt_platform::EsWriteEvent{regularFile("/home/other/a")})));

  // This start has to close the first client by itself, which is where the first "stopped" line
  // and the first closed client come from.
  ASSERT_EQ(monitor.start(kUser, kAppPid, [&](const nolt::v1::ObservationEnvelope&) { ++second; }),
            mv1::ENDPOINT_SECURITY_STATE_RUNNING);
  EXPECT_TRUE(service.deliver(write));
  monitor.stop();
  // A second stop must change nothing: the log below holds two "stopped" lines, not three, and two
  // closed clients.
  monitor.stop();
  EXPECT_FALSE(service.deliver(write));
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(service.clientsMade(), 2);
  EXPECT_EQ(service.clientsClosed(), 2);
  EXPECT_EQ(messages(capture),
            (std::vector<std::string>{
                "File metadata monitor started for uid 501 in /home/u/", "File metadata monitor stopped",
                "File metadata monitor started for uid 501 in /home/u/", "File metadata monitor stopped"}));
  // Each start records under a session of its own, ended with its client.
  const auto calls = ancestry.calls();
  // Two sessions, each with a begin and an end, in the order begin, end, begin, end.
  ASSERT_EQ(calls.size(), 4u);
  // Cutting 6 characters from a begin entry and 4 from an end entry removes the word and the
  // separator after it, which leaves the session identifiers to compare.
  EXPECT_EQ(calls[0].substr(6), calls[1].substr(4));
  EXPECT_EQ(calls[2].substr(6), calls[3].substr(4));
  EXPECT_NE(calls[0], calls[2]);
}

// Covers both layers that keep the store's own writes out: the exclusion asked of the source, and
// the sink's check for messages that come through anyway.
TEST(EndpointSecurityMonitor, TheStoresFolderIsLeftOutAtTheSourceAndDroppedByTheSink) {
  FakeFileEventService service;
  RecordingAncestry ancestry;
  // Starts at 0 so that the check below proves the lookup was given the excluded process and not
  // some other number.
  std::int32_t askedPid = 0;
  EndpointSecurityMonitor monitor(service, ancestry, userHome, [&](std::uint32_t, std::int32_t pid) {
    askedPid = pid;
    return std::vector<std::string>{"/home/u/data/Nolt/"};
  });
  nolt_platform::ScopedLogCapture capture;
  int kept = 0;
  ASSERT_EQ(monitor.start(kUser, kAppPid, [&](const nolt::v1::ObservationEnvelope&) { ++kept; }),
            mv1::ENDPOINT_SECURITY_STATE_RUNNING);
  EXPECT_EQ(askedPid, kAppPid);
  EXPECT_EQ(messages(capture),
            std::vector<std::string>{
                "File metadata monitor started for uid 501 in /home/u/, leaving out /home/u/data/Nolt/"});
  EXPECT_EQ(service.leftOut(), std::vector<std::string>{"/home/u/data/Nolt/"});
  // What the source still sends from there (a folder deeper down, or a
  // source that could not leave it out) is dropped all the same, by
  // whichever process; a file beside the folder is kept.
  for (const char* path : {"/home/u/data/Nolt/nolt-core.sqlite3", "/home/u/data/Nolt/x/y", "/home/u/data/Nolt2"})
    EXPECT_TRUE(service.deliver(message(nolt_platform::EsWriteEvent{regularFile(path)})));
  // Of the three paths only "/home/u/data/Nolt2" counts. The folder ends in a slash, so "Nolt2"
  // does not share its prefix, while the file in it and the one in a subfolder do.
  EXPECT_EQ(kept, 1);
  monitor.stop();
}

TEST(EndpointSecurityMonitor, CountsAsStoppedWhenTheSourceFailsToStop) {
  FakeFileEventService service;
  RecordingAncestry ancestry;
  EndpointSecurityMonitor monitor(service, ancestry, userHome);
  ASSERT_EQ(monitor.start(kUser, kAppPid, [](const nolt::v1::ObservationEnvelope&) {}),
            mv1::ENDPOINT_SECURITY_STATE_RUNNING);
  // Set after a good start, so the failures touch the teardown alone.
  service.setUnsubscribeSucceeds(false);
  service.setCloseSucceeds(false);
  // Begins after the start, which is why no "started" line is expected below.
  nolt_platform::ScopedLogCapture capture;
  monitor.stop();
  EXPECT_FALSE(monitor.isRunning());
  EXPECT_EQ(messages(capture),
            (std::vector<std::string>{"Cannot unsubscribe from file events", "Cannot close the file event client",
                                      "File metadata monitor stopped"}));
}

}  // namespace
}  // namespace nolt_extension
