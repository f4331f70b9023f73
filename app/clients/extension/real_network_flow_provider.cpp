#include "app/clients/extension/real_network_flow_provider.h"

#include "app/model/ui_language.h"
#include "platform/log/log.h"
#include "shared/protocol/flow_protocol.h"

namespace nolt_app {

namespace {

using nolt_platform::ipc::Connection;
using nolt_shared::FlowAppMethod;
using nolt_shared::FlowProviderMethod;
using Kind = MonitoringStatus::Kind;

constexpr const char* kNetworkFilterIdentifier = "org.nolt.network-filter";
constexpr const char* kFilterDescription = "Nolt Network Filter";

void logLine(nolt_platform::LogLevel level, const std::string& message) {
  nolt_platform::log(level, "org.nolt", "RealNetworkFlowProvider", message);
}

std::string errorSuffix(const std::string& domain, long code) {
  return fillPlaceholders(localizedText("（%@#%@）"), {domain, code});
}

MonitoringStatus unavailableWith(std::string_view chinese) {
  return MonitoringStatus::unavailable(localizedText(chinese));
}

}  // namespace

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
            localizedText("macOS 只允许从“应用程序”文件夹激活网络扩展。请把 Nolt 拖入“应用程序”文件夹，从那里打开后重新开始采集。%@"),
            {suffix});
      case 10:
        return fillPlaceholders(
            localizedText("这台 Mac 的系统策略（例如设备管理配置）禁止加载 Nolt 网络扩展。请联系管理员。%@"), {suffix});
      case 11:
      case 13:
        return fillPlaceholders(
            localizedText("网络扩展未获批准。请重新开始采集，然后在“系统设置 > 通用 > 登录项与扩展”中打开 Nolt 网络扩展。%@"),
            {suffix});
      default: break;
    }
  }
  return fillPlaceholders(localizedText("系统扩展激活失败：%@%@"), {description, suffix});
}

std::string filterConfigurationErrorText(const FilterError& error) {
  const std::string suffix = errorSuffix(error.domain, error.code);
  if (error.domain == kFilterErrorDomain && error.code == kFilterPermissionDenied)
    return fillPlaceholders(
        localizedText("未获准过滤网络内容。请重新开始采集，并在 macOS 询问“Nolt 想要过滤网络内容”时点击“允许”。%@"),
        {suffix});
  return fillPlaceholders(localizedText("无法更新 Content Filter：%@%@"), {error.description, suffix});
}

RealNetworkFlowProvider::RealNetworkFlowProvider(Services services)
    : services_(std::move(services)),
      intake_(std::make_shared<FlowIntake>(services_.main, services_.clock,
                                           ApplicationIdentityResolver(services_.identities), services_.convert)),
      self_(std::make_shared<RealNetworkFlowProvider*>(this)) {
  intake_->onFlow = [this](NetworkFlow flow) {
    if (onFlow_) onFlow_(std::move(flow));
  };
  intake_->onFlowEventsDropped = [this](std::int64_t n) {
    if (onFlowEventsDropped) onFlowEventsDropped(n);
  };
}

RealNetworkFlowProvider::~RealNetworkFlowProvider() {
  self_.reset();
  if (connection_) connection_->invalidate();
}

void RealNetworkFlowProvider::publish(MonitoringStatus status) {
  status_ = std::move(status);
  logLine(nolt_platform::LogLevel::info, "Monitoring status: " + status_.title());
  if (onStatusChange_) onStatusChange_(status_);
  if (status_.kind() == Kind::running) return;
  stopFileReading();
  policyVersion_.reset();
  lastSequence_ = 0;
  if (onEnforcementChange) onEnforcementChange(false);
}

void RealNetworkFlowProvider::stopFileReading() {
  if (onFileStatus) onFileStatus(FileMonitoringStatus::stopped, 0);
}

void RealNetworkFlowProvider::startMonitoring(std::function<void(NetworkFlow)> onFlow,
                                              std::function<void(MonitoringStatus)> onStatusChange) {
  onFlow_ = std::move(onFlow);
  onStatusChange_ = std::move(onStatusChange);
  if (status_.kind() == Kind::running) return;
  wantsMonitoring_ = true;
  intake_->setWantsMonitoring(true);
  extensionReady_ = false;
  if (!services_.installation.present()) {
    publish(unavailableWith("Nolt 安装包中缺少网络扩展。请重新下载并安装 Nolt。"));
    return;
  }
  publish(MonitoringStatus::of(Kind::activatingExtension));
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
  if (request != activationRequest_ || activationRequest_ == 0) return;
  switch (answer.kind) {
    case ActivationAnswer::Kind::needsUserApproval:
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
      return publish(MonitoringStatus::unavailable(activationErrorText(answer.domain, answer.code, answer.description)));
  }
}

void RealNetworkFlowProvider::extensionDidActivate() {
  if (!wantsMonitoring_) return;
  extensionReady_ = true;
  publish(MonitoringStatus::of(Kind::enablingFilter));
  loadFilterConfiguration();
}

void RealNetworkFlowProvider::loadFilterConfiguration() {
  if (updatingPreferences_) return;
  updatingPreferences_ = true;
  services_.filter.load([weak = std::weak_ptr<RealNetworkFlowProvider*>(self_),
                         &main = services_.main](std::variant<FilterConfiguration, FilterError> loaded) {
    main.async([weak, loaded = std::move(loaded)]() mutable {
      if (auto self = weak.lock()) (*self)->configureFilter(std::move(loaded));
    });
  });
}

void RealNetworkFlowProvider::configureFilter(std::variant<FilterConfiguration, FilterError> loaded) {
  if (auto* error = std::get_if<FilterError>(&loaded)) {
    updatingPreferences_ = false;
    publish(MonitoringStatus::unavailable(
        fillPlaceholders(localizedText("无法读取 Content Filter 配置：%@"), {error->description})));
    return;
  }
  FilterConfiguration configuration = std::get<FilterConfiguration>(std::move(loaded));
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
    if (saved) connectToExtension();
    return;
  }
  if (saved) return loadFilterConfiguration();
  if (error) return failed();
  publish(MonitoringStatus::of(Kind::stopped));
}

void RealNetworkFlowProvider::stopMonitoring() {
  wantsMonitoring_ = false;
  intake_->setWantsMonitoring(false);
  stopFileReading();
  if (connection_) {
    // Cleared first, so this connection's own end finds nothing to do.
    ConnectionPtr old = std::move(connection_);
    connection_.reset();
    old->invalidate();
  }
  activationRequest_ = 0;
  extensionReady_ = false;
  loadFilterConfiguration();
}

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
  const std::weak_ptr<Connection> weakConnection = connection;
  const auto weakSelf = std::weak_ptr<RealNetworkFlowProvider*>(self_);
  nolt_shared::Queue& main = services_.main;
  const std::weak_ptr<FlowIntake> intake = intake_;
  nolt_platform::ipc::ConnectionHandlers handlers;
  // The reader thread only queues: flow events into the intake's bounded
  // queue, everything else as a task on the main thread.
  handlers.onOneWay = [intake](const std::shared_ptr<Connection>&, std::uint8_t method, std::string payload) {
    if (method != static_cast<std::uint8_t>(FlowAppMethod::receiveFlowEvent)) return;
    if (auto alive = intake.lock()) alive->enqueueFlowEvent(std::move(payload));
  };
  handlers.onCall = [](const std::shared_ptr<Connection>&, std::uint8_t, std::string, nolt_platform::ipc::Reply reply) {
    reply.send("");  // the application serves no calls
  };
  handlers.onEnded = [weakSelf, weakConnection, &main](const std::shared_ptr<Connection>&) {
    main.async([weakSelf, weakConnection] {
      if (auto self = weakSelf.lock()) (*self)->connectionEnded(weakConnection);
    });
  };
  connection_ = connection;
  connection->start(std::move(handlers));
  connection->call(static_cast<std::uint8_t>(FlowProviderMethod::registerClient), "",
                   [weakSelf, weakConnection, &main](nolt_shared::Result<std::string, nolt_platform::ipc::IpcError> r) {
                     main.async([weakSelf, weakConnection, r = std::move(r)]() mutable {
                       if (auto self = weakSelf.lock()) (*self)->registrationReplied(weakConnection, std::move(r));
                     });
                   });
}

void RealNetworkFlowProvider::registrationReplied(const std::weak_ptr<Connection>& connection,
                                                  nolt_shared::Result<std::string, nolt_platform::ipc::IpcError> reply) {
  auto current = connection.lock();
  if (!current || current != connection_ || !wantsMonitoring_) return;
  if (!reply) {
    connection_.reset();
    current->invalidate();
    return publish(MonitoringStatus::unavailable(
        fillPlaceholders(localizedText("无法连接网络采集扩展：%@"), {reply.error().message})));
  }
  if (nolt_shared::decodeBool(*reply).value_or(false)) return publish(MonitoringStatus::of(Kind::running));
  publish(unavailableWith("网络采集扩展拒绝了 App 注册。"));
}

void RealNetworkFlowProvider::connectionEnded(const std::weak_ptr<Connection>& connection) {
  auto current = connection.lock();
  if (!current || current != connection_ || !wantsMonitoring_) return;
  // The peer went away (a daemon that stopped or restarted): one unavailable.
  connection_.reset();
  current->invalidate();
  publish(unavailableWith("网络采集扩展连接中断。请重新开始监控。"));
}

}  // namespace nolt_app
