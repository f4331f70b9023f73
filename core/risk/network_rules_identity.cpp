#include "core/risk/network_rules_identity.h"

#include <algorithm>
#include <string>

#include "core/risk/finding_builder.h"

namespace nolt_risk {

using nolt_schema::domain::EvidenceQuality;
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

std::unique_ptr<RulePass> UntrustedSignatureRule::start(const FlowTable& table) const {
  return per_application(table, capabilities(), [this](std::string_view key, const SummaryRefs& flows) {
    SummaryRefs kept;
    bool invalid = false;
    for (const FlowSummary* flow : flows) {
      if (!flow->has_application) continue;
      const SigningStatus status = flow->signing_status();
      if (status != SigningStatus::unsigned_ && status != SigningStatus::invalid) continue;
      invalid = invalid || status == SigningStatus::invalid;
      kept.push_back(flow);
    }
    std::optional<SecurityFinding> finding;
    if (kept.empty()) return finding;
    std::vector evidence = {make_evidence("application.signing_status", invalid ? "invalid" : "unsigned",
                                          EvidenceQuality::exact, "collector")};
    finding = make_finding(id(), invalid ? Severity::critical : Severity::high, key, kUntrustedSignatureConfidence,
                           recency_of(kept), std::move(evidence));
    return finding;
  });
}

std::unique_ptr<RulePass> SuspiciousPathRule::start(const FlowTable& table) const {
  // Each distinct path and platform is judged once per evaluation.
  constexpr std::size_t kPlatforms = nolt_schema::domain::enum_count<Platform>();
  std::vector<std::int8_t> verdicts(table.executable_path_count() * kPlatforms, -1);
  return per_application(
      table, capabilities(),
      [this, &table, verdicts = std::move(verdicts)](std::string_view key, const SummaryRefs& flows) mutable {
        const auto suspicious = [&](const FlowSummary& flow) {
          std::int8_t& verdict =
              verdicts[flow.executable_path * kPlatforms + static_cast<std::size_t>(flow.platform())];
          if (verdict < 0) {
            verdict = is_suspicious_path(table.executable_path(flow.executable_path), flow.platform()) ? 1 : 0;
          }
          return verdict == 1;
        };
        SummaryRefs kept;
        std::vector<std::uint32_t> paths;
        for (const FlowSummary* flow : flows) {
          if (!flow->has_application || flow->executable_path == kNoText || !suspicious(*flow)) continue;
          kept.push_back(flow);
          paths.push_back(flow->executable_path);
        }
        std::optional<SecurityFinding> finding;
        if (kept.empty()) return finding;
        std::sort(paths.begin(), paths.end());
        paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
        std::vector<std::string_view> texts;
        for (const std::uint32_t path : paths) texts.push_back(table.executable_path(path));
        std::vector evidence = {make_evidence("application.executable_path", join_distinct(std::move(texts)),
                                              EvidenceQuality::exact, "collector")};
        finding =
            make_finding(id(), Severity::high, key, kSuspiciousPathConfidence, recency_of(kept), std::move(evidence));
        return finding;
      });
}

}  // namespace nolt_risk
