#pragma once

// The rules that summarise single flows per application: outbound
// connections to uncommon ports (NET-PORT-001), large uploads to public
// addresses (NET-UPLOAD-001) and inbound connections from public addresses
// (NET-INBOUND-001). They hold only their parameters; called on the core's
// thread.

#include <array>
#include <cstdint>
#include <set>
#include <vector>

#include "core/catalog/public_catalog.h"
#include "core/risk/risk_rule.h"

namespace nolt_risk {

class UncommonPortRule final : public FlowByFlowRule {
 public:
  // `catalog` may be null (no usual-port exemption); it must outlive the rule.
  UncommonPortRule(std::set<std::uint16_t> common_ports, const nolt_catalog::PublicCatalog* catalog);

  std::string_view id() const override { return "NET-PORT-001"; }
  std::span<const nolt_schema::domain::Capability> capabilities() const override { return kCapabilities; }
  std::unique_ptr<FlowJudge> judge(const FlowTable& table) const override;
  nolt_schema::domain::SecurityFinding finding(std::string_view key, const Tallied& kept) const override;

  // Returns true when the flow's destination port is a usual port of the
  // catalog application the flow is reliably attributed to: exact, trusted,
  // signed attribution with bundle and team identifiers the catalog knows.
  bool is_known_app_usual_port(const nolt_schema::domain::NetworkFlow& flow) const;

 private:
  static constexpr std::array kCapabilities = {nolt_schema::domain::Capability::network_metadata};

  // The last catalog row looked up: an application's flows repeat one
  // bundle and team identifier.
  struct LastRow {
    std::string_view bundle_id;
    std::string_view team_id;
    const nolt_catalog::PublicApp* row = nullptr;
    bool valid = false;
  };
  bool is_known_app_usual_port(const FlowSummary& flow, const FlowTable& table, LastRow& last) const;

  // Indexed by port: whether the port is common, checked for nearly every flow.
  std::vector<bool> common_ports_;
  const nolt_catalog::PublicCatalog* catalog_;
  // Every usual port of any catalog application: a port outside it is never
  // exempt, so most flows need no catalog lookup.
  std::vector<bool> catalog_ports_;
};

class LargeUploadRule final : public FlowByFlowRule {
 public:
  explicit LargeUploadRule(std::uint64_t threshold_bytes) : threshold_bytes_(threshold_bytes) {}

  std::string_view id() const override { return "NET-UPLOAD-001"; }
  std::span<const nolt_schema::domain::Capability> capabilities() const override { return kCapabilities; }
  std::unique_ptr<FlowJudge> judge(const FlowTable& table) const override;
  nolt_schema::domain::SecurityFinding finding(std::string_view key, const Tallied& kept) const override;

 private:
  static constexpr std::array kCapabilities = {nolt_schema::domain::Capability::exact_byte_counters};

  std::uint64_t threshold_bytes_;
};

class InboundConnectionRule final : public FlowByFlowRule {
 public:
  std::string_view id() const override { return "NET-INBOUND-001"; }
  std::span<const nolt_schema::domain::Capability> capabilities() const override { return kCapabilities; }
  std::unique_ptr<FlowJudge> judge(const FlowTable& table) const override;
  nolt_schema::domain::SecurityFinding finding(std::string_view key, const Tallied& kept) const override;

 private:
  static constexpr std::array kCapabilities = {nolt_schema::domain::Capability::inbound_flows};
};

}  // namespace nolt_risk
