/*
 * Carries an update through a chain of completions: update picks the months worth trying,
 * tryCandidates takes them newest first, download prepares the folder, downloadKind goes through
 * the database kinds, and fetch gets one file. Folder work runs on queue_, and the results of
 * http_ are posted back to it, so other folder calls can run between two steps but not during one.
 * Errors travel back through the same completions, and an unpublished month is the one error after
 * which tryCandidates goes on. Each step moves the remaining months and the completion into the
 * next, so an update keeps its progress there and not in the object.
 */
#include "app/clients/location/location_database_updater.h"

#include <filesystem>
#include <vector>

#include "app/model/ui_language.h"
#include "app/model/uuid_text.h"
#include "shared/base/uuid.h"

namespace nolt_app::location {

namespace fs = std::filesystem;

namespace {

LocationUpdateError other(std::string message) {
  return LocationUpdateError{LocationUpdateError::Kind::other, 0, std::move(message)};
}

bool isLoopbackHost(std::string_view host) { return host == "127.0.0.1" || host == "localhost" || host == "[::1]"; }

// Accepts "https://host[:port]" and, for a loopback host only, "http://…".
std::optional<std::string> acceptedBase(const std::string& base) {
  std::string_view rest = base;
  bool https = false;
  if (rest.starts_with("https://")) {
    https = true;
    rest.remove_prefix(8);
  } else if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else {
    return std::nullopt;
  }
  if (rest.empty()) return std::nullopt;
  for (char c : rest) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == ':' || c == '[' || c == ']';
    if (!ok) return std::nullopt;
  }
  std::string_view host = rest;
  // Brackets come first because an IPv6 host has colons of its own: "[::1]:8080" gives "[::1]",
  // while "localhost:8080" is cut at its first colon to "localhost".
  if (host.starts_with("[")) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = host.substr(0, close + 1);
  } else if (const auto colon = host.find(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  if (!https && !isLoopbackHost(host)) return std::nullopt;
  return base;
}

// Gives each transfer a file name from a new UUID, so that two downloads do not write to one file;
// a fixed name is used when no UUID can be made.
std::string freshDownloadName() {
  auto id = nolt_shared::Uuid::new_v4();
  return id ? uuidText(*id) : std::string("00000000-0000-4000-8000-000000000000");
}

// An oversized download fails as the core's C interface fails an oversized
// database: same code, same words, the core's unpack cap.
std::string tooLargeMessage(LocationDatabaseKind kind) {
  const char* name = kind == LocationDatabaseKind::city ? "city" : "ASN";
  return std::string("geoip.too_large: the downloaded ") + name + " database unpacks to more than " +
         std::to_string(LocationDatabaseUpdater::kMaxDownloadBytes) + " bytes";
}

}  // namespace

std::string LocationUpdateError::description() const {
  switch (kind) {
    case Kind::httpStatus: return fillPlaceholders(localizedText("DB-IP 返回 HTTP %@。"), {status});
    case Kind::notPublished: return localizedText("DB-IP 尚未发布这个月的数据。");
    case Kind::invalidResponse: return localizedText("DB-IP 返回了无效响应。");
    case Kind::other: return message;
  }
  return message;
}

std::pair<std::string, std::string> candidateMonths(std::int64_t unixSeconds) {
  const std::string current = monthString(unixSeconds);
  // The last two characters are the month and the one before them the dash, so the year is all
  // that precedes the last three.
  int year = std::stoi(current.substr(0, current.size() - 3));
  int month = std::stoi(current.substr(current.size() - 2));
  // January steps back into the previous year: "2025-01" gives month 0, which becomes 12 with year
  // 2024, so the second result is "2024-12".
  if (--month == 0) {
    month = 12;
    --year;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d", year, month);
  return {current, text};
}

// A refused base does not fail construction. base_ stays empty, downloads then end with an error,
// and the folder operations do not depend on it.
LocationDatabaseUpdater::LocationDatabaseUpdater(std::string directory, std::optional<std::string> bundledDirectory,
                                                 LocationDatabaseFileOperations files, std::string downloadBase,
                                                 std::uint64_t maxDownloadBytes)
    : folder_(std::move(directory), std::move(bundledDirectory), std::move(files)),
      base_(acceptedBase(downloadBase)),
      maxDownloadBytes_(maxDownloadBytes) {}

// The flag is set before the members are destroyed, and is atomic because the queue reads it from
// another thread. A fetch step that runs after this ends with an error instead of starting a
// transfer.
LocationDatabaseUpdater::~LocationDatabaseUpdater() { stopping_ = true; }

std::optional<LocationDatabasePair> LocationDatabaseUpdater::currentFiles() {
  return queue_.sync([&] { return folder_.currentFiles(); });
}
std::optional<LocationDatabasePair> LocationDatabaseUpdater::bundledFiles() {
  return queue_.sync([&] { return folder_.bundledFiles(); });
}
std::optional<LocationDatabasePair> LocationDatabaseUpdater::downloadedFiles() {
  return queue_.sync([&] { return folder_.downloadedFiles(); });
}
void LocationDatabaseUpdater::removeStaleFiles(const std::optional<LocationDatabasePair>& open) {
  // The caller waits until the step has run, so the lambda can use `open` by reference.
  queue_.sync([&] { folder_.removeStaleFiles(open); });
}

std::optional<std::string> LocationDatabaseUpdater::downloadURL(LocationDatabaseKind kind,
                                                                std::string_view month) const {
  if (!base_) return std::nullopt;
  return *base_ + "/free/" + std::string(nameStem(kind)) + "-" + std::string(month) + ".mmdb.gz";
}

void LocationDatabaseUpdater::update(std::optional<std::string> monthInUse, std::int64_t nowUnixSeconds,
                                     UpdateCompletion done) {
  queue_.async([this, monthInUse = std::move(monthInUse), nowUnixSeconds, done = std::move(done)]() mutable {
    const auto [current, previous] = candidateMonths(nowUnixSeconds);
    std::vector<std::string> qualifying;
    // Months are compared as text, which is date order for the form "YYYY-MM". In March 2025,
    // "2025-02" in use leaves only "2025-03", "2025-03" in use leaves nothing, and no month in use
    // leaves both.
    for (const std::string& m : {current, previous})
      if (!monthInUse || *monthInUse < m) qualifying.push_back(m);
    tryCandidates(std::move(qualifying), 0, std::move(done));
  });
}

void LocationDatabaseUpdater::tryCandidates(std::vector<std::string> months, std::size_t index, UpdateCompletion done) {
  // Reached when no month qualified or when each one tried was unpublished; both are reported as
  // up to date by an empty outcome, not as an error.
  if (index >= months.size()) return done(LocationUpdateOutcome{});
  std::string month = months[index];
  download(std::move(month), [this, months = std::move(months), index, done = std::move(done)](
                                 std::variant<LocationDatabasePair, LocationUpdateError> result) mutable {
    if (auto* files = std::get_if<LocationDatabasePair>(&result)) return done(LocationUpdateOutcome{*files});
    const auto& error = std::get<LocationUpdateError>(result);
    // Only an unpublished month leads on to the earlier one. A network, HTTP or install failure
    // ends the update, so a passing fault does not bring in older data.
    if (error.kind != LocationUpdateError::Kind::notPublished) return done(error);
    tryCandidates(std::move(months), index + 1, std::move(done));
  });
}

void LocationDatabaseUpdater::download(std::string month, DownloadCompletion done) {
  // Runs the first step on the queue whether called from it or not.
  queue_.async([this, month = std::move(month), done = std::move(done)]() mutable {
    std::error_code ec;
    // A folder that already exists is no error. It has to be there before fetch, whose body file
    // is created inside it.
    fs::create_directories(folder_.directory(), ec);
    if (ec) return done(other("cannot create " + folder_.directory() + ": " + ec.message()));
    downloadKind(std::move(month), 0, std::move(done));
  });
}

void LocationDatabaseUpdater::downloadKind(std::string month, std::size_t kindIndex, DownloadCompletion done) {
  // Past the last kind both files are in place and the pair can be reported. A failure at the
  // second kind never gets here and leaves the first kind's file installed.
  if (kindIndex >= std::size(kLocationDatabaseKinds)) {
    return done(
        LocationDatabasePair{{fs::path(folder_.directory()) / downloadedFileName(LocationDatabaseKind::city, month),
                              fs::path(folder_.directory()) / downloadedFileName(LocationDatabaseKind::asn, month)},
                             month,
                             false});
  }
  const LocationDatabaseKind kind = kLocationDatabaseKinds[kindIndex];
  auto url = downloadURL(kind, month);
  if (!url) return done(other("the download address is not https"));
  fetch(*url, kind,
        [this, month, kindIndex, kind,
         done = std::move(done)](std::variant<std::string, LocationUpdateError> fetched) mutable {
          if (auto* e = std::get_if<LocationUpdateError>(&fetched)) return done(*e);
          const std::string& temporary = std::get<std::string>(fetched);
          const std::string destination = (fs::path(folder_.directory()) / downloadedFileName(kind, month)).string();
          auto installed =
              folder_.files().install
                  ? folder_.files().install(temporary, destination, kind)
                  : nolt_shared::Result<std::uint64_t, std::string>(nolt_shared::err(std::string("no installer")));
          std::error_code ec;
          // Removed before the install result is looked at, so that the temporary goes after a
          // failed install too. An error of the removal itself is ignored.
          fs::remove(temporary, ec);
          if (!installed) return done(other(installed.error()));
          downloadKind(std::move(month), kindIndex + 1, std::move(done));
        });
}

// On success `done` receives the path of the body file and has to delete it, as downloadKind does.
// After a failed transfer or a status other than 200 the file is removed here first.
void LocationDatabaseUpdater::fetch(std::string url, LocationDatabaseKind kind, FetchCompletion done) {
  queue_.async([this, url = std::move(url), kind, done = std::move(done)]() mutable {
    if (stopping_) return done(other("the updater is stopping"));
    nolt_platform::HttpRequest request;
    request.url = url;
    request.userAgent = kUserAgent;
    request.idleTimeoutMs = kIdleTimeoutMs;
    request.totalTimeoutMs = kTotalTimeoutMs;
    request.maxBodyBytes = maxDownloadBytes_;
    std::string file =
        (fs::path(folder_.directory()) / (freshDownloadName() + std::string(LocationDatabaseFolder::kDownloadSuffix)))
            .string();
    request.bodyFile = file;
    // The transfer waits on a worker thread; the queue stays free meanwhile.
    http_.start(std::move(request), nullptr,
                [this, kind, file = std::move(file), done = std::move(done)](
                    std::optional<nolt_platform::HttpResponse> response,
                    std::optional<nolt_platform::HttpError> error) mutable {
                  // Goes back to the queue so that `done`, and the install that downloadKind runs
                  // in it, takes its turn with the folder operations.
                  queue_.async([kind, file = std::move(file), response = std::move(response), error = std::move(error),
                                done = std::move(done)]() mutable {
                    const auto removeFile = [&] {
                      std::error_code ec;
                      fs::remove(file, ec);
                    };
                    // The response is read only when there is no error, so the client must deliver
                    // one of the two.
                    if (error) {
                      removeFile();
                      if (error->kind == nolt_platform::HttpError::Kind::tooLarge)
                        return done(other(tooLargeMessage(kind)));
                      return done(other(error->message));
                    }
                    if (response->status == 200) return done(file);
                    removeFile();
                    // This status is what makes tryCandidates try the earlier month. Another one,
                    // such as 503, is passed on with its number and ends the update.
                    if (response->status == 404)
                      return done(LocationUpdateError{LocationUpdateError::Kind::notPublished, 404, ""});
                    // HTTP status codes start at 100, so a lower number means that no usable
                    // answer came.
                    if (response->status < 100)
                      return done(LocationUpdateError{LocationUpdateError::Kind::invalidResponse, 0, ""});
                    return done(LocationUpdateError{LocationUpdateError::Kind::httpStatus, response->status, ""});
                  });
                });
  });
}

}  // namespace nolt_app::location
