#include "core/risk/network_rules_identity.h"

#include <algorithm>
#include <string>

#include "core/risk/finding_builder.h"

namespace nolt_risk {

using nolt_schema::domain::EvidenceQuality;
using nolt_schema::domain::NetworkFlow;
using nolt_schema::domain::Platform;
using nolt_schema::domain::SecurityFinding;
using nolt_schema::domain::Severity;
using nolt_schema::domain::SigningStatus;

namespace {

constexpr float kUntrustedSignatureConfidence = 0.95f;
constexpr float kSuspiciousPathConfidence = 0.85f;

constexpr std::array<std::string_view, 3> kWindowsSuspiciousParts = {"/downloads/", "/appdata/local/temp/",
                                                                     ":/windows/temp/"};
constexpr std::array<std::string_view, 2> kSuspiciousParts = {"/downloads/", "/var/folders/"};
constexpr std::array<std::string_view, 2> kSuspiciousPrefixes = {"/private/tmp/", "/tmp/"};

bool contains_any(std::string_view text, std::span<const std::string_view> parts) {
  return std::any_of(parts.begin(), parts.end(),
                     [text](std::string_view part) { return text.find(part) != std::string_view::npos; });
}

}  // namespace

bool is_suspicious_path(std::string_view path, Platform platform) {
  std::string folded(path);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (platform == Platform::windows && c == '\\') c = '/';
  }
  if (platform == Platform::windows) return contains_any(folded, kWindowsSuspiciousParts);
  const std::string_view text(folded);
  return contains_any(text, kSuspiciousParts) ||
         std::any_of(kSuspiciousPrefixes.begin(), kSuspiciousPrefixes.end(),
                     [text](std::string_view prefix) { return text.starts_with(prefix); });
}

std::vector<SecurityFinding> UntrustedSignatureRule::evaluate_table(const FlowTable& table) const {
  return per_application(table, capabilities(), [this](std::string_view key, const FlowRefs& flows) {
    FlowRefs kept;
    bool invalid = false;
    for (const NetworkFlow* flow : flows) {
      if (!flow->application) continue;
      const SigningStatus status = flow->application->signing_status;
      if (status != SigningStatus::unsigned_ && status != SigningStatus::invalid) continue;
      invalid = invalid || status == SigningStatus::invalid;
      kept.push_back(flow);
    }
    std::optional<SecurityFinding> finding;
    if (kept.empty()) return finding;
    std::vector evidence = {make_evidence("application.signing_status", invalid ? "invalid" : "unsigned",
                                          EvidenceQuality::exact, "collector")};
    finding = make_finding(id(), invalid ? Severity::critical : Severity::high, key, kUntrustedSignatureConfidence,
                           kept, std::move(evidence));
    return finding;
  });
}

std::vector<SecurityFinding> SuspiciousPathRule::evaluate_table(const FlowTable& table) const {
  return per_application(table, capabilities(), [this](std::string_view key, const FlowRefs& flows) {
    FlowRefs kept;
    std::vector<std::string_view> paths;
    // An application's flows mostly repeat one path; the last answer is kept.
    std::optional<std::string_view> last_path;
    Platform last_platform = Platform::macos;
    bool last_answer = false;
    for (const NetworkFlow* flow : flows) {
      if (!flow->application || !flow->application->executable_path) continue;
      const std::string_view path = *flow->application->executable_path;
      if (last_path != path || last_platform != flow->platform) {
        last_path = path;
        last_platform = flow->platform;
        last_answer = is_suspicious_path(path, flow->platform);
        if (last_answer) paths.push_back(path);
      }
      if (last_answer) kept.push_back(flow);
    }
    std::optional<SecurityFinding> finding;
    if (kept.empty()) return finding;
    std::vector evidence = {make_evidence("application.executable_path", join_distinct(std::move(paths)),
                                          EvidenceQuality::exact, "collector")};
    finding = make_finding(id(), Severity::high, key, kSuspiciousPathConfidence, kept, std::move(evidence));
    return finding;
  });
}

}  // namespace nolt_risk
