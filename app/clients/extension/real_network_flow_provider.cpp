/*
 * Takes network monitoring through its stages: activate the system extension, save the content
 * filter configuration, connect to the provider service and register, then exchange policies,
 * reports and file events. Each stage starts the next from its answer, and publish() announces the
 * status and clears the session state whenever that status is not running. Answers from the system
 * and the connection are posted to the main queue before they touch the provider, where weak
 * pointers, request numbers, generations and revisions weed out late ones. If the service goes
 * away while monitoring is still wanted, a timer polls for it and starts the sequence again from
 * activation.
 */
#include "app/clients/extension/real_network_flow_provider.h"

#include <atomic>
#include <limits>

#include "app/model/ui_language.h"
#include "app/model/unix_time.h"
#include "app/model/uuid_text.h"
#include "platform/log/log.h"
#include "schema/wire_codec.h"
#include "schema/wire_limits.h"
#include "shared/protocol/flow_protocol.h"

namespace nolt_app {

namespace {

using nolt_platform::ipc::Connection;
using nolt_shared::FlowAppMethod;
using nolt_shared::FlowProviderMethod;
using Kind = MonitoringStatus::Kind;

// Written into the filter configuration on each enabling save, as the bundle identifier of the
// data provider.
constexpr const char* kNetworkFilterIdentifier = "org.nolt.network-filter";
constexpr const char* kFilterDescription = "Nolt Network Filter";

void logLine(nolt_platform::LogLevel level, const std::string& message) {
  nolt_platform::log(level, "org.nolt", "RealNetworkFlowProvider", message);
}

// Puts domain and code in one bracket for the end of a message: domain "D" with code 8 gives
// "（D#8）".
std::string errorSuffix(const std::string& domain, long code) {
  return fillPlaceholders(localizedText("（%@#%@）"), {domain, code});
}

// The Chinese text is also what localizedText looks up, so it has to be passed whole and before
// any values are filled in.
MonitoringStatus unavailableWith(std::string_view chinese) {
  return MonitoringStatus::unavailable(localizedText(chinese));
}

// A new value marks a new policy, so replies and reports that belong to an earlier one can be told
// apart. The text is empty if no UUID could be made.
std::string freshRevision() {
  auto id = nolt_shared::Uuid::new_v4();
  return id ? uuidText(*id) : std::string();
}

// A state this switch does not list counts as failed. fileReadLoop goes on only for running and
// starting, so an unknown state ends the reading.
FileMonitoringStatus fileStatusOf(nolt::macos::v1::EndpointSecurityState state) {
  using nolt::macos::v1::EndpointSecurityState;
  switch (state) {
    case nolt::macos::v1::ENDPOINT_SECURITY_STATE_STARTING: return FileMonitoringStatus::starting;
    case nolt::macos::v1::ENDPOINT_SECURITY_STATE_RUNNING: return FileMonitoringStatus::running;
    case nolt::macos::v1::ENDPOINT_SECURITY_STATE_NOT_ENTITLED: return FileMonitoringStatus::notEntitled;
    case nolt::macos::v1::ENDPOINT_SECURITY_STATE_FULL_DISK_ACCESS_REQUIRED:
      return FileMonitoringStatus::fullDiskAccessRequired;
    case nolt::macos::v1::ENDPOINT_SECURITY_STATE_NOT_PRIVILEGED: return FileMonitoringStatus::notPrivileged;
    case nolt::macos::v1::ENDPOINT_SECURITY_STATE_TOO_MANY_CLIENTS: return FileMonitoringStatus::tooManyClients;
    default: return FileMonitoringStatus::failed;
  }
}

// Any reason without its own text, an empty one included, is shown as a block rule.
std::string reasonText(const std::string& reason) {
  if (reason == "ancestor") return localizedText("父进程规则");
  if (reason == "session") return localizedText("本次会话的选择");
  if (reason == "disconnected") return localizedText("会话已结束");
  if (reason == "timeout") return localizedText("询问超时");
  if (reason == "capacity") return localizedText("询问队列已满");
  return localizedText("阻断规则");
}

// An unlisted outcome is shown as unknown, so the user is not told that a connection was blocked
// or allowed without grounds.
std::string outcomeText(const std::string& outcome) {
  if (outcome == "drop") return localizedText("已拦截新连接");
  if (outcome == "requested") return localizedText("已请求中断，结果未确认");
  if (outcome == "allow") return localizedText("已放行");
  return localizedText("未知");
}

// Writes a scope from the model into the message. Fields kept from a message with more fields than
// the model knows are carried along, so they are not lost when the rule is sent again.
void fillScope(const BlockScope& from, nolt::v1::BlockScope& to) {
  // The fields the model does not know go first, so known ones set below win.
  if (!from.unknownFields.empty()) to.MergeFromString(from.unknownFields);
  to.set_host(from.host);
  to.set_port(from.port);
  to.set_transport(from.transport);
  to.set_expires_at_unix_ms(from.expiresAtUnixMs);
  to.set_include_children(from.includeChildren);
  to.set_signing_id(from.signingID);
  to.set_team_id(from.teamID);
  to.set_code_hash(from.codeHash);
  to.set_sha256(from.sha256);
}

}  // namespace

// The numbers are read only within the activation domain, since another domain may use the same
// ones differently. Code 8 there gives the signature text, while code 8 elsewhere falls through to
// the general text with the description. The suffix with domain and code is part of each variant.
std::string activationErrorText(const std::string& domain, long code, const std::string& description) {
  const std::string suffix = errorSuffix(domain, code);
  if (domain == kActivationErrorDomain) {
    switch (code) {
      case 2:
      case 8:
      case 9:
        return fillPlaceholders(localizedText("macOS 无法验证 Nolt 网络扩展的签名。请从官方安装包重新安装 Nolt。%@"),
                                {suffix});
      case 3:
        return fillPlaceholders(
            localizedText(
                "macOS 只允许从“应用程序”文件夹激活网络扩展。请把 Nolt 拖入“应用程序”文件夹，从那里打开后重新开始采集。%@"),
            {suffix});
      case 10:
        return fillPlaceholders(
            localizedText("这台 Mac 的系统策略（例如设备管理配置）禁止加载 Nolt 网络扩展。请联系管理员。%@"), {suffix});
      case 11:
      case 13:
        return fillPlaceholders(
            localizedText(
                "网络扩展未获批准。请重新开始采集，然后在“系统设置 > 通用 > 登录项与扩展”中打开 Nolt 网络扩展。%@"),
            {suffix});
      default: break;
    }
  }
  return fillPlaceholders(localizedText("系统扩展激活失败：%@%@"), {description, suffix});
}

// The raw message goes to the log only; the caller gets a localized sentence to put inside its
// own. A refusal is kept apart because a program did answer but failed the identity check, whereas
// the last three codes share one text.
std::string connectionErrorText(const nolt_platform::ipc::IpcError& error) {
  using Code = nolt_platform::ipc::IpcError::Code;
  logLine(nolt_platform::LogLevel::error, "Daemon connection: " + error.message);
  switch (error.code) {
    case Code::refused: return localizedText("应答的程序没有通过身份核验，不是本机安装的 Nolt 网络过滤服务。");
    case Code::invalidated: return localizedText("连接已断开。");
    case Code::queueFull:
    case Code::tooLarge:
    case Code::system: break;
  }
  return localizedText("它的套接字没有应答。");
}

// Reason and outcome become display text here, so the result holds words in the language of this
// moment and not the raw codes.
NetworkAction makeNetworkAction(const nolt::macos::v1::NetworkAction& action) {
  return NetworkAction{action.id(),
                       action.executable_path(),
                       action.destination(),
                       timestampFromUnixMs(action.time_unix_ms()),
                       reasonText(action.reason()),
                       outcomeText(action.outcome())};
}

// Turns a decoded report into the model's form. It does no checks of version, order or revision;
// handleEnforcementReport has made them before calling it.
BlockedFlowReport blockedFlowReportOf(const nolt::macos::v1::EnforcementReport& report) {
  BlockedFlowReport out;
  out.since = timestampFromUnixMs(report.since_unix_ms());
  for (const auto& p : report.programs()) {
    // The path is the key of the map, so an entry without one could not be assigned to a program.
    if (p.executable_path().empty()) continue;
    // If a path occurs twice, the later entry replaces the earlier one and the counts are not
    // added: 3 and then 5 dropped flows give 5.
    out.programs.insert_or_assign(
        p.executable_path(),
        BlockedFlowReport::Program{p.dropped_flows(), timestampFromUnixMs(p.last_dropped_unix_ms())});
  }
  for (const auto& a : report.actions()) out.actions.push_back(makeNetworkAction(a));
  for (const auto& p : report.pending())
    out.pending.push_back(
        PendingConnection{p.id(), p.executable_path(), p.destination(), timestampFromUnixMs(p.deadline_unix_ms())});
  out.evicted = report.evicted_flows();
  out.ancestry = report.ancestry_active();
  return out;
}

// Returns nothing for a reply that is empty, too large, undecodable, without a status, or with
// more than maxObservations entries. A batch is taken whole or not at all; the caller ends the
// reading when it gets nothing.
std::optional<CheckedFileBatch> checkFileBatch(std::string_view reply, int maxObservations) {
  if (reply.empty() || reply.size() > nolt_wire::kMaxMessageBytes) return std::nullopt;
  auto batch = nolt_wire::decode_bounded<nolt::macos::v1::FileEventBatch>(reply, nolt_wire::kMaxMessageBytes);
  if (!batch || !batch->has_status() || batch->observations_size() > maxObservations) return std::nullopt;
  CheckedFileBatch out;
  out.status = fileStatusOf(batch->status().state());
  // The wire count is unsigned and the model's is signed. Counts above 9223372036854775807 are
  // held at that value, as a plain cast would make them negative.
  out.dropped = static_cast<std::int64_t>(std::min<std::uint64_t>(
      batch->dropped_events(), static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
  // Moves the strings out of the decoded message, which is discarded on return, and so spares a
  // copy of each observation.
  out.observations.assign(std::make_move_iterator(batch->mutable_observations()->begin()),
                          std::make_move_iterator(batch->mutable_observations()->end()));
  return out;
}

// Domain and code must both match for the permission text; the same code from another domain gets
// the general one.
std::string filterConfigurationErrorText(const FilterError& error) {
  const std::string suffix = errorSuffix(error.domain, error.code);
  if (error.domain == kFilterErrorDomain && error.code == kFilterPermissionDenied)
    return fillPlaceholders(
        localizedText("未获准过滤网络内容。请重新开始采集，并在 macOS 询问“Nolt 想要过滤网络内容”时点击“允许”。%@"),
        {suffix});
  return fillPlaceholders(localizedText("无法更新 Content Filter：%@%@"), {error.description, suffix});
}

// self_ is a shared pointer to a plain pointer to this object. Callbacks keep a weak copy and lock
// it before use, so the provider can be destroyed while answers are outstanding without an outside
// owner having to hold it in a shared pointer.
RealNetworkFlowProvider::RealNetworkFlowProvider(Services services)
    : services_(std::move(services)),
      intake_(std::make_shared<FlowIntake>(services_.main, services_.clock,
                                           ApplicationIdentityResolver(services_.identities), services_.convert)),
      policyRevision_(freshRevision()),
      self_(std::make_shared<RealNetworkFlowProvider*>(this)) {
  // The handler is looked up for each flow and not copied, so the one set by a later
  // startMonitoring applies without touching the intake.
  intake_->onFlow = [this](NetworkFlow flow) {
    if (onFlow_) onFlow_(std::move(flow));
  };
  intake_->onFlowEventsDropped = [this](std::int64_t n) {
    if (onFlowEventsDropped) onFlowEventsDropped(n);
  };
}

RealNetworkFlowProvider::~RealNetworkFlowProvider() {
  cancelReconnect();
  // Dropped before the connection is invalidated: the end it may report, and tasks still waiting
  // on the main queue, then find the weak pointer expired and do nothing.
  self_.reset();
  if (connection_) connection_->invalidate();
}

// Replaces the whole set, so a callback left empty switches the former one off. The three handlers
// of a monitoring run are set in startMonitoring instead.
void RealNetworkFlowProvider::setCallbacks(Callbacks callbacks) {
  onEnforcementChange = std::move(callbacks.onEnforcementChange);
  onEnforcementReport = std::move(callbacks.onEnforcementReport);
  onFlowEventsDropped = std::move(callbacks.onFlowEventsDropped);
  onFileStatus = std::move(callbacks.onFileStatus);
  onProtectionLost = std::move(callbacks.onProtectionLost);
}

// The one place where the status changes. Listeners hear of it first; then each status other than
// running clears what belonged to the session, so the next connection begins with no policy
// version, sequence or file support.
void RealNetworkFlowProvider::publish(MonitoringStatus status) {
  status_ = std::move(status);
  logLine(nolt_platform::LogLevel::info, "Monitoring status: " + status_.title());
  if (onStatusChange_) onStatusChange_(status_);
  // The way back is complete, so a later failure is no longer taken for a failed reconnection.
  if (status_.kind() == Kind::running) resuming_ = false;
  // A reconnection that failed on the way (the daemon gone again while it
  // started) goes back to waiting for it.
  if (resuming_ && status_.kind() == Kind::unavailable && wantsMonitoring_ && !awaitingDaemon_) {
    awaitingDaemon_ = true;
    pollDaemon();
  }
  // Leaves the session state alone. A report may arrive before the registration reply, and the
  // policy version and file support it brought are needed right after running is published.
  if (status_.kind() == Kind::running) return;
  stopFileReading();
  policyVersion_.reset();
  lastSequence_ = 0;
  // Replies still on their way for the former policy no longer match and cannot report enforcement
  // as active.
  policyRevision_ = freshRevision();
  if (onEnforcementChange) onEnforcementChange(false);
}

// Forgets file support, so the next session has to announce it again in a report. The new
// generation turns replies, timeouts and pauses still under way into stale ones.
void RealNetworkFlowProvider::stopFileReading() {
  supportsFiles_ = false;
  ++fileGeneration_;
  cancelFileTimeout();
  if (onFileStatus) onFileStatus(FileMonitoringStatus::stopped, 0);
}

// Zero means that no timeout is pending, which makes repeated calls harmless.
void RealNetworkFlowProvider::cancelFileTimeout() {
  if (fileTimeout_) services_.main.cancel(fileTimeout_);
  fileTimeout_ = 0;
}

void RealNetworkFlowProvider::startMonitoring(std::function<void(NetworkFlow)> onFlow, FileBatchHandler onFileBatch,
                                              std::function<void(MonitoringStatus)> onStatusChange) {
  // The handlers are taken over before the status is looked at, so a call while monitoring runs
  // swaps them without a restart.
  onFlow_ = std::move(onFlow);
  onFileBatch_ = std::move(onFileBatch);
  onStatusChange_ = std::move(onStatusChange);
  if (status_.kind() == Kind::running) return;
  wantsMonitoring_ = true;
  intake_->setWantsMonitoring(true);
  // A retry while the daemon is away must not end the wait for it: if this
  // start fails too, the window still reconnects once the daemon answers.
  resuming_ = awaitingDaemon_;
  activate();
}

// First step for a start by the user and for a reconnection alike. It ends a wait for the daemon;
// if the attempt fails with resuming_ set, publish() takes the wait up again.
void RealNetworkFlowProvider::activate() {
  cancelReconnect();
  // The extension counts as ready only after this activation has been answered, so a filter save
  // that finishes meanwhile does not go on to connect.
  extensionReady_ = false;
  if (!services_.installation.present()) {
    publish(unavailableWith("Nolt 安装包中缺少网络扩展。请重新下载并安装 Nolt。"));
    return;
  }
  publish(MonitoringStatus::of(Kind::activatingExtension));
  // Each submission gets its own number. If request 5 follows request 4, a late answer to 4
  // differs from activationRequest_ and is ignored.
  const std::uint64_t request = nextRequest_++;
  activationRequest_ = request;
  services_.activator.submit([weak = std::weak_ptr<RealNetworkFlowProvider*>(self_), &main = services_.main,
                              request](ActivationAnswer answer) {
    main.async([weak, request, answer = std::move(answer)] {
      if (auto self = weak.lock()) (*self)->activationAnswered(request, answer);
    });
  });
}

void RealNetworkFlowProvider::activationAnswered(std::uint64_t request, const ActivationAnswer& answer) {
  // Zero stands for no open request, as after a final answer or a stop.
  if (request != activationRequest_ || activationRequest_ == 0) return;
  switch (answer.kind) {
    case ActivationAnswer::Kind::needsUserApproval:
      // This answer is not final: the request number stays, so the later finished or failed answer
      // for the same request is still accepted.
      if (wantsMonitoring_) publish(MonitoringStatus::of(Kind::awaitingUserApproval));
      return;
    case ActivationAnswer::Kind::finished:
      activationRequest_ = 0;
      if (!wantsMonitoring_) return publish(MonitoringStatus::of(Kind::stopped));
      if (answer.result == ActivationAnswer::kCompleted) return extensionDidActivate();
      if (answer.result == ActivationAnswer::kWillCompleteAfterReboot)
        return publish(unavailableWith("重新启动 Mac 后才能完成网络扩展的安装。重启后打开 Nolt，采集会自动开始。"));
      return publish(MonitoringStatus::unavailable(
          fillPlaceholders(localizedText("系统扩展激活未完成（结果代码 %@）。"), {answer.result})));
    case ActivationAnswer::Kind::failed:
      activationRequest_ = 0;
      logLine(nolt_platform::LogLevel::error,
              "System extension activation failed: " + answer.domain + "#" + std::to_string(answer.code));
      return publish(
          MonitoringStatus::unavailable(activationErrorText(answer.domain, answer.code, answer.description)));
  }
}

void RealNetworkFlowProvider::extensionDidActivate() {
  if (!wantsMonitoring_) return;
  // Set before the configuration is loaded, because configureFilter enables the filter only if
  // this flag and the wish to monitor are both true.
  extensionReady_ = true;
  publish(MonitoringStatus::of(Kind::enablingFilter));
  loadFilterConfiguration();
}

void RealNetworkFlowProvider::loadFilterConfiguration() {
  // One load and save cycle runs at a time. A call in between can be dropped: configureFilter
  // reads the wish after loading, and filterConfigurationSaved starts another cycle if the wish
  // changed after that.
  if (updatingPreferences_) return;
  updatingPreferences_ = true;
  services_.filter.load([weak = std::weak_ptr<RealNetworkFlowProvider*>(self_),
                         &main = services_.main](std::variant<FilterConfiguration, FilterError> loaded) {
    main.async([weak, loaded = std::move(loaded)]() mutable {
      if (auto self = weak.lock()) (*self)->configureFilter(std::move(loaded));
    });
  });
}

// Changes the loaded configuration and saves it back, so settings not named here are kept. When
// disabling, only the enabled flag is changed.
void RealNetworkFlowProvider::configureFilter(std::variant<FilterConfiguration, FilterError> loaded) {
  if (auto* error = std::get_if<FilterError>(&loaded)) {
    updatingPreferences_ = false;
    publish(MonitoringStatus::unavailable(
        fillPlaceholders(localizedText("无法读取 Content Filter 配置：%@"), {error->description})));
    return;
  }
  FilterConfiguration configuration = std::get<FilterConfiguration>(std::move(loaded));
  // Decided now and carried through the save, so that the answer can be compared with what is
  // wanted by then.
  const bool enable = wantsMonitoring_ && extensionReady_;
  if (enable) {
    configuration.hasProvider = true;
    configuration.filterSockets = true;
    configuration.filterPackets = false;
    configuration.dataProviderBundleIdentifier = kNetworkFilterIdentifier;
    configuration.description = kFilterDescription;
  }
  configuration.enabled = enable;
  services_.filter.save(std::move(configuration), [weak = std::weak_ptr<RealNetworkFlowProvider*>(self_),
                                                   &main = services_.main, enable](std::optional<FilterError> error) {
    main.async([weak, enable, error = std::move(error)] {
      if (auto self = weak.lock()) (*self)->filterConfigurationSaved(enable, error);
    });
  });
}

// saved is the enabled value that was written, not whether the save succeeded; success is the
// absence of error. The comparison with the present wish comes before the error, as a result for
// an outdated wish no longer matters.
void RealNetworkFlowProvider::filterConfigurationSaved(bool saved, const std::optional<FilterError>& error) {
  updatingPreferences_ = false;
  const auto failed = [&] {
    logLine(nolt_platform::LogLevel::error,
            "Content filter configuration failed: " + error->domain + "#" + std::to_string(error->code));
    publish(MonitoringStatus::unavailable(filterConfigurationErrorText(*error)));
  };
  if (wantsMonitoring_) {
    // The wish changed while the save ran: configure again.
    if (saved != extensionReady_) return loadFilterConfiguration();
    if (error) return failed();
    // If false was saved and the extension is not ready yet, nothing is done here: the activation
    // under way continues the sequence when it is answered.
    if (saved) connectToExtension();
    return;
  }
  // Monitoring was stopped while an enabling save ran, so the filter may be on and must be written
  // once more as disabled.
  if (saved) return loadFilterConfiguration();
  if (error) return failed();
  publish(MonitoringStatus::of(Kind::stopped));
}

void RealNetworkFlowProvider::stopMonitoring() {
  // Cleared first, since the later steps and the answers still to come decide by it.
  wantsMonitoring_ = false;
  resuming_ = false;
  cancelReconnect();
  intake_->setWantsMonitoring(false);
  stopFileReading();
  if (connection_) {
    // Cleared first, so this connection's own end finds nothing to do.
    ConnectionPtr old = std::move(connection_);
    connection_.reset();
    old->invalidate();
  }
  // An activation answer that arrives after the stop is no longer accepted.
  activationRequest_ = 0;
  extensionReady_ = false;
  // With the wish off this saves the filter as disabled. If a cycle is already under way, it
  // either picks up the new wish itself or is followed by another one.
  loadFilterConfiguration();
}

// Reached once the enabled filter has been saved. It ends with a registration call whose reply
// decides whether monitoring runs.
void RealNetworkFlowProvider::connectToExtension() {
  if (!wantsMonitoring_) return;
  const auto service = services_.installation.serviceName();
  if (!service || service->empty()) return publish(unavailableWith("网络扩展的 XPC 服务配置缺失。"));
  publish(MonitoringStatus::of(Kind::connectingToProvider));
  auto made = services_.connect(*service);
  if (auto* failure = std::get_if<ConnectFailure>(&made)) {
    if (failure->noIdentity)
      return publish(unavailableWith("XPC 身份验证需要有效的 Apple Team 签名。请使用同一 Team 签名 App 和系统扩展。"));
    return publish(MonitoringStatus::unavailable(
        fillPlaceholders(localizedText("无法连接网络采集扩展：%@"), {failure->description})));
  }
  ConnectionPtr connection = std::get<ConnectionPtr>(std::move(made));
  if (!connection) return publish(unavailableWith("无法创建网络采集扩展代理。"));
  // The handlers hold weak pointers, so they keep neither the connection, the provider nor the
  // intake alive. The weak connection also travels with each queued task, to be compared with
  // connection_ on arrival.
  const std::weak_ptr<Connection> weakConnection = connection;
  const auto weakSelf = std::weak_ptr<RealNetworkFlowProvider*>(self_);
  nolt_shared::Queue& main = services_.main;
  const std::weak_ptr<FlowIntake> intake = intake_;
  nolt_platform::ipc::ConnectionHandlers handlers;
  // The reader thread only queues: flow events into the intake's bounded
  // queue, everything else as a task on the main thread.
  handlers.onOneWay = [intake, weakSelf, weakConnection, &main](const std::shared_ptr<Connection>&, std::uint8_t method,
                                                                std::string payload) {
    if (method == static_cast<std::uint8_t>(FlowAppMethod::receiveFlowEvent)) {
      if (auto alive = intake.lock()) alive->enqueueFlowEvent(std::move(payload));
    } else if (method == static_cast<std::uint8_t>(FlowAppMethod::receiveEnforcementReport)) {
      // Checked before queueing, so an oversized report does not take up memory while it waits for
      // the main thread.
      if (payload.size() > nolt_wire::kMaxMessageBytes) return;
      main.async([weakSelf, weakConnection, payload = std::move(payload)]() mutable {
        if (auto self = weakSelf.lock()) (*self)->handleEnforcementReport(weakConnection, std::move(payload));
      });
    }
  };
  handlers.onCall = [](const std::shared_ptr<Connection>&, std::uint8_t, std::string, nolt_platform::ipc::Reply reply) {
    reply.send("");  // the application serves no calls
  };
  handlers.onEnded = [weakSelf, weakConnection, &main](const std::shared_ptr<Connection>& ended) {
    main.async([weakSelf, weakConnection, reason = ended->endReason()] {
      if (auto self = weakSelf.lock()) (*self)->connectionEnded(weakConnection, reason);
    });
  };
  // Tasks from the handlers are accepted only for the connection stored here, so it is set before
  // the connection starts.
  connection_ = connection;
  connection->start(std::move(handlers));
  connection->call(static_cast<std::uint8_t>(FlowProviderMethod::registerClient), "",
                   [weakSelf, weakConnection, &main](nolt_shared::Result<std::string, nolt_platform::ipc::IpcError> r) {
                     main.async([weakSelf, weakConnection, r = std::move(r)]() mutable {
                       if (auto self = weakSelf.lock()) (*self)->registrationReplied(weakConnection, std::move(r));
                     });
                   });
}

void RealNetworkFlowProvider::registrationReplied(
    const std::weak_ptr<Connection>& connection, nolt_shared::Result<std::string, nolt_platform::ipc::IpcError> reply) {
  auto current = connection.lock();
  // Passes over a reply from a connection that has since been replaced, dropped or stopped.
  if (!current || current != connection_ || !wantsMonitoring_) return;
  if (!reply) {
    // Cleared before invalidating, so the end of this connection is not handled as a second
    // failure.
    connection_.reset();
    current->invalidate();
    return publish(MonitoringStatus::unavailable(
        fillPlaceholders(localizedText("无法连接网络采集扩展：%@"), {connectionErrorText(reply.error())})));
  }
  if (!nolt_shared::decodeBool(*reply).value_or(false))
    return publish(unavailableWith("网络采集扩展拒绝了 App 注册。"));
  // Running has to be published first, because the policy and the file polling both check for it.
  // Either may still wait for the first report, which tells the policy version and the file
  // support.
  publish(MonitoringStatus::of(Kind::running));
  sendEnforcementPolicy();
  setFileMonitoring(wantsFiles_);
}

void RealNetworkFlowProvider::connectionEnded(const std::weak_ptr<Connection>& connection,
                                              nolt_platform::ipc::EndReason reason) {
  auto current = connection.lock();
  if (!current || current != connection_ || !wantsMonitoring_) return;
  connection_.reset();
  // An invalidated connection is reported as unavailable; other reasons are treated as an absent
  // daemon and lead to polling.
  if (reason == nolt_platform::ipc::EndReason::invalidated) {
    return publish(unavailableWith("与网络采集扩展的连接已失效。请重新开始监控。"));
  }
  // The daemon went away (stopped, killed or restarting).
  current->invalidate();
  // The status is read before daemonLost publishes new ones, which would hide that monitoring was
  // running.
  daemonLost(status_.kind() == Kind::running);
}

void RealNetworkFlowProvider::daemonLost(bool wasRunning) {
  // The service is what is missing now: the steps go back to starting it.
  publish(MonitoringStatus::of(Kind::activatingExtension));
  std::string reason = localizedText("网络过滤服务已停止，保护已关闭。它恢复运行后，Nolt 会自动重新连接。");
  // Lost while it ran, or again on the way back: protection is what stopped.
  publish(wasRunning || resuming_ ? MonitoringStatus::protectionLost(std::move(reason))
                                  : MonitoringStatus::unavailable(std::move(reason)));
  awaitingDaemon_ = true;
  // Called once for a loss out of running, and not again when a reconnection attempt fails on the
  // way.
  if (wasRunning && onProtectionLost) onProtectionLost();
  pollDaemon();
}

// Sets one timer for one look at the service, replacing a pending timer so that two polls never
// run side by side. Each unanswered look sets the next, until the service answers or the wait is
// ended.
void RealNetworkFlowProvider::pollDaemon() {
  if (reconnectTimer_) services_.main.cancel(reconnectTimer_);
  reconnectTimer_ = services_.main.after(kReconnectPollMs, [weak = std::weak_ptr<RealNetworkFlowProvider*>(self_)] {
    auto self = weak.lock();
    if (!self) return;
    RealNetworkFlowProvider& p = **self;
    // This timer has fired, so its number must not be cancelled later.
    p.reconnectTimer_ = 0;
    if (!p.awaitingDaemon_ || !p.wantsMonitoring_) return;
    if (!p.services_.installation.answering()) return p.pollDaemon();
    logLine(nolt_platform::LogLevel::info, "The network filter daemon answers again; reconnecting");
    // Set before activate(), so that a failure on the way leads back to waiting and not to a final
    // status.
    p.resuming_ = true;
    p.activate();
  });
}

void RealNetworkFlowProvider::cancelReconnect() {
  // The poll also checks this flag, apart from its timer being cancelled.
  awaitingDaemon_ = false;
  if (reconnectTimer_) services_.main.cancel(reconnectTimer_);
  reconnectTimer_ = 0;
}

// File polling.

void RealNetworkFlowProvider::setFileMonitoring(bool enabled) {
  // The wish is kept even if reading cannot start now. It is applied after registration, and again
  // when a report first announces file support.
  wantsFiles_ = enabled;
  // Ends the earlier read loop: whatever still carries the old number is ignored.
  ++fileGeneration_;
  cancelFileTimeout();
  const auto report = [this](FileMonitoringStatus s) {
    if (onFileStatus) onFileStatus(s, 0);
  };
  if (status_.kind() != Kind::running || !wantsMonitoring_ || !connection_)
    return report(FileMonitoringStatus::stopped);
  if (!supportsFiles_) return report(enabled ? FileMonitoringStatus::unsupported : FileMonitoringStatus::stopped);
  if (enabled) {
    report(FileMonitoringStatus::starting);
    // The true asks the daemon to reset its file session, which only the first read of a loop
    // does.
    return beginFileReading(connection_, fileGeneration_, true);
  }
  // Ends the daemon's file session; the answer does not matter.
  std::string payload = nolt_shared::encodeBool(false) + nolt_shared::encodeBool(true);
  connection_->call(static_cast<std::uint8_t>(FlowProviderMethod::readFileEvents), std::move(payload),
                    [](nolt_shared::Result<std::string, nolt_platform::ipc::IpcError>) {});
  report(FileMonitoringStatus::stopped);
}

// Sends one read; the loop arises because each accepted reply schedules the next. The checks are
// repeated here because the wish or the connection may have changed during the pause between
// reads.
void RealNetworkFlowProvider::beginFileReading(const ConnectionPtr& connection, std::uint64_t generation, bool reset) {
  if (generation != fileGeneration_ || !connection || connection != connection_ || !wantsMonitoring_ || !wantsFiles_)
    return;
  cancelFileTimeout();
  const auto weakSelf = std::weak_ptr<RealNetworkFlowProvider*>(self_);
  // Without a reply in this time the loop ends as failed. The timer carries its generation, so it
  // cannot end a newer loop.
  fileTimeout_ = services_.main.after(kFileReadTimeoutMs, [weakSelf, generation] {
    if (auto self = weakSelf.lock()) {
      (*self)->fileTimeout_ = 0;
      (*self)->endFileReading(generation);
    }
  });
  const std::weak_ptr<Connection> weakConnection = connection;
  nolt_shared::Queue& main = services_.main;
  connection->call(static_cast<std::uint8_t>(FlowProviderMethod::readFileEvents),
                   nolt_shared::encodeBool(true) + nolt_shared::encodeBool(reset),
                   [weakSelf, weakConnection, generation,
                    &main](nolt_shared::Result<std::string, nolt_platform::ipc::IpcError> reply) {
                     main.async([weakSelf, weakConnection, generation, reply = std::move(reply)]() mutable {
                       if (auto self = weakSelf.lock())
                         (*self)->fileReadLoop(weakConnection, generation, std::move(reply));
                     });
                   });
}

// Ends a loop once as failed and makes its number stale. If generation 7 times out, the number
// becomes 8 and a late reply carrying 7 is dropped. Reading starts again only through
// setFileMonitoring.
void RealNetworkFlowProvider::endFileReading(std::uint64_t generation) {
  if (generation != fileGeneration_) return;
  ++fileGeneration_;
  cancelFileTimeout();
  if (onFileStatus) onFileStatus(FileMonitoringStatus::failed, 0);
}

// Handles one reply and decides whether another read follows. The timeout is cancelled only after
// the checks, since for a stale reply it may belong to a newer read.
void RealNetworkFlowProvider::fileReadLoop(const std::weak_ptr<Connection>& connection, std::uint64_t generation,
                                           nolt_shared::Result<std::string, nolt_platform::ipc::IpcError> reply) {
  auto current = connection.lock();
  if (!current || current != connection_ || generation != fileGeneration_) return;
  cancelFileTimeout();
  // A transport error, or a reply that cannot go on.
  if (!reply) return endFileReading(generation);
  auto batch = checkFileBatch(*reply, kMaxFileObservations);
  if (!batch) return endFileReading(generation);
  const FileMonitoringStatus status = batch->status;
  // The status is passed on with each valid batch, along with the number of events dropped.
  if (onFileStatus) onFileStatus(status, batch->dropped);
  if (status == FileMonitoringStatus::running) {
    if (!batch->observations.empty() && onFileBatch_) {
      std::vector<std::string> observations = std::move(batch->observations);
      const auto weakSelf = std::weak_ptr<RealNetworkFlowProvider*>(self_);
      nolt_shared::Queue& main = services_.main;
      // The handler may call its completion more than once or from another thread. The atomic
      // exchange lets the first call through, as a second would start a parallel read loop.
      auto once = std::make_shared<std::atomic<bool>>(false);
      // The next read waits until the handler is done with this batch, so a slow consumer slows
      // the polling and batches do not pile up. No timeout runs during this wait.
      onFileBatch_(std::move(observations), [weakSelf, connection, generation, &main, once] {
        if (once->exchange(true)) return;
        main.async([weakSelf, connection, generation] {
          if (auto self = weakSelf.lock()) (*self)->scheduleNextRead(connection, generation);
        });
      });
      return;
    }
    return scheduleNextRead(connection, generation);
  }
  if (status == FileMonitoringStatus::starting) {
    // Events before the sensor runs contradict the status, so the reply is treated as invalid.
    if (!batch->observations.empty()) return endFileReading(generation);
    return scheduleNextRead(connection, generation);
  }
  // Any other state is reported and reading stops there.
}

// The pause timer is not stored and is not cancelled. It is harmless when late, because
// beginFileReading refuses an old generation, and also the null pointer that lock() gives for a
// connection that is gone.
void RealNetworkFlowProvider::scheduleNextRead(const std::weak_ptr<Connection>& connection, std::uint64_t generation) {
  const auto weakSelf = std::weak_ptr<RealNetworkFlowProvider*>(self_);
  services_.main.after(kFileReadPauseMs, [weakSelf, connection, generation] {
    if (auto self = weakSelf.lock()) (*self)->beginFileReading(connection.lock(), generation, false);
  });
}

// Enforcement policy and control.

void RealNetworkFlowProvider::sendEnforcementPolicy() {
  // Renewed even if nothing is sent below, so a confirmation of the former policy cannot count for
  // the changed list.
  policyRevision_ = freshRevision();
  const std::string revision = policyRevision_;
  // Enforcement counts as off until the daemon confirms this very policy.
  if (onEnforcementChange) onEnforcementChange(false);
  // A list that is not set yet stops here, but a list that is set and empty is still sent. An
  // unknown policy version also stops here; the first report supplies it and calls this method
  // again.
  if (status_.kind() != Kind::running || !connection_ || !blockList || !policyVersion_) return;
  nolt::macos::v1::EnforcementPolicy policy;
  if (*policyVersion_ == 2) {
    for (const BlockedProgram& program : *blockList) {
      auto* p = policy.add_programs();
      p->set_executable_path(program.executablePath);
      if (program.scope) fillScope(*program.scope, *p->mutable_scope());
    }
    policy.set_ask_first(askFirst);
    policy.set_version(2);
    policy.set_revision(revision);
  } else if (*policyVersion_ == 0) {
    // Version 0 blocks whole executables only.
    if (askFirst) return;
    for (const BlockedProgram& program : *blockList) {
      // Sending the path alone would block more than the scope allows. One scoped program among
      // three therefore keeps the whole list back, and enforcement stays reported as off.
      if (program.scope) return;
      policy.add_blocked_executable_paths(program.executablePath);
    }
  } else {
    // For a version other than 0 and 2 the format is not known, so nothing is sent.
    return;
  }
  auto bytes = nolt_wire::encode_checked(policy, nolt_wire::kMaxMessageBytes);
  if (!bytes) {
    logLine(nolt_platform::LogLevel::error, "Block list of " + std::to_string(blockList->size()) +
                                                " programs could not be encoded within " +
                                                std::to_string(nolt_wire::kMaxMessageBytes) + " bytes");
    if (onEnforcementChange) onEnforcementChange(false);
    return;
  }
  const auto weakSelf = std::weak_ptr<RealNetworkFlowProvider*>(self_);
  nolt_shared::Queue& main = services_.main;
  connection_->call(static_cast<std::uint8_t>(FlowProviderMethod::applyEnforcementPolicy), std::move(*bytes),
                    [weakSelf, revision, &main](nolt_shared::Result<std::string, nolt_platform::ipc::IpcError> reply) {
                      main.async([weakSelf, revision, reply = std::move(reply)] {
                        auto self = weakSelf.lock();
                        if (!self) return;
                        RealNetworkFlowProvider& p = **self;
                        // If the list changed twice quickly, the reply to the first policy carries
                        // the older revision and is ignored; only the newest may change the state.
                        if (p.policyRevision_ != revision || p.status_.kind() != Kind::running) return;
                        if (!reply)
                          logLine(nolt_platform::LogLevel::error,
                                  std::string("Failed to send the block list: ") +
                                      nolt_platform::ipc::IpcError::kDomain + "#" +
                                      std::to_string(static_cast<int>(reply.error().code)));
                        // A failed call, an undecodable answer and a plain false all count as not
                        // confirmed.
                        const bool confirmed = reply && nolt_shared::decodeBool(*reply).value_or(false);
                        if (p.onEnforcementChange) p.onEnforcementChange(confirmed);
                      });
                    });
}

// Sends a control message and passes a yes or no to done. Failures before sending call done at
// once, within this call; the daemon's answer arrives later on the main queue. If the provider is
// gone by then, done is not called.
void RealNetworkFlowProvider::sendEnforcementControl(const nolt::macos::v1::EnforcementControl& control,
                                                     std::function<void(bool)> done) {
  const auto fail = [&] {
    if (done) done(false);
  };
  // An empty policyVersion_ also differs from 2, so control is refused until a report has named
  // the version.
  if (policyVersion_ != 2u || status_.kind() != Kind::running || !connection_) return fail();
  auto bytes = nolt_wire::encode_checked(control, nolt_wire::kMaxEnforcementControlBytes);
  if (!bytes) return fail();
  nolt_shared::Queue& main = services_.main;
  const auto weakSelf = std::weak_ptr<RealNetworkFlowProvider*>(self_);
  connection_->call(static_cast<std::uint8_t>(FlowProviderMethod::controlEnforcement), std::move(*bytes),
                    [weakSelf, &main, done = std::move(done)](
                        nolt_shared::Result<std::string, nolt_platform::ipc::IpcError> reply) mutable {
                      const bool yes = reply && nolt_shared::decodeBool(*reply).value_or(false);
                      main.async([weakSelf, yes, done = std::move(done)] {
                        if (weakSelf.expired()) return;
                        if (done) done(yes);
                      });
                    });
}

// Enforcement reports.

void RealNetworkFlowProvider::handleEnforcementReport(const std::weak_ptr<Connection>& connection, std::string bytes) {
  auto current = connection.lock();
  if (!wantsMonitoring_ || !current || current != connection_) return;
  auto report = nolt_wire::decode_bounded<nolt::macos::v1::EnforcementReport>(bytes, nolt_wire::kMaxMessageBytes);
  if (!report) return;
  // Once fixed, the version holds for the session, and reports with another version are ignored.
  if (policyVersion_ && *policyVersion_ != report->policy_version()) return;
  const bool version2 = report->policy_version() == 2;
  if (version2) {
    // Sequence numbers must rise: after 5, another 5 or a 4 is dropped and 6 or 9 is accepted.
    // Since publish() resets the mark to 0, a new session can count from 1 again.
    if (report->sequence() <= lastSequence_) return;
    lastSequence_ = report->sequence();
  }
  if (!policyVersion_) {
    policyVersion_ = report->policy_version();
    // If the registration reply is still outstanding, the version is only stored, and
    // registrationReplied sends the policy.
    if (status_.kind() == Kind::running) sendEnforcementPolicy();
  }
  if (report->supports_file_poll() && !supportsFiles_) {
    supportsFiles_ = true;
    // Starts the reading that was wished for before the daemon was known to support it.
    if (status_.kind() == Kind::running && wantsFiles_) setFileMonitoring(true);
  }
  // Checked last, so a report for an older policy still counts for version, sequence and file
  // support, while its figures are not shown as results of the current policy. Version 0 reports
  // are not held to a revision.
  if (version2 && report->revision() != policyRevision_) return;
  if (onEnforcementReport) onEnforcementReport(blockedFlowReportOf(*report));
}

}  // namespace nolt_app
