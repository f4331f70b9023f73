/*
 * Turns the snapshot's flows, the findings and the trusted behaviors into one summary per
 * application, sorted for display. buildApplicationSummaries first tallies findings by application
 * id and suppressed findings by executable path, then groups pointers to the flows by application
 * id. Each group goes through makeApplicationSummary, which counts, sums and picks the latest
 * identity, and summaryPrecedes then sorts the result. The groups and the sets of string views
 * point into the caller's flows, so they are valid only while that list is unchanged, which holds
 * for the length of the call.
 */
#include "app/viewmodel/application_summary.h"

#include <QCollator>
#include <QLocale>
#include <QString>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "app/model/application_risk_standing.h"
#include "shared/base/saturating.h"

namespace nolt_app {

std::size_t hashValue(const ApplicationSummary& s) {
  return hashFields(s.id, s.application, s.connectionCount, s.activeConnectionCount, s.uniqueDestinationCount,
                    s.totalBytesSent, s.totalBytesReceived, s.lastSeenAt, s.riskLevel, s.findingCount,
                    s.acknowledgedFindingCount);
}

bool isActiveConnection(ConnectionState state) {
  return state == ConnectionState::connecting || state == ConnectionState::established;
}

namespace {

// Hashes a destination as host text plus port. The views in the key own nothing and refer to
// strings inside the flows.
struct DestinationKeyHash {
  std::size_t operator()(const std::pair<std::string_view, std::int64_t>& key) const {
    return std::hash<std::string_view>{}(key.first) * 31 ^ std::hash<std::int64_t>{}(key.second);
  }
};

struct FindingTally {
  std::int64_t count = 0;
  std::optional<RiskLevel> highest;
};

// flows must hold at least one entry, because front() is read before the loop;
// buildApplicationSummaries guarantees it by creating a group only when it has a flow to add.
ApplicationSummary makeApplicationSummary(std::string id, const std::vector<const NetworkFlow*>& flows,
                                          const FindingTally& findings,
                                          const std::unordered_map<std::string, std::int64_t>& acknowledged) {
  ApplicationSummary summary;
  summary.id = std::move(id);
  const NetworkFlow* latest = flows.front();
  // A destination's id is its host (else address), ":" and the port; the
  // pair names it as well without building the text for every flow.
  std::unordered_set<std::pair<std::string_view, std::int64_t>, DestinationKeyHash> destinations;
  std::unordered_set<std::string_view> paths;
  for (const NetworkFlow* flow : flows) {
    // The strict comparison keeps the earlier entry of the list when two flows have the same
    // timestamp, so the identity shown does not depend on later ties.
    if (flow->timestamp > latest->timestamp) latest = flow;
    if (isActiveConnection(flow->state)) ++summary.activeConnectionCount;
    const Destination& d = flow->destination;
    destinations.emplace(d.domain ? std::string_view(*d.domain) : std::string_view(d.ipAddress), d.port);
    summary.totalBytesSent = nolt_shared::saturating_add(summary.totalBytesSent, flow->bytesSent);
    summary.totalBytesReceived = nolt_shared::saturating_add(summary.totalBytesReceived, flow->bytesReceived);
    // Collected in a set so that a path's acknowledged count is added once, not once per flow:
    // three flows of a path with 2 suppressed findings give 2, not 6.
    if (flow->application->executablePath) paths.insert(*flow->application->executablePath);
  }
  summary.application = latest->application;
  summary.connectionCount = static_cast<std::int64_t>(flows.size());
  summary.uniqueDestinationCount = static_cast<std::int64_t>(destinations.size());
  summary.lastSeenAt = latest->timestamp;
  summary.findingCount = findings.count;
  summary.riskLevel = findings.highest;
  for (std::string_view path : paths) {
    if (auto it = acknowledged.find(std::string(path)); it != acknowledged.end()) {
      summary.acknowledgedFindingCount = nolt_shared::saturating_add(summary.acknowledgedFindingCount, it->second);
    }
  }
  return summary;
}

// An open finding outranks any acknowledged ones, so the acknowledged count matters only without a
// risk level. No value means nothing to report, which summaryPrecedes puts last.
std::optional<RiskStanding> standing(const ApplicationSummary& s) {
  if (s.riskLevel) return RiskStanding::severity(*s.riskLevel);
  if (s.acknowledgedFindingCount > 0) return RiskStanding::acknowledged();
  return std::nullopt;
}

// The file manager's order of names: the system locale, numbers by value,
// letters without regard to case. Qt compares plainly in the C locale, so an
// unset locale orders as English would.
const QCollator& nameCollator() {
  // Built on the first call and kept, so a change of the system locale during the run does not
  // alter the order.
  static const QCollator collator = [] {
    const QLocale system = QLocale::system();
    QCollator c(system.language() == QLocale::C ? QLocale(QLocale::English, QLocale::UnitedStates) : system);
    c.setNumericMode(true);
    c.setCaseSensitivity(Qt::CaseInsensitive);
    return c;
  }();
  return collator;
}

}  // namespace

// Used as the std::sort predicate, so it has to stay a strict ordering: for equal arguments each
// step falls through and the id comparison gives false.
bool summaryPrecedes(const ApplicationSummary& a, const ApplicationSummary& b) {
  const auto sa = standing(a);
  const auto sb = standing(b);
  if (sa != sb) {
    // The two differ here, so at most one is empty, and the one that has a standing comes first.
    if (!sa || !sb) return sa.has_value();
    return *sa > *sb;
  }
  const int byName =
      nameCollator().compare(QString::fromStdString(a.application.name), QString::fromStdString(b.application.name));
  // Names that differ only in case compare as equal, as do two programs of the same name; the id
  // then keeps their order the same from one snapshot to the next.
  if (byName != 0) return byName < 0;
  return a.id < b.id;
}

std::vector<ApplicationSummary> buildApplicationSummaries(const FlowList& flows,
                                                          const std::vector<SecurityFinding>& findings,
                                                          const std::vector<TrustedBehavior>& trustedBehaviors) {
  // Findings are matched by application id. A finding whose application has no flow in the list is
  // tallied here but gets no summary.
  std::unordered_map<std::string, FindingTally> findingsByApp;
  for (const auto& finding : findings) {
    FindingTally& tally = findingsByApp[finding.application.id()];
    ++tally.count;
    if (!tally.highest || finding.severity > *tally.highest) tally.highest = finding.severity;
  }
  std::unordered_map<std::string, std::int64_t> acknowledged;
  for (const auto& behavior : trustedBehaviors) {
    auto& count = acknowledged[behavior.subject.executablePath];
    count = nolt_shared::saturating_add(count, behavior.suppressedFindings);
  }
  std::unordered_map<std::string, std::vector<const NetworkFlow*>> flowsByApp;
  std::vector<std::string> order;
  // The flows of one program share its identity: its id is built once per
  // identity, not once per flow.
  std::unordered_map<const ApplicationIdentity*, std::vector<const NetworkFlow*>*> byIdentity;
  for (const auto& flow : flows) {
    // A new entry starts as a null pointer and is filled in below before it is used. Two identity
    // objects with the same id are two entries here that lead to the same group.
    auto [known, added] = byIdentity.try_emplace(&flow.application.get());
    if (added) {
      auto [it, inserted] = flowsByApp.try_emplace(flow.application->id());
      if (inserted) order.push_back(it->first);
      // Pointers to the values of an unordered_map stay valid when it grows, so this one survives
      // later insertions into flowsByApp.
      known->second = &it->second;
    }
    known->second->push_back(&flow);
  }
  static const FindingTally kNoFindings;
  std::vector<ApplicationSummary> summaries;
  summaries.reserve(order.size());
  for (auto& id : order) {
    auto found = findingsByApp.find(id);
    const FindingTally& tally = found == findingsByApp.end() ? kNoFindings : found->second;
    summaries.push_back(makeApplicationSummary(id, flowsByApp[id], tally, acknowledged));
  }
  std::sort(summaries.begin(), summaries.end(), summaryPrecedes);
  return summaries;
}

}  // namespace nolt_app
