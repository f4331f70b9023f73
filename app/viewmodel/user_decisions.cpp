// Trust, block, rule and storage decisions, first-connection answers and
// enforcement controls.

#include <algorithm>
#include <cmath>

#include "app/model/ui_language.h"
#include "app/viewmodel/dashboard_view_model.h"
#include "platform/log/log.h"

namespace nolt_app {

// Shared by the completions of one multi-finding approval.
struct DashboardViewModel::TrustBatch {
  // Answers still awaited; the one that brings this to zero reports for the batch.
  std::int64_t pending = 0;
  // Stays at the number of approvals sent, for the message, because pending is used up by then.
  std::int64_t sent = 0;
  std::vector<std::string> failures;
};

namespace {

constexpr std::string_view kNotBlockableCode = "core.not_blockable";

}  // namespace

// Confirmed enforcement takes precedence over the monitoring status, and a single suspended pin
// among the blocked programs is enough for suspendedPin. Without confirmation the monitoring
// status decides: stopped gives filterOff, running gives notSynced, and the rest give unconfirmed.
EnforcementState DashboardViewModel::enforcementState() const {
  if (enforcementActive_) {
    const bool suspended = std::any_of(blockedPrograms_.begin(), blockedPrograms_.end(),
                                       [](const BlockedProgram& p) { return p.pinSuspended; });
    return suspended ? EnforcementState::suspendedPin : EnforcementState::applied;
  }
  switch (monitoringStatus_.kind()) {
    case MonitoringStatus::Kind::stopped: return EnforcementState::filterOff;
    case MonitoringStatus::Kind::running: return EnforcementState::notSynced;
    default: return EnforcementState::unconfirmed;
  }
}

// An exact path match. Programs with a suspended pin still count as blocked here, although
// enforcedBlockList leaves them out of what is sent.
bool DashboardViewModel::isBlocked(std::string_view executablePath) const {
  return std::any_of(blockedPrograms_.begin(), blockedPrograms_.end(),
                     [&](const BlockedProgram& p) { return p.executablePath == executablePath; });
}

bool DashboardViewModel::isTrusted(const SecurityFinding& finding) const {
  if (!finding.trustSubject) return false;
  return std::any_of(trustedBehaviors_.begin(), trustedBehaviors_.end(), [&](const TrustedBehavior& b) {
    // An entry with a binary digest covers its subject under any rule; one without covers only the
    // rule it was made for. Trust given under rule A without a digest therefore doesn't cover a
    // finding of rule B on the same subject.
    return b.subject == *finding.trustSubject && (b.binaryDigest || b.ruleID == finding.ruleID);
  });
}

// Common ending for requests answered with a snapshot. A failure sets the chosen error and leaves
// the published state alone; a success clears that error first and then applies the snapshot.
void DashboardViewModel::applyResult(SnapshotResult result, ErrorProperty property) {
  auto setError = [&](std::optional<std::string> text) {
    if (property == ErrorProperty::ruleUpdateError) {
      setRuleUpdateError(std::move(text));
    } else {
      setTrustUpdateError(std::move(text));
    }
  };
  if (!result) {
    setError(errorDescription(result.error()));
    return;
  }
  setError(std::nullopt);
  applySnapshot(std::move(*result));
}

void DashboardViewModel::updateTrust(std::string ruleID, TrustSubject subject, bool trusted) {
  if (!coreClient_) {
    setTrustUpdateError(coreUnavailableText());
    return;
  }
  coreClient_->updateTrust(std::move(ruleID), std::move(subject), trusted,
                           guarded<SnapshotResult>([](DashboardViewModel& vm, SnapshotResult r) {
                             vm.applyResult(std::move(r), ErrorProperty::trustUpdateError);
                           }));
}

// Sends one request per finding that has a trust subject and gathers the answers in a shared
// batch. Findings without a subject are left out, and an error is shown only if none remain.
void DashboardViewModel::trustFindings(const std::vector<SecurityFinding>& findings) {
  if (!coreClient_) {
    setTrustUpdateError(coreUnavailableText());
    return;
  }
  std::vector<std::pair<std::string, TrustSubject>> approvals;
  for (const auto& finding : findings) {
    if (finding.trustSubject) approvals.emplace_back(finding.ruleID, *finding.trustSubject);
  }
  if (approvals.empty()) {
    setTrustUpdateError(localizedText("这些发现没有可识别的程序，不能认可。"));
    return;
  }
  auto batch = std::make_shared<TrustBatch>();
  // Both counts are set in full before the first request goes out. Counting up inside the loop
  // could let an early answer bring pending to zero and report the batch too soon.
  batch->pending = batch->sent = static_cast<std::int64_t>(approvals.size());
  for (auto& [ruleID, subject] : approvals) {
    // Each completion holds a share of the batch, which keeps it alive until the last answer has
    // been handled.
    coreClient_->updateTrust(std::move(ruleID), std::move(subject), true,
                             guarded<SnapshotResult>([batch](DashboardViewModel& vm, SnapshotResult r) {
                               vm.trustBatchItemFinished(std::move(r), batch);
                             }));
  }
}

// Successful answers bring snapshots that are not applied one by one; a single refresh after the
// last answer fetches the combined result. With three approvals and one failure, pending goes 3,
// 2, 1, 0 and the message then names 1 failure out of 3 with its text.
void DashboardViewModel::trustBatchItemFinished(SnapshotResult result, const std::shared_ptr<TrustBatch>& batch) {
  if (!result) batch->failures.push_back(errorDescription(result.error()));
  if (--batch->pending > 0) return;
  if (batch->failures.empty()) {
    setTrustUpdateError(std::nullopt);
  } else {
    setTrustUpdateError(
        fillPlaceholders(localizedText("%@ 项认可没有保存，共 %@ 项：%@"),
                         {static_cast<std::int64_t>(batch->failures.size()), batch->sent, batch->failures.front()}));
  }
  // Tested again because the client may have gone while answers were pending. The refresh also
  // runs after failures, as other approvals in the batch may have been saved.
  if (coreClient_) refresh();
}

void DashboardViewModel::updateBinaryTrust(TrustSubject subject, std::optional<std::string> sha256) {
  if (!coreClient_) {
    setTrustUpdateError(coreUnavailableText());
    return;
  }
  coreClient_->updateBinaryTrust(std::move(subject), std::move(sha256),
                                 guarded<SnapshotResult>([](DashboardViewModel& vm, SnapshotResult r) {
                                   vm.applyResult(std::move(r), ErrorProperty::trustUpdateError);
                                 }));
}

// Returns whether the measurement was started. On false the completion is not called, so the
// caller must handle that case from the return value.
bool DashboardViewModel::measureExecutable(TrustSubject subject,
                                           std::function<void(std::optional<std::string>)> completion) {
  if (!coreClient_) {
    setTrustUpdateError(coreUnavailableText());
    return false;
  }
  coreClient_->fingerprint(std::move(subject), [self = QPointer<DashboardViewModel>(this),
                                                completion = std::move(completion)](std::optional<std::string> digest) {
    // The caller's completion runs even when the view model is gone.
    if (self) {
      self->setTrustUpdateError(digest ? std::nullopt
                                       : std::optional<std::string>(localizedText(
                                             "无法核验这个程序的可执行文件。未授予信任，提醒保持开启。")));
    }
    if (completion) completion(std::move(digest));
  });
  return true;
}

// Clears the previous block error before anything else, so an old message doesn't stand beside a
// new request.
void DashboardViewModel::updateBlock(std::string executablePath, bool blocked, std::optional<std::string> ruleID,
                                     std::optional<BlockScope> scope, bool pinIdentity,
                                     std::function<void(bool updated)> finished) {
  setBlockUpdateError(std::nullopt);
  if (!coreClient_) {
    setBlockUpdateError(coreUnavailableText());
    return;
  }
  coreClient_->updateBlock(
      std::move(executablePath), blocked, std::move(ruleID), std::move(scope), pinIdentity,
      [self = QPointer<DashboardViewModel>(this), finished = std::move(finished)](SnapshotResult r) {
        // Read before the result is moved away. The new state is published before `finished` runs,
        // so that callback already sees the updated block list.
        const bool updated = r.ok();
        if (self) self->blockUpdateFinished(std::move(r));
        if (finished) finished(updated);
      });
}

void DashboardViewModel::blockUpdateFinished(SnapshotResult result) {
  if (result) {
    setBlockUpdateError(std::nullopt);
    applySnapshot(std::move(*result));
    return;
  }
  // This code gets an explanation of its own, so it has to be tested before the general error
  // description below.
  if (errorCode(result.error()) == kNotBlockableCode) {
    setBlockUpdateError(localizedText("这是系统程序，或位于 App Translocation 临时路径中的程序，Nolt 不会阻断它。"));
    return;
  }
  setBlockUpdateError(errorDescription(result.error()));
}

void DashboardViewModel::updateRule(std::string ruleID, bool enabled, std::optional<RiskLevel> severityOverride,
                                    bool autoBlock) {
  if (!coreClient_) {
    setRuleUpdateError(coreUnavailableText());
    return;
  }
  coreClient_->updateRule(std::move(ruleID), enabled, severityOverride, autoBlock,
                          guarded<SnapshotResult>([](DashboardViewModel& vm, SnapshotResult r) {
                            vm.applyResult(std::move(r), ErrorProperty::ruleUpdateError);
                          }));
}

void DashboardViewModel::applyStorageLimit(std::int64_t megabytes) {
  if (!coreClient_) {
    assign(storageLimitError_, coreUnavailableText(), &DashboardViewModel::storageLimitErrorChanged);
    return;
  }
  // No caller passes a limit outside the range; one that did would wrap.
  if (megabytes < 0 || megabytes > kMaxStorageLimitMB) return;
  // The core takes bytes, so 500 is sent as 500 * kBytesPerMB. The megabytes travel along in the
  // completion, because that is the unit stored and shown.
  coreClient_->setDatabaseLimit(static_cast<std::uint64_t>(megabytes) * kBytesPerMB,
                                guarded<SnapshotResult>([megabytes](DashboardViewModel& vm, SnapshotResult r) {
                                  vm.storageLimitUpdated(std::move(r), megabytes);
                                }));
}

// The limit is saved to the defaults and published only after the core has accepted it, so a
// failure leaves both the stored and the shown value as they were.
void DashboardViewModel::storageLimitUpdated(SnapshotResult result, std::int64_t megabytes) {
  if (!result) {
    // Only the error code goes into this log line; the full description is for the screen's error
    // text.
    nolt_platform::log(nolt_platform::LogLevel::error, "org.nolt", "Dashboard",
                       "Storage limit update failed: " + errorCode(result.error()) + " <private>");
    assign(storageLimitError_, errorDescription(result.error()), &DashboardViewModel::storageLimitErrorChanged);
    return;
  }
  defaults_->setInteger(kDatabaseLimitKey, megabytes);
  assign(storageLimit_, megabytes, &DashboardViewModel::storageLimitChanged);
  assign(storageLimitError_, std::nullopt, &DashboardViewModel::storageLimitErrorChanged);
  applySnapshot(std::move(*result));
}

// Keeps one timer, set for the earliest expiry in the list. When it fires, the view model
// refreshes, and a changed block list in the new snapshot comes back here to set the next one.
void DashboardViewModel::scheduleBlockExpiry(const std::vector<BlockedProgram>& blockList) {
  // The earlier timer is cancelled first, even when the new list has nothing that expires;
  // otherwise it would still fire for a list no longer in force.
  if (expirationTask_) main_->cancel(*expirationTask_);
  expirationTask_.reset();
  std::optional<std::int64_t> earliest;
  for (const auto& program : blockList) {
    // A program without a scope, or with an expiry of 0 or less, doesn't expire. Expiries of 0,
    // 9000 and 5000 give 5000 as the earliest.
    if (!program.scope || program.scope->expiresAtUnixMs <= 0) continue;
    if (!earliest || program.scope->expiresAtUnixMs < *earliest) earliest = program.scope->expiresAtUnixMs;
  }
  if (!earliest) return;
  const double nowSeconds = static_cast<double>(wallClock_.wallMs()) / 1000.0;
  // Milliseconds become seconds here and nanoseconds below. An expiry 5000 ms ahead gives 5
  // seconds plus the slack, while one long past gives a negative number that the floor replaces,
  // so an overdue block is still handled by the timer.
  const double delay = std::max(static_cast<double>(*earliest) / 1000.0 - nowSeconds + kBlockExpirySlackSeconds,
                                kBlockExpiryFloorSeconds);
  const auto delayNs = std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(delay * 1e9)));
  // The expiry is a wall clock time but the wait is monotonic, so setting the clock after this
  // point doesn't move the timer.
  expirationTask_ = main_->after(delayNs, TimeBase::monotonic, guarded<>([](DashboardViewModel& vm) {
                                   // The task has already fired; its handle is cleared before the
                                   // refresh so that scheduleBlockExpiry won't try to cancel it.
                                   vm.expirationTask_.reset();
                                   vm.refresh();
                                 }));
}

// Expects the new value to be in askFirstConnection_ already, with the old one passed in. The
// setting is saved even when nothing can be sent yet.
void DashboardViewModel::askFirstConnectionChanged(bool previous) {
  if (askFirstConnection_ == previous) return;
  defaults_->setBool(kAskFirstConnectionKey, askFirstConnection_);
  // With no list sent so far, the first sendBlockListIfChanged will carry the setting. After that
  // it has to be sent from here, because an unchanged list makes that method return early.
  if (!sentBlockList_) return;
  provider_->setBlockList(*sentBlockList_);
  provider_->setAskFirst(askFirstConnection_);
  provider_->sendEnforcementPolicy();
}

// Sets only the field that matches the answer. A request that can't be delivered or has expired
// shows up as a block error through controlFinished.
void DashboardViewModel::resolveConnectionRequest(std::string requestID, bool allow) {
  nolt::macos::v1::EnforcementControl control;
  if (allow) {
    control.set_allow_request(std::move(requestID));
  } else {
    control.set_deny_request(std::move(requestID));
  }
  sendControl(control);
}

void DashboardViewModel::clearConnectionDecisions() {
  nolt::macos::v1::EnforcementControl control;
  control.set_clear_history(true);
  sendControl(control);
}

void DashboardViewModel::sendControl(const nolt::macos::v1::EnforcementControl& control) {
  // Cleared before sending because controlFinished writes nothing on success; an error from an
  // earlier attempt would otherwise stay on screen.
  setBlockUpdateError(std::nullopt);
  provider_->sendEnforcementControl(
      control, guarded<bool>([](DashboardViewModel& vm, bool success) { vm.controlFinished(success); }));
}

void DashboardViewModel::controlFinished(bool success) {
  if (success) return;
  setBlockUpdateError(localizedText("请求已过期或过滤器未连接。"));
}

}  // namespace nolt_app
