// Destination enrichment from the cache and the offline location databases.

#include "core/engine/core.h"
#include "core/engine/location_enrichment.h"

namespace nolt_core {
namespace {

namespace domain = nolt_schema::domain;
using nolt_shared::err;

using EnrichmentCache =
    std::unordered_map<nolt_shared::IpAddress, domain::DestinationEnrichment, nolt_shared::IpAddressHash>;

// The cache wins over the databases, so an address found in both gets the cached answer. With a
// null `databases` the cache is the sole source, and a miss gives no value.
std::optional<domain::DestinationEnrichment> lookup(const EnrichmentCache& cache,
                                                    const nolt_geoip::GeoIpDatabase* databases,
                                                    const nolt_shared::IpAddress& address) {
  if (!cache.empty()) {
    if (auto found = cache.find(address); found != cache.end()) return found->second;
  }
  if (databases) return database_enrichment(*databases, address);
  return std::nullopt;
}

}  // namespace

std::optional<domain::DestinationEnrichment> Core::enrich_destination(const nolt_shared::IpAddress& address) const {
  return lookup(enrichment_cache_, geoip_ ? &*geoip_ : nullptr, address);
}

// A flow whose address neither source knows is left as it is, so earlier enrichment is not erased
// by a miss.
void enrich_flows(nolt_flow::FlowAggregator& flows, const EnrichmentCache& cache,
                  const nolt_geoip::GeoIpDatabase& databases) {
  flows.update_each([&](domain::NetworkFlow& flow) {
    if (auto enrichment = lookup(cache, &databases, flow.destination.ip_address)) {
      (void)nolt_flow::apply_enrichment(flow, *enrichment);
    }
  });
}

CoreResult<void> Core::open_geoip(nolt_geoip::GeoIpDatabase databases) {
  geoip_.reset();
  geoip_.emplace(std::move(databases));
  // Has to follow the emplace, since the new databases are read through `geoip_`.
  enrich_flows(flows_, enrichment_cache_, *geoip_);
  apply_host_capabilities();
  // Before the first evaluation there are no findings to renew, so working out the skipped rules
  // again is enough. Later, a failed evaluation is reported although the databases stay open.
  if (!evaluated_once_) {
    skipped_rules_ = skipped_now();
    return {};
  }
  auto evaluated = reevaluate();
  if (!evaluated) return err(std::move(evaluated).error());
  return {};
}

}  // namespace nolt_core
