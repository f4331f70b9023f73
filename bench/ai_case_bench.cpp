// AI case encoding and reading beside nlohmann-json on the same maximal case
// (64 entities of 12 attributes, 40 events, 20 findings of 8 event ids), and
// the case preparation for a growing number of flows.
//
// Each pair is timed alternately within one loop; `ratio` = ours / nlohmann.

#include <benchmark/benchmark.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "core/ai/encode_payload.h"
#include "core/ai/pseudonymizer.h"
#include "core/ai/wire.h"
#include "core/catalog/public_catalog.h"

namespace {

using namespace nolt_ai;
using Clock = std::chrono::steady_clock;

const nolt_catalog::PublicCatalog& catalog() { return nolt_catalog::PublicCatalog::bundled().value(); }

wire::Payload maximal_case() {
  wire::Payload p;
  // Taken from the same catalog that encode_payload receives, so the case and the catalog agree on
  // the version.
  p.allowlist_version = catalog().version();
  p.mode = wire::CaseKind::explain;
  for (int i = 1; i <= 64; ++i) {
    const std::string n = std::to_string(i);
    // Ids run from n1 to n64 and are what the events refer to. The attributes mix strings,
    // booleans and an integer, so each kind of value is encoded and read.
    p.entities.push_back({"n" + n,
                          wire::EntityKind::path,
                          "/Users/<DIR_" + n + ">/Library/<FILE_" + n + ">",
                          {{"path_class", std::string("user_writable")},
                           {"extension", std::string("plist")},
                           {"hidden", false},
                           {"sensitive_file", false},
                           {"quarantined", true},
                           {"setuid", false},
                           {"signing_status", std::string("developer_id")},
                           {"punycode", false},
                           {"label_length", std::uint64_t{200}},
                           {"address_class", std::string("unknown")},
                           {"asn_operator_class", std::string("hosting")},
                           {"domain_category", std::string("cloud_storage")}}});
  }
  for (int i = 1; i <= 40; ++i) {
    wire::Event e;
    e.id = "e" + std::to_string(i);
    e.kind = wire::EventKind::connect;
    e.subject = "n" + std::to_string(i);
    // Objects run from n21 to n60, so both ends of every event name an entity that exists.
    e.object = "n" + std::to_string(i + 20);
    e.t_rel_s = static_cast<std::uint64_t>(i) * 1000;
    e.bytes_bucket = static_cast<std::uint8_t>(i);
    e.port = 443;
    e.protocol = nolt_schema::domain::TransportProtocol::tcp;
    e.quality = wire::Quality::correlated;
    p.events.push_back(std::move(e));
  }
  for (int i = 1; i <= 20; ++i) {
    wire::Finding f{"r" + std::to_string(i), "NET-PORT-001", {}};
    // Each finding lists eight different, existing events: i = 1 gives e2 to e9 and i = 20 gives
    // e21 to e28.
    for (int j = 0; j < 8; ++j) f.event_ids.push_back("e" + std::to_string((i + j) % 40 + 1));
    p.findings.push_back(std::move(f));
  }
  return p;
}

// Sums the time of both sides over a whole run. report() divides by the iteration count for the
// means; the ratio uses the sums directly and is 0 when nothing was measured for nlohmann, which
// avoids a division by zero.
struct Pair {
  double ours_ns = 0;
  double theirs_ns = 0;
  void report(benchmark::State& state) const {
    const double n = static_cast<double>(state.iterations());
    state.counters["ours_ns"] = ours_ns / n;
    state.counters["nlohmann_ns"] = theirs_ns / n;
    state.counters["ratio"] = theirs_ns > 0 ? ours_ns / theirs_ns : 0;
  }
};

double since(Clock::time_point t) { return std::chrono::duration<double, std::nano>(Clock::now() - t).count(); }

// The first encode, outside the loop, checks that the case is accepted and supplies the text from
// which nlohmann's document is parsed, so both sides write the same content. The framework's own
// time covers the copy and both encoders; only the counters compare them.
void BM_EncodePayload(benchmark::State& state) {
  const wire::Payload payload = maximal_case();
  const auto encoded = wire::encode_payload(payload, catalog());
  if (!encoded) {
    state.SkipWithError("the maximal case does not pass the gate");
    return;
  }
  const nlohmann::json document = nlohmann::json::parse(encoded->text);
  Pair timing;
  for (auto _ : state) {
    wire::Payload copy = payload;  // taken over by the gate; copied outside the timing
    auto t = Clock::now();
    auto ours = wire::encode_payload(std::move(copy), catalog());
    benchmark::DoNotOptimize(ours);
    timing.ours_ns += since(t);
    t = Clock::now();
    auto theirs = document.dump();
    benchmark::DoNotOptimize(theirs);
    timing.theirs_ns += since(t);
  }
  timing.report(state);
  state.counters["bytes"] = static_cast<double>(encoded->text.size());
}
BENCHMARK(BM_EncodePayload);

// Both sides read the same text, but from_json builds a typed Payload while nlohmann builds a
// generic document. The text comes from serialize(), so encode_payload plays no part here.
void BM_PayloadFromJson(benchmark::State& state) {
  std::string text;
  maximal_case().serialize(text);
  Pair timing;
  for (auto _ : state) {
    auto t = Clock::now();
    auto ours = wire::Payload::from_json(text);
    benchmark::DoNotOptimize(ours);
    timing.ours_ns += since(t);
    t = Clock::now();
    auto theirs = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(theirs);
    timing.theirs_ns += since(t);
  }
  timing.report(state);
}
BENCHMARK(BM_PayloadFromJson);

// 20 findings of 8 related flows each; every flow adds one destination entity.
pseudonymizer::CaseInput lead_input(int flows) {
  // flows must be above zero, because the findings take their indexes modulo flows.
  pseudonymizer::CaseInput input;
  nolt_schema::domain::ApplicationIdentity app;
  app.stable_id = "app";
  app.bundle_id = "com.example.tool";
  app.executable_path = "/Users/alice/Applications/Tool.app/Contents/MacOS/Tool";
  for (int i = 0; i < flows; ++i) {
    nolt_schema::domain::NetworkFlow f;
    std::array<std::uint8_t, 16> id{};
    // The cast keeps the low eight bits, here and in the address below, so ids and addresses stay
    // distinct up to 256 flows. The largest size registered is 40.
    id[15] = static_cast<std::uint8_t>(i);
    f.id = nolt_shared::Uuid(id);
    f.first_seen_unix_ms = 1000 * i;
    f.application = app;
    f.destination.ip_address = nolt_shared::IpAddress::v4({8, 8, 4, static_cast<std::uint8_t>(i)});
    f.destination.port = 443;
    f.bytes_sent = 4096;
    input.flows.push_back(std::move(f));
  }
  for (int i = 0; i < 20; ++i) {
    nolt_schema::domain::SecurityFinding f;
    f.rule_id = "NET-PORT-001";
    // Indexes wrap around when there are few flows: with 5 flows the first finding names flows 0
    // to 4 and then 0, 1 and 2 again.
    for (int j = 0; j < 8; ++j) f.related_flow_ids.push_back(input.flows[(i + j) % flows].id);
    input.findings.push_back(std::move(f));
  }
  return input;
}

// The input and mask are built once and reused, so the loop times the preparation and not the
// making of flows. Each iteration prepares the same input, so the entity count of the last one
// holds for all.
void BM_Prepare(benchmark::State& state) {
  const auto input = lead_input(static_cast<int>(state.range(0)));
  const nolt_catalog::AlwaysMask mask;
  std::size_t entities = 0;
  for (auto _ : state) {
    auto c = pseudonymizer::Pseudonymizer::prepare(pseudonymizer::Pseudonymizer(catalog(), mask), input);
    if (!c) {
      state.SkipWithError("the case does not prepare");
      return;
    }
    entities = c->payload.entities.size();
    benchmark::DoNotOptimize(c);
  }
  state.counters["entities"] = static_cast<double>(entities);
  // The rate divides the entities handled by the elapsed time, and the inversion turns that into
  // time per entity: 50 entities over 1000 iterations in half a second give 10 µs each. A steady
  // value across the sizes means the cost grows linearly.
  state.counters["ns_per_entity"] =
      benchmark::Counter(static_cast<double>(entities) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Prepare)->Arg(5)->Arg(10)->Arg(20)->Arg(40);

}  // namespace

BENCHMARK_MAIN();
