// Offline IP location in the view model.

#include <gtest/gtest.h>

#include "app/model/ui_language.h"
#include "app/viewmodel/dashboard_view_model.h"
#include "app/viewmodel/view_model_fakes.h"

namespace nolt_app {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using DbKind = LocationDatabaseState::Kind;
using UpdateKind = LocationUpdateStatus::Kind;

// The country defaults to "DE", the code the tests later look for in countryCode; the other fields
// are the same for each address.
IPGeolocation located(std::string address, std::string country = "DE") {
  IPGeolocation g;
  g.ipAddress = std::move(address);
  g.countryCode = std::move(country);
  g.autonomousSystemNumber = "AS64500";
  g.source = "test";
  return g;
}

CoreSnapshotProjection snapshotOf(std::vector<NetworkFlow> flows) {
  CoreSnapshotProjection s;
  s.flows = std::move(flows);
  return s;
}

// A harness whose databases opened and whose automatic checks are off.
struct Located : ViewModelHarness {
  // The setting is written before make(), so the view model starts with automatic checks already
  // off and any update in the list comes from a test's own call.
  Located() {
    defaults->setBool("ipLocationAutoUpdate", false);
    make();
    openDatabases();
  }
  // Answers held lookups from the front until none is left. The pump after each answer lets the
  // view model queue its next lookup, so addresses that were still waiting when the loop began are
  // answered too. Returning nullopt from f stands for an address without a location.
  void answerAll(const std::function<std::optional<IPGeolocation>(const std::string&)>& f) {
    while (!geolocation->held.empty()) {
      const std::string address = geolocation->held.front().first;
      geolocation->answer(f(address));
      pump();
    }
  }
};

// Five flows have destinations that must not be looked up: private, loopback, link-local, a
// documentation address and one whose context says private network. They come first in the
// snapshot, so the single entry in asked shows that they were skipped and not merely delayed.
TEST(IpLocation, QueuesOnlyPublicAddressesOnce) {
  Located h;
  auto& vm = *h.vm;
  auto contextual = makeFlow(5, "A", "203.0.113.50");
  contextual.destinationContext = DestinationContext{};
  contextual.destinationContext->addressScope = DestinationContext::AddressScope::privateNetwork;
  std::vector<NetworkFlow> flows = {makeFlow(1, "A", "10.0.0.1"), makeFlow(2, "A", "127.0.0.1"),
                                    makeFlow(3, "A", "169.254.1.1"), makeFlow(4, "A", "192.0.2.1"), contextual};
  // Ten flows share one address: one lookup must fill in all ten, which is why withLocation
  // reaches 10 while asked holds one entry.
  for (int i = 0; i < 10; ++i) flows.push_back(makeFlow(10 + i, "B", "8.8.8.8"));
  vm.applySnapshot(snapshotOf(flows));
  h.pump();
  EXPECT_EQ(h.geolocation->asked, std::vector<std::string>{"8.8.8.8"});
  h.answerAll([](const std::string& a) { return located(a); });
  int withLocation = 0;
  for (const auto& f : vm.flows()) withLocation += f.destination.geolocation.has_value();
  EXPECT_EQ(withLocation, 10);
  EXPECT_EQ(vm.flows().back().destination.countryCode, "DE");

  // Answered or not, an address is never asked again.
  vm.applySnapshot(snapshotOf({makeFlow(1, "B", "8.8.8.8"), makeFlow(2, "B", "1.1.1.1")}));
  h.pump();
  h.answerAll([](const std::string&) { return std::nullopt; });
  vm.applySnapshot(snapshotOf({makeFlow(1, "B", "8.8.8.8"), makeFlow(2, "B", "1.1.1.1")}));
  h.pump();
  EXPECT_EQ(h.geolocation->asked, (std::vector<std::string>{"8.8.8.8", "1.1.1.1"}));
  EXPECT_TRUE(vm.flows()[0].destination.geolocation.has_value()) << "from the cache";
}

// 300 addresses make one batch of 256 and one of 44, so flowsChanged is expected twice and not
// once for each address.
TEST(IpLocation, LooksUpInBatchesOf256AndRepublishesAfterEach) {
  Located h;
  auto& vm = *h.vm;
  std::vector<NetworkFlow> flows;
  for (int i = 0; i < 300; ++i) {
    flows.push_back(makeFlow(i, "A", "8.8." + std::to_string(i / 250) + "." + std::to_string(i % 250)));
  }
  vm.applySnapshot(snapshotOf(flows));
  h.pump();
  int flowsNotified = 0;
  // Connected only after the snapshot was applied and pumped, so the count covers just the
  // notifications caused by lookups.
  QObject::connect(&vm, &DashboardViewModel::flowsChanged, [&] { ++flowsNotified; });
  // There is no pump here: within a batch each answer leads straight to the next lookup, with one
  // held at a time. The 256th answer ends the batch and publishes it; the next batch starts with
  // the pump below.
  for (int i = 0; i < 256; ++i) {
    ASSERT_EQ(h.geolocation->held.size(), 1u);
    h.geolocation->answer(located(h.geolocation->held.front().first));
  }
  EXPECT_EQ(flowsNotified, 1);
  h.pump();
  h.answerAll([](const std::string& a) { return located(a); });
  EXPECT_EQ(flowsNotified, 2);
  EXPECT_EQ(h.geolocation->asked.size(), 300u);
}

TEST(IpLocation, StopDuringABatchDropsItsAnswersAndReleasesItsAddresses) {
  Located h;
  auto& vm = *h.vm;
  vm.applySnapshot(snapshotOf({makeFlow(1, "A", "8.8.8.8")}));
  h.pump();
  h.answerAll([](const std::string& a) { return located(a); });

  vm.applySnapshot(snapshotOf({makeFlow(1, "A", "8.8.8.8"), makeFlow(2, "A", "9.9.9.9"), makeFlow(3, "A", "1.1.1.1")}));
  h.pump();
  ASSERT_EQ(h.geolocation->held.size(), 1u);
  vm.stopMonitoring();
  h.answerAll([](const std::string& a) { return located(a); });
  EXPECT_FALSE(vm.flows()[1].destination.geolocation.has_value());
  EXPECT_TRUE(vm.flows()[0].destination.geolocation.has_value()) << "earlier batches stay cached";
  // An address left in this set would not be asked again, and the second snapshot below could
  // never get its location.
  EXPECT_FALSE(vm.requestedIPAddresses().contains("9.9.9.9"));

  vm.applySnapshot(snapshotOf({makeFlow(1, "A", "8.8.8.8"), makeFlow(2, "A", "9.9.9.9"), makeFlow(3, "A", "1.1.1.1")}));
  h.pump();
  h.answerAll([](const std::string& a) { return located(a); });
  EXPECT_TRUE(vm.flows()[1].destination.geolocation.has_value());
  EXPECT_TRUE(vm.flows()[2].destination.geolocation.has_value());
}

// The snapshot arrives before the databases are open. Its address has to be picked up by the
// opening itself, as no later snapshot is applied.
TEST(IpLocation, NothingIsQueuedBeforeTheDatabasesOpen) {
  ViewModelHarness h;
  h.defaults->setBool("ipLocationAutoUpdate", false);
  auto& vm = h.make();
  vm.applySnapshot(snapshotOf({makeFlow(1, "A", "8.8.8.8")}));
  h.pump();
  EXPECT_TRUE(h.geolocation->asked.empty());
  h.openDatabases();
  EXPECT_EQ(vm.locationDatabase().kind, DbKind::available);
  EXPECT_EQ(vm.locationData(), makePair("2025-06"));
  EXPECT_EQ(h.geolocation->asked, std::vector<std::string>{"8.8.8.8"});
}

TEST(IpLocation, StartUpOpenOutcomes) {
  {
    ViewModelHarness h;
    h.defaults->setBool("ipLocationAutoUpdate", false);
    auto& vm = h.make();
    h.pump();
    // No installed pair is reported, so there is nothing for the core to open and the state
    // becomes missing.
    h.updater->currentRequests.front()(std::nullopt);
    EXPECT_EQ(vm.locationDatabase().kind, DbKind::missing);
  }
  {
    // The automatic setting is left untouched here. A pair is installed but the core refuses it:
    // the error's message ends up in the state, and the check still follows the failed open.
    ViewModelHarness h;
    auto& vm = h.make();
    h.pump();
    h.updater->currentRequests.front()(makePair("2025-01"));
    h.core->geoipOpens.front()(AppResult<void>(nolt_shared::err(AppError(CoreFailure{"geoip.bad", "corrupt"}))));
    EXPECT_EQ(vm.locationDatabase(), LocationDatabaseState::failed("corrupt"));
    h.pump();
    EXPECT_EQ(h.updater->updates.size(), 1u) << "the automatic check follows the open";
  }
  {
    // Without an updater nobody can be asked for a pair, so the state is missing as soon as make()
    // returns, without a pump.
    ViewModelHarness h;
    h.withUpdater = false;
    EXPECT_EQ(h.make().locationDatabase().kind, DbKind::missing);
  }
}

TEST(IpLocation, AnInstalledMonthReplacesEveryLocation) {
  Located h;
  auto& vm = *h.vm;
  vm.applySnapshot(snapshotOf({makeFlow(1, "A", "8.8.8.8")}));
  h.pump();
  h.answerAll([](const std::string& a) { return located(a, "DE"); });
  ASSERT_TRUE(vm.flows()[0].destination.geolocation.has_value());

  vm.updateLocationDatabasesNow();
  EXPECT_EQ(vm.locationUpdate().kind, UpdateKind::checking);
  // Called again while the status is still checking; this must not start a second update.
  vm.updateLocationDatabasesNow();
  h.pump();
  ASSERT_EQ(h.updater->updates.size(), 1u) << "a second check waits for the first";
  EXPECT_EQ(h.updater->updates[0].month, "2025-06");
  // An install runs in two steps: the updater reports the new pair, then the core has to open it.
  // The status turns to updated only after that open succeeds.
  h.updater->updates[0].completion(LocationCheckOutcome(LocationCheckInstalled{makePair("2025-07")}));
  ASSERT_EQ(h.core->geoipOpens.size(), 1u);
  h.core->geoipOpens.front()(AppResult<void>());
  h.pump();
  EXPECT_EQ(vm.locationUpdate(), LocationUpdateStatus::updated("2025-07"));
  EXPECT_FALSE(vm.flows()[0].destination.geolocation.has_value());
  EXPECT_EQ(vm.flows()[0].destination.countryCode, "DE") << "kept until the new answer";
  EXPECT_EQ(vm.geolocationsByIPAddress().size(), 0u);
  // The same address appears twice: the new month empties the cache and also releases addresses
  // already asked.
  EXPECT_EQ(h.geolocation->asked, (std::vector<std::string>{"8.8.8.8", "8.8.8.8"}));
  ASSERT_EQ(h.updater->removed.size(), 2u);
  EXPECT_EQ(h.updater->removed.back(), makePair("2025-07"));
  EXPECT_TRUE(vm.locationLastChecked().has_value());
  EXPECT_EQ(h.defaults->dateValue("ipLocationLastChecked"), vm.locationLastChecked());
}

// The checked column separates a check from its result. A 404 leaves no check time, while an
// installed pair that cannot be opened for lack of a core still records one, although its status
// is failed.
TEST(IpLocation, CheckOutcomes) {
  struct Case {
    const char* name;
    bool withCore;
    std::function<AppResult<LocationCheckOutcome>()> outcome;
    LocationUpdateStatus expected;
    bool checked;
  };
  const std::string noCore = localizedText("本地 Nolt Core 不可用。");
  const Case cases[] = {
      {"up to date", true, [] { return AppResult<LocationCheckOutcome>(LocationCheckUpToDate{}); },
       LocationUpdateStatus::of(UpdateKind::upToDate), true},
      {"failed", true,
       [] {
         return AppResult<LocationCheckOutcome>(nolt_shared::err(AppError(PlatformError{"http", 404, "not found"})));
       },
       LocationUpdateStatus::failed("not found"), false},
      {"installed without a core", false,
       [] { return AppResult<LocationCheckOutcome>(LocationCheckInstalled{makePair("2025-07")}); },
       LocationUpdateStatus::failed(noCore), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ViewModelHarness h;
    h.defaults->setBool("ipLocationAutoUpdate", false);
    auto& vm = h.make(c.withCore);
    if (c.withCore) {
      h.openDatabases();
    } else {
      // Without a core the databases are missing, which still allows a check.
      ASSERT_EQ(vm.locationDatabase().kind, DbKind::missing);
    }
    vm.updateLocationDatabasesNow();
    h.pump();
    ASSERT_EQ(h.updater->updates.size(), 1u);
    h.updater->updates[0].completion(c.outcome());
    EXPECT_EQ(vm.locationUpdate(), c.expected);
    EXPECT_EQ(vm.locationLastChecked().has_value(), c.checked);
  }
}

// A check is due 24 hours after the last one, so 23 hours ago leaves 1 hour to wait. A date 5
// hours ahead counts as due at once; taken literally it would hold checks back for 29 hours.
TEST(IpLocation, AutomaticChecksRunDailyWithinTheHour) {
  struct Case {
    const char* name;
    std::optional<std::chrono::hours> lastCheckedAgo;  // negative: in the future
    std::chrono::hours firstCheckAfter;
  };
  const Case cases[] = {
      {"never checked", std::nullopt, 0h},
      {"23 hours ago", 23h, 1h},
      {"in the future", -5h, 0h},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ViewModelHarness h;
    if (c.lastCheckedAgo) {
      // Subtracting a negative age moves the date forward: minus -5h is five hours from now.
      h.defaults->setDate("ipLocationLastChecked",
                          Timestamp(std::chrono::milliseconds(h.clock.wallMs())) - *c.lastCheckedAgo);
    }
    h.make();
    h.openDatabases();
    if (c.firstCheckAfter > 0h) {
      EXPECT_TRUE(h.updater->updates.empty());
      // The wall clock and the main queue's timers are separate fakes, so both must move by the
      // same time for the waiting check to run.
      h.clock.advance(std::chrono::duration_cast<std::chrono::milliseconds>(c.firstCheckAfter).count());
      h.main->sleep(c.firstCheckAfter);
      h.pump();
    }
    EXPECT_EQ(h.updater->updates.size(), 1u);
  }
}

TEST(IpLocation, SwitchingAutomaticUpdatesOffStopsTheLoop) {
  ViewModelHarness h;
  auto& vm = h.make();
  h.openDatabases();
  ASSERT_EQ(h.updater->updates.size(), 1u);
  h.updater->updates[0].completion(LocationCheckOutcome(LocationCheckUpToDate{}));
  vm.setLocationAutoUpdate(false);
  EXPECT_EQ(h.defaults->boolValue("ipLocationAutoUpdate"), false);
  // Two days pass on both fakes, long enough for a daily check if the loop were still running.
  // Switching back on then finds the last check overdue and starts one without further waiting.
  h.clock.advance(48 * 3'600'000);
  h.main->advance(48h);
  EXPECT_EQ(h.updater->updates.size(), 1u);
  vm.setLocationAutoUpdate(true);
  h.pump();
  EXPECT_EQ(h.updater->updates.size(), 2u);
}

TEST(IpLocation, LookupsAndChecksAnsweredAfterTheViewModelIsGoneDoNothing) {
  Located h;
  h.vm->applySnapshot(snapshotOf({makeFlow(1, "A", "8.8.8.8")}));
  h.pump();
  h.vm->updateLocationDatabasesNow();
  h.pump();
  ASSERT_EQ(h.geolocation->held.size(), 1u);
  ASSERT_EQ(h.updater->updates.size(), 1u);
  // A lookup and a check are both pending when the view model is destroyed. Their callbacks stay
  // with the fakes and run afterwards, so they must neither reach the core nor write the check
  // time.
  h.vm.reset();
  h.geolocation->answer(located("8.8.8.8"));
  h.updater->updates[0].completion(LocationCheckOutcome(LocationCheckInstalled{makePair("2025-07")}));
  h.pump();
  EXPECT_TRUE(h.core->geoipOpens.empty());
  EXPECT_FALSE(h.defaults->dateValue("ipLocationLastChecked").has_value());
}

}  // namespace
}  // namespace nolt_app
