/*
 * Builds host records with chosen fields and runs a rule on them, so that tests state only what
 * matters to a case. The record builders feed an inventory, run wraps it in a context together
 * with an optional previous one, and the evidence builder makes the entries to compare the result
 * with. Everything is inline or a template because several test files include it.
 */
#pragma once

// Small builders of host records for the host rule tests.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/risk/host_rule.h"
#include "core/schema/host.h"
#include "shared/base/ip_address.h"

namespace nolt_risk::host::testing {

using nolt_schema::domain::EvidenceQuality;
using nolt_schema::domain::FindingEvidence;
using nolt_schema::domain::Severity;
using nolt_schema::host::CodeSignature;
using nolt_schema::host::ExecutableFacts;
using nolt_schema::host::HostInventory;
using nolt_schema::host::HostInventoryData;
using nolt_schema::host::InventoryStatus;
using nolt_schema::host::SigningStatus;
using nolt_schema::host::StoredInventory;

// The only member of the trusted teams that run supplies; a signature or extension with another
// team is untrusted in these tests.
inline constexpr const char* kOurTeam = "OURTEAM001";

// Leaves the signing identifier unset; a test that needs one assigns it afterwards.
inline CodeSignature signature(SigningStatus status, std::optional<std::string> team = std::nullopt,
                               bool platform = false) {
  CodeSignature s;
  s.status = status;
  s.team_identifier = std::move(team);
  s.is_platform_binary = platform;
  return s;
}
inline CodeSignature trusted(std::optional<std::string> team) {
  return signature(SigningStatus::trusted, std::move(team));
}
inline CodeSignature unsigned_signature() { return signature(SigningStatus::unsigned_); }

inline ExecutableFacts executable(std::string path, std::optional<CodeSignature> sig = std::nullopt) {
  ExecutableFacts e;
  e.path = std::move(path);
  e.signature = std::move(sig);
  return e;
}

// Complete by default, so a test has to ask for another status explicitly.
inline HostInventory inventory(HostInventoryData data, InventoryStatus status = InventoryStatus::complete,
                               std::optional<std::string> detail = std::nullopt) {
  HostInventory i;
  i.status = status;
  i.status_detail = std::move(detail);
  i.data = std::move(data);
  return i;
}

// The text must be a valid address, because the parse result is dereferenced without a check.
inline nolt_shared::IpAddress ip(std::string_view text) { return *nolt_shared::IpAddress::parse(text); }

// The source text is fixed, so an expected entry equals a produced one only if the rule names the
// same source.
inline FindingEvidence ev(std::string key, std::string value, EvidenceQuality quality = EvidenceQuality::exact) {
  return FindingEvidence{std::move(key), std::move(value), quality, "host_inventory"};
}

// Runs one rule on an inventory, with an optional previous one.
template <typename Rule>
std::vector<HostDetection> run(const HostInventory& now, const HostInventory* before = nullptr,
                               std::int64_t now_ms = 2000, std::int64_t before_ms = 1000,
                               const KnownDnsServers& known = {}, bool exact_byte_counters = false) {
  // Static, so the set is built once per rule type and outlives each context made from it.
  static const TrustedTeams teams{kOurTeam};
  std::optional<nolt_schema::host::StoredInventory> previous;
  // Held in a local that lasts until evaluate returns, because the context points to it.
  if (before != nullptr) previous = nolt_schema::host::StoredInventory{before_ms, *before};
  // The previous time and the previous inventory are set or absent together; before_ms has no
  // effect when before is null.
  const HostRuleContext context{previous ? std::optional<std::int64_t>(before_ms) : std::nullopt,
                                now,
                                teams,
                                known,
                                previous ? &*previous : nullptr,
                                now_ms,
                                exact_byte_counters};
  return Rule().evaluate(context);
}

}  // namespace nolt_risk::host::testing
