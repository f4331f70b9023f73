#pragma once

// The application's client of the inventory helper. The first call starts the
// helper (its path a parameter) with one end of a socket pair as descriptor
// 3 and nothing else inherited, and checks that the child runs the helper the
// requirement names; every call blocks its caller up to a time-out; any
// failure drops the connection, which ends the helper (its end of the socket
// closes; a helper that does not exit within 2 s is killed), so the next call
// starts a new one. Thread-safe: concurrent calls share one connection.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nolt/macos/v1/macos.pb.h"
#include "nolt/v1/local_api.pb.h"
#include "nolt/v1/observation.pb.h"
#include "schema/wire_limits.h"
#include "shared/base/result.h"
#include "shared/identity/peer_requirement.h"
#include "platform/inspector/helper_protocol.h"

namespace nolt_platform::ipc {
class Connection;
class IpcRuntime;
}  // namespace nolt_platform::ipc

namespace nolt_app {

inline constexpr std::chrono::milliseconds kInventoryCallTimeout{90'000};
inline constexpr std::chrono::milliseconds kFingerprintCallTimeout{5'000};
inline constexpr std::chrono::milliseconds kHelperExitGrace{2'000};
inline constexpr std::size_t kMaxFingerprintReplyBytes = nolt_wire::kMaxFingerprintReplyBytes;

enum class HelperFailure { unsignedPeer, connectionFailed, timedOut, invalidReply };

// "unsigned", "connection_failed", "timed_out", "invalid_reply".
std::string_view rawValue(HelperFailure failure);
std::optional<HelperFailure> helperFailureFromRaw(std::string_view raw);

struct HelperClientConfig {
  std::string helperPath;
  // Who the helper must be; nothing builds it from this program's own install
  // (no such install: every call fails with unsignedPeer).
  std::optional<nolt_shared::PeerRequirement> requirement;
  std::chrono::milliseconds inventoryTimeout = kInventoryCallTimeout;
  std::chrono::milliseconds fingerprintTimeout = kFingerprintCallTimeout;
  // The helper's whole environment ("NAME=value"); empty by default.
  std::vector<std::string> environment;
};

// The checks every reply passes before it is handed on: an inventory of 1 to
// 8 MiB that decodes and carries the section of `kind`; a fingerprint reply of
// at most 64 KiB with one digest (empty or 32 bytes) per path.
std::optional<nolt::v1::HostInventory> checkInventoryReply(std::string_view bytes, nolt_inspector::InventoryKind kind);
std::optional<nolt::macos::v1::BinaryFingerprintReply> checkFingerprintReply(std::string_view bytes, std::size_t paths);

// The requirement for the installed helper, built from this program's install.
std::optional<nolt_shared::PeerRequirement> installedHelperRequirement();

class InventoryHelperClient {
 public:
  explicit InventoryHelperClient(HelperClientConfig config);
  ~InventoryHelperClient();
  InventoryHelperClient(const InventoryHelperClient&) = delete;
  InventoryHelperClient& operator=(const InventoryHelperClient&) = delete;

  nolt_shared::Result<nolt::v1::HostInventory, HelperFailure> collectInventory(nolt_inspector::InventoryKind kind);

  // Nothing on any failure, and without a call for 0 or over 1,024 paths.
  std::optional<nolt::macos::v1::BinaryFingerprintReply> fingerprintExecutables(const std::vector<std::string>& paths,
                                                                                bool forceRead, bool includeIdentity);

  // Pins the executable's current identity into `scope`; false leaves it as it was.
  bool fingerprint(const std::string& executablePath, nolt::v1::BlockScope& scope);

  // Ends the connection and the helper.
  void dropConnection();

  // The pid of the running helper, 0 when none (for tests).
  pid_t helperPid() const;

 private:
  struct Helper;
  nolt_shared::Result<std::shared_ptr<Helper>, HelperFailure> openConnection();
  nolt_shared::Result<std::string, HelperFailure> invoke(std::uint8_t method, std::string payload,
                                                         std::chrono::milliseconds timeout);
  void drop(const std::shared_ptr<Helper>& only);

  const HelperClientConfig config_;
  std::unique_ptr<nolt_platform::ipc::IpcRuntime> runtime_;
  mutable std::mutex mutex_;  // guards helper_
  std::shared_ptr<Helper> helper_;
};

}  // namespace nolt_app
