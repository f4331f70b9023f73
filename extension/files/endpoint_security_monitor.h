#pragma once

// Owns the one file-event client while a file session runs. start() and
// stop() take the monitor's lock themselves and hold it across the calls to
// the source; they are called from the file-session queue. Thread-safe.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "extension/files/ancestry_recorder.h"
#include "extension/files/endpoint_security_sink.h"
#include "nolt/macos/v1/macos.pb.h"
#include "platform/file_events/file_event_service.h"

namespace nolt_extension {

class EndpointSecurityMonitor {
 public:
  // The folders a user's session watches (see platform/file_events/user_places.h).
  using PlacesOf = std::function<std::vector<std::string>(std::uint32_t userID)>;

  // The folders of the window's store (of user `userID`, window `pid`).
  using OwnDataOf = std::function<std::vector<std::string>(std::uint32_t userID, std::int32_t pid)>;

  // Nothing in `ownDataOf`'s folders is reported; the source is told to
  // leave their files out, so that the window's own writes cost nothing.
  EndpointSecurityMonitor(nolt_platform::FileEventService& service, AncestryRecorder& ancestry,
                          PlacesOf placesOf = defaultPlacesOf(), OwnDataOf ownDataOf = defaultOwnDataOf());
  // The user's own folders and the shared places.
  static PlacesOf defaultPlacesOf();
  // The default store folder under the user's home and the folder of the
  // store the window holds open.
  static OwnDataOf defaultOwnDataOf();
  ~EndpointSecurityMonitor();
  EndpointSecurityMonitor(const EndpointSecurityMonitor&) = delete;
  EndpointSecurityMonitor& operator=(const EndpointSecurityMonitor&) = delete;

  // Stops whatever runs, then starts a client whose kept events of `userID`
  // (never of `excludedPID`) in `userID`'s places go to `deliver`. Returns
  // RUNNING, or the state that says why the client could not run (the log
  // says more).
  nolt::macos::v1::EndpointSecurityState start(std::uint32_t userID, std::int32_t excludedPID,
                                               EndpointSecuritySink::Deliver deliver);

  // Stops a running client; no effect when none runs.
  void stop();

  bool isRunning() const;

 private:
  void stopLocked();

  nolt_platform::FileEventService& service_;
  AncestryRecorder& ancestry_;
  const PlacesOf placesOf_;
  const OwnDataOf ownDataOf_;
  mutable std::mutex lock_;
  std::unique_ptr<nolt_platform::FileEventClient> client_;
  std::shared_ptr<EndpointSecuritySink> sink_;
};

}  // namespace nolt_extension
