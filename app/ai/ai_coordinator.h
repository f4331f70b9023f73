#pragma once

// The application's one AI state object, on the GUI thread. Core exchanges
// pass one at a time through a gate handed over first come, first served;
// each exchange carries the configuration generation it was started under
// and its answer is dropped when the generation moved on meanwhile. Every
// resumption (the gate, a core answer) is posted to the executor, never run
// inside the code that caused it. The work with the default service (its job
// pump and the retirement) is its `AiRemoteJobs`.

#include <QObject>
#include <QPointer>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <variant>

#include "app/ai/ai_default_service.h"
#include "app/ai/ai_failure.h"
#include "app/ai/ai_remote_jobs.h"
#include "app/ai/ai_task.h"
#include "app/ai/ai_transport.h"
#include "app/ai/device_authentication.h"
#include "app/bridge/core_client_api.h"
#include "app/bridge/executor.h"
#include "app/viewmodel/ai_coordinating.h"
#include "app/viewmodel/ai_screen_model.h"

namespace nolt_app {

// The user text for a failure, in the interface language: by the core's
// code, a generic text for anything else.
std::string aiErrorText(const AiFailure& failure);

class AiCoordinator final : public AiScreenModel, public AiCoordinating, private AiRemoteOwner {
  Q_OBJECT

 public:
  using SaveKey = std::function<nolt_shared::Result<std::monostate, AiTransportError>(const std::string& key,
                                                                                      const std::string& account)>;
  using ReadKey =
      std::function<nolt_shared::Result<std::optional<std::string>, AiTransportError>(const std::string& account)>;
  using QueryDone = std::function<void(AiQueryResult)>;

  // `core` may be null (the core failed to open); it and `executor` outlive
  // the coordinator.
  AiCoordinator(AiCoreClient* core, Executor& executor, std::shared_ptr<AiTransport> transport, SaveKey saveKey,
                ReadKey readKey, std::optional<std::string> clientVersion, bool startTasks,
                std::string defaultOrigin = aiDefaultServiceOrigin(), AiRemoteCollaborators remote = {},
                QObject* parent = nullptr);
  ~AiCoordinator() override;

  const nolt::v1::AiStatus& status() const override { return status_; }
  const std::optional<std::string>& error() const override { return error_; }
  const std::set<std::string>& runningIDs() const override { return runningIDs_; }
  const std::optional<std::string>& testedEndpoint() const override { return testedEndpoint_; }
  bool configuring() const override { return configuring_; }
  const std::optional<std::string>& retirementMessage() const override { return retirementMessage_; }
  bool networkSuspended() const { return networkSuspended_; }
  bool coreBusy() const { return coreBusy_; }
  bool retiringDefaultService() const override { return retiringDefaultService_; }
  bool remotePumpRunning() const { return remoteJobs_.pumpRunning(); }
  const std::string& defaultOrigin() const override { return defaultOrigin_; }

  // One core exchange under `generation`; `done` is posted.
  void query(AiCoreRequest request, std::uint64_t generation, std::stop_token stop, QueryDone done);
  // Answers true when the core accepted the configuration. No key keeps the
  // stored one.
  void configure(nolt::v1::AiConfiguration configuration, std::optional<std::string> apiKey,
                 std::function<void(bool)> done) override;
  void showError(const AiFailure& failure) override;

  // Asks the core for a request of `purpose`; `done` gets it, or nothing when
  // AI is paused, reconfiguring, coreless or refused (shown when `showFailures`).
  void prepare(nolt::v1::AiPurpose purpose, std::optional<std::string> findingID, bool showFailures,
               std::function<void(std::optional<nolt::v1::AiPreparedRequest>)> done) override;
  // Starts sending a prepared request, or answers the send already running
  // for it; nothing when refused. The task's value: true when an assessment
  // came of it.
  std::optional<AiTask<bool>> send(const nolt::v1::AiPreparedRequest& prepared);
  // Stops a request wherever it is and tells the core.
  void cancel(const std::string& requestID) override;
  void clearHistory() override;
  void sendFeedback(const std::string& assessmentID, const std::string& value) override;
  // `done` gets the redacted sample bytes, or nothing.
  void exportSample(const std::string& assessmentID, std::function<void(std::optional<std::string>)> done) override;
  // Switches AI off and asks the default service to revoke this device;
  // `done(true)` only when the service confirmed it.
  void retireDefaultService(std::function<void(bool)> done) override;

  bool defaultServiceUsable() const override;
  void startRemotePumpIfNeeded();

  // AiCoordinating
  std::uint64_t configurationGeneration() const override { return generation_; }
  std::uint64_t suspendNetworking() override;
  void resumeNetworking() override;
  void setError(std::optional<std::string> text) override;
  void clearRetirementMessage() override;
  void refresh() override;
  AiScreenModel* screenModel() override { return this; }

  // AiScreenModel, beyond the members above
  void askStatus(std::stop_token stop, std::function<void()> done) override;
  void startSending(const nolt::v1::AiPreparedRequest& prepared) override { (void)send(prepared); }

 private:
  void acquireCore(std::function<void()> owned);
  void releaseCore();
  void exchange(const AiCoreRequest& request, AiCoreClient::Resume resume);
  void publishRunning() override;
  void post(std::function<void(AiCoordinator&)> work);
  template <typename T>
  AiTask<T> spawn(AiTask<T> task) {
    return task.start(executor_, this);
  }
  aiCall<AiQueryResult> ask(AiCoreRequest request, std::uint64_t generation, std::stop_token stop) override;
  aiCall<AiQueryResult> askCommand(nolt::v1::AiCommand command, std::uint64_t generation, std::stop_token stop);

  AiTask<AiDone> runScheduler();
  AiTask<AiDone> schedulerPass();
  AiTask<bool> runRequest(std::string id, std::string token, std::uint64_t generation,
                          nolt::v1::AiPreparedRequest prepared);
  AiTask<AiDone> endRequest(std::string id, bool cancelled, std::uint64_t generation);
  void finishRequest(const std::string& id, const std::string& token);
  void resumeRemoteWaiter(const std::string& id, bool result, const std::optional<std::string>& token);
  void suspendAfterFailure(const AiFailure& failure) override;
  void retirementEnded(std::optional<std::string> message) override;
  void settleRemoteWaiters();
  bool isPending(const std::string& id) const;
  bool hasAssessment(const std::string& id) const;
  AiTask<bool> waitForRemote(std::string id, std::string token, std::uint64_t generation, std::stop_token stop);

  AiCoreClient* core_;
  Executor& executor_;
  std::shared_ptr<AiTransport> transport_;
  SaveKey saveKey_;
  ReadKey readKey_;
  std::string defaultOrigin_;

  nolt::v1::AiStatus status_;
  std::optional<std::string> error_;
  std::set<std::string> runningIDs_;
  std::optional<std::string> testedEndpoint_;
  bool configuring_ = false;
  std::optional<std::string> retirementMessage_;
  bool retiringDefaultService_ = false;

  std::uint64_t generation_ = 0;
  bool networkSuspended_ = false;
  bool coreBusy_ = false;
  std::deque<std::function<void()>> coreWaiters_;
  // Stopped on every pause: the tasks started under the old generation.
  std::stop_source tasks_;

  AiTask<AiDone> scheduler_;
  std::map<std::string, AiTask<bool>> requests_;
  std::map<std::string, std::string> requestTokens_;
  struct RemoteWaiter {
    std::string token;
    std::function<void(bool)> resume;
  };
  std::map<std::string, RemoteWaiter> remoteWaiters_;
  AiRemoteJobs remoteJobs_;
};

}  // namespace nolt_app
