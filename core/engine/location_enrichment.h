#pragma once

// The bridge from the offline IP-location databases to destination
// enrichments. The core calls it from the thread that holds the core handle.

#include <optional>
#include <string_view>

#include "core/geoip/geoip_database.h"
#include "core/schema/domain.h"
#include "shared/base/ip_address.h"

namespace nolt_core {

// The `source` of every enrichment the databases give: their provider's host name.
inline constexpr std::string_view kLocationSourceLabel = "db-ip.com";

// Returns the enrichment a location gives the address: its country code and
// network number, with the databases' source label; nothing when the
// location is absent or holds neither of the two.
std::optional<nolt_schema::domain::DestinationEnrichment> enrichment_from_location(
    const nolt_shared::IpAddress& address, const std::optional<nolt_geoip::GeoIpLocation>& location);

// Returns the enrichment the databases give the address (English names are
// asked for; only country code and network number are used), or nothing.
std::optional<nolt_schema::domain::DestinationEnrichment> database_enrichment(
    const nolt_geoip::GeoIpDatabase& databases, const nolt_shared::IpAddress& address);

}  // namespace nolt_core
