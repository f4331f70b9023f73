// Landing a snapshot equal to the one shown: the view model must notice that
// nothing changed, notify nothing and resend no policy, in well under the
// time it takes to decode the snapshot's bytes.
//
// Then the snapshot road as the window runs it once a second under 300 new
// connections a second, from the core's store to the view model's lists, with
// 10,000 and 100,000 flows held: its CPU must not grow with the flows held.

#include <benchmark/benchmark.h>

#include <google/protobuf/arena.h>
#include <time.h>

#include <QMetaProperty>
#include <QSignalSpy>

#include <chrono>
#include <limits>
#include <memory>
#include <optional>

#include "app/bridge/flow_projection_cache.h"
#include "app/bridge/snapshot_projection.h"
#include "app/model/ui_language.h"
#include "app/viewmodel/dashboard_view_model.h"
#include "app/viewmodel/stand_in_collaborators.h"
#include "bench/app_snapshot_fixture.h"
#include "core/engine/core.h"
#include "core/engine/core_test_support.h"
#include "core/schema/snapshot.h"

namespace {

using namespace nolt_app;

class QuietCore final : public CoreClientApi {
 public:
  void snapshot(SnapshotCompletion) override {}
  void ingest(NetworkFlow, SnapshotCompletion) override {}
  void ingestHostInventory(std::string, SnapshotCompletion) override {}
  void ingestFileBatch(std::vector<std::string>, SnapshotCompletion, std::function<void()> resume) override {
    resume();
  }
  void updateRule(std::string, bool, std::optional<RiskLevel>, bool, SnapshotCompletion) override {}
  void updateBlock(std::string, bool, std::optional<std::string>, std::optional<BlockScope>, bool,
                   SnapshotCompletion) override {}
  void updateTrust(std::string, TrustSubject, bool, SnapshotCompletion) override {}
  void updateBinaryTrust(TrustSubject, std::optional<std::string>, SnapshotCompletion) override {}
  void fingerprint(TrustSubject, std::function<void(std::optional<std::string>)>) override {}
  void setPaused(bool, SnapshotCompletion) override {}
  void setDatabaseLimit(std::uint64_t, SnapshotCompletion) override {}
  void clearLocalData(SnapshotCompletion) override {}
  void openGeoip(LocationDatabaseFiles, std::function<void(AppResult<void>)>) override {}
};

class CountingProvider final : public NetworkFlowProviding {
 public:
  void setCallbacks(Callbacks) override {}
  void setBlockList(std::optional<std::vector<BlockedProgram>>) override {}
  void setAskFirst(bool) override {}
  void startMonitoring(std::function<void(NetworkFlow)>, FileBatchHandler,
                       std::function<void(MonitoringStatus)>) override {}
  void stopMonitoring() override {}
  void setFileMonitoring(bool) override {}
  void sendEnforcementPolicy() override { ++policies; }
  void sendEnforcementControl(const nolt::macos::v1::EnforcementControl&, std::function<void(bool)> c) override {
    c(false);
  }
  int policies = 0;
};

// The fixture with its flows spread over 100 applications.
nolt::v1::SnapshotResponse hundredApplications(std::size_t flows) {
  auto response = nolt_bench::makeSnapshotFixture(flows);
  for (int i = 0; i < response.flows_size(); ++i) {
    auto* app = response.mutable_flows(i)->mutable_application();
    app->set_stable_id("org.example.app" + std::to_string(i % 100));
    app->set_display_name("App " + std::to_string(i % 100));
    app->set_executable_path("/opt/example/app" + std::to_string(i % 100));
  }
  return response;
}

DashboardCollaborators quietCollaborators(std::shared_ptr<CountingProvider> provider) {
  DashboardCollaborators c;
  c.main = std::make_shared<ManualExecutor>();
  c.defaults = std::make_shared<nolt_platform::MemoryUserDefaults>();
  c.device = Device{};
  c.provider = std::move(provider);
  c.coreClient = std::make_shared<QuietCore>();
  c.alertCenter = std::make_shared<SilentAlerts>();
  c.hostInventory = std::make_shared<NoInventory>();
  c.ai = std::make_shared<NoAi>();
  return c;
}

void BM_ApplyIdenticalSnapshot(benchmark::State& state) {
  const auto flows = static_cast<std::size_t>(state.range(0));
  const std::string bytes = hundredApplications(flows).SerializeAsString();

  auto provider = std::make_shared<CountingProvider>();
  DashboardViewModel vm(quietCollaborators(provider));

  auto project = [&] {
    nolt::v1::SnapshotResponse response;
    response.ParseFromString(bytes);
    return std::move(*CoreSnapshotProjection::fromResponse(response));
  };
  vm.applySnapshot(project());
  const CoreSnapshotProjection equal = project();

  std::vector<std::unique_ptr<QSignalSpy>> spies;
  const QMetaObject* meta = vm.metaObject();
  for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
    const QByteArray signature = "2" + meta->property(i).notifySignal().methodSignature();
    spies.push_back(std::make_unique<QSignalSpy>(&vm, signature.constData()));
  }
  const int policiesBefore = provider->policies;

  using Clock = std::chrono::steady_clock;
  Clock::duration applying{}, decoding{};
  for (auto _ : state) {
    CoreSnapshotProjection copy = equal;
    const auto t0 = Clock::now();
    vm.applySnapshot(std::move(copy));
    const auto t1 = Clock::now();
    {
      // Landing consumes and frees its input; so does the decode side.
      nolt::v1::SnapshotResponse decoded;
      benchmark::DoNotOptimize(decoded.ParseFromString(bytes));
    }
    const auto t2 = Clock::now();
    applying += t1 - t0;
    decoding += t2 - t1;
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  std::int64_t notified = 0;
  for (const auto& spy : spies) notified += spy->count();
  const double applyNs = std::chrono::duration<double, std::nano>(applying).count();
  const double decodeNs = std::chrono::duration<double, std::nano>(decoding).count();
  state.counters["ratio_to_decode"] = applyNs / decodeNs;
  state.counters["per_flow_ns"] = applyNs / static_cast<double>(state.iterations()) / static_cast<double>(flows);
  state.counters["change_signals"] = static_cast<double>(notified);
  state.counters["policy_sends"] = provider->policies - policiesBefore;
}
BENCHMARK(BM_ApplyIdenticalSnapshot)->Arg(1'000)->Arg(10'000)->UseManualTime()->Unit(benchmark::kMillisecond);

double threadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The window's limits and pace: 300 new connections a second from 50
// programs, each program's run making ten, and a snapshot of the newest
// 10,000 rows each second.
constexpr int kRoadPrograms = 50;
constexpr int kConnectionsPerSecond = 300;
constexpr int kFileEventsPerSecond = 90;
constexpr int kRoadSeconds = 20;
constexpr std::uint64_t kSnapshotRows = 10'000;
constexpr std::uint64_t kSnapshotFindings = 2'000;
constexpr std::int64_t kRoadStart = 1'800'000'000'000;
// The store's largest limit, so that the flows asked for are all held.
constexpr std::uint64_t kRoadDatabaseLimit = nolt_core::kMaxDatabaseLimitBytes;

// A core over a scratch store, fed as the daemon feeds the window.
struct RoadCore {
  nolt_core::testing::ScratchDir dir;
  std::optional<nolt_core::Core> core;
  std::int64_t now = kRoadStart;
  std::uint64_t flows = 0, files = 0;

  RoadCore() {
    core.emplace(std::move(*nolt_core::open_store(dir.database())), nolt_core::kRetentionMs);
    // Evaluations and maintenance only when the road asks for them.
    constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();
    core->set_throttles(kNever, kNever);
    if (!core->set_database_limit(kRoadDatabaseLimit, now)) std::abort();
  }

  void ingest(const google::protobuf::Message& envelope) {
    const std::string bytes = envelope.SerializeAsString();
    if (!core->ingest(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), now)) std::abort();
  }

  // A closed connection of one program's run; its runs' file work.
  void connection() {
    nolt_core::testing::FlowSpec spec;
    spec.flow = flows;
    spec.wall_ms = now;
    spec.address = "127.0.0.1";
    spec.port = 9'400;
    spec.bytes_sent = 120;
    const std::uint64_t run = flows / 10;
    spec.process_instance_id = "run-" + std::to_string(run);
    spec.executable_path = "/tmp/nolt-soak/bin/program" + std::to_string(run % kRoadPrograms);
    spec.event = nolt::v1::FLOW_EVENT_KIND_CLOSED;
    ingest(nolt_core::testing::network_envelope(spec));
    ++flows;
  }

  void fileEvent() {
    nolt_core::testing::FileSpec spec;
    spec.event = files;
    spec.wall_ms = now;
    spec.path = "/tmp/nolt-soak/files/f" + std::to_string(files);
    spec.process_instance_id = "run-" + std::to_string(flows / 10);
    spec.kind = nolt::v1::FILE_EVENT_KIND_WROTE;
    ingest(nolt_core::testing::file_envelope(spec));
    ++files;
  }

  // One second of the daemon's reports and the evaluation after them.
  void second() {
    now += 1'000;
    for (int i = 0; i < kConnectionsPerSecond; ++i) connection();
    for (int i = 0; i < kFileEventsPerSecond; ++i) fileEvent();
    if (!core->evaluate()) std::abort();
  }
};

// The snapshot road once a second, in the window's order: the core encodes
// the snapshot (the C interface's export, from the rows' kept pieces), the
// core client decodes and projects it with the last snapshot's flows held,
// the view model lands it. Beside it on the same seconds, each first every
// other second, the road as it was: the snapshot read as a record and
// encoded whole, decoded whole on an arena and projected. With `range(0)`
// flows held, before and during 20 seconds of 300 new connections a second;
// only the roads are timed (the thread's CPU time). Counters: the road's
// milliseconds per snapshot in all and by part, its share of one core at one
// snapshot a second, its microseconds per connection, and the old road's
// (`_whole`; landing is the same).
void BM_SnapshotRoad(benchmark::State& state) {
  nolt_app::setCurrentUILanguage(nolt_app::UILanguage::english);
  const auto held = static_cast<std::uint64_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    RoadCore road;
    while (road.flows < held) {
      // Filled at a thousand a millisecond of the core's clock, kept within the day.
      road.now += 1;
      for (int i = 0; i < 1'000 && road.flows < held; ++i) road.connection();
    }
    if (!road.core->evaluate()) std::abort();
    auto provider = std::make_shared<CountingProvider>();
    DashboardViewModel vm(quietCollaborators(provider));
    FlowProjectionCache heldFlows;
    double core = 0, project = 0, land = 0, coreWhole = 0, projectWhole = 0;
    for (int second = -1; second < kRoadSeconds; ++second) {
      road.second();
      if (!road.core->refresh_for_snapshot(road.now)) std::abort();
      const std::int64_t since = road.now - nolt_core::kRetentionMs;
      std::string wholeBytes;
      const auto whole = [&] {
        const double t0 = threadCpuSeconds();
        auto snapshot = road.core->snapshot(since, kSnapshotRows, kSnapshotFindings);
        if (!snapshot) std::abort();
        wholeBytes = nolt_api::encode_snapshot(*snapshot);
        const double t1 = threadCpuSeconds();
        {
          google::protobuf::Arena arena;
          auto& response = *google::protobuf::Arena::CreateMessage<nolt::v1::SnapshotResponse>(&arena);
          if (!response.ParseFromString(wholeBytes)) std::abort();
          auto projection = CoreSnapshotProjection::fromResponse(response);
          if (!projection) std::abort();
        }
        const double t2 = threadCpuSeconds();
        if (second >= 0) {
          coreWhole += t1 - t0;
          projectWhole += t2 - t1;
        }
      };
      if (second % 2 == 0) whole();
      const double t0 = threadCpuSeconds();
      auto bytes = road.core->encoded_snapshot(since, kSnapshotRows, kSnapshotFindings);
      if (!bytes) std::abort();
      const double t1 = threadCpuSeconds();
      std::optional<nolt_shared::Result<CoreSnapshotProjection, NoltCoreClientError>> projection;
      {
        google::protobuf::Arena arena;
        auto& rest = *google::protobuf::Arena::CreateMessage<nolt::v1::SnapshotResponse>(&arena);
        if (!heldFlows.decode(*bytes, bytes->size(), rest)) std::abort();
        projection = heldFlows.project(rest);
        if (!*projection) std::abort();
      }
      const double t2 = threadCpuSeconds();
      vm.applySnapshot(std::move(**projection));
      const double t3 = threadCpuSeconds();
      if (second % 2 != 0) whole();
      if (wholeBytes != *bytes) std::abort();
      // The first snapshot reads everything afresh, as at the window's start.
      if (second < 0) continue;
      core += t1 - t0;
      project += t2 - t1;
      land += t3 - t2;
    }
    const double total = core + project + land;
    const double totalWhole = coreWhole + projectWhole + land;
    state.counters["flows_held"] = static_cast<double>(road.core->flows().size());
    state.counters["flows_shown"] = static_cast<double>(vm.flows().size());
    state.counters["road_ms"] = total / kRoadSeconds * 1e3;
    state.counters["core_ms"] = core / kRoadSeconds * 1e3;
    state.counters["decode_project_ms"] = project / kRoadSeconds * 1e3;
    state.counters["view_model_ms"] = land / kRoadSeconds * 1e3;
    state.counters["road_share_of_core"] = total / kRoadSeconds;
    state.counters["road_us_per_connection"] = total / kRoadSeconds / kConnectionsPerSecond * 1e6;
    state.counters["road_ms_whole"] = totalWhole / kRoadSeconds * 1e3;
    state.counters["core_ms_whole"] = coreWhole / kRoadSeconds * 1e3;
    state.counters["decode_project_ms_whole"] = projectWhole / kRoadSeconds * 1e3;
    state.ResumeTiming();
  }
  nolt_app::setCurrentUILanguage(nolt_app::UILanguage::simplifiedChinese);
}
BENCHMARK(BM_SnapshotRoad)->Arg(10'000)->Arg(100'000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
