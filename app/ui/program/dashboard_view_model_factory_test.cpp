#include "app/ui/program/dashboard_view_model_factory.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <unistd.h>

#include "app/viewmodel/view_model_fakes.h"
#include "platform/ipc/ipc_test_support.h"

namespace nolt_app {
namespace {

TEST(DashboardFactory, AFailedCoreLeavesItsDescriptionAsTheInitializationError) {
  auto main = std::make_shared<ManualExecutor>("main");
  DashboardEnvironment environment;
  environment.main = main;
  environment.activity = std::make_shared<testing::FakeActivity>();
  // The function is set but returns no folder, which makes the core fail and leaves the location
  // updater out. A null function would pick the user's own data folder instead.
  environment.dataLocation = [] { return std::optional<std::string>(); };
  environment.defaults = std::make_shared<nolt_platform::MemoryUserDefaults>();
  auto collaborators = makeDashboardCollaborators(std::move(environment));
  ASSERT_FALSE(collaborators.coreClient);
  auto vm = std::make_unique<DashboardViewModel>(std::move(collaborators));
  ASSERT_TRUE(vm->coreInitializationError().has_value());
  EXPECT_NE(vm->coreInitializationError()->find("app.no_application_support"), std::string::npos);
  vm->refresh();
  EXPECT_EQ(vm->monitoringStatus(), MonitoringStatus::unavailable(*vm->coreInitializationError()));
  EXPECT_EQ(vm->locationDatabase().kind, LocationDatabaseState::Kind::missing);
  // Starting must not move the status away from unavailable when there is no core.
  vm->startMonitoring();
  EXPECT_EQ(vm->monitoringStatus().kind(), MonitoringStatus::Kind::unavailable);
  // The view model goes before the executor is pumped, so work it left queued runs without it and
  // has to cope with that.
  vm.reset();
  main->runPending();
}

// A stand-in helper installed in `prefix` that answers every call after `delayMs`.
HelperClientConfig slowHelper(nolt_platform::ipc::testing::TempPrefix& prefix, int delayMs) {
  HelperClientConfig config;
  config.helperPath = prefix.install(NOLT_FAKE_HELPER, "libexec/nolt/nolt-inventory-helper");
  config.requirement = nolt_shared::PeerRequirement{"org.nolt.inventory-helper", config.helperPath};
  // Far above the 600 ms delay used below, so a missing reply cannot be blamed on the call's own
  // time-out.
  config.fingerprintTimeout = std::chrono::seconds(10);
  config.environment = {"FAKE_HELPER_MODE=digests", "FAKE_HELPER_DELAY_MS=" + std::to_string(delayMs)};
  return config;
}

TEST(DashboardFactory, TheSchedulersStopLeavesAFingerprintCallInFlightAnswered) {
  nolt_platform::ipc::testing::TempPrefix prefix;
  // The helper answers after 600 ms and the stop comes about 150 ms after the call begins, which
  // leaves some 450 ms in which the call is still open.
  auto owners = makeHelperOwners(slowHelper(prefix, 600));
  std::optional<nolt::macos::v1::BinaryFingerprintReply> reply;
  std::atomic<bool> called = false;
  std::thread call([&] {
    // Set before the call, so it shows only that the thread is about to call; the sleep after the
    // loop gives the request time to reach the helper.
    called = true;
    reply = owners.fingerprinter->fingerprintExecutables({"/usr/bin/true"}, false, false);
  });
  while (!called) std::this_thread::yield();
  // The stop drops the scheduler's connection while the helper is still answering.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  owners.inventory->stop();
  // reply is a plain variable written by the other thread, so it may be read only after the join.
  call.join();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->digests_size(), 1);
}

TEST(DashboardFactory, AnInventoryTimeOutLeavesAFingerprintCallInFlightAnswered) {
  nolt_platform::ipc::testing::TempPrefix prefix;
  // The helper answers only once this file exists, so the time-out surely
  // falls while the fingerprint call waits, however slow the machine is.
  const std::filesystem::path release =
      std::filesystem::temp_directory_path() / ("nolt-helper-release-" + std::to_string(::getpid()));
  // A file left behind by an earlier process with the same id would let the helper answer at once.
  std::filesystem::remove(release);
  HelperClientConfig config = slowHelper(prefix, 0);
  config.environment.push_back("FAKE_HELPER_RELEASE_FILE=" + release.string());
  // The wait for the inventory below lasts about 20 s at most (2000 rounds of 10 ms). With 30 s
  // allowed, the fingerprint call is still open when the release file is written, while the
  // inventory gives up after 100 ms.
  config.fingerprintTimeout = std::chrono::seconds(30);
  config.inventoryTimeout = std::chrono::milliseconds(100);
  auto owners = makeHelperOwners(config);
  std::optional<nolt::macos::v1::BinaryFingerprintReply> reply;
  std::atomic<bool> called = false;
  std::atomic<bool> answered = false;
  std::thread call([&] {
    called = true;
    reply = owners.fingerprinter->fingerprintExecutables({"/usr/bin/true"}, false, false);
    // Set after reply, so as long as it is false the call has not been seen to return.
    answered = true;
  });
  while (!called) std::this_thread::yield();
  // The helper's inventory of launch items times out, which drops the
  // inventory's connection; the section is then collected without it.
  std::atomic<bool> timedOut = false;
  std::atomic<bool> timedOutWhileCalling = false;
  owners.inventory->start([&](std::string bytes) {
    nolt::v1::ObservationEnvelope envelope;
    // Envelopes without launch items say nothing about the time-out and are skipped. The first one
    // that has them shows that the collector went on without the helper.
    if (!envelope.ParseFromString(bytes) || !envelope.host_inventory().has_launch_items()) return;
    // Written before timedOut, so whoever sees timedOut set also finds this value in place.
    timedOutWhileCalling = !answered;
    timedOut = true;
  });
  for (int i = 0; i < 2000 && !timedOut; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  { std::ofstream(release.string()) << "go"; }
  call.join();
  owners.inventory->stop();
  // Removed before the assertions, because a failing ASSERT leaves the test at once and would
  // leave the file behind.
  std::filesystem::remove(release);
  ASSERT_TRUE(timedOut) << "the inventory never timed out";
  EXPECT_TRUE(timedOutWhileCalling) << "the time-out came after the call; nothing was shown";
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->digests_size(), 1);
}

TEST(DashboardFactory, ARealCoreInAFreshDataFolder) {
  // The bus clients run their own threads under the application object.
  int argc = 1;
  char name[] = "nolt_app_viewmodel_test";
  char* argv[] = {name, nullptr};
  // Qt allows one application object per process, so one is made only if no other exists.
  // QCoreApplication refers to argc and argv for its whole life, which is why they are declared
  // before it.
  std::optional<QCoreApplication> application;
  if (!QCoreApplication::instance()) application.emplace(argc, argv);
  const auto folder = std::filesystem::temp_directory_path() / ("nolt-vm-factory-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  auto main = std::make_shared<ManualExecutor>("main");
  {
    DashboardEnvironment environment;
    environment.main = main;
    environment.activity = std::make_shared<testing::FakeActivity>();
    environment.dataLocation = [folder] { return std::optional<std::string>(folder.string()); };
    environment.defaults = std::make_shared<nolt_platform::MemoryUserDefaults>();
    // No daemon, no buses: the real clients must end up unavailable.
    environment.daemonConfigPath = (folder / "no-such.conf").string();
    environment.systemBusAddress = "unix:path=" + (folder / "no-system-bus").string();
    environment.sessionBusAddress = "unix:path=" + (folder / "no-session-bus").string();
    // Nothing listens there: the automatic location check fails at once.
    environment.locationDownloadBase = "http://127.0.0.1:1";
    environment.locationResources = (folder / "no-resources").string();
    auto collaborators = makeDashboardCollaborators(std::move(environment));
    ASSERT_TRUE(collaborators.coreClient);
    // Taken before the collaborators are moved away; it later shows when the last owner has let
    // the client go.
    const std::weak_ptr<CoreClientApi> client = collaborators.coreClient;
    auto vm = std::make_unique<DashboardViewModel>(std::move(collaborators));
    EXPECT_FALSE(vm->coreInitializationError().has_value());
    vm->startMonitoring();
    EXPECT_EQ(vm->monitoringStatus().kind(), MonitoringStatus::Kind::activatingExtension);
    // The status changes only as queued work runs, so the loop pumps the executor, for about 2 s
    // at most (400 rounds of 5 ms), and ends early once the status is reached.
    for (int i = 0; i < 400 && vm->monitoringStatus().kind() != MonitoringStatus::Kind::unavailable; ++i) {
      main->runPending();
      usleep(5'000);
    }
    EXPECT_EQ(vm->monitoringStatus().kind(), MonitoringStatus::Kind::unavailable)
        << "without the daemon the extension is unavailable";
    for (int i = 0; i < 400 && vm->locationUpdate().kind != LocationUpdateStatus::Kind::failed; ++i) {
      main->runPending();
      usleep(5'000);
    }
    EXPECT_EQ(vm->locationDatabase().kind, LocationDatabaseState::Kind::missing);
    EXPECT_EQ(vm->locationUpdate().kind, LocationUpdateStatus::Kind::failed) << "the updater answers the check";
    vm.reset();
    // The client goes once its queued work has answered on the main
    // executor; its core queue is then released there, never on itself.
    for (int i = 0; i < 400 && !client.expired(); ++i) {
      main->runPending();
      usleep(5'000);
    }
    EXPECT_TRUE(client.expired());
    // Waits for a quiet stretch, not for a fixed time. Any work that ran sets the count back to 0,
    // the loop's step makes it 1, and 19 more idle rounds of 5 ms must follow.
    for (int quiet = 0; quiet < 20; ++quiet) {
      if (main->runPending() > 0) quiet = 0;
      usleep(5'000);
    }
  }
  // The folder goes only after the client has been released and the executor has fallen quiet.
  std::filesystem::remove_all(folder);
}

TEST(ExecutorQueue, RunsWorkInOrderAsItsOwnQueueAndDropsItOnceGone) {
  auto main = std::make_shared<ManualExecutor>("main");
  std::vector<std::string> ran;
  {
    ExecutorQueue queue(main, "test");
    EXPECT_FALSE(queue.isCurrent());
    queue.async([&] { ran.push_back(queue.isCurrent() ? "a current" : "a"); });
    queue.async([&] { ran.push_back("b"); });
    // async only queues; nothing may run inside the call itself.
    EXPECT_TRUE(ran.empty());
    main->runPending();
    EXPECT_EQ(ran, (std::vector<std::string>{"a current", "b"}));
    // Both closures refer to a queue that is gone by the time the executor reaches them, so they
    // must be dropped without being run.
    queue.async([&] { ran.push_back("late"); });
    queue.after(10, [&] { ran.push_back("late timer"); });
  }
  // Passes the 10 ms deadline, so the timer would have fired if the destructor had not cancelled
  // it. The count stays at the two entries from before.
  main->advance(std::chrono::milliseconds(20));
  main->runPending();
  EXPECT_EQ(ran.size(), 2u);
}

TEST(ExecutorQueue, TimersRunOnceOrRepeatUntilCancelled) {
  auto main = std::make_shared<ManualExecutor>("main");
  ExecutorQueue queue(main, "test");
  int once = 0, cancelled = 0, repeated = 0;
  queue.after(100, [&] { ++once; });
  const auto dropped = queue.after(100, [&] { ++cancelled; });
  const auto every = queue.every(30, [&] { ++repeated; });
  queue.cancel(dropped);
  // At 99 ms the repeating timer has fired at 30, 60 and 90, and the one due at 100 has not.
  main->advance(std::chrono::milliseconds(99));
  EXPECT_EQ(once, 0);
  EXPECT_EQ(repeated, 3);
  main->advance(std::chrono::milliseconds(1));
  EXPECT_EQ(once, 1);
  // Cancelled at 100 ms, before its next run at 120, so the count stays 3 while the clock goes on
  // to 300.
  queue.cancel(every);
  main->advance(std::chrono::milliseconds(200));
  EXPECT_EQ(once, 1);
  EXPECT_EQ(cancelled, 0);
  EXPECT_EQ(repeated, 3);
  // Cancelled and finished timers must leave no deadline behind in the executor.
  EXPECT_EQ(main->deadlineCount(), 0u);
  // A repeating timer may cancel itself from its own work.
  std::optional<nolt_shared::Queue::TimerId> self;
  int selfRuns = 0;
  // self is assigned before the clock moves, so the work finds its own id. The timer is already
  // armed again when the work runs, and the cancel has to reach that new one: 50 ms would
  // otherwise give five runs.
  self = queue.every(10, [&] {
    ++selfRuns;
    queue.cancel(*self);
  });
  main->advance(std::chrono::milliseconds(50));
  EXPECT_EQ(selfRuns, 1);
}

TEST(ExecutorQueue, SyncFromAnotherThreadWaitsForTheExecutor) {
  auto main = std::make_shared<ManualExecutor>("main");
  ExecutorQueue queue(main, "test");
  std::atomic<bool> done{false};
  std::thread caller([&] {
    // The value 7 shows that the function ran as the queue's own work and that its result came
    // back to the waiting thread.
    const int value = queue.sync([&] { return queue.isCurrent() ? 7 : 0; });
    EXPECT_EQ(value, 7);
    done = true;
  });
  // The caller is blocked until this thread pumps the executor, so joining first would wait
  // forever.
  while (!done) {
    main->runPending();
    usleep(1'000);
  }
  caller.join();
}

}  // namespace
}  // namespace nolt_app
