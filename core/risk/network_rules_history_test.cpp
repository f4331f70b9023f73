/*
 * Pins down the rules that judge an application by its flows over time or by the services it
 * contacts: beaconing, first-seen country or autonomous system, and service purpose. Small
 * builders make flows with chosen times and destinations, and matching builders make the complete
 * finding expected, so a test compares whole findings, including evidence text, related flows and
 * detection time. Each table of cases sets inputs just inside a limit against inputs just outside
 * it. Related flows are listed newest first throughout, and the detection time is the latest
 * last-seen time among them.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "core/risk/risk_engine.h"
#include "core/risk/risk_test_flows.h"

namespace nolt_risk {
namespace {

using namespace nolt_risk::test;
using domain::Capability;
using domain::FlowDirection;
using domain::NetworkFlow;
using domain::SecurityFinding;
using domain::Severity;
using Q = domain::EvidenceQuality;
using Findings = std::vector<SecurityFinding>;

// The ends of the time range, for which a plain signed subtraction of two start times would
// overflow.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMinute = 60'000;
constexpr std::int64_t kHour = 3'600'000;

// Both times are set alike, so the latest start among the related flows is also the detection time
// a finding should carry.
NetworkFlow at(NetworkFlow f, std::int64_t first_seen) {
  f.first_seen_unix_ms = first_seen;
  f.last_seen_unix_ms = first_seen;
  return f;
}

// The flag after the capability list is false for NET-SERVICE-001 alone.
TEST(HistoryRules, EachNeedsItsCapabilitiesAndTheServiceRuleTheCatalog) {
  using C = Capability;
  const std::pair<const char*, RuleNeeds> pins[] = {
      {"NET-BEACON-001", {{C::network_metadata, C::application_attribution}, true}},
      {"NET-COUNTRY-001", {{C::network_metadata, C::application_attribution, C::destination_enrichment}, true}},
      {"NET-ASN-001", {{C::network_metadata, C::application_attribution, C::destination_enrichment}, true}},
      {"NET-SERVICE-001", {{C::network_metadata, C::application_attribution, C::domain_attribution}, false}},
  };
  for (const auto& [id, needs] : pins) EXPECT_EQ(needs_of(id), needs) << id;
}

// ---- NET-BEACON-001

// Outbound flows of `app` to address:port starting at `times`, ids from `first_id`.
std::vector<NetworkFlow> starts(std::vector<std::int64_t> times, std::string_view app = "app",
                                std::string_view address = "1.2.3.4", std::uint16_t port = 443,
                                std::uint32_t first_id = 1) {
  // Identifiers follow the order of `times`, not the times themselves, so a case can list its
  // flows out of time order and still name each one by its place.
  std::vector<NetworkFlow> flows;
  for (std::size_t i = 0; i < times.size(); ++i) {
    flows.push_back(at(flow(first_id + static_cast<std::uint32_t>(i), app, address, port), times[i]));
  }
  return flows;
}

std::vector<NetworkFlow> joined(std::vector<NetworkFlow> a, const std::vector<NetworkFlow>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

SecurityFinding beacon(std::string_view app, std::string_view address, std::uint16_t port, std::string range,
                       std::vector<nolt_shared::Uuid> related, std::int64_t detected) {
  const std::string destination = std::string(address) + ":" + std::to_string(port);
  const std::uint64_t n = related.size();
  SecurityFinding f = expected("NET-BEACON-001", Severity::high, app, 0.8f, related, n, detected,
                               {ev("network.destination", destination, Q::exact, "flow"),
                                ev("network.interval_range_ms", range, Q::correlated, "risk_engine")});
  // One application can beacon to several destinations, so address and port are added to the
  // identifier to keep its findings apart.
  f.id += "|" + std::string(address) + "|" + std::to_string(port);
  return f;
}

TEST(BeaconingRule, JudgesIntervalsAtTheirLimits) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> times;  // ids 1, 2, … in this order
    std::optional<std::string> range;
    std::vector<std::uint32_t> newest_first;
  };
  // Intervals are taken in time order. {0, 118'000, 237'000, 357'000} gives 118'000, 119'000 and
  // 120'000: the largest is at the limit and so is the spread of 2000, hence a finding; a largest
  // interval of 121'000 gives none. {0, 1000, 2500, 5501} has a spread of 2001, one too many.
  // Three flows are too few, and an interval of zero rules the series out although its spread of
  // 1000 would pass. In the shuffled case, flow 1 is the newest and flow 2 the oldest, hence 1, 3,
  // 4, 2.
  const Case cases[] = {
      {"steady", {0, 1000, 2000, 4000}, "1000-2000", {4, 3, 2, 1}},
      {"list order is not time order", {4000, 0, 2000, 1000}, "1000-2000", {1, 3, 4, 2}},
      {"three flows", {0, 1000, 2000}, std::nullopt, {}},
      {"largest above the gap", {0, 119'000, 239'000, 360'000}, std::nullopt, {}},
      {"largest at the gap, spread at the limit", {0, 118'000, 237'000, 357'000}, "118000-120000", {4, 3, 2, 1}},
      {"spread one above", {0, 1000, 2500, 5501}, std::nullopt, {}},
      {"spread at the limit", {0, 1000, 2500, 5500}, "1000-3000", {4, 3, 2, 1}},
      {"two equal starts", {0, 1000, 1000, 2000}, std::nullopt, {}},
      {"smallest and largest times", {kMin, 0, 1000, kMax}, std::nullopt, {}},
      {"only the smallest times", {kMin, kMin + 1000, kMin + 2000, kMin + 3000}, "1000-1000", {4, 3, 2, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays empty for a case without a range, which then expects no finding at all.
    Findings want;
    if (c.range) {
      std::vector<nolt_shared::Uuid> ids;
      for (const std::uint32_t n : c.newest_first) ids.push_back(flow_id(n));
      want.push_back(beacon("app", "1.2.3.4", 443, *c.range, ids, *std::max_element(c.times.begin(), c.times.end())));
    }
    EXPECT_EQ(run("NET-BEACON-001", starts(c.times)), want);
  }
}

// A series belongs to one application, address and port. Flows that would be steady together must
// not be joined across any of these.
TEST(BeaconingRule, GroupsByApplicationAddressAndPort) {
  const std::vector<std::int64_t> steady = {0, 1000, 2000, 3000};
  NetworkFlow inbound = at(flow(99, "app", "8.8.8.8"), 0);
  inbound.direction = FlowDirection::inbound;
  std::vector<NetworkFlow> inbound_steady = starts(steady, "app", "8.8.8.8");
  for (auto& f : inbound_steady) f.direction = FlowDirection::inbound;
  struct Case {
    const char* name;
    std::vector<NetworkFlow> flows;
    std::vector<std::string> ids;
  };
  // The two splitting cases hold four evenly spaced flows in total but only two per group, so a
  // finding would mean that the port or the application was ignored. Where two findings are
  // expected, the list gives them in reverse, which shows that the output order does not come from
  // the input. Steady flows to private or documentation addresses, inbound ones and those without
  // an application yield nothing.
  const Case cases[] = {
      {"ports split one destination",
       joined(starts({0, 1000}, "app", "1.2.3.4", 443, 1), starts({2000, 3000}, "app", "1.2.3.4", 8443, 3)),
       {}},
      {"two ports, two findings",
       joined(starts(steady, "app", "1.2.3.4", 8443, 1), starts(steady, "app", "1.2.3.4", 443, 5)),
       {"NET-BEACON-001|app|1.2.3.4|443", "NET-BEACON-001|app|1.2.3.4|8443"}},
      {"applications split one destination",
       joined(starts({0, 1000}, "a"), starts({2000, 3000}, "b", "1.2.3.4", 443, 3)),
       {}},
      {"two applications, two findings",
       joined(starts(steady, "b"), starts(steady, "a", "1.2.3.4", 443, 5)),
       {"NET-BEACON-001|a|1.2.3.4|443", "NET-BEACON-001|b|1.2.3.4|443"}},
      {"private address", starts(steady, "app", "10.1.2.3"), {}},
      {"documentation address", starts(steady, "app", "203.0.113.7"), {}},
      {"inbound", inbound_steady, {}},
      {"no application", starts(steady, ""), {}},
      {"IPv6 destination", starts(steady, "app", "2606:4700::1"), {"NET-BEACON-001|app|2606:4700::1|443"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(finding_ids(run("NET-BEACON-001", c.flows)), c.ids);
  }
  // The same steady flows give findings above, so only the missing capability can explain the
  // empty result.
  auto lacking = starts(steady);
  for (auto& f : lacking) f.capabilities = all_but(Capability::application_attribution);
  EXPECT_EQ(run("NET-BEACON-001", lacking), Findings{});
}

TEST(BeaconingRule, TiedFindingsComeOutByApplicationThenAddressText) {
  // Text order differs from address byte order: "100.1.1.1" < "2606:4700::1" < "9.9.9.9".
  std::vector<NetworkFlow> flows;
  // Advances by four per series, so that no two flows share an identifier.
  std::uint32_t id = 1;
  for (const auto& [app, address] : std::vector<std::pair<const char*, const char*>>{
           {"b", "9.9.9.9"}, {"a", "9.9.9.9"}, {"a", "2606:4700::1"}, {"a", "100.1.1.1"}}) {
    for (auto f : starts({0, 1000, 2000, 3000}, app, address, 443, id)) {
      // Overrides the time set by the builder; with equal detection times, only the tie-breaking
      // order is left to decide.
      f.last_seen_unix_ms = 10'000;  // every finding detected at the same time
      flows.push_back(f);
    }
    id += 4;
  }
  const std::vector<std::string> order = {"NET-BEACON-001|a|100.1.1.1|443", "NET-BEACON-001|a|2606:4700::1|443",
                                          "NET-BEACON-001|a|9.9.9.9|443", "NET-BEACON-001|b|9.9.9.9|443"};
  EXPECT_EQ(finding_ids(run("NET-BEACON-001", flows)), order);
  // A full evaluation may report other rules' findings too, so the beacons are picked out; their
  // relative order must match that of the rule run alone.
  const auto evaluation = RiskEngine(&small_catalog()).evaluate(flows);
  std::vector<std::string> beacons;
  for (const auto& f : evaluation.findings) {
    if (f.rule_id == "NET-BEACON-001") beacons.push_back(f.id);
  }
  EXPECT_EQ(beacons, order);
}

// ---- NET-COUNTRY-001 and NET-ASN-001

NetworkFlow enriched(std::uint32_t n, std::int64_t first_seen, std::optional<std::string> country,
                     std::optional<std::uint64_t> asn = std::nullopt, std::string_view address = "8.8.8.8") {
  NetworkFlow f = at(flow(n, "app", address), first_seen);
  f.destination.country_code = std::move(country);
  f.destination.autonomous_system_number = asn;
  return f;
}

// `count` flows to "US" (ids from 0), one a minute from time 0.
std::vector<NetworkFlow> history(std::uint32_t count) {
  std::vector<NetworkFlow> flows;
  for (std::uint32_t i = 0; i < count; ++i) flows.push_back(enriched(i, i * kMinute, "US", 15169));
  return flows;
}

std::vector<NetworkFlow> with(std::vector<NetworkFlow> flows, std::initializer_list<NetworkFlow> more) {
  flows.insert(flows.end(), more.begin(), more.end());
  return flows;
}

SecurityFinding first_seen(std::string_view rule, std::string key, std::string fresh, std::string destinations,
                           std::string prior, std::vector<nolt_shared::Uuid> related, std::int64_t detected) {
  const std::uint64_t n = related.size();
  // Must match the confidence each parameter set gives; the other fields differ only through the
  // arguments.
  const float confidence = rule == "NET-ASN-001" ? 0.4f : 0.5f;
  return expected(rule, Severity::low, "app", confidence, related, n, detected,
                  {ev(std::move(key), std::move(fresh), Q::inferred, "destination_enrichment"),
                   ev("network.destinations", std::move(destinations), Q::exact, "flow"),
                   ev("baseline.prior_enriched_flow_count", std::move(prior), Q::exact, "risk_engine")});
}

SecurityFinding new_country(std::string fresh, std::string destinations, std::string prior,
                            std::vector<nolt_shared::Uuid> related, std::int64_t detected) {
  return first_seen("NET-COUNTRY-001", "network.new_destination_countries", std::move(fresh), std::move(destinations),
                    std::move(prior), std::move(related), detected);
}

// A destination is new only when at least 20 usable flows precede it and an hour has passed since
// the oldest of them. Both limits are tried one step to each side.
TEST(FirstSeenDestinationRule, NeedsTwentyPriorFlowsAndAnHourOfHistory) {
  NetworkFlow inbound = enriched(50, 5 * kMinute, "US");
  inbound.direction = FlowDirection::inbound;
  // Puts the other country early in the history, at position 5, so that its return two hours later
  // is no longer a first sight.
  std::vector<NetworkFlow> position_five = history(25);
  position_five[5].destination.country_code = "FR";
  struct Case {
    const char* name;
    std::vector<NetworkFlow> flows;
    Findings findings;
  };
  // history(19) fills positions 0 to 18, so an added flow lands on 19 and is too early; with
  // history(20) it lands on 20. The case with inbound, private and unenriched flows adds three to
  // 19: if even one counted, DE would move to 20 and be reported. With two new countries the count
  // stops at the first, SE at 20, while the evidence text is sorted, "DE,SE". A flow at kMin
  // becomes position 0 and starts the baseline, which moves the later DE to position 21.
  const Case cases[] = {
      {"new at position 19", with(history(19), {enriched(100, 2 * kHour, "DE", 1, "9.9.9.9")}), {}},
      {"new at position 20",
       with(history(20), {enriched(100, 2 * kHour, "DE", 1, "9.9.9.9")}),
       {new_country("DE", "9.9.9.9:443", "20", ids_of({100}), 2 * kHour)}},
      {"one ms short of an hour", with(history(20), {enriched(100, kHour - 1, "DE")}), {}},
      {"exactly an hour",
       with(history(20), {enriched(100, kHour, "DE")}),
       {new_country("DE", "8.8.8.8:443", "20", ids_of({100}), kHour)}},
      {"second country after 90 minutes of history, and again later",
       with(history(25), {enriched(100, 2 * kHour, "DE", 1, "9.9.9.9"), enriched(101, 3 * kHour, "US"),
                          enriched(99, 4 * kHour, "DE", 1, "1.0.0.1")}),
       {new_country("DE", "1.0.0.1:443,9.9.9.9:443", "25", ids_of({99, 100}), 4 * kHour)}},
      {"seen before the hour stays seen",
       with(history(25), {enriched(100, 59 * kMinute, "DE"), enriched(101, 2 * kHour, "DE")}),
       {}},
      {"met at position 5", with(position_five, {enriched(100, 2 * kHour, "FR")}), {}},
      {"two new countries",
       with(history(20), {enriched(100, 2 * kHour, "SE"), enriched(101, 2 * kHour + 1, "DE", 1, "9.9.9.9")}),
       {new_country("DE,SE", "8.8.8.8:443,9.9.9.9:443", "20", ids_of({101, 100}), 2 * kHour + 1)}},
      {"inbound, private and unenriched flows hold no position",
       with(history(19), {inbound, enriched(51, 6 * kMinute, "US", 1, "10.0.0.1"),
                          enriched(52, 7 * kMinute, std::nullopt), enriched(100, 2 * kHour, "DE")}),
       {}},
      {"smallest and largest times, one country",
       with(history(20), {enriched(100, kMin, "US"), enriched(101, kMax, "US")}),
       {}},
      {"smallest and largest times, a new country",
       with(history(20), {enriched(100, kMin, "US"), enriched(101, kMax, "DE")}),
       {new_country("DE", "8.8.8.8:443", "21", ids_of({101}), kMax)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run("NET-COUNTRY-001", c.flows), c.findings);
  }
}

TEST(FirstSeenDestinationRule, OrdersEqualStartsByIdentifier) {
  // Two flows start together at the 20th and 21st positions; the lower id
  // takes position 19, whatever the list order.
  const Findings found = {new_country("DE", "8.8.8.8:443", "20", ids_of({200}), 2 * kHour)};
  // Identifier 150 takes position 19 and 200 takes position 20, so DE has exactly the 20 prior
  // flows it needs, although it comes first in the list.
  EXPECT_EQ(run("NET-COUNTRY-001", with(history(19), {enriched(200, 2 * kHour, "DE"), enriched(150, 2 * kHour, "US")})),
            found);
  // With the countries swapped, DE gets position 19 and is too early, and US at position 20 was
  // already seen.
  EXPECT_EQ(run("NET-COUNTRY-001", with(history(19), {enriched(200, 2 * kHour, "US"), enriched(150, 2 * kHour, "DE")})),
            Findings{});
}

// Position is counted per attribute: a flow without the attribute a rule looks at does not
// lengthen that rule's history.
TEST(FirstSeenDestinationRule, EachInstanceCountsItsOwnAttribute) {
  // The twentieth flow carries only an autonomous system: it moves the ASN
  // count but not the country count.
  const auto flows =
      with(history(19), {enriched(60, 30 * kMinute, std::nullopt, 15169), enriched(100, 2 * kHour, "DE", 64500)});
  // Flow 60 has no country, so DE stands at position 19 of the country rule. For the other rule it
  // fills position 19 and moves AS64500 to 20.
  EXPECT_EQ(run("NET-COUNTRY-001", flows), Findings{});
  EXPECT_EQ(run("NET-ASN-001", flows), (Findings{first_seen("NET-ASN-001", "network.new_destination_asns", "AS64500",
                                                            "8.8.8.8:443", "20", ids_of({100}), 2 * kHour)}));
  // This flow list reaches both limits, so the empty results here and below come from the one
  // thing removed from each flow.
  auto unattributed = with(history(20), {enriched(100, 2 * kHour, "DE")});
  for (auto& f : unattributed) f.application.reset();
  EXPECT_EQ(run("NET-COUNTRY-001", unattributed), Findings{});
  auto unenriched = with(history(20), {enriched(100, 2 * kHour, "DE")});
  for (auto& f : unenriched) f.capabilities = all_but(Capability::destination_enrichment);
  EXPECT_EQ(run("NET-COUNTRY-001", unenriched), Findings{});
}

// ---- NET-SERVICE-001

NetworkFlow to_host(std::uint32_t n, std::string_view host, std::string_view app = "app") {
  NetworkFlow f = flow(n, app);
  f.destination.hostname = std::string(host);
  return f;
}

// Categories are given as the joined text the evidence should hold, already sorted and without
// repeats.
SecurityFinding service(std::string_view app, std::string categories, std::vector<nolt_shared::Uuid> related,
                        std::int64_t detected) {
  const std::uint64_t n = related.size();
  return expected("NET-SERVICE-001", Severity::low, app, 0.65f, related, n, detected,
                  {ev("network.service_categories", std::move(categories), Q::correlated, "flow")});
}

TEST(ServicePurposeRule, CountsClassifiedServicesOfUsableHostNames) {
  // Takes the flow by value and any callable, so a case can state a single deviation inline
  // without touching the flow another case uses.
  const auto changed = [](NetworkFlow f, auto change) {
    change(f);
    return f;
  };
  struct Case {
    const char* name;
    std::vector<NetworkFlow> flows;
    Findings findings;
  };
  // A host matches a listed domain itself or a name below it, so the match has to begin at a dot:
  // "abc.ngrok.io" counts, "evilngrok.io" does not. Exact and correlated host names are used,
  // inferred and unavailable ones ignored. In the mixed case two tunnels and one paste service
  // give "paste,tunnel", and the unlisted fourth host is left out of the related flows, so the
  // detection time is 3000. Unlike the rules above, this one also reports flows without an
  // application, under the shared unknown key.
  const Case cases[] = {
      {"sub-domain of a tunnel domain", {to_host(1, "abc.ngrok.io")}, {service("app", "tunnel", ids_of({1}), 1000)}},
      {"host only ending in the letters", {to_host(1, "evilngrok.io")}, {}},
      {"catalog normalises the host", {to_host(1, "X.NGROK.io")}, {service("app", "tunnel", ids_of({1}), 1000)}},
      {"category that does not count", {to_host(1, "www.news.example")}, {}},
      {"inferred host name",
       {changed(to_host(1, "ngrok.io"), [](NetworkFlow& f) { f.hostname_quality = Q::inferred; })},
       {}},
      {"unavailable host name",
       {changed(to_host(1, "ngrok.io"), [](NetworkFlow& f) { f.hostname_quality = Q::unavailable; })},
       {}},
      {"correlated host name",
       {changed(to_host(1, "ngrok.io"), [](NetworkFlow& f) { f.hostname_quality = Q::correlated; })},
       {service("app", "tunnel", ids_of({1}), 1000)}},
      {"inbound", {changed(to_host(1, "ngrok.io"), [](NetworkFlow& f) { f.direction = FlowDirection::inbound; })}, {}},
      {"no domain attribution",
       {changed(to_host(1, "ngrok.io"),
                [](NetworkFlow& f) { f.capabilities = all_but(Capability::domain_attribution); })},
       {}},
      {"paste and two tunnels",
       {to_host(1, "a.ngrok.io"), to_host(2, "pastebin.com"), to_host(3, "b.ngrok.io"), to_host(4, "example.com")},
       {service("app", "paste,tunnel", ids_of({3, 2, 1}), 3000)}},
      {"without an application",
       {to_host(1, "transfer.sh", ""), to_host(2, "webhook.site", "")},
       {service("unknown-application", "file_transfer,webhook", ids_of({2, 1}), 2000)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run("NET-SERVICE-001", c.flows), c.findings);
  }
  // The same host gives a finding when a catalog is present; without one, the rule must stay
  // silent.
  EXPECT_EQ(run("NET-SERVICE-001", {to_host(1, "ngrok.io")}, nullptr), Findings{});
}

}  // namespace
}  // namespace nolt_risk
