// Landing a snapshot in the published state, the application summaries and
// the queries of the screens.

#include <algorithm>
#include <unordered_set>

#include "app/viewmodel/dashboard_view_model.h"
#include "shared/base/uuid.h"

namespace nolt_app {

namespace {

// Narrows each skipped rule to the missing capabilities that relevantMissingCapabilities returns
// and drops the rule when it returns nothing. Rules in other states pass through untouched, and
// the order is kept.
std::vector<DetectionRule> publishableRules(std::vector<DetectionRule> rules) {
  std::vector<DetectionRule> kept;
  kept.reserve(rules.size());
  for (auto& rule : rules) {
    // get_if points into the rule itself, so the narrowed list written below is already in place
    // when the rule is moved into the result.
    if (auto* skipped = std::get_if<DetectionRule::Skipped>(&rule.state)) {
      auto relevant = DetectionRule::relevantMissingCapabilities(skipped->missingCapabilities);
      if (!relevant) continue;
      skipped->missingCapabilities = std::move(*relevant);
    }
    kept.push_back(std::move(rule));
  }
  return kept;
}

// The block list the extension enforces: suspended pins left out, by path.
std::vector<BlockedProgram> enforcedBlockList(const std::vector<BlockedProgram>& programs) {
  std::vector<BlockedProgram> list;
  for (const auto& program : programs) {
    if (!program.pinSuspended) list.push_back(program);
  }
  // A fixed order lets sendBlockListIfChanged compare lists directly: the same programs arriving
  // as b, a or as a, b both become a, b and count as unchanged. The stable sort keeps entries with
  // equal paths in the order they came.
  std::stable_sort(list.begin(), list.end(), [](const BlockedProgram& a, const BlockedProgram& b) {
    return a.executablePath < b.executablePath;
  });
  return list;
}

void attachLocation(NetworkFlow& flow, const IPGeolocation& location) {
  flow.destination.countryCode = location.countryCode;
  flow.destination.autonomousSystemNumber = location.autonomousSystemNumber;
  flow.destination.geolocation = location;
}

}  // namespace

// Fills in locations already looked up, and reuses the located flow made for an earlier snapshot
// when both the incoming flow object and its location are the same, which saves editing it again.
// Flows whose address isn't cached go through as they are.
FlowList DashboardViewModel::withCachedLocations(FlowList flows) {
  if (geolocationsByIPAddress_.empty()) {
    locatedFlows_.clear();
    return flows;
  }
  // Only this snapshot's flows are kept, so that what is kept stays one snapshot's worth.
  std::unordered_map<const NetworkFlow*, LocatedFlow> located;
  for (SharedFlow& flow : flows.handles()) {
    auto it = geolocationsByIPAddress_.find(flow->destination.ipAddress);
    if (it == geolocationsByIPAddress_.end()) continue;
    // Found by the address of the incoming flow object, not by its contents. A location that
    // differs from the one attached earlier fails the comparison, and the flow is edited afresh.
    if (auto was = locatedFlows_.find(&*flow);
        was != locatedFlows_.end() && was->second.located->destination.geolocation == it->second) {
      flow = was->second.located;
      // The node moves from the old map to the new one without a copy. The located handle has to
      // be taken from `was` before this, as the entry leaves locatedFlows_ here.
      located.insert(locatedFlows_.extract(was));
      continue;
    }
    // Keeps a handle to the flow as it came in, since its address is the key that the next
    // snapshot's lookup uses; the edited flow is stored beside it.
    SharedFlow source = flow;
    attachLocation(flow.edit(), it->second);
    located.insert_or_assign(&*source, LocatedFlow{source, flow});
  }
  locatedFlows_ = std::move(located);
  return flows;
}

// Does nothing up to the limit; beyond it, keeps just the addresses in flows_, so it must run
// after the new flows are assigned. The cache can stay above the limit if that many addresses are
// shown. Requested addresses are cut by the same rule, so one that was dropped no longer counts as
// requested.
void DashboardViewModel::trimGeolocationCache() {
  if (geolocationsByIPAddress_.size() <= kGeolocationCacheLimit) return;
  std::unordered_set<std::string> shown;
  for (const auto& flow : flows_) shown.insert(flow.destination.ipAddress);
  std::erase_if(geolocationsByIPAddress_, [&](const auto& entry) { return !shown.contains(entry.first); });
  std::erase_if(requestedIPAddresses_, [&](const std::string& address) { return !shown.contains(address); });
}

// Publishes a whole snapshot in a set order: flows before the cache trim and the location queue
// that read them, findings before the banner check, and the summaries once all their inputs are
// in. The block list and the alerts come last and work from the state just published.
void DashboardViewModel::applySnapshot(CoreSnapshotProjection snapshot) {
  // The summaries depend on these three lists only.
  bool summariesStale =
      assign(flows_, withCachedLocations(std::move(snapshot.flows)), &DashboardViewModel::flowsChanged);
  trimGeolocationCache();
  // Nothing is looked up before the databases are open.
  if (locationDatabase_.kind == LocationDatabaseState::Kind::available) {
    // Only flows that withCachedLocations could not fill are queued.
    for (const auto& flow : flows_) {
      if (!flow.destination.geolocation) queueGeolocation(flow);
    }
  }
  assign(fileActivities_, std::move(snapshot.fileActivities), &DashboardViewModel::fileActivitiesChanged);
  assign(fileNetworkCorrelations_, std::move(snapshot.correlations),
         &DashboardViewModel::fileNetworkCorrelationsChanged);
  // `|=` evaluates its right side even when the flag is already true. Writing `||` here would skip
  // publishing the findings whenever the flows had changed.
  summariesStale |= assignFindings(std::move(snapshot.findings));
  // The banner's finding may be missing from the new snapshot; the match is by id, so a finding
  // that merely changed keeps its banner.
  if (alertBanner_) {
    const bool stillThere = std::any_of(findings_.begin(), findings_.end(),
                                        [&](const SecurityFinding& f) { return f.id == alertBanner_->id; });
    if (!stillThere) dismissAlertBanner();
  }
  assign(coreCapabilities_, snapshot.capabilities, &DashboardViewModel::coreCapabilitiesChanged);
  assign(rules_, publishableRules(std::move(snapshot.rules)), &DashboardViewModel::rulesChanged);
  assign(blockedPrograms_, std::move(snapshot.blockedPrograms), &DashboardViewModel::blockedProgramsChanged);
  summariesStale |=
      assign(trustedBehaviors_, std::move(snapshot.trustedBehaviors), &DashboardViewModel::trustedBehaviorsChanged);
  assign(ingestDiagnostics_, std::move(snapshot.ingestDiagnostics), &DashboardViewModel::ingestDiagnosticsChanged);
  assign(storageStatus_, std::move(snapshot.storage), &DashboardViewModel::storageStatusChanged);
  // Run once for the three inputs together, so a snapshot that changes flows, findings and trust
  // causes one rebuild rather than three.
  if (summariesStale) rebuildApplicationSummaries();
  sendBlockListIfChanged(blockedPrograms_);
  // Asked on each snapshot, even when the findings are unchanged; the alert center decides which
  // are new.
  presentNewFindings(alertCenter_->newFindings(findings_));
}

// Findings carry stamps held beside them and matched by id, which is why they don't go through
// assign. Returns whether anything changed, and the caller uses that to decide on rebuilding the
// summaries.
bool DashboardViewModel::assignFindings(std::vector<SecurityFinding> findings) {
  if (!replaceStampedIfChanged(findings_, findingStamps_, lastFindingStamp_, std::move(findings),
                               [](const SecurityFinding& f) -> const std::string& { return f.id; }))
    return false;
  Q_EMIT findingsChanged();
  return true;
}

// Compares with the last list sent and stops if they are equal. Before the first send
// sentBlockList_ is unset, so even an empty list goes out, and the ask-first setting with it.
void DashboardViewModel::sendBlockListIfChanged(const std::vector<BlockedProgram>& blockedPrograms) {
  std::vector<BlockedProgram> list = enforcedBlockList(blockedPrograms);
  if (sentBlockList_ && *sentBlockList_ == list) return;
  // The copy kept for comparison and the expiry timer both need the list, so they come before it
  // is moved into the provider.
  sentBlockList_ = list;
  scheduleBlockExpiry(list);
  provider_->setBlockList(std::move(list));
  provider_->setAskFirst(askFirstConnection_);
  provider_->sendEnforcementPolicy();
}

void DashboardViewModel::rebuildApplicationSummaries() {
  assign(applicationSummaries_, buildApplicationSummaries(flows_, findings_, trustedBehaviors_),
         &DashboardViewModel::applicationSummariesChanged);
}

// Counts distinct applications, not connections: three active flows of one application add 1.
std::int64_t DashboardViewModel::activeApplicationCount() const {
  std::unordered_set<std::string> active;
  for (const auto& flow : flows_) {
    if (isActiveConnection(flow.state)) active.insert(flow.application->id());
  }
  return static_cast<std::int64_t>(active.size());
}

std::int64_t DashboardViewModel::highRiskFindingCount() const {
  return std::count_if(findings_.begin(), findings_.end(), [](const SecurityFinding& f) {
    return f.severity == RiskLevel::high || f.severity == RiskLevel::critical;
  });
}

std::vector<NetworkFlow> DashboardViewModel::flows(const ApplicationIdentity& application) const {
  const std::string id = application.id();
  std::vector<NetworkFlow> result;
  for (const auto& flow : flows_) {
    if (flow.application->id() == id) result.push_back(flow);
  }
  return result;
}

std::vector<SecurityFinding> DashboardViewModel::findings(const ApplicationIdentity& application) const {
  const std::string id = application.id();
  std::vector<SecurityFinding> result;
  for (const auto& finding : findings_) {
    if (finding.application.id() == id) result.push_back(finding);
  }
  return result;
}

// File activity is tied to an application through its flows: their process instance IDs are
// collected and compared with each activity. An application without a flow that has such an ID
// gets an empty list, whatever files were recorded.
std::vector<FileActivity> DashboardViewModel::fileActivities(const ApplicationIdentity& application) const {
  std::unordered_set<std::string> instances;
  for (const auto& flow : flows(application)) {
    if (flow.application->processInstanceID) instances.insert(*flow.application->processInstanceID);
  }
  std::vector<FileActivity> result;
  if (instances.empty()) return result;
  for (const auto& activity : fileActivities_) {
    // Rebuilds the instance ID as process ID, colon, process version: 412 and 3 give "412:3". It
    // has to match the format of processInstanceID exactly.
    if (instances.contains(std::to_string(activity.processID) + ":" + std::to_string(activity.processVersion))) {
      result.push_back(activity);
    }
  }
  return result;
}

std::vector<FileNetworkCorrelation> DashboardViewModel::fileNetworkCorrelations(
    const ApplicationIdentity& application) const {
  std::unordered_set<nolt_shared::Uuid, nolt_shared::UuidHash> flowIDs;
  for (const auto& flow : flows(application)) flowIDs.insert(flow.id);
  std::vector<FileNetworkCorrelation> result;
  for (const auto& correlation : fileNetworkCorrelations_) {
    if (flowIDs.contains(correlation.flowID)) result.push_back(correlation);
  }
  return result;
}

// Only the id is kept, so the finding is looked up in the current list on each call and the result
// is empty once a snapshot no longer contains it.
std::optional<SecurityFinding> DashboardViewModel::presentedFinding() const {
  if (!presentedFindingID_) return std::nullopt;
  for (const auto& finding : findings_) {
    if (finding.id == *presentedFindingID_) return finding;
  }
  return std::nullopt;
}

// Connection IDs that the current flows don't contain are passed over, so the result can be
// shorter than the finding's list. It follows the order of flows_.
std::vector<NetworkFlow> DashboardViewModel::relatedFlows(const SecurityFinding& finding) const {
  const std::unordered_set<nolt_shared::Uuid, nolt_shared::UuidHash> ids(finding.connectionIDs.begin(),
                                                                         finding.connectionIDs.end());
  std::vector<NetworkFlow> result;
  for (const auto& flow : flows_) {
    if (ids.contains(flow.id)) result.push_back(flow);
  }
  return result;
}

std::vector<FileActivity> DashboardViewModel::relatedFileActivities(const SecurityFinding& finding) const {
  const std::unordered_set<nolt_shared::Uuid, nolt_shared::UuidHash> ids(finding.fileActivityIDs.begin(),
                                                                         finding.fileActivityIDs.end());
  std::vector<FileActivity> result;
  for (const auto& activity : fileActivities_) {
    if (ids.contains(activity.id)) result.push_back(activity);
  }
  return result;
}

}  // namespace nolt_app
