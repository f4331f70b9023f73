// The core's codecs at the sizes the system uses: decoding one typical flow
// envelope, and encoding a snapshot at the application's limits (10,000 flows,
// 2,000 findings) beside a plain SerializeToString of the same message.
#include <chrono>
#include <string>

#include <benchmark/benchmark.h>

#include "core/schema/observation_codec.h"
#include "core/schema/snapshot.h"
#include "nolt/v1/local_api.pb.h"
#include "nolt/v1/observation.pb.h"

namespace {

namespace v1 = nolt::v1;
namespace domain = nolt_schema::domain;

// Used both to reserve and to fill, so the vectors in large_snapshot never reallocate.
constexpr int kFlows = 10000;
constexpr int kFindings = 2000;
// Over 2,000 findings this makes 40,000 related ids, and the six evidence entries below make
// 12,000, so the findings weigh in the encoding beside the flows.
constexpr int kRelatedIdsPerFinding = 20;
constexpr int kEvidencePerFinding = 6;

// Every value is fixed, so each run decodes the same bytes. The long strings and the many fields
// set are what give the decoder its work; dropping some makes the figure incomparable with earlier
// ones.
std::string flow_envelope() {
  v1::ObservationEnvelope e;
  e.set_schema_version(1);
  e.set_observation_id("6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b");
  e.set_wall_time_unix_ms(1700000000000);
  e.set_monotonic_time_ns(123456789);
  e.set_platform(v1::PLATFORM_MACOS);
  e.set_collector_version("network-filter/1.4.0");
  e.mutable_capabilities()->set_network_metadata(true);
  e.mutable_capabilities()->set_application_attribution(true);
  e.mutable_capabilities()->set_exact_byte_counters(true);
  e.mutable_capabilities()->set_enforcement(true);
  v1::NetworkObservation& n = *e.mutable_network();
  n.set_flow_id("7f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b");
  v1::ApplicationIdentity& a = *n.mutable_application();
  a.set_stable_id("bundle:com.example.browser");
  a.set_display_name("Example Browser");
  a.set_bundle_id("com.example.browser");
  a.set_process_id(4242);
  a.set_process_instance_id("4242:1700000000000");
  a.set_executable_path("/Applications/Example Browser.app/Contents/MacOS/Example Browser");
  a.set_signing_status(v1::SIGNING_STATUS_TRUSTED);
  a.set_signature_kind(v1::SIGNATURE_KIND_DEVELOPER_ID);
  a.set_signing_identifier("com.example.browser");
  a.set_team_identifier("ABCDE12345");
  a.set_version("126.0");
  n.mutable_destination()->set_hostname("cdn.example.com");
  n.mutable_destination()->set_ip_address("2606:2800:220:1:248:1893:25c8:1946");
  n.mutable_destination()->set_port(443);
  n.set_transport_protocol(v1::TRANSPORT_PROTOCOL_TCP);
  n.set_direction(v1::FLOW_DIRECTION_OUTBOUND);
  n.set_event_kind(v1::FLOW_EVENT_KIND_STATISTICS);
  n.set_bytes_sent(18234);
  n.set_bytes_received(982345);
  n.set_counter_semantics(v1::COUNTER_SEMANTICS_CUMULATIVE);
  n.set_application_quality(v1::EVIDENCE_QUALITY_EXACT);
  n.set_hostname_quality(v1::EVIDENCE_QUALITY_CORRELATED);
  return e.SerializeAsString();
}

// A repeatable id: the same `n` and tag always give the same bytes, and different tags never
// collide, since the tag fills the first byte.
nolt_shared::Uuid uuid(int n, std::uint8_t tag) {
  std::array<std::uint8_t, 16> b{};
  b[0] = tag;
  // Writes `n` into the last four bytes, highest first: 258 puts 0x02 in b[15] and 0x01 in b[14].
  // Bytes 6 and 8 are not touched, so the markers set next destroy no part of the number.
  for (int i = 0; i < 4; ++i) b[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  // The version nibble 4, and below it the variant bits, give the value the form of a random UUID.
  b[6] = 0x40;
  b[8] = 0x80;
  return nolt_shared::Uuid(b);
}

nolt_api::CoreSnapshot large_snapshot() {
  nolt_api::CoreSnapshot s;
  s.flows.reserve(kFlows);
  for (int i = 0; i < kFlows; ++i) {
    domain::NetworkFlow f;
    f.id = uuid(i, 1);
    f.first_seen_unix_ms = 1700000000000 + i;
    f.last_seen_unix_ms = f.first_seen_unix_ms + 5000;
    domain::ApplicationIdentity a;
    // 200 applications over 10,000 flows, so each one's texts are repeated 50 times, as flows of
    // the same program would repeat them.
    a.stable_id = "bundle:com.example.app" + std::to_string(i % 200);
    a.display_name = "Example App " + std::to_string(i % 200);
    a.bundle_id = "com.example.app" + std::to_string(i % 200);
    a.process_id = static_cast<std::uint32_t>(1000 + i % 5000);
    a.executable_path = "/Applications/Example App.app/Contents/MacOS/Example App";
    a.signing_status = domain::SigningStatus::trusted;
    a.signature_kind = domain::SignatureKind::developer_id;
    a.team_identifier = "ABCDE12345";
    f.application = a;
    f.destination.hostname = "host" + std::to_string(i % 900) + ".example.com";
    f.destination.ip_address =
        nolt_shared::IpAddress::v4({93, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i), 34});
    f.destination.port = i % 3 == 0 ? 443 : 8443;
    f.bytes_sent = static_cast<std::uint64_t>(i) * 17;
    f.bytes_received = static_cast<std::uint64_t>(i) * 1001;
    f.collector_version = "network-filter/1.4.0";
    f.capabilities.network_metadata = true;
    s.flows.push_back(std::move(f));
  }
  s.findings.reserve(kFindings);
  for (int i = 0; i < kFindings; ++i) {
    domain::SecurityFinding f;
    // Rules cycle from NET-001 to NET-009, and the index after the colon keeps the id unique:
    // finding 10 is NET-002:10.
    f.id = "NET-00" + std::to_string(i % 9 + 1) + ":" + std::to_string(i);
    f.rule_id = "NET-00" + std::to_string(i % 9 + 1);
    f.severity = static_cast<domain::Severity>(i % 4);
    f.title_key = "finding.net.title";
    f.summary_key = "finding.net.summary";
    f.remediation_key = "finding.net.remediation";
    f.application_id = "bundle:com.example.app" + std::to_string(i % 200);
    // Each finding takes the first 20 numbers of its own block of 50, so finding 1 uses 50 to 69
    // and no two findings share an id. More than 50 per finding would overlap. Tag 2 also keeps
    // them apart from the snapshot's flows, which have tag 1.
    for (int k = 0; k < kRelatedIdsPerFinding; ++k) f.related_flow_ids.push_back(uuid(i * 50 + k, 2));
    for (int k = 0; k < kEvidencePerFinding; ++k) {
      f.evidence.push_back(domain::FindingEvidence{"evidence.key" + std::to_string(k), "value " + std::to_string(i),
                                                   domain::EvidenceQuality::exact, "network"});
    }
    f.confidence = 0.75f;
    f.detected_at_unix_ms = 1700000000000 + i;
    f.trust_subject = domain::TrustSubject{"/Applications/Example App.app/Contents/MacOS/Example App", "ABCDE12345"};
    s.findings.push_back(std::move(f));
  }
  return s;
}

void BM_DecodeObservation(benchmark::State& state) {
  // Encoded once before the loop; `data` points into this string, which must outlive every
  // iteration.
  const std::string bytes = flow_envelope();
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  for (auto _ : state) {
    // The result is made and destroyed within the iteration, so the time includes freeing the
    // decoded observation.
    auto r = nolt_schema::decode_observation(data, bytes.size());
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_DecodeObservation);

// encode_snapshot (build + encode) timed beside SerializeToString of the
// already built message; the ratio counter is their quotient.
void BM_EncodeSnapshot(benchmark::State& state) {
  const nolt_api::CoreSnapshot snapshot = large_snapshot();
  // Built once outside the loop, so the plain side pays only for serializing.
  const v1::SnapshotResponse message = nolt_api::snapshot_response(snapshot);
  double encode_seconds = 0;
  double serialize_seconds = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    std::string out = nolt_api::encode_snapshot(snapshot);
    const auto t1 = std::chrono::steady_clock::now();
    // A new string each time, so this side also pays for its output buffer instead of reusing the
    // last one.
    std::string plain;
    message.SerializeToString(&plain);
    // `t1` ends one span and begins the other, and the DoNotOptimize calls come after `t2`, so
    // neither span includes them. The benchmark's own time covers both encodings, which is why
    // each is reported by a counter.
    const auto t2 = std::chrono::steady_clock::now();
    encode_seconds += std::chrono::duration<double>(t1 - t0).count();
    serialize_seconds += std::chrono::duration<double>(t2 - t1).count();
    bytes = out.size();
    benchmark::DoNotOptimize(out);
    benchmark::DoNotOptimize(plain);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["encode_ms"] = encode_seconds / n * 1e3;
  state.counters["serialize_ms"] = serialize_seconds / n * 1e3;
  // 12 ms to encode against 8 ms to serialize gives 1.5: half as much again goes into building the
  // message.
  state.counters["encode_over_serialize"] = encode_seconds / serialize_seconds;
  state.counters["snapshot_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeSnapshot)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
