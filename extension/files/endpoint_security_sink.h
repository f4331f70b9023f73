#pragma once

// Turns each file-event message into file observations of the application's
// own user, in the places where user files live and outside the product's own
// data, and reports program executions and exits to flow ancestry. One sink
// per monitor start. handle() runs on the source's delivery thread; the tests
// (static members) are pure and thread-safe.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "extension/files/ancestry_recorder.h"
#include "nolt/v1/observation.pb.h"
#include "platform/file_events/es_message.h"
#include "shared/base/uuid.h"

namespace nolt_extension {

class EndpointSecuritySink {
 public:
  using Deliver = std::function<void(const nolt::v1::ObservationEnvelope&)>;

  struct ProcessFacts {
    std::int32_t processID = 0;
    std::int32_t processVersion = 0;
    std::string executablePath;
    std::optional<std::string> signingIdentifier;
    std::optional<std::string> teamIdentifier;
    bool isPlatformBinary = false;
  };

  struct Draft {
    nolt::v1::FileEventKind kind = nolt::v1::FILE_EVENT_KIND_UNSPECIFIED;
    std::string path;
    std::optional<std::string> destinationPath;
    std::optional<std::uint64_t> fileSize;
    ProcessFacts process;
  };

  struct MonitoredFile {
    std::string path;
    std::optional<std::uint64_t> size;
  };

  // The longest text a token may hold.
  static constexpr std::size_t kMaxTextBytes = 16384;
  static constexpr const char* kCollectorVersion = "macos-es/0.2.0";

  using Places = std::vector<std::string>;
  // The places of a sink made without any: the home folders and shared
  // places of both systems.
  static const Places& defaultPlaces();

  // Reports only files under `places` (folder paths ending in "/"), none
  // under `ownFolders` (the folders of the window's store, wherever it is).
  EndpointSecuritySink(std::uint32_t userID, std::int32_t excludedPID, Deliver deliver, AncestryRecorder& ancestry,
                       nolt_shared::Uuid lineageSession, Places places = defaultPlaces(), Places ownFolders = {});

  // Handles one message (see the class comment).
  void handle(const nolt_platform::EsMessage& message);

  // Ends delivery: once it returns, deliver is never called again.
  void deactivate();

  const nolt_shared::Uuid& lineageSession() const { return lineageSession_; }

  // The sink's tests, each answering nothing when the value does not qualify.
  std::optional<ProcessFacts> processFacts(const nolt_platform::EsProcess& process) const;
  std::vector<Draft> drafts(const nolt_platform::EsMessage& message) const;
  static std::optional<MonitoredFile> monitoredFile(const nolt_platform::EsFile& file,
                                                    const Places& places = defaultPlaces());
  static std::optional<std::string> joinedPath(const nolt_platform::EsFile& dir, const nolt_platform::EsString& name);
  static bool isMonitoredPath(std::string_view path, const Places& places = defaultPlaces());
  static bool isOwnDataPath(std::string_view path);
  static std::optional<std::uint64_t> machTimeNanoseconds(std::uint64_t machTime);
  static nolt::v1::ObservationEnvelope makeObservation(const Draft& draft, std::int64_t wallMs,
                                                       std::uint64_t monotonicNs);

 private:
  void recordAncestry(const nolt_platform::EsMessage& message);
  bool inOwnFolder(std::string_view path) const;
  bool keptPath(std::string_view path) const;
  std::optional<MonitoredFile> keptFile(const nolt_platform::EsFile& file) const;

  const std::uint32_t userID_;
  const std::int32_t excludedPID_;
  const Deliver deliver_;
  AncestryRecorder& ancestry_;
  const nolt_shared::Uuid lineageSession_;
  const Places places_;
  const Places ownFolders_;
  std::mutex lock_;  // guards isActive_ and every call of deliver_
  bool isActive_ = true;
};

}  // namespace nolt_extension
