// The ingest road: one encoded observation from decoding to the pipeline,
// the store and a throttled evaluation.

#include <limits>
#include <variant>

#include "core/engine/core.h"
#include "core/engine/engine_helpers.h"
#include "core/flow/flow_aggregator.h"
#include "core/schema/observation_codec.h"
#include "shared/base/saturating.h"

namespace nolt_core {
namespace {

namespace domain = nolt_schema::domain;
using nolt_shared::err;
using nolt_shared::saturating_add;
using nolt_shared::saturating_sub;

// ingest_observation clears each capability flag from this index up, so kCapabilityFlags has to
// follow the order of the Capability enum, with the derived capabilities last.
constexpr std::size_t kFirstDerivedCapability = static_cast<std::size_t>(domain::Capability::destination_enrichment);

bool is_store_code(std::string_view code) { return code.starts_with("store."); }

// A failure past decoding: counted unless the store failed.
IngestFailure classify(CoreError error) {
  // Read before the error is moved on the next line, since a moved-from code can no longer be
  // relied on.
  const bool counted = !is_store_code(error.code);
  return IngestFailure{counted, std::move(error)};
}

domain::FileActivityRecord activity_of(const domain::FileObservation& file, std::int64_t time) {
  // The cast keeps only the FileEventFacts base of the observation; the event id and time are
  // passed separately.
  return domain::FileActivityRecord{static_cast<const domain::FileEventFacts&>(file), file.event_id, time};
}

}  // namespace

void Core::record_rejection(std::string_view code, std::int64_t now) {
  diagnostics_.rejected_observations = saturating_add<std::uint64_t>(diagnostics_.rejected_observations, 1);
  // A code seen for the first time starts at zero and the next line makes it 1; a known code keeps
  // its count.
  auto [it, inserted] = diagnostics_.rejections.try_emplace(std::string(code), 0);
  it->second = saturating_add<std::uint64_t>(it->second, 1);
  diagnostics_.last_rejected_unix_ms = now;
}

// Runs the tick, decodes the bytes and hands the envelope to ingest_observation. Rejections are
// recorded here alone, so the inner methods only mark a failure as counted or not. A failed tick
// says nothing about the observation and is returned uncounted, before any decoding.
nolt_shared::Result<void, IngestFailure> Core::ingest(const std::uint8_t* data, std::size_t size, std::int64_t now) {
  if (auto ticked = tick(now); !ticked) return err(IngestFailure{false, std::move(ticked).error()});
  auto decoded = nolt_schema::decode_observation(data, size);
  if (!decoded) {
    record_rejection(decoded.error().code(), now);
    return err(IngestFailure{true, CoreError::schema(decoded.error())});
  }
  auto outcome = ingest_observation(std::move(*decoded), now);
  // Decoding failures were recorded above and have already returned, so no rejection is counted
  // twice.
  if (!outcome && outcome.error().counted) record_rejection(outcome.error().error.code, now);
  return outcome;
}

bool Core::maintenance_due() const {
  if (!throttles_ || !last_maintenance_) return true;
  const std::int64_t clock = current_time();
  // A clock that went backwards makes maintenance due at once; otherwise the elapsed time would
  // stay negative until the clock caught up.
  if (clock < *last_maintenance_) return true;
  return saturating_sub(clock, *last_maintenance_) >= throttles_->second;
}

nolt_shared::Result<void, IngestFailure> Core::ingest_observation(domain::ObservationEnvelope envelope,
                                                                  std::int64_t now) {
  // Copied out now because the envelope is moved into the normalizer below.
  const std::int64_t time = envelope.wall_time_unix_ms;
  if (time > saturating_add<std::int64_t>(now, kMaxFutureSkewMs)) {
    return err(IngestFailure{true, CoreError::future_timestamp()});
  }
  const bool is_enrichment = std::holds_alternative<domain::DestinationEnrichment>(envelope.payload);
  // The window ends at the newest time seen, not at now: with a newest time of 10,000 and a
  // retention of 4,000, an observation at 5,999 is refused and one at 6,000 passes. Enrichments
  // are exempt.
  if (!is_enrichment && time < saturating_sub(newest_time_, retention_ms_)) {
    return err(IngestFailure{true, CoreError::expired_observation()});
  }
  // While paused, an observation is dropped and reported as success, but one that fails the time
  // checks above is still an error.
  if (paused_) return {};

  auto normalized = normalizer_.normalize(std::move(envelope));
  if (!normalized) return err(IngestFailure{true, CoreError::normalize(normalized.error())});
  envelope = std::move(*normalized);
  // A sender cannot claim derived capabilities: they are cleared before the flags are merged into
  // capabilities_ below.
  for (std::size_t i = kFirstDerivedCapability; i < domain::kCapabilityCount; ++i) {
    envelope.capabilities.*domain::kCapabilityFlags[i] = false;
  }

  if (maintenance_due()) {
    if (auto maintained = maintain(time); !maintained) return err(classify(std::move(maintained).error()));
  } else {
    // maintain() raises the newest time itself, so both branches move the retention window
    // forward.
    raise_newest_time(time);
  }

  if (auto* enrichment = std::get_if<domain::DestinationEnrichment>(&envelope.payload)) {
    // A full cache still takes updates for addresses it holds. An enrichment for a new address is
    // dropped as a success, without reaching the flows.
    if (enrichment_cache_.size() >= kMaxEnrichmentCacheEntries && !enrichment_cache_.contains(enrichment->ip_address)) {
      return {};
    }
    (void)flows_.apply_destination_enrichment(*enrichment);
    enrichment_cache_.insert_or_assign(enrichment->ip_address, *enrichment);
    apply_host_capabilities();
    if (auto evaluated = evaluate_if_due(time); !evaluated) return err(classify(std::move(evaluated).error()));
    return {};
  }

  domain::or_capabilities(capabilities_, envelope.capabilities);
  apply_host_capabilities();

  if (auto* inventory = std::get_if<nolt_schema::host::HostInventory>(&envelope.payload)) {
    if (auto observed = observe_host_inventory(std::move(*inventory), time); !observed) {
      return err(classify(std::move(observed).error()));
    }
    return {};
  }

  if (auto ingested = ingest_activity(std::move(envelope)); !ingested)
    return err(classify(std::move(ingested).error()));
  return {};
}

// Order matters here: identity and enrichment are filled in first, so that the correlator and the
// flows both see the completed envelope, and flows_.ingest comes last because it consumes it.
CoreResult<void> Core::ingest_activity(domain::ObservationEnvelope&& envelope) {
  const std::int64_t time = envelope.wall_time_unix_ms;
  resolve_application_identity(identity_, envelope.payload);
  if (auto* network = std::get_if<domain::NetworkObservation>(&envelope.payload)) {
    if (auto enrichment = enrich_destination(network->destination.ip_address)) {
      network->destination.country_code = enrichment->country_code;
      network->destination.autonomous_system_number = enrichment->autonomous_system_number;
      // Set after the host-wide merge in ingest_observation, so it marks this envelope without
      // changing capabilities_.
      envelope.capabilities.destination_enrichment = true;
    }
  }
  if (const auto* file = std::get_if<domain::FileObservation>(&envelope.payload)) {
    // Stored before the correlator sees it, so a failed write returns with no queued event that
    // lacks a row.
    if (auto stored = store_.upsert_file_activity(activity_of(*file, time)); !stored) {
      return err(CoreError::store(stored.error()));
    }
  }
  correlator_.observe(envelope);
  if (const auto* file = std::get_if<domain::FileObservation>(&envelope.payload)) network_findings_.file_event(*file);
  // Nothing reads the observation's texts past here: the flow takes them over.
  if (const auto* flow = flows_.ingest(std::move(envelope))) {
    // A flow that carries no enrichment is stored as it is, uncopied.
    auto stored = nolt_flow::has_destination_enrichment(*flow) ? store_.upsert_flow(persistable(*flow))
                                                               : store_.upsert_flow(*flow);
    if (!stored) return err(CoreError::store(stored.error()));
    // The same condition as in rebuild_identity_and_baseline; the two must agree, or a rebuild
    // would give a different baseline from the same flows.
    if (flow->state != domain::FlowState::attempted && !flow->establishment_unconfirmed) {
      (void)baseline_.observe(*flow);
    }
  }
  return evaluate_if_due(time);
}

CoreResult<void> Core::evaluate_if_due(std::int64_t reference) {
  const std::int64_t clock = call_clock_.value_or(reference);
  // With a last evaluation at 1,000 and an interval of 500, a call at 1,499 is put off and one at
  // 1,500 evaluates. A clock behind the last evaluation evaluates at once.
  if (throttles_ && last_evaluation_ && clock >= *last_evaluation_ &&
      saturating_sub(clock, *last_evaluation_) < throttles_->first) {
    // Remembers the skipped evaluation; maintain() calls evaluate_if_pending() after its pruning.
    evaluation_pending_ = true;
    return {};
  }
  auto evaluated = reevaluate();
  if (!evaluated) return err(std::move(evaluated).error());
  return {};
}

}  // namespace nolt_core
