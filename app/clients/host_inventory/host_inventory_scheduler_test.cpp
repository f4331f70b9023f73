/*
 * Drives the scheduler with a manual clock and queue, so passes run only when a test calls
 * runPending or advance. The fixture gives it an empty temporary root and no helper, which makes
 * the failure and fallback paths predictable. The first tests count what reaches the sink across
 * start, stop and the intervals. The others call serializeInventory and makeEnvelope directly to
 * check the size limit and the envelope's fields.
 */
#include "app/clients/host_inventory/host_inventory_scheduler.h"

#include <unistd.h>

#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "shared/queue/manual_queue.h"

namespace nolt_app {
namespace {

namespace fs = std::filesystem;
using nolt::v1::HostInventory;

class SchedulerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run in parallel out of each other's
    // folders.
    root_ = fs::temp_directory_path() / ("nolt-his-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Only the root itself is created; the proc and sys folders named below do not exist, so
    // process snapshots fail.
    fs::create_directories(root_);
    signing_ = std::make_unique<nolt_platform::CodeSigning>((root_ / "dpkg").string(), root_.string());
    collector_ = std::make_unique<HostInventoryCollector>(
        *signing_, nullptr,
        CollectorRoots{(root_ / "proc").string(), (root_ / "sys").string(), root_.string(), std::string("/home/u")});
    HostInventoryScheduler::Config config;
    config.procRoot = (root_ / "proc").string();
    scheduler_ = std::make_unique<HostInventoryScheduler>(queue_, clock_, *collector_, nullptr, config);
  }
  void TearDown() override {
    // The scheduler goes first, while the queue and the collector it refers to still exist.
    scheduler_.reset();
    fs::remove_all(root_);
  }
  // Uses EXPECT because the ASSERT macros return without a value and do not compile in a function
  // that returns one.
  static HostInventory decode(const std::string& bytes) {
    nolt::v1::ObservationEnvelope envelope;
    EXPECT_TRUE(envelope.ParseFromString(bytes));
    EXPECT_EQ(envelope.payload_case(), nolt::v1::ObservationEnvelope::kHostInventory);
    return envelope.host_inventory();
  }
  nolt_shared::ManualClock clock_;
  nolt_shared::ManualQueue queue_{clock_, "org.nolt.host-inventory"};
  fs::path root_;
  std::unique_ptr<nolt_platform::CodeSigning> signing_;
  std::unique_ptr<HostInventoryCollector> collector_;
  std::unique_ptr<HostInventoryScheduler> scheduler_;
};

TEST_F(SchedulerFixture, StartRunsBothPassesAtOnceThenOnTheirIntervals) {
  std::vector<HostInventory> got;
  scheduler_->start([&](std::string bytes) { got.push_back(decode(bytes)); });
  queue_.runPending();
  using H = HostInventory;
  // The order in which the two passes call send: three inventories from the frequent pass, then
  // six from the infrequent one.
  const std::vector<H::InventoryCase> firstPasses = {
      H::kProcesses,       H::kProcessTraffic,   H::kNetworkConfiguration, H::kLaunchItems,     H::kApplications,
      H::kSecurityPosture, H::kDeviceManagement, H::kListeningSockets,     H::kSystemExtensions};
  ASSERT_EQ(got.size(), firstPasses.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].inventory_case(), firstPasses[i]) << i;
  // Without a process table both process inventories failed; without a helper
  // its kinds are unavailable and launch items come from the system folders.
  EXPECT_EQ(got[0].status_detail(), "sysctl_kern_proc_failed");
  EXPECT_EQ(got[3].status_detail(), "user_launch_agents_sandboxed");
  EXPECT_EQ(got[7].status_detail(), "inventory_helper_unavailable");
  EXPECT_EQ(got[8].status_detail(), "inventory_helper_unavailable");

  got.clear();
  // At 120 s only the frequent timer is due.
  queue_.advance(kFrequentIntervalMs);
  EXPECT_EQ(got.size(), 3u);
  got.clear();
  queue_.advance(kInfrequentIntervalMs - kFrequentIntervalMs);
  // 900 s: the 120 s pass ran six more times (3 each) and the 900 s pass once.
  EXPECT_EQ(got.size(), 6u * 3 + 6);
}

TEST_F(SchedulerFixture, SecondStartKeepsTheFirstSinkAndStopDropsIt) {
  int first = 0, second = 0, third = 0;
  scheduler_->start([&](std::string) { ++first; });
  scheduler_->start([&](std::string) { ++second; });
  queue_.runPending();
  // Nine is one run of both passes, 3 + 6. A second start that took effect would have raised one
  // of the two counters further.
  EXPECT_EQ(first, 9);
  EXPECT_EQ(second, 0);
  // One timer for each pass; the second start added none.
  EXPECT_EQ(queue_.timerCount(), 2u);

  scheduler_->stop();
  queue_.runPending();
  EXPECT_EQ(queue_.timerCount(), 0u);
  // Long enough for both timers to have fired had they survived the stop.
  queue_.advance(kInfrequentIntervalMs);
  EXPECT_EQ(first, 9);

  // After a stop a start takes its new sink and runs the first passes again.
  scheduler_->start([&](std::string) { ++third; });
  queue_.runPending();
  EXPECT_EQ(third, 9);
  EXPECT_EQ(first, 9);
}

TEST_F(SchedulerFixture, AStopQueuedBeforeTheFirstPassesCancelsThem) {
  int calls = 0;
  scheduler_->start([&](std::string) { ++calls; });
  // Both calls are queued before anything runs. The start block queues the first passes behind the
  // stop block, so the stop empties the timer list before they get their turn.
  scheduler_->stop();
  queue_.runPending();
  EXPECT_EQ(calls, 0);
}

// Every record carries ten keys of 100 bytes, so 1100 records hold 1,100,000 bytes of key text
// alone, over the limit. Without the keys the records are small enough to fit.
HostInventory bigProcessInventory(bool platform, std::size_t records) {
  HostInventory inventory;
  inventory.set_status(nolt::v1::INVENTORY_STATUS_COMPLETE);
  for (std::size_t i = 0; i < records; ++i) {
    auto* r = inventory.mutable_processes()->add_processes();
    r->set_process_id(static_cast<std::uint32_t>(i + 1));
    r->set_name("p");
    auto* s = r->mutable_executable()->mutable_signature();
    s->set_is_platform_binary(platform);
    for (int k = 0; k < 10; ++k) s->add_entitlement_keys(std::string(100, 'e'));
  }
  return inventory;
}

TEST_F(SchedulerFixture, OversizedInventoriesAreReducedOrReplaced) {
  // Over the limit only through platform binaries' entitlement keys.
  auto bytes = scheduler_->serializeInventory(bigProcessInventory(true, 1100));
  ASSERT_TRUE(bytes);
  EXPECT_LE(bytes->size(), kMaxInventoryEnvelopeBytes);
  auto inv = decode(*bytes);
  EXPECT_EQ(inv.status(), nolt::v1::INVENTORY_STATUS_COMPLETE);
  ASSERT_EQ(inv.processes().processes_size(), 1100);
  // The keys are gone but the platform flag beside them is kept, so the signature was trimmed and
  // not removed.
  EXPECT_EQ(inv.processes().processes(5).executable().signature().entitlement_keys_size(), 0);
  EXPECT_TRUE(inv.processes().processes(5).executable().signature().is_platform_binary());

  // Keys of other programs stay: the inventory is replaced.
  bytes = scheduler_->serializeInventory(bigProcessInventory(false, 1100));
  ASSERT_TRUE(bytes);
  inv = decode(*bytes);
  EXPECT_EQ(inv.status(), nolt::v1::INVENTORY_STATUS_UNAVAILABLE);
  EXPECT_EQ(inv.status_detail(), "inventory_exceeds_size_limit");
  // The replacement keeps the section of the original, though it holds no records.
  EXPECT_EQ(inv.inventory_case(), HostInventory::kProcesses);
  EXPECT_EQ(inv.processes().processes_size(), 0);

  // The path alone is as long as the whole limit, so any envelope around it is too large.
  // Applications have no reduction step and go straight to the replacement.
  HostInventory apps;
  apps.mutable_applications()->add_applications()->set_bundle_path(std::string(kMaxInventoryEnvelopeBytes, 'a'));
  inv = decode(*scheduler_->serializeInventory(apps));
  EXPECT_EQ(inv.status_detail(), "inventory_exceeds_size_limit");
  EXPECT_EQ(inv.inventory_case(), HostInventory::kApplications);
}

TEST_F(SchedulerFixture, EnvelopeOfExactlyTheLimitIsSentUnchanged) {
  HostInventory apps;
  auto* app = apps.mutable_applications()->add_applications();
  app->set_bundle_path("x");
  // Measured with a one-byte path, while every length prefix around it still takes a single byte.
  const auto base = scheduler_->makeEnvelope(apps).ByteSizeLong();
  // Grow the path until the envelope is exactly at the limit (length prefixes grow too).
  std::size_t length = kMaxInventoryEnvelopeBytes - base;
  // The first try is 7 bytes too long: the path's one byte was already in base, and the four
  // nested length prefixes each grow from one byte to three, so the size is the limit - 1 + 8.
  // Taking 7 off the path leaves the prefixes at three bytes, and the second try fits exactly. The
  // manual clock stands still, so the other fields keep their size.
  for (;;) {
    app->set_bundle_path(std::string(length, 'a'));
    const auto size = scheduler_->makeEnvelope(apps).ByteSizeLong();
    if (size == kMaxInventoryEnvelopeBytes) break;
    // The subtraction below is unsigned, so a size under the limit would wrap around; this ends
    // the test instead.
    ASSERT_GT(size, kMaxInventoryEnvelopeBytes);
    length -= size - kMaxInventoryEnvelopeBytes;
  }
  const auto bytes = scheduler_->serializeInventory(apps);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), kMaxInventoryEnvelopeBytes);
  // The full path came back, so the envelope was sent as it was and not replaced.
  EXPECT_EQ(decode(*bytes).applications().applications(0).bundle_path().size(), length);
}

TEST_F(SchedulerFixture, EveryEnvelopeHasAFreshUpperCaseIdentifier) {
  std::set<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    const auto envelope = scheduler_->makeEnvelope(HostInventory());
    EXPECT_EQ(envelope.schema_version(), 1u);
    EXPECT_EQ(envelope.platform(), nolt::v1::PLATFORM_MACOS);
    EXPECT_EQ(envelope.collector_version(), "macos-app/0.1.0");
    EXPECT_EQ(envelope.wall_time_unix_ms(), clock_.wallMs());
    const auto& id = envelope.observation_id();
    // The text form of a UUID is 32 hexadecimal digits and four dashes. An empty identifier, which
    // is what a failed generation gives, stops the test here.
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id.find_first_of("abcdef"), std::string::npos) << id;
    ids.insert(id);
  }
  // A set drops duplicates, so three entries mean three different identifiers.
  EXPECT_EQ(ids.size(), 3u);
}

}  // namespace
}  // namespace nolt_app
