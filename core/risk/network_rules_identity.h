#pragma once

// The rules that judge the program behind the traffic: an unsigned or
// invalidly signed executable (APP-SIGN-001) and an executable in a download
// or temporary folder (APP-PATH-001). Stateless; called on the core's thread.

#include <array>
#include <string_view>

#include "core/risk/risk_rule.h"

namespace nolt_risk {

// Returns true when `path` lies in a folder that is suspicious for programs
// on `platform`: downloads and temporary folders; Windows paths are compared
// with "\" read as "/". Case-insensitive for ASCII letters.
bool is_suspicious_path(std::string_view path, nolt_schema::domain::Platform platform);

class UntrustedSignatureRule final : public FlowByFlowRule {
 public:
  std::string_view id() const override { return "APP-SIGN-001"; }
  std::span<const nolt_schema::domain::Capability> capabilities() const override { return kCapabilities; }
  std::unique_ptr<FlowJudge> judge(const FlowTable& table) const override;
  nolt_schema::domain::SecurityFinding finding(std::string_view key, const Tallied& kept) const override;

 private:
  static constexpr std::array kCapabilities = {nolt_schema::domain::Capability::application_attribution,
                                               nolt_schema::domain::Capability::application_signature};
};

class SuspiciousPathRule final : public FlowByFlowRule {
 public:
  std::string_view id() const override { return "APP-PATH-001"; }
  std::span<const nolt_schema::domain::Capability> capabilities() const override { return kCapabilities; }
  std::unique_ptr<FlowJudge> judge(const FlowTable& table) const override;
  nolt_schema::domain::SecurityFinding finding(std::string_view key, const Tallied& kept) const override;

 private:
  static constexpr std::array kCapabilities = {nolt_schema::domain::Capability::application_attribution,
                                               nolt_schema::domain::Capability::executable_path};
};

}  // namespace nolt_risk
