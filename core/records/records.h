#pragma once

// The writers and readers of every stored record: the one JSON text per row
// of the store's `record_json` column, fixed byte for byte, and its readers
// with their fixed messages. Pure functions, no state: callable from any
// thread, in practice the store's caller's.
//
//   std::string text = *nolt_store::records::serialize(flow);
//   auto back = nolt_store::records::deserialize<nolt_schema::domain::NetworkFlow>(text);
//   if (!back) store_error(back.error().message);  // "missing field `id` at line 1 column 2"
//
// To nest these records in another stored record, use the field tables in
// domain_codecs.h / host_codecs.h with the forms of core/json.

#include <string>
#include <string_view>

#include "core/schema/domain.h"
#include "core/schema/host.h"
#include "shared/base/result.h"

namespace nolt_store::records {

// A reader's failure: the message followed by " at line L column C" when it
// was found straight in the text. The store puts it after "stored data could
// not be encoded or decoded: ".
struct RecordError {
  std::string message;
  friend bool operator==(const RecordError&, const RecordError&) = default;
};

template <typename T>
using RecordResult = nolt_shared::Result<T, RecordError>;

// Every record type below has serialize, serialize_into and deserialize.
// clang-format off
#define NOLT_RECORDS_DECLARE(T)                                          \
  RecordResult<std::string> serialize(const T& record);                 \
  RecordResult<void> serialize_into(const T& record, std::string& out);
// clang-format on

// Returns the record's compact JSON text. Writing cannot fail; the Result
// keeps the store's contract.
// serialize_into appends the text to `out` instead (the store's 128-byte buffer).
NOLT_RECORDS_DECLARE(nolt_schema::domain::TrustSubject)
NOLT_RECORDS_DECLARE(nolt_schema::domain::TrustedBehavior)
NOLT_RECORDS_DECLARE(nolt_schema::domain::TrustedBinary)
NOLT_RECORDS_DECLARE(nolt_schema::domain::TrustState)
NOLT_RECORDS_DECLARE(nolt_schema::domain::RuleSetting)
NOLT_RECORDS_DECLARE(nolt_schema::domain::RuleSettings)
NOLT_RECORDS_DECLARE(nolt_schema::domain::FindingEvidence)
NOLT_RECORDS_DECLARE(nolt_schema::domain::SecurityFinding)
NOLT_RECORDS_DECLARE(nolt_schema::domain::FileActivityRecord)
NOLT_RECORDS_DECLARE(nolt_schema::domain::FileFlowCorrelation)
NOLT_RECORDS_DECLARE(nolt_schema::domain::Destination)
NOLT_RECORDS_DECLARE(nolt_schema::domain::ApplicationIdentity)
NOLT_RECORDS_DECLARE(nolt_schema::domain::CollectorCapabilities)
NOLT_RECORDS_DECLARE(nolt_schema::domain::NetworkFlow)
NOLT_RECORDS_DECLARE(nolt_schema::domain::BlockScope)
NOLT_RECORDS_DECLARE(nolt_schema::domain::BlockedProgram)
NOLT_RECORDS_DECLARE(nolt_schema::host::CodeSignature)
NOLT_RECORDS_DECLARE(nolt_schema::host::ExecutableFacts)
NOLT_RECORDS_DECLARE(nolt_schema::host::LaunchItem)
NOLT_RECORDS_DECLARE(nolt_schema::host::InstalledApplication)
NOLT_RECORDS_DECLARE(nolt_schema::host::ProcessRecord)
NOLT_RECORDS_DECLARE(nolt_schema::host::ListeningSocket)
NOLT_RECORDS_DECLARE(nolt_schema::host::ProcessTraffic)
NOLT_RECORDS_DECLARE(nolt_schema::host::NetworkConfiguration)
NOLT_RECORDS_DECLARE(nolt_schema::host::SecurityControl)
NOLT_RECORDS_DECLARE(nolt_schema::host::SystemExtension)
NOLT_RECORDS_DECLARE(nolt_schema::host::DeviceManagement)
NOLT_RECORDS_DECLARE(nolt_schema::host::HostInventoryData)
NOLT_RECORDS_DECLARE(nolt_schema::host::HostInventory)
NOLT_RECORDS_DECLARE(nolt_schema::host::StoredInventory)
NOLT_RECORDS_DECLARE(nolt_schema::host::HostFindingRecord)
NOLT_RECORDS_DECLARE(nolt_schema::host::HostState)

#undef NOLT_RECORDS_DECLARE

// Reads one whole stored text as T (any type above): white space may stand
// before and after the record, anything else after it fails with "trailing
// characters". Returns the record, or the first failure; nothing partial.
template <typename T>
RecordResult<T> deserialize(std::string_view text);

}  // namespace nolt_store::records
