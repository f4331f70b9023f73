/*
 * Turns loading and saving the filter setting into one request each to the daemon, and finds the
 * daemon's socket through its settings file. Both load and save go through exchange, which asks
 * for the socket path, connects, sends the payload and reduces the two-byte reply to the saved
 * value or a FilterError. An empty payload reads the setting and a single encoded bool writes it.
 * The installation class works apart from this: it reads the path from the file and can probe
 * whether something listens there.
 */
#include "app/clients/extension/daemon_filter_services.h"

#include <fstream>
#include <iterator>
#include <memory>
#include <utility>

#include "app/model/ui_language.h"
#include "platform/extensions/daemon_activator.h"
#include "shared/protocol/flow_protocol.h"

namespace nolt_app {

namespace {
FilterError filterError(long code, std::string description) {
  return FilterError{kFilterErrorDomain, code, std::move(description)};
}
}  // namespace

// The first byte says whether the call worked, the second is the value now saved. The length is
// checked first, so both offsets exist and a longer reply is refused, not cut.
std::optional<FilterSettingReply> decodeFilterSettingReply(std::string_view bytes) {
  if (bytes.size() != 2) return std::nullopt;
  const auto worked = nolt_shared::decodeBool(bytes, 0);
  const auto saved = nolt_shared::decodeBool(bytes, 1);
  if (!worked || !saved) return std::nullopt;
  return FilterSettingReply{*worked, *saved};
}

DaemonFilterManager::DaemonFilterManager(ExtensionConnector connect,
                                         std::function<std::optional<std::string>()> socketPath)
    : connect_(std::move(connect)), socketPath_(std::move(socketPath)) {}

// `done` runs inside this call when there is no path or no connection, and otherwise from the
// reply callback, so callers must be ready for both.
void DaemonFilterManager::exchange(std::string payload, std::function<void(std::variant<bool, FilterError>)> done) {
  const auto path = socketPath_ ? socketPath_() : std::nullopt;
  if (!path || path->empty())
    return done(filterError(kUnreachable, localizedText("网络过滤服务的设置文件中没有套接字。")));
  auto made = connect_(*path);
  if (auto* failure = std::get_if<ConnectFailure>(&made)) {
    // A peer whose identity could not be checked gets the permission code, so callers can tell it
    // from a daemon that is merely out of reach.
    return done(
        filterError(failure->noIdentity ? kFilterPermissionDenied : kUnreachable,
                    failure->noIdentity ? localizedText("无法核验网络过滤服务的身份。") : failure->description));
  }
  auto connection = std::get<std::shared_ptr<nolt_platform::ipc::Connection>>(std::move(made));
  if (!connection) return done(filterError(kUnreachable, localizedText("网络过滤服务无法连接。")));
  connection->start({});
  // The reply holds the connection until it comes; the connection is ended
  // then, so nothing of it outlives the request.
  connection->call(static_cast<std::uint8_t>(nolt_shared::FilterSettingMethod::filterEnabled), std::move(payload),
                   [connection, done = std::move(done)](
                       nolt_shared::Result<std::string, nolt_platform::ipc::IpcError> reply) mutable {
                     // The connection is ended before `done` runs, so a callback that starts
                     // another request does not overlap with this one.
                     connection->invalidate();
                     connection.reset();
                     if (!reply) {
                       done(filterError(kUnreachable, connectionErrorText(reply.error())));
                     } else if (const auto decoded = decodeFilterSettingReply(*reply); !decoded) {
                       done(filterError(kBadReply, localizedText("网络过滤服务的应答无法读取。")));
                     } else if (!decoded->worked) {
                       done(filterError(kNotSaved, localizedText("网络过滤服务没能保存这项设置。")));
                     } else {
                       done(decoded->saved);
                     }
                   });
}

void DaemonFilterManager::load(std::function<void(std::variant<FilterConfiguration, FilterError>)> done) {
  exchange({}, [done = std::move(done)](std::variant<bool, FilterError> answer) {
    if (auto* error = std::get_if<FilterError>(&answer)) return done(std::move(*error));
    FilterConfiguration configuration;
    configuration.enabled = std::get<bool>(answer);
    done(std::move(configuration));
  });
}

void DaemonFilterManager::save(FilterConfiguration configuration,
                               std::function<void(std::optional<FilterError>)> done) {
  // Copied out because the reply can arrive after `configuration` is gone.
  const bool wanted = configuration.enabled;
  exchange(nolt_shared::encodeBool(wanted), [done = std::move(done), wanted](std::variant<bool, FilterError> answer) {
    if (auto* error = std::get_if<FilterError>(&answer)) return done(std::move(*error));
    // A yes that saved the other value is no save.
    if (std::get<bool>(answer) != wanted)
      return done(filterError(kNotSaved, localizedText("网络过滤服务保留了原来的设置。")));
    done(std::nullopt);
  });
}

std::optional<std::string> DaemonConfigInstallation::serviceName() {
  const std::string fallback = *nolt_extension::DaemonConfig{}.socketPath;
  std::ifstream in(configPath_, std::ios::binary);
  // A file this user may not read still leaves the default: the daemon is
  // checked as the peer, so the path alone cannot mislead the client.
  if (!in) return fallback;
  std::string text;
  // One byte more than the limit is asked for, so an oversized file shows itself: a file of
  // exactly kMaxConfigBytes passes, while one byte more fills the buffer and is refused.
  text.resize(nolt_extension::kMaxConfigBytes + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  // Reading a shorter file sets the eof and fail bits, which is normal here; only bad() means a
  // real read error.
  if (in.bad() || text.size() > nolt_extension::kMaxConfigBytes) return std::nullopt;
  auto config = nolt_extension::parseDaemonConfig(text);
  if (!config) return std::nullopt;
  return config->socketPath ? config->socketPath : fallback;
}

bool DaemonConfigInstallation::answering() {
  const auto path = serviceName();
  // Any probe result but silent counts as answering; with no usable path nothing is probed.
  return path && nolt_platform::probeUnixSocket(*path) != nolt_platform::SocketProbe::silent;
}

}  // namespace nolt_app
