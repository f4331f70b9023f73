#include "app/ai/ai_coordinator.h"

#include <QUrl>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "app/model/ui_language.h"
#include "shared/base/uuid.h"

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

constexpr const char* kNoCoreText = "AI 暂不可用";
constexpr const char* kServiceUnavailableText = "Nolt AI 服务暂不可用，可以选择自己的 AI 服务。";
constexpr const char* kRetiredText =
    "服务器已确认撤销此安装，清除所属访问、风险、结果及未完成任务的内容。撤销标记仍会保留；服务商副本和备份不保证立即删除。";
constexpr const char* kUnconfirmedText =
    "未能确认服务器删除，不能视为已删除。AI 联网已暂停；请恢复网络和本机服务后重试。不会自动创建新身份。";
constexpr const char* kNoIdentityText =
    "本机缺少可用的 Nolt 签名身份，无法申请删除。服务器删除尚未确认；如曾注册，请恢复原身份或联系 Nolt "
    "运营方。重复重试不会创建身份。AI 已关闭。";

constexpr double kLeadsPeriodSeconds = 600;
constexpr double kRemoteHorizonSeconds = 30;

// Prepare failures a leads pass keeps to itself: nothing new, budget used,
// AI off, default service away.
constexpr const char* kQuietLeadsCodes[] = {"ai.invalid_case", "ai.budget", "ai.disabled", "ai.service_unavailable"};
// Refused remote answers that are shown while the pump goes on.
constexpr const char* kShownRemoteCodes[] = {"ai.expired", "ai.invalid_request", "ai.invalid_response",
                                             "ai.remote_failed"};

nolt_shared::Unexpected<AiFailure> failWith(AiFailure f) { return nolt_shared::err(std::move(f)); }

std::string codeOf(const AiFailure& failure) {
  if (const auto* app = std::get_if<AppError>(&failure)) return errorCode(*app);
  return {};
}

template <std::size_t N>
bool codeIn(const AiFailure& failure, const char* const (&codes)[N]) {
  const std::string code = codeOf(failure);
  return std::any_of(std::begin(codes), std::end(codes), [&](const char* c) { return code == c; });
}

AiFailure failureOf(const AiSendError& e) {
  return std::visit([](const auto& v) -> AiFailure { return v; }, e);
}
AiFailure failureOf(const AiServiceFailure& e) {
  return std::visit([](const auto& v) -> AiFailure { return v; }, e);
}

bool isUrl(const std::string& text) {
  const QUrl url(QString::fromStdString(text), QUrl::StrictMode);
  return url.isValid() && !url.scheme().isEmpty() && !url.host().isEmpty();
}

std::string newToken() {
  auto uuid = nolt_shared::Uuid::new_v4();
  return uuid ? uuid->to_string() : std::string();
}

double systemNow() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// A wait on the executor's continuous clock that a stop ends at once.
void executorSleep(Executor& executor, double seconds, std::stop_token stop, std::function<void(bool)> done) {
  struct Wait {
    Executor* executor;
    std::function<void(bool)> done;
    Executor::TimerId id = 0;
    std::optional<std::stop_callback<std::function<void()>>> onStop;
    void fire(bool elapsed) {
      if (!done) return;
      std::exchange(done, {})(elapsed);
    }
  };
  auto wait = std::make_shared<Wait>();
  wait->executor = &executor;
  wait->done = std::move(done);
  const auto ns = std::chrono::nanoseconds(static_cast<std::int64_t>(std::max(0.0, seconds) * 1e9));
  wait->id = executor.after(ns, TimeBase::continuous, [wait] { wait->fire(true); });
  std::weak_ptr<Wait> weak = wait;
  // Posted, so the callback is never destroyed from inside itself.
  wait->onStop.emplace(stop, std::function<void()>([weak, &executor] {
                         executor.post([weak] {
                           if (auto w = weak.lock()) {
                             w->executor->cancel(w->id);
                             w->fire(false);
                           }
                         });
                       }));
}

}  // namespace

std::string aiErrorText(const AiFailure& failure) {
  // Only a core failure has a dotted code; the rest match nothing.
  const std::string code = codeOf(failure);
  for (const auto& entry : kErrorTexts)
    if (code == entry.code) return localizedText(entry.text);
  return localizedText(kGenericError);
}

bool isRetryableRemoteError(const AiFailure& failure) {
  if (const auto* service = std::get_if<AiDefaultServiceError>(&failure)) {
    if (service->kind != AiDefaultServiceError::Kind::httpStatus) return false;
    return service->status == 408 || service->status == 429 || (service->status >= 500 && service->status <= 599);
  }
  if (const auto* url = std::get_if<AiUrlError>(&failure))
    return url->kind != AiUrlError::Kind::cancelled && (url->kind == AiUrlError::Kind::timedOut || url->retryable);
  return false;
}

AiCoordinator::AiCoordinator(AiCoreClient* core, Executor& executor, std::shared_ptr<AiTransport> transport,
                             SaveKey saveKey, ReadKey readKey, std::optional<std::string> clientVersion,
                             bool startTasks, std::string defaultOrigin, AiRemoteCollaborators remote, QObject* parent)
    : AiScreenModel(parent),
      core_(core),
      executor_(executor),
      transport_(std::move(transport)),
      saveKey_(std::move(saveKey)),
      readKey_(std::move(readKey)),
      clientVersion_(std::move(clientVersion)),
      defaultOrigin_(std::move(defaultOrigin)),
      remote_(std::move(remote)) {
  if (!remote_.clock) remote_.clock = systemNow;
  if (!remote_.sleep)
    remote_.sleep = [&executor](double seconds, std::stop_token stop, std::function<void(bool)> done) {
      executorSleep(executor, seconds, std::move(stop), std::move(done));
    };
  auto* seed = status_.mutable_configuration();
  seed->set_enabled(false);
  seed->set_provider(nolt::v1::AI_PROVIDER_NOLT);
  seed->set_endpoint(defaultOrigin_);
  seed->set_daily_case_limit(kSeedDailyCaseLimit);
  seed->set_daily_leads_enabled(true);
  if (!startTasks) return;
  post([](AiCoordinator& self) { self.refresh(); });
  scheduler_ = spawn(runScheduler());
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
        self->settleRemoteWaiters();
        self->publishRunning();
        finish(std::move(*answer));
      });
    });
  });
}

void AiCoordinator::publishRunning() {
  runningIDs_.clear();
  for (const auto& entry : requests_) runningIDs_.insert(entry.first);
  if (defaultServiceUsable())
    for (const auto& id : status_.pending_remote_request_ids()) runningIDs_.insert(id);
  for (const auto& id : cancelledRemoteIDs_) runningIDs_.erase(id);
  Q_EMIT changed();
}

aiCall<AiQueryResult> AiCoordinator::ask(AiCoreRequest request, std::uint64_t generation, std::stop_token stop) {
  return aiCall<AiQueryResult>(
      [this, request = std::move(request), generation, stop](std::function<void(AiQueryResult)> resume) mutable {
        query(std::move(request), generation, stop, std::move(resume));
      });
}

aiCall<AiQueryResult> AiCoordinator::askCommand(nolt::v1::AiCommand command, std::uint64_t generation,
                                                std::stop_token stop) {
  return ask(AiCoreRequest(std::move(command)), generation, std::move(stop));
}

void AiCoordinator::refresh() {
  const std::uint64_t generation = generation_;
  const std::stop_token stop = tasks_.get_token();
  nolt::v1::AiCommand command;
  command.set_status(true);
  query(command, generation, stop, [self = QPointer<AiCoordinator>(this), generation, stop](AiQueryResult r) {
    if (!self) return;
    if (r.ok()) return self->startRemotePumpIfNeeded();
    if (generation == self->generation_ && !stop.stop_requested()) self->showError(r.error());
  });
}

void AiCoordinator::askStatus(std::stop_token stop, std::function<void()> done) {
  nolt::v1::AiCommand command;
  command.set_status(true);
  query(std::move(command), generation_, std::move(stop), [done = std::move(done)](AiQueryResult) {
    if (done) done();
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
  for (const auto& entry : requests_) entry.second.cancel();
  for (const auto& entry : remoteOperations_) entry.second.task.cancel();
  remotePump_.cancel();
  remoteSleep_.cancel();
  retirementTask_.cancel();
  remotePump_ = {};
  remoteSleep_ = {};
  retirementTask_ = {};
  std::vector<std::string> waiting;
  for (const auto& entry : remoteWaiters_) waiting.push_back(entry.first);
  for (const auto& id : waiting) resumeRemoteWaiter(id, false, std::nullopt);
  requests_.clear();
  requestTokens_.clear();
  remoteOperations_.clear();
  cancelledRemoteIDs_.clear();
  defaultService_.reset();
  defaultInstallationID_.reset();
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

// ---- The request lifecycle.

void AiCoordinator::prepare(nolt::v1::AiPurpose purpose, std::optional<std::string> findingID, bool showFailures,
                            std::function<void(std::optional<nolt::v1::AiPreparedRequest>)> done) {
  auto nothing = [this, done] { post([done](AiCoordinator&) { done(std::nullopt); }); };
  if (configuring_ || networkSuspended_) return nothing();
  if (!core_) {
    setError(localizedText(kNoCoreText));
    return nothing();
  }
  const std::uint64_t generation = generation_;
  const std::stop_token stop = tasks_.get_token();
  nolt::v1::AiPrepareRequest request;
  request.set_purpose(purpose);
  if (findingID) request.set_finding_id(*findingID);
  QPointer<AiCoordinator> self(this);
  query(request, generation, stop, [self, generation, stop, showFailures, done](AiQueryResult r) {
    if (!self) return;
    if (r) {
      self->setError(std::nullopt);
      if (r->has_prepared()) return done(r->prepared());
      return done(std::nullopt);
    }
    if (showFailures && generation == self->generation_ && !stop.stop_requested()) self->showError(r.error());
    done(std::nullopt);
  });
}

std::optional<AiTask<bool>> AiCoordinator::send(const nolt::v1::AiPreparedRequest& prepared) {
  if (configuring_ || networkSuspended_) return std::nullopt;
  const std::string id = prepared.request_id();
  if (auto running = requests_.find(id); running != requests_.end()) return running->second;
  const auto provider = prepared.provider();
  const bool admitted = provider == nolt::v1::AI_PROVIDER_BYOS ||
                        (provider == nolt::v1::AI_PROVIDER_NOLT && status_.default_service_ready());
  if (!admitted) {
    setError(localizedText(kServiceUnavailableText));
    post([id](AiCoordinator& self) { self.cancel(id); });
    return std::nullopt;
  }
  const std::string token = newToken();
  requestTokens_[id] = token;
  runningIDs_.insert(id);
  auto task = spawn(runRequest(id, token, generation_, prepared));
  requests_[id] = task;
  Q_EMIT changed();
  return task;
}

AiTask<bool> AiCoordinator::runRequest(std::string id, std::string token, std::uint64_t generation,
                                       nolt::v1::AiPreparedRequest prepared) {
  const std::stop_token stop = co_await aiStopToken();
  std::optional<AiFailure> failure;
  nolt::v1::AiCommand begin;
  begin.set_begin_send(id);
  auto begun = co_await askCommand(begin, generation, stop);
  if (!begun) {
    failure = begun.error();
  } else if (!begun->has_prepared() || begun->prepared().body() != prepared.body() ||
             begun->prepared().endpoint() != prepared.endpoint() ||
             begun->prepared().provider() != prepared.provider()) {
    failure = AiTransportError::invalidResponse;
  } else if (stop.stop_requested()) {
    failure = AiCancelled{};
  } else if (prepared.provider() == nolt::v1::AI_PROVIDER_NOLT) {
    if (!defaultServiceUsable()) {
      failure = AiDefaultServiceError{AiDefaultServiceError::Kind::invalidResponse};
    } else {
      // A cancelled send releases only its own waiter.
      std::stop_callback onCancel(stop, [this, id, token] {
        post([id, token](AiCoordinator& self) { self.resumeRemoteWaiter(id, false, token); });
      });
      const bool result = co_await waitForRemote(id, token, generation, stop);
      finishRequest(id, token);
      co_return result;
    }
  } else {
    auto key = readKey_ ? readKey_(prepared.endpoint())
                        : nolt_shared::Result<std::optional<std::string>, AiTransportError>(std::nullopt);
    if (!key) {
      failure = key.error();
    } else if (!isUrl(prepared.endpoint()) || !transport_) {
      failure = AiTransportError::invalidEndpoint;
    } else {
      auto cancelSend = std::make_shared<std::atomic<bool>>(false);
      std::stop_callback onStop(stop, [cancelSend] { cancelSend->store(true); });
      aiCall<AiSendResult> call([&](std::function<void(AiSendResult)> resume) {
        transport_->send(prepared.body(), prepared.endpoint(), *key, cancelSend, std::move(resume));
      });
      AiSendResult sent = co_await call;
      if (!sent) {
        failure = failureOf(sent.error());
      } else {
        nolt::v1::AiIngestResponse ingest;
        ingest.set_request_id(id);
        ingest.set_response(std::move(*sent));
        auto ingested = co_await ask(ingest, generation, stop);
        if (!ingested) {
          failure = ingested.error();
        } else {
          error_.reset();
          if (ingested->has_assessment() && ingested->assessment().purpose() == nolt::v1::AI_PURPOSE_CONNECTION_TEST)
            testedEndpoint_ = prepared.endpoint();
          Q_EMIT changed();
          finishRequest(id, token);
          co_return true;
        }
      }
    }
  }
  const auto owns = [&] {
    const auto it = requestTokens_.find(id);
    return generation == generation_ && it != requestTokens_.end() && it->second == token;
  };
  if (owns()) {
    const bool cancelled = stop.stop_requested();
    // Its own task, so that a cancelled send still reaches the core.
    co_await spawn(endRequest(id, cancelled, generation));
    if (!cancelled && generation == generation_ && !stop.stop_requested()) showError(*failure);
  }
  finishRequest(id, token);
  co_return false;
}

AiTask<AiDone> AiCoordinator::endRequest(std::string id, bool cancelled, std::uint64_t generation) {
  const std::stop_token stop = co_await aiStopToken();
  nolt::v1::AiCommand command;
  if (cancelled) command.set_cancel(id);
  else command.set_failed(id);
  auto outcome = co_await askCommand(command, generation, stop);
  static_cast<void>(outcome);  // neither reported nor retried
  co_return AiDone{};
}

void AiCoordinator::cancel(const std::string& id) {
  if (remotePump_.valid() && isPending(id)) cancelledRemoteIDs_.insert(id);
  if (auto it = requests_.find(id); it != requests_.end()) it->second.cancel();
  if (auto it = remoteOperations_.find(id); it != remoteOperations_.end()) it->second.task.cancel();
  remoteSleep_.cancel();
  resumeRemoteWaiter(id, false, std::nullopt);
  requests_.erase(id);
  requestTokens_.erase(id);
  publishRunning();
  const std::uint64_t generation = generation_;
  nolt::v1::AiCommand command;
  command.set_cancel(id);
  QPointer<AiCoordinator> self(this);
  query(command, generation, {}, [self, generation](AiQueryResult r) {
    if (self && !r && generation == self->generation_) self->suspendAfterFailure(r.error());
  });
}

void AiCoordinator::finishRequest(const std::string& id, const std::string& token) {
  const auto it = requestTokens_.find(id);
  if (it == requestTokens_.end() || it->second != token) return;
  requests_.erase(id);
  requestTokens_.erase(it);
  publishRunning();
}

bool AiCoordinator::defaultServiceUsable() const {
  if (networkSuspended_ || configuring_ || !status_.has_configuration()) return false;
  const auto& c = status_.configuration();
  return c.enabled() && c.provider() == nolt::v1::AI_PROVIDER_NOLT && status_.default_service_ready() &&
         c.endpoint() == defaultOrigin_;
}

void AiCoordinator::resumeRemoteWaiter(const std::string& id, bool result, const std::optional<std::string>& token) {
  const auto it = remoteWaiters_.find(id);
  if (it == remoteWaiters_.end() || (token && *token != it->second.token)) return;
  auto resume = std::move(it->second.resume);
  remoteWaiters_.erase(it);
  resume(result);
}

void AiCoordinator::suspendAfterFailure(const AiFailure& failure) {
  networkSuspended_ = true;
  for (const auto& entry : remoteOperations_) entry.second.task.cancel();
  std::vector<std::string> waiting;
  for (const auto& entry : remoteWaiters_) waiting.push_back(entry.first);
  for (const auto& id : waiting) resumeRemoteWaiter(id, false, std::nullopt);
  showError(failure);
}

bool AiCoordinator::isPending(const std::string& id) const {
  const auto& pending = status_.pending_remote_request_ids();
  return std::find(pending.begin(), pending.end(), id) != pending.end();
}

bool AiCoordinator::hasAssessment(const std::string& id) const {
  const auto& all = status_.assessments();
  return std::any_of(all.begin(), all.end(), [&](const auto& a) { return a.id() == id; });
}

void AiCoordinator::settleRemoteWaiters() {
  std::vector<std::string> waiting;
  for (const auto& entry : remoteWaiters_) waiting.push_back(entry.first);
  for (const auto& id : waiting)
    if (!isPending(id)) resumeRemoteWaiter(id, hasAssessment(id), std::nullopt);
}

// ---- History, feedback and samples.

void AiCoordinator::clearHistory() {
  const std::uint64_t generation = suspendNetworking();
  nolt::v1::AiCommand command;
  command.set_clear_history(true);
  QPointer<AiCoordinator> self(this);
  query(command, generation, tasks_.get_token(), [self, generation](AiQueryResult r) {
    if (!self) return;
    if (r) {
      self->networkSuspended_ = false;
      self->retirementMessage_.reset();
      Q_EMIT self->changed();
      return;
    }
    if (generation == self->generation_) self->showError(r.error());
  });
}

void AiCoordinator::sendFeedback(const std::string& assessmentID, const std::string& value) {
  nolt::v1::AiCommand command;
  command.mutable_feedback()->set_assessment_id(assessmentID);
  command.mutable_feedback()->set_value(value);
  QPointer<AiCoordinator> self(this);
  query(command, generation_, {}, [self](AiQueryResult r) {
    if (self && !r) self->showError(r.error());
  });
}

void AiCoordinator::exportSample(const std::string& assessmentID,
                                 std::function<void(std::optional<std::string>)> done) {
  nolt::v1::AiCommand command;
  command.set_export_sample(assessmentID);
  QPointer<AiCoordinator> self(this);
  query(command, generation_, {}, [self, done](AiQueryResult r) {
    if (!self) return;
    if (!r) {
      self->showError(r.error());
      return done(std::nullopt);
    }
    if (!r->has_exported_sample()) return done(std::nullopt);
    done(r->exported_sample());
  });
}

// ---- The daily leads scheduler.

AiTask<bool> AiCoordinator::waitFor(double seconds) {
  const std::stop_token stop = co_await aiStopToken();
  aiCall<bool> call(
      [this, seconds, stop](std::function<void(bool)> resume) { remote_.sleep(seconds, stop, std::move(resume)); });
  const bool elapsed = co_await call;
  co_return elapsed;
}

AiTask<AiDone> AiCoordinator::runScheduler() {
  const std::stop_token stop = co_await aiStopToken();
  while (!stop.stop_requested()) {
    co_await schedulerPass();
    co_await waitFor(kLeadsPeriodSeconds);  // a failed wait is ignored
  }
  co_return AiDone{};
}

AiTask<AiDone> AiCoordinator::schedulerPass() {
  const std::stop_token stop = co_await aiStopToken();
  {
    const std::uint64_t generation = generation_;
    nolt::v1::AiCommand command;
    command.set_status(true);
    auto refreshed = co_await askCommand(command, generation, tasks_.get_token());
    if (refreshed) startRemotePumpIfNeeded();
    else if (generation == generation_) showError(refreshed.error());
  }
  const auto& c = status_.configuration();
  if (!c.enabled() || !c.daily_leads_enabled() || status_.remaining_cases_today() == 0 || !runningIDs_.empty() ||
      configuring_ || networkSuspended_)
    co_return AiDone{};
  if (c.provider() != nolt::v1::AI_PROVIDER_BYOS && !status_.default_service_ready()) co_return AiDone{};
  const std::uint64_t generation = generation_;
  nolt::v1::AiPrepareRequest request;
  request.set_purpose(nolt::v1::AI_PURPOSE_LEADS);
  auto batch = co_await ask(request, generation, stop);
  if (!batch) {
    if (generation == generation_ && !stop.stop_requested() && !codeIn(batch.error(), kQuietLeadsCodes))
      showError(batch.error());
    co_return AiDone{};
  }
  for (const auto& prepared : batch->prepared_batch()) {
    if (generation != generation_ || stop.stop_requested() || configuring_) break;
    auto task = send(prepared);
    if (!task) break;
    if (!co_await *task) break;
  }
  co_return AiDone{};
}

// ---- The default-service job pump.

void AiCoordinator::startRemotePumpIfNeeded() {
  if (!defaultServiceUsable() || status_.pending_remote_request_ids().empty()) return;
  if (remotePump_.valid()) {
    remoteSleep_.cancel();  // wakes the pump so that it polls at once
    return;
  }
  remotePump_ = spawn(runRemotePump(generation_));
}

nolt_shared::Result<AiInstallationMetadata, AiFailure> AiCoordinator::installationMetadata() const {
  const AiDeviceAuthenticationError invalid{AiDeviceAuthenticationError::Kind::invalidRequest};
  if (!status_.has_installation_id() || status_.has_installation_id_error_code() || !clientVersion_)
    return failWith(invalid);
  auto metadata = AiInstallationMetadata::make(status_.installation_id(), *clientVersion_);
  if (!metadata) return failWith(metadata.error());
  return std::move(*metadata);
}

AiTask<bool> AiCoordinator::waitForRemote(std::string id, std::string token, std::uint64_t generation,
                                          std::stop_token stop) {
  if (generation == generation_ && !stop.stop_requested() && isPending(id)) {
    aiCall<bool> call([this, id, token](std::function<void(bool)> resume) {
      // A replaced waiter is not left hanging.
      if (remoteWaiters_.count(id)) resumeRemoteWaiter(id, false, std::nullopt);
      remoteWaiters_[id] = RemoteWaiter{token, std::move(resume)};
      startRemotePumpIfNeeded();
    });
    const bool result = co_await call;
    co_return result;
  }
  co_return generation == generation_ && !stop.stop_requested() && hasAssessment(id);
}

AiTask<AiDone> AiCoordinator::runRemotePump(std::uint64_t generation) {
  const std::stop_token stop = co_await aiStopToken();
  std::optional<AiFailure> failure;
  const auto current = [&] { return generation == generation_ && !stop.stop_requested(); };
  nolt::v1::AiCommand statusCommand;
  statusCommand.set_status(true);

  // Set-up: a registered sender for this installation.
  std::shared_ptr<AiDefaultServiceSending> sender;
  auto setup = co_await askCommand(statusCommand, generation, stop);
  if (!setup) {
    failure = setup.error();
  } else if (defaultServiceUsable() && !status_.pending_remote_request_ids().empty()) {
    auto metadata = installationMetadata();
    if (!metadata) {
      failure = metadata.error();
    } else if (!defaultService_) {
      auto fresh = remote_.makeDefaultService ? remote_.makeDefaultService(*metadata) : nullptr;
      if (!fresh) {
        failure = AiDefaultServiceError{AiDefaultServiceError::Kind::invalidResponse};
      } else {
        aiCall<AiServiceResult<std::monostate>> call([&](std::function<void(AiServiceResult<std::monostate>)> resume) {
          fresh->ensureRegistered(stop, std::move(resume));
        });
        auto registered = co_await call;
        if (!registered) failure = failureOf(registered.error());
        else if (current() && defaultServiceUsable()) {
          defaultService_ = fresh;
          defaultInstallationID_ = metadata->installationID;
          sender = fresh;
        }
      }
    } else if (!defaultInstallationID_ || *defaultInstallationID_ != metadata->installationID) {
      failure = AiDeviceAuthenticationError{AiDeviceAuthenticationError::Kind::invalidIdentity};
    } else {
      sender = defaultService_;
    }
  }
  if (!failure && sender) {
    auto cycles = co_await remotePumpCycles(generation, sender, stop);
    if (cycles) failure = std::move(cycles);
  }
  if (failure) co_await failRemotePump(generation, *failure, stop);
  endRemotePump(generation);
  co_return AiDone{};
}

AiTask<std::optional<AiFailure>> AiCoordinator::remotePumpCycles(std::uint64_t generation,
                                                                 std::shared_ptr<AiDefaultServiceSending> sender,
                                                                 std::stop_token stop) {
  const AiFailure protocolError = AiDefaultServiceError{AiDefaultServiceError::Kind::invalidResponse};
  const auto anyLeft = [this] {
    const auto& pending = status_.pending_remote_request_ids();
    return std::any_of(pending.begin(), pending.end(), [&](const auto& id) { return !cancelledRemoteIDs_.count(id); });
  };
  while (generation == generation_ && !stop.stop_requested() && defaultServiceUsable()) {
    nolt::v1::AiCommand statusCommand;
    statusCommand.set_status(true);
    auto polled = co_await askCommand(statusCommand, generation, stop);
    if (!polled) co_return polled.error();
    std::erase_if(cancelledRemoteIDs_, [this](const std::string& id) { return !isPending(id); });
    if (!defaultServiceUsable() || !anyLeft()) co_return std::nullopt;
    const double horizon = remote_.clock() + kRemoteHorizonSeconds;
    nolt::v1::AiCommand resume;
    resume.set_resume_remote(true);
    auto due = co_await askCommand(resume, generation, stop);
    if (!due) co_return due.error();
    if (!defaultServiceUsable()) co_return std::nullopt;
    if (!due->remote_operations().empty()) {
      std::vector<AiTask<AiDone>> started;
      bool twice = false;
      for (const auto& operation : due->remote_operations()) {
        if (cancelledRemoteIDs_.count(operation.request_id())) continue;
        if (remoteOperations_.count(operation.request_id())) {
          twice = true;  // those started keep running and report on their own
          break;
        }
        auto task = spawn(performRemoteOperation(operation, sender, horizon, generation));
        remoteOperations_[operation.request_id()] = RemoteOperation{operation.operation_id(), task};
        started.push_back(task);
      }
      if (twice) co_return protocolError;
      for (auto& task : started) co_await task;
      continue;
    }
    if (!anyLeft()) co_return std::nullopt;
    if (!status_.has_remote_wake_at_unix_ms()) co_return protocolError;
    const double delay = static_cast<double>(status_.remote_wake_at_unix_ms()) / 1000.0 - remote_.clock();
    if (!std::isfinite(delay) || delay <= 0) co_return protocolError;
    remoteSleep_ = spawn(waitFor(delay));
    AiTask<bool> sleeper = remoteSleep_;
    const bool elapsed = co_await sleeper;
    if (!elapsed && !(generation == generation_ && !stop.stop_requested() && defaultServiceUsable()))
      co_return AiFailure{AiCancelled{}};
    if (generation == generation_) remoteSleep_ = {};
  }
  co_return std::nullopt;
}

AiTask<AiDone> AiCoordinator::failRemotePump(std::uint64_t generation, AiFailure cause, std::stop_token stop) {
  const auto current = [&] { return generation == generation_ && !stop.stop_requested(); };
  if (!current()) co_return AiDone{};
  defaultService_.reset();
  defaultInstallationID_.reset();
  const std::vector<std::string> pending(status_.pending_remote_request_ids().begin(),
                                         status_.pending_remote_request_ids().end());
  for (const auto& id : pending) {
    nolt::v1::AiCommand failed;
    failed.set_failed(id);
    auto r = co_await askCommand(failed, generation, stop);
    if (!r) {
      if (current()) suspendAfterFailure(r.error());
      break;
    }
  }
  if (current()) showError(cause);
  co_return AiDone{};
}

void AiCoordinator::endRemotePump(std::uint64_t generation) {
  if (generation != generation_) return;
  remotePump_ = {};
  cancelledRemoteIDs_.clear();
  publishRunning();
  startRemotePumpIfNeeded();
}

AiTask<AiDone> AiCoordinator::performRemoteOperation(nolt::v1::AiRemoteOperation operation,
                                                     std::shared_ptr<AiDefaultServiceSending> sender, double horizon,
                                                     std::uint64_t generation) {
  const std::stop_token stop = co_await aiStopToken();
  const std::string id = operation.request_id();
  const auto current = [&] {
    return generation == generation_ && !stop.stop_requested() && !cancelledRemoteIDs_.count(id);
  };
  if (current() && defaultServiceUsable()) {
    const double deadline = std::min(static_cast<double>(operation.expires_at_unix_ms()) / 1000.0, horizon);
    using Body = AiServiceResult<std::string>;
    Body outcome =
        nolt_shared::err(AiServiceFailure{AiDefaultServiceError{AiDefaultServiceError::Kind::invalidResponse}});
    if (!(deadline > remote_.clock())) {
      outcome =
          nolt_shared::err(AiServiceFailure{AiUrlError{AiUrlError::Kind::timedOut, true, "the deadline has passed"}});
    } else if (operation.kind() == nolt::v1::AI_REMOTE_OPERATION_KIND_SUBMIT) {
      aiCall<Body> call([&](std::function<void(Body)> resume) {
        sender->createEvaluation(operation.body(), id, deadline, stop, std::move(resume));
      });
      outcome = co_await call;
    } else if (operation.kind() == nolt::v1::AI_REMOTE_OPERATION_KIND_POLL && operation.has_job_id()) {
      aiCall<Body> call([&](std::function<void(Body)> resume) {
        sender->pollEvaluation(operation.job_id(), deadline, stop, std::move(resume));
      });
      outcome = co_await call;
    }
    nolt::v1::AiCommand report;
    if (outcome && current() && defaultServiceUsable()) {
      auto* response = report.mutable_remote_response();
      response->set_request_id(id);
      response->set_operation_id(operation.operation_id());
      response->set_response(std::move(*outcome));
      co_await sendRemoteResult(report, generation, stop);
    } else if (!outcome && current()) {
      auto* failure = report.mutable_remote_failure();
      failure->set_request_id(id);
      failure->set_operation_id(operation.operation_id());
      failure->set_retryable(isRetryableRemoteError(failureOf(outcome.error())));
      co_await sendRemoteResult(report, generation, stop);
    }
  }
  if (auto it = remoteOperations_.find(id);
      it != remoteOperations_.end() && it->second.operationID == operation.operation_id())
    remoteOperations_.erase(it);
  co_return AiDone{};
}

AiTask<AiDone> AiCoordinator::sendRemoteResult(nolt::v1::AiCommand command, std::uint64_t generation,
                                               std::stop_token stop) {
  auto r = co_await askCommand(std::move(command), generation, stop);
  if (!r && generation == generation_ && !stop.stop_requested()) {
    if (codeIn(r.error(), kShownRemoteCodes)) showError(r.error());
    else suspendAfterFailure(r.error());
  }
  co_return AiDone{};
}

// ---- Retirement.

void AiCoordinator::retireDefaultService(std::function<void(bool)> done) {
  if (configuring_) {
    post([done = std::move(done)](AiCoordinator&) { done(false); });
    return;
  }
  const std::uint64_t generation = suspendNetworking();
  configuring_ = true;
  retiringDefaultService_ = true;
  retirementMessage_.reset();
  error_.reset();
  Q_EMIT changed();
  spawn(retire(generation)).then([done = std::move(done)](const bool& confirmed) { done(confirmed); });
}

AiTask<AiServiceResult<std::monostate>> AiCoordinator::retireWith(std::shared_ptr<AiDefaultServiceSending> sender) {
  const std::stop_token stop = co_await aiStopToken();
  aiCall<AiServiceResult<std::monostate>> call([&](std::function<void(AiServiceResult<std::monostate>)> resume) {
    sender->retireDevice(stop, std::move(resume));
  });
  auto result = co_await call;
  co_return result;
}

AiTask<bool> AiCoordinator::retire(std::uint64_t generation) {
  const std::stop_token stop = co_await aiStopToken();
  const AiFailure invalid = AiDeviceAuthenticationError{AiDeviceAuthenticationError::Kind::invalidRequest};
  std::optional<AiFailure> failure;
  nolt::v1::AiCommand off;
  *off.mutable_configure() = status_.configuration();
  off.mutable_configure()->set_enabled(false);
  auto answered = co_await askCommand(off, generation, stop);
  if (!answered) {
    failure = answered.error();
  } else if (answered->status().configuration().enabled()) {
    failure = invalid;
  } else {
    auto metadata = installationMetadata();
    std::shared_ptr<AiDefaultServiceSending> sender;
    if (!metadata) failure = invalid;
    else if (!(sender = remote_.makeDefaultService ? remote_.makeDefaultService(*metadata) : nullptr))
      failure = AiDefaultServiceError{AiDefaultServiceError::Kind::invalidResponse};
    else {
      retirementTask_ = spawn(retireWith(sender));
      auto task = retirementTask_;
      auto deleted = co_await task;
      if (!deleted) failure = failureOf(deleted.error());
    }
  }
  const bool current = generation == generation_ && !stop.stop_requested();
  if (current) {
    const auto* identity = failure ? std::get_if<AiDeviceAuthenticationError>(&*failure) : nullptr;
    const bool noIdentity = identity && (identity->kind == AiDeviceAuthenticationError::Kind::identityUnavailable ||
                                         identity->kind == AiDeviceAuthenticationError::Kind::invalidIdentity);
    retirementMessage_ = localizedText(!failure ? kRetiredText : noIdentity ? kNoIdentityText : kUnconfirmedText);
  }
  configuring_ = false;
  retiringDefaultService_ = false;
  if (generation == generation_) retirementTask_ = {};
  Q_EMIT changed();
  co_return current && !failure;
}

}  // namespace nolt_app
