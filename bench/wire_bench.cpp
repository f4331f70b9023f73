// Encoding and decoding cost of the largest messages the system exchanges: a
// snapshot at the application's limits, and one typical flow envelope.
#include <cstdio>
#include <limits>
#include <string>

#include <benchmark/benchmark.h>

#include "nolt/v1/local_api.pb.h"
#include "nolt/v1/observation.pb.h"
#include "schema/wire_codec.h"
#include "schema/wire_limits.h"

namespace {

namespace v1 = nolt::v1;

// The five counts below fix how many entries each repeated field gets in snapshot_at_caps. They
// multiply where fields nest: 10,000 correlations with 16 paths each give 160,000 event ids, kinds
// and paths, and 2,000 findings with 50 ids each give 100,000 related flow ids. Raising an inner
// count therefore costs far more memory and time than its size suggests.
constexpr int kFlows = 10000;
constexpr int kFileActivities = 10000;
constexpr int kCorrelations = 10000;
constexpr int kPathsPerCorrelation = 16;
constexpr int kFindings = 2000;
constexpr int kRelatedIdsPerFinding = 50;
// No encoded length can exceed the largest size_t, so with this cap the snapshot decode is
// measured whatever size the message has grown to.
constexpr std::size_t kNoCap = std::numeric_limits<std::size_t>::max();

// Builds a 36-character id that depends only on tag and n, so two fill functions can name the same
// object without sharing state. uuid(255, 'F') gives "F00000FF-1A2B-4C3D-8E4F-0000000000FF". The
// tag has to be a hex digit to keep the UUID form; flows use 'F' and file events 'E'.
std::string uuid(int n, char tag) {
  char buf[40];
  // The mask holds the first group to the tag plus seven digits, and the last group repeats n in
  // twelve. With the dashes that makes 36 characters and a terminator, which fits the 40-byte
  // buffer.
  std::snprintf(buf, sizeof buf, "%c%07X-1A2B-4C3D-8E4F-%012X", tag, n & 0xFFFFFFF, n);
  return buf;
}

// The remainders make applications recur as they would in a real list: 10,000 flows share 200
// identities, so each appears 50 times. Every copy is still written out in full, because a
// protobuf message does not share equal strings.
void fill_application(v1::ApplicationIdentity& app, int n) {
  app.set_stable_id("bundle:com.example.app" + std::to_string(n % 200));
  app.set_display_name("Example App " + std::to_string(n % 200));
  app.set_bundle_id("com.example.app" + std::to_string(n % 200));
  app.set_process_id(static_cast<std::uint32_t>(1000 + n % 5000));
  // The process id repeats after 5,000 values but the suffix has a period of 7, so the pair still
  // differs: n = 0 gives "1000:0" and n = 5000 gives "1000:2". fill_file_activity and
  // fill_correlation use the same formula, which ties entry n of each list to one process
  // instance.
  app.set_process_instance_id(std::to_string(1000 + n % 5000) + ":" + std::to_string(n % 7));
  app.set_executable_path("/Applications/Example App.app/Contents/MacOS/Example App " + std::to_string(n % 200));
  app.set_signing_status(v1::SIGNING_STATUS_TRUSTED);
  app.set_signing_identifier("com.example.app" + std::to_string(n % 200));
  app.set_team_identifier("ABCDE12345");
  app.set_version("4.2." + std::to_string(n % 10));
  app.set_signature_kind(v1::SIGNATURE_KIND_DEVELOPER_ID);
}

void fill_flow(v1::NetworkFlow& flow, int n) {
  flow.set_id(uuid(n, 'F'));
  flow.set_first_seen_unix_ms(1766300000000 + n);
  flow.set_last_seen_unix_ms(1766300060000 + n);
  fill_application(*flow.mutable_application(), n);
  auto& dest = *flow.mutable_destination();
  dest.set_hostname("api" + std::to_string(n % 300) + ".example.com");
  // Both remainders stay below 256, so the text is a valid IPv4 address. The pair repeats every
  // 1,000 flows, the least common multiple of 250 and 200.
  dest.set_ip_address("203.0." + std::to_string(n % 250) + "." + std::to_string(n % 200));
  dest.set_port(443);
  dest.set_country_code("DE");
  dest.set_autonomous_system_number(64500 + static_cast<std::uint64_t>(n % 20));
  flow.set_transport_protocol(v1::TRANSPORT_PROTOCOL_TCP);
  flow.set_direction(v1::FLOW_DIRECTION_OUTBOUND);
  flow.set_bytes_sent(12345 + static_cast<std::uint64_t>(n));
  flow.set_bytes_received(987654 + static_cast<std::uint64_t>(n));
  flow.set_state(v1::FLOW_STATE_ESTABLISHED);
  flow.set_platform(v1::PLATFORM_MACOS);
  flow.set_collector_version("macos-ne/0.1.0");
  auto& caps = *flow.mutable_capabilities();
  caps.set_network_metadata(true);
  caps.set_application_attribution(true);
  caps.set_exact_byte_counters(true);
  caps.set_domain_attribution(true);
  caps.set_inbound_flows(true);
  flow.set_application_quality(v1::EVIDENCE_QUALITY_EXACT);
  flow.set_hostname_quality(v1::EVIDENCE_QUALITY_EXACT);
  auto& ctx = *flow.mutable_destination_context();
  ctx.set_address_scope(v1::ADDRESS_SCOPE_PUBLIC);
  ctx.set_address_block_key("global_unicast");
  ctx.set_address_source("iana.ipv4_special_registry");
  ctx.set_port_role(v1::PORT_ROLE_REMOTE_SERVICE);
  ctx.set_service_key("https");
  ctx.set_service_confidence(v1::EXPLANATION_CONFIDENCE_MEDIUM);
  ctx.set_service_source("iana.service_names_port_numbers");
  ctx.add_caveat_keys("port.convention_not_protocol");
  ctx.add_caveat_keys("address.holder_not_operator");
}

void fill_file_activity(v1::FileActivityRecord& file, int n) {
  file.set_id(uuid(n, 'E'));
  file.set_timestamp_unix_ms(1766300000000 + n);
  file.set_process_instance_id(std::to_string(1000 + n % 5000) + ":" + std::to_string(n % 7));
  file.set_process_id(static_cast<std::uint32_t>(1000 + n % 5000));
  file.set_event_kind(v1::FILE_EVENT_KIND_OPENED_FOR_READ);
  file.set_path("/Users/someone/Library/Application Support/Example/data-" + std::to_string(n) + ".db");
  file.set_file_size(4096 + static_cast<std::uint64_t>(n));
  file.set_process_quality(v1::EVIDENCE_QUALITY_EXACT);
  file.set_executable_path("/Applications/Example App.app/Contents/MacOS/Example App");
  file.set_signing_identifier("com.example.app");
  file.set_team_identifier("ABCDE12345");
}

// Correlation n points at flow n, since both call uuid(n, 'F'). The three repeated fields grow
// together in the loop, so index i in each of them describes the same file event.
void fill_correlation(v1::FileFlowCorrelation& c, int n) {
  c.set_flow_id(uuid(n, 'F'));
  for (int i = 0; i < kPathsPerCorrelation; ++i) {
    // Multiplying by the inner count gives each correlation its own block of ids: n = 2, i = 3
    // yields event 35. Blocks 0 to 624 cover the 10,000 file activities in the snapshot; later
    // ones name events beyond that list and serve only as volume.
    c.add_file_event_ids(uuid(n * kPathsPerCorrelation + i, 'E'));
    c.add_file_event_kinds(v1::FILE_EVENT_KIND_MODIFIED);
    c.add_paths("/Users/someone/Documents/report-" + std::to_string(n) + "-" + std::to_string(i) + ".txt");
  }
  c.set_process_instance_id(std::to_string(1000 + n % 5000) + ":" + std::to_string(n % 7));
  c.set_quality(v1::EVIDENCE_QUALITY_CORRELATED);
  c.set_confidence(0.85f);
  c.set_explanation_key("correlation.file_activity_near_network_flow");
}

void fill_finding(v1::SecurityFinding& f, int n) {
  f.set_id("NET-BEACON-001|bundle:com.example.app" + std::to_string(n));
  f.set_rule_id("NET-BEACON-001");
  f.set_severity(v1::SEVERITY_HIGH);
  f.set_title_key("finding.NET-BEACON-001.title");
  f.set_summary_key("finding.NET-BEACON-001.summary");
  f.set_remediation_key("finding.NET-BEACON-001.remediation");
  f.set_application_id("bundle:com.example.app" + std::to_string(n));
  // Uses the same block scheme as the correlations: finding 3 names flows 150 to 199. Findings 0
  // to 199 refer to flows in the snapshot, and the rest carry ids past kFlows.
  for (int i = 0; i < kRelatedIdsPerFinding; ++i) f.add_related_flow_ids(uuid(n * kRelatedIdsPerFinding + i, 'F'));
  for (int i = 0; i < 4; ++i) {
    auto& e = *f.add_evidence();
    e.set_key("network.destination_ports");
    e.set_value("443, 8443");
    e.set_quality(v1::EVIDENCE_QUALITY_EXACT);
    e.set_source("flow");
  }
  f.set_confidence(0.95f);
  f.set_detected_at_unix_ms(1766300000000 + n);
  f.set_blockable_executable_path("/Applications/Example App.app/Contents/MacOS/Example App");
  f.mutable_trust_subject()->set_executable_path("/Applications/Example App.app/Contents/MacOS/Example App");
  f.mutable_trust_subject()->set_signer("team_signed:ABCDE12345");
  // Has to equal the number of ids added in the loop above, so both use the same constant.
  f.set_related_flow_count(kRelatedIdsPerFinding);
}

// Hands out one shared, read-only message. The local static is built on the first call and lives
// until the program ends, so the benchmarks can hold the reference, and the library can call them
// repeatedly with different iteration counts without paying for the build again. Callers fetch it
// before their timed loop, which keeps the build out of the results.
const v1::SnapshotResponse& snapshot_at_caps() {
  static const v1::SnapshotResponse snapshot = [] {
    v1::SnapshotResponse s;
    for (int i = 0; i < kFindings; ++i) fill_finding(*s.add_findings(), i);
    s.mutable_effective_capabilities()->set_network_metadata(true);
    for (int i = 0; i < kFlows; ++i) fill_flow(*s.add_flows(), i);
    for (int i = 0; i < kFileActivities; ++i) fill_file_activity(*s.add_file_activities(), i);
    for (int i = 0; i < kCorrelations; ++i) fill_correlation(*s.add_file_flow_correlations(), i);
    for (int i = 0; i < 25; ++i) {
      auto& r = *s.add_rules();
      r.set_rule_id("RULE-" + std::to_string(i));
      r.set_state(v1::RULE_STATE_ACTIVE);
    }
    // Calling the mutable accessor is enough to mark the submessage as present, so it is encoded
    // even though none of its fields is set.
    s.mutable_ingest_diagnostics();
    s.mutable_storage()->set_retention_ms(86400000);
    return s;
  }();
  return snapshot;
}

// Builds a single network observation with fixed values, so the encoded size is the same in every
// run. Unlike the snapshot it is returned by value and built anew for each call.
v1::ObservationEnvelope flow_envelope() {
  v1::ObservationEnvelope e;
  e.set_schema_version(1);
  e.set_observation_id("6F1C2B7A-3D4E-4F50-8A9B-0C1D2E3F4A5B");
  e.set_wall_time_unix_ms(1766300000000);
  e.set_monotonic_time_ns(123456789012345);
  e.set_platform(v1::PLATFORM_MACOS);
  e.set_collector_version("macos-ne/0.1.0");
  auto& caps = *e.mutable_capabilities();
  caps.set_network_metadata(true);
  caps.set_application_attribution(true);
  caps.set_exact_byte_counters(true);
  caps.set_domain_attribution(true);
  caps.set_application_signature(true);
  caps.set_executable_path(true);
  caps.set_inbound_flows(true);
  auto& n = *e.mutable_network();
  n.set_flow_id("0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9");
  // Any small index would do; 7 gives "Example App 7" with process id 1007.
  fill_application(*n.mutable_application(), 7);
  auto& dest = *n.mutable_destination();
  dest.set_hostname("api.example.com");
  dest.set_ip_address("2001:db8::1");
  dest.set_port(443);
  n.set_transport_protocol(v1::TRANSPORT_PROTOCOL_TCP);
  n.set_direction(v1::FLOW_DIRECTION_OUTBOUND);
  n.set_event_kind(v1::FLOW_EVENT_KIND_STATISTICS);
  n.set_bytes_sent(18234);
  n.set_bytes_received(1203344);
  n.set_counter_semantics(v1::COUNTER_SEMANTICS_CUMULATIVE);
  n.set_application_quality(v1::EVIDENCE_QUALITY_EXACT);
  n.set_hostname_quality(v1::EVIDENCE_QUALITY_EXACT);
  return e;
}

// Call this after the timed loop, when iterations() holds the final count. The counter shows the
// size of one message, while SetBytesProcessed wants the total over all passes: 100 passes over
// 2,000 bytes report 200,000, from which the library derives the throughput.
void report_size(benchmark::State& state, std::size_t bytes) {
  state.counters["encoded_bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
}

void BM_EncodeSnapshotAtCaps(benchmark::State& state) {
  const auto& snapshot = snapshot_at_caps();
  std::string out;
  for (auto _ : state) {
    // The string lives outside the loop and clearing it keeps its buffer, so passes after the
    // first measure encoding with little allocation.
    out.clear();
    snapshot.SerializeToString(&out);
    benchmark::DoNotOptimize(out.data());
  }
  report_size(state, out.size());
}
BENCHMARK(BM_EncodeSnapshotAtCaps)->Unit(benchmark::kMillisecond);

// The same with the UTF-8 walk that every sender runs first.
void BM_EncodeCheckedSnapshotAtCaps(benchmark::State& state) {
  const auto& snapshot = snapshot_at_caps();
  std::size_t size = 0;
  for (auto _ : state) {
    // Each pass creates and destroys its own result, so that cost is timed as well, whereas the
    // plain encode above reuses one string.
    auto r = nolt_wire::encode_checked(snapshot);
    if (!r) state.SkipWithError("encode failed");
    // SkipWithError marks the run as failed but does not return, so an empty result must not be
    // dereferenced here.
    size = r ? r->size() : 0;
    benchmark::DoNotOptimize(size);
  }
  report_size(state, size);
}
BENCHMARK(BM_EncodeCheckedSnapshotAtCaps)->Unit(benchmark::kMillisecond);

void BM_DecodeSnapshotAtCaps(benchmark::State& state) {
  // The input is encoded once, ahead of the timed loop, so only decoding is measured.
  const std::string bytes = snapshot_at_caps().SerializeAsString();
  // Declared outside the loop, so every pass after the first decodes into an object that already
  // holds the previous result. BM_DecodeFlowEnvelope does the opposite and gets a new message each
  // time.
  v1::SnapshotResponse decoded;
  for (auto _ : state) {
    if (!nolt_wire::decode_bounded(bytes, kNoCap, decoded)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(decoded.flows_size());
  }
  report_size(state, bytes.size());
}
BENCHMARK(BM_DecodeSnapshotAtCaps)->Unit(benchmark::kMillisecond);

void BM_EncodeFlowEnvelope(benchmark::State& state) {
  const auto envelope = flow_envelope();
  std::size_t size = 0;
  for (auto _ : state) {
    // Passes the message limit explicitly, so the size check is part of the measured cost.
    auto r = nolt_wire::encode_checked(envelope, nolt_wire::kMaxMessageBytes);
    size = r ? r->size() : 0;
    benchmark::DoNotOptimize(size);
  }
  report_size(state, size);
}
BENCHMARK(BM_EncodeFlowEnvelope);

void BM_DecodeFlowEnvelope(benchmark::State& state) {
  const std::string bytes = flow_envelope().SerializeAsString();
  for (auto _ : state) {
    auto r = nolt_wire::decode_bounded<v1::ObservationEnvelope>(bytes, nolt_wire::kMaxMessageBytes);
    if (!r) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(r);
  }
  report_size(state, bytes.size());
}
BENCHMARK(BM_DecodeFlowEnvelope);

}  // namespace

BENCHMARK_MAIN();
