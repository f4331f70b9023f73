/*
 * Judges flows by the program behind them, in two stages. A rule's judge() hands back a per-flow
 * function that gives a FlowShare for a flow that counts and nullopt for one that does not;
 * finding() then turns the Tallied group into a finding. What the second stage needs must travel
 * inside the share: the signature rule sends its flag, the path rule its text.
 * is_suspicious_path() holds the folder test and needs no table.
 */
#include "core/risk/network_rules_identity.h"

#include <algorithm>
#include <string>

#include "core/risk/finding_builder.h"
#include "core/risk/rule_factories.h"

namespace nolt_risk {

using nolt_schema::domain::EvidenceQuality;
using nolt_schema::domain::Platform;
using nolt_schema::domain::SecurityFinding;
using nolt_schema::domain::Severity;
using nolt_schema::domain::SigningStatus;

namespace {

constexpr float kUntrustedSignatureConfidence = 0.95f;
constexpr float kSuspiciousPathConfidence = 0.85f;

// Entries must be lower case with forward slashes, because they are searched in folded text. The
// leading colon ties the last one to a drive root: "c:/windows/temp/x.exe" matches,
// "c:/old/windows/temp/x.exe" does not.
constexpr std::array<std::string_view, 3> kWindowsSuspiciousParts = {"/downloads/", "/appdata/local/temp/",
                                                                     ":/windows/temp/"};
constexpr std::array<std::string_view, 2> kSuspiciousParts = {"/downloads/", "/var/folders/"};
// Matched at the start of the path, so "/tmp/x" counts but "/opt/tmp/x" does not.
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
    // A backslash is an ordinary file name character elsewhere, so it is left alone there.
    if (platform == Platform::windows && c == '\\') c = '/';
  }
  // Returning here keeps the Unix folders from applying: "/tmp/x" on Windows is not suspicious.
  if (platform == Platform::windows) return contains_any(folded, kWindowsSuspiciousParts);
  const std::string_view text(folded);
  return contains_any(text, kSuspiciousParts) ||
         std::any_of(kSuspiciousPrefixes.begin(), kSuspiciousPrefixes.end(),
                     [text](std::string_view prefix) { return text.starts_with(prefix); });
}

std::unique_ptr<FlowJudge> UntrustedSignatureRule::judge(const FlowTable&) const {
  return judge_each([](const FlowSummary& flow) -> std::optional<FlowShare> {
    if (!flow.has_application) return std::nullopt;
    const SigningStatus status = flow.signing_status();
    // Unknown and trusted both drop out, so a missing signature check is not held against the
    // program.
    if (status != SigningStatus::unsigned_ && status != SigningStatus::invalid) return std::nullopt;
    FlowShare share;
    share.flag = status == SigningStatus::invalid;
    return share;
  });
}

// A group that mixes unsigned and invalid flows is reported as "invalid" and critical, since the
// flag decides both the value and the severity.
SecurityFinding UntrustedSignatureRule::finding(std::string_view key, const Tallied& kept) const {
  std::vector evidence = {make_evidence("application.signing_status", kept.flagged ? "invalid" : "unsigned",
                                        EvidenceQuality::exact, "collector")};
  return make_finding(id(), kept.flagged ? Severity::critical : Severity::high, key, kUntrustedSignatureConfidence,
                      kept, std::move(evidence));
}

std::unique_ptr<FlowJudge> SuspiciousPathRule::judge(const FlowTable& table) const {
  // Each distinct path and platform is judged once per table.
  constexpr std::size_t kPlatforms = nolt_schema::domain::enum_count<Platform>();
  // One cell per path and platform pair: -1 is not judged yet, 0 is harmless, 1 is suspicious. The
  // cells move into the lambda and live as long as the judge; the table is held by reference and
  // must outlive it.
  std::vector<std::int8_t> verdicts(table.executable_path_count() * kPlatforms, -1);
  return judge_each(
      [&table, verdicts = std::move(verdicts)](const FlowSummary& flow) mutable -> std::optional<FlowShare> {
        // Must come before the lookup below, because kNoText is not a path index.
        if (!flow.has_application || flow.executable_path == kNoText) return std::nullopt;
        // The platform is part of the index because one path can get different verdicts: "/tmp/x"
        // counts on macOS but not on Windows.
        std::int8_t& verdict = verdicts[flow.executable_path * kPlatforms + static_cast<std::size_t>(flow.platform())];
        if (verdict < 0) {
          verdict = is_suspicious_path(table.executable_path(flow.executable_path), flow.platform()) ? 1 : 0;
        }
        if (verdict != 1) return std::nullopt;
        // Hands on the path as recorded, not the folded copy, so the evidence keeps its case and
        // backslashes.
        return FlowShare{.text = table.executable_path(flow.executable_path)};
      });
}

SecurityFinding SuspiciousPathRule::finding(std::string_view key, const Tallied& kept) const {
  std::vector evidence = {make_evidence("application.executable_path",
                                        join_distinct(std::vector<std::string_view>(kept.texts)),
                                        EvidenceQuality::exact, "collector")};
  return make_finding(id(), Severity::high, key, kSuspiciousPathConfidence, kept, std::move(evidence));
}

}  // namespace nolt_risk

namespace nolt_risk::rules {
// Neither rule consults the catalog, so the argument is ignored.
MadeRule make_untrusted_signature_rule(Catalog) { return std::make_unique<UntrustedSignatureRule>(); }
MadeRule make_suspicious_path_rule(Catalog) { return std::make_unique<SuspiciousPathRule>(); }
}  // namespace nolt_risk::rules
