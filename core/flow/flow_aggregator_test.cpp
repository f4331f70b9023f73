/*
 * Checks how observations become flows: state changes, byte counters, out-of-order sightings,
 * destination refresh, enrichment and change reporting. Most cases describe a sighting as an Obs,
 * which envelope turns into a full observation envelope and merge feeds to an aggregator, handing
 * back a copy of the resulting flow. Sightings share one flow id unless a case sets another, so
 * successive calls act on the same flow and their order and times matter. The last test runs the
 * copying and the moving ingest side by side.
 */
#include "core/flow/flow_aggregator.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <set>
#include <vector>

namespace nolt_flow {
namespace {

namespace domain = nolt_schema::domain;
using Kind = domain::FlowEventKind;
using State = domain::FlowState;
using nolt_shared::IpAddress;
using nolt_shared::Uuid;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The parse result is dereferenced unchecked, so the text must be a valid address.
IpAddress ip(const char* text) { return *IpAddress::parse(text); }
// The number sits in the last byte, where the key-change test reads it back through bytes()[15].
// Other bytes are zero.
Uuid flow_id(std::uint8_t n) {
  std::array<std::uint8_t, 16> bytes{};
  bytes[15] = n;
  return Uuid(bytes);
}

// The tests fill this with designated initializers, which must follow the order of declaration, so
// moving a field breaks their calls. Each default is a plain sighting: statistics, zero cumulative
// counts, the same address and the same id.
struct Obs {
  std::int64_t t = 1000;
  Kind kind = Kind::statistics;
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  domain::CounterSemantics semantics = domain::CounterSemantics::cumulative;
  const char* address = "192.0.2.1";
  std::optional<std::string> hostname = "example.com";
  std::optional<std::string> country = std::nullopt;
  std::optional<std::uint64_t> asn = std::nullopt;
  std::uint8_t id = 1;
  std::optional<std::string> application = std::nullopt;  // stable identifier
};

// Leaves the application unset when the case names none, which puts a new flow under the empty
// key. Capabilities and transport stay at their defaults; tests that need them set them on the
// result.
domain::ObservationEnvelope envelope(const Obs& o) {
  domain::NetworkObservation n;
  n.flow_id = flow_id(o.id);
  n.destination.ip_address = ip(o.address);
  n.destination.port = 443;
  n.destination.hostname = o.hostname;
  n.destination.country_code = o.country;
  n.destination.autonomous_system_number = o.asn;
  n.event_kind = o.kind;
  n.bytes_sent = o.sent;
  n.bytes_received = o.received;
  n.counter_semantics = o.semantics;
  if (o.application) {
    domain::ApplicationIdentity app;
    app.stable_id = *o.application;
    n.application = app;
  }
  domain::ObservationEnvelope e;
  e.schema_version = 1;
  e.wall_time_unix_ms = o.t;
  e.collector_version = "1.0";
  e.payload = n;
  return e;
}

// Passes a temporary, so this goes through the ingest that moves the texts; tests that call ingest
// with a named envelope exercise the copying one. It returns a copy because the pointer is good
// only until the aggregator next changes, and uses EXPECT because ASSERT cannot be used in a
// function that returns a value.
domain::NetworkFlow merge(FlowAggregator& aggregator, const Obs& o) {
  const auto* flow = aggregator.ingest(envelope(o));
  EXPECT_NE(flow, nullptr);
  return flow ? *flow : domain::NetworkFlow{};
}

// Crosses each starting state with each event kind and checks the unconfirmed flag beside the
// state. The extra last row shows that the flag outlives the attempt: attempted, closed, then
// opened stays closed and still unconfirmed.
TEST(FlowAggregator, StateTransitions) {
  struct Case {
    const char* before;
    std::vector<Kind> history;  // events that bring the flow to `before`
    Kind event;
    State state;
    bool unconfirmed;
  };
  const std::vector<Case> cases = {
      {"new", {}, Kind::opened, State::established, false},
      {"new", {}, Kind::statistics, State::established, false},
      {"new", {}, Kind::closed, State::closed, false},
      {"new", {}, Kind::failed, State::failed, false},
      {"new", {}, Kind::attempted, State::attempted, true},
      {"established", {Kind::opened}, Kind::opened, State::established, false},
      {"established", {Kind::opened}, Kind::statistics, State::established, false},
      {"established", {Kind::opened}, Kind::closed, State::closed, false},
      {"established", {Kind::opened}, Kind::failed, State::failed, false},
      {"established", {Kind::opened}, Kind::attempted, State::established, false},
      {"attempted", {Kind::attempted}, Kind::opened, State::established, false},
      {"attempted", {Kind::attempted}, Kind::statistics, State::attempted, true},
      {"attempted", {Kind::attempted}, Kind::closed, State::closed, true},
      {"attempted", {Kind::attempted}, Kind::failed, State::failed, true},
      {"attempted", {Kind::attempted}, Kind::attempted, State::attempted, true},
      {"closed", {Kind::opened, Kind::closed}, Kind::opened, State::closed, false},
      {"closed", {Kind::opened, Kind::closed}, Kind::statistics, State::closed, false},
      {"closed", {Kind::opened, Kind::closed}, Kind::closed, State::closed, false},
      {"closed", {Kind::opened, Kind::closed}, Kind::failed, State::failed, false},
      {"closed", {Kind::opened, Kind::closed}, Kind::attempted, State::closed, false},
      {"failed", {Kind::opened, Kind::failed}, Kind::opened, State::failed, false},
      {"failed", {Kind::opened, Kind::failed}, Kind::statistics, State::failed, false},
      {"failed", {Kind::opened, Kind::failed}, Kind::closed, State::closed, false},
      {"failed", {Kind::opened, Kind::failed}, Kind::failed, State::failed, false},
      {"failed", {Kind::opened, Kind::failed}, Kind::attempted, State::failed, false},
      {"closed after attempt", {Kind::attempted, Kind::closed}, Kind::opened, State::closed, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.before) + " then event " + std::to_string(static_cast<int>(c.event)));
    FlowAggregator aggregator;
    std::int64_t t = 1000;
    // Each event gets a later time than the one before, and the tested event comes last, so no row
    // depends on how older observations are treated.
    for (Kind k : c.history) merge(aggregator, {.t = t++, .kind = k});
    auto flow = merge(aggregator, {.t = t, .kind = c.event});
    EXPECT_EQ(flow.state, c.state);
    EXPECT_EQ(flow.establishment_unconfirmed, c.unconfirmed);
  }
}

TEST(FlowAggregator, OlderObservationOnlyAddsCountersAndEvents) {
  FlowAggregator aggregator;
  merge(aggregator, {.t = 2000, .kind = Kind::opened, .sent = 10, .hostname = "new.example", .country = "US"});
  // At 1500 this is older than the flow's 2000, so its address, hostname and country are ignored.
  // Its count still applies, as max(10, 50) = 50, and so does its closed event.
  auto flow = merge(aggregator, {.t = 1500,
                                 .kind = Kind::closed,
                                 .sent = 50,
                                 .address = "198.51.100.9",
                                 .hostname = "old.example",
                                 .country = "DE"});
  EXPECT_EQ(flow.first_seen_unix_ms, 1500);
  EXPECT_EQ(flow.last_seen_unix_ms, 2000);
  EXPECT_EQ(flow.bytes_sent, 50u);
  EXPECT_EQ(flow.state, State::closed);
  EXPECT_EQ(flow.destination.hostname, "new.example");
  EXPECT_EQ(flow.destination.ip_address, ip("192.0.2.1"));
  EXPECT_EQ(flow.destination.country_code, "US");
  // Bytes grew from an older observation: the change time moves, the
  // "increased after" mark does not.
  EXPECT_EQ(flow.bytes_sent_changed_unix_ms, 2000);
  // The flow was made by its first sighting, which sets no mark, and the growth to 50 came from an
  // observation that was not the newest.
  EXPECT_EQ(flow.bytes_sent_increased_after_unix_ms, std::nullopt);
}

TEST(FlowAggregator, DeltaCountersSaturate) {
  FlowAggregator aggregator;
  const auto delta = domain::CounterSemantics::delta;
  merge(aggregator, {.t = 1, .sent = kMax, .received = kMax, .semantics = delta});
  // Plain unsigned addition would wrap here: the maximum plus 5 would give 4. Both counters have
  // to stay at the maximum instead.
  auto flow = merge(aggregator, {.t = 2, .sent = kMax, .received = 5, .semantics = delta});
  EXPECT_EQ(flow.bytes_sent, kMax);
  EXPECT_EQ(flow.bytes_received, kMax);
}

TEST(FlowAggregator, CumulativeCountersKeepTheMaximum) {
  FlowAggregator aggregator;
  merge(aggregator, {.t = 1000, .sent = 100, .received = 200});
  // The two directions are judged apart: max(100, 40) keeps 100 sent while max(200, 300) raises
  // received. Received growth leaves the sent times alone, so the change time remains that of the
  // first sighting.
  auto flow = merge(aggregator, {.t = 3000, .sent = 40, .received = 300});
  EXPECT_EQ(flow.bytes_sent, 100u);
  EXPECT_EQ(flow.bytes_received, 300u);
  EXPECT_EQ(flow.bytes_sent_changed_unix_ms, 1000);  // smaller sent count changes nothing
  EXPECT_EQ(flow.bytes_sent_increased_after_unix_ms, std::nullopt);
}

TEST(FlowAggregator, SentByteTimes) {
  FlowAggregator aggregator;
  auto first = merge(aggregator, {.t = 1000, .sent = 10});
  EXPECT_EQ(first.bytes_sent_changed_unix_ms, 1000);
  EXPECT_EQ(first.bytes_sent_increased_after_unix_ms, std::nullopt);
  // Same count, later time: only the last sighting moves, to 2000. That is what the growth at 5000
  // then reports as its lower bound, rather than 1000.
  merge(aggregator, {.t = 2000, .sent = 10});
  auto grew = merge(aggregator, {.t = 5000, .sent = 30});
  EXPECT_EQ(grew.bytes_sent_changed_unix_ms, 5000);
  EXPECT_EQ(grew.bytes_sent_increased_after_unix_ms, 2000);  // the previous last sighting
  // An equal time still counts as newest, so the mark moves up from 2000 to the previous sighting,
  // which is also 5000.
  auto same_time = merge(aggregator, {.t = 5000, .sent = 31});
  EXPECT_EQ(same_time.bytes_sent_increased_after_unix_ms, 5000);
}

TEST(FlowAggregator, NewerObservationRefreshesDestination) {
  FlowAggregator aggregator;
  merge(aggregator, {.t = 1, .hostname = "a.example", .country = "US", .asn = 64500});
  // The helper has no field for capabilities, so the flag is set on the built envelope. This
  // sighting carries no country or number, yet the address is unchanged, so US and 64500 must
  // survive it.
  auto enrichment_flag = envelope({.t = 2});
  enrichment_flag.capabilities.destination_enrichment = true;
  aggregator.ingest(enrichment_flag);

  // A missing hostname clears the old one, while a missing country or number at the same address
  // does not.
  auto no_hostname = merge(aggregator, {.t = 3, .hostname = std::nullopt});
  EXPECT_EQ(no_hostname.destination.hostname, std::nullopt);
  EXPECT_EQ(no_hostname.destination.country_code, "US");
  EXPECT_EQ(no_hostname.destination.autonomous_system_number, 64500u);
  EXPECT_TRUE(no_hostname.capabilities.destination_enrichment);

  // A new address without location facts of its own loses the country, the number and the
  // enrichment flag together.
  auto moved = merge(aggregator, {.t = 4, .address = "192.0.2.2"});
  EXPECT_EQ(moved.destination.ip_address, ip("192.0.2.2"));
  EXPECT_EQ(moved.destination.country_code, std::nullopt);
  EXPECT_EQ(moved.destination.autonomous_system_number, std::nullopt);
  EXPECT_FALSE(moved.capabilities.destination_enrichment);

  // The address changes again, but this sighting brings its own country, which is taken.
  auto own = merge(aggregator, {.t = 5, .address = "192.0.2.3", .country = "FR"});
  EXPECT_EQ(own.destination.country_code, "FR");
}

TEST(FlowAggregator, CapabilitiesAccumulate) {
  FlowAggregator aggregator;
  auto a = envelope({.t = 1});
  a.capabilities.network_metadata = true;
  aggregator.ingest(a);
  // The second envelope does not report network_metadata, so finding it set afterwards shows that
  // flags are joined and not replaced.
  auto b = envelope({.t = 2});
  b.capabilities.file_events = true;
  auto flow = *aggregator.ingest(b);
  EXPECT_TRUE(flow.capabilities.network_metadata);
  EXPECT_TRUE(flow.capabilities.file_events);
}

// Transport and collector version are taken when the flow is made and left alone by a refresh, so
// the later sighting with the default transport and version 2.0 changes neither.
TEST(FlowAggregator, FirstObservationFixesTransportAndCollector) {
  FlowAggregator aggregator;
  auto first = envelope({.t = 1});
  std::get<domain::NetworkObservation>(first.payload).transport_protocol = domain::TransportProtocol::udp;
  aggregator.ingest(first);
  auto later = envelope({.t = 2});
  later.collector_version = "2.0";
  auto flow = *aggregator.ingest(later);
  EXPECT_EQ(flow.transport_protocol, domain::TransportProtocol::udp);
  EXPECT_EQ(flow.collector_version, "1.0");
}

TEST(FlowAggregator, IgnoresOtherPayloads) {
  FlowAggregator aggregator;
  domain::ObservationEnvelope e;
  e.wall_time_unix_ms = 1;
  e.payload = domain::FileObservation{};
  // The size check matters as much as the null: the payload has to be turned away before a flow is
  // created for it.
  EXPECT_EQ(aggregator.ingest(e), nullptr);
  EXPECT_EQ(aggregator.size(), 0u);
}

TEST(FlowAggregator, PruneRemoveRestoreAndSnapshot) {
  FlowAggregator aggregator;
  merge(aggregator, {.t = 100, .id = 1});
  merge(aggregator, {.t = 300, .id = 2});
  merge(aggregator, {.t = 200, .id = 3});
  auto snapshot = aggregator.snapshot();
  ASSERT_EQ(snapshot.size(), 3u);
  EXPECT_EQ(snapshot[0].id, flow_id(2));
  EXPECT_EQ(snapshot[1].id, flow_id(3));
  EXPECT_EQ(snapshot[2].id, flow_id(1));

  // Last sightings are 100, 300 and 200, so a cutoff of 200 takes only flow 1.
  EXPECT_EQ(aggregator.prune_before(200), 1u);  // equal to last_seen stays
  EXPECT_EQ(aggregator.size(), 2u);
  // Flow 3 is listed twice and flow 9 is not held, so one removal is counted and flow 2 is left.
  EXPECT_EQ(aggregator.remove({flow_id(3), flow_id(3), flow_id(9)}), 1u);

  // The snapshot holds copies, so this entry is still good after the prune and the removal. Flow 2
  // is still held, so restoring it replaces the flow and the size stays 1. Its last sighting goes
  // back from 300 to 50, which a merge would not do.
  domain::NetworkFlow replacement = snapshot[0];
  replacement.bytes_sent = 7;
  replacement.last_seen_unix_ms = 50;
  aggregator.restore(replacement);
  ASSERT_EQ(aggregator.size(), 1u);
  EXPECT_EQ(aggregator.iter().begin()->bytes_sent, 7u);
  aggregator.clear();
  EXPECT_EQ(aggregator.size(), 0u);
}

TEST(ApplyEnrichment, ReportsChangesOnce) {
  domain::NetworkFlow flow;
  domain::DestinationEnrichment empty;
  EXPECT_TRUE(apply_enrichment(flow, empty));  // capability turns on
  EXPECT_FALSE(apply_enrichment(flow, empty));
  domain::DestinationEnrichment country;
  country.country_code = "US";
  EXPECT_TRUE(apply_enrichment(flow, country));
  EXPECT_FALSE(apply_enrichment(flow, country));
  // Carries a number but no country, so the US set before has to remain.
  domain::DestinationEnrichment asn;
  asn.autonomous_system_number = 13335;
  EXPECT_TRUE(apply_enrichment(flow, asn));
  EXPECT_EQ(flow.destination.country_code, "US");
  EXPECT_TRUE(has_destination_enrichment(flow));

  strip_destination_enrichment(flow);
  EXPECT_EQ(flow.destination.country_code, std::nullopt);
  EXPECT_EQ(flow.destination.autonomous_system_number, std::nullopt);
  EXPECT_FALSE(flow.capabilities.destination_enrichment);
  EXPECT_FALSE(has_destination_enrichment(flow));
  // Each field the stored form leaves out is enrichment on its own.
  for (const auto& set : std::vector<void (*)(domain::NetworkFlow&)>{
           [](domain::NetworkFlow& f) { f.destination.country_code = "US"; },
           [](domain::NetworkFlow& f) { f.destination.autonomous_system_number = 13335; },
           [](domain::NetworkFlow& f) { f.capabilities.destination_enrichment = true; }}) {
    domain::NetworkFlow one;
    set(one);
    EXPECT_TRUE(has_destination_enrichment(one));
  }
}

TEST(FlowAggregator, EnrichmentMatchesAddressFamilyAndBytes) {
  FlowAggregator aggregator;
  merge(aggregator, {.t = 1, .address = "1.2.3.4", .id = 1});
  // The IPv4-mapped IPv6 form embeds the same four bytes, but it is a different address and must
  // not match.
  merge(aggregator, {.t = 1, .address = "::ffff:1.2.3.4", .id = 2});
  merge(aggregator, {.t = 1, .address = "1.2.3.5", .id = 3});
  domain::DestinationEnrichment e;
  e.ip_address = ip("1.2.3.4");
  e.country_code = "AU";
  EXPECT_EQ(aggregator.apply_destination_enrichment(e), 1u);
  // Repeating the enrichment changes nothing, so the matching flow is no longer counted.
  EXPECT_EQ(aggregator.apply_destination_enrichment(e), 0u);
  for (const auto& flow : aggregator.iter()) {
    EXPECT_EQ(flow.destination.country_code.has_value(), flow.id == flow_id(1));
  }
}

// Every change names the keys whose flows it touched, and each key's flows
// come in the order they have in the whole snapshot.
TEST(FlowAggregator, ChangesNameTheKeysTheyTouched) {
  using Keys = std::set<std::string, std::less<>>;
  FlowAggregator aggregator;
  merge(aggregator, {.t = 1000, .id = 1, .application = "a"});
  merge(aggregator, {.t = 2000, .id = 2, .application = "a"});
  merge(aggregator, {.t = 2000, .id = 3, .application = "b"});
  merge(aggregator, {.t = 1500, .id = 4});
  // The empty key belongs to flow 4, which has no application.
  EXPECT_EQ(aggregator.take_changes().keys, (Keys{"", "a", "b"}));
  // Taking the changes also forgets them, which lets each case below check its own keys alone.
  EXPECT_TRUE(aggregator.take_changes().keys.empty());

  // The cases run in order on one aggregator, each building on the flows the earlier ones left, so
  // they cannot be reordered or run singly.
  struct Case {
    const char* name;
    std::function<void()> change;
    Keys keys;
    std::vector<std::uint8_t> a_flows;  // newest first
  };
  const std::vector<Case> cases = {
      {"a flow of a grows",
       [&] { merge(aggregator, {.t = 2500, .sent = 5, .id = 1, .application = "a"}); },
       {"a"},
       {1, 2}},
      {"an older sighting", [&] { merge(aggregator, {.t = 100, .id = 2, .application = "a"}); }, {"a"}, {1, 2}},
      {"a flow moves to c", [&] { merge(aggregator, {.t = 3000, .id = 2, .application = "c"}); }, {"a", "c"}, {1}},
      {"removed",
       [&] {
         // Flow 9 is not held and leaves no mark; only b, the key of flow 3, is reported.
         aggregator.remove({flow_id(3), flow_id(9)});
       },
       {"b"},
       {1}},
      {"restored into a",
       [&] {
         domain::NetworkFlow flow;
         flow.id = flow_id(5);
         // Equal to the last sighting of flow 1, so the identifier decides and 1 comes before 5.
         // The prune at 2000 then takes only flow 4, last seen at 1500, and so reports the empty
         // key.
         flow.last_seen_unix_ms = 2500;
         flow.application = domain::ApplicationIdentity{};
         flow.application->stable_id = "a";
         aggregator.restore(flow);
       },
       {"a"},
       {1, 5}},
      {"pruned", [&] { aggregator.prune_before(2000); }, {""}, {1, 5}},
      {"enriched",
       [&] {
         domain::DestinationEnrichment enrichment;
         // The default address of the sightings, which flow 1 under a and flow 2 under c both
         // have; hence the two keys.
         enrichment.ip_address = ip("192.0.2.1");
         enrichment.country_code = "FR";
         aggregator.apply_destination_enrichment(enrichment);
       },
       {"a", "c"},
       {1, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    // Taken before the snapshot is read and after each change, so a key left over here would show
    // up as a failure in the next case.
    EXPECT_EQ(aggregator.take_changes().keys, c.keys);
    std::vector<std::uint8_t> ids;
    for (const auto& flow : aggregator.snapshot_of("a")) ids.push_back(flow.id.bytes()[15]);
    EXPECT_EQ(ids, c.a_flows);
  }
  // Flow 3 was the only one under b, and asking for a key without flows gives an empty list.
  EXPECT_TRUE(aggregator.snapshot_of("b").empty());
  aggregator.clear();
  EXPECT_TRUE(aggregator.take_changes().all);
  EXPECT_TRUE(aggregator.keys().empty());
}

}  // namespace
// An envelope handed over gives the flow its texts instead of copies: the
// flow must come out as from a kept envelope, which stays as it was, over a
// new flow, a newer sighting that renames and moves it, and an older one.
TEST(FlowAggregator, HandedOverEnvelopeMergesAsAKeptOne) {
  // The third sighting, at 15, is older than the second, so its names are ignored while its count
  // and closed event apply. The fourth names no application and no hostname: the application stays
  // /usr/bin/two and the hostname is cleared.
  const std::vector<Obs> sightings = {
      {.t = 10, .kind = Kind::opened, .hostname = "first.example", .application = "/usr/bin/one"},
      {.t = 20, .sent = 7, .address = "192.0.2.9", .hostname = "second.example", .application = "/usr/bin/two"},
      {.t = 15, .kind = Kind::closed, .sent = 9, .hostname = "older.example", .application = "/usr/bin/three"},
      {.t = 30, .kind = Kind::closed, .hostname = std::nullopt},
  };
  FlowAggregator kept_into, given_into;
  for (std::size_t i = 0; i < sightings.size(); ++i) {
    SCOPED_TRACE(i);
    // The const makes ingest pick the copying overload, and the copy below is what the envelope is
    // compared with afterwards.
    const domain::ObservationEnvelope kept = envelope(sightings[i]);
    const domain::ObservationEnvelope before = kept;
    const auto* from_kept = kept_into.ingest(kept);
    EXPECT_EQ(kept, before);
    // Built anew for each sighting, because the moving ingest leaves the payload unspecified.
    // Comparing after each step shows which sighting made the two aggregators differ.
    domain::ObservationEnvelope given = envelope(sightings[i]);
    const auto* from_given = given_into.ingest(std::move(given));
    ASSERT_NE(from_kept, nullptr);
    ASSERT_NE(from_given, nullptr);
    EXPECT_EQ(*from_given, *from_kept);
  }
  const auto* last = given_into.find(flow_id(1));
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->destination.hostname, std::nullopt);
  ASSERT_TRUE(last->application);
  EXPECT_EQ(last->application->stable_id, "/usr/bin/two");
  // max(7, 9) from the older sighting; the last one, with a count of 0, does not lower it.
  EXPECT_EQ(last->bytes_sent, 9u);
  // The rename at 20 moved the flow between groups, so it must be counted under the new key and no
  // longer under the old one.
  EXPECT_EQ(given_into.count_of("/usr/bin/two"), 1u);
  EXPECT_EQ(given_into.count_of("/usr/bin/one"), 0u);
}

}  // namespace nolt_flow
