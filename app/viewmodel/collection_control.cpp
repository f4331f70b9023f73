// Collection control and intake: starting and stopping, the extension
// client's reports, the core's answers and clearing all data.

#include "app/model/ui_language.h"
#include "app/viewmodel/dashboard_view_model.h"
#include "platform/log/log.h"
#include "shared/base/saturating.h"

namespace nolt_app {

namespace {

constexpr const char* kSubsystem = "org.nolt";
constexpr const char* kCategory = "Dashboard";

void logFailure(std::string_view what, const AppError& error) {
  // The code is safe to log; the user text may name user data.
  nolt_platform::log(nolt_platform::LogLevel::error, kSubsystem, kCategory,
                     std::string(what) + ": " + errorCode(error) + " <private>");
}

// Tells the user that clearing did not finish and AI networking is paused, and that they can retry
// once the local service is back or save the AI settings again. It goes through localizedText
// where it is used.
const char* const kClearingIncompleteText =
    "清除数据未完成。AI 联网已暂停；请在本机服务恢复后重试清除，或重新保存 AI 设置。";

}  // namespace

// Asks the core for a fresh snapshot. A failure is shown as unavailable but leaves the collectors
// running, so a later answer can bring the status back to running.
void DashboardViewModel::refresh() {
  if (!coreClient_) {
    setMonitoringStatus(MonitoringStatus::unavailable(coreInitializationFailedText()));
    return;
  }
  coreClient_->snapshot(guarded<SnapshotResult>(
      [](DashboardViewModel& vm, SnapshotResult r) { vm.applySnapshotResult(std::move(r), false); }));
}

// Starts collection only from the stopped state, even when forced. Without force it also respects
// a pause saved by stopMonitoring and requires the application to be installed in its proper
// place.
void DashboardViewModel::startIfAppropriate(bool force) {
  if (monitoringStatus_.kind() != MonitoringStatus::Kind::stopped) return;
  if (!force) {
    if (defaults_->boolValue(kCollectionPausedKey).value_or(false)) return;
    if (!CollectionSetupStep::isInstalledInApplications(applicationPath_)) return;
  }
  startMonitoring();
}

void DashboardViewModel::startMonitoring() {
  // Saved before the early returns, so the wish to collect is remembered even when there is no
  // core to start.
  defaults_->setBool(kCollectionPausedKey, false);
  if (isMonitoring_) return;
  if (!coreClient_) {
    setMonitoringStatus(MonitoringStatus::unavailable(coreInitializationFailedText()));
    return;
  }
  // Cleared first, or monitoringStatusChanged would keep turning a later stopped report into the
  // old failure.
  assign(coreFailure_, std::nullopt, &DashboardViewModel::coreFailureChanged);
  // The collectors below start without waiting for this answer; if it is a failure,
  // applySnapshotResult stops them again.
  coreClient_->setPaused(false, guarded<SnapshotResult>([](DashboardViewModel& vm, SnapshotResult r) {
                           vm.applySnapshotResult(std::move(r), true);
                         }));
  // The sink runs on the inventory queue: it only hops to the main executor.
  hostInventory_->start([self = QPointer<DashboardViewModel>(this), main = main_](std::string envelope) {
    main->post([self, envelope = std::move(envelope)]() mutable {
      if (self) self->ingestHostInventory(std::move(envelope));
    });
  });
  // The file batch sink is written out because done has to be called even when the view model is
  // gone. isMonitoring_ is not set here but when the provider reports running.
  provider_->startMonitoring(
      guarded<NetworkFlow>([](DashboardViewModel& vm, NetworkFlow flow) { vm.receiveFlow(std::move(flow)); }),
      [self = QPointer<DashboardViewModel>(this)](std::vector<std::string> batch, std::function<void()> done) {
        if (!self) {
          done();
          return;
        }
        self->receiveFileBatch(std::move(batch), std::move(done));
      },
      guarded<MonitoringStatus>(
          [](DashboardViewModel& vm, MonitoringStatus status) { vm.monitoringStatusChanged(std::move(status)); }));
}

// Leaves the status, coreFailure_ and the saved pause to the callers, since it serves both a stop
// by the user and a stop after a core failure.
void DashboardViewModel::stopCollectors() {
  provider_->stopMonitoring();
  hostInventory_->stop();
  assign(isMonitoring_, false, &DashboardViewModel::isMonitoringChanged);
}

void DashboardViewModel::stopMonitoring() {
  // Saved so that an unforced startIfAppropriate leaves collection stopped the next time as well.
  defaults_->setBool(kCollectionPausedKey, true);
  resetGeolocationWork();
  stopCollectors();
  // The collectors are already stopped at this point, so collection ends even without a core to
  // tell.
  if (!coreClient_) return;
  coreClient_->setPaused(true, guarded<SnapshotResult>([](DashboardViewModel& vm, SnapshotResult r) {
                           vm.applySnapshotResult(std::move(r), false);
                         }));
}

// The common end of most core calls. stopOnFailure is true for starting and for taking in flows
// and files, where going on without the core is pointless, and false for refreshing, pausing and
// clearing.
void DashboardViewModel::applySnapshotResult(SnapshotResult result, bool stopOnFailure) {
  if (result) {
    // A collection that runs but shows an earlier periodic failure is shown
    // running again once the core answers.
    const bool recovered =
        isMonitoring_ && !coreFailure_ && monitoringStatus_.kind() == MonitoringStatus::Kind::unavailable;
    applySnapshot(std::move(*result));
    // isMonitoring_ is read again because applySnapshot ran in between; running must not be shown
    // if collection has ended by then.
    if (recovered && isMonitoring_) setMonitoringStatus(MonitoringStatus::of(MonitoringStatus::Kind::running));
    return;
  }
  logFailure("Nolt Core operation failed", result.error());
  const std::string description = errorDescription(result.error());
  if (stopOnFailure) {
    // Set before the collectors stop, because their stopped report would otherwise replace the
    // failure on screen; monitoringStatusChanged looks at this value to prevent that.
    assign(coreFailure_, description, &DashboardViewModel::coreFailureChanged);
    stopCollectors();
  }
  setMonitoringStatus(MonitoringStatus::unavailable(description));
}

// Takes the provider's reports, unlike setMonitoringStatus, which only stores and signals a
// status. Besides showing the status it keeps isMonitoring_ in step and accounts for prompts lost
// with the filter.
void DashboardViewModel::monitoringStatusChanged(MonitoringStatus status) {
  const bool running = status.kind() == MonitoringStatus::Kind::running;
  // A filter lost on the way (its service starting again, then unavailable)
  // lets the connections it held go, as a disconnection does: the status says so.
  using K = MonitoringStatus::Kind;
  const bool lost = status.kind() == K::activatingExtension || status.kind() == K::unavailable;
  // Has to be read before the report is dropped at the end of this method.
  const std::size_t waiting = blockedFlowReport_ ? blockedFlowReport_->pending.size() : 0;
  // The count is carried over two reports. With 3 prompts pending, activatingExtension stores 3
  // and drops the report; the unavailable that follows finds none waiting, keeps the 3 and adds
  // them to its reason. Any status that is not a loss resets it.
  if (!lost) releasedPrompts_ = 0;
  else if (waiting > 0) releasedPrompts_ = waiting;
  if (status.kind() == K::unavailable && releasedPrompts_ > 0) {
    // The added sentence says how many connections waiting for an answer were let through by
    // default.
    status = status.withReason(status.reason() + fillPlaceholders(localizedText("有 %@ 个等待回答的连接已按默认放行。"),
                                                                  {static_cast<std::int64_t>(releasedPrompts_)}));
    releasedPrompts_ = 0;
  }
  if (status.kind() == MonitoringStatus::Kind::stopped && coreFailure_) {
    setMonitoringStatus(MonitoringStatus::unavailable(*coreFailure_));
  } else {
    setMonitoringStatus(std::move(status));
  }
  assign(isMonitoring_, running, &DashboardViewModel::isMonitoringChanged);
  // Outside the running state there is nothing left to answer, so the pending prompts must not
  // stay on screen.
  if (!running) assign(blockedFlowReport_, std::nullopt, &DashboardViewModel::blockedFlowReportChanged);
}

// Passes one flow to the core, which answers with a new snapshot. Without a core the flow is
// dropped.
void DashboardViewModel::receiveFlow(NetworkFlow flow) {
  if (!coreClient_) return;
  // The lookup only reads the flow: no copy of it is kept for it.
  queueGeolocation(flow);
  coreClient_->ingest(std::move(flow), guarded<SnapshotResult>([](DashboardViewModel& vm, SnapshotResult r) {
                        vm.applySnapshotResult(std::move(r), true);
                      }));
}

// done must be called on every path: here when the batch is refused, otherwise by the core client,
// which is handed it. A batch that arrives after monitoring was switched off is discarded.
void DashboardViewModel::receiveFileBatch(std::vector<std::string> batch, std::function<void()> done) {
  if (!fileMonitoringEnabled_ || !isMonitoring_ || !coreClient_) {
    done();
    return;
  }
  coreClient_->ingestFileBatch(std::move(batch), guarded<SnapshotResult>([](DashboardViewModel& vm, SnapshotResult r) {
                                 vm.applySnapshotResult(std::move(r), true);
                               }),
                               std::move(done));
}

void DashboardViewModel::ingestHostInventory(std::string envelope) {
  if (!coreClient_) return;
  coreClient_->ingestHostInventory(std::move(envelope),
                                   guarded<SnapshotResult>([](DashboardViewModel& vm, SnapshotResult r) {
                                     vm.hostInventoryProcessed(std::move(r));
                                   }));
}

// A failure is only logged. Inventory is secondary to the flows, so it neither changes the status
// nor stops the collectors as applySnapshotResult can.
void DashboardViewModel::hostInventoryProcessed(SnapshotResult result) {
  if (result) {
    applySnapshot(std::move(*result));
    return;
  }
  logFailure("Nolt Core could not process a host inventory", result.error());
}

void DashboardViewModel::enforcementChanged(bool active) {
  assign(enforcementActive_, active, &DashboardViewModel::enforcementActiveChanged);
}

void DashboardViewModel::receiveEnforcementReport(BlockedFlowReport report) {
  // Compared before the new report replaces the old one, so that attention is asked for once per
  // wave: going from 0 to 2 pending asks, going from 2 to 3 does not.
  const std::size_t pendingBefore = blockedFlowReport_ ? blockedFlowReport_->pending.size() : 0;
  if (pendingBefore == 0 && !report.pending.empty() && activity_ && !activity_->isActive()) {
    activity_->requestAttention();
  }
  assign(blockedFlowReport_, std::move(report), &DashboardViewModel::blockedFlowReportChanged);
}

// Takes the number dropped since the last call and adds it to the total, whereas fileStatusChanged
// receives a count that replaces the old one.
void DashboardViewModel::flowEventsDropped(std::int64_t dropped) {
  if (dropped == 0) return;
  assign(droppedFlowEvents_, nolt_shared::saturating_add(droppedFlowEvents_, dropped),
         &DashboardViewModel::droppedFlowEventsChanged);
}

void DashboardViewModel::fileStatusChanged(FileMonitoringStatus status, std::int64_t dropped) {
  assign(fileMonitoringStatus_, status, &DashboardViewModel::fileMonitoringStatusChanged);
  assign(droppedFileEvents_, dropped, &DashboardViewModel::droppedFileEventsChanged);
}

void DashboardViewModel::setFileMonitoringEnabled(bool enabled) {
  assign(fileMonitoringEnabled_, enabled, &DashboardViewModel::fileMonitoringEnabledChanged);
  // Saved as well as passed on, since the constructor reads this key and hands the value to the
  // provider at the next start.
  defaults_->setBool(kFileMonitoringKey, enabled);
  provider_->setFileMonitoring(enabled);
}

// Clears what the view model has cached about locations, then has the core clear its data.
// completion, if given, receives true only when the core confirmed the clearing.
void DashboardViewModel::clearAllData(std::function<void(bool)> completion) {
  if (monitoringStatus_.kind() == MonitoringStatus::Kind::running) clearConnectionDecisions();
  if (fileMonitoringEnabled_) provider_->setFileMonitoring(true);
  // AI networking is suspended before anything is cleared. The generation is compared later, so an
  // AI configuration changed in the meantime is neither resumed nor given an error by this older
  // request.
  const std::uint64_t generation = ai_->suspendNetworking();
  resetGeolocationWork();
  requestedIPAddresses_.clear();
  geolocationsByIPAddress_.clear();
  locatedFlows_.clear();
  if (coreClient_) {
    coreClient_->clearLocalData(
        [self = QPointer<DashboardViewModel>(this), generation, completion](SnapshotResult r) mutable {
          if (!self) {
            if (completion) completion(false);
            return;
          }
          self->clearAllDataFinished(std::move(r), generation, std::move(completion));
        });
    return;
  }
  // Without a core the lists on screen are emptied, but the stored data was not cleared. The
  // result is therefore false and AI networking stays suspended.
  if (ai_->configurationGeneration() == generation) ai_->setError(localizedText(kClearingIncompleteText));
  assign(flows_, FlowList{}, &DashboardViewModel::flowsChanged);
  assign(fileActivities_, std::vector<FileActivity>{}, &DashboardViewModel::fileActivitiesChanged);
  assign(fileNetworkCorrelations_, CorrelationList{}, &DashboardViewModel::fileNetworkCorrelationsChanged);
  assignFindings({});
  assign(coreCapabilities_, CoreCapabilitySummary{}, &DashboardViewModel::coreCapabilitiesChanged);
  rebuildApplicationSummaries();
  if (completion) completion(false);
}

void DashboardViewModel::clearAllDataFinished(SnapshotResult result, std::uint64_t generation,
                                              std::function<void(bool)> completion) {
  // Read before the result is moved away on the next line.
  const bool cleared = result.ok();
  applySnapshotResult(std::move(result), false);
  if (!cleared) {
    if (ai_->configurationGeneration() == generation) ai_->setError(localizedText(kClearingIncompleteText));
  } else {
    post([generation](DashboardViewModel& vm) {
      // Checked inside the posted work, not before posting, because the configuration can change
      // until it runs.
      if (vm.ai_->configurationGeneration() != generation) return;
      vm.ai_->resumeNetworking();
      vm.ai_->clearRetirementMessage();
      vm.ai_->refresh();
    });
  }
  if (completion) completion(cleared);
}

std::vector<CollectionSetupStep> DashboardViewModel::collectionSetupSteps() const {
  return CollectionSetupStep::steps(setupPhase_, monitoringStatus_.kind() == MonitoringStatus::Kind::unavailable,
                                    CollectionSetupStep::isInstalledInApplications(applicationPath_));
}

}  // namespace nolt_app
