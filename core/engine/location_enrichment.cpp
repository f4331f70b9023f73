/*
 * Turns an offline location lookup into a destination enrichment, with the lookup and the
 * conversion kept apart so that the conversion can run without a database.
 */
#include "core/engine/location_enrichment.h"

namespace nolt_core {

std::optional<nolt_schema::domain::DestinationEnrichment> enrichment_from_location(
    const nolt_shared::IpAddress& address, const std::optional<nolt_geoip::GeoIpLocation>& location) {
  // One of the two values is enough, and the other stays empty; a location with only a city gives
  // nothing.
  if (!location || (!location->country_code && !location->autonomous_system_number)) return std::nullopt;
  nolt_schema::domain::DestinationEnrichment enrichment;
  enrichment.ip_address = address;
  enrichment.country_code = location->country_code;
  enrichment.autonomous_system_number = location->autonomous_system_number;
  enrichment.source = std::string(kLocationSourceLabel);
  return enrichment;
}

std::optional<nolt_schema::domain::DestinationEnrichment> database_enrichment(
    const nolt_geoip::GeoIpDatabase& databases, const nolt_shared::IpAddress& address) {
  return enrichment_from_location(address, databases.locate(address, nolt_geoip::NameLanguage::english));
}

}  // namespace nolt_core
