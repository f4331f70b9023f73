/*
 * Builds filled protobuf envelopes from small specs, and plants or removes SQLite triggers that
 * abort writes. Each envelope builder starts from envelope_at for the shared frame and then fills
 * one payload; bytes_of turns the result into wire bytes. Ids are derived from numbers, so the
 * same input gives the same ids and a test can predict them. The trigger helpers work on the
 * database file itself and form a pair: what fail_writes plants stays in effect until heal_writes
 * is called with the same table and operation.
 */
#pragma once

// Test, benchmark and fuzzer helpers for the core: encoded observation
// envelopes of every payload kind, and store failures on demand.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "core/store/sqlite.h"
#include "core/store/test_support.h"
#include "nolt/v1/observation.pb.h"

namespace nolt_core::testing {

using nolt_store::testing::ScratchDir;

// A UUID text made from a number, unique per number and per tag.
inline std::string uuid_text(std::uint64_t n, unsigned tag = 0) {
  // The text is 36 characters plus the terminator, so it fits. For example, uuid_text(1, 0xf)
  // gives "0000000f-0000-4000-8000-000000000001".
  char text[64];
  // The mask keeps the low 48 bits, which fill 12 hex digits; two numbers that differ only above
  // those bits give the same text.
  std::snprintf(text, sizeof text, "%08x-0000-4000-8000-%012llx", tag,
                static_cast<unsigned long long>(n & 0xffffffffffffULL));
  return text;
}

// An envelope with its frame filled in; the caller sets one payload.
inline nolt::v1::ObservationEnvelope envelope_at(std::int64_t wall_ms, std::uint64_t serial = 0) {
  nolt::v1::ObservationEnvelope e;
  e.set_schema_version(1);
  // Tag 0xe keeps observation ids apart from flow ids (0xf) and file event ids (0xa) made from the
  // same number.
  e.set_observation_id(uuid_text(serial, 0xe));
  e.set_wall_time_unix_ms(wall_ms);
  e.set_platform(nolt::v1::PLATFORM_MACOS);
  e.set_collector_version("test 1");
  return e;
}

// Input for network_envelope. The defaults describe an opened outbound flow of an unsigned
// program, so a test sets only what it cares about; an empty optional leaves its envelope field
// unset.
struct FlowSpec {
  std::uint64_t flow = 1;
  std::int64_t wall_ms = 0;
  std::string address = "93.184.216.34";
  std::uint32_t port = 443;
  // Sent as a cumulative counter, so give the running total of the flow, not the bytes since its
  // last observation.
  std::uint64_t bytes_sent = 0;
  std::optional<std::string> process_instance_id{};
  std::optional<std::uint32_t> process_id{};
  std::string executable_path = "/Applications/Tool.app/Contents/MacOS/Tool";
  // When false, the payload has no application, and the path, signing status and process fields of
  // this spec are ignored.
  bool with_application = true;
  nolt::v1::FlowEventKind event = nolt::v1::FLOW_EVENT_KIND_OPENED;
  std::optional<std::string> country_code{};
  nolt::v1::FlowDirection direction = nolt::v1::FLOW_DIRECTION_OUTBOUND;
  nolt::v1::SigningStatus signing_status = nolt::v1::SIGNING_STATUS_UNSIGNED;
};

inline void set_claims(nolt::v1::CollectorCapabilities& c) {
  c.set_network_metadata(true);
  c.set_application_attribution(true);
  c.set_exact_byte_counters(true);
  c.set_executable_path(true);
  c.set_application_signature(true);
  c.set_file_events(true);
}

inline nolt::v1::ObservationEnvelope network_envelope(const FlowSpec& s) {
  // The flow number feeds both the observation id and the flow id, so two envelopes for one flow
  // share both, even when their events differ.
  auto e = envelope_at(s.wall_ms, s.flow);
  set_claims(*e.mutable_capabilities());
  auto& n = *e.mutable_network();
  n.set_flow_id(uuid_text(s.flow, 0xf));
  // mutable_application makes the field present by itself, so it must stay inside this condition.
  if (s.with_application) {
    auto& a = *n.mutable_application();
    a.set_executable_path(s.executable_path);
    a.set_signing_status(s.signing_status);
    if (s.process_instance_id) a.set_process_instance_id(*s.process_instance_id);
    if (s.process_id) a.set_process_id(*s.process_id);
  }
  auto& d = *n.mutable_destination();
  d.set_ip_address(s.address);
  d.set_port(s.port);
  if (s.country_code) d.set_country_code(*s.country_code);
  n.set_transport_protocol(nolt::v1::TRANSPORT_PROTOCOL_TCP);
  n.set_direction(s.direction);
  n.set_event_kind(s.event);
  n.set_bytes_sent(s.bytes_sent);
  n.set_counter_semantics(nolt::v1::COUNTER_SEMANTICS_CUMULATIVE);
  n.set_application_quality(nolt::v1::EVIDENCE_QUALITY_EXACT);
  n.set_hostname_quality(nolt::v1::EVIDENCE_QUALITY_EXACT);
  return e;
}

struct FileSpec {
  std::uint64_t event = 1;
  std::int64_t wall_ms = 0;
  std::string path = "/Users/u/Documents/report.txt";
  std::string process_instance_id = "instance-1";
  std::optional<std::uint32_t> process_id{};
  nolt::v1::FileEventKind kind = nolt::v1::FILE_EVENT_KIND_OPENED_FOR_READ;
};

inline nolt::v1::ObservationEnvelope file_envelope(const FileSpec& s) {
  // The offset keeps file serials clear of flow serials below 0x100000: event 1 gets serial
  // 0x100001, while its event id uses plain 1.
  auto e = envelope_at(s.wall_ms, 0x100000 + s.event);
  set_claims(*e.mutable_capabilities());
  auto& f = *e.mutable_file();
  f.set_event_id(uuid_text(s.event, 0xa));
  f.set_process_instance_id(s.process_instance_id);
  if (s.process_id) f.set_process_id(*s.process_id);
  f.set_event_kind(s.kind);
  f.set_path(s.path);
  f.set_process_quality(nolt::v1::EVIDENCE_QUALITY_EXACT);
  // Equals the default path in FlowSpec, so a flow and a file event built from defaults name the
  // same program.
  f.set_executable_path("/Applications/Tool.app/Contents/MacOS/Tool");
  return e;
}

inline nolt::v1::ObservationEnvelope enrichment_envelope(std::int64_t wall_ms, const std::string& address,
                                                         std::optional<std::string> country,
                                                         std::optional<std::uint64_t> asn) {
  // The serial is fixed, so enrichment envelopes share one observation id whatever their address.
  auto e = envelope_at(wall_ms, 0x200000);
  auto& d = *e.mutable_destination_enrichment();
  d.set_ip_address(address);
  if (country) d.set_country_code(*country);
  if (asn) d.set_autonomous_system_number(*asn);
  d.set_source("collector");
  return e;
}

// A launch-item inventory with `items` items.
inline nolt::v1::ObservationEnvelope launch_items_envelope(std::int64_t wall_ms, int items = 1) {
  auto e = envelope_at(wall_ms, 0x300000);
  auto& inventory = *e.mutable_host_inventory();
  inventory.set_status(nolt::v1::INVENTORY_STATUS_COMPLETE);
  // Creates the list even when items is 0, which gives a complete inventory with a present but
  // empty list.
  auto& list = *inventory.mutable_launch_items();
  for (int i = 0; i < items; ++i) {
    auto& item = *list.add_items();
    item.set_kind(nolt::v1::LAUNCH_ITEM_KIND_USER_AGENT);
    item.set_identifier("com.example.agent" + std::to_string(i));
    item.set_run_at_load(true);
    auto& program = *item.mutable_program();
    program.set_path("/Users/u/Library/agent" + std::to_string(i));
    program.mutable_signature()->set_status(nolt::v1::SIGNING_STATUS_UNSIGNED);
  }
  return e;
}

inline std::string bytes_of(const nolt::v1::ObservationEnvelope& e) { return e.SerializeAsString(); }

// Makes every write of `operation` ("INSERT", "UPDATE", "DELETE") into
// `table` fail, through a second connection to the database file.
inline void fail_writes(const std::string& database, std::string_view table, std::string_view operation = "INSERT") {
  auto connection = nolt_store::sqlite::Connection::open(database);
  if (!connection) throw std::runtime_error("cannot open " + database);
  const std::string name = "fail_" + std::string(table) + "_" + std::string(operation);
  // The trigger is stored in the file's schema, so other connections to it are affected too.
  // SQLite runs it per row, so an UPDATE or DELETE that matches no row still succeeds. Table and
  // operation enter the SQL unquoted and must be plain words.
  auto made = connection->execute_script("CREATE TRIGGER " + name + " BEFORE " + std::string(operation) + " ON " +
                                         std::string(table) + " BEGIN SELECT RAISE(ABORT, 'injected failure'); END;");
  // A second call for the same table and operation ends here, because the trigger name is already
  // taken.
  if (!made) throw std::runtime_error(made.error().message());
}

// Rebuilds the name that fail_writes used and drops that trigger; with no such trigger, IF EXISTS
// makes it a no-op.
inline void heal_writes(const std::string& database, std::string_view table, std::string_view operation = "INSERT") {
  auto connection = nolt_store::sqlite::Connection::open(database);
  if (!connection) throw std::runtime_error("cannot open " + database);
  (void)connection->execute_script("DROP TRIGGER IF EXISTS fail_" + std::string(table) + "_" + std::string(operation) +
                                   ";");
}

}  // namespace nolt_core::testing
