#pragma once

// Small builders for the network rule tests: flows, identities, capability
// sets and a tiny reference catalog.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/catalog/public_catalog.h"
#include "core/risk/risk_engine.h"
#include "core/schema/domain.h"

namespace nolt_schema::domain {

// Readable test failures for findings.
inline void PrintTo(const SecurityFinding& f, std::ostream* os) {
  *os << "{" << f.id << " sev=" << spelling(f.severity) << " conf=" << f.confidence << " at=" << f.detected_at_unix_ms
      << " count=" << f.related_flow_count << " ids=[";
  for (const auto& id : f.related_flow_ids) *os << static_cast<int>(id.bytes()[14]) * 256 + id.bytes()[15] << " ";
  *os << "] ev=[";
  for (const auto& e : f.evidence) {
    *os << e.key << "=" << e.value << "/" << spelling(e.quality) << "/" << e.source << "; ";
  }
  *os << "]}";
}

}  // namespace nolt_schema::domain

namespace nolt_risk::test {

namespace domain = nolt_schema::domain;

// A flow identifier whose last two bytes hold n, so identifiers order as n.
inline nolt_shared::Uuid flow_id(std::uint32_t n) {
  std::array<std::uint8_t, 16> bytes{};
  bytes[12] = static_cast<std::uint8_t>(n >> 24);
  bytes[13] = static_cast<std::uint8_t>(n >> 16);
  bytes[14] = static_cast<std::uint8_t>(n >> 8);
  bytes[15] = static_cast<std::uint8_t>(n);
  return nolt_shared::Uuid(bytes);
}

inline nolt_shared::IpAddress ip(std::string_view text) {
  auto parsed = nolt_shared::IpAddress::parse(text);
  return parsed ? *parsed : nolt_shared::IpAddress();
}

inline domain::CollectorCapabilities all_capabilities() {
  domain::CollectorCapabilities flags;
  for (std::size_t k = 0; k < domain::kCapabilityCount; ++k) flags.set(static_cast<domain::Capability>(k), true);
  return flags;
}

inline domain::CollectorCapabilities capabilities(std::initializer_list<domain::Capability> list) {
  domain::CollectorCapabilities flags;
  for (const domain::Capability c : list) flags.set(c, true);
  return flags;
}

inline domain::CollectorCapabilities all_but(domain::Capability missing) {
  domain::CollectorCapabilities flags = all_capabilities();
  flags.set(missing, false);
  return flags;
}

// An outbound flow of `app` (none when empty) to address:port, carrying every
// capability; first and last seen at n seconds.
inline domain::NetworkFlow flow(std::uint32_t n, std::string_view app = "app", std::string_view address = "8.8.8.8",
                                std::uint16_t port = 443) {
  domain::NetworkFlow f;
  f.id = flow_id(n);
  f.first_seen_unix_ms = static_cast<std::int64_t>(n) * 1000;
  f.last_seen_unix_ms = f.first_seen_unix_ms;
  if (!app.empty()) {
    f.application = domain::ApplicationIdentity{};
    f.application->stable_id = std::string(app);
  }
  f.destination.ip_address = ip(address);
  f.destination.port = port;
  f.capabilities = all_capabilities();
  return f;
}

// Flows numbered from `first`, one number each, that make one rule report
// for several applications. The engine's tests add them to their fixed-seed mixes, which
// must make every rule report: a rule the mixes leave silent registers its
// own from its test (`const bool kInMixes = add_to_engine_mixes(&flows_of_x);`).
using MixFlows = std::vector<domain::NetworkFlow> (*)(std::uint32_t first);

inline std::vector<MixFlows>& engine_mix_additions() {
  static std::vector<MixFlows> additions;
  return additions;
}

inline bool add_to_engine_mixes(MixFlows make) {
  engine_mix_additions().push_back(make);
  return true;
}

// Appends the registered flows to `flows`, numbered from `next`, which moves on.
inline void add_registered_mix_flows(std::vector<domain::NetworkFlow>& flows, std::uint32_t& next) {
  for (const MixFlows make : engine_mix_additions()) {
    for (domain::NetworkFlow& f : make(next)) {
      flows.push_back(std::move(f));
      ++next;
    }
  }
}

inline const nolt_catalog::PublicCatalog& small_catalog() {
  static const auto catalog = nolt_catalog::PublicCatalog::parse(
      R"({"version":"t1","public_domains":["example.com"],"applications":[)"
      R"({"bundle_id":"com.example.Chat","team_id":"TEAM123456","label":"Chat","sensitive":false,)"
      R"("category":"communication","usual_ports":[8443,3478]}],"sensitive_domains":[],)"
      R"("sensitive_patterns":[],"domain_categories":{"pastebin.com":"paste","ngrok.io":"tunnel",)"
      R"("transfer.sh":"file_transfer","webhook.site":"webhook","news.example":"news"}})",
      "com\nio\nsh\nsite\nexample\n");
  return catalog.value();
}

inline std::vector<std::string> finding_ids(const std::vector<domain::SecurityFinding>& findings) {
  std::vector<std::string> ids;
  for (const auto& f : findings) ids.push_back(f.id);
  return ids;
}

inline std::vector<nolt_shared::Uuid> ids_of(std::initializer_list<std::uint32_t> ns) {
  std::vector<nolt_shared::Uuid> ids;
  for (const std::uint32_t n : ns) ids.push_back(flow_id(n));
  return ids;
}

// Runs one rule of the default table (with the small catalog) on its own.
inline std::vector<domain::SecurityFinding> run(std::string_view rule_id, const std::vector<domain::NetworkFlow>& flows,
                                                const nolt_catalog::PublicCatalog* catalog = &small_catalog()) {
  const RiskEngine engine(catalog);
  for (const auto& rule : engine.rules()) {
    if (rule->id() == rule_id) return rule->evaluate(flows);
  }
  return {};
}

// What a rule of the default table needs: its capabilities in its order, and
// whether it runs without the reference catalog.
struct RuleNeeds {
  std::vector<domain::Capability> capabilities;
  bool runs_without_catalog = false;

  friend bool operator==(const RuleNeeds&, const RuleNeeds&) = default;
};

inline std::optional<RuleNeeds> needs_of(std::string_view rule_id) {
  const RiskEngine engine(nullptr);
  for (const auto& rule : engine.rules()) {
    if (rule->id() != rule_id) continue;
    const auto needed = rule->capabilities();
    return RuleNeeds{{needed.begin(), needed.end()}, rule->available()};
  }
  return std::nullopt;
}

inline domain::FindingEvidence ev(std::string key, std::string value, domain::EvidenceQuality quality,
                                  std::string source) {
  return domain::FindingEvidence{std::move(key), std::move(value), quality, std::move(source)};
}

// The finding a rule should make; related ids are given newest first.
inline domain::SecurityFinding expected(std::string_view rule, domain::Severity severity, std::string_view app,
                                        float confidence, std::vector<nolt_shared::Uuid> related, std::uint64_t count,
                                        std::int64_t detected, std::vector<domain::FindingEvidence> evidence) {
  domain::SecurityFinding f;
  f.id = std::string(rule) + "|" + std::string(app);
  f.rule_id = std::string(rule);
  f.severity = severity;
  f.title_key = "finding." + f.rule_id + ".title";
  f.summary_key = "finding." + f.rule_id + ".summary";
  f.remediation_key = "finding." + f.rule_id + ".remediation";
  f.application_id = std::string(app);
  f.related_flow_ids = std::move(related);
  f.related_flow_count = count;
  f.evidence = std::move(evidence);
  f.confidence = confidence;
  f.detected_at_unix_ms = detected;
  return f;
}

}  // namespace nolt_risk::test
