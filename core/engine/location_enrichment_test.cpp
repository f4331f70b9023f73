/*
 * Checks the conversion from a location to an enrichment with a table of hand-built locations, so
 * no database is opened.
 */
#include "core/engine/location_enrichment.h"

#include <gtest/gtest.h>

namespace nolt_core {
namespace {

using nolt_geoip::GeoIpLocation;

TEST(EnrichmentFromLocation, KeepsCountryAndNetworkNumberOnly) {
  const auto address = *nolt_shared::IpAddress::parse("203.0.113.5");
  struct Case {
    const char* name;
    std::optional<GeoIpLocation> location;
    std::optional<std::string> country;
    std::optional<std::uint64_t> asn;
    bool present;
  };
  // The organization, city and coordinates set on these locations have no counterpart in the
  // expectations; city_only shows that they cannot produce an enrichment by themselves.
  GeoIpLocation asn_only;
  asn_only.autonomous_system_number = 64500;
  asn_only.organization = "Example Net";
  GeoIpLocation both;
  both.country_code = "AU";
  both.autonomous_system_number = 64501;
  both.city = "Sydney";
  GeoIpLocation city_only;
  city_only.city = "Sydney";
  city_only.latitude = -33.8;
  const Case cases[] = {
      {"only a network number", asn_only, std::nullopt, 64500, true},
      {"both", both, "AU", 64501, true},
      {"neither", city_only, std::nullopt, std::nullopt, false},
      {"no location", std::nullopt, std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = enrichment_from_location(address, c.location);
    // A mismatch ends the whole test here, so the dereferences below are reached only with a value
    // present.
    ASSERT_EQ(got.has_value(), c.present);
    if (!got) continue;
    EXPECT_EQ(got->ip_address, address);
    EXPECT_EQ(got->country_code, c.country);
    EXPECT_EQ(got->autonomous_system_number, c.asn);
    EXPECT_EQ(got->source, "db-ip.com");
    // The label has nine characters, so a terminator or padding copied along with it would show
    // here.
    EXPECT_EQ(got->source.size(), 9u);
  }
}

}  // namespace
}  // namespace nolt_core
