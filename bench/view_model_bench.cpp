// Landing a snapshot equal to the one shown: the view model must notice that
// nothing changed, notify nothing and resend no policy, in well under the
// time it takes to decode the snapshot's bytes.

#include <benchmark/benchmark.h>

#include <QMetaProperty>
#include <QSignalSpy>

#include <chrono>
#include <memory>

#include "app/bridge/snapshot_projection.h"
#include "app/viewmodel/dashboard_view_model.h"
#include "app/viewmodel/stand_in_collaborators.h"
#include "bench/app_snapshot_fixture.h"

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

void BM_ApplyIdenticalSnapshot(benchmark::State& state) {
  const auto flows = static_cast<std::size_t>(state.range(0));
  const std::string bytes = hundredApplications(flows).SerializeAsString();

  auto provider = std::make_shared<CountingProvider>();
  DashboardCollaborators c;
  c.main = std::make_shared<ManualExecutor>();
  c.defaults = std::make_shared<nolt_platform::MemoryUserDefaults>();
  c.device = Device{};
  c.provider = provider;
  c.coreClient = std::make_shared<QuietCore>();
  c.alertCenter = std::make_shared<SilentAlerts>();
  c.hostInventory = std::make_shared<NoInventory>();
  c.ai = std::make_shared<NoAi>();
  DashboardViewModel vm(std::move(c));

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

}  // namespace

BENCHMARK_MAIN();
