/*
 * Chooses the pair of location databases to open and clears out the rest. File names supply the
 * months of downloaded pairs, while the shipped pair takes its month from the build time of its
 * city file; both end up as fixed-width text, so comparing strings compares dates. A pair counts
 * only if buildEpoch succeeds for both of its files. Nothing is cached: each query lists the
 * folder or opens the files again, so a result reflects the disk at the time of the call.
 */
#include "app/clients/location/location_database_files.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <set>
#include <vector>

namespace nolt_app::location {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDatabaseSuffix = ".mmdb";
constexpr std::size_t kMonthLength = 7;

// Returns nothing if the directory cannot be opened, which differs from an empty list. An error
// midway ends the listing with the names read so far.
std::optional<std::vector<std::string>> listNames(const std::string& directory) {
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  if (ec) return std::nullopt;
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    names.push_back(it->path().filename().string());
  }
  return names;
}

std::string join(const std::string& folder, std::string_view name) { return (fs::path(folder) / name).string(); }

}  // namespace

std::string_view nameStem(LocationDatabaseKind kind) {
  return kind == LocationDatabaseKind::city ? "dbip-city-lite" : "dbip-asn-lite";
}

std::string monthString(std::int64_t unixSeconds) {
  const std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  int year = 0, month = 0;
  // If the conversion fails, year and month stay 0 and the text is "0000-00", which sorts before
  // every real month.
  if (::gmtime_r(&t, &tm)) {
    year = tm.tm_year + 1900;
    month = tm.tm_mon + 1;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d", year, month);
  return text;
}

std::optional<std::string> parseFileName(std::string_view name, LocationDatabaseKind kind) {
  const std::string prefix = std::string(nameStem(kind)) + "-";
  if (!name.starts_with(prefix) || !name.ends_with(kDatabaseSuffix)) return std::nullopt;
  // Keeps the subtraction below from wrapping around. For "dbip-city-lite-2025-02.mmdb" it is 27 -
  // 15 - 5 = 7, the length of a month.
  if (name.size() < prefix.size() + kDatabaseSuffix.size()) return std::nullopt;
  const std::string_view middle = name.substr(prefix.size(), name.size() - prefix.size() - kDatabaseSuffix.size());
  if (middle.size() != kMonthLength || middle[4] != '-') return std::nullopt;
  // Only ASCII digits: another script's digit would sort after every real
  // month and win every choice.
  for (char c : middle)
    if (c != '-' && (c < '0' || c > '9')) return std::nullopt;
  return std::string(middle);
}

std::string downloadedFileName(LocationDatabaseKind kind, std::string_view month) {
  return std::string(nameStem(kind)) + "-" + std::string(month) + std::string(kDatabaseSuffix);
}

std::optional<LocationDatabasePair> LocationDatabaseFolder::bundledFiles() const {
  // buildEpoch may be unset, and calling an empty std::function throws.
  if (!bundledDirectory_ || !files_.buildEpoch) return std::nullopt;
  LocationDatabasePair pair{
      {join(*bundledDirectory_, kBundledCityName), join(*bundledDirectory_, kBundledAsnName)}, "", true};
  auto city = files_.buildEpoch(pair.files.city.string(), LocationDatabaseKind::city);
  if (!city) return std::nullopt;
  if (!files_.buildEpoch(pair.files.asn.string(), LocationDatabaseKind::asn)) return std::nullopt;
  // Only the city file dates the pair; the ASN file just has to open. The clamp keeps a huge
  // unsigned epoch from turning negative in the cast.
  pair.month = monthString(static_cast<std::int64_t>(std::min<std::uint64_t>(*city, INT64_MAX)));
  return pair;
}

std::optional<LocationDatabasePair> LocationDatabaseFolder::downloadedFiles() const {
  const auto names = listNames(directory_);
  if (!names || !files_.buildEpoch) return std::nullopt;
  // Sorted newest first and without duplicates, so the loop below can return the first pair that
  // opens. Months come from city names only: an ASN file without its city file is never a
  // candidate.
  std::set<std::string, std::greater<>> months;
  for (const auto& n : *names)
    if (auto m = parseFileName(n, LocationDatabaseKind::city)) months.insert(std::move(*m));
  for (const auto& month : months) {
    LocationDatabasePair pair{{join(directory_, downloadedFileName(LocationDatabaseKind::city, month)),
                               join(directory_, downloadedFileName(LocationDatabaseKind::asn, month))},
                              month,
                              false};
    if (files_.buildEpoch(pair.files.city.string(), LocationDatabaseKind::city) &&
        files_.buildEpoch(pair.files.asn.string(), LocationDatabaseKind::asn))
      return pair;
  }
  return std::nullopt;
}

std::optional<LocationDatabasePair> LocationDatabaseFolder::currentFiles() const {
  auto shipped = bundledFiles();
  auto downloaded = downloadedFiles();
  if (!downloaded) return shipped;
  if (!shipped) return downloaded;
  // On equal months the shipped pair wins.
  return downloaded->month > shipped->month ? downloaded : shipped;
}

void LocationDatabaseFolder::removeStaleFiles(const std::optional<LocationDatabasePair>& open) const {
  const auto names = listNames(directory_);
  if (!names) return;
  // Files are kept by bare name. Shipped names carry no month, so with the shipped pair open no
  // monthly download is kept.
  std::set<std::string> keep;
  if (open) {
    keep.insert(open->files.city.filename().string());
    keep.insert(open->files.asn.filename().string());
  }
  for (const auto& n : *names) {
    if (keep.contains(n)) continue;
    // Files that match neither a stem nor the download suffix are left alone, so a user's own file
    // in the folder survives.
    const bool ours = n.starts_with(nameStem(LocationDatabaseKind::city)) ||
                      n.starts_with(nameStem(LocationDatabaseKind::asn)) || n.ends_with(kDownloadSuffix);
    if (!ours) continue;
    std::error_code ec;
    fs::remove(join(directory_, n), ec);  // a file that stays goes next time
  }
}

}  // namespace nolt_app::location
