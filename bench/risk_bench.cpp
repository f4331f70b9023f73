// The network risk engine over a day of flows, beside a bare pass that only
// groups the flows by application and orders their first-seen times: the
// ratio shows what the rules cost beyond the unavoidable grouping and sort.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/risk/risk_engine.h"
#include "core/schema/domain.h"
#include "shared/base/seeded_hash.h"

namespace {

namespace domain = nolt_schema::domain;
using domain::NetworkFlow;

// Times are in milliseconds, like the `_unix_ms` fields they fill. First-seen times stay inside
// the day that starts here, while last-seen times may run up to ten minutes past its end.
constexpr std::int64_t kDayStart = 1'800'000'000'000;
constexpr std::int64_t kDayMs = 24 * 3'600'000LL;
constexpr int kApplications = 500;
constexpr std::size_t kFlowsPerCorrelation = 100;
// Of 1,000 steps about 2 start a series, which gives 2 * 30 = 60 beacon flows beside 998 ordinary
// ones, roughly one in 18.
constexpr std::size_t kBeaconLength = 30;
// About one flow in 20 belongs to a beaconing series: a series starts at a
// step with this chance in a thousand.
constexpr std::uint64_t kBeaconStartsPerThousand = 2;

// The inputs of one `evaluate_with_context` call. Correlations name their flow by id and not by
// index, so they don't depend on the order of `flows`.
struct Fixture {
  std::vector<NetworkFlow> flows;
  std::vector<domain::FileFlowCorrelation> correlations;
  domain::CollectorCapabilities capabilities;
};

// Casts each number below `kCapabilityCount` to a capability, which relies on the enumerators
// running from 0 without gaps.
domain::CollectorCapabilities all_capabilities() {
  domain::CollectorCapabilities flags;
  for (std::size_t k = 0; k < domain::kCapabilityCount; ++k) flags.set(static_cast<domain::Capability>(k), true);
  return flags;
}

nolt_shared::IpAddress address(std::uint32_t n, bool public_address) {
  if (!public_address)
    return nolt_shared::IpAddress::v4(
        {10, static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
  return nolt_shared::IpAddress::v4(
      {static_cast<std::uint8_t>(20 + n % 150), static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n), 7});
}

// Numbers 7, 47, 87 and so on are unsigned, 13 of the 500; numbers 3, 53, 103 and so on run from
// /tmp, 10 of them. The two groups can't overlap, since their last digits are 7 and 3. Application
// 0, the busiest, is in neither.
domain::ApplicationIdentity application(int n) {
  domain::ApplicationIdentity app;
  char id[16];
  std::snprintf(id, sizeof id, "app-%03d", n);
  app.stable_id = id;
  app.bundle_id = std::string("com.example.") + id;
  app.team_identifier = "TEAM000000";
  app.signing_status = n % 40 == 7 ? domain::SigningStatus::unsigned_ : domain::SigningStatus::trusted;
  app.executable_path = n % 50 == 3 ? "/tmp/" + app.stable_id : "/Applications/" + app.stable_id + ".app/x";
  return app;
}

// Fixed-seed day: about 500 applications, one with a fifth of the flows,
// half to public addresses, beaconing series, a correlation per 100 flows;
// latest last-seen first, as the core hands them over.
Fixture make_fixture(std::size_t count) {
  // All draws come from this one generator in program order, so adding, removing or moving a
  // single `uniform` call changes the values of everything drawn after it.
  std::mt19937_64 random(20261226);
  std::vector<domain::ApplicationIdentity> apps;
  for (int n = 0; n < kApplications; ++n) apps.push_back(application(n));
  const char* countries[] = {"US", "DE", "FR", "NL", "GB", "JP", "SE", "IE", "CA", "SG"};
  const char* hosts[] = {"api.example.com", "cdn.example.net", "updates.example.org"};
  const char* services[] = {"x1.ngrok.io", "pastebin.com"};
  const std::uint16_t ports[] = {443, 443, 443, 443, 443, 443, 80, 53, 123, 5223, 8443, 22};
  Fixture fixture;
  fixture.capabilities = all_capabilities();
  fixture.flows.reserve(count);
  // `n` must not be 0. Plain modulo is used in place of a standard distribution, whose results may
  // differ between library implementations.
  auto uniform = [&random](std::uint64_t n) { return random() % n; };
  std::uint64_t id_counter = 0;
  auto next_flow = [&](const domain::ApplicationIdentity& app) {
    NetworkFlow f;
    std::array<std::uint8_t, 16> bytes{};
    // Multiplying the counter by an odd constant modulo 2^64 maps different counters to different
    // values, so ids stay unique while their leading bytes are spread out.
    const std::uint64_t a = ++id_counter * 0x9E3779B97F4A7C15ULL;
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(a >> (8 * i));
    bytes[15] = static_cast<std::uint8_t>(id_counter);
    f.id = nolt_shared::Uuid(bytes);
    f.application = app;
    f.capabilities = fixture.capabilities;
    return f;
  };
  // A pass adds either one ordinary flow or a whole series, and the size check on the series makes
  // the loop end at exactly `count` flows.
  while (fixture.flows.size() < count) {
    // With 250,000 flows, application 0 gets about 50,000 and each of the other 499 about 400, so
    // the data holds one very large group beside many small ones.
    const int app = uniform(5) == 0 ? 0 : 1 + static_cast<int>(uniform(kApplications - 1));
    // Starting at least an hour before the day ends leaves room for the series, whose last flow
    // begins 29 minutes after its first.
    if (uniform(1000) < kBeaconStartsPerThousand && fixture.flows.size() + kBeaconLength <= count) {
      // A steady series to one destination, one a minute.
      const std::int64_t start = kDayStart + static_cast<std::int64_t>(uniform(kDayMs - 3'600'000));
      // Drawn once, outside the loop, so that all 30 flows share it.
      const auto destination = address(static_cast<std::uint32_t>(uniform(1'000'000)), true);
      for (std::size_t i = 0; i < kBeaconLength; ++i) {
        NetworkFlow f = next_flow(apps[app]);
        // The jitter is below 500 ms, so neighbouring flows start between 59,501 and 60,499 ms
        // apart.
        f.first_seen_unix_ms = start + static_cast<std::int64_t>(i) * 60'000 + static_cast<std::int64_t>(uniform(500));
        f.last_seen_unix_ms = f.first_seen_unix_ms + 2'000;
        f.destination.ip_address = destination;
        f.destination.port = 443;
        f.destination.country_code = "US";
        f.destination.autonomous_system_number = 64'500;
        f.bytes_sent = 2'000;
        fixture.flows.push_back(std::move(f));
      }
      continue;
    }
    NetworkFlow f = next_flow(apps[app]);
    f.first_seen_unix_ms = kDayStart + static_cast<std::int64_t>(uniform(kDayMs));
    f.last_seen_unix_ms = f.first_seen_unix_ms + static_cast<std::int64_t>(uniform(600'000));
    const bool public_address = uniform(2) == 0;
    f.destination.ip_address = address(static_cast<std::uint32_t>(app * 16 + uniform(16)), public_address);
    f.destination.port = ports[uniform(std::size(ports))];
    f.destination.hostname = uniform(200) == 0 ? services[uniform(2)] : hosts[uniform(std::size(hosts))];
    // The inner draw picks the range: usually the first two countries, once in 30 all ten. The
    // network number below works the same way, with 3 usual values and 40 rare ones.
    f.destination.country_code = countries[uniform(uniform(30) == 0 ? std::size(countries) : 2)];
    f.destination.autonomous_system_number = 64'500 + uniform(uniform(30) == 0 ? 40 : 3);
    f.direction = uniform(20) == 0 ? domain::FlowDirection::inbound : domain::FlowDirection::outbound;
    f.bytes_sent = uniform(100) == 0 ? 6'000'000 + uniform(10'000'000) : uniform(200'000);
    f.bytes_sent_changed_unix_ms = f.last_seen_unix_ms;
    f.bytes_sent_increased_after_unix_ms = f.first_seen_unix_ms;
    fixture.flows.push_back(std::move(f));
  }
  // Must come before the correlations are made, since they read flows by their position in the
  // sorted list.
  std::sort(fixture.flows.begin(), fixture.flows.end(),
            [](const NetworkFlow& a, const NetworkFlow& b) { return a.last_seen_unix_ms > b.last_seen_unix_ms; });
  for (std::size_t i = 0; i < fixture.flows.size(); i += kFlowsPerCorrelation) {
    domain::FileFlowCorrelation c;
    c.flow_id = fixture.flows[uniform(fixture.flows.size())].id;
    c.file_event_kinds = {domain::FileEventKind::opened_for_read, domain::FileEventKind::wrote};
    c.paths = {"/Users/me/Documents/report-" + std::to_string(i % 7) + ".pdf", "/tmp/out"};
    c.confidence = 0.8f;
    c.earliest_read_unix_ms = fixture.flows[i].first_seen_unix_ms;
    fixture.correlations.push_back(std::move(c));
  }
  return fixture;
}

// The library may call a benchmark function several times while it settles the iteration count,
// and both benchmarks use the same sizes, so each size is built once and kept until exit. The
// returned reference survives later insertions, because `unordered_map` doesn't move its elements
// when it rehashes.
const Fixture& fixture(std::size_t count) {
  static std::unordered_map<std::size_t, Fixture> made;
  auto it = made.find(count);
  if (it == made.end()) it = made.emplace(count, make_fixture(count)).first;
  return it->second;
}

void per_flow_counters(benchmark::State& state, std::size_t flows) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * flows));
  // The two flags together turn the count into time per flow: 10,000 flows in 5 ms an iteration
  // show as 500 ns.
  state.counters["per_flow"] = benchmark::Counter(
      static_cast<double>(flows), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_EvaluateWithContext(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<std::size_t>(state.range(0)));
  const nolt_risk::RiskEngine engine;
  for (auto _ : state) {
    auto evaluation = engine.evaluate_with_context(f.flows, f.correlations, f.capabilities);
    benchmark::DoNotOptimize(evaluation);
  }
  per_flow_counters(state, f.flows.size());
}
BENCHMARK(BM_EvaluateWithContext)->Arg(10'000)->Arg(50'000)->Arg(250'000)->Unit(benchmark::kMillisecond);

// The floor: one grouping pass by stable id, then a stable sort of every
// group's (first-seen, index) pairs.
void BM_BareGroupAndSort(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // The keys are views into the fixture's strings, which outlive the map. Building and
    // destroying the map inside the loop makes its allocations part of the measured floor.
    std::unordered_map<std::string_view, std::vector<std::pair<std::int64_t, std::uint32_t>>, nolt_shared::SeededHash,
                       nolt_shared::TextEqual>
        groups;
    for (std::uint32_t i = 0; i < f.flows.size(); ++i) {
      // `application` is dereferenced unchecked; this holds because `next_flow` sets it on every
      // flow of the fixture.
      groups[f.flows[i].application->stable_id].emplace_back(f.flows[i].first_seen_unix_ms, i);
    }
    for (auto& [key, pairs] : groups) std::stable_sort(pairs.begin(), pairs.end());
    benchmark::DoNotOptimize(groups);
  }
  per_flow_counters(state, f.flows.size());
}
// Keep these sizes equal to those of `BM_EvaluateWithContext`, or the `per_flow` figures can't be
// compared row by row.
BENCHMARK(BM_BareGroupAndSort)->Arg(10'000)->Arg(50'000)->Arg(250'000)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
