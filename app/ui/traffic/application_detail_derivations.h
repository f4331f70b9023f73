#pragma once

// What the application detail and its decisions box derive from one
// program's flows, findings, file events and the user's decisions. Free
// functions over plain values, without widgets; texts are looked up in the
// interface language.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/model/decisions.h"
#include "app/model/file_activity.h"
#include "app/model/network_flow.h"
#include "app/model/nolt_icon.h"
#include "app/model/security_finding.h"

namespace nolt_app::ui {

inline constexpr std::size_t kRecentFlowLimit = 12;
inline constexpr std::size_t kDetailFileActivityLimit = 12;

// One destination of a program and its flows to exactly that destination.
struct DestinationActivity {
  Destination destination;
  std::vector<const NetworkFlow*> flows;  // in the order of the program's flows
  // n for fewer than two flows, else n per minute of their span, the span
  // never taken as less than one second.
  double connectionsPerMinute() const;
  // The flow with the greatest timestamp, the first of them on ties.
  const NetworkFlow& latestFlow() const;
};
// Groups by the whole destination value, most flows first (equal counts keep
// the order in which their destinations first appear).
std::vector<DestinationActivity> destinationActivities(const std::vector<NetworkFlow>& flows);
// The looked-up "%.1f 次/分钟" with one decimal.
std::string connectionsPerMinuteText(double rate);

// The newest flows, at most 12.
std::vector<NetworkFlow> recentFlows(std::vector<NetworkFlow> flows);
// The distinct executable paths of the flows' programs, sorted.
std::vector<std::string> executablePaths(const std::vector<NetworkFlow>& flows);
// The distinct process ids, in numeric order, joined by ", "; looked-up "未知" for none.
std::string processIDsText(const std::vector<NetworkFlow>& flows);

// Flows counted since the activity window's start, by transport and direction.
struct ActivityCounts {
  int tcp = 0, udp = 0, outbound = 0, inbound = 0;
  friend bool operator==(const ActivityCounts&, const ActivityCounts&) = default;
};
ActivityCounts activityCounts(const std::vector<NetworkFlow>& flows, Timestamp now);

// The header's Chinese signing word.
std::string_view signingText(SigningStatus status);
// The looked-up Team ID row: the team, else what the signing status says.
std::string teamIdentifierText(const ApplicationIdentity& application);
// The looked-up line of the risk reasons when the program has no findings.
std::string noFindingsText(std::int64_t acknowledgedFindingCount);
// Whether a correlation of the same process instance lists the activity.
bool isLinkedToNetwork(const FileActivity& activity, const std::vector<FileNetworkCorrelation>& correlations);
// Whether any flow's destination carries an IP location.
bool anyFlowLocated(const std::vector<NetworkFlow>& flows);

// The decisions box.

// A finding's own path when the findings can block it, else the first of the
// findings' blockable paths, else the program's path, else the one path its
// flows show; none otherwise.
std::optional<std::string> blockablePath(const ApplicationIdentity& application,
                                         const std::vector<std::string>& executablePaths,
                                         const std::vector<SecurityFinding>& findings);
// "team_signed:…" and "platform" count as signed.
bool countsAsSigned(std::string_view signer);
// Whether an approval of trustedBehaviors already covers the finding.
bool isCovered(const SecurityFinding& finding, const std::vector<TrustedBehavior>& trustedBehaviors);
// The findings one click can still approve: with a subject, not covered, one
// per rule, signer and path.
std::vector<SecurityFinding> approvableFindings(const std::vector<SecurityFinding>& findings,
                                                const std::vector<TrustedBehavior>& trustedBehaviors);
// The approvals whose subject's path is the program's or one of its flows'.
std::vector<TrustedBehavior> relatedTrustedBehaviors(const std::vector<TrustedBehavior>& trustedBehaviors,
                                                     const ApplicationIdentity& application,
                                                     const std::vector<std::string>& executablePaths);

// What the approval part of the box shows.
struct ApprovalPart {
  bool offersApproval = false;
  std::optional<TrustSubject> singleSubject;  // the one distinct subject of the approvable findings
  bool multipleSubjects = false;
  bool pathOnlyWarning = false;
  std::string text;  // looked up; empty while approval is offered
};
ApprovalPart approvalPart(const std::vector<SecurityFinding>& findings, const std::vector<SecurityFinding>& approvable,
                          const std::vector<TrustedBehavior>& trustedBehaviors);
// The looked-up confirmation message: the program and the findings' titles.
std::string approvalMessage(const std::string& applicationName, const std::vector<SecurityFinding>& approvable);

}  // namespace nolt_app::ui
