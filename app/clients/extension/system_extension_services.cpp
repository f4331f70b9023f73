/*
 * Starts the network filter daemon on request and opens the checked connection to it. An
 * activation runs from submit through the platform activator and back through activationAnswerOf,
 * which takes its user text from failureText, while the service manager's own words go to the log.
 * The connector works separately: it derives what the peer must be, then connects under that
 * policy, and turns to runsReplacedProgram just when no requirement can be had.
 */
#include "app/clients/extension/system_extension_services.h"

#include <unistd.h>

#include <array>
#include <string_view>

#include "app/model/ui_language.h"
#include "platform/log/log.h"
#include "shared/identity/peer_requirement.h"

namespace nolt_app {

namespace {

using Failure = nolt_platform::ServiceActivation::Failure;

// The Chinese sentence is also the key localizedText looks up, so changing one here needs its
// translation entry changed too. The language is the one set at the time of the call.
std::string failureText(Failure failure) {
  switch (failure) {
    case Failure::noServiceManager:
      return localizedText(
          "没有程序在它的套接字上应答，这台电脑上也没有 systemd 可以启动它。请在 Nolt 源代码目录中以你自己的身份执行 "
          "tools/run.sh 启动它。");
    case Failure::unitMissing:
      return localizedText("nolt-network-filter 服务没有安装。请在 Nolt 源代码目录中执行 tools/run.sh 安装并启动它。");
    case Failure::startRefused:
      return localizedText(
          "systemd 没有启动 nolt-network-filter 服务。执行 systemctl status nolt-network-filter 可以查看原因。");
    case Failure::servesAnotherUser:
      return localizedText(
          "它在为这台电脑上的另一位用户运行。请在 /etc/nolt/network-filter.conf 中把 socket_user 设为你的用户名，然后执行 "
          "tools/run.sh 重新启动它。");
    // Both leave the switch for the text below, so a failed outcome that names no cause is still
    // given one.
    case Failure::notAnswering:
    case Failure::none: break;
  }
  return localizedText("nolt-network-filter 服务已启动，但没有在它的套接字上应答。请稍后重试。");
}

}  // namespace

ActivationAnswer activationAnswerOf(const nolt_platform::ServiceActivation& a) {
  ActivationAnswer out;
  if (a.kind == nolt_platform::ServiceActivation::Kind::completed) {
    out.kind = ActivationAnswer::Kind::finished;
    out.result = ActivationAnswer::kCompleted;
    return out;
  }
  // Any kind other than completed is answered as a failure.
  out.kind = ActivationAnswer::Kind::failed;
  out.domain = a.domain;
  out.code = a.code;
  out.description = failureText(a.failure);
  return out;
}

DaemonExtensionActivator::DaemonExtensionActivator(SocketPath socketPath, std::string busAddress,
                                                   std::chrono::milliseconds answerWait)
    : socketPath_(std::move(socketPath)), activator_(kNetworkFilterUnit, std::move(busAddress), answerWait) {}

void DaemonExtensionActivator::submit(std::function<void(ActivationAnswer)> answer) {
  // The settings are read here, on the main thread, once per activation.
  const std::optional<std::string> path = socketPath_ ? socketPath_() : std::nullopt;
  // The path is captured by value, so the probe never calls back into the settings. Without a path
  // the probe reports silence, as if nobody listened.
  activator_.activate(
      [path] { return path ? nolt_platform::probeUnixSocket(*path) : nolt_platform::SocketProbe::silent; },
      [answer = std::move(answer)](nolt_platform::ServiceActivation a) {
        if (a.kind == nolt_platform::ServiceActivation::Kind::failed)
          nolt_platform::log(nolt_platform::LogLevel::error, "org.nolt", "RealNetworkFlowProvider",
                             "Network filter activation: " + a.description);
        answer(activationAnswerOf(a));
      });
}

bool runsReplacedProgram(pid_t pid) {
  // readlink adds no terminator and the view uses its returned length. A target longer than 4096
  // bytes is cut, loses its suffix and counts as not replaced.
  std::array<char, 4097> buffer{};
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size() - 1);
  // Linux appends the suffix once the file behind a running image is unlinked or renamed over. A
  // failed readlink returns -1 and gives false.
  return n > 0 && std::string_view(buffer.data(), static_cast<std::size_t>(n)).ends_with(" (deleted)");
}

// The returned connector keeps a reference to the runtime, which must outlive it.
ExtensionConnector systemConnector(nolt_platform::ipc::IpcRuntime& runtime) {
  return [&runtime](const std::string& socketPath)
             -> std::variant<std::shared_ptr<nolt_platform::ipc::Connection>, ConnectFailure> {
    // Read again at every attempt: nothing of the own identity is cached.
    const auto text = nolt_shared::peerCodeSigningRequirement(nolt_shared::kNetworkFilterIdentifier);
    const auto requirement = text ? nolt_shared::parsePeerRequirement(*text) : std::nullopt;
    if (!requirement) {
      // The old image is no longer the installed file, which the daemon checks too.
      if (runsReplacedProgram(::getpid()))
        return ConnectFailure{
            false, localizedText(
                       "Nolt 在这个窗口打开期间更新过了，这个窗口运行的仍是被替换的旧程序。请退出 Nolt 后重新打开。")};
      return ConnectFailure{true, ""};
    }
    nolt_platform::ipc::PeerPolicy policy;
    policy.allowedUids = {0};
    policy.requirement = *requirement;
    auto connection = nolt_platform::ipc::connectTo(runtime, socketPath, policy);
    // The IPC error is worded for the user here, so the caller receives finished text.
    if (!connection) return ConnectFailure{false, connectionErrorText(connection.error())};
    return *connection;
  };
}

}  // namespace nolt_app
