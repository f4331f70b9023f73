/*
 * Binds the generic stored-JSON writer and reader of core/json to the concrete record types, so
 * that callers compile against plain declarations and the codec templates are instantiated here.
 * For each listed type the macro emits two ordinary overloads, which forward to the templates in
 * the unnamed namespace, and one explicit instantiation of deserialize. The header gives
 * deserialize no body, so a call for a type absent from that list compiles and then fails to link.
 * A new record type therefore needs a line here, one in the header and a codec.
 */
#include "core/records/records.h"

#include "core/json/record_codec.h"
#include "core/records/domain_codecs.h"
#include "core/records/host_codecs.h"

namespace nolt_store::records {

namespace {

template <typename T>
RecordResult<std::string> serialize_record(const T& record) {
  return json::write_stored(record);
}

template <typename T>
RecordResult<void> serialize_record_into(const T& record, std::string& out) {
  // Appending leaves what `out` already holds in place, so a caller who reuses one buffer for
  // separate records must clear it in between.
  json::append_stored(out, record);
  return {};
}

}  // namespace

template <typename T>
RecordResult<T> deserialize(std::string_view text) {
  auto r = json::read_stored<T>(text);
  // Only the rendered text crosses over, so callers depend on no error type of core/json.
  if (!r) return nolt_shared::err(RecordError{r.error().text()});
  // The rvalue cast lets the record, with its strings and lists, be moved out of the result
  // instead of copied.
  return std::move(r).value();
}

// clang-format off
#define NOLT_RECORDS_DEFINE(T)                                                    \
  RecordResult<std::string> serialize(const T& record) {                         \
    return serialize_record(record);                                             \
  }                                                                              \
  RecordResult<void> serialize_into(const T& record, std::string& out) {         \
    return serialize_record_into(record, out);                                   \
  }                                                                              \
  template RecordResult<T> deserialize<T>(std::string_view text);
// clang-format on

NOLT_RECORDS_DEFINE(nolt_schema::domain::TrustSubject)
NOLT_RECORDS_DEFINE(nolt_schema::domain::TrustedBehavior)
NOLT_RECORDS_DEFINE(nolt_schema::domain::TrustedBinary)
NOLT_RECORDS_DEFINE(nolt_schema::domain::TrustState)
NOLT_RECORDS_DEFINE(nolt_schema::domain::RuleSetting)
NOLT_RECORDS_DEFINE(nolt_schema::domain::RuleSettings)
NOLT_RECORDS_DEFINE(nolt_schema::domain::FindingEvidence)
NOLT_RECORDS_DEFINE(nolt_schema::domain::SecurityFinding)
NOLT_RECORDS_DEFINE(nolt_schema::domain::FileActivityRecord)
NOLT_RECORDS_DEFINE(nolt_schema::domain::FileFlowCorrelation)
NOLT_RECORDS_DEFINE(nolt_schema::domain::Destination)
NOLT_RECORDS_DEFINE(nolt_schema::domain::ApplicationIdentity)
NOLT_RECORDS_DEFINE(nolt_schema::domain::CollectorCapabilities)
NOLT_RECORDS_DEFINE(nolt_schema::domain::NetworkFlow)
NOLT_RECORDS_DEFINE(nolt_schema::domain::BlockScope)
NOLT_RECORDS_DEFINE(nolt_schema::domain::BlockedProgram)
NOLT_RECORDS_DEFINE(nolt_schema::host::CodeSignature)
NOLT_RECORDS_DEFINE(nolt_schema::host::ExecutableFacts)
NOLT_RECORDS_DEFINE(nolt_schema::host::LaunchItem)
NOLT_RECORDS_DEFINE(nolt_schema::host::InstalledApplication)
NOLT_RECORDS_DEFINE(nolt_schema::host::ProcessRecord)
NOLT_RECORDS_DEFINE(nolt_schema::host::ListeningSocket)
NOLT_RECORDS_DEFINE(nolt_schema::host::ProcessTraffic)
NOLT_RECORDS_DEFINE(nolt_schema::host::NetworkConfiguration)
NOLT_RECORDS_DEFINE(nolt_schema::host::SecurityControl)
NOLT_RECORDS_DEFINE(nolt_schema::host::SystemExtension)
NOLT_RECORDS_DEFINE(nolt_schema::host::DeviceManagement)
NOLT_RECORDS_DEFINE(nolt_schema::host::HostInventoryData)
NOLT_RECORDS_DEFINE(nolt_schema::host::HostInventory)
NOLT_RECORDS_DEFINE(nolt_schema::host::StoredInventory)
NOLT_RECORDS_DEFINE(nolt_schema::host::HostFindingRecord)
NOLT_RECORDS_DEFINE(nolt_schema::host::HostState)

#undef NOLT_RECORDS_DEFINE

}  // namespace nolt_store::records
