#pragma once

// The daemon's saved filter setting and where the daemon serves, as the
// application's daemon client asks for them: the setting travels over a
// peer-checked connection of its own per request, and the socket path comes
// from the daemon's own settings file.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/clients/extension/real_network_flow_provider.h"
#include "shared/daemon_config/daemon_config.h"

namespace nolt_app {

// Reads and saves the filter's on/off setting with the daemon's setting call.
// The daemon keeps only that one bool; the rest of a loaded configuration is
// what the application itself fills in when it enables the filter.
class DaemonFilterManager final : public FilterManager {
 public:
  // Error codes of kFilterErrorDomain besides kFilterPermissionDenied.
  static constexpr long kUnreachable = 1;
  static constexpr long kBadReply = 2;
  static constexpr long kNotSaved = 3;

  // `socketPath` is asked at every request; nothing means not installed.
  DaemonFilterManager(ExtensionConnector connect, std::function<std::optional<std::string>()> socketPath);

  void load(std::function<void(std::variant<FilterConfiguration, FilterError>)> done) override;
  void save(FilterConfiguration configuration, std::function<void(std::optional<FilterError>)> done) override;

 private:
  // Sends one setting call; `done` gets the reply's saved value or the error.
  void exchange(std::string payload, std::function<void(std::variant<bool, FilterError>)> done);

  ExtensionConnector connect_;
  std::function<std::optional<std::string>()> socketPath_;
};

// The daemon as installed: its settings file names the socket.
class DaemonConfigInstallation final : public ExtensionInstallation {
 public:
  explicit DaemonConfigInstallation(std::string configPath = nolt_extension::kDefaultConfigPath)
      : configPath_(std::move(configPath)) {}

  bool present() override { return true; }
  // The file's socket_path, the default when the file is absent or names
  // none, and nothing when the file cannot be read or parsed.
  std::optional<std::string> serviceName() override;
  // Something accepts a connection on the socket (whoever it serves).
  bool answering() override;

 private:
  std::string configPath_;
};

// The reply of a setting call: whether it worked and the setting now saved.
struct FilterSettingReply {
  bool worked = false;
  bool saved = false;
};
std::optional<FilterSettingReply> decodeFilterSettingReply(std::string_view bytes);

}  // namespace nolt_app
