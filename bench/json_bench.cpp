// Writing and reading one finding-shaped stored record with the record
// machinery, against nlohmann-json's dump() and parse() of the same value.
// The ratio counters are ours divided by nlohmann's (below 1: we are faster).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/store/json/record_codec.h"

namespace {

struct Evidence {
  std::string key;
  std::string value;
  std::string source;
};

// Mixes the shapes a stored record can have: plain strings, an optional, a list of ids, numbers
// and a list of nested records.
struct Finding {
  std::string id;
  std::string rule_id;
  std::optional<std::string> application_id;
  std::vector<nolt_shared::Uuid> related_flow_ids;
  std::uint64_t related_flow_count = 0;
  std::vector<Evidence> evidence;
  float confidence = 0;
  std::int64_t detected_at_unix_ms = 0;
};

}  // namespace

namespace nolt_store::json {

// An explicit specialization must be declared before anything instantiates it, so this one stands
// ahead of the codec for Finding, whose evidence field holds this type.
template <>
struct RecordCodec<Evidence> {
  using T = Evidence;
  static constexpr std::string_view kName = "FindingEvidence";
  static constexpr FieldDef<T> kFields[] = {
      field<&T::key>("key"), field<&T::value>("value"), field<&T::source>("source")};
};

template <>
struct RecordCodec<Finding> {
  using T = Finding;
  static constexpr std::string_view kName = "SecurityFinding";
  // Each entry ties a member pointer, fixed at compile time, to its key in the text. The keys
  // match those in to_nlohmann, so both sides handle the same fields.
  static constexpr FieldDef<T> kFields[] = {
      field<&T::id>("id"),
      field<&T::rule_id>("rule_id"),
      field<&T::application_id>("application_id"),
      field<&T::related_flow_ids>("related_flow_ids"),
      field<&T::related_flow_count>("related_flow_count").defaulted(),
      field<&T::evidence>("evidence"),
      field<&T::confidence>("confidence"),
      field<&T::detected_at_unix_ms>("detected_at_unix_ms"),
  };
};

}  // namespace nolt_store::json

namespace {

// Fixed content, so that every run and both libraries work on the same value.
Finding sample() {
  Finding f;
  f.id = "NET-EXFIL-001|bundle:com.example.app";
  f.rule_id = "NET-EXFIL-001";
  f.application_id = "bundle:com.example.app";
  for (int i = 0; i < 10; ++i) {
    std::array<std::uint8_t, 16> b{};
    // Only the last byte differs, which is enough to make the ten ids distinct.
    b[15] = static_cast<std::uint8_t>(i);
    f.related_flow_ids.emplace_back(b);
  }
  // Set on its own, not derived from the list: 42 here beside ten ids.
  f.related_flow_count = 42;
  for (int i = 0; i < 6; ++i) {
    // The inner quotes make the writer escape and the reader unescape. For i = 5 the value is 5000
    // bytes to "host".
    f.evidence.push_back({"network.bytes_sent", std::to_string(1000 * i) + " bytes to \"host\"", "flow"});
  }
  f.confidence = 0.85f;
  f.detected_at_unix_ms = 1766300000000;
  return f;
}

// nlohmann's default object keeps its keys sorted, so dump() writes them alphabetically, not in
// the order assigned here.
nlohmann::json to_nlohmann(const Finding& f) {
  nlohmann::json j;
  j["id"] = f.id;
  j["rule_id"] = f.rule_id;
  // An empty optional becomes an explicit null, so the key is present either way.
  j["application_id"] = f.application_id ? nlohmann::json(*f.application_id) : nlohmann::json();
  // The assignment yields a reference to the element inside j, so the pushes below fill the
  // document directly.
  auto& ids = j["related_flow_ids"] = nlohmann::json::array();
  for (const auto& u : f.related_flow_ids) ids.push_back(u.to_string());
  j["related_flow_count"] = f.related_flow_count;
  auto& ev = j["evidence"] = nlohmann::json::array();
  // A braced list of pairs that each start with a string is taken as an object, so every push adds
  // one object with three keys.
  for (const auto& e : f.evidence) ev.push_back({{"key", e.key}, {"value", e.value}, {"source", e.source}});
  // The float is widened to double, so dump() writes 0.8500000238418579, a longer number than
  // 0.85.
  j["confidence"] = f.confidence;
  j["detected_at_unix_ms"] = f.detected_at_unix_ms;
  return j;
}

// Times `ours` and `theirs` alternately, reporting each and their ratio.
template <typename Ours, typename Theirs>
void compare(benchmark::State& state, Ours&& ours, Theirs&& theirs) {
  using clock = std::chrono::steady_clock;
  std::chrono::nanoseconds ours_total{0};
  std::chrono::nanoseconds theirs_total{0};
  for (auto _ : state) {
    auto t0 = clock::now();
    ours();
    // One reading ends our interval and starts the other, so nothing falls between them. Each call
    // is timed singly, so each total also carries about one clock read per iteration.
    auto t1 = clock::now();
    theirs();
    auto t2 = clock::now();
    ours_total += t1 - t0;
    theirs_total += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_ns"] = static_cast<double>(ours_total.count()) / n;
  state.counters["nlohmann_ns"] = static_cast<double>(theirs_total.count()) / n;
  state.counters["ratio"] =
      theirs_total.count() ? static_cast<double>(ours_total.count()) / static_cast<double>(theirs_total.count()) : 0;
}

void BM_WriteRecord(benchmark::State& state) {
  const Finding f = sample();
  // Converted once, ahead of the loop, so dump() is timed on a finished tree while write_stored
  // starts from the struct.
  const nlohmann::json j = to_nlohmann(f);
  compare(
      state, [&] { benchmark::DoNotOptimize(nolt_store::json::write_stored(f)); },
      [&] { benchmark::DoNotOptimize(j.dump()); });
}
BENCHMARK(BM_WriteRecord);

void BM_ReadRecord(benchmark::State& state) {
  // Both readers get this same text. Ours yields a typed Finding, nlohmann's a generic tree.
  const std::string text = nolt_store::json::write_stored(sample());
  compare(
      state, [&] { benchmark::DoNotOptimize(nolt_store::json::read_stored<Finding>(text)); },
      [&] { benchmark::DoNotOptimize(nlohmann::json::parse(text)); });
}
BENCHMARK(BM_ReadRecord);

void BM_SkipDeepUnknownKey(benchmark::State& state) {
  const std::string text = "{\"x\":" + std::string(10000, '[') + std::string(10000, ']') +
                           nolt_store::json::write_stored(sample()).substr(1);
  for (auto _ : state) benchmark::DoNotOptimize(nolt_store::json::read_stored<Finding>(text));
  // Counts the whole text, of which the brackets alone are 20,000 bytes. This benchmark reports a
  // byte rate and has no nlohmann side.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SkipDeepUnknownKey);

}  // namespace

BENCHMARK_MAIN();
