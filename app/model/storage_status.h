#pragma once

// The local store's size and limits, the health of ingest, and this computer
// as the application names it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/model/value_hash.h"
#include "shared/base/uuid.h"

namespace nolt_app {

struct StorageStatus {
  std::uint64_t databaseBytes = 0;
  std::uint64_t flowCount = 0;
  std::uint64_t fileActivityCount = 0;
  std::uint64_t findingCount = 0;
  std::uint64_t maxFlows = 0;
  std::uint64_t maxFileActivities = 0;
  std::uint64_t evictedFlows = 0;
  std::uint64_t evictedFileActivities = 0;
  std::optional<Timestamp> lastEvictionAt;
  std::optional<Timestamp> oldestFlowAt;
  double retention = 0;  // seconds

  friend bool operator==(const StorageStatus&, const StorageStatus&) = default;
};

struct IngestDiagnostics {
  struct Rejection {
    std::string code;
    std::uint64_t count = 0;
    friend bool operator==(const Rejection&, const Rejection&) = default;
  };

  std::uint64_t rejectedObservations = 0;
  std::uint64_t rejectedInventoryItems = 0;
  std::vector<Rejection> rejections;
  std::optional<Timestamp> lastRejectedAt;
  std::uint64_t unreadableStoredRecords = 0;
  // Observations the full disk refused: held until space returns, and those
  // past the hold's bound that could not be kept.
  std::uint64_t heldWhileDiskFull = 0;
  std::uint64_t notKeptWhileDiskFull = 0;

  // The shared initial value: nothing refused. Made once, thread-safe.
  static const IngestDiagnostics& empty();

  friend bool operator==(const IngestDiagnostics&, const IngestDiagnostics&) = default;
};

struct Device {
  nolt_shared::Uuid id;
  std::string name;
  std::string platform;
  std::string operatingSystemVersion;
  Timestamp lastSeenAt;

  // "major.minor", with ".patch" when the patch is not 0.
  static std::string versionString(std::int64_t major, std::int64_t minor, std::int64_t patch);

  friend bool operator==(const Device&, const Device&) = default;
};

std::size_t hashValue(const StorageStatus& s);
std::size_t hashValue(const IngestDiagnostics::Rejection& r);
std::size_t hashValue(const IngestDiagnostics& d);
std::size_t hashValue(const Device& d);

}  // namespace nolt_app
