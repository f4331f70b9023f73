/*
 * Builds a SnapshotResponse in memory from nothing but a flow count, so equal counts give equal
 * content. Records refer to each other through ids that are computed again from a kind and an
 * index, not looked up: correlation i joins flow i to file activity i, and findings name flows in
 * the same way. The first loop adds flows, activities and correlations together; the second adds
 * the findings. Changing the id scheme or a kind number in one place breaks those links.
 */
#pragma once

// A snapshot answer shaped like a busy day at the caps: `flows` flows, as many
// file activities and correlations, a fifth as many findings, each with four
// evidence items and five related flows. Shared by the benchmarks of the
// bridge and the view model.

#include <cstdio>
#include <string>

#include "nolt/v1/local_api.pb.h"

namespace nolt_bench {

// Puts `kind` in the first group and `n` in the last, both in hexadecimal: kind 2 with n 255 gives
// 00000002-0000-4000-8000-0000000000FF. The masks hold the groups to 8 and 12 digits, so ids keep
// their length, and an `n` of 48 bits or less stays unique within its kind.
inline std::string fixtureUuid(unsigned kind, std::size_t n) {
  char text[64];
  std::snprintf(text, sizeof text, "%08X-0000-4000-8000-%012llX", kind & 0xFFFFFFFFu,
                static_cast<unsigned long long>(n) & 0xFFFFFFFFFFFFull);
  return text;
}

inline nolt::v1::SnapshotResponse makeSnapshotFixture(std::size_t flows) {
  nolt::v1::SnapshotResponse r;
  const std::int64_t now = 1'700'000'000'000;
  for (std::size_t i = 0; i < flows; ++i) {
    auto* f = r.add_flows();
    f->set_id(fixtureUuid(1, i));
    f->set_first_seen_unix_ms(now - 60'000);
    f->set_last_seen_unix_ms(now);
    auto* app = f->mutable_application();
    // Flows share 50 applications, so flow 57 belongs to app7 with process id 1007. The file
    // activities below use the same remainder, which keeps both on the same process.
    app->set_stable_id("org.example.app" + std::to_string(i % 50));
    app->set_display_name("App " + std::to_string(i % 50));
    app->set_executable_path("/opt/example/app" + std::to_string(i % 50));
    app->set_process_id(static_cast<std::uint32_t>(1000 + i % 50));
    app->set_signing_status(nolt::v1::SIGNING_STATUS_TRUSTED);
    f->set_application_quality(nolt::v1::EVIDENCE_QUALITY_EXACT);
    auto* d = f->mutable_destination();
    d->set_hostname("host" + std::to_string(i) + ".example.com");
    // Addresses repeat after 250 flows, with last parts from 0 to 249, while the hostnames stay
    // unique.
    d->set_ip_address("203.0.113." + std::to_string(i % 250));
    d->set_port(443);
    d->set_country_code("US");
    d->set_autonomous_system_number(64500);
    f->set_transport_protocol(nolt::v1::TRANSPORT_PROTOCOL_TCP);
    f->set_direction(nolt::v1::FLOW_DIRECTION_OUTBOUND);
    f->set_bytes_sent(1000 + i);
    f->set_bytes_received(2000 + i);
    f->set_state(nolt::v1::FLOW_STATE_ESTABLISHED);

    auto* a = r.add_file_activities();
    a->set_id(fixtureUuid(2, i));
    a->set_timestamp_unix_ms(now - 1000);
    a->set_process_instance_id("boot:" + std::to_string(1000 + i % 50) + ":1");
    a->set_process_id(static_cast<std::uint32_t>(1000 + i % 50));
    a->set_event_kind(nolt::v1::FILE_EVENT_KIND_OPENED_FOR_READ);
    a->set_path("/home/user/Documents/file" + std::to_string(i) + ".txt");
    a->set_executable_path("/opt/example/app" + std::to_string(i % 50));

    auto* c = r.add_file_flow_correlations();
    c->set_flow_id(fixtureUuid(1, i));
    c->add_file_event_ids(fixtureUuid(2, i));
    c->set_quality(nolt::v1::EVIDENCE_QUALITY_CORRELATED);
    c->set_confidence(0.75f);
  }
  static const char* const kKeys[] = {"remote_host", "remote_ip", "remote_port", "signature_status"};
  // Integer division drops the remainder: 12 flows give two findings, and fewer than five give
  // none.
  for (std::size_t i = 0; i < flows / 5; ++i) {
    auto* f = r.add_findings();
    f->set_id("finding-" + std::to_string(i));
    f->set_rule_id(i % 2 ? "NET-BEACON-001" : "NET-UPLOAD-001");
    f->set_severity(nolt::v1::SEVERITY_MEDIUM);
    f->set_application_id("org.example.app" + std::to_string(i % 50));
    // Each finding takes the next five flows, so finding 2 names flows 10 to 14 and no flow is
    // shared between findings.
    for (std::size_t k = 0; k < 5; ++k) f->add_related_flow_ids(fixtureUuid(1, (i * 5 + k) % flows));
    for (const char* key : kKeys) {
      auto* e = f->add_evidence();
      e->set_key(key);
      e->set_value("value " + std::to_string(i));
      e->set_quality(nolt::v1::EVIDENCE_QUALITY_EXACT);
      e->set_source("core");
    }
    f->set_confidence(0.8f);
    f->set_detected_at_unix_ms(now);
    // Has to match the number of ids added by the loop above.
    f->set_related_flow_count(5);
  }
  return r;
}

}  // namespace nolt_bench
