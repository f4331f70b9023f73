/*
 * Runs the client against a fake core and fake helper, with executors and a clock that the tests
 * move by hand, and checks what reaches the core and what comes back to the callers. A typical
 * test queues the fake's answers, calls the client, pumps the executors until the work has passed
 * from the core queue to the main one, and then reads the recorded calls, request bytes and
 * results. Snapshots after ingests wait on executor time, so those tests advance time by amounts
 * chosen around the one-second coalescing delay. Interface language is process-wide state, which
 * the tests set through a scope object.
 */
#include "app/bridge/nolt_core_client.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "app/bridge/bridge_test_util.h"
#include "app/model/ui_language.h"
#include "platform/log/log.h"

namespace nolt_app {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::digestOf;
using testing::FakeCore;
using testing::Harness;
using testing::TempDir;

// Sets the interface language for one block. The destructor sets simplified Chinese, the language
// the other tests rely on, and not the language found on entry, so scopes must not be nested:
// leaving an inner one would change the language of the outer.
struct LanguageScope {
  explicit LanguageScope(UILanguage language) { setCurrentUILanguage(language); }
  ~LanguageScope() { setCurrentUILanguage(UILanguage::simplifiedChinese); }
};

// Collects what completions receive.
struct Results {
  // Holds errors as well as snapshots in order of arrival, so its size also shows a completion
  // that ran twice or not at all.
  std::vector<SnapshotResult> received;
  // The callback keeps a plain pointer to this object, which must therefore stay in place until
  // the last completion has run. Several callbacks from one object fill the same list, so a test
  // can count the answers to a group of ingests.
  SnapshotCompletion completion() {
    return [this](SnapshotResult r) { received.push_back(std::move(r)); };
  }
};

NetworkFlow sampleFlow(int n = 1) {
  NetworkFlow flow;
  // The last digit of the identifier is n modulo 10, so flows 0 to 9 are distinct and 12 would
  // repeat the identifier of 2. The parse result is dereferenced unchecked, which holds because
  // one digit completes the last group to twelve.
  flow.id = *nolt_shared::Uuid::parse("6F9619FF-8B86-D011-B42D-00CF4FC964F" + std::to_string(n % 10));
  flow.destination.ipAddress = "192.0.2.10";
  flow.destination.port = 443;
  flow.application.edit().name = "curl";
  return flow;
}

// Equal arguments give equal bytes, so a test can compare what the core received with a fresh
// call. The default platform is the one that passes the batch filter.
std::string fileEnvelope(nolt::v1::Platform platform = nolt::v1::PLATFORM_MACOS) {
  nolt::v1::ObservationEnvelope e;
  e.set_platform(platform);
  e.mutable_file()->set_path("/tmp/x");
  return e.SerializeAsString();
}

// Turns success into the word ok, so that one column of a case table can hold both successes and
// error codes.
std::string codeOf(const SnapshotResult& r) { return r.ok() ? "ok" : errorCode(r.error()); }

TEST(CoreClientCreation, OpensTheDatabaseFileUnderTheDataFolder) {
  Harness h;
  EXPECT_EQ(h.core.createdPath, (h.data.path() / "Nolt" / "nolt-core.sqlite3").string());
  EXPECT_TRUE(std::filesystem::is_directory(h.data.path() / "Nolt"));
  // Compares the whole mode and not just the owner's bits: a folder with mode 0755 would fail
  // here.
  EXPECT_EQ(std::filesystem::status(h.data.path() / "Nolt").permissions(), std::filesystem::perms::owner_all);
}

TEST(CoreClientCreation, FailuresLeaveNoClient) {
  LanguageScope english(UILanguage::english);
  TempDir dir;
  // A regular file standing where a folder is needed: used as the data folder further down, it
  // makes creating Nolt beneath it fail with ENOTDIR.
  const auto blocker = dir.path() / "file";
  std::ofstream(blocker) << "x";
  struct Case {
    const char* name;
    std::optional<std::string> location;
    // What the core answers to the open call. It is left out for the case without a data folder,
    // which must fail before the core is asked.
    std::optional<Answer> create;
    const char* code;
    const char* detail;
  };
  const Case cases[] = {
      {"no data folder", std::nullopt, std::nullopt, "app.no_application_support",
       "Couldn't find the Application Support folder."},
      {"core refuses", dir.path().string(), Answer{false, "store.unsupported_version: schema 9 is newer", {}},
       "store.unsupported_version", "schema 9 is newer"},
      {"core refuses without a string", dir.path().string(), Answer{false, {}, {}}, "core.no_error_detail",
       "Unknown initialization error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The function table is static but its answers come from the living fake, so a fresh one for
    // each case keeps an answer from reaching the next.
    FakeCore core;
    core.createAnswer = c.create;
    NoltCoreClient::Environment env;
    env.api = &FakeCore::api();
    env.main = std::make_shared<ManualExecutor>();
    env.core = std::make_shared<ManualExecutor>();
    env.dataLocation = [l = c.location] { return l; };
    auto made = NoltCoreClient::create(std::move(env));
    ASSERT_FALSE(made.ok());
    // The core's string is split at its colon: "store.unsupported_version: schema 9 is newer"
    // gives the code store.unsupported_version and the detail "schema 9 is newer". With no string
    // at all, both parts come from the client.
    EXPECT_EQ(errorCode(made.error()), c.code);
    EXPECT_EQ(errorDetail(made.error()), c.detail);
    const auto& e = std::get<NoltCoreClientError>(made.error());
    EXPECT_EQ(e.kind(), NoltCoreClientError::Kind::initialization);
    // The template is looked up by its Chinese text and filled with the detail first and the code
    // second. The expected text is built under the same language scope as the error's own.
    EXPECT_EQ(e.errorDescription(),
              fillPlaceholders(localizedText("无法启动本地 Nolt Core：%@（%@）"), {c.detail, c.code}));
  }
  // A folder that cannot be made: the file system's error, unwrapped, naming the folder.
  FakeCore core;
  NoltCoreClient::Environment env;
  env.api = &FakeCore::api();
  env.main = std::make_shared<ManualExecutor>();
  env.core = std::make_shared<ManualExecutor>();
  env.dataLocation = [p = blocker.string()] { return std::optional<std::string>(p); };
  auto made = NoltCoreClient::create(std::move(env));
  ASSERT_FALSE(made.ok());
  ASSERT_TRUE(std::holds_alternative<PlatformError>(made.error()));
  // This error keeps the system's number and is not wrapped as an initialization failure, so a
  // caller must be ready for either kind from create.
  EXPECT_EQ(errorCode(made.error()), std::string("generic#") + std::to_string(ENOTDIR));
  EXPECT_EQ(errorDetail(made.error()), (blocker / "Nolt").string() + ": " + std::strerror(ENOTDIR));
  // The folder is made before the core is asked to open anything, so a folder failure must leave
  // no create call behind.
  EXPECT_EQ(core.count("create"), 0u);
}

// Uses setPaused to show how a refused update becomes an error. A prefix counts as a code only if
// it looks like one: "two words: message" has a space before its colon, so the whole string stays
// as the detail under core.unstructured.
TEST(CoreCallFrame, FailedCallsBecomeOperationErrors) {
  struct Case {
    const char* name;
    Answer answer;
    UILanguage language;
    const char* code;
    const char* detail;
  };
  // clang-format off
  const Case cases[] = {
      {"core string", {false, "ffi.null_handle: Nolt Core handle is null", {}}, UILanguage::english,
       "ffi.null_handle", "Nolt Core handle is null"},
      {"unstructured", {false, "two words: message", {}}, UILanguage::english, "core.unstructured",
       "two words: message"},
      {"no string, English", {false, {}, {}}, UILanguage::english, "core.no_error_detail", "Unknown Core error"},
      {"no string, Chinese", {false, {}, {}}, UILanguage::simplifiedChinese, "core.no_error_detail",
       "未知 Core 错误"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Must outlive the pump below, because the default text is chosen while the queued call runs.
    LanguageScope language(c.language);
    Harness h;
    h.core.updateAnswers.push_back(c.answer);
    Results results;
    h.client->setPaused(true, results.completion());
    h.pump();
    ASSERT_EQ(results.received.size(), 1u);
    ASSERT_FALSE(results.received[0].ok());
    EXPECT_EQ(errorCode(results.received[0].error()), c.code);
    EXPECT_EQ(errorDetail(results.received[0].error()), c.detail);
    EXPECT_EQ(h.core.count("snapshot"), 0u) << "no snapshot after a failed decision";
  }
}

// Ten ingests 50 ms apart end at 500 ms, inside the one-second delay that the first of them
// started. Each new completion replaces the one parked before it, so just the tenth is answered.
TEST(IngestGate, TenIngestsShareOneSnapshotDeliveredToTheLast) {
  Harness h;
  std::vector<int> called;
  for (int i = 0; i < 10; ++i) {
    h.client->ingest(sampleFlow(i), [&called, i](SnapshotResult r) {
      EXPECT_TRUE(r.ok());
      called.push_back(i);
    });
    h.advance(50ms);
  }
  EXPECT_EQ(h.core.count("ingest"), 10u);
  EXPECT_EQ(h.core.count("snapshot"), 0u);
  // Brings the time to 1100 ms, past the delivery due one second after the first ingest.
  h.advance(600ms);
  EXPECT_EQ(h.core.count("snapshot"), 1u);
  EXPECT_EQ(called, std::vector<int>{9});
  // The core may have put off the evaluation of the burst's last ingests at
  // that snapshot: one more, a second on, runs it, and then none.
  h.advance(1001ms);
  EXPECT_EQ(h.core.count("snapshot"), 2u);
  // The settling snapshot goes to the same completion as the one before it, so a caller's
  // completion may run more than once for one ingest.
  EXPECT_EQ(called, (std::vector<int>{9, 9}));
  h.advance(5s);
  EXPECT_EQ(h.core.count("snapshot"), 2u) << "a quiet gate takes no further snapshot";
}

// Follows the count of joined ingests through three snapshots. A burst of one needs no settling
// snapshot; flows 2 and 3 make a burst of two, which does; flow 4 arrives while that one is
// pending and is answered by it.
TEST(IngestGate, ALoneIngestTakesOneSnapshotAndAnIngestAfterTheSettlingOneJoinsIt) {
  Harness h;
  Results lone, early, late;
  h.client->ingest(sampleFlow(1), lone.completion());
  h.advance(5s);
  EXPECT_EQ(h.core.count("snapshot"), 1u) << "nothing put off after a burst of one";
  EXPECT_EQ(lone.received.size(), 1u);
  h.client->ingest(sampleFlow(2), early.completion());
  h.advance(100ms);
  h.client->ingest(sampleFlow(3), late.completion());
  // Flow 2 came 100 ms before flow 3, so its delivery falls due within this second and answers
  // flow 3's completion.
  h.advance(1s);
  EXPECT_EQ(h.core.count("snapshot"), 2u);
  h.client->ingest(sampleFlow(4), late.completion());
  h.advance(1001ms);
  EXPECT_EQ(h.core.count("snapshot"), 3u) << "the settling snapshot answers the ingest that came meanwhile";
  EXPECT_EQ(late.received.size(), 2u);
  EXPECT_TRUE(early.received.empty()) << "a replaced completion is released uncalled";
  // One ingest alone joined since the second snapshot, so the third leaves nothing to settle and
  // the gate goes idle.
  h.advance(5s);
  EXPECT_EQ(h.core.count("snapshot"), 3u);
}

// Steps the two executors separately to hold the gate in its delivering state: the snapshot has
// been taken, but its completion has not yet run on the main executor.
TEST(IngestGate, IngestDuringDeliveryGetsTheNextSnapshot) {
  Harness h;
  Results first, second;
  h.client->ingest(sampleFlow(1), first.completion());
  h.pump();
  h.coreExecutor->advance(1s);  // the delivery runs; its completion waits on the main executor
  ASSERT_EQ(h.core.count("snapshot"), 1u);
  h.client->ingest(sampleFlow(2), second.completion());
  // Stores the second flow while the first delivery is still open. It may only be noted as wanting
  // a snapshot, since no new one is scheduled until that delivery ends.
  h.coreExecutor->runPending();
  h.mainExecutor->runPending();  // the first completion runs, then the gate hears of it
  EXPECT_EQ(first.received.size(), 1u);
  // Carries the end of the delivery back to the core queue, where the next snapshot is scheduled.
  // Its second counts from here and not from the ingest, hence nothing at 999 ms and a snapshot at
  // 1001 ms.
  h.pump();
  EXPECT_EQ(h.core.count("snapshot"), 1u);
  h.advance(999ms);
  EXPECT_EQ(h.core.count("snapshot"), 1u);
  h.advance(2ms);
  EXPECT_EQ(h.core.count("snapshot"), 2u);
  EXPECT_EQ(second.received.size(), 1u);
}

TEST(IngestGate, AFailingIngestAnswersAtOnceAndKeepsTheParkedOne) {
  Harness h;
  Results parked, failing;
  h.client->ingest(sampleFlow(1), parked.completion());
  h.pump();
  // Queued after the first flow was pumped, so the failure falls on the second. In these tests 1
  // means stored, 0 rejected and -1 failed.
  h.core.ingestResults.push_back(-1);
  h.core.ingestErrors.push_back({false, "ffi.panic: Nolt Core panicked while ingesting an observation", {}});
  h.client->ingest(sampleFlow(2), failing.completion());
  h.pump();
  ASSERT_EQ(failing.received.size(), 1u);
  EXPECT_EQ(codeOf(failing.received[0]), "ffi.panic");
  // A failed ingest is answered directly and must not take the parked place, or the first caller
  // would lose the snapshot it is owed.
  EXPECT_TRUE(parked.received.empty());
  h.advance(1001ms);
  ASSERT_EQ(parked.received.size(), 1u);
  EXPECT_TRUE(parked.received[0].ok());
}

TEST(IngestGate, AFlowThatCannotBeEncodedFailsAlone) {
  Harness h;
  Results results;
  NetworkFlow flow = sampleFlow();
  // These two bytes are not valid UTF-8, which a protobuf string field requires.
  flow.application.edit().name = std::string("\xff\xfe", 2);
  h.client->ingest(flow, results.completion());
  // Long enough for a coalesced snapshot to fall due, so the zero count below shows that none was
  // scheduled.
  h.advance(2s);
  ASSERT_EQ(results.received.size(), 1u);
  EXPECT_FALSE(results.received[0].ok());
  EXPECT_EQ(h.core.count("ingest"), 0u);
  EXPECT_EQ(h.core.count("snapshot"), 0u);
}

TEST(IngestGate, AHostInventoryAndAFlowShareTheSnapshot) {
  Harness h;
  Results flow, inventory;
  h.client->ingest(sampleFlow(), flow.completion());
  h.advance(300ms);
  h.client->ingestHostInventory("inventory bytes", inventory.completion());
  // Together with the 300 ms above this makes 1001 ms since the flow. The delay runs from the
  // first ingest of a burst, and a later one does not extend it.
  h.advance(701ms);
  EXPECT_EQ(h.core.count("snapshot"), 1u);
  EXPECT_TRUE(flow.received.empty());
  EXPECT_EQ(inventory.received.size(), 1u);
  EXPECT_EQ(h.core.requests.back(), "inventory bytes") << "passed as they came";
  h.advance(1001ms);
  EXPECT_EQ(h.core.count("snapshot"), 2u) << "the burst of two settles";
  EXPECT_EQ(inventory.received.size(), 2u);
}

// Checks the log limit, which is kept per code. The first code is logged at 0 s, held back at 30 s
// and logged again at 60 s, so exactly one full interval is enough; another code has its own
// interval. The core's detail shows up as a private mark.
TEST(IngestGate, RejectionsAreLoggedOncePerCodeAndMinute) {
  nolt_platform::ScopedLogCapture log;
  Harness h;
  auto reject = [&](std::optional<std::string> error) {
    h.core.ingestResults.push_back(0);
    h.core.ingestErrors.push_back({false, error, {}});
    // The completion may be null: a rejection is not an error for the caller, and the snapshot
    // that follows has nobody to answer.
    h.client->ingestHostInventory("x", nullptr);
    h.pump();
  };
  reject("schema.too_old: first");
  // Moves the wall clock that the log limit reads. The scheduled snapshot waits on executor time
  // instead and must not fall due here, or the counts at the end would be higher.
  h.clock.advance(30'000);
  reject("schema.too_old: second");
  reject("schema.other: third");
  h.clock.advance(30'000);
  reject("schema.too_old: fourth");
  reject(std::nullopt);
  std::vector<std::string> lines;
  for (const auto& r : log.records()) {
    if (r.category == "Core") lines.push_back(r.message);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Core dropped a malformed observation: schema.too_old <private>",
                       "Core dropped a malformed observation: schema.other <private>",
                       "Core dropped a malformed observation: schema.too_old <private>",
                       "Core dropped a malformed observation: core.no_error_detail <private>",
                   }));
  // A rejection is parked and scheduled like a stored observation.
  h.advance(1001ms);
  EXPECT_EQ(h.core.count("snapshot"), 1u);
  h.advance(1001ms);
  EXPECT_EQ(h.core.count("snapshot"), 2u);
}

TEST(IngestGate, ReleasedClientOutlivesItsScheduledDelivery) {
  Harness h;
  Results results;
  h.client->ingest(sampleFlow(), results.completion());
  h.pump();
  // Drops the test's reference. The scheduled delivery still holds the client, so the core handle
  // must survive until that work has run.
  h.client.reset();
  h.pump();
  EXPECT_EQ(h.core.destroyed, 0);
  h.advance(1001ms);
  EXPECT_EQ(h.core.count("snapshot"), 1u);
  EXPECT_EQ(results.received.size(), 1u);
  EXPECT_EQ(h.core.destroyed, 1);
  EXPECT_EQ(h.core.calls.back(), "snapshot") << "no core call after destroy";
}

TEST(FileBatch, OnlyFileObservationsOfTheFilteredPlatformReachTheCore) {
  struct Case {
    const char* name;
    std::vector<std::string> batch;
    std::size_t ingests;
  };
  // Has the accepted platform but a network payload, so this case shows that the filter looks at
  // the payload as well as at the platform.
  nolt::v1::ObservationEnvelope network;
  network.set_platform(nolt::v1::PLATFORM_MACOS);
  network.mutable_network()->set_flow_id("x");
  const Case cases[] = {
      {"empty", {}, 0},
      {"network only", {network.SerializeAsString()}, 0},
      {"another platform", {fileEnvelope(nolt::v1::PLATFORM_LINUX)}, 0},
      {"not an envelope among files", {fileEnvelope(), "\xff\xff\xff", fileEnvelope()}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    Results results;
    bool resumed = false;
    h.client->ingestFileBatch(c.batch, results.completion(), [&] { resumed = true; });
    h.pump();
    // The batch reports that it is done even if nothing in it passed the filter, and without
    // waiting for the snapshot, since no time has been advanced yet.
    EXPECT_TRUE(resumed);
    EXPECT_EQ(h.core.count("ingest"), c.ingests);
    // The bytes go to the core as received.
    for (const auto& sent : h.core.requests) EXPECT_EQ(sent, fileEnvelope());
    h.advance(1001ms);
    // A batch that stored nothing leaves its completion uncalled; a caller must wait for the
    // resume callback to learn that the batch is over.
    EXPECT_EQ(results.received.size(), c.ingests > 0 ? 1u : 0u);
    h.advance(1001ms);
    EXPECT_EQ(h.core.count("snapshot"), c.ingests > 1 ? 2u : (c.ingests > 0 ? 1u : 0u)) << "a burst of two settles";
  }
}

TEST(FileBatch, AFailureDoesNotStopTheBatch) {
  Harness h;
  Results results;
  bool resumed = false;
  // The middle observation fails and the ones around it are stored.
  h.core.ingestResults = {1, -1, 1};
  h.client->ingestFileBatch({fileEnvelope(), fileEnvelope(), fileEnvelope()}, results.completion(),
                            [&] { resumed = true; });
  h.pump();
  EXPECT_TRUE(resumed);
  EXPECT_EQ(h.core.count("ingest"), 3u);
  // The failure is answered at once through the batch's own completion, which stays in use: it
  // then receives the snapshot and, as two observations were stored, the settling one, three calls
  // in all.
  ASSERT_EQ(results.received.size(), 1u);
  EXPECT_EQ(codeOf(results.received[0]), "core.no_error_detail");
  h.advance(1001ms);
  ASSERT_EQ(results.received.size(), 2u);
  EXPECT_TRUE(results.received[1].ok());
  h.advance(1001ms);
  EXPECT_EQ(results.received.size(), 3u) << "the burst settles";
}

nolt::v1::TrustedBinary trustedBinary(const std::string& path, const std::string& digest, bool verified) {
  nolt::v1::TrustedBinary b;
  b.mutable_subject()->set_executable_path(path);
  b.mutable_subject()->set_signer("unsigned");
  // The digest is raw bytes, not hexadecimal text.
  b.set_sha256(digest);
  b.set_verified(verified);
  return b;
}

TEST(SnapshotFetch, AsksForTheLastDayAndReverifiesTrustedBinaries) {
  struct Case {
    const char* name;
    std::vector<nolt::v1::TrustedBinary> binaries;
    // Three states of the helper: nothing means it gives no answer, an empty map means it answers
    // but could read no file, and an entry gives the digest measured at that path.
    std::optional<std::map<std::string, std::string>> disk;
    std::size_t snapshots;
    std::vector<std::string> observed;  // the digests reported, in order
  };
  // clang-format off
  const Case cases[] = {
      {"nothing trusted", {}, std::map<std::string, std::string>{}, 1, {}},
      {"verified and unchanged", {trustedBinary("/opt/a", digestOf('a'), true)},
       std::map<std::string, std::string>{{"/opt/a", digestOf('a')}}, 1, {}},
      {"not verified", {trustedBinary("/opt/a", digestOf('a'), false)},
       std::map<std::string, std::string>{{"/opt/a", digestOf('a')}}, 2, {digestOf('a')}},
      {"unreadable", {trustedBinary("/opt/a", digestOf('a'), true)}, std::map<std::string, std::string>{}, 2,
       {""}},
      {"helper unreachable",
       {trustedBinary("/opt/a", digestOf('a'), true), trustedBinary("/opt/b", digestOf('b'), true)},
       std::nullopt, 2, {"", ""}},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    for (const auto& b : c.binaries) *h.core.snapshot.add_trusted_binaries() = b;
    h.helper->digests = c.disk;
    Results results;
    h.client->snapshot(results.completion());
    h.pump();
    ASSERT_EQ(results.received.size(), 1u);
    EXPECT_TRUE(results.received[0].ok());
    // A verified binary whose digest still matches needs no report and one snapshot is enough.
    // Once something is reported the core's trust state may have changed, so the snapshot is
    // fetched a second time.
    EXPECT_EQ(h.core.count("snapshot"), c.snapshots);
    EXPECT_EQ(h.core.snapshotSince.front(), h.clock.wallMs() - 86'400'000);
    // All paths go to the helper in one request, two binaries included, and the second snapshot
    // does not ask again.
    EXPECT_EQ(h.helper->requests.size(), c.binaries.empty() ? 0u : 1u);
    std::vector<std::string> observed;
    for (const auto& bytes : h.core.requests) {
      nolt::v1::BinaryTrustUpdate u;
      ASSERT_TRUE(u.ParseFromString(bytes));
      ASSERT_EQ(u.action_case(), nolt::v1::BinaryTrustUpdate::kObservedSha256);
      observed.push_back(u.observed_sha256());
    }
    EXPECT_EQ(observed, c.observed);
  }
}

TEST(SnapshotFetch, PinnedBlocksAreSuspendedWhenTheExecutableChanged) {
  Harness h;
  for (const char* path : {"/opt/same", "/opt/replaced", "/opt/unpinned"}) {
    auto* b = h.core.snapshot.add_blocked_programs();
    b->set_executable_path(path);
    // The third program carries no digest. It is also absent from the helper's map, so it would
    // look changed if the client measured it.
    if (std::string(path) != "/opt/unpinned") b->mutable_scope()->set_sha256(digestOf('s'));
  }
  h.helper->digests =
      std::map<std::string, std::string>{{"/opt/same", digestOf('s')}, {"/opt/replaced", digestOf('r')}};
  Results results;
  h.client->snapshot(results.completion());
  h.pump();
  ASSERT_TRUE(results.received.at(0).ok());
  const auto& blocked = results.received[0]->blockedPrograms;
  ASSERT_EQ(blocked.size(), 3u);
  EXPECT_FALSE(blocked[0].pinSuspended);
  EXPECT_TRUE(blocked[1].pinSuspended);
  EXPECT_FALSE(blocked[2].pinSuspended);
  ASSERT_EQ(h.helper->requests.size(), 1u);
  // Just the pinned paths are measured, in one request and in the order of the snapshot.
  EXPECT_EQ(h.helper->requests[0], (std::vector<std::string>{"/opt/same", "/opt/replaced"}));
}

TEST(SnapshotFetch, BadAnswersFailTheSnapshot) {
  LanguageScope english(UILanguage::english);
  struct Case {
    const char* name;
    Answer answer;
    const char* code;
  };
  const Case cases[] = {
      {"success without bytes", {true, {}, {}}, "core.no_error_detail"},
      {"failure with a string", {false, "store.corrupt: bad page", {}}, "store.corrupt"},
      {"bytes that do not decode", {true, {}, std::string("\x0a\xff\xff", 3)}, "app.invalid_snapshot"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.core.snapshotAnswers.push_back(c.answer);
    Results results;
    h.client->snapshot(results.completion());
    h.pump();
    ASSERT_EQ(results.received.size(), 1u);
    EXPECT_EQ(codeOf(results.received[0]), c.code);
    // The other rows bring their own code. Here the core gave no text, so the client's default for
    // snapshots is what must appear.
    if (std::string(c.code) == "core.no_error_detail") {
      EXPECT_EQ(errorDetail(results.received[0].error()), "Couldn't read the snapshot");
    }
  }
}

TEST(Decisions, RuleUpdatesSendTheOverrideOnlyWhenGiven) {
  Harness h;
  h.client->updateRule("NET-BEACON-001", true, std::nullopt, false, nullptr);
  h.client->updateRule("NET-BEACON-001", true, RiskLevel::critical, true, nullptr);
  h.pump();
  ASSERT_EQ(h.core.requests.size(), 2u);
  nolt::v1::RuleSettingUpdate none, critical;
  ASSERT_TRUE(none.ParseFromString(h.core.requests[0]));
  ASSERT_TRUE(critical.ParseFromString(h.core.requests[1]));
  // The field has presence, so "no override" is told apart from an override with the value zero.
  EXPECT_FALSE(none.has_severity_override());
  EXPECT_EQ(critical.severity_override(), 4);
  EXPECT_TRUE(critical.auto_block());
  EXPECT_EQ(h.core.count("snapshot"), 2u) << "each decision answers with a snapshot";
}

// Shows which scope leaves with a block. Leaving the scope out and passing an empty one are
// different requests: the first sends a scope message without a host, the second sends no scope
// message. An unblock sends none even when one is given.
TEST(Decisions, BlockScopesFollowThePinAndTheGivenScope) {
  BlockScope hostPort;
  hostPort.host = "example.com";
  hostPort.port = 443;
  struct Case {
    const char* name;
    bool blocked;
    std::optional<BlockScope> scope;
    bool pin;
    bool pinSucceeds;
    std::optional<std::string> sentHost;  // nothing: no scope sent
    bool sentPin;
    const char* code;
  };
  const Case cases[] = {
      {"unblock with a scope", false, hostPort, false, true, std::nullopt, false, "ok"},
      {"block without scope", true, std::nullopt, false, true, "", false, "ok"},
      {"block with the empty scope", true, BlockScope{}, false, true, std::nullopt, false, "ok"},
      {"block with host and port", true, hostPort, false, true, "example.com", false, "ok"},
      {"block with a pin", true, hostPort, true, true, "example.com", true, "ok"},
      {"pin fails", true, std::nullopt, true, false, std::nullopt, false, "app.pin_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.helper->pinSucceeds = c.pinSucceeds;
    Results results;
    h.client->updateBlock("/opt/tool", c.blocked, std::nullopt, c.scope, c.pin, results.completion());
    h.pump();
    ASSERT_EQ(results.received.size(), 1u);
    EXPECT_EQ(codeOf(results.received[0]), c.code);
    if (std::string(c.code) != "ok") {
      // A pin that cannot be made stops the whole update, so the program is not blocked without
      // the pin that was asked for.
      EXPECT_EQ(h.core.count("update_block"), 0u);
      continue;
    }
    ASSERT_EQ(h.core.requests.size(), 1u);
    nolt::v1::BlockUpdate sent;
    ASSERT_TRUE(sent.ParseFromString(h.core.requests[0]));
    EXPECT_EQ(sent.has_scope(), c.sentHost.has_value());
    if (c.sentHost) {
      EXPECT_EQ(sent.scope().host(), *c.sentHost);
      // A pin travels as the 32 raw bytes of a SHA-256 digest inside the scope.
      EXPECT_EQ(sent.scope().sha256().size(), c.sentPin ? 32u : 0u);
    }
  }
}

// Approval needs a digest that is both equal to the expected one and whole. In the 31-byte row the
// two sides are equal and approval is still refused, so equality alone does not pass.
TEST(Decisions, BinaryTrustIsApprovedOnlyForTheMeasuredDigest) {
  struct Case {
    const char* name;
    std::optional<std::string> expected;
    std::string onDisk;
    const char* code;
    nolt::v1::BinaryTrustUpdate::ActionCase action;
  };
  const Case cases[] = {
      {"revoke", std::nullopt, digestOf('a'), "ok", nolt::v1::BinaryTrustUpdate::kRevoke},
      {"matches", digestOf('a'), digestOf('a'), "ok", nolt::v1::BinaryTrustUpdate::kApproveSha256},
      {"differs", digestOf('b'), digestOf('a'), "app.binary_unverified", nolt::v1::BinaryTrustUpdate::ACTION_NOT_SET},
      {"31 bytes", std::string(31, 'a'), std::string(31, 'a'), "app.binary_unverified",
       nolt::v1::BinaryTrustUpdate::ACTION_NOT_SET},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.helper->digests = std::map<std::string, std::string>{{"/opt/a", c.onDisk}};
    Results results;
    h.client->updateBinaryTrust({"/opt/a", "unsigned"}, c.expected, results.completion());
    h.pump();
    ASSERT_EQ(results.received.size(), 1u);
    EXPECT_EQ(codeOf(results.received[0]), c.code);
    // Revoking needs no measurement and must work without touching the file.
    EXPECT_EQ(h.helper->requests.size(), c.expected ? 1u : 0u);
    if (c.expected) {
      // Approval has the file read anew, so that it rests on the present contents and not on a
      // digest kept from earlier.
      EXPECT_TRUE(h.helper->forceReads[0]);
    }
    if (c.action == nolt::v1::BinaryTrustUpdate::ACTION_NOT_SET) {
      EXPECT_EQ(h.core.count("update_binary_trust"), 0u);
      continue;
    }
    nolt::v1::BinaryTrustUpdate sent;
    ASSERT_TRUE(sent.ParseFromString(h.core.requests.at(0)));
    EXPECT_EQ(sent.action_case(), c.action);
  }
}

TEST(Decisions, FingerprintGivesOnlyWholeDigests) {
  for (const auto& [onDisk, expected] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {digestOf('a'), digestOf('a')}, {std::string(20, 'a'), std::nullopt}}) {
    Harness h;
    h.helper->digests = std::map<std::string, std::string>{{"/opt/a", onDisk}};
    // The outer optional tells whether the completion ran, the inner one is its answer; a plain
    // optional could not tell "no digest" from "never called".
    std::optional<std::optional<std::string>> got;
    h.client->fingerprint({"/opt/a", "x"}, [&](std::optional<std::string> d) { got = d; });
    h.pump();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, expected);
  }
}

TEST(IPLocation, LooksUpInTheInterfaceLanguageAndRefusesANul) {
  Harness h;
  nolt::v1::IpLocation found;
  found.set_autonomous_system_number(64500);
  found.set_organization("Example Net");
  // Answers are used up in the order of the lookups. Success without bytes means that the address
  // has no known location, which is a valid empty result.
  h.core.locateAnswers.push_back({true, {}, std::nullopt});
  h.core.locateAnswers.push_back({true, {}, found.SerializeAsString()});
  h.core.locateAnswers.push_back({true, {}, std::string("\x0a\xff", 2)});
  std::vector<AppResult<std::optional<IPGeolocation>>> got;
  auto keep = [&](AppResult<std::optional<IPGeolocation>> r) { got.push_back(std::move(r)); };
  h.client->lookup("192.0.2.1", keep);
  h.pump();
  {
    LanguageScope english(UILanguage::english);
    // The lookup is both made and run inside the language scope, so the recorded language is
    // English whichever of the two moments reads it.
    h.client->lookup("192.0.2.2", keep);
    h.pump();
  }
  h.client->lookup("192.0.2.3", keep);
  h.client->lookup(std::string("192.0.2.4\0evil", 14), keep);
  h.pump();
  ASSERT_EQ(got.size(), 4u);
  ASSERT_TRUE(got[0].ok());
  EXPECT_FALSE(got[0]->has_value());
  ASSERT_TRUE(got[1].ok() && got[1]->has_value());
  EXPECT_EQ((*got[1])->autonomousSystemNumber, "AS64500");
  // The core's answer above carries no address, so this one comes from the request.
  EXPECT_EQ((*got[1])->ipAddress, "192.0.2.2");
  EXPECT_FALSE(got[2].ok()) << "an answer that does not decode";
  ASSERT_FALSE(got[3].ok());
  EXPECT_EQ(errorCode(got[3].error()), "schema.invalid_ip");
  EXPECT_EQ(h.core.languages, (std::vector<std::string>{"zh-CN", "en", "zh-CN"}));
  // Four lookups but three calls: the refused address never gets as far as the core.
  EXPECT_EQ(h.core.count("locate"), 3u);
}

TEST(IPLocation, DatabaseFileCallsNeedNoHandle) {
  // No client is created here; this object just holds the answers that the static function table
  // gives.
  FakeCore core;
  auto epoch = NoltCoreClient::geoipBuildEpoch("/tmp/city.mmdb", LocationDatabaseKind::city, FakeCore::api());
  ASSERT_TRUE(epoch.ok());
  EXPECT_EQ(*epoch, 1'700'000'000u);
  core.updateAnswers.push_back({false, "geoip.wrong_database_type: not an ASN database", {}});
  auto installed =
      NoltCoreClient::installGeoipGzip("/tmp/a.gz", "/tmp/a.mmdb", LocationDatabaseKind::asn, FakeCore::api());
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(errorCode(installed.error()), "geoip.wrong_database_type");
}

// Unlike a location lookup, an AI call that succeeds without a reply is an error, with a default
// text in the interface language. A null detail in the table means that the wording is not
// compared.
TEST(AiExchange, RepliesAndFailuresReachTheCaller) {
  struct Case {
    const char* name;
    Answer answer;
    UILanguage language;
    const char* code;
    const char* detail;
  };
  // clang-format off
  const Case cases[] = {
      {"success without reply, Chinese", {true, {}, std::nullopt}, UILanguage::simplifiedChinese,
       "core.no_error_detail", "AI 操作失败"},
      {"success without reply, English", {true, {}, std::nullopt}, UILanguage::english, "core.no_error_detail",
       "The AI operation failed"},
      {"core refuses", {false, "ai.budget: monthly budget used up", {}}, UILanguage::english, "ai.budget",
       "monthly budget used up"},
      {"reply does not decode", {true, {}, std::string("\x0a\xff", 2)}, UILanguage::english, "google.protobuf#1",
       nullptr},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LanguageScope language(c.language);
    Harness h;
    h.core.aiAnswers.push_back(c.answer);
    std::optional<AppResult<nolt::v1::AiReply>> got;
    h.client->aiCommand(nolt::v1::AiCommand(), [&](AppResult<nolt::v1::AiReply> r) { got = std::move(r); });
    h.pump();
    ASSERT_TRUE(got.has_value());
    ASSERT_FALSE(got->ok());
    EXPECT_EQ(errorCode(got->error()), c.code);
    if (c.detail) {
      EXPECT_EQ(errorDetail(got->error()), c.detail);
    }
  }
}

TEST(AiExchange, ARequestThatCannotBeEncodedNeverReachesTheCore) {
  Harness h;
  nolt::v1::AiCommand command;
  // Invalid UTF-8 in a string field, so encoding fails on the client's side and the error is a
  // platform error, not one from the core.
  command.set_cancel(std::string("\xff\xfe", 2));
  std::optional<AppResult<nolt::v1::AiReply>> got;
  h.client->aiCommand(command, [&](AppResult<nolt::v1::AiReply> r) { got = std::move(r); });
  h.pump();
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->ok());
  EXPECT_TRUE(std::holds_alternative<PlatformError>(got->error()));
  EXPECT_EQ(h.core.count("ai_command"), 0u);
}

TEST(AiExchange, OperationsGoToTheirFunctionsInOrder) {
  Harness h;
  std::vector<int> answered;
  h.client->aiPrepareRequest(nolt::v1::AiPrepareRequest(), [&](auto r) {
    EXPECT_TRUE(r.ok());
    answered.push_back(1);
  });
  h.client->aiIngestResponse(nolt::v1::AiIngestResponse(), [&](auto r) {
    EXPECT_TRUE(r.ok());
    answered.push_back(2);
  });
  h.client->aiCommand(nolt::v1::AiCommand(), [&](auto) { answered.push_back(0); });
  h.pump();
  EXPECT_EQ(answered, (std::vector<int>{1, 2, 0}));
  // Comparing the whole call list shows that each operation has its own core function, that they
  // run in the order requested, and that AI calls are not followed by a snapshot as decisions are.
  EXPECT_EQ(h.core.calls,
            (std::vector<std::string>{"create", "ai_prepare_request", "ai_ingest_response", "ai_command"}));
}

}  // namespace
}  // namespace nolt_app
