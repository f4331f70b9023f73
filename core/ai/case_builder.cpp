/*
 * Collects what the findings already explain in three forms: the ids of their related flows, the
 * candidate keys of those flows, and (application, address, port) triples read from evidence text.
 * It then walks the flows from the back and drops each one that matches any form, is too old, or
 * is not new to the LeadView. One key from candidate_key serves the coverage check, both LeadView
 * questions and the duplicate check. The keys and flows of the result grow in step, so equal
 * indexes belong together.
 */
#include "core/ai/case_builder.h"

#include <algorithm>
#include <charconv>
#include <set>
#include <tuple>

#include "shared/base/ip_address.h"
#include "shared/base/saturating.h"

namespace nolt_ai::case_builder {
namespace {

using nolt_schema::domain::NetworkFlow;
using nolt_schema::domain::SecurityFinding;
using nolt_shared::IpAddress;

// (application, address, port); every IPv4 address before every IPv6 one.
struct Triple {
  std::string app;
  bool v6 = false;
  std::vector<std::uint8_t> address;
  std::uint16_t port = 0;
  // Compares members in declaration order, so moving a field changes the sort order.
  friend auto operator<=>(const Triple&, const Triple&) = default;
};

Triple triple(std::string app, const IpAddress& ip, std::uint16_t port) {
  const auto bytes = ip.bytes();
  return Triple{std::move(app), ip.is_v6(), std::vector<std::uint8_t>(bytes.begin(), bytes.end()), port};
}

// One leading '+' is removed because from_chars takes none. "+443" gives 443; "", "+", "443x" and
// "65536" give nothing.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t v = 0;
  const auto res = std::from_chars(text.data(), text.data() + text.size(), v);
  if (res.ec != std::errc() || res.ptr != text.data() + text.size() || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

// "address:port" items of a comma-separated evidence value; others ignored.
void add_destination_items(std::set<Triple>& out, const std::string& app, std::string_view value) {
  std::size_t from = 0;
  for (;;) {
    const std::size_t comma = value.find(',', from);
    // Without a further comma the count is huge and substr cuts it to the rest of the value.
    const std::string_view item = value.substr(from, comma - from);
    // The last colon splits the item, so the colons inside an IPv6 address stay with the address.
    const std::size_t colon = item.rfind(':');
    if (colon != std::string_view::npos) {
      const auto ip = IpAddress::parse(item.substr(0, colon));
      const auto port = parse_port(item.substr(colon + 1));
      if (ip && port) out.insert(triple(app, *ip, *port));
    }
    if (comma == std::string_view::npos) return;
    from = comma + 1;
  }
}

std::set<Triple> covered_triples(std::span<const SecurityFinding> findings) {
  std::set<Triple> out;
  for (const auto& f : findings) {
    if (!f.application_id) continue;
    for (const auto& e : f.evidence) {
      if (e.key == "network.destination" || e.key == "network.destinations") {
        add_destination_items(out, *f.application_id, e.value);
      }
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> candidate_key(const NetworkFlow& flow, const nolt_catalog::PublicCatalog& catalog) {
  if (!flow.application) return std::nullopt;
  std::optional<std::string> destination;
  if (flow.destination.hostname) destination = catalog.registrable_domain(*flow.destination.hostname);
  if (!destination) destination = flow.destination.ip_address.to_string();
  std::string key = flow.application->stable_id;
  // The NUL keeps "ab" with "c" apart from "a" with "bc".
  key += '\0';
  key += *destination;
  if (key.size() > kMaxCandidateKeyBytes) return std::nullopt;
  return key;
}

LeadConnections CaseBuilder::novel_connections(std::span<const NetworkFlow> flows,
                                               std::span<const SecurityFinding> findings, const LeadView& state,
                                               const nolt_catalog::PublicCatalog& catalog, std::size_t limit,
                                               std::int64_t now) {
  std::set<nolt_shared::Uuid> finding_flows;
  for (const auto& f : findings) finding_flows.insert(f.related_flow_ids.begin(), f.related_flow_ids.end());
  // One flow named by a finding covers its whole key, so other flows of that application to the
  // same domain are dropped even at another address.
  std::set<std::string> covered_keys;
  for (const auto& flow : flows) {
    if (finding_flows.count(flow.id) == 0) continue;
    if (auto key = candidate_key(flow, catalog)) covered_keys.insert(std::move(*key));
  }
  const std::set<Triple> covered = covered_triples(findings);
  const auto after = state.network_observations_after();

  LeadConnections out;
  out.input.mode = wire::CaseKind::clues;
  std::set<std::string> selected;
  const std::size_t cap = std::min(limit, kMaxLeadConnections);
  for (auto it = flows.rbegin(); it != flows.rend(); ++it) {
    if (out.keys.size() >= cap) break;
    const NetworkFlow& flow = *it;
    if (finding_flows.count(flow.id) > 0) continue;
    if (after && flow.last_seen_unix_ms <= *after) continue;
    // A flow last seen exactly 86,400,000 ms before now is already out. Saturation keeps a huge
    // timestamp from overflowing.
    if (nolt_shared::saturating_add(flow.last_seen_unix_ms, kLeadWindowMs) <= now) continue;
    if (!flow.application) continue;
    if (covered.count(triple(flow.application->stable_id, flow.destination.ip_address, flow.destination.port)) > 0) {
      continue;
    }
    auto key = candidate_key(flow, catalog);
    if (!key || covered_keys.count(*key) > 0 || state.is_seen_pair(*key)) continue;
    // The insert runs last, so a key is marked only once its flow is accepted. It copies the key,
    // which leaves the original whole for the move below.
    if (!state.is_novelty_candidate(*key) || !selected.insert(*key).second) continue;
    out.keys.push_back(std::move(*key));
    out.input.flows.push_back(flow);
  }
  return out;
}

}  // namespace nolt_ai::case_builder
