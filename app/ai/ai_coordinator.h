#pragma once

// The application's one AI state object, on the GUI thread. Core exchanges
// pass one at a time through a gate handed over first come, first served;
// each exchange carries the configuration generation it was started under
// and its answer is dropped when the generation moved on meanwhile. Every
// resumption (the gate, a core answer) is posted to the executor, never run
// inside the code that caused it.

#include <QObject>
#include <QPointer>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <variant>

#include "app/ai/ai_transport.h"
#include "app/ai/device_authentication.h"
#include "app/bridge/core_client_api.h"
#include "app/bridge/executor.h"
#include "app/viewmodel/ai_coordinating.h"

namespace nolt_app {

struct AiCancelled {
  bool operator==(const AiCancelled&) const = default;
};

// Any failure an AI operation can meet.
using AiFailure = std::variant<AppError, AiTransportError, AiCancelled>;
using AiQueryResult = nolt_shared::Result<nolt::v1::AiReply, AiFailure>;

using AiCoreRequest = std::variant<nolt::v1::AiCommand, nolt::v1::AiPrepareRequest, nolt::v1::AiIngestResponse>;

// The user text for a failure, in the interface language: by the core's
// code, a generic text for anything else.
std::string aiErrorText(const AiFailure& failure);

class AiCoordinator final : public QObject, public AiCoordinating {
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
                std::string defaultOrigin = aiDefaultServiceOrigin(), QObject* parent = nullptr);
  ~AiCoordinator() override;

  const nolt::v1::AiStatus& status() const { return status_; }
  const std::optional<std::string>& error() const { return error_; }
  const std::set<std::string>& runningIDs() const { return runningIDs_; }
  const std::optional<std::string>& testedEndpoint() const { return testedEndpoint_; }
  bool configuring() const { return configuring_; }
  const std::optional<std::string>& retirementMessage() const { return retirementMessage_; }
  bool networkSuspended() const { return networkSuspended_; }
  bool coreBusy() const { return coreBusy_; }

  // One core exchange under `generation`; `done` is posted.
  void query(AiCoreRequest request, std::uint64_t generation, std::stop_token stop, QueryDone done);
  // Answers true when the core accepted the configuration. No key keeps the
  // stored one.
  void configure(nolt::v1::AiConfiguration configuration, std::optional<std::string> apiKey,
                 std::function<void(bool)> done);
  void showError(const AiFailure& failure);

  // AiCoordinating
  std::uint64_t configurationGeneration() const override { return generation_; }
  std::uint64_t suspendNetworking() override;
  void resumeNetworking() override;
  void setError(std::optional<std::string> text) override;
  void clearRetirementMessage() override;
  void refresh() override;

 Q_SIGNALS:
  // Before-and-after is not kept: one signal after any published change.
  void changed();

 private:
  void acquireCore(std::function<void()> owned);
  void releaseCore();
  void exchange(const AiCoreRequest& request, AiCoreClient::Resume resume);
  void publishRunning();
  void post(std::function<void(AiCoordinator&)> work);

  AiCoreClient* core_;
  Executor& executor_;
  std::shared_ptr<AiTransport> transport_;
  SaveKey saveKey_;
  ReadKey readKey_;
  std::optional<std::string> clientVersion_;
  std::string defaultOrigin_;

  nolt::v1::AiStatus status_;
  std::optional<std::string> error_;
  std::set<std::string> runningIDs_;
  std::optional<std::string> testedEndpoint_;
  bool configuring_ = false;
  std::optional<std::string> retirementMessage_;

  std::uint64_t generation_ = 0;
  bool networkSuspended_ = false;
  bool coreBusy_ = false;
  std::deque<std::function<void()>> coreWaiters_;
  // Stopped on every pause: the tasks started under the old generation.
  std::stop_source tasks_;
};

}  // namespace nolt_app
