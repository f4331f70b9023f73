/*
 * Turns flows, findings and approvals into the groups, choices and sentences that the detail view
 * shows, without touching a widget or keeping state between calls. isCovered is the shared rule
 * behind approvals: approvableFindings filters with it, and approvalPart uses it to explain an
 * empty result. Groups made by destinationActivities point into the caller's flows, so that vector
 * has to outlive them unchanged.
 */
#include "app/ui/traffic/application_detail_derivations.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <unordered_map>

#include "app/model/archive_names.h"
#include "app/model/ui_language.h"
#include "app/ui/design/formatting.h"
#include "app/ui/traffic/activity.h"

namespace nolt_app::ui {

namespace {
// One second, the floor for the time span in connectionsPerMinute.
constexpr double kShortestSpanMinutes = 1.0 / 60.0;

struct DestinationHash {
  std::size_t operator()(const Destination& d) const { return hashValue(d); }
};
}  // namespace

// Flows divided by the minutes between the earliest and the latest. Six flows over 120 seconds
// give 6 / 2 = 3. Fewer than two have no span, so the count itself is returned. Three flows with
// one timestamp use the one-second floor and give 3 / (1/60) = 180 instead of a division by zero.
double DestinationActivity::connectionsPerMinute() const {
  const auto n = static_cast<double>(flows.size());
  if (flows.size() < 2) return n;
  const auto [earliest, latest] =
      std::minmax_element(flows.begin(), flows.end(),
                          [](const NetworkFlow* a, const NetworkFlow* b) { return a->timestamp < b->timestamp; });
  const double spanMinutes =
      std::chrono::duration<double>((*latest)->timestamp - (*earliest)->timestamp).count() / 60.0;
  return n / std::max(kShortestSpanMinutes, spanMinutes);
}

// Needs at least one flow. On equal timestamps the one that comes first in the list wins.
const NetworkFlow& DestinationActivity::latestFlow() const {
  const NetworkFlow* latest = flows.front();
  for (const NetworkFlow* f : flows)
    if (f->timestamp > latest->timestamp) latest = f;
  return *latest;
}

std::vector<DestinationActivity> destinationActivities(const std::vector<NetworkFlow>& flows) {
  std::vector<DestinationActivity> groups;
  std::unordered_map<Destination, std::size_t, DestinationHash> index;
  for (const NetworkFlow& f : flows) {
    // groups.size() is the slot that the next push_back fills, so a new destination gets the right
    // index. Positions are stored instead of pointers because groups may move its elements as it
    // grows.
    const auto [it, inserted] = index.try_emplace(f.destination, groups.size());
    if (inserted) groups.push_back({f.destination, {}});
    groups[it->second].flows.push_back(&f);
  }
  // Stable, so destinations with equal counts keep the order of their first appearance. The sort
  // makes index stale, and nothing reads it afterwards.
  std::stable_sort(groups.begin(), groups.end(), [](const DestinationActivity& a, const DestinationActivity& b) {
    return a.flows.size() > b.flows.size();
  });
  return groups;
}

std::string connectionsPerMinuteText(double rate) {
  const std::string templ = localizedText("%.1f 次/分钟");
  // The number is put in by hand, so the translated text does not serve as a format string. A
  // translation without the marker is returned as it is.
  const auto at = templ.find("%.1f");
  if (at == std::string::npos) return templ;
  char number[64];
  std::snprintf(number, sizeof number, "%.1f", rate);
  return templ.substr(0, at) + number + templ.substr(at + 4);
}

std::vector<NetworkFlow> recentFlows(std::vector<NetworkFlow> flows) {
  sortNewestFirst(flows, &NetworkFlow::timestamp);
  if (flows.size() > kRecentFlowLimit) flows.resize(kRecentFlowLimit);
  return flows;
}

std::vector<std::string> executablePaths(const std::vector<NetworkFlow>& flows) {
  // The set removes duplicates and sorts, so the result does not depend on the order of the flows.
  std::set<std::string> paths;
  for (const NetworkFlow& f : flows)
    if (f.application->executablePath) paths.insert(*f.application->executablePath);
  return {paths.begin(), paths.end()};
}

std::string processIDsText(const std::vector<NetworkFlow>& flows) {
  // Kept as numbers for numeric order: 9 comes before 10, which sorting as text would reverse.
  std::set<std::int64_t> ids;
  for (const NetworkFlow& f : flows)
    if (f.application->processID) ids.insert(*f.application->processID);
  if (ids.empty()) return localizedText("未知");
  std::string text;
  for (const std::int64_t id : ids) text += (text.empty() ? "" : ", ") + std::to_string(id);
  return text;
}

ActivityCounts activityCounts(const std::vector<NetworkFlow>& flows, Timestamp now) {
  const Timestamp start = activityWindowStart(now);
  ActivityCounts counts;
  for (const NetworkFlow& f : flows) {
    // A flow exactly at the window's start still counts. Below, whatever is not UDP counts as TCP,
    // and whatever is not inbound as outbound.
    if (f.timestamp < start) continue;
    ++(f.transportProtocol == NetworkTransportProtocol::udp ? counts.udp : counts.tcp);
    ++(f.direction == FlowDirection::inbound ? counts.inbound : counts.outbound);
  }
  return counts;
}

// Returns the untranslated key; the caller localizes it.
std::string_view signingText(SigningStatus status) {
  switch (status) {
    case SigningStatus::trusted: return "签名可信";
    case SigningStatus::unsigned_: return "未签名";
    case SigningStatus::invalid: return "签名异常";
    case SigningStatus::unknown: return "签名未知";
  }
  return "签名未知";
}

std::string teamIdentifierText(const ApplicationIdentity& application) {
  // A team identifier wins whatever the signing status is; the status just picks the wording when
  // there is none.
  if (application.teamIdentifier) return archiveName(*application.teamIdentifier);
  switch (application.signingStatus) {
    case SigningStatus::unsigned_: return localizedText("无（未签名）");
    case SigningStatus::unknown: return localizedText("未知");
    case SigningStatus::trusted:
    case SigningStatus::invalid: return localizedText("无");
  }
  return localizedText("未知");
}

std::string noFindingsText(std::int64_t acknowledgedFindingCount) {
  if (acknowledgedFindingCount < 1) return localizedText("未发现明显异常行为");
  return localizedText("这个应用的风险发现都已被你认可，可在“我的决定”中撤销。");
}

bool isLinkedToNetwork(const FileActivity& activity, const std::vector<FileNetworkCorrelation>& correlations) {
  // Has to match the form of processInstanceID, for example 412:7 for process 412 with version 7.
  const std::string instance = std::to_string(activity.processID) + ":" + std::to_string(activity.processVersion);
  return std::any_of(correlations.begin(), correlations.end(), [&](const FileNetworkCorrelation& c) {
    return c.processInstanceID == instance &&
           std::find(c.fileActivityIDs.begin(), c.fileActivityIDs.end(), activity.id) != c.fileActivityIDs.end();
  });
}

bool anyFlowLocated(const std::vector<NetworkFlow>& flows) {
  return std::any_of(flows.begin(), flows.end(),
                     [](const NetworkFlow& f) { return f.destination.geolocation.has_value(); });
}

// Order of preference: the application's own path if a finding names it as blockable, then the
// first blockable path in sorted order, then the own path, then the sole path in executablePaths.
// Own /a with blockable /c and /b gives /b. Several paths and nothing else to go by give no result
// rather than a guess.
std::optional<std::string> blockablePath(const ApplicationIdentity& application,
                                         const std::vector<std::string>& executablePaths,
                                         const std::vector<SecurityFinding>& findings) {
  std::set<std::string> blockable;
  for (const SecurityFinding& f : findings)
    if (f.blockableExecutablePath) blockable.insert(*f.blockableExecutablePath);
  const auto& own = application.executablePath;
  if (own && blockable.contains(*own)) return own;
  if (!blockable.empty()) return *blockable.begin();
  if (own) return own;
  if (executablePaths.size() == 1) return executablePaths.front();
  return std::nullopt;
}

bool countsAsSigned(std::string_view signer) { return signer.starts_with("team_signed:") || signer == "platform"; }

// An approval with a binary digest covers every rule for its subject; one without covers its own
// rule. A finding without a subject is not covered.
bool isCovered(const SecurityFinding& finding, const std::vector<TrustedBehavior>& trustedBehaviors) {
  if (!finding.trustSubject) return false;
  return std::any_of(trustedBehaviors.begin(), trustedBehaviors.end(), [&](const TrustedBehavior& b) {
    return b.subject == *finding.trustSubject && (b.binaryDigest.has_value() || b.ruleID == finding.ruleID);
  });
}

std::vector<SecurityFinding> approvableFindings(const std::vector<SecurityFinding>& findings,
                                                const std::vector<TrustedBehavior>& trustedBehaviors) {
  std::vector<SecurityFinding> approvable;
  std::set<std::string> seen;
  for (const SecurityFinding& f : findings) {
    // The subject needs its own test: isCovered also returns false without one, and the key below
    // would then read an empty optional.
    if (!f.trustSubject || isCovered(f, trustedBehaviors)) continue;
    // Findings of one rule for the same signer and path need a single approval, so the first
    // stands for the rest.
    const std::string key = f.ruleID + "|" + f.trustSubject->signer + "|" + f.trustSubject->executablePath;
    if (seen.insert(key).second) approvable.push_back(f);
  }
  return approvable;
}

std::vector<TrustedBehavior> relatedTrustedBehaviors(const std::vector<TrustedBehavior>& trustedBehaviors,
                                                     const ApplicationIdentity& application,
                                                     const std::vector<std::string>& executablePaths) {
  std::vector<TrustedBehavior> related;
  for (const TrustedBehavior& b : trustedBehaviors) {
    const std::string& path = b.subject.executablePath;
    // Matches by path and leaves the signer aside, so an approval recorded under another signer is
    // still listed.
    const bool own = application.executablePath && *application.executablePath == path;
    if (own || std::find(executablePaths.begin(), executablePaths.end(), path) != executablePaths.end())
      related.push_back(b);
  }
  return related;
}

// approvable has to come from approvableFindings, because each trustSubject in it is read without
// a check.
ApprovalPart approvalPart(const std::vector<SecurityFinding>& findings, const std::vector<SecurityFinding>& approvable,
                          const std::vector<TrustedBehavior>& trustedBehaviors) {
  ApprovalPart part;
  if (!approvable.empty()) {
    part.offersApproval = true;
    std::vector<TrustSubject> subjects;
    for (const SecurityFinding& f : approvable) {
      if (std::find(subjects.begin(), subjects.end(), *f.trustSubject) == subjects.end())
        subjects.push_back(*f.trustSubject);
      if (!countsAsSigned(f.trustSubject->signer)) part.pathOnlyWarning = true;
    }
    if (subjects.size() == 1) part.singleSubject = subjects.front();
    part.multipleSubjects = subjects.size() > 1;
    return part;
  }
  // Tested before all_of, which is true for an empty list and would claim that everything was
  // approved.
  if (findings.empty()) {
    part.text = localizedText("这个应用目前没有风险发现，无需认可。");
    return part;
  }
  // One uncovered finding is enough for the second text, even if the rest are approved.
  const bool allCovered = std::all_of(findings.begin(), findings.end(),
                                      [&](const SecurityFinding& f) { return isCovered(f, trustedBehaviors); });
  part.text = localizedText(allCovered ? "这些行为都已认可，可在下方或“我的决定”中撤销。"
                                       : "这些发现没有可识别的程序，或者程序签名已失效，因此不能认可。");
  return part;
}

// Titles are localized one by one before joining, and the separator follows the UI language.
std::string approvalMessage(const std::string& applicationName, const std::vector<SecurityFinding>& approvable) {
  const std::string separator = currentUILanguage() == UILanguage::english ? ", " : "、";
  std::string titles;
  for (const SecurityFinding& f : approvable) titles += (titles.empty() ? "" : separator) + localizedText(f.title);
  return fillPlaceholders(
      localizedText("以下规则今后不再为 %@ 提醒：%@。其他规则和其他程序不受影响，程序换了签名者后会重新提醒。"),
      {applicationName, titles});
}

}  // namespace nolt_app::ui
