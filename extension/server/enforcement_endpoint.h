#pragma once

// What the IPC server asks of the enforcement policy store. The daemon
// connects the store; tests use a fake. Every call may block briefly (it
// runs on the store's queue) and must never call back into the server other
// than through FlowIPCServer::publishEnforcementReport.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nolt_extension {

class EnforcementEndpoint {
 public:
  virtual ~EnforcementEndpoint() = default;

  // The registered application's effective user, or nothing when none is
  // registered. Returns once the store has taken it.
  virtual void setUser(std::optional<std::uint32_t> user) = 0;
  // Answers a first-connection prompt or clears the history; false for
  // anything that does not apply.
  virtual bool handleControl(std::string_view bytes) = 0;
  // Decodes, installs and saves a policy; false when the policy is refused.
  virtual bool applyEnforcementPolicy(std::string bytes) = 0;
  // Sends a first report soon, without waiting.
  virtual void requestReport() = 0;
};

}  // namespace nolt_extension
