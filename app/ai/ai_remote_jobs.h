#pragma once

// The AI coordinator's work with the default service: the job pump, which
// registers this installation and carries the core's remote operations (submit,
// poll) to the service and their answers back, and the retirement, which
// switches AI off and asks the service to revoke this device. Every core
// exchange goes through the owner's gate under a configuration generation;
// work started under an old generation ends without touching anything.
//
// GUI thread only, like its owner, which outlives it; its tasks run on the
// owner's executor and end when the guard object is gone.

#include <QObject>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>

#include "app/ai/ai_default_service.h"
#include "app/ai/ai_failure.h"
#include "app/ai/ai_task.h"
#include "app/ai/device_authentication.h"
#include "app/bridge/executor.h"
#include "nolt/v1/ai.pb.h"

namespace nolt_app {

// Whether the core may hand a failed remote operation out again: service
// overload and server errors, time-outs and lost or failed connections.
bool isRetryableRemoteError(const AiFailure& failure);

// Whether the core still holds request `id` for the default service.
bool isRemotePending(const nolt::v1::AiStatus& status, const std::string& id);

// What the job pump and the retirement need beyond the core. Empty members
// take the defaults: no default service (its work fails), the system clock,
// and waits on the executor's continuous clock.
struct AiRemoteCollaborators {
  using MakeDefaultService = std::function<std::shared_ptr<AiDefaultServiceSending>(const AiInstallationMetadata&)>;
  using Clock = std::function<double()>;  // seconds since 1970
  // Waits `seconds` on a clock that counts through sleep; `done(false)` when
  // stopped first.
  using Sleep = std::function<void(double seconds, std::stop_token stop, std::function<void(bool elapsed)> done)>;
  MakeDefaultService makeDefaultService;
  Clock clock;
  Sleep sleep;
};

// What the jobs need of their owner, the coordinator.
class AiRemoteOwner {
 public:
  virtual const nolt::v1::AiStatus& status() const = 0;
  virtual std::uint64_t configurationGeneration() const = 0;
  virtual bool defaultServiceUsable() const = 0;
  // One core exchange under `generation`, through the owner's gate.
  virtual aiCall<AiQueryResult> ask(AiCoreRequest request, std::uint64_t generation, std::stop_token stop) = 0;
  virtual void showError(const AiFailure& failure) = 0;
  // Pauses networking after the core refused a result, and shows why.
  virtual void suspendAfterFailure(const AiFailure& failure) = 0;
  // The requests in flight changed (the pump ended, or dropped its
  // cancelled ones).
  virtual void publishRunning() = 0;
  // The retirement is over; `message` is its outcome for the user, nothing
  // when a newer generation overtook it.
  virtual void retirementEnded(std::optional<std::string> message) = 0;

 protected:
  ~AiRemoteOwner() = default;
};

class AiRemoteJobs {
 public:
  // `clientVersion` goes into the installation metadata; without it the
  // default service cannot be reached.
  AiRemoteJobs(AiRemoteOwner& owner, Executor& executor, QObject* guard, AiRemoteCollaborators collaborators,
               std::optional<std::string> clientVersion);

  bool pumpRunning() const { return pump_.valid(); }
  // Starts the pump when the default service is usable and the core holds
  // requests for it; wakes a sleeping pump so that it polls at once.
  void startPumpIfNeeded();
  // Drops request `id` from the pump's work and stops its operation.
  void cancel(const std::string& id);
  // Requests the pump has dropped but the core may still list.
  const std::set<std::string>& cancelledIDs() const { return cancelledIDs_; }
  // Stops the remote operations in flight (the pump then ends on its own).
  void stopOperations();
  // Stops everything and forgets the registered service: the generation
  // moved on.
  void reset();
  // Switches AI off and asks the default service to revoke this device;
  // `done(true)` only when the service confirmed it.
  void retire(std::uint64_t generation, std::function<void(bool)> done);

  // Waits `seconds` on the collaborators' sleep; false when stopped first.
  // The owner's leads scheduler waits with it too, on the same clock.
  AiTask<bool> waitFor(double seconds);

 private:
  template <typename T>
  AiTask<T> spawn(AiTask<T> task) {
    return task.start(executor_, guard_);
  }
  aiCall<AiQueryResult> askCommand(nolt::v1::AiCommand command, std::uint64_t generation, std::stop_token stop);
  nolt_shared::Result<AiInstallationMetadata, AiFailure> installationMetadata() const;

  AiTask<AiDone> runPump(std::uint64_t generation);
  // The pump's cycles; answers the failure that ends them, or nothing.
  AiTask<std::optional<AiFailure>> pumpCycles(std::uint64_t generation, std::shared_ptr<AiDefaultServiceSending> sender,
                                              std::stop_token stop);
  AiTask<AiDone> failPump(std::uint64_t generation, AiFailure cause, std::stop_token stop);
  void endPump(std::uint64_t generation);
  AiTask<AiDone> performOperation(nolt::v1::AiRemoteOperation operation,
                                  std::shared_ptr<AiDefaultServiceSending> sender, double horizon,
                                  std::uint64_t generation);
  AiTask<AiDone> sendResult(nolt::v1::AiCommand command, std::uint64_t generation, std::stop_token stop);
  AiTask<bool> runRetirement(std::uint64_t generation);
  AiTask<AiServiceResult<std::monostate>> retireWith(std::shared_ptr<AiDefaultServiceSending> sender);

  AiRemoteOwner& owner_;
  Executor& executor_;
  QObject* guard_;
  AiRemoteCollaborators collaborators_;
  std::optional<std::string> clientVersion_;

  AiTask<AiDone> pump_;
  AiTask<bool> sleep_;
  struct Operation {
    std::string operationID;
    AiTask<AiDone> task;
  };
  std::map<std::string, Operation> operations_;
  std::set<std::string> cancelledIDs_;
  AiTask<AiServiceResult<std::monostate>> retirement_;
  std::shared_ptr<AiDefaultServiceSending> defaultService_;
  std::optional<std::string> defaultInstallationID_;
};

}  // namespace nolt_app
