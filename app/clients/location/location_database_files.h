#pragma once

// The offline IP-location database pairs: the shipped pair in the resource
// folder and the monthly pairs downloaded into the support folder, which
// pair to open, and the removal of files no longer needed. The databases are
// only read through LocationDatabaseFileOperations (the core's handle-free
// database calls). Not thread-safe: the updater runs it on its own queue.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/model/location_database.h"
#include "shared/base/result.h"

namespace nolt_app::location {

// "dbip-city-lite" or "dbip-asn-lite".
std::string_view nameStem(LocationDatabaseKind kind);

// Both callable from any thread; errors are the core's "code: message" text.
struct LocationDatabaseFileOperations {
  // The build time (Unix seconds) of the database at a path, checked to be of the kind.
  std::function<nolt_shared::Result<std::uint64_t, std::string>(const std::string& path, LocationDatabaseKind)>
      buildEpoch;
  // Unpacks a downloaded gzip file, checks it and moves it to the destination.
  std::function<nolt_shared::Result<std::uint64_t, std::string>(const std::string& gzipPath,
                                                                const std::string& destination, LocationDatabaseKind)>
      install;
};

// Returns the month text "%04d-%02d" of a point in time (Unix seconds), in UTC.
std::string monthString(std::int64_t unixSeconds);

// Returns the month of a downloaded database name of `kind`
// ("dbip-city-lite-2025-02.mmdb" gives "2025-02"), or nothing. The month is
// seven characters, the fifth a hyphen, the others ASCII digits; no range
// check is made.
std::optional<std::string> parseFileName(std::string_view name, LocationDatabaseKind kind);

// The name of a downloaded database of a kind and month.
std::string downloadedFileName(LocationDatabaseKind kind, std::string_view month);

class LocationDatabaseFolder {
 public:
  static constexpr std::string_view kBundledCityName = "dbip-city-lite.mmdb";
  static constexpr std::string_view kBundledAsnName = "dbip-asn-lite.mmdb";
  static constexpr std::string_view kDownloadSuffix = ".download";

  LocationDatabaseFolder(std::string directory, std::optional<std::string> bundledDirectory,
                         LocationDatabaseFileOperations files)
      : directory_(std::move(directory)), bundledDirectory_(std::move(bundledDirectory)), files_(std::move(files)) {}

  const std::string& directory() const { return directory_; }
  const LocationDatabaseFileOperations& files() const { return files_; }

  std::optional<LocationDatabasePair> bundledFiles() const;
  // The newest month whose city and ASN files both open.
  std::optional<LocationDatabasePair> downloadedFiles() const;
  // The downloaded pair when it is strictly newer than the shipped one.
  std::optional<LocationDatabasePair> currentFiles() const;
  // Removes every database and ".download" file of the folder but the open pair's.
  void removeStaleFiles(const std::optional<LocationDatabasePair>& open) const;

 private:
  std::string directory_;
  std::optional<std::string> bundledDirectory_;
  LocationDatabaseFileOperations files_;
};

}  // namespace nolt_app::location
