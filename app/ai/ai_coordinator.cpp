/*
 * Carries AI requests from preparation to their end and keeps the state the screen shows. Every
 * exchange goes through query(), which holds the core gate, replaces `status_` with the answer's
 * status, wakes remote waiters and republishes the running ids. send() starts runRequest(), which
 * announces the send to the core and then either calls the transport and ingests its response, or
 * waits for the default service's job to settle. A pause through suspendNetworking() raises
 * `generation_`, and work begun earlier compares its own copy after each suspension to learn that
 * it is stale.
 */
#include "app/ai/ai_coordinator.h"

#include <QUrl>
#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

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
// Matched by exact code, before aiErrorText() looks at HTTP or connection failures; a code without
// an entry here falls through to those and at last to the generic text.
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
constexpr double kLeadsPeriodSeconds = 600;

// Prepare failures a leads pass keeps to itself: nothing new, budget used,
// AI off, default service away.
constexpr const char* kQuietLeadsCodes[] = {"ai.invalid_case", "ai.budget", "ai.disabled", "ai.service_unavailable"};

nolt_shared::Unexpected<AiFailure> failWith(AiFailure f) { return nolt_shared::err(std::move(f)); }

AiFailure failureOf(const AiSendError& e) {
  return std::visit([](const auto& v) -> AiFailure { return v; }, e);
}

// Strict parsing alone would accept a relative reference: "example.com/v1" parses but has no
// scheme, so it is refused, as is an address without a host.
bool isUrl(const std::string& text) {
  const QUrl url(QString::fromStdString(text), QUrl::StrictMode);
  return url.isValid() && !url.scheme().isEmpty() && !url.host().isEmpty();
}

// Marks one run of a send. The same request id can be sent again after a cancel, and the token
// keeps the older run from clearing the newer run's entries.
std::string newToken() {
  auto uuid = nolt_shared::Uuid::new_v4();
  return uuid ? uuid->to_string() : std::string();
}

}  // namespace

std::string aiErrorText(const AiFailure& failure) {
  // Only a core failure has a dotted code; the rest match nothing.
  const std::string code = aiFailureCode(failure);
  for (const auto& entry : kErrorTexts)
    if (code == entry.code) return localizedText(entry.text);
  // What the service or the network did, named in the interface language.
  const auto httpText = [](long status) {
    // The status takes the place of %@, so 503 reads "HTTP 503" in the text.
    return fillPlaceholders(localizedText("AI 服务返回了 HTTP %@。本机检测继续正常工作。"),
                            {static_cast<std::int64_t>(status)});
  };
  if (const auto* http = std::get_if<AiHttpStatus>(&failure)) return httpText(http->status);
  if (const auto* service = std::get_if<AiDefaultServiceError>(&failure);
      service && service->kind == AiDefaultServiceError::Kind::httpStatus)
    return httpText(service->status);
  if (const auto* url = std::get_if<AiUrlError>(&failure)) {
    switch (url->kind) {
      case AiUrlError::Kind::timedOut: return localizedText("AI 服务没有及时应答。本机检测继续正常工作。");
      case AiUrlError::Kind::cannotConnect: return localizedText("无法连接 AI 服务。本机检测继续正常工作。");
      // No text of its own: it leaves the switch and gets the generic one.
      case AiUrlError::Kind::cancelled: break;
      case AiUrlError::Kind::other:
        return localizedText("与 AI 服务的连接失败（例如证书无法验证）。本机检测继续正常工作。");
    }
  }
  return localizedText(kGenericError);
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
      defaultOrigin_(std::move(defaultOrigin)),
      remoteJobs_(*this, executor, this, std::move(remote), std::move(clientVersion)) {
  // Stands in until the first answer from the core, which replaces `status_` as a whole, this
  // configuration included.
  auto* seed = status_.mutable_configuration();
  seed->set_enabled(false);
  seed->set_provider(nolt::v1::AI_PROVIDER_NOLT);
  seed->set_endpoint(defaultOrigin_);
  seed->set_daily_case_limit(kSeedDailyCaseLimit);
  seed->set_daily_leads_enabled(true);
  if (!startTasks) return;
  // Posted, so the first query starts after construction has finished.
  post([](AiCoordinator& self) { self.refresh(); });
  scheduler_ = spawn(runScheduler());
}

// Stops the exchanges that carry the `tasks_` token. Work already posted finds its QPointer empty
// and does nothing, so callbacks still waiting are dropped without an answer.
AiCoordinator::~AiCoordinator() { tasks_.request_stop(); }

void AiCoordinator::post(std::function<void(AiCoordinator&)> work) {
  QPointer<AiCoordinator> self(this);
  executor_.post([self, work = std::move(work)] {
    if (self) work(*self);
  });
}

// `owned` runs with the gate held and must lead to one releaseCore(), or later exchanges wait
// forever. With A running and B and C queued, A's release starts B and B's release starts C;
// `coreBusy_` stays true throughout and falls only when the queue is empty.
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
        // The variant's type picks the core call; whatever is neither a command nor a prepare
        // request goes out as an ingest.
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
    // Every way out below goes through here while the coordinator lives. The gate is released
    // first and `done` is posted, so `done` may start another query without waiting on its own
    // exchange.
    auto finish = [self, done](AiQueryResult r) {
      self->releaseCore();
      self->post([done, r = std::move(r)](AiCoordinator&) mutable { done(std::move(r)); });
    };
    // Checked after the wait for the gate too: a pause may have come while this exchange was
    // queued, and then the core is not asked at all.
    if (stop.stop_requested() || generation != self->generation_) return finish(failWith(AiCancelled{}));
    if (!self->core_) return finish(failWith(AiTransportError::invalidResponse));
    // Taken out now because the core's answer may arrive on another thread, where `self` must not
    // be touched; it is looked at again only inside the posted part.
    Executor& executor = self->executor_;
    self->exchange(request, [self, &executor, generation, stop, finish](AppResult<nolt::v1::AiReply> answer) {
      // The core answers on its own queue; the rest runs on ours.
      executor.post([self, generation, stop, finish, answer = std::move(answer)]() mutable {
        if (!self) return;
        if (!answer) return finish(failWith(std::move(answer).error()));
        // Comes before `status_` is written, so an answer from before a pause cannot overwrite
        // newer state.
        if (stop.stop_requested() || generation != self->generation_) return finish(failWith(AiCancelled{}));
        if (!answer->has_status()) return finish(failWith(AiTransportError::invalidResponse));
        // The order matters: waiters are settled and running ids rebuilt from the new status, and
        // the caller hears last, when the state already agrees with its answer.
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
  // Rebuilt from nothing on each call: local sends, plus the jobs the core lists as pending while
  // the default service is usable. Cancelled ids are taken out last, since the core may still list
  // them until it has handled the cancel.
  runningIDs_.clear();
  for (const auto& entry : requests_) runningIDs_.insert(entry.first);
  if (defaultServiceUsable())
    for (const auto& id : status_.pending_remote_request_ids()) runningIDs_.insert(id);
  for (const auto& id : remoteJobs_.cancelledIDs()) runningIDs_.erase(id);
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
  // Captured at the start, so that a failure from before a pause is not shown over the state that
  // followed it.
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
  // `done` is called after a failure as well; it learns that the exchange ended, not how.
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
  // A copy, because the answer to the query below replaces `status_`, and a failed key save needs
  // the old configuration back.
  const nolt::v1::AiConfiguration previous = status_.configuration();
  const std::uint64_t generation = suspendNetworking();
  // Taken after suspendNetworking(), which swaps `tasks_`; a token fetched before it would already
  // be stopped and the query would end as cancelled.
  const std::stop_token stop = tasks_.get_token();
  configuring_ = true;
  testedEndpoint_.reset();
  Q_EMIT changed();

  nolt::v1::AiCommand command;
  *command.mutable_configure() = std::move(configuration);
  QPointer<AiCoordinator> self(this);
  // Leaves `networkSuspended_` set: after a failed change prepare() and send() keep refusing until
  // something lifts the pause, such as a later configure() that succeeds.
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
          // The key is stored only once the core has accepted the configuration, and under the
          // endpoint the core answered with, not the one that was passed in.
          if (apiKey && answered.provider() == nolt::v1::AI_PROVIDER_BYOS) {
            auto saved = self->saveKey_(*apiKey, answered.endpoint());
            if (!saved) {
              // Put the core back on the configuration the old key belongs to.
              nolt::v1::AiCommand undo;
              *undo.mutable_configure() = previous;
              const AiFailure failure = saved.error();
              // The outcome of the undo is ignored; the user hears why the key could not be saved.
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
  // Raised before anything is stopped, so whatever the steps below wake already sees itself as
  // stale.
  ++generation_;  // wraps; compared for equality only
  networkSuspended_ = true;
  tasks_.request_stop();
  // A stop source cannot be rearmed, so work started after the pause needs a new one.
  tasks_ = std::stop_source();
  for (const auto& entry : requests_) entry.second.cancel();
  remoteJobs_.reset();
  std::vector<std::string> waiting;
  // Ids are copied first because resumeRemoteWaiter() erases from the map this loop walks.
  for (const auto& entry : remoteWaiters_) waiting.push_back(entry.first);
  for (const auto& id : waiting) resumeRemoteWaiter(id, false, std::nullopt);
  requests_.clear();
  // Without its token an old run's finishRequest() does nothing, so it cannot disturb sends begun
  // after the pause.
  requestTokens_.clear();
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
  // Posted, so `done` never runs inside prepare() on a refusal, just as on the query path.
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
      // A success without a prepared request is not an error: `done` gets nothing and no message
      // is shown.
      return done(std::nullopt);
    }
    if (showFailures && generation == self->generation_ && !stop.stop_requested()) self->showError(r.error());
    done(std::nullopt);
  });
}

std::optional<AiTask<bool>> AiCoordinator::send(const nolt::v1::AiPreparedRequest& prepared) {
  if (configuring_ || networkSuspended_) return std::nullopt;
  const std::string id = prepared.request_id();
  // A second send of a running id shares the first one's task, so the request goes out once and
  // both callers see the same result.
  if (auto running = requests_.find(id); running != requests_.end()) return running->second;
  const auto provider = prepared.provider();
  const bool admitted = provider == nolt::v1::AI_PROVIDER_BYOS ||
                        (provider == nolt::v1::AI_PROVIDER_NOLT && status_.default_service_ready());
  if (!admitted) {
    setError(localizedText(kServiceUnavailableText));
    // The core prepared this request and is told that it will not be sent. Posted, so the caller
    // has its refusal before cancel() changes state.
    post([id](AiCoordinator& self) { self.cancel(id); });
    return std::nullopt;
  }
  const std::string token = newToken();
  // Token and running mark are set before the task is started, because the run recognises itself
  // by the token when it ends.
  requestTokens_[id] = token;
  runningIDs_.insert(id);
  auto task = spawn(runRequest(id, token, generation_, prepared));
  requests_[id] = task;
  Q_EMIT changed();
  return task;
}

// The parameters are taken by value because they must live in the coroutine's frame across its
// suspensions; the caller's request may be gone by then.
AiTask<bool> AiCoordinator::runRequest(std::string id, std::string token, std::uint64_t generation,
                                       nolt::v1::AiPreparedRequest prepared) {
  const std::stop_token stop = co_await aiStopToken();
  std::optional<AiFailure> failure;
  nolt::v1::AiCommand begin;
  begin.set_begin_send(id);
  auto begun = co_await askCommand(begin, generation, stop);
  // The core must repeat the body, endpoint and provider that were prepared. Any difference ends
  // the run before anything leaves the machine.
  if (!begun) {
    failure = begun.error();
  } else if (!begun->has_prepared() || begun->prepared().body() != prepared.body() ||
             begun->prepared().endpoint() != prepared.endpoint() ||
             begun->prepared().provider() != prepared.provider()) {
    failure = AiTransportError::invalidResponse;
  } else if (stop.stop_requested()) {
    failure = AiCancelled{};
  } else if (prepared.provider() == nolt::v1::AI_PROVIDER_NOLT) {
    // Asked again although send() checked readiness: the begin exchange suspended the run, and the
    // status may have changed meanwhile.
    if (!defaultServiceUsable()) {
      failure = AiDefaultServiceError{AiDefaultServiceError::Kind::invalidResponse};
    } else {
      // A cancelled send releases only its own waiter.
      std::stop_callback onCancel(stop, [this, id, token] {
        post([id, token](AiCoordinator& self) { self.resumeRemoteWaiter(id, false, token); });
      });
      const bool result = co_await waitForRemote(id, token, generation, stop);
      // The waiter's result is final here, so neither endRequest() nor an error text follows, even
      // when it is false.
      finishRequest(id, token);
      co_return result;
    }
  } else {
    // Without a reader the lookup counts as a success with no key, and the transport is called
    // with an empty optional. A reader's failure ends the run instead.
    auto key = readKey_ ? readKey_(prepared.endpoint())
                        : nolt_shared::Result<std::optional<std::string>, AiTransportError>(std::nullopt);
    if (!key) {
      failure = key.error();
    } else if (!isUrl(prepared.endpoint()) || !transport_) {
      failure = AiTransportError::invalidEndpoint;
    } else {
      // The transport polls a flag rather than a stop token. It is shared, so it stays valid for
      // whichever side lets go of it last.
      auto cancelSend = std::make_shared<std::atomic<bool>>(false);
      std::stop_callback onStop(stop, [cancelSend] { cancelSend->store(true); });
      // Capturing by reference works because these locals stay in the suspended coroutine's frame
      // until the call has answered.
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
  // False once cancel() or suspendNetworking() has removed the token, or a newer run has replaced
  // it; this run then neither tells the core nor shows an error.
  const auto owns = [&] {
    const auto it = requestTokens_.find(id);
    return generation == generation_ && it != requestTokens_.end() && it->second == token;
  };
  if (owns()) {
    const bool cancelled = stop.stop_requested();
    // Its own task, so that a cancelled send still reaches the core.
    co_await spawn(endRequest(id, cancelled, generation));
    // The generation is compared again because ending the request suspended the run. Each path
    // that reaches this point has set `failure`.
    if (!cancelled && generation == generation_ && !stop.stop_requested()) showError(*failure);
  }
  finishRequest(id, token);
  co_return false;
}

AiTask<AiDone> AiCoordinator::endRequest(std::string id, bool cancelled, std::uint64_t generation) {
  // The token of this task, not of the run that ended; the run's own is already stopped after a
  // cancel, and query() would drop the command.
  const std::stop_token stop = co_await aiStopToken();
  nolt::v1::AiCommand command;
  if (cancelled) command.set_cancel(id);
  else command.set_failed(id);
  auto outcome = co_await askCommand(command, generation, stop);
  static_cast<void>(outcome);  // neither reported nor retried
  co_return AiDone{};
}

void AiCoordinator::cancel(const std::string& id) {
  // Marked as cancelled first, so that publishRunning() below leaves the id out even while the
  // core still lists it as pending.
  remoteJobs_.cancel(id);
  if (auto it = requests_.find(id); it != requests_.end()) it->second.cancel();
  resumeRemoteWaiter(id, false, std::nullopt);
  requests_.erase(id);
  // With the token gone the stopped run skips its own endRequest(), so the cancel sent below is
  // the one the core gets.
  requestTokens_.erase(id);
  publishRunning();
  const std::uint64_t generation = generation_;
  nolt::v1::AiCommand command;
  command.set_cancel(id);
  QPointer<AiCoordinator> self(this);
  // The empty token means that no stop request can drop this command, though a generation change
  // still does. If the core cannot take the cancel, networking is suspended rather than only an
  // error shown.
  query(command, generation, {}, [self, generation](AiQueryResult r) {
    if (self && !r && generation == self->generation_) self->suspendAfterFailure(r.error());
  });
}

void AiCoordinator::finishRequest(const std::string& id, const std::string& token) {
  const auto it = requestTokens_.find(id);
  // If x is cancelled and sent again, the first run ends holding the old token, finds the new one
  // under x and leaves the second run's entries alone.
  if (it == requestTokens_.end() || it->second != token) return;
  requests_.erase(id);
  requestTokens_.erase(it);
  publishRunning();
}

bool AiCoordinator::defaultServiceUsable() const {
  // Stricter than the readiness check in send(): the configuration must also be enabled, not in
  // the middle of a change, and point at exactly `defaultOrigin_`.
  if (networkSuspended_ || configuring_ || !status_.has_configuration()) return false;
  const auto& c = status_.configuration();
  return c.enabled() && c.provider() == nolt::v1::AI_PROVIDER_NOLT && status_.default_service_ready() &&
         c.endpoint() == defaultOrigin_;
}

void AiCoordinator::resumeRemoteWaiter(const std::string& id, bool result, const std::optional<std::string>& token) {
  const auto it = remoteWaiters_.find(id);
  // No token means any waiter under the id; a given token must match, so a late cancel cannot wake
  // the waiter of a newer run.
  if (it == remoteWaiters_.end() || (token && *token != it->second.token)) return;
  auto resume = std::move(it->second.resume);
  // Erased before it is resumed, since the resumed code may file a new waiter under the same id.
  remoteWaiters_.erase(it);
  resume(result);
}

void AiCoordinator::suspendAfterFailure(const AiFailure& failure) {
  // A milder pause than suspendNetworking(): generation, `tasks_` and local requests stay as they
  // are, while new sends are refused and remote waiters end with false.
  networkSuspended_ = true;
  remoteJobs_.stopOperations();
  std::vector<std::string> waiting;
  for (const auto& entry : remoteWaiters_) waiting.push_back(entry.first);
  for (const auto& id : waiting) resumeRemoteWaiter(id, false, std::nullopt);
  showError(failure);
}

bool AiCoordinator::isPending(const std::string& id) const { return isRemotePending(status_, id); }

bool AiCoordinator::hasAssessment(const std::string& id) const {
  const auto& all = status_.assessments();
  return std::any_of(all.begin(), all.end(), [&](const auto& a) { return a.id() == id; });
}

void AiCoordinator::settleRemoteWaiters() {
  // Copied because resuming erases entries. A waiter whose id has left the pending list gets true
  // if the status holds an assessment with that id, and false otherwise; ids still pending keep
  // waiting.
  std::vector<std::string> waiting;
  for (const auto& entry : remoteWaiters_) waiting.push_back(entry.first);
  for (const auto& id : waiting)
    if (!isPending(id)) resumeRemoteWaiter(id, hasAssessment(id), std::nullopt);
}

// ---- History, feedback and samples.

void AiCoordinator::clearHistory() {
  // Paused first, so no send from before can add to the history while it is cleared. Success lifts
  // the pause; a failure leaves it in place.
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
  // No stop token, so a pause drops this only through the generation.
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
    // An answer without a sample gives nothing and shows no error, unlike a failed exchange.
    if (!r->has_exported_sample()) return done(std::nullopt);
    done(r->exported_sample());
  });
}

// ---- The daily leads scheduler.

AiTask<AiDone> AiCoordinator::runScheduler() {
  const std::stop_token stop = co_await aiStopToken();
  while (!stop.stop_requested()) {
    // Awaited before the wait begins, so passes never overlap and the period counts from a pass's
    // end: after a pass of 40 seconds the next starts 640 seconds after the last one did.
    co_await schedulerPass();
    co_await remoteJobs_.waitFor(kLeadsPeriodSeconds);  // a failed wait is ignored
  }
  co_return AiDone{};
}

AiTask<AiDone> AiCoordinator::schedulerPass() {
  const std::stop_token stop = co_await aiStopToken();
  {
    const std::uint64_t generation = generation_;
    nolt::v1::AiCommand command;
    command.set_status(true);
    // Uses the `tasks_` token, so a pause cancels the refresh but not the scheduler, whose own
    // token is `stop`.
    auto refreshed = co_await askCommand(command, generation, tasks_.get_token());
    if (refreshed) startRemotePumpIfNeeded();
    else if (generation == generation_) showError(refreshed.error());
  }
  // A reference into `status_`, which any exchange may replace; it must not be used past the next
  // co_await.
  const auto& c = status_.configuration();
  // Checked before asking for leads: AI and daily leads are on, cases are left for today, and
  // nothing is running or being reconfigured.
  if (!c.enabled() || !c.daily_leads_enabled() || status_.remaining_cases_today() == 0 || !runningIDs_.empty() ||
      configuring_ || networkSuspended_)
    co_return AiDone{};
  if (c.provider() != nolt::v1::AI_PROVIDER_BYOS && !status_.default_service_ready()) co_return AiDone{};
  // Read anew, because the generation may have moved during the refresh above.
  const std::uint64_t generation = generation_;
  nolt::v1::AiPrepareRequest request;
  request.set_purpose(nolt::v1::AI_PURPOSE_LEADS);
  auto batch = co_await ask(request, generation, stop);
  if (!batch) {
    if (generation == generation_ && !stop.stop_requested() && !aiFailureCodeIn(batch.error(), kQuietLeadsCodes))
      showError(batch.error());
    co_return AiDone{};
  }
  for (const auto& prepared : batch->prepared_batch()) {
    if (generation != generation_ || stop.stop_requested() || configuring_) break;
    auto task = send(prepared);
    if (!task) break;
    // One send at a time. If the second of three requests ends with false, the third is not sent
    // in this pass.
    if (!co_await *task) break;
  }
  co_return AiDone{};
}

// ---- The default service, whose job pump and retirement are `remoteJobs_`.

void AiCoordinator::startRemotePumpIfNeeded() { remoteJobs_.startPumpIfNeeded(); }

AiTask<bool> AiCoordinator::waitForRemote(std::string id, std::string token, std::uint64_t generation,
                                          std::stop_token stop) {
  // The job may have settled before this coroutine got here; then no waiter is filed, as nothing
  // might wake it, and the current status answers directly below.
  if (generation == generation_ && !stop.stop_requested() && isPending(id)) {
    aiCall<bool> call([this, id, token](std::function<void(bool)> resume) {
      // A replaced waiter is not left hanging.
      if (remoteWaiters_.count(id)) resumeRemoteWaiter(id, false, std::nullopt);
      // Filed before the pump is started, so a job that settles early finds its waiter.
      remoteWaiters_[id] = RemoteWaiter{token, std::move(resume)};
      startRemotePumpIfNeeded();
    });
    const bool result = co_await call;
    co_return result;
  }
  co_return generation == generation_ && !stop.stop_requested() && hasAssessment(id);
}

void AiCoordinator::retireDefaultService(std::function<void(bool)> done) {
  if (configuring_) {
    post([done = std::move(done)](AiCoordinator&) { done(false); });
    return;
  }
  const std::uint64_t generation = suspendNetworking();
  // Set after suspendNetworking() and held until retirementEnded(), so that configure(),
  // prepare(), send() and a second retirement are refused meanwhile.
  configuring_ = true;
  retiringDefaultService_ = true;
  retirementMessage_.reset();
  error_.reset();
  Q_EMIT changed();
  remoteJobs_.retire(generation, std::move(done));
}

void AiCoordinator::retirementEnded(std::optional<std::string> message) {
  // Without a message the text stays as it was, which is empty unless something set it since the
  // retirement began. The network pause is not lifted here.
  if (message) retirementMessage_ = std::move(message);
  configuring_ = false;
  retiringDefaultService_ = false;
  Q_EMIT changed();
}

}  // namespace nolt_app
