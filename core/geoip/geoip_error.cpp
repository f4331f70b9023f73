/*
 * Builds the error values for opening, checking and installing location databases. Each factory
 * fixes the error's Kind, keeps the database kind beside it and composes the message at once, so
 * of the underlying cause only its text survives. code() works later from the Kind alone.
 */
#include "core/geoip/geoip_error.h"

#include <utility>

namespace nolt_geoip {

std::string_view display_name(GeoIpKind kind) { return kind == GeoIpKind::city ? "city" : "ASN"; }

// Differs from display_name for the city kind by its capital C: a file of type "dbip-city-lite" is
// refused as a city database.
std::string_view type_marker(GeoIpKind kind) { return kind == GeoIpKind::city ? "City" : "ASN"; }

GeoIpError GeoIpError::open_failed(GeoIpKind kind, std::string reader_error) {
  return GeoIpError(Kind::OpenFailed, kind,
                    "failed to open " + std::string(display_name(kind)) + " database: " + reader_error);
}

// A GeoLite2-ASN file opened as the city database gives "city database has type GeoLite2-ASN,
// expected one containing City".
GeoIpError GeoIpError::wrong_database_type(GeoIpKind kind, std::string database_type) {
  return GeoIpError(Kind::WrongDatabaseType, kind,
                    std::string(display_name(kind)) + " database has type " + database_type +
                        ", expected one containing " + std::string(type_marker(kind)));
}

GeoIpError GeoIpError::invalid_archive(GeoIpKind kind, std::string detail) {
  return GeoIpError(Kind::InvalidArchive, kind,
                    "failed to unpack the downloaded " + std::string(display_name(kind)) + " database: " + detail);
}

GeoIpError GeoIpError::too_large(GeoIpKind kind, std::uint64_t limit) {
  return GeoIpError(Kind::TooLarge, kind,
                    "the downloaded " + std::string(display_name(kind)) + " database unpacks to more than " +
                        std::to_string(limit) + " bytes");
}

GeoIpError GeoIpError::install_failed(GeoIpKind kind, std::string detail) {
  return GeoIpError(Kind::InstallFailed, kind,
                    "failed to move the " + std::string(display_name(kind)) + " database into place: " + detail);
}

std::string_view GeoIpError::code() const {
  switch (kind_) {
    case Kind::OpenFailed: return "geoip.open_failed";
    case Kind::WrongDatabaseType: return "geoip.wrong_database_type";
    case Kind::InvalidArchive: return "geoip.invalid_archive";
    case Kind::TooLarge: return "geoip.too_large";
    case Kind::InstallFailed: return "geoip.install_failed";
  }
  // Every enumerator returns above, so this is reached only when kind_ holds some other value.
  return "geoip.open_failed";
}

}  // namespace nolt_geoip
