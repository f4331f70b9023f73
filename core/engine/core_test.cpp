/*
 * Drives a Core over a scratch SQLite store and checks what it answers, counts, keeps in memory
 * and writes. Most tests go through the fixture, whose core has already had one maintenance pass
 * and a restore at kNow, so offsets from kNow decide which throttle, window or expiry applies.
 * Observations enter as encoded envelopes; results are read back from the accessors, from a
 * snapshot or straight from the store. Where a step takes no time argument, a preceding tick,
 * ingest or refresh has to set the call clock first. Failures are provoked through a second
 * connection to the same database or through blocked writes.
 */
#include "core/engine/core.h"

#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/engine/core_fixture.h"
#include "core/schema/snapshot.h"

namespace nolt_core {
namespace {

namespace domain = nolt_schema::domain;
using namespace nolt_core::testing;

// Both edges of the accepted time range are inclusive: 86,400,000 ms back and 300,000 ms ahead
// pass, and one millisecond beyond either is refused. Enrichments are not held to the retention
// window.
TEST_F(CoreTest, IngestTimeWindowTable) {
  struct Case {
    const char* name;
    nolt::v1::ObservationEnvelope envelope;
    const char* code;  // nullptr: accepted
  };
  // The order matters. Accepting the observation 300,000 ms ahead raises the newest-time mark, and
  // the window counts back from that mark, so the case at exactly kNow - kRetentionMs has to run
  // before it.
  const Case cases[] = {
      {"exactly the retention window back", network_envelope({.flow = 3, .wall_ms = kNow - kRetentionMs}), nullptr},
      {"a millisecond older", network_envelope({.flow = 4, .wall_ms = kNow - kRetentionMs - 1}),
       "core.expired_observation"},
      {"exactly five minutes ahead", network_envelope({.flow = 1, .wall_ms = kNow + 300'000}), nullptr},
      {"a millisecond more", network_envelope({.flow = 2, .wall_ms = kNow + 300'001}), "core.future_timestamp"},
      {"an enrichment a week old", enrichment_envelope(kNow - 7 * kRetentionMs, "1.2.3.4", "DE", 3320), nullptr},
  };
  // Runs along with the table, so that each refusal is seen to add exactly one and an accepted
  // case in between adds nothing.
  std::uint64_t refused = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ingest(c.envelope);
    if (c.code == nullptr) {
      EXPECT_TRUE(r.ok()) << r.error().error.to_string();
      continue;
    }
    ASSERT_FALSE(r.ok());
    // A refusal for its time is the observation's fault and is counted, unlike a store failure,
    // which comes back with `counted` false.
    EXPECT_TRUE(r.error().counted);
    EXPECT_EQ(r.error().error.code, c.code);
    ++refused;
    EXPECT_EQ(core().diagnostics().rejected_observations, refused);
    EXPECT_EQ(core().diagnostics().last_rejected_unix_ms, kNow);  // the call's time, not the observation's
  }
  EXPECT_EQ(core().diagnostics().rejections.at("core.future_timestamp"), 1u);
}

// The first observation moves the mark to kNow + 200,000, so the window starts at kNow -
// 86,200,000. The second, at kNow - 86,300,000, is less than a day behind the clock passed with it
// but 100,000 ms before that start, and is refused.
TEST_F(CoreTest, TheRetentionWindowCountsFromTheNewestTimeSeen) {
  ASSERT_TRUE(ingest(network_envelope({.flow = 1, .wall_ms = kNow + 200'000})).ok());
  auto late = ingest(network_envelope({.flow = 2, .wall_ms = kNow - 86'300'000}), kNow);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().error.code, "core.expired_observation");
}

// The newest-time mark normally only rises. Without a way down, one spell with the clock ahead
// would keep shifting the retention window after the clock is right again.
TEST_F(CoreTest, AClockSetBackAfterRunningAheadAcceptsObservationsAgain) {
  const std::int64_t ahead = kNow + kRetentionMs;  // a day ahead
  // The clock moves along with the observation here, so it is not a future timestamp and the mark
  // follows it a whole day ahead.
  ASSERT_TRUE(ingest(network_envelope({.flow = 1, .wall_ms = ahead}), ahead).ok());
  // Back to real time: the next in-window observation is accepted.
  auto back = ingest(network_envelope({.flow = 2, .wall_ms = kNow}), kNow + 1);
  EXPECT_TRUE(back.ok()) << back.error().error.to_string();
  // Within 300000 ms the mark does not fall.
  ASSERT_TRUE(ingest(network_envelope({.flow = 3, .wall_ms = kNow + 250'000}), kNow + 250'000).ok());
  // The mark is 249,990 ms ahead of this clock, within the 300,000 ms allowed, so it stays.
  ASSERT_TRUE(core().tick(kNow + 10).ok());
  // This also proves the earlier fall: a mark still at `ahead` would read kNow + 86,400,000, since
  // the third observation could not have lowered it.
  EXPECT_EQ(core().newest_time_mark(), kNow + 250'000);
}

// Pausing drops an observation after it has been decoded, not before. A paused core therefore
// still reports a collector that sends bytes it cannot read.
TEST_F(CoreTest, PausedCoreDropsWellFormedObservationsButStillRefusesMalformedOnes) {
  core().set_paused(true);
  ASSERT_TRUE(ingest(network_envelope({.flow = 1, .wall_ms = kNow + 100'000})).ok());
  EXPECT_EQ(core().flows().size(), 0u);
  // The dropped observation was 100,000 ms ahead. Had it raised the mark, data the core did not
  // keep would have moved the retention window.
  EXPECT_EQ(core().newest_time_mark(), kNow);
  EXPECT_EQ(core().diagnostics().rejected_observations, 0u);
  const std::uint8_t garbage[] = {0xff, 0xff, 0xff};
  // Calls the core directly because the fixture's helper takes an envelope and could only send
  // well-formed bytes.
  auto r = core().ingest(garbage, sizeof garbage, kNow);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().counted);
  EXPECT_TRUE(r.error().error.code.starts_with("schema."));
  EXPECT_TRUE(snap().monitoring_paused);
}

// A valid observation that the store cannot write is no rejection: the call fails with the store's
// own code and the ingest diagnostics stay as they were.
TEST_F(CoreTest, StoreFailuresFailTheCallWithoutCounting) {
  fail_writes(dir_.database(), "network_flows");
  auto r = ingest(network_envelope({.flow = 1, .wall_ms = kNow}));
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().counted);
  EXPECT_EQ(r.error().error.code, "store.sqlite");
  EXPECT_EQ(core().diagnostics().rejected_observations, 0u);
}

// The key is the whole code with the part after the colon, so two invalid fields are counted
// apart. They come out in byte order, not in order of arrival: evidence_quality before platform,
// although platform was recorded first.
TEST_F(CoreTest, RejectionsAreCountedPerFullCodeInByteOrder) {
  core().record_rejection("schema.invalid_enum:platform", kNow);
  core().record_rejection("schema.invalid_enum:evidence_quality", kNow);
  core().record_rejection("schema.invalid_enum:evidence_quality", kNow + 5);
  // Binding a reference to a member of the returned temporary keeps the whole snapshot alive until
  // the end of the test.
  const auto& rejections = snap().rejections;
  ASSERT_EQ(rejections.size(), 2u);
  EXPECT_EQ(rejections.begin()->first, "schema.invalid_enum:evidence_quality");
  EXPECT_EQ(rejections.begin()->second, 2u);
  EXPECT_EQ(rejections.rbegin()->second, 1u);
  EXPECT_EQ(core().diagnostics().last_rejected_unix_ms, kNow + 5);
}

TEST_F(CoreTest, EvaluationIsThrottledToOncePerSecondOfCallClock) {
  // evaluate() takes no time of its own. The tick sets the call clock, so that the evaluation is
  // stamped kNow and the offsets below count from there.
  ASSERT_TRUE(core().tick(kNow).ok());
  ASSERT_TRUE(core().evaluate().ok());
  // Only 500 ms have passed since the evaluation, so the flow is stored and the evaluation it
  // calls for is left pending.
  ASSERT_TRUE(ingest(network_envelope({.flow = 1, .wall_ms = kNow}), kNow + 500).ok());
  EXPECT_TRUE(core().evaluation_pending());
  EXPECT_EQ(core().last_evaluation(), kNow);
  // The throttle runs on the clock given with the call: the observation's own time is still kNow,
  // but 1,000 ms of call time have passed, and exactly the interval is enough.
  ASSERT_TRUE(ingest(network_envelope({.flow = 2, .wall_ms = kNow}), kNow + 1000).ok());
  EXPECT_FALSE(core().evaluation_pending());
  EXPECT_EQ(core().last_evaluation(), kNow + 1000);
}

// A snapshot may show findings up to one interval old rather than evaluate on each request, and a
// refresh with nothing pending costs no evaluation.
TEST_F(CoreTest, SnapshotRunsAPendingEvaluationOnlyWhenTheThrottleAllows) {
  ASSERT_TRUE(core().tick(kNow).ok());
  ASSERT_TRUE(core().evaluate().ok());
  ASSERT_TRUE(ingest(network_envelope({.flow = 1, .wall_ms = kNow}), kNow + 1).ok());
  ASSERT_TRUE(core().evaluation_pending());
  // 999 ms after the last evaluation is one short of the interval, so the pending evaluation
  // waits.
  ASSERT_TRUE(core().refresh_for_snapshot(kNow + 999).ok());
  EXPECT_TRUE(core().evaluation_pending());
  // Waiting for a clock that was set back to catch up could hold evaluation off for as long as the
  // jump was, so a time before the last run counts as due.
  ASSERT_TRUE(core().refresh_for_snapshot(kNow - 1).ok());  // a clock before the last evaluation
  EXPECT_FALSE(core().evaluation_pending());
  // Nothing pending: nothing is evaluated, however old the last run.
  ASSERT_TRUE(core().refresh_for_snapshot(kNow + 1'000'000).ok());
  // The stamp is the earlier clock of the run above, which shows both that it ran and that the
  // later refresh did not.
  EXPECT_EQ(core().last_evaluation(), kNow - 1);
}

// Some flags stand for what the core itself holds, such as an accepted inventory or enrichment, so
// a collector's claim to them is ignored. inbound_flows is the collector's to report and passes
// through.
TEST_F(CoreTest, CollectorsCannotClaimTheDerivedCapabilities) {
  auto e = network_envelope({.flow = 1, .wall_ms = kNow});
  e.mutable_capabilities()->set_security_posture(true);
  e.mutable_capabilities()->set_device_management(true);
  e.mutable_capabilities()->set_destination_enrichment(true);
  e.mutable_capabilities()->set_inbound_flows(true);
  ASSERT_TRUE(ingest(e).ok());
  const auto& caps = core().effective_capabilities();
  EXPECT_FALSE(caps.security_posture);
  EXPECT_FALSE(caps.device_management);
  EXPECT_FALSE(caps.destination_enrichment);
  EXPECT_TRUE(caps.inbound_flows);
}

TEST_F(CoreTest, CachedEnrichmentDecidesTheDestinationEvenWithoutACountry) {
  ASSERT_TRUE(ingest(enrichment_envelope(kNow, "93.184.216.34", std::nullopt, 15133)).ok());
  // Accepting the enrichment is what turns this flag on, before there is a flow to apply it to.
  EXPECT_TRUE(core().effective_capabilities().destination_enrichment);
  ASSERT_TRUE(ingest(network_envelope({.flow = 1, .wall_ms = kNow, .country_code = "US"})).ok());
  const auto flows = core().flows().snapshot();
  ASSERT_EQ(flows.size(), 1u);
  // The cache entry replaces the location as a whole. Its missing country clears the "US" that
  // came with the flow, so one destination never mixes a country and a network number from two
  // sources.
  EXPECT_EQ(flows[0].destination.country_code, std::nullopt);
  EXPECT_EQ(flows[0].destination.autonomous_system_number, 15133u);
  EXPECT_TRUE(flows[0].capabilities.destination_enrichment);
  // The stored form carries no location data.
  const auto stored = snap().flows;
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].destination.autonomous_system_number, std::nullopt);
  EXPECT_FALSE(stored[0].capabilities.destination_enrichment);
}

// A full cache refuses new addresses instead of dropping old ones, but an address it already holds
// can still be updated. The refused enrichment is no error: its ingest succeeds.
TEST_F(CoreTest, TheEnrichmentCacheAdmitsNoNewAddressOnceFull) {
  for (std::size_t i = 0; i < kMaxEnrichmentCacheEntries; ++i) {
    const std::string address = "10." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + ".1";
    ASSERT_TRUE(ingest(enrichment_envelope(kNow, address, "DE", 1)).ok());
  }
  // Both flows are held before the next enrichments arrive, so the check also covers how an
  // enrichment reaches flows that are already in memory.
  ASSERT_TRUE(ingest(network_envelope({.flow = 1, .wall_ms = kNow, .address = "8.8.8.8"})).ok());
  ASSERT_TRUE(ingest(network_envelope({.flow = 2, .wall_ms = kNow, .address = "10.0.0.1"})).ok());
  ASSERT_TRUE(ingest(enrichment_envelope(kNow, "8.8.8.8", "US", 15169)).ok());  // new address: dropped
  ASSERT_TRUE(ingest(enrichment_envelope(kNow, "10.0.0.1", "FR", 2)).ok());     // cached: replaced
  for (const auto& flow : core().flows().snapshot()) {
    if (flow.destination.ip_address.to_string() == "8.8.8.8") {
      // The address was not admitted, so the held flow was not enriched either; memory would
      // otherwise differ from what the cache can give again.
      EXPECT_EQ(flow.destination.country_code, std::nullopt);
    } else {
      EXPECT_EQ(flow.destination.country_code, "FR");
    }
  }
}

// Bad items cost only themselves. The inventory is still accepted and sets its capability, and the
// items go to a counter of their own.
TEST_F(CoreTest, HostInventoryCountsRejectedItemsAndDerivesItsCapability) {
  auto e = envelope_at(kNow - 10, 77);
  auto& network = *e.mutable_host_inventory();
  network.set_status(nolt::v1::INVENTORY_STATUS_COMPLETE);
  auto& config = *network.mutable_network_configuration();
  // Three of the four servers do not parse as addresses, which gives the count of 3 below; the
  // valid one added next keeps the inventory from being wholly bad.
  for (const char* bad : {"not-an-address", "300.1.1.1", "also bad"}) config.add_dns_servers(bad);
  config.add_dns_servers("1.1.1.1");
  ASSERT_TRUE(ingest(e).ok());
  auto s = snap();
  EXPECT_EQ(s.rejected_inventory_items, 3u);
  EXPECT_EQ(s.last_rejected_unix_ms, kNow - 10);  // the observation's time, not the call's
  // An inventory with bad items is not a rejected observation, so neither this counter nor the
  // per-code map moves.
  EXPECT_EQ(s.rejected_observations, 0u);
  EXPECT_TRUE(s.rejections.empty());
  EXPECT_TRUE(core().effective_capabilities().network_configuration);

  // A launch-item inventory: its flag turns on, and it is held with no rejected count.
  ASSERT_TRUE(ingest(launch_items_envelope(kNow + 20)).ok());
  EXPECT_TRUE(core().effective_capabilities().launch_item_inventory);
  EXPECT_EQ(core().diagnostics().last_rejected_unix_ms, kNow - 10);  // nothing rejected: unchanged
  const auto held = core().host_rules().persistent_state().inventories;
  ASSERT_TRUE(held.contains(nolt_schema::host::InventoryKind::launch_items));
  EXPECT_EQ(held.at(nolt_schema::host::InventoryKind::launch_items).inventory.rejected_items, 0u);
  // Every accepted inventory is evaluated at once, throttle or not.
  EXPECT_EQ(core().last_evaluation(), kNow);

  // A kind the collector could not take leaves its flag off.
  auto unavailable = envelope_at(kNow + 30, 78);
  // The envelope still names its kind through the empty posture message below, and is accepted.
  // Its status alone keeps the flag off, so rules that need the data are not run as if it had been
  // seen.
  unavailable.mutable_host_inventory()->set_status(nolt::v1::INVENTORY_STATUS_UNAVAILABLE);
  unavailable.mutable_host_inventory()->set_status_detail("no access");
  unavailable.mutable_host_inventory()->mutable_security_posture();
  ASSERT_TRUE(ingest(unavailable).ok());
  EXPECT_FALSE(core().effective_capabilities().security_posture);
}

// Restore has to rebuild the held flows, the file event queue and the capability flags from stored
// rows alone, counting a row it cannot decode and going on past it.
TEST_F(CoreTest, RestoreBringsBackTheWindowAndSkipsUnreadableRows) {
  for (std::uint64_t i = 1; i <= 7; ++i) {
    ASSERT_TRUE(ingest(network_envelope({.flow = i, .wall_ms = kNow - static_cast<std::int64_t>(i)})).ok());
  }
  ASSERT_TRUE(ingest(file_envelope({.event = 1, .wall_ms = kNow - 5})).ok());
  ASSERT_TRUE(ingest(file_envelope({.event = 2, .wall_ms = kNow - 9})).ok());
  // Five milliseconds inside the window at kNow. The reopening at kNow + 10 moves the window's
  // start five milliseconds past it.
  ASSERT_TRUE(ingest(file_envelope({.event = 3, .wall_ms = kNow - kRetentionMs + 5})).ok());
  // Closes the core's store before the rows are altered from another connection, as a restart
  // would.
  core_.reset();
  {
    auto connection = nolt_store::sqlite::Connection::open(dir_.database());
    ASSERT_TRUE(connection.ok());
    // Damages the rows of flows 2 and 3 and leaves their time column alone, so they still fall in
    // the window and are reached by the restore.
    ASSERT_TRUE(connection
                    ->execute_script("UPDATE network_flows SET record_json = 'not json' WHERE last_seen_unix_ms IN (" +
                                     std::to_string(kNow - 2) + "," + std::to_string(kNow - 3) + ");")
                    .ok());
  }
  // Restored from a window that leaves out the oldest file event, in pages of 3.
  reopen(kNow + 10, 3);
  // Seven rows less the two damaged ones. In pages of 3 both bad rows share a page, whichever end
  // of time the read starts from, so a page that yields one record must not be taken for the last.
  EXPECT_EQ(core().flows().size(), 5u);
  EXPECT_EQ(core().store().unreadable_records(), 2u);
  const auto& queued = core().correlator().events();
  ASSERT_EQ(queued.size(), 2u);  // event 3 fell out of the window
  // The queue is in time order, oldest first.
  EXPECT_EQ(queued[0].time_unix_ms, kNow - 9);
  EXPECT_EQ(queued[1].time_unix_ms, kNow - 5);
  // No observation has come in since the reopening, so these flags can only come from what was
  // restored.
  EXPECT_TRUE(core().effective_capabilities().file_events);
  EXPECT_TRUE(core().effective_capabilities().network_metadata);
  EXPECT_FALSE(core().effective_capabilities().inbound_flows);
}

TEST_F(CoreTest, TickExpiresBlocksAndThrottlesMaintenance) {
  // The third field tells a block (true) from the lifting of one (false).
  nolt_api::BlockRequest block{"/Applications/Tool.app/Contents/MacOS/Tool", std::nullopt, true, domain::BlockScope{}};
  block.scope->expires_at_unix_ms = kNow + 5'000;
  ASSERT_TRUE(core().update_block(block, kNow).ok());
  ASSERT_EQ(core().enforcement_state().blocked_programs.size(), 1u);
  ASSERT_TRUE(core().tick(kNow + 4'999).ok());
  EXPECT_EQ(core().enforcement_state().blocked_programs.size(), 1u);
  // A block ends at its expiry time itself, not after it: at 4,999 ms it still holds, at 5,000 ms
  // it is gone.
  ASSERT_TRUE(core().tick(kNow + 5'000).ok());
  EXPECT_TRUE(core().enforcement_state().blocked_programs.empty());
  // An expired block leaves the same trace as one the user lifts: its path joins the allowed
  // paths.
  EXPECT_TRUE(core().enforcement_state().user_allowed_paths.contains(block.executable_path));

  // Far enough past the earlier passes to be due whatever they were, which fixes the start for the
  // two checks below: 29,999 ms later is too soon, 30,000 ms later is due.
  ASSERT_TRUE(core().tick(kNow + 100'000).ok());
  ASSERT_EQ(core().last_maintenance(), kNow + 100'000);
  ASSERT_TRUE(core().tick(kNow + 129'999).ok());
  EXPECT_EQ(core().last_maintenance(), kNow + 100'000);
  ASSERT_TRUE(core().tick(kNow + 130'000).ok());
  EXPECT_EQ(core().last_maintenance(), kNow + 130'000);
  ASSERT_TRUE(core().tick(kNow + 129'000).ok());  // before the last run: runs again
  EXPECT_EQ(core().last_maintenance(), kNow + 129'000);
}

TEST_F(CoreTest, SnapshotListsAreBoundedAndFilteredByTime) {
  ASSERT_TRUE(ingest(network_envelope({.flow = 1, .wall_ms = kNow - 100})).ok());
  ASSERT_TRUE(ingest(network_envelope({.flow = 2, .wall_ms = kNow - 50})).ok());
  ASSERT_TRUE(ingest(file_envelope({.event = 1, .wall_ms = kNow - 100})).ok());
  EXPECT_EQ(snap(kNow - 50).flows.size(), 1u);  // exactly at since: listed
  EXPECT_TRUE(snap(kNow - 50).file_activities.empty());
  // The flow limit bounds the file activities and correlations as well, so 0 empties all three
  // lists.
  auto none = core().snapshot(0, 0, 10);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->flows.empty());
  EXPECT_TRUE(none->file_activities.empty());
  EXPECT_TRUE(none->file_flow_correlations.empty());
  // The storage figures describe the whole store, not the lists of the snapshot that carries them.
  const auto storage = snap().storage;
  EXPECT_EQ(storage.flow_count, 2u);
  EXPECT_EQ(storage.oldest_flow_unix_ms, kNow - 100);
  EXPECT_EQ(storage.last_eviction_unix_ms, std::nullopt);
  EXPECT_EQ(storage.max_flows, kMaxStoredFlows);
  EXPECT_EQ(storage.retention_ms, kRetentionMs);
}

// The snapshot reads its lists through the store's cache of decoded rows,
// and the encoded one reuses each row's encoding until the row is written:
// both must give the bytes of the same snapshot with every list read
// afresh, while flows, file events, correlations and findings keep changing.
TEST_F(CoreTest, SnapshotEncodesAsOneReadAfreshAfterEachChange) {
  // Runs on across the rounds. Event numbers stay new, while flow numbers wrap over five (1, 2, 3
  // give flows 2, 3, 4; then 4, 5, 6 give 5, 1, 2), so that later rounds rewrite rows whose
  // encodings are already kept.
  std::uint64_t next = 1;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    const std::int64_t at = kNow + round * 2'000;
    for (int k = 0; k < 3; ++k, ++next) {
      // The file event and the flow of one step share an instance and lie 1 ms apart, which gives
      // the evaluation pairs to correlate; port 4444 in the first step of a round gives it
      // something to find.
      const std::string instance = "instance-" + std::to_string(next % 4);
      ASSERT_TRUE(ingest(file_envelope({.event = next, .wall_ms = at, .process_instance_id = instance}), at).ok());
      ASSERT_TRUE(ingest(network_envelope({.flow = next % 5 + 1,
                                           .wall_ms = at + 1,
                                           .port = k == 0 ? 4444u : 443u,
                                           .bytes_sent = next,
                                           .process_instance_id = instance}),
                         at + 1)
                      .ok());
    }
    ASSERT_TRUE(core().evaluate().ok());
    auto& store = core().store();
    // Compacting rewrites the database file without changing a record, so what was kept of the
    // rows must still match afterwards.
    if (round == 2) {
      ASSERT_TRUE(store.compact().ok());
    }
    const nolt_api::CoreSnapshot kept = snap();
    // Starts as a copy so that everything besides the four lists is equal by construction, and a
    // difference can only come from a list.
    nolt_api::CoreSnapshot fresh = kept;
    fresh.flows = *store.recent_flows_page(0, 10'000, 0);
    fresh.file_activities = *store.recent_file_activities_page(0, 10'000, 0);
    fresh.file_flow_correlations = *store.recent_correlations(0, 10'000);
    fresh.findings = *store.recent_findings(0, 10'000);
    // Guards the comparison: two empty lists would agree without testing anything.
    EXPECT_FALSE(fresh.file_flow_correlations.empty());
    EXPECT_FALSE(fresh.findings.empty());
    const std::string expected = nolt_api::encode_snapshot(fresh);
    EXPECT_EQ(nolt_api::encode_snapshot(kept), expected);
    // Twice: the second from the encodings the first kept.
    for (int read = 0; read < 2; ++read) {
      auto encoded = core().encoded_snapshot(0, 10'000, 10'000);
      ASSERT_TRUE(encoded.ok());
      EXPECT_EQ(*encoded, expected) << read;
    }
  }
}

// A block that has run out is left out of the snapshot even if no tick has come by to remove it.
// One expires exactly at the refresh time and is gone; the other has 1 ms left and is listed.
TEST_F(CoreTest, ExpiredBlocksNeverShowInASnapshot) {
  for (std::int64_t expiry : {kNow + 10, kNow + 11}) {
    nolt_api::BlockRequest block{"/opt/tool" + std::to_string(expiry), std::nullopt, true, domain::BlockScope{}};
    block.scope->expires_at_unix_ms = expiry;
    ASSERT_TRUE(core().update_block(block, kNow).ok());
  }
  ASSERT_TRUE(core().update_block({"/opt/forever", std::nullopt, true, std::nullopt}, kNow).ok());
  ASSERT_TRUE(core().refresh_for_snapshot(kNow + 10).ok());  // sets the call clock, no tick
  const auto listed = snap().blocked_programs;
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].executable_path, "/opt/tool" + std::to_string(kNow + 11));
  EXPECT_EQ(listed[1].executable_path, "/opt/forever");
}

// A list that cannot be read must not look like an empty one, which would tell the user that there
// are no findings. Both the record and its encoded form fail instead.
TEST_F(CoreTest, StoreFailureOnTheFindingsReadGivesNoSnapshot) {
  ASSERT_TRUE(ingest(network_envelope({.flow = 1, .wall_ms = kNow})).ok());
  {
    auto connection = nolt_store::sqlite::Connection::open(dir_.database());
    ASSERT_TRUE(connection->execute_script("ALTER TABLE security_findings RENAME TO gone;").ok());
  }
  auto s = core().snapshot(0, 10, 10);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().code, "store.sqlite");
  auto encoded = core().encoded_snapshot(0, 10, 10);
  ASSERT_FALSE(encoded.ok());
  EXPECT_EQ(encoded.error().code, "store.sqlite");
}

// The accepted range runs from 10 MiB to 2 GiB with both ends included; the refused values are one
// byte outside it.
TEST_F(CoreTest, DatabaseLimitIsCheckedAndRaisingItNeverEvicts) {
  struct Case {
    std::uint64_t bytes;
    bool ok;
  };
  for (const Case c : {Case{10485759, false}, Case{2147483649, false}, Case{10485760, true}, Case{2147483648, true}}) {
    SCOPED_TRACE(c.bytes);
    auto r = core().set_database_limit(c.bytes, kNow);
    EXPECT_EQ(r.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error().to_string(),
                "core.invalid_storage_limit: the database limit must be between 10485760 and 2147483648 bytes");
    }
  }
  // The last accepted limit stands; the refused ones have left nothing behind.
  EXPECT_EQ(core().database_limit(), 2147483648u);
}

// Clearing forgets observations and what was derived from them, inventories and capability flags
// included, but keeps what the user decided.
TEST_F(CoreTest, ClearKeepsDecisionsAndResetsWhatWasSeen) {
  ASSERT_TRUE(ingest(enrichment_envelope(kNow, "93.184.216.34", "US", 1)).ok());
  ASSERT_TRUE(ingest(network_envelope({.flow = 1, .wall_ms = kNow})).ok());
  ASSERT_TRUE(ingest(launch_items_envelope(kNow)).ok());
  ASSERT_TRUE(core().update_block({"/opt/tool", std::nullopt, true, std::nullopt}, kNow).ok());
  ASSERT_TRUE(core().clear().ok());
  const auto s = snap();
  EXPECT_TRUE(s.flows.empty());
  EXPECT_EQ(s.blocked_programs.size(), 1u);
  // Each of the three observations above had turned a flag on; the flags go with the data they
  // speak for.
  EXPECT_EQ(s.effective_capabilities, domain::CollectorCapabilities{});
  EXPECT_TRUE(core().host_rules().persistent_state().inventories.empty());
  EXPECT_EQ(core().flows().size(), 0u);
}

// Refusals come from the program's path or from its scope. A scope belongs to a block alone, so
// lifting one with a scope is refused even when that scope is valid in itself.
TEST_F(CoreTest, BlockDecisionsTable) {
  const std::string path = "/Applications/Tool.app/Contents/MacOS/Tool";
  struct Case {
    const char* name;
    nolt_api::BlockRequest request;
    const char* error;
  };
  domain::BlockScope past;
  // Equal to the time of the call: the expiry must be strictly later, or the block would be over
  // as it is made.
  past.expires_at_unix_ms = kNow;
  domain::BlockScope host_only;
  host_only.host = "example.com";
  const Case cases[] = {
      {"service manager",
       {"/lib/systemd/systemd", std::nullopt, true, std::nullopt},
       "core.not_blockable: program cannot be blocked: /lib/systemd/systemd"},
      {"translocated",
       {"/private/var/AppTranslocation/x", std::nullopt, true, std::nullopt},
       "core.not_blockable: program cannot be blocked: /private/var/AppTranslocation/x"},
      {"operating system tool",
       {"/usr/sbin/sshd", std::nullopt, true, std::nullopt},
       "core.not_blockable: program cannot be blocked: /usr/sbin/sshd"},
      {"expiry not later than now",
       {path, std::nullopt, true, past},
       "core.invalid_block_scope: invalid or expired network block scope"},
      {"scope on an unblock",
       {path, std::nullopt, false, host_only},
       "core.invalid_block_scope: invalid or expired network block scope"},
      {"packaged program", {"/usr/bin/curl", std::nullopt, true, std::nullopt}, nullptr},
      {"all-empty scope", {path, std::nullopt, true, domain::BlockScope{}}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = core().update_block(c.request, kNow);
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().to_string(), c.error);
    } else {
      EXPECT_TRUE(r.ok()) << r.error().to_string();
    }
  }
  const auto& programs = core().enforcement_state().blocked_programs;
  // Only the two accepted cases left an entry, in the order they were made; a refused request
  // changes nothing.
  ASSERT_EQ(programs.size(), 2u);
  EXPECT_EQ(programs[1].scope, std::nullopt);  // an all-empty scope is no scope

  // Lifting a block records the path as allowed, and blocking it again takes that back, so a path
  // does not stand on both sides.
  ASSERT_TRUE(core().update_block({path, std::nullopt, false, std::nullopt}, kNow).ok());
  EXPECT_TRUE(core().enforcement_state().user_allowed_paths.contains(path));
  ASSERT_TRUE(core().update_block({path, std::nullopt, true, std::nullopt}, kNow).ok());
  EXPECT_FALSE(core().enforcement_state().user_allowed_paths.contains(path));
}

// The limit counts programs, not requests: at 1,024 entries a program already listed can be
// blocked again, while a new one is refused until a place is free.
TEST_F(CoreTest, TheBlockListHoldsAtMost1024Programs) {
  for (int i = 0; i < 1023; ++i) {
    ASSERT_TRUE(core().update_block({"/opt/p" + std::to_string(i), std::nullopt, true, std::nullopt}, kNow).ok());
  }
  domain::BlockScope soon;
  // Fills the last place with an entry that runs out 1 ms later. The final request, made at that
  // moment, finds the place free without a tick in between.
  soon.expires_at_unix_ms = kNow + 1;
  ASSERT_TRUE(core().update_block({"/opt/timed", std::nullopt, true, soon}, kNow).ok());
  ASSERT_TRUE(core().update_block({"/opt/p0", std::nullopt, true, std::nullopt}, kNow).ok());  // re-block
  auto full = core().update_block({"/opt/new", std::nullopt, true, std::nullopt}, kNow);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().to_string(), "core.block_list_full: the block list already holds 1024 programs");
  EXPECT_TRUE(core().update_block({"/opt/new", std::nullopt, true, std::nullopt}, kNow + 1).ok());  // timed one expired
}

TEST_F(CoreTest, UnknownRuleSettingsAreRefused) {
  auto r = core().update_rule_setting("NOPE-001", domain::RuleSetting{false, std::nullopt, false});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "core.unknown_rule: unknown rule: NOPE-001");
  // The first value switches the rule off; the last one stands for automatic blocking.
  ASSERT_TRUE(core().update_rule_setting("SYS-EXT-001", domain::RuleSetting{false, std::nullopt, false}).ok());
  const auto rules = core().rule_statuses();
  const auto ext = std::find_if(rules.begin(), rules.end(), [](const auto& r) { return r.rule_id == "SYS-EXT-001"; });
  ASSERT_NE(ext, rules.end());
  EXPECT_EQ(ext->state, nolt_api::RuleState::disabled);
  // A disabled rule gives that as its reason and lists no missing capabilities, although this core
  // has not seen an inventory.
  EXPECT_TRUE(ext->missing_capabilities.empty());
}

// The decision in memory may not get ahead of the store: a block that was refused by the store but
// shown as made would vanish at the next restore.
TEST_F(CoreTest, AFailedSaveLeavesTheDecisionUnmade) {
  fail_writes(dir_.database(), "enforcement_state");
  // Covers the other form the save may take, so that it fails whether it adds the row or changes
  // one that exists.
  fail_writes(dir_.database(), "enforcement_state", "UPDATE");
  auto r = core().update_block({"/opt/tool", std::nullopt, true, std::nullopt}, kNow);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "store.sqlite");
  EXPECT_TRUE(core().enforcement_state().blocked_programs.empty());
}

TEST_F(CoreTest, ShrinkingTheLimitEvictsOldestFlowsUntilTheStoreFits) {
  // About 13 MiB of flows, oldest first, written in one transaction.
  {
    auto& connection = core().store().database().connection();
    // One transaction for the 3,000 rows, instead of a commit to disk for each.
    ASSERT_TRUE(connection.execute_script("BEGIN").ok());
    for (std::uint64_t i = 0; i < 3'000; ++i) {
      domain::NetworkFlow flow;
      flow.id = *nolt_shared::Uuid::parse(uuid_text(i, 0xc));
      // One millisecond apart and in step with the ids: flow 0 is the oldest at kNow - 3,000 and
      // flow 2,999 the newest at kNow - 1.
      flow.first_seen_unix_ms = flow.last_seen_unix_ms = kNow - 3'000 + static_cast<std::int64_t>(i);
      flow.destination.ip_address = *nolt_shared::IpAddress::parse("192.0.2.1");
      flow.destination.port = 443;
      // Padding: 4,000 bytes a row are what bring the store over the smallest limit with so few
      // flows.
      flow.collector_version = std::string(4'000, 'v');
      ASSERT_TRUE(core().store().upsert_flow(flow).ok());
    }
    ASSERT_TRUE(connection.execute_script("COMMIT").ok());
  }
  // The rows went straight into the store, so the running core's memory knows nothing of them; the
  // restore loads them.
  reopen(kNow + 1);
  ASSERT_EQ(core().flows().size(), 3'000u);
  // The precondition of the test: below the limit there would be nothing to evict.
  ASSERT_GE(*core().store().used_bytes(), kMinDatabaseLimitBytes);

  ASSERT_TRUE(core().set_database_limit(kMinDatabaseLimitBytes, kNow + 2).ok());
  EXPECT_LT(*core().store().used_bytes(), kMinDatabaseLimitBytes);
  const auto storage = snap().storage;
  EXPECT_GT(storage.evicted_flows, 0u);
  // Each flow is either still stored or counted as evicted, so none is lost unreported or counted
  // twice.
  EXPECT_EQ(storage.flow_count + storage.evicted_flows, 3'000u);
  EXPECT_EQ(storage.last_eviction_unix_ms, kNow + 2);
  EXPECT_EQ(core().flows().size(), storage.flow_count);  // memory follows the store
  // The newest flows stay.
  EXPECT_EQ(snap().flows.front().id.to_string(), uuid_text(2'999, 0xc));
  EXPECT_LE(storage.database_bytes, kMinDatabaseLimitBytes);  // compacted to fit
}

const std::string kCityDatabase = NOLT_SOURCE_DIR "/core/geoip/testdata/mmdb/GeoIP2-City-Test.mmdb";
const std::string kAsnDatabase = NOLT_SOURCE_DIR "/core/geoip/testdata/mmdb/GeoLite2-ASN-Test.mmdb";

// Throws when the test databases cannot be opened, which GoogleTest reports as a failure of the
// calling test, rather than hand out a result without a value.
nolt_geoip::GeoIpDatabase open_databases() {
  auto databases = nolt_geoip::GeoIpDatabase::open(kCityDatabase, kAsnDatabase);
  if (!databases) throw std::runtime_error(databases.error().to_string());
  return std::move(*databases);
}

// Works without the fixture, on a core that has been neither restored nor evaluated. Opening the
// databases changes which rules can run, so the skipped rules are rebuilt, but it does not start
// the first evaluation.
TEST(CoreLocation, OpeningDatabasesBeforeAnyEvaluationOnlyRebuildsTheSkippedRules) {
  // Declared before the core so that it is destroyed after it: the store is closed before its
  // directory goes.
  ScratchDir dir;
  Core core(std::move(*open_store(dir.database())), kRetentionMs);
  ASSERT_TRUE(core.open_geoip(open_databases()).ok());
  EXPECT_EQ(core.last_evaluation(), std::nullopt);
  EXPECT_TRUE(core.effective_capabilities().destination_enrichment);
  EXPECT_FALSE(core.skipped_rules().empty());
  // Reads from the earliest possible time, so that a finding could not hide behind its date.
  EXPECT_TRUE(core.store().recent_findings(std::numeric_limits<std::int64_t>::min(), -1)->empty());
}

TEST_F(CoreTest, OpeningDatabasesReEnrichesHeldFlowsAndEvaluatesOnce) {
  ASSERT_TRUE(ingest(network_envelope({.flow = 1, .wall_ms = kNow, .address = "89.160.20.112"})).ok());
  ASSERT_TRUE(ingest(network_envelope({.flow = 2, .wall_ms = kNow, .address = "10.1.1.1", .country_code = "ZZ"})).ok());
  // Moves the call clock on, so that the evaluation made by opening the databases can be told by
  // its stamp from those of the ingests.
  ASSERT_TRUE(core().tick(kNow + 5'000).ok());
  ASSERT_TRUE(core().open_geoip(open_databases()).ok());
  EXPECT_EQ(core().last_evaluation(), kNow + 5'000);
  for (const auto& flow : core().flows().snapshot()) {
    if (flow.destination.ip_address.to_string() == "89.160.20.112") {
      EXPECT_EQ(flow.destination.country_code, "SE");
      EXPECT_TRUE(flow.capabilities.destination_enrichment);
    } else {
      EXPECT_EQ(flow.destination.country_code, "ZZ");  // unknown to the databases: left alone
    }
  }
  EXPECT_EQ(snap().flows[0].destination.country_code, std::nullopt);  // never stored

  {
    auto connection = nolt_store::sqlite::Connection::open(dir_.database());
    // Takes away a table the evaluation needs, so that opening the databases again fails in the
    // evaluation, after the databases have been put in place.
    ASSERT_TRUE(connection->execute_script("ALTER TABLE file_flow_correlations RENAME TO gone;").ok());
  }
  auto failed = core().open_geoip(open_databases());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code, "store.sqlite");
  EXPECT_TRUE(core().geoip().has_value());  // installed all the same
}

TEST_F(CoreTest, MaintenanceEvaluatesOnlyWhenItRemovedSomething) {
  ASSERT_TRUE(core().tick(kNow).ok());
  ASSERT_TRUE(core().evaluate().ok());
  ASSERT_TRUE(core().tick(kNow + 40'000).ok());
  EXPECT_EQ(core().last_maintenance(), kNow + 40'000);
  EXPECT_EQ(core().last_evaluation(), kNow);  // nothing removed, nothing pending
  // 100 ms inside the window at kNow + 40,000, so the event is accepted. At kNow + 80,000 the
  // window's start has moved 39,900 ms past it.
  const std::int64_t old = kNow + 40'000 - kRetentionMs + 100;
  ASSERT_TRUE(ingest(file_envelope({.event = 1, .wall_ms = old}), kNow + 40'000).ok());
  ASSERT_EQ(core().correlator().events().size(), 1u);
  // Settles what the ingest left pending. The evaluation seen at kNow + 80,000 can then only come
  // from the removal.
  ASSERT_TRUE(core().evaluate().ok());
  ASSERT_TRUE(core().tick(kNow + 80'000).ok());  // the window's start passes the one file event
  EXPECT_TRUE(core().correlator().events().empty());
  EXPECT_EQ(core().last_evaluation(), kNow + 80'000);
}

// A damaged row costs the snapshot that one finding and not the whole list, in contrast to a table
// that cannot be read.
TEST_F(CoreTest, UnreadableFindingsAreLeftOutAndCountedInTheSameSnapshot) {
  domain::SecurityFinding finding;
  finding.id = "f-1";
  finding.rule_id = "NET-PORT-001";
  finding.detected_at_unix_ms = kNow;
  // Written straight to the store, with no evaluation afterwards, since that would replace the
  // stored findings and the damaged row with them.
  ASSERT_TRUE(core().store().replace_findings(std::vector{finding}).ok());
  {
    auto connection = nolt_store::sqlite::Connection::open(dir_.database());
    ASSERT_TRUE(connection->execute_script("UPDATE security_findings SET record_json = '{';").ok());
  }
  const std::uint64_t before = core().store().unreadable_records();
  const auto s = snap();
  EXPECT_TRUE(s.findings.empty());
  // The count must be taken after the lists are read; taken before, the row left out here would
  // show up only in the next snapshot.
  EXPECT_EQ(s.unreadable_stored_records, before + 1);
}

TEST_F(CoreTest, NoEvictionBeforeTheFirstEvaluation) {
  ASSERT_TRUE(ingest(network_envelope({.flow = 1, .wall_ms = kNow})).ok());
  // A second core on the fixture's database, built without a restore, so that it has never
  // evaluated. Neither the new limit nor a maintenance pass makes it evaluate or evict.
  Core fresh(std::move(*open_store(dir_.database())), kRetentionMs);
  ASSERT_TRUE(fresh.set_database_limit(kMinDatabaseLimitBytes, kNow).ok());  // not yet evaluated: no shrink
  ASSERT_TRUE(fresh.maintain(kNow).ok());
  EXPECT_EQ(fresh.last_evaluation(), std::nullopt);
  EXPECT_EQ(fresh.snapshot(0, 10, 10)->storage.evicted_flows, 0u);
}

// The limit on the list holds for automatic blocks too. With 1,023 places taken, two programs that
// both qualify compete for one, and the other is left out without failing the evaluation.
TEST_F(CoreTest, AutomaticBlocksNeverGrowTheListPast1024) {
  domain::EnforcementState state;
  for (int i = 0; i < 1023; ++i) {
    domain::BlockedProgram program;
    program.executable_path = "/opt/p" + std::to_string(i);
    state.blocked_programs.push_back(std::move(program));
  }
  ASSERT_TRUE(core().store().save_enforcement_state(state).ok());
  // Turns on automatic blocking for the rule that the flows to port 4444 below set off.
  ASSERT_TRUE(
      core().store().save_rule_settings(domain::RuleSettings{{{"NET-PORT-001", {true, std::nullopt, true}}}}).ok());
  // The state and the settings were saved past the running core, which still holds its own; a new
  // one loads them.
  reopen();
  for (std::uint64_t i = 0; i < 2; ++i) {
    FlowSpec flow{
        .flow = i + 1, .wall_ms = kNow, .port = 4444, .executable_path = "/opt/new" + std::to_string(i) + "/tool"};
    // Each flow comes from a different program, so each would need an entry of its own.
    ASSERT_TRUE(ingest(network_envelope(flow)).ok());
  }
  ASSERT_TRUE(core().evaluate().ok());
  const auto& programs = core().enforcement_state().blocked_programs;
  ASSERT_EQ(programs.size(), 1024u);
  EXPECT_EQ(programs.back().source, domain::BlockSource::automatic);
}

}  // namespace
}  // namespace nolt_core
