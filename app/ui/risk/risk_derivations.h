#pragma once

// The derivations behind the findings screen and the block sheet: plain
// values in, texts and choices out, so they are tested without a window.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/model/decisions.h"
#include "app/model/monitoring_status.h"
#include "app/model/network_flow.h"
#include "app/model/security_finding.h"
#include "app/model/value_hash.h"

namespace nolt_app::risk {

// ---- Findings screen ----

struct SeverityOption {
  std::optional<RiskLevel> level;  // empty: all findings
  std::string title;
  friend bool operator==(const SeverityOption&, const SeverityOption&) = default;
};

// The looked-up title of a level: 低, 中, 高, 严重.
std::string severityTitle(RiskLevel level);

// "全部 N" first, then critical, high, medium, low with their counts (0 included),
// counted over all findings.
std::vector<SeverityOption> severityOptions(const std::vector<SecurityFinding>& findings);

// Whether a finding is shown under the chosen level; every finding without a level.
bool isShownAtLevel(const SecurityFinding& finding, std::optional<RiskLevel> filter);
// The findings of the chosen level in the order given; all of them without a level.
std::vector<SecurityFinding> filteredFindings(const std::vector<SecurityFinding>& findings,
                                              std::optional<RiskLevel> filter);

// Whether two findings draw the same card: what the card shows is equal.
bool drawsSameCard(const SecurityFinding& a, const SecurityFinding& b);

// The findings hidden by approvals, summed over every trusted behaviour.
std::int64_t approvedFindingCount(const std::vector<TrustedBehavior>& behaviours);

// True when network metadata and all nine host inventories are present.
bool isCoverageComplete(const CoreCapabilitySummary& capabilities);

// Network connections first, then the nine inventories: ten items.
std::vector<HostInventoryCoverage::Item> coverageItems(const CoreCapabilitySummary& capabilities);

// "检测覆盖范围 available/all".
std::string coverageTitle(const CoreCapabilitySummary& capabilities);

// The empty-state card's title and detail.
struct EmptyStateText {
  std::string title;
  std::string detail;
};
EmptyStateText findingsEmptyState(bool anyFindings, const CoreCapabilitySummary& capabilities);

// ---- Detection rules screen ----

// The rules whose title or id holds `search`, ignoring case; all of them for an
// empty search (blanks are text).
std::vector<DetectionRule> filteredRules(const std::vector<DetectionRule>& rules, std::string_view search);

// The looked-up name of a capability identifier; an unknown identifier as it is.
std::string capabilityName(std::string_view identifier);

enum class RuleStateKind { running, turnedOff, skipped };
struct RuleStateLabel {
  RuleStateKind kind;
  std::string text;
  friend bool operator==(const RuleStateLabel&, const RuleStateLabel&) = default;
};
RuleStateLabel stateLabel(const DetectionRule& rule);

// A skipped rule still runs when data arrives, so only turned-off counts as off.
bool isRuleEnabled(const DetectionRule& rule);

// The three values of one rule-setting update.
struct RuleSettings {
  bool enabled = true;
  std::optional<RiskLevel> severityOverride;
  bool autoBlock = false;
  friend bool operator==(const RuleSettings&, const RuleSettings&) = default;
};
RuleSettings currentSettings(const DetectionRule& rule);
RuleSettings withEnabled(const DetectionRule& rule, bool enabled);
RuleSettings withSeverity(const DetectionRule& rule, std::optional<RiskLevel> severityOverride);
// Turning automatic blocking on asks first: no settings to send yet.
std::optional<RuleSettings> withAutoBlockSwitched(const DetectionRule& rule, bool on);
RuleSettings withAutoBlockConfirmed(const DetectionRule& rule);

// The severity picker's options: "按证据" (no override), then low to critical.
std::vector<SeverityOption> severityOverrideOptions();

// ---- Block sheet ----

enum class BlockExpiration { fiveMinutes, oneHour, permanent };

const std::vector<BlockExpiration>& allBlockExpirations();
std::string_view toText(BlockExpiration expiration);
std::optional<BlockExpiration> blockExpirationFromText(std::string_view raw);
std::string blockExpirationTitle(BlockExpiration expiration);
// The stored expiry for a Block action at `actionUnixMs`; 0 for permanent.
std::int64_t expiryUnixMs(BlockExpiration expiration, std::int64_t actionUnixMs);

// Longest destination a block accepts (a DNS name's limit).
inline constexpr std::size_t kMaxBlockDestinationLength = 253;
inline constexpr std::size_t kMaxBlockLabelLength = 63;
inline constexpr std::uint32_t kMaxBlockPort = 65535;

// The port a text names, 1 to 65535, after trimming; ASCII digits only.
std::optional<std::uint32_t> parseBlockPort(std::string_view text);
// An empty (trimmed) text is acceptable and means all ports.
bool isValidBlockPort(std::string_view text);
// For a text already trimmed and lower-cased; empty means all destinations.
bool isValidBlockDestination(std::string_view text);
// Trimmed of white space and ASCII lower-cased: the form validated and sent.
std::string normalizedBlockDestination(std::string_view text);

struct BlockScopeDraft {
  std::string host;
  std::string port;
  std::string transport;  // "", "tcp" or "udp"
  BlockExpiration expiration = BlockExpiration::permanent;
  bool includeChildren = false;

  bool isUnrestricted() const;
  // The scope to send for a Block action at `actionUnixMs`; none when unrestricted.
  std::optional<BlockScope> scope(std::int64_t actionUnixMs) const;
  // The sheet's scope line.
  std::string summary() const;
  // Block may be pressed: destination and port both acceptable.
  bool isValid() const;
};

// "永久", "已于 … 到期" or "… 到期" against `now`.
std::string blockExpirationText(std::int64_t expiresAtUnixMs, Timestamp now);
// One line describing a stored scope; none without a scope.
std::optional<std::string> blockScopeSummary(const std::optional<BlockScope>& scope, Timestamp now);

// Lower-case hexadecimal, two digits per byte, no separators.
std::string hexPairs(std::string_view bytes);

// ---- Decision rows ----

// How many new connections of `path` the filter dropped, or that it has not reported yet.
std::string blockedAttemptsText(const std::optional<BlockedFlowReport>& report, const std::string& path);

enum class StatusTone { success, warning, danger, secondary };
struct EnforcementStatus {
  StatusTone tone;
  std::string text;
  friend bool operator==(const EnforcementStatus&, const EnforcementStatus&) = default;
};
EnforcementStatus enforcementStatus(EnforcementState state, bool hasBlocks);

// A binary approval is revoked by its executable, never by untrusting a rule.
enum class RevokeChoice { binaryTrust, ruleTrust };
RevokeChoice revokeChoice(const TrustedBehavior& behaviour);
std::string revokeButtonTitle(const TrustedBehavior& behaviour);
// "SHA-256 <hex>" for a binary approval; none otherwise.
std::optional<std::string> trustedDigestLine(const TrustedBehavior& behaviour);
// "<signer> · <date> 认可 · 当前隐藏 N 条发现".
std::string trustedBehaviourDetail(const TrustedBehavior& behaviour);

// The text after the last "/", possibly empty.
std::string_view lastPathComponent(std::string_view path);
// The last path component, or the whole path when that is empty.
std::string_view fileNameOrPath(std::string_view path);

// ---- Trust button ----

std::string trustConfirmationTitle(const TrustSubject& subject);
// The template with the path, two line feeds and "SHA-256 <hex>" in its place.
std::string trustConfirmationMessage(const TrustSubject& subject, std::string_view digest);

// ---- First-connection prompts and action history ----

// History rows shown at most; the report lists the newest first.
inline constexpr std::size_t kMaxShownNetworkActions = 20;

std::vector<PendingConnection> pendingConnections(const std::optional<BlockedFlowReport>& report);
// The last path component, or "未知程序" when it is empty.
std::string promptProgramName(std::string_view path);
std::string promptDestinationLine(std::string_view destination);
std::string promptDeadlineLine(Timestamp deadline);

struct ActionHistory {
  std::vector<NetworkAction> shown;
  std::string footnote;
  bool canClear = false;
};
ActionHistory actionHistory(const std::optional<BlockedFlowReport>& report);
// "目标：…", none for an empty destination.
std::optional<std::string> actionDestinationLine(std::string_view destination);
std::string actionTimeLine(const NetworkAction& action);
// When a finding was detected, as its card and its detail show it: the long date and the time to the second.
std::string detectionTimeText(Timestamp detectedAt);
// Only while connections wait: "当前有 N 个等待回答的连接…".
std::optional<std::string> waitingConnectionsText(const std::optional<BlockedFlowReport>& report);

// ---- My decisions ----

// "跟踪上限已达到…" when the filter dropped tracked connections; none for 0 or no report.
std::optional<std::string> evictedNote(const std::optional<BlockedFlowReport>& report);
// Only when the filter cannot attribute children while some block asks to cover them.
std::optional<std::string> ancestryNote(const std::optional<BlockedFlowReport>& report,
                                        const std::vector<BlockedProgram>& blocked);
// "手动阻断 · …" and the three other forms, by source and rule.
std::string blockSourceLine(const BlockedProgram& program);
// "阻断范围：…" for a scoped block; none without a scope.
std::optional<std::string> blockedScopeLine(const BlockedProgram& program, Timestamp now);
std::string unblockConfirmationTitle(std::string_view path);
std::string trustedGroupTitle(std::size_t count);

// ---- Finding detail and banner ----

// Rows the related-connections list shows at most.
inline constexpr std::size_t kMaxRelatedConnectionRows = 50;

struct RelatedConnectionsPlan {
  std::int64_t titleCount = 0;      // the title counts every related connection
  std::vector<NetworkFlow> shown;   // newest first, at most the cap
  std::optional<std::string> note;  // when fewer are shown than counted
};
// None when there are no related flows: the section is left out.
std::optional<RelatedConnectionsPlan> relatedConnections(std::int64_t connectionCount,
                                                         std::vector<NetworkFlow> relatedFlows);

// The structured-evidence note, naming file activity only when there is some.
std::string evidenceNote(bool hasFileActivity);

// Signers whose identity is more than the path: a team or the platform.
bool needsPathOnlyWarning(std::string_view signer);

// The detail closes itself only on a change to trusted, not when it opened trusted.
bool closesOnTrustChange(bool wasTrusted, bool isTrusted);

// "新的<level>风险：<title>" and the subject line of the banner.
std::string bannerTitle(const SecurityFinding& finding);
std::string findingSubjectLine(const SecurityFinding& finding);

// The block sheet's title: the path's last component, or the whole path.
std::string blockSheetTitle(std::string_view path);

}  // namespace nolt_app::risk
