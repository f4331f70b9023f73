#include "app/ai/ai_coordinator.h"

#include <utility>

#include "app/model/ui_language.h"

namespace nolt_app {

namespace {

constexpr std::uint32_t kSeedDailyCaseLimit = 20;
constexpr const char* kGenericError = "AI 请求失败。本机检测继续正常工作。";

struct CodeText {
  const char* code;
  const char* text;
};
constexpr CodeText kErrorTexts[] = {
    {"ai.service_unavailable", "Nolt AI 服务暂不可用，可以选择自己的 AI 服务。"},
    {"ai.disabled", "请先在设置中开启 AI 风险识别。"},
    {"ai.invalid_case", "没有可供 AI 分析的新证据。"},
    {"ai.catalog_unavailable", "AI 公共目录不可用，无法分析。本机检测继续正常工作；请重新安装有效版本。"},
    {"ai.budget", "今天的 AI 分析额度已用完。"},
    {"ai.expired", "请求已过期，请重新预览。"},
    {"ai.invalid_request", "请检查服务地址、模型 ID 和分析设置。"},
};

nolt_shared::Unexpected<AiFailure> failWith(AiFailure f) { return nolt_shared::err(std::move(f)); }

}  // namespace

std::string aiErrorText(const AiFailure& failure) {
  // Only a core failure has a dotted code; the rest match nothing.
  std::string code;
  if (const auto* app = std::get_if<AppError>(&failure)) code = errorCode(*app);
  for (const auto& entry : kErrorTexts)
    if (code == entry.code) return localizedText(entry.text);
  return localizedText(kGenericError);
}

AiCoordinator::AiCoordinator(AiCoreClient* core, Executor& executor, std::shared_ptr<AiTransport> transport,
                             SaveKey saveKey, ReadKey readKey, std::optional<std::string> clientVersion,
                             bool startTasks, std::string defaultOrigin, QObject* parent)
    : QObject(parent),
      core_(core),
      executor_(executor),
      transport_(std::move(transport)),
      saveKey_(std::move(saveKey)),
      readKey_(std::move(readKey)),
      clientVersion_(std::move(clientVersion)),
      defaultOrigin_(std::move(defaultOrigin)) {
  auto* seed = status_.mutable_configuration();
  seed->set_enabled(false);
  seed->set_provider(nolt::v1::AI_PROVIDER_NOLT);
  seed->set_endpoint(defaultOrigin_);
  seed->set_daily_case_limit(kSeedDailyCaseLimit);
  seed->set_daily_leads_enabled(true);
  if (startTasks) post([](AiCoordinator& self) { self.refresh(); });
}

AiCoordinator::~AiCoordinator() { tasks_.request_stop(); }

void AiCoordinator::post(std::function<void(AiCoordinator&)> work) {
  QPointer<AiCoordinator> self(this);
  executor_.post([self, work = std::move(work)] {
    if (self) work(*self);
  });
}

void AiCoordinator::acquireCore(std::function<void()> owned) {
  if (!coreBusy_) {
    coreBusy_ = true;
    post([owned = std::move(owned)](AiCoordinator&) { owned(); });
    return;
  }
  coreWaiters_.push_back(std::move(owned));
}

void AiCoordinator::releaseCore() {
  if (coreWaiters_.empty()) {
    coreBusy_ = false;
    return;
  }
  // Handed over directly: a newcomer cannot overtake the waiter.
  auto next = std::move(coreWaiters_.front());
  coreWaiters_.pop_front();
  post([next = std::move(next)](AiCoordinator&) { next(); });
}

void AiCoordinator::exchange(const AiCoreRequest& request, AiCoreClient::Resume resume) {
  std::visit(
      [&](const auto& message) {
        using T = std::decay_t<decltype(message)>;
        if constexpr (std::is_same_v<T, nolt::v1::AiCommand>) core_->aiCommand(message, std::move(resume));
        else if constexpr (std::is_same_v<T, nolt::v1::AiPrepareRequest>)
          core_->aiPrepareRequest(message, std::move(resume));
        else core_->aiIngestResponse(message, std::move(resume));
      },
      request);
}

void AiCoordinator::query(AiCoreRequest request, std::uint64_t generation, std::stop_token stop, QueryDone done) {
  QPointer<AiCoordinator> self(this);
  acquireCore([self, request = std::move(request), generation, stop, done = std::move(done)]() mutable {
    if (!self) return;  // gone: its waiters went with it
    auto finish = [self, done](AiQueryResult r) {
      self->releaseCore();
      self->post([done, r = std::move(r)](AiCoordinator&) mutable { done(std::move(r)); });
    };
    if (stop.stop_requested() || generation != self->generation_) return finish(failWith(AiCancelled{}));
    if (!self->core_) return finish(failWith(AiTransportError::invalidResponse));
    Executor& executor = self->executor_;
    self->exchange(request, [self, &executor, generation, stop, finish](AppResult<nolt::v1::AiReply> answer) {
      // The core answers on its own queue; the rest runs on ours.
      executor.post([self, generation, stop, finish, answer = std::move(answer)]() mutable {
        if (!self) return;
        if (!answer) return finish(failWith(std::move(answer).error()));
        if (stop.stop_requested() || generation != self->generation_) return finish(failWith(AiCancelled{}));
        if (!answer->has_status()) return finish(failWith(AiTransportError::invalidResponse));
        self->status_ = answer->status();
        if (answer->has_assessment() && answer->assessment().purpose() == nolt::v1::AI_PURPOSE_CONNECTION_TEST &&
            self->status_.configuration().provider() == nolt::v1::AI_PROVIDER_NOLT)
          self->testedEndpoint_ = self->defaultOrigin_;
        self->publishRunning();
        Q_EMIT self->changed();
        finish(std::move(*answer));
      });
    });
  });
}

void AiCoordinator::publishRunning() {
  // Requests in flight belong to the send path; without it only the
  // default service's pending ones could count, and that service is never
  // usable while the pump is not built.
  runningIDs_.clear();
}

void AiCoordinator::refresh() {
  const std::uint64_t generation = generation_;
  const std::stop_token stop = tasks_.get_token();
  nolt::v1::AiCommand command;
  command.set_status(true);
  query(command, generation, stop, [self = QPointer<AiCoordinator>(this), generation, stop](AiQueryResult r) {
    if (!self || r.ok()) return;
    if (generation == self->generation_ && !stop.stop_requested()) self->showError(r.error());
  });
}

void AiCoordinator::configure(nolt::v1::AiConfiguration configuration, std::optional<std::string> apiKey,
                              std::function<void(bool)> done) {
  if (configuring_) {
    post([done = std::move(done)](AiCoordinator&) { done(false); });
    return;
  }
  const nolt::v1::AiConfiguration previous = status_.configuration();
  const std::uint64_t generation = suspendNetworking();
  const std::stop_token stop = tasks_.get_token();
  configuring_ = true;
  testedEndpoint_.reset();
  Q_EMIT changed();

  nolt::v1::AiCommand command;
  *command.mutable_configure() = std::move(configuration);
  QPointer<AiCoordinator> self(this);
  auto fail = [self, generation, stop, done](const AiFailure& failure) {
    if (!self) return;
    if (generation == self->generation_ && !stop.stop_requested()) self->showError(failure);
    self->configuring_ = false;
    Q_EMIT self->changed();
    done(false);
  };
  query(command, generation, stop,
        [self, generation, stop, done, fail, previous, apiKey = std::move(apiKey)](AiQueryResult r) {
          if (!self) return;
          if (!r) return fail(r.error());
          const auto& answered = self->status_.configuration();
          if (apiKey && answered.provider() == nolt::v1::AI_PROVIDER_BYOS) {
            auto saved = self->saveKey_(*apiKey, answered.endpoint());
            if (!saved) {
              // Put the core back on the configuration the old key belongs to.
              nolt::v1::AiCommand undo;
              *undo.mutable_configure() = previous;
              const AiFailure failure = saved.error();
              self->query(undo, generation, stop, [fail, failure](AiQueryResult) { fail(failure); });
              return;
            }
          }
          if (generation != self->generation_ || stop.stop_requested()) {
            self->configuring_ = false;
            Q_EMIT self->changed();
            return done(false);
          }
          self->networkSuspended_ = false;
          self->error_.reset();
          self->retirementMessage_.reset();
          self->configuring_ = false;
          Q_EMIT self->changed();
          done(true);
        });
}

std::uint64_t AiCoordinator::suspendNetworking() {
  ++generation_;  // wraps; compared for equality only
  networkSuspended_ = true;
  tasks_.request_stop();
  tasks_ = std::stop_source();
  runningIDs_.clear();
  Q_EMIT changed();
  return generation_;
}

void AiCoordinator::resumeNetworking() {
  networkSuspended_ = false;
  Q_EMIT changed();
}

void AiCoordinator::showError(const AiFailure& failure) { setError(aiErrorText(failure)); }

void AiCoordinator::setError(std::optional<std::string> text) {
  error_ = std::move(text);
  Q_EMIT changed();
}

void AiCoordinator::clearRetirementMessage() {
  retirementMessage_.reset();
  Q_EMIT changed();
}

}  // namespace nolt_app
