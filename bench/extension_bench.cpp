// The network filter's verdict for a new flow, which every connection of the
// machine waits for: handleNewFlow on the fake host with the store on a real
// serial queue and warm identity caches, next to a bare lookup of the flow's
// subject paths in the same rule map.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "extension/flows/filter_data_provider.h"
#include "extension/enforcement/source_process_resolver.h"
#include "platform/content_filter/fake_filter_host.h"
#include "shared/identity/audit_token.h"
#include "shared/queue/serial_queue.h"

namespace {

using namespace nolt_extension;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kUser = 1000;
constexpr int kSamples = 4000;
constexpr std::uint32_t kUnverifiedPid = 1000;

class Identities final : public ProcessIdentitySource {
 public:
  ResolvedProcess readCodeSignature(const std::string& token) override {
    const auto t = nolt_shared::AuditToken::fromBytes(token);
    ResolvedProcess p;
    p.path.signedPath = "/opt/program-" + std::to_string(t ? t->pid : 0) + "/bin/run";
    p.signingIdentifier = "program";
    p.codeHash = std::string(32, static_cast<char>(t ? t->pid : 0));
    const bool verifies = t && t->pid != kUnverifiedPid;
    p.signingStatus = verifies ? nolt::v1::SIGNING_STATUS_TRUSTED : nolt::v1::SIGNING_STATUS_INVALID;
    return p;
  }
};

class NoEvents final : public FlowEventSink {
 public:
  void publishFlowEvent(const nolt::macos::v1::CapturedFlowEvent& event) override {
    benchmark::DoNotOptimize(event.remote_port());
  }
};

std::string token(std::uint32_t pid) { return nolt_shared::AuditToken{kUser, pid, 5, 6, pid}.bytes(); }

std::shared_ptr<nolt_platform::SocketFlow> makeFlow(std::uint32_t pid, std::uint64_t n) {
  auto flow = std::make_shared<nolt_platform::SocketFlow>();
  std::array<std::uint8_t, 16> bytes{};
  for (int i = 0; i < 8; ++i) bytes[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  bytes[0] = static_cast<std::uint8_t>(pid);
  flow->identifier = nolt_shared::Uuid(bytes);
  flow->sourceProcessAuditToken = token(pid);
  flow->sourceAppAuditToken = token(pid);
  flow->remoteEndpoint = nolt_platform::RemoteEndpoint{"192.0.2.1", "443"};
  flow->remoteHostname = "example.com";
  return flow;
}

std::int64_t median(std::vector<std::int64_t> samples) {
  std::nth_element(samples.begin(), samples.begin() + static_cast<long>(samples.size() / 2), samples.end());
  return samples[samples.size() / 2];
}

// One running filter: store on its serial queue, provider started on the fake host.
struct Filter {
  explicit Filter(std::size_t rules) {
    FilterRules map;
    for (std::size_t i = 0; i < rules; ++i) {
      const std::string path = "/opt/blocked-" + std::to_string(i) + "/bin/run";
      map.emplace(path, FilterRule::forPath(path));
    }
    nolt::macos::v1::EnforcementPolicy policy;
    policy.set_version(2);
    policy.set_revision("6F9619FF-8B86-D011-B42D-00C04FC964FF");
    rulePaths = map;
    store.apply(std::move(map), policy, "");
    host.start(*provider);
  }
  // Returns the median time of a verdict for new flows of program `pid`.
  std::int64_t verdictMedianNs(std::uint32_t pid) {
    std::vector<std::shared_ptr<nolt_platform::SocketFlow>> flows;
    for (int i = 0; i < kSamples; ++i) flows.push_back(makeFlow(pid, next++));
    host.deliver(*provider, makeFlow(pid, next++));  // warms the identity cache
    std::vector<std::int64_t> samples;
    samples.reserve(kSamples);
    for (const auto& flow : flows) {
      const auto start = Clock::now();
      benchmark::DoNotOptimize(host.deliver(*provider, flow));
      samples.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
      host.report(*provider, {flow, nolt_platform::ReportEvent::flowClosed, 0, 0});
    }
    return median(std::move(samples));
  }
  std::int64_t bareMedianNs(std::uint32_t pid) {
    const auto subject = identities.readCodeSignature(token(pid)).filterSubject();
    const std::string paths[2] = {subject->path, subject->path};
    std::vector<std::int64_t> samples;
    samples.reserve(kSamples);
    for (int i = 0; i < kSamples; ++i) {
      const auto start = Clock::now();
      for (const auto& p : paths) benchmark::DoNotOptimize(rulePaths.find(p));
      samples.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
    }
    return median(std::move(samples));
  }

  nolt_shared::SerialQueue queue{"org.nolt.policy"};
  nolt_shared::SerialQueue storage{"org.nolt.policy.storage"};
  nolt_shared::SystemClock clock;
  Identities identities;
  SourceProcessResolver resolver{identities};
  FlowAncestry ancestry;
  EnforcementPolicyStore store{{queue, storage, clock, resolver, ancestry, std::nullopt}};
  NoEvents events;
  nolt_platform::FakeFilterHost host;
  std::shared_ptr<FilterDataProvider> provider = std::make_shared<FilterDataProvider>(store, resolver, clock, events);
  FilterRules rulePaths;
  std::uint64_t next = 1;
};

// range(0) rules, none matching the flow; ratio is the median beside the
// median of the same flows with 1 rule.
void BM_NewFlowVerdictBesideBare(benchmark::State& state) {
  const auto rules = static_cast<std::size_t>(state.range(0));
  std::int64_t verdict = 0, bare = 0, one = 0;
  for (auto _ : state) {
    Filter filter(rules);
    Filter baseline(1);
    verdict = filter.verdictMedianNs(7);
    bare = filter.bareMedianNs(7);
    one = baseline.verdictMedianNs(7);
  }
  state.counters["median_ns"] = static_cast<double>(verdict);
  state.counters["bare_median_ns"] = static_cast<double>(bare);
  state.counters["ratio"] = static_cast<double>(verdict) / static_cast<double>(std::max<std::int64_t>(one, 1));
}
BENCHMARK(BM_NewFlowVerdictBesideBare)->Arg(1)->Arg(1024)->Iterations(1)->Unit(benchmark::kMicrosecond);

// Another program's verdict while 16 prompts hold 16 flows each, beside the
// same store with no prompt. The other program's signature does not verify,
// so it never waits for a prompt itself.
void BM_VerdictWhilePromptPending(benchmark::State& state) {
  std::int64_t pending = 0, idle = 0;
  for (auto _ : state) {
    Filter busy(1), quiet(1);
    for (auto* filter : {&busy, &quiet}) {
      filter->store.setUser(kUser);
      nolt::macos::v1::EnforcementPolicy policy;
      policy.set_version(2);
      policy.set_ask_first(true);
      policy.set_revision("6F9619FF-8B86-D011-B42D-00C04FC964FF");
      filter->store.apply({}, policy, "");
    }
    for (std::uint32_t program = 100; program < 116; ++program) {
      for (int i = 0; i < 16; ++i) busy.host.deliver(*busy.provider, makeFlow(program, busy.next++));
    }
    if (busy.store.counts().waitingFlows != 256) state.SkipWithError("the prompts did not hold their flows");
    pending = busy.verdictMedianNs(kUnverifiedPid);
    idle = quiet.verdictMedianNs(kUnverifiedPid);
  }
  state.counters["median_ns"] = static_cast<double>(pending);
  state.counters["bare_median_ns"] = static_cast<double>(idle);
  state.counters["ratio"] = static_cast<double>(pending) / static_cast<double>(std::max<std::int64_t>(idle, 1));
}
BENCHMARK(BM_VerdictWhilePromptPending)->Iterations(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
