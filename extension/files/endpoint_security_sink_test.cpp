/*
 * Feeds built file-event messages to a sink and checks what comes out on its two sides: the
 * envelopes passed to the deliver callback and the calls made on the ancestry recorder. For most
 * tests run() builds a fresh sink for one message and gathers its envelopes in a Collected, whose
 * summary() turns them into one comparable string. The tables list accepted and rejected messages
 * side by side, an empty expectation meaning that nothing came out. All of them rely on the sink
 * doing its work inside handle(), since results are read as soon as it returns.
 */
#include "extension/files/endpoint_security_sink.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extension/files/files_test_support.h"

namespace nolt_extension {
namespace {

using namespace testing;
using nolt_platform::EsDestinationType;
using nolt_platform::EsMessage;
namespace v1 = nolt::v1;

// Keeps the envelopes in delivery order, so a comparison of summary() also fixes the order of the
// events that come from one message.
struct Collected {
  std::vector<v1::ObservationEnvelope> envelopes;
  std::string summary() const {
    std::string out;
    for (const auto& e : envelopes) {
      const auto& f = e.file();
      if (!out.empty()) out += "; ";
      out += v1::FileEventKind_Name(f.event_kind()) + " " + f.path();
      if (f.has_destination_path()) out += " -> " + f.destination_path();
      // Written only when the field is set, so an empty file, shown as "(0)", stays distinct from
      // a file whose size was left out.
      if (f.has_file_size()) out += " (" + std::to_string(f.file_size()) + ")";
    }
    return out;
  }
};

// The sink gets the default places and no own folders, and lives for this one message. Its
// callback writes to c by reference, so c must be declared before the sink.
Collected run(const EsMessage& m, RecordingAncestry& ancestry) {
  Collected c;
  EndpointSecuritySink sink(
      kUser, kAppPid, [&](const v1::ObservationEnvelope& e) { c.envelopes.push_back(e); }, ancestry,
      nolt_shared::Uuid());
  sink.handle(m);
  return c;
}

// Names a file that does not exist yet by its folder and its name. "/home/u" and "n.txt" must come
// out as "/home/u/n.txt".
nolt_platform::EsNewPath newPath(std::string dir, std::string name) {
  return {regularFile(std::move(dir)), std::move(name), nolt_platform::kEsModeRegular | 0644};
}

// One unmet condition must be enough to suppress an event, be it the user, the process, the place,
// the form of the path, the time or the action type. The overlong path has 6 + 16384 = 16390
// bytes, above kMaxTextBytes. The path with a zero byte is given its length, 11, because a plain C
// string would end at that byte.
TEST(EndpointSecuritySink, KeepsTheUsersFileEventsInMonitoredPlacesOnly) {
  using nolt_platform::EsCloseEvent;
  using nolt_platform::EsCreateEvent;
  using nolt_platform::EsExecEvent;
  using nolt_platform::EsOpenEvent;
  using nolt_platform::EsRenameEvent;
  using nolt_platform::EsWriteEvent;

  // Takes the message by value and returns the changed copy. message() sets version 7, which is
  // recent enough for the new-path form of a create event; version 1 is not.
  auto withVersion = [](EsMessage m, std::uint32_t v) {
    m.version = v;
    return m;
  };
  auto fifo = regularFile("/home/u/pipe");
  // Octal 0010000 is the POSIX file type of a FIFO. Path and permissions would pass, so the type
  // alone decides this case.
  fifo.mode = 0010644;
  auto truncated = regularFile("/home/u/a.txt");
  truncated.pathTruncated = true;
  auto auth = message(EsWriteEvent{regularFile("/home/u/a.txt")});
  auth.actionType = nolt_platform::EsActionType::auth;
  auto esClient = process();
  esClient.isEsClient = true;
  auto negativeTime = message(EsWriteEvent{regularFile("/home/u/a.txt")});
  negativeTime.time.seconds = -1;
  auto badNanos = message(EsWriteEvent{regularFile("/home/u/a.txt")});
  // One more than the largest valid value, 999'999'999.
  badNanos.time.nanoseconds = 1'000'000'000;
  // The program being started, not the process that starts it: the actor stays the default editor.
  // Its path lies outside the monitored places, yet the execution must be reported.
  nolt_platform::EsProcess tool = process(kUser, 1300, "/opt/tool/bin/tool");

  struct Case {
    const char* name;
    EsMessage message;
    // The exact summary() text. The size of a rename is that of the source: 9 is expected although
    // the replaced file has size 10. Open flags 3 combine read (1) and write (2) and give two
    // events, the read first.
    std::string expected;
  };
  // clang-format off
  const Case cases[] = {
      {"root opening in the home folder", message(EsOpenEvent{regularFile("/home/u/a.txt"), 1}, process(0)), ""},
      {"the application itself", message(EsWriteEvent{regularFile("/home/u/a.txt")}, process(kUser, kAppPid)), ""},
      {"an endpoint client", message(EsWriteEvent{regularFile("/home/u/a.txt")}, esClient), ""},
      {"open for read and write",
       message(EsOpenEvent{regularFile("/home/u/a.txt", 5), 3}),
       "FILE_EVENT_KIND_OPENED_FOR_READ /home/u/a.txt (5); FILE_EVENT_KIND_OPENED_FOR_WRITE /home/u/a.txt (5)"},
      {"open without access flags", message(EsOpenEvent{regularFile("/home/u/a.txt"), 0}), ""},
      {"close unmodified", message(EsCloseEvent{false, regularFile("/home/u/a.txt")}), ""},
      {"close modified", message(EsCloseEvent{true, regularFile("/tmp/x", 0)}), "FILE_EVENT_KIND_MODIFIED /tmp/x (0)"},
      {"negative size is left out", message(EsWriteEvent{regularFile("/mnt/x", -1)}), "FILE_EVENT_KIND_WROTE /mnt/x"},
      {"create existing", message(EsCreateEvent{EsDestinationType::existingFile, regularFile("/media/k/f", 3), {}}),
       "FILE_EVENT_KIND_CREATED /media/k/f (3)"},
      {"create new path", message(EsCreateEvent{EsDestinationType::newPath, {}, newPath("/home/u", "n.txt")}),
       "FILE_EVENT_KIND_CREATED /home/u/n.txt"},
      {"create new path, old message", withVersion(message(EsCreateEvent{EsDestinationType::newPath, {}, newPath("/home/u", "n.txt")}), 1), ""},
      {"create new path named ..", message(EsCreateEvent{EsDestinationType::newPath, {}, newPath("/home/u", "..")}), ""},
      {"create new path with a slash", message(EsCreateEvent{EsDestinationType::newPath, {}, newPath("/home/u", "a/b")}), ""},
      {"rename within home",
       message(EsRenameEvent{regularFile("/home/u/a.txt", 9), EsDestinationType::existingFile, regularFile("/home/u/b.txt"), {}}),
       "FILE_EVENT_KIND_RENAMED /home/u/a.txt -> /home/u/b.txt (9)"},
      {"rename to a new path",
       message(EsRenameEvent{regularFile("/home/u/a.txt", 9), EsDestinationType::newPath, {}, newPath("/var/tmp", "c")}),
       "FILE_EVENT_KIND_RENAMED /home/u/a.txt -> /var/tmp/c (9)"},
      {"rename out of the monitored places",
       message(EsRenameEvent{regularFile("/home/u/a.txt"), EsDestinationType::existingFile, regularFile("/etc/x"), {}}), ""},
      {"rename into the monitored places",
       message(EsRenameEvent{regularFile("/etc/x"), EsDestinationType::existingFile, regularFile("/home/u/a.txt"), {}}), ""},
      {"exec outside the monitored places", message(EsExecEvent{tool}),
       "FILE_EVENT_KIND_EXECUTED /opt/tool/bin/tool (4096)"},
      {"exec of another user's image", message(EsExecEvent{process(0, 1300)}), ""},
      {"write outside", message(EsWriteEvent{regularFile("/etc/passwd")}), ""},
      {"place compared case-sensitively", message(EsWriteEvent{regularFile("/HOME/u/a")}), ""},
      {"macOS home", message(EsWriteEvent{regularFile("/Users/u/a")}), "FILE_EVENT_KIND_WROTE /Users/u/a (10)"},
      {"not a regular file", message(EsWriteEvent{fifo}), ""},
      {"truncated path", message(EsWriteEvent{truncated}), ""},
      {"zero byte inside the path", message(EsWriteEvent{regularFile(std::string("/home/u/a\0b", 11))}), ""},
      {"invalid UTF-8", message(EsWriteEvent{regularFile("/home/u/\xff")}), ""},
      {"relative path", message(EsWriteEvent{regularFile("home/u/a")}), ""},
      {"path over 16 KiB", message(EsWriteEvent{regularFile("/home/" + std::string(16384, 'a'))}), ""},
      {"authorisation message", auth, ""},
      {"negative seconds", negativeTime, ""},
      {"nanoseconds out of range", badNanos, ""},
      {"other events", message(nolt_platform::EsOtherEvent{99}), ""},
  };
  // clang-format on
  for (const auto& c : cases) {
    // All cases share one assertion, so the trace is what names the failing case.
    SCOPED_TRACE(c.name);
    RecordingAncestry ancestry;
    EXPECT_EQ(run(c.message, ancestry).summary(), c.expected);
  }
}

// Calls the static path test directly, with the default places and without a sink. Near pairs mark
// the borders: org.nolt.helper is left out but org.noltish is reported, so a plain prefix match on
// org.nolt would fail here. A Library folder deeper in the home folder, as under Documents, counts
// too.
TEST(EndpointSecuritySink, LeavesOutTheProductsOwnData) {
  struct Case {
    const char* path;
    bool reported;
  };
  const Case cases[] = {
      {"/Users/u/Library/Application Support/Nolt/db", false},
      {"/Users/u/Library/Application Support/Other/db", true},
      {"/Users/u/Library/Group Containers/TEAM.org.nolt/x", false},
      {"/Users/u/Library/Caches/org.nolt.helper/x", false},
      {"/Users/u/Library/Containers/cn.nolt/x", false},
      {"/Users/u/Library/Caches/org.noltish/x", true},
      {"/Users/u/Documents/Library/Caches/org.nolt/x", false},
      {"/Users/u/Library/Caches", true},
      {"/home/u/.local/share/nolt/core.sqlite", false},
      {"/home/u/.config/nolt/settings.conf", false},
      {"/home/u/.cache/nolt/icons/a.png", false},
      {"/home/u/.config/noltish/a", true},
      {"/home/u/.local/share/other/a", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(EndpointSecuritySink::isMonitoredPath(c.path), c.reported);
  }
}

// Opens a file for reading and writing because that one message gives two envelopes, which shows
// what they share and what each has for itself.
TEST(EndpointSecuritySink, FillsTheObservationAndSharesTimesAcrossOneMessage) {
  RecordingAncestry ancestry;
  auto actor = process(kUser, 4711);
  // process() sets neither the team nor the platform flag, so both are set here to show that they
  // reach the observation.
  actor.teamId = std::string("TEAM1");
  actor.isPlatformBinary = true;
  const auto c = run(message(nolt_platform::EsOpenEvent{regularFile("/home/u/a.txt", 5), 3}, actor), ancestry);
  // Must be an ASSERT: the lines below index both envelopes and would read past the end if one
  // were absent.
  ASSERT_EQ(c.envelopes.size(), 2u);
  const auto& e = c.envelopes[0];
  EXPECT_EQ(e.schema_version(), 1u);
  // 1'700'000'000 s times 1000, plus 123'456'789 ns cut down to 123 ms.
  EXPECT_EQ(e.wall_time_unix_ms(), 1'700'000'000'123);
  // The mach time set by message(), expected unchanged, so this line assumes a timebase of one
  // nanosecond per tick.
  EXPECT_EQ(e.monotonic_time_ns(), 5'000'000'000u);
  EXPECT_EQ(e.platform(), v1::PLATFORM_MACOS);
  EXPECT_EQ(e.collector_version(), "macos-es/0.2.0");
  EXPECT_TRUE(e.capabilities().application_attribution());
  EXPECT_TRUE(e.capabilities().executable_path());
  EXPECT_TRUE(e.capabilities().file_events());
  EXPECT_FALSE(e.capabilities().network_metadata());
  EXPECT_EQ(e.observation_id().size(), 36u);
  EXPECT_TRUE(nolt_shared::Uuid::parse(e.observation_id()));
  // Hex digits must be upper case; digits and hyphens pass as well.
  for (char ch : e.observation_id()) EXPECT_FALSE(ch >= 'a' && ch <= 'f');
  const auto& f = e.file();
  // Read back from the actor's own token rather than written as a number, so the check follows the
  // token builder if its values change.
  const auto expectedVersion =
      nolt_shared::AuditToken::fromBytes(std::string(reinterpret_cast<const char*>(actor.auditToken.data()), 32))
          ->pidversion();
  EXPECT_EQ(f.process_instance_id(), "4711:" + std::to_string(expectedVersion));
  EXPECT_EQ(f.process_id(), 4711u);
  EXPECT_EQ(f.process_quality(), v1::EVIDENCE_QUALITY_EXACT);
  EXPECT_EQ(f.executable_path(), "/usr/bin/editor");
  EXPECT_EQ(f.signing_identifier(), "editor");
  EXPECT_EQ(f.team_identifier(), "TEAM1");
  EXPECT_TRUE(f.is_platform_binary());
  EXPECT_FALSE(f.path_was_truncated());
  EXPECT_NE(f.event_id(), e.observation_id());
  const auto& second = c.envelopes[1];
  // Both envelopes carry the times of the message, not the moment at which each was made.
  EXPECT_EQ(second.wall_time_unix_ms(), e.wall_time_unix_ms());
  EXPECT_EQ(second.monotonic_time_ns(), e.monotonic_time_ns());
  EXPECT_NE(second.observation_id(), e.observation_id());
  EXPECT_NE(second.file().event_id(), f.event_id());
}

// Checks the recorder's side only; the envelopes that run() returns are ignored here.
TEST(EndpointSecuritySink, TellsAncestryWhoStartedWhichProgramAndWhoEnded) {
  auto exec = [](std::uint32_t parentUid, std::uint32_t parentPid, std::uint32_t version) {
    auto target = process(kUser, 1300, "/opt/tool");
    // The parent is read from the started program's process data. The actor has pid 1234, so an
    // expected "1300<-1000" also shows that the actor is not taken for the parent.
    target.parentAuditToken = token(parentUid, parentPid);
    auto m = message(nolt_platform::EsExecEvent{target});
    // Version 4 is the lowest that yields a record here; with version 3 the same message must
    // yield none.
    m.version = version;
    return m;
  };
  struct Case {
    const char* name;
    EsMessage message;
    bool active;
    // The complete list of calls, so an extra call fails the case just as an absent one does.
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"exec by the user's shell", exec(kUser, 1000, 4), true, {"record 1300<-1000"}},
      {"recording off", exec(kUser, 1000, 4), false, {}},
      {"message too old to name the parent", exec(kUser, 1000, 3), true, {}},
      {"parent of another user", exec(0, 1000, 4), true, {}},
      {"parent is init", exec(kUser, 1, 4), true, {}},
      {"parent is the application", exec(kUser, kAppPid, 4), true, {}},
      {"a process exits", message(nolt_platform::EsExitEvent{0}, process(kUser, 1300)), true, {"forget 1300"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingAncestry ancestry;
    // Has to be set before run(), which handles the message at once.
    ancestry.active = c.active;
    run(c.message, ancestry);
    EXPECT_EQ(ancestry.calls(), c.calls);
  }
}

// Sends the same message before and after deactivate(). The first must be delivered, otherwise a
// sink that never delivers could pass too, so the count ends at 1 and not 0.
TEST(EndpointSecuritySink, DeliversNothingOnceDeactivated) {
  RecordingAncestry ancestry;
  int delivered = 0;
  EndpointSecuritySink sink(
      kUser, kAppPid, [&](const v1::ObservationEnvelope&) { ++delivered; }, ancestry, nolt_shared::Uuid());
  const auto m = message(nolt_platform::EsWriteEvent{regularFile("/home/u/a")});
  sink.handle(m);
  sink.deactivate();
  sink.handle(m);
  EXPECT_EQ(delivered, 1);
}

}  // namespace
}  // namespace nolt_extension
