#pragma once

// Finds, downloads and installs newer monthly IP-location database pairs.
// One serialised object: every operation runs on the updater's own queue,
// one at a time and never on the main thread; while a download waits for
// the network the folder operations run in between. Completions are called
// on the updater's queue.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "app/clients/location/location_database_files.h"
#include "platform/http/http_client.h"
#include "shared/queue/serial_queue.h"

namespace nolt_app::location {

struct LocationUpdateError {
  enum class Kind { httpStatus, notPublished, invalidResponse, other };
  Kind kind = Kind::other;
  long status = 0;      // httpStatus
  std::string message;  // other: the failure's own text

  // The looked-up text the settings screen shows.
  std::string description() const;
  friend bool operator==(const LocationUpdateError&, const LocationUpdateError&) = default;
};

struct LocationUpdateOutcome {
  std::optional<LocationDatabasePair> installed;  // none: up to date
};

// The current month and the month before it, in UTC.
std::pair<std::string, std::string> candidateMonths(std::int64_t unixSeconds);

class LocationDatabaseUpdater {
 public:
  // The same cap the core's unpacking of a database enforces.
  static constexpr std::uint64_t kMaxDownloadBytes = 1ull << 30;
  static constexpr std::int64_t kIdleTimeoutMs = 60'000;
  static constexpr std::int64_t kTotalTimeoutMs = 1'800'000;
  static constexpr const char* kUserAgent = "Nolt/1.0 IP-Location-Update";

  // `downloadBase` is scheme, host and optional port; plain http is taken
  // only for a loopback host.
  LocationDatabaseUpdater(std::string directory, std::optional<std::string> bundledDirectory,
                          LocationDatabaseFileOperations files,
                          std::string downloadBase = std::string("https://") + NOLT_LOCATION_DOWNLOAD_HOST,
                          std::uint64_t maxDownloadBytes = kMaxDownloadBytes);
  ~LocationDatabaseUpdater();
  LocationDatabaseUpdater(const LocationDatabaseUpdater&) = delete;
  LocationDatabaseUpdater& operator=(const LocationDatabaseUpdater&) = delete;

  // The folder operations; each waits for its turn on the updater's queue.
  std::optional<LocationDatabasePair> currentFiles();
  std::optional<LocationDatabasePair> bundledFiles();
  std::optional<LocationDatabasePair> downloadedFiles();
  void removeStaleFiles(const std::optional<LocationDatabasePair>& open);

  using UpdateCompletion = std::function<void(std::variant<LocationUpdateOutcome, LocationUpdateError>)>;
  using DownloadCompletion = std::function<void(std::variant<LocationDatabasePair, LocationUpdateError>)>;
  using FetchCompletion = std::function<void(std::variant<std::string, LocationUpdateError>)>;

  // Installs the newest published month newer than `monthInUse`.
  void update(std::optional<std::string> monthInUse, std::int64_t nowUnixSeconds, UpdateCompletion done);
  // Downloads and installs the city, then the ASN database of `month`.
  void download(std::string month, DownloadCompletion done);
  // Downloads one address into "<UUID>.download" in the folder.
  void fetch(std::string url, LocationDatabaseKind kind, FetchCompletion done);

  // Returns the address of one database file, or nothing when the download
  // base is not acceptable.
  std::optional<std::string> downloadURL(LocationDatabaseKind kind, std::string_view month) const;

 private:
  void tryCandidates(std::vector<std::string> months, std::size_t index, UpdateCompletion done);
  void downloadKind(std::string month, std::size_t kindIndex, DownloadCompletion done);

  LocationDatabaseFolder folder_;
  std::optional<std::string> base_;  // none when refused
  std::uint64_t maxDownloadBytes_;
  std::atomic<bool> stopping_{false};
  nolt_shared::SerialQueue queue_{"org.nolt.location-updater"};
  nolt_platform::HttpClient http_;  // destroyed first: its completions post to queue_
};

}  // namespace nolt_app::location
