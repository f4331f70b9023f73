// The view model with the real IP-location updater behind its client: a
// loopback download service, fake database operations, the core faked.

#include "app/ui/program/location_updater_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/clients/location/location_test_support.h"
#include "app/model/ui_language.h"
#include "app/viewmodel/view_model_fakes.h"

namespace nolt_app {
namespace {

using namespace std::chrono_literals;
using UpdateKind = LocationUpdateStatus::Kind;
namespace fs = std::filesystem;

// Seconds since the epoch, 4 January 2025 in UTC, which is why the shipped pair reads as month
// "2025-01".
constexpr std::uint64_t kJan2025 = 1736000000;
// Milliseconds, unlike the constant above: 3 March 2025 in UTC. A check therefore asks for 2025-03
// first and then for 2025-02.
constexpr std::int64_t kMarch2025Ms = 1741000000'000;

// Joins the download service and folders of the updater fixture with the view model harness. The
// client posts its answers to h.main, so they reach the view model while a test pumps, on the
// test's own thread.
struct JoinedUpdater : location::testing::Updater {
  testing::ViewModelHarness h;
  std::vector<LocationDatabaseFiles> opened;

  void SetUp() override {
    Updater::SetUp();
    shipped(kJan2025);
    h.clock.setWallMs(kMarch2025Ms);
    h.updaterInUse =
        std::make_shared<LocationUpdaterClient>(std::shared_ptr<location::LocationDatabaseUpdater>(updater()), h.main);
  }
  void TearDown() override {
    // The view model goes first, then the client it was using. The pump afterwards runs answers
    // already posted to the main executor, before the base fixture tears down what is beneath
    // them.
    h.vm.reset();
    h.updaterInUse.reset();  // its folder work ends before the folders go
    h.pump();
    Updater::TearDown();
  }

  // Pumps the main executor until `done` holds, the updater working meanwhile
  // on its own threads.
  bool pumpUntil(const std::function<bool()>& done) {
    // Up to 2,000 rounds with a sleep of 5 ms give the updater at least 10 seconds. A condition
    // that already holds returns after one pump, without sleeping.
    for (int i = 0; i < 2'000; ++i) {
      h.pump();
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    // Giving up with false lets the caller's ASSERT_TRUE fail the test instead of hanging it.
    return false;
  }
  // Answers every core open as `opens` succeeds, until the update settles.
  bool settle() {
    // Needs a status that is still idle or checking when it starts: an outcome left from an
    // earlier check would count as settled at once.
    return pumpUntil([this] {
      while (!h.core->geoipOpens.empty()) {
        // Taken out of the queue before it is called, since the call may lead to another open
        // being queued.
        auto open = std::move(h.core->geoipOpens.front());
        h.core->geoipOpens.pop_front();
        open(AppResult<void>());
      }
      const auto kind = h.vm->locationUpdate().kind;
      return kind != UpdateKind::idle && kind != UpdateKind::checking;
    });
  }
  void openShipped() {
    // A failed ASSERT here leaves this helper alone; the calling test goes on.
    ASSERT_TRUE(pumpUntil([this] { return !h.core->geoipOpens.empty(); }));
    auto open = std::move(h.core->geoipOpens.front());
    h.core->geoipOpens.pop_front();
    open(AppResult<void>());
    h.pump();
    ASSERT_TRUE(h.vm->locationData());
    EXPECT_TRUE(h.vm->locationData()->bundled);
    EXPECT_EQ(h.vm->locationData()->month, "2025-01");
    EXPECT_EQ(h.vm->locationData()->files.city, resources / "dbip-city-lite.mmdb");
  }
};

// Each case runs a whole life of the view model: start on the shipped pair, check by hand,
// compare, and for an update start again on the installed files.
TEST_F(JoinedUpdater, ManualChecksShowTheirOutcome) {
  struct Case {
    const char* name;
    std::function<void(JoinedUpdater&)> serve;
    LocationUpdateStatus expected;
    std::optional<std::string> monthInUse;
  };
  // An unpublished month is no error: with nothing served the check ends as up to date, while a
  // 500 for March ends as failed. After a failure January stays in use.
  const Case cases[] = {
      {"this month published", [](JoinedUpdater& t) { t.publish("2025-03"); }, LocationUpdateStatus::updated("2025-03"),
       "2025-03"},
      {"only last month published", [](JoinedUpdater& t) { t.publish("2025-02"); },
       LocationUpdateStatus::updated("2025-02"), "2025-02"},
      {"nothing newer", [](JoinedUpdater&) {}, LocationUpdateStatus::of(UpdateKind::upToDate), "2025-01"},
      {"service fails", [](JoinedUpdater& t) { t.publish("2025-03", 500); },
       LocationUpdateStatus::failed(fillPlaceholders(localizedText("DB-IP 返回 HTTP %@。"), {500})), "2025-01"},
      {"not a database",
       [](JoinedUpdater& t) {
         t.answers["/free/dbip-city-lite-2025-03.mmdb.gz"] = {200, "garbage"};
       },
       LocationUpdateStatus::failed("geoip.invalid_archive: bad"), "2025-01"},
  };
  // With automatic checks on, the first tick would start a check of its own and mix its requests
  // and outcome with the manual one.
  h.defaults->setBool("ipLocationAutoUpdate", false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu);
      // Otherwise the March files of the first case would still be served in "nothing newer".
      answers.clear();
      requests.clear();
    }
    // A pair installed by the case before would be opened at start, and openShipped() expects the
    // bundled one.
    fs::remove_all(downloads);
    // A time left by an earlier case would spoil the expectation below that a failed check records
    // none.
    h.defaults->remove("ipLocationLastChecked");
    c.serve(*this);
    h.make();
    openShipped();
    h.vm->updateLocationDatabasesNow();
    // The status changes within the call itself, before anything is pumped.
    EXPECT_EQ(h.vm->locationUpdate().kind, UpdateKind::checking);
    ASSERT_TRUE(settle());
    EXPECT_EQ(h.vm->locationUpdate(), c.expected) << h.vm->locationUpdate().text;
    ASSERT_TRUE(h.vm->locationData());
    EXPECT_EQ(h.vm->locationData()->month, c.monthInUse);
    EXPECT_EQ(h.vm->locationLastChecked().has_value(), c.expected.kind != UpdateKind::failed);
    // The pruning after an install leaves the installed pair alone.
    ASSERT_TRUE(pumpUntil([this] { return noDownloadLeft(); }));
    // For an updated status the text is the month, so it also gives the names of the installed
    // files.
    if (c.expected.kind == UpdateKind::updated) {
      EXPECT_EQ(h.vm->locationData()->files.asn,
                downloads / location::downloadedFileName(LocationDatabaseKind::asn, c.expected.text));
      h.vm.reset();
      h.pump();
      // A fresh start opens the installed pair, not the shipped one.
      h.make();
      ASSERT_TRUE(pumpUntil([this] { return !h.core->geoipOpens.empty(); }));
      EXPECT_EQ(h.core->openedFiles.back().city,
                downloads / location::downloadedFileName(LocationDatabaseKind::city, c.expected.text));
      h.core->geoipOpens.clear();
    }
    h.vm.reset();
    h.pump();
    // Leftover opens would satisfy the next case's wait before its own view model had asked for
    // anything.
    h.core->openedFiles.clear();
    h.core->geoipOpens.clear();
  }
}

TEST_F(JoinedUpdater, AutomaticChecksRunAtStartAndDaily) {
  h.make();
  openShipped();
  // Never checked: the first tick checks at once, and nothing newer is out.
  ASSERT_TRUE(settle());
  EXPECT_EQ(h.vm->locationUpdate(), LocationUpdateStatus::of(UpdateKind::upToDate));
  // Newest month first, stopping before January, the month already in use.
  EXPECT_EQ(paths(),
            (std::vector<std::string>{"/free/dbip-city-lite-2025-03.mmdb.gz", "/free/dbip-city-lite-2025-02.mmdb.gz"}));

  // The next day's tick finds the new month.
  publish("2025-03");
  // The wall clock moves before the executor's timers, so a tick that fires sees the new time. 23
  // hours must not start a check; one more makes the full day.
  h.clock.advance(std::chrono::duration_cast<std::chrono::milliseconds>(23h).count());
  h.main->advance(23h);
  EXPECT_EQ(h.vm->locationUpdate(), LocationUpdateStatus::of(UpdateKind::upToDate)) << "not yet a day";
  h.clock.advance(std::chrono::duration_cast<std::chrono::milliseconds>(1h).count());
  h.main->advance(1h);
  // settle() would return at once here, as the status still says up to date from the first check.
  // This waits for the update itself.
  ASSERT_TRUE(pumpUntil([this] {
    while (!h.core->geoipOpens.empty()) {
      auto open = std::move(h.core->geoipOpens.front());
      h.core->geoipOpens.pop_front();
      open(AppResult<void>());
    }
    return h.vm->locationUpdate().kind == UpdateKind::updated;
  }));
  EXPECT_EQ(h.vm->locationUpdate(), LocationUpdateStatus::updated("2025-03"));
  EXPECT_EQ(h.vm->locationData()->month, "2025-03");
}

// The client's queued work shares ownership of the updater, so dropping the view model doesn't
// stop a check already asked for.
TEST_F(JoinedUpdater, AnAnswerAfterTheViewModelIsGoneDoesNothing) {
  h.defaults->setBool("ipLocationAutoUpdate", false);
  publish("2025-03");
  h.make();
  openShipped();
  h.vm->updateLocationDatabasesNow();
  h.vm.reset();
  // The check still runs to its end; its answer finds nobody.
  ASSERT_TRUE(pumpUntil([this] { return paths().size() == 2 && noDownloadLeft(); }))
      << ::testing::PrintToString(paths()) << ::testing::PrintToString(names());
  // About 100 ms more of pumping gives a late answer time to arrive. Had it reached a view model,
  // the new pair would show up as a core open.
  for (int i = 0; i < 20; ++i) {
    h.pump();
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(h.core->geoipOpens.empty());
}

}  // namespace
}  // namespace nolt_app
