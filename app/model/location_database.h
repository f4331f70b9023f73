#pragma once

// The offline IP-location databases as the core, the updater and the view
// model name them: the two kinds, the pair of files the core opens, and a
// pair with its month.

#include <cstdint>
#include <filesystem>
#include <string>

namespace nolt_app {

// The kind code the core takes is the position: 0 city, 1 asn.
enum class LocationDatabaseKind : std::uint32_t { city = 0, asn = 1 };
inline constexpr LocationDatabaseKind kLocationDatabaseKinds[] = {LocationDatabaseKind::city,
                                                                  LocationDatabaseKind::asn};

// The pair of IP-location database files the core opens.
struct LocationDatabaseFiles {
  std::filesystem::path city;
  std::filesystem::path asn;
  friend bool operator==(const LocationDatabaseFiles&, const LocationDatabaseFiles&) = default;
};

// A city and ASN pair with its month ("2025-06") and whether it is the pair
// shipped with the application.
struct LocationDatabasePair {
  LocationDatabaseFiles files;
  std::string month;
  bool bundled = false;
  friend bool operator==(const LocationDatabasePair&, const LocationDatabasePair&) = default;
};

}  // namespace nolt_app
