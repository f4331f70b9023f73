// The core client against the linked core library, in a temporary XDG data
// home whose path is not ASCII.

#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "app/bridge/bridge_test_util.h"
#include "app/bridge/nolt_core_client.h"
#include "app/model/ui_language.h"
#include "app/model/uuid_text.h"

namespace nolt_app {
namespace {

using namespace std::chrono_literals;

// Runs a real NoltCoreClient on two manual executors, so queued work happens only when a test
// pumps them and delays pass only when it advances the core executor. SetUp points XDG_DATA_HOME
// at the fixture's temporary directory and creates the client there; TearDown undoes both. A test
// starts a call with a completion that stores its result, pumps, then reads what was stored. The
// GeoIP install and build epoch calls are static and return their results directly.
class RealCore : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before create(), which puts the database under this directory. The variable is
    // process-wide, so TearDown removes it again.
    setenv("XDG_DATA_HOME", home.path().c_str(), 1);
    NoltCoreClient::Environment env;
    env.main = mainExecutor;
    env.core = coreExecutor;
    auto made = NoltCoreClient::create(std::move(env));
    ASSERT_TRUE(made.ok()) << errorCode(made.error()) << " " << errorDetail(made.error());
    client = std::move(*made);
  }
  void TearDown() override {
    // The client goes first, then the pump runs whatever is still queued while the executors and
    // the directory exist.
    client.reset();
    pump();
    unsetenv("XDG_DATA_HOME");
  }
  void pump() {
    // Work on one executor may queue work on the other, so this repeats until a whole round runs
    // nothing. The sum, unlike ||, runs both executors in every round.
    while (coreExecutor->runPending() + mainExecutor->runPending() > 0) {
    }
  }
  // The first pump lets queued work request its delays before the clock moves; otherwise they
  // would count from the later time. The second delivers what became due.
  void advance(std::chrono::nanoseconds by) {
    pump();
    coreExecutor->advance(by);
    pump();
  }
  // For calls that answer without time passing. The completion writes to a local variable, so it
  // must run within this pump.
  SnapshotResult await(std::function<void(SnapshotCompletion)> call) {
    std::optional<SnapshotResult> got;
    call([&](SnapshotResult r) { got = std::move(r); });
    pump();
    // ASSERT_TRUE cannot be used in a function that returns a value; after a failed EXPECT the
    // next line returns the error test.none instead of reading an empty optional.
    EXPECT_TRUE(got.has_value());
    return got ? std::move(*got) : SnapshotResult(nolt_shared::err(CoreFailure{"test.none", ""}));
  }

  // Members are destroyed in reverse order, so the directory outlives the executors and the
  // client.
  testing::TempDir home{"données 数据"};
  std::shared_ptr<ManualExecutor> mainExecutor = std::make_shared<ManualExecutor>("main");
  std::shared_ptr<ManualExecutor> coreExecutor = std::make_shared<ManualExecutor>("core");
  std::shared_ptr<NoltCoreClient> client;
};

NetworkFlow liveFlow() {
  NetworkFlow flow;
  // A fresh identifier per call lets the tests recognise their own flow in a snapshot.
  flow.id = *nolt_shared::Uuid::new_v4();
  flow.timestamp = std::chrono::time_point_cast<Timestamp::duration>(std::chrono::system_clock::now());
  flow.firstSeen = flow.timestamp;
  flow.application.edit().stableID = "org.example.tool";
  flow.application.edit().name = "tool";
  flow.application.edit().processID = 4242;
  flow.application.edit().executablePath = "/opt/example/bin/tool";
  flow.application.edit().attribution = AttributionQuality::exact;
  flow.destination.ipAddress = "203.0.113.7";
  flow.destination.port = 443;
  flow.state = ConnectionState::established;
  flow.bytesSent = 100;
  return flow;
}

TEST_F(RealCore, IngestedFlowAppearsOneSecondLaterAndABlockInTheNext) {
  EXPECT_TRUE(std::filesystem::exists(home.path() / "Nolt" / "nolt-core.sqlite3"));
  const NetworkFlow flow = liveFlow();
  std::optional<SnapshotResult> got;
  client->ingest(flow, [&](SnapshotResult r) { got = std::move(r); });
  pump();
  EXPECT_FALSE(got.has_value());
  // The answer is due at exactly one second: still absent at 999 ms, present once 1 ms more makes
  // 1000.
  advance(999ms);
  EXPECT_FALSE(got.has_value());
  advance(1ms);
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->ok()) << errorCode(got->error()) << " " << errorDetail(got->error());
  ASSERT_EQ((*got)->flows.size(), 1u);
  EXPECT_EQ((*got)->flows[0].id, flow.id);
  EXPECT_EQ((*got)->flows[0].destination.ipAddress, "203.0.113.7");

  auto blocked = await([&](SnapshotCompletion c) {
    client->updateBlock("/opt/example/bin/tool", true, std::nullopt, std::nullopt, false, c);
  });
  ASSERT_TRUE(blocked.ok()) << errorCode(blocked.error()) << " " << errorDetail(blocked.error());
  ASSERT_EQ(blocked->blockedPrograms.size(), 1u);
  EXPECT_EQ(blocked->blockedPrograms[0].executablePath, "/opt/example/bin/tool");
}

TEST_F(RealCore, ASecondStartOpensTheSameDatabase) {
  const NetworkFlow flow = liveFlow();
  client->ingest(flow, nullptr);
  // Takes the ingest past its one-second delay before the client closes.
  advance(1s);
  // The first client is gone and its queue drained before a second one opens the same database.
  client.reset();
  pump();
  NoltCoreClient::Environment env;
  env.main = mainExecutor;
  env.core = coreExecutor;
  auto again = NoltCoreClient::create(std::move(env));
  ASSERT_TRUE(again.ok());
  client = std::move(*again);
  auto snapshot = await([&](SnapshotCompletion c) { client->snapshot(c); });
  ASSERT_TRUE(snapshot.ok());
  ASSERT_EQ(snapshot->flows.size(), 1u);
  EXPECT_EQ(snapshot->flows[0].id, flow.id);
}

TEST_F(RealCore, InstallsADownloadedDatabaseOnlyOfItsKind) {
  const std::filesystem::path city = std::filesystem::path(NOLT_TESTDATA_DIR) / "GeoIP2-City-Test.mmdb";
  std::ifstream in(city, std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration.
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto gz = home.path() / "city.mmdb.gz";
  gzFile out = gzopen(gz.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(gzwrite(out, bytes.data(), static_cast<unsigned>(bytes.size())), static_cast<int>(bytes.size()));
  // Closing flushes the remaining data and writes the gzip trailer, so it has to precede the
  // installs.
  gzclose(out);
  // A city database offered as an ASN one is refused, and nothing may be left at the target path.
  auto wrong = NoltCoreClient::installGeoipGzip(gz, home.path() / "asn.mmdb", LocationDatabaseKind::asn);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(errorCode(wrong.error()), "geoip.wrong_database_type");
  EXPECT_FALSE(std::filesystem::exists(home.path() / "asn.mmdb"));
  auto installed = NoltCoreClient::installGeoipGzip(gz, home.path() / "city.mmdb", LocationDatabaseKind::city);
  ASSERT_TRUE(installed.ok()) << errorCode(installed.error()) << " " << errorDetail(installed.error());
  auto epoch = NoltCoreClient::geoipBuildEpoch(city, LocationDatabaseKind::city);
  ASSERT_TRUE(epoch.ok());
  // A successful install returns the build epoch, here compared with the one read from the
  // uncompressed original.
  EXPECT_EQ(*installed, *epoch);
}

TEST_F(RealCore, DatabaseLimitIsChecked) {
  // 9 << 20 is 9437184 bytes and is refused; 10 << 20, or 10485760, is accepted.
  auto refused = await([&](SnapshotCompletion c) { client->setDatabaseLimit(9ull << 20, c); });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(errorCode(refused.error()), "core.invalid_storage_limit");
  auto accepted = await([&](SnapshotCompletion c) { client->setDatabaseLimit(10ull << 20, c); });
  EXPECT_TRUE(accepted.ok()) << errorCode(accepted.error());
}

TEST_F(RealCore, LooksUpAddressesInTheTestDatabases) {
  const std::filesystem::path data = NOLT_TESTDATA_DIR;
  // The result has two layers: the outer one fails on bad input, while the inner optional is empty
  // when no record is found.
  auto lookup = [&](const std::string& address) {
    std::optional<AppResult<std::optional<IPGeolocation>>> got;
    client->lookup(address, [&](auto r) { got = std::move(r); });
    pump();
    EXPECT_TRUE(got.has_value());
    return std::move(*got);
  };
  auto before = lookup("214.78.120.1");
  ASSERT_TRUE(before.ok());
  EXPECT_FALSE(before->has_value()) << "no databases open yet";

  std::optional<AppResult<void>> opened;
  // The order matters: city first, then ASN. The swapped pair further down is refused.
  client->openGeoip({data / "GeoIP2-City-Test.mmdb", data / "GeoLite2-ASN-Test.mmdb"},
                    [&](AppResult<void> r) { opened = std::move(r); });
  pump();
  ASSERT_TRUE(opened.has_value());
  ASSERT_TRUE(opened->ok()) << errorCode(opened->error()) << " " << errorDetail(opened->error());

  setCurrentUILanguage(UILanguage::english);
  auto city = lookup("214.78.120.1");
  auto asn = lookup("1.128.0.1");
  auto nothing = lookup("192.0.2.1");
  auto invalid = lookup("example.com");
  // Restored before the assertions, since a failed ASSERT leaves the test at once and would carry
  // English into later tests.
  setCurrentUILanguage(UILanguage::simplifiedChinese);
  ASSERT_TRUE(city.ok() && city->has_value());
  EXPECT_EQ((*city)->city, "San Diego");
  EXPECT_EQ((*city)->countryCode, "US");
  ASSERT_TRUE(asn.ok() && asn->has_value());
  EXPECT_EQ((*asn)->autonomousSystemNumber, "AS1221");
  // An address absent from both databases is a success without a value, whereas a host name is an
  // error.
  ASSERT_TRUE(nothing.ok());
  EXPECT_FALSE(nothing->has_value());
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(errorCode(invalid.error()), "schema.invalid_ip");

  std::optional<AppResult<void>> wrong;
  client->openGeoip({data / "GeoLite2-ASN-Test.mmdb", data / "GeoIP2-City-Test.mmdb"},
                    [&](AppResult<void> r) { wrong = std::move(r); });
  pump();
  ASSERT_TRUE(wrong.has_value() && !wrong->ok());
  EXPECT_EQ(errorCode(wrong->error()), "geoip.wrong_database_type");

  auto epoch = NoltCoreClient::geoipBuildEpoch(data / "GeoIP2-City-Test.mmdb", LocationDatabaseKind::city);
  ASSERT_TRUE(epoch.ok()) << errorCode(epoch.error());
  EXPECT_GT(*epoch, 0u);
  auto wrongKind = NoltCoreClient::geoipBuildEpoch(data / "GeoIP2-City-Test.mmdb", LocationDatabaseKind::asn);
  ASSERT_FALSE(wrongKind.ok());
  // rfind with position 0 can match only at the start, so this accepts any code beginning with
  // "geoip.".
  EXPECT_EQ(errorCode(wrongKind.error()).rfind("geoip.", 0), 0u);
}

}  // namespace
}  // namespace nolt_app
