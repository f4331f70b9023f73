/*
 * Folds the fields of the status, ingest and device records into hash values through hashFields,
 * and supplies two small helpers: a shared blank diagnostics record and the text form of a version
 * number.
 */
#include "app/model/storage_status.h"

namespace nolt_app {

const IngestDiagnostics& IngestDiagnostics::empty() {
  // Static storage, so the returned reference outlives the call.
  static const IngestDiagnostics value{};
  return value;
}

std::string Device::versionString(std::int64_t major, std::int64_t minor, std::int64_t patch) {
  std::string text = std::to_string(major) + "." + std::to_string(minor);
  // 14, 2, 0 gives "14.2", while 14, 2, 1 gives "14.2.1".
  if (patch != 0) text += "." + std::to_string(patch);
  return text;
}

std::size_t hashValue(const StorageStatus& s) {
  return hashFields(s.databaseBytes, s.flowCount, s.fileActivityCount, s.findingCount, s.maxFlows, s.maxFileActivities,
                    s.evictedFlows, s.evictedFileActivities, s.lastEvictionAt, s.oldestFlowAt, s.retention);
}

std::size_t hashValue(const IngestDiagnostics::Rejection& r) { return hashFields(r.code, r.count); }

std::size_t hashValue(const IngestDiagnostics& d) {
  return hashFields(d.rejectedObservations, d.rejectedInventoryItems, d.rejections, d.lastRejectedAt,
                    d.unreadableStoredRecords);
}

std::size_t hashValue(const Device& d) {
  return hashFields(d.id, d.name, d.platform, d.operatingSystemVersion, d.lastSeenAt);
}

}  // namespace nolt_app
