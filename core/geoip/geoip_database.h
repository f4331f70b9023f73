#pragma once

// The offline IP-location databases: where an address lies (city database)
// and which network owns it (ASN database), from two MaxMind DB files, with no
// network access. Immutable once opened; the core uses its pair only from the
// thread that holds the core handle. Dropping it unmaps both files.

#include <cstdint>
#include <optional>
#include <string>

#include "core/geoip/geoip_error.h"
#include "core/geoip/mmdb_file.h"
#include "shared/base/ip_address.h"
#include "shared/base/result.h"

namespace nolt_geoip {

// What a lookup found; every field may be absent. The fields are those of
// nolt.v1.IpLocation, one to one.
struct GeoIpLocation {
  std::optional<std::string> country_code;
  std::optional<std::string> country_name;
  std::optional<std::string> region;
  std::optional<std::string> city;
  std::optional<double> latitude;
  std::optional<double> longitude;
  std::optional<std::uint64_t> autonomous_system_number;
  std::optional<std::string> organization;

  friend bool operator==(const GeoIpLocation&, const GeoIpLocation&) = default;
};

enum class NameLanguage : std::uint8_t { english, chinese };

class GeoIpDatabase {
 public:
  // Returns the open pair, or the first failure: the city file is opened
  // first, and a failure of the ASN file releases the city file again.
  static nolt_shared::Result<GeoIpDatabase, GeoIpError> open(const std::string& city_path, const std::string& asn_path);

  // Returns what the two databases know of `address`, or nothing when no
  // field got a value. Chinese names fall back to English ones, never the
  // other way. A record that cannot be decoded counts as not found.
  std::optional<GeoIpLocation> locate(const nolt_shared::IpAddress& address, NameLanguage language) const;

 private:
  GeoIpDatabase(MmdbFile city, MmdbFile asn) : city_(std::move(city)), asn_(std::move(asn)) {}
  MmdbFile city_;
  MmdbFile asn_;
};

// Returns the build epoch (seconds since the Unix epoch) of the database at
// `path`, opened as `kind`.
nolt_shared::Result<std::uint64_t, GeoIpError> build_epoch(const std::string& path, GeoIpKind kind);

}  // namespace nolt_geoip
