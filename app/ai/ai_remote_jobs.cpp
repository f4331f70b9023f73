/*
 * Carries remote AI jobs between the core and the default service, in coroutines that talk to the
 * core through the owner. One pump at a time obtains a registered sender, then loops: it refreshes
 * the status, asks the core for due operations, runs them side by side, and sleeps until the
 * core's wake time when none are due. Results that are still current go back to the core, which
 * holds the state of the jobs. After a wait, code compares the generation it started with against
 * the owner's and drops stale work. Retirement runs beside the pump and switches AI off before it
 * asks for deletion.
 */
#include "app/ai/ai_remote_jobs.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>
#include <vector>

#include "app/model/ui_language.h"

namespace nolt_app {

namespace {

// Shown only after the service has confirmed. The retirement test holds copies of these three
// texts, so change both together.
constexpr const char* kRetiredText =
    "服务器已确认撤销此安装，清除所属访问、风险、结果及未完成任务的内容。撤销标记仍会保留；服务商副本和备份不保证立即删除。";
constexpr const char* kUnconfirmedText =
    "未能确认服务器删除，不能视为已删除。AI 联网已暂停；请恢复网络和本机服务后重试。不会自动创建新身份。";
constexpr const char* kNoIdentityText =
    "本机缺少可用的 Nolt 签名身份，无法申请删除。服务器删除尚未确认；如曾注册，请恢复原身份或联系 Nolt "
    "运营方。重复重试不会创建身份。AI 已关闭。";

// The longest an operation may run, counted from just before the core is asked for due work.
constexpr double kRemoteHorizonSeconds = 30;

// Refused remote answers that are shown while the pump goes on.
constexpr const char* kShownRemoteCodes[] = {"ai.expired", "ai.invalid_request", "ai.invalid_response",
                                             "ai.remote_failed"};

// Widens the failure to the larger variant. A service failure type that AiFailure lacks would not
// compile here.
AiFailure failureOf(const AiServiceFailure& e) {
  return std::visit([](const auto& v) -> AiFailure { return v; }, e);
}

// Fractional seconds since the epoch, the unit that the core's millisecond times are brought to by
// dividing by 1000.
double systemNow() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// A wait on the executor's continuous clock that a stop ends at once.
void executorSleep(Executor& executor, double seconds, std::stop_token stop, std::function<void(bool)> done) {
  // Kept alive by the timer's callback once executorSleep has returned.
  struct Wait {
    Executor* executor;
    std::function<void(bool)> done;
    Executor::TimerId id = 0;
    std::optional<std::stop_callback<std::function<void()>>> onStop;
    void fire(bool elapsed) {
      if (!done) return;
      // Emptied before the call, so whichever of timer and stop comes second finds nothing and
      // done runs once.
      std::exchange(done, {})(elapsed);
    }
  };
  auto wait = std::make_shared<Wait>();
  wait->executor = &executor;
  wait->done = std::move(done);
  // Negative waits become zero; 1.5 seconds becomes 1'500'000'000 nanoseconds.
  const auto ns = std::chrono::nanoseconds(static_cast<std::int64_t>(std::max(0.0, seconds) * 1e9));
  wait->id = executor.after(ns, TimeBase::continuous, [wait] { wait->fire(true); });
  // Weak, because onStop lives inside Wait: a strong pointer there would make Wait own itself and
  // never be freed.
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

// Decides what the core is told about trying again. Statuses 408, 429 and 500 to 599 are worth it,
// while 404, a malformed answer or a signing failure is final. A time-out is retryable whatever
// its flag says, and a cancelled request is not, even with the flag set.
bool isRetryableRemoteError(const AiFailure& failure) {
  if (const auto* service = std::get_if<AiDefaultServiceError>(&failure)) {
    if (service->kind != AiDefaultServiceError::Kind::httpStatus) return false;
    return service->status == 408 || service->status == 429 || (service->status >= 500 && service->status <= 599);
  }
  if (const auto* url = std::get_if<AiUrlError>(&failure))
    return url->kind != AiUrlError::Kind::cancelled && (url->kind == AiUrlError::Kind::timedOut || url->retryable);
  return false;
}

bool isRemotePending(const nolt::v1::AiStatus& status, const std::string& id) {
  const auto& pending = status.pending_remote_request_ids();
  return std::find(pending.begin(), pending.end(), id) != pending.end();
}

AiRemoteJobs::AiRemoteJobs(AiRemoteOwner& owner, Executor& executor, QObject* guard,
                           AiRemoteCollaborators collaborators, std::optional<std::string> clientVersion)
    : owner_(owner),
      executor_(executor),
      guard_(guard),
      collaborators_(std::move(collaborators)),
      clientVersion_(std::move(clientVersion)) {
  // Fills in the real clock and sleep where the caller gave none. A missing makeDefaultService
  // stays missing and is reported as a failure when a sender is needed.
  if (!collaborators_.clock) collaborators_.clock = systemNow;
  if (!collaborators_.sleep)
    collaborators_.sleep = [&executor](double seconds, std::stop_token stop, std::function<void(bool)> done) {
      executorSleep(executor, seconds, std::move(stop), std::move(done));
    };
}

aiCall<AiQueryResult> AiRemoteJobs::askCommand(nolt::v1::AiCommand command, std::uint64_t generation,
                                               std::stop_token stop) {
  return owner_.ask(AiCoreRequest(std::move(command)), generation, std::move(stop));
}

// A task of its own, so that sleep_.cancel() ends the wait without stopping the pump that awaits
// it. Gives true when the time ran out and false when it was cancelled.
AiTask<bool> AiRemoteJobs::waitFor(double seconds) {
  const std::stop_token stop = co_await aiStopToken();
  aiCall<bool> call([this, seconds, stop](std::function<void(bool)> resume) {
    collaborators_.sleep(seconds, stop, std::move(resume));
  });
  const bool elapsed = co_await call;
  co_return elapsed;
}

void AiRemoteJobs::cancel(const std::string& id) {
  // Remembered only while a pump runs, which then skips the id and drops its result. The core
  // still lists the request until it has dealt with it, so the task's cancellation alone would let
  // the next round start it again.
  if (pump_.valid() && isRemotePending(owner_.status(), id)) cancelledIDs_.insert(id);
  if (auto it = operations_.find(id); it != operations_.end()) it->second.task.cancel();
  // Wakes the pump so that it reads the new status now and not at its old wake time.
  sleep_.cancel();
}

void AiRemoteJobs::stopOperations() {
  for (const auto& entry : operations_) entry.second.task.cancel();
}

// Tasks are cancelled before their handles are dropped, as nothing here could reach them
// afterwards. The sender goes too, so the next pump registers anew. endPump tells an old pump by
// its generation alone, so the owner must move to a new generation along with a reset.
void AiRemoteJobs::reset() {
  stopOperations();
  pump_.cancel();
  sleep_.cancel();
  retirement_.cancel();
  pump_ = {};
  sleep_ = {};
  retirement_ = {};
  operations_.clear();
  cancelledIDs_.clear();
  defaultService_.reset();
  defaultInstallationID_.reset();
}

// ---- The job pump.

void AiRemoteJobs::startPumpIfNeeded() {
  if (!owner_.defaultServiceUsable() || owner_.status().pending_remote_request_ids().empty()) return;
  if (pump_.valid()) {
    sleep_.cancel();  // wakes the pump so that it polls at once
    return;
  }
  // The generation is fixed here, and everything this pump does later is measured against it.
  pump_ = spawn(runPump(owner_.configurationGeneration()));
}

// Needs an installation id without an error code and a client version; if one is missing the
// result is invalidRequest. An error found by make is passed on as it is.
nolt_shared::Result<AiInstallationMetadata, AiFailure> AiRemoteJobs::installationMetadata() const {
  const AiDeviceAuthenticationError invalid{AiDeviceAuthenticationError::Kind::invalidRequest};
  const auto& status = owner_.status();
  if (!status.has_installation_id() || status.has_installation_id_error_code() || !clientVersion_)
    return nolt_shared::err(AiFailure{invalid});
  auto metadata = AiInstallationMetadata::make(status.installation_id(), *clientVersion_);
  if (!metadata) return nolt_shared::err(AiFailure{metadata.error()});
  return std::move(*metadata);
}

AiTask<AiDone> AiRemoteJobs::runPump(std::uint64_t generation) {
  const std::stop_token stop = co_await aiStopToken();
  std::optional<AiFailure> failure;
  // Has to be asked again after each co_await, since the owner may have been reconfigured while
  // this coroutine was suspended.
  const auto current = [&] { return generation == owner_.configurationGeneration() && !stop.stop_requested(); };
  nolt::v1::AiCommand statusCommand;
  statusCommand.set_status(true);

  // Set-up: a registered sender for this installation.
  std::shared_ptr<AiDefaultServiceSending> sender;
  // Asked for its effect on the owner: the reply is not read, and the checks that follow look at
  // owner_.status().
  auto setup = co_await askCommand(statusCommand, generation, stop);
  if (!setup) {
    failure = setup.error();
  } else if (owner_.defaultServiceUsable() && !owner_.status().pending_remote_request_ids().empty()) {
    auto metadata = installationMetadata();
    if (!metadata) {
      failure = metadata.error();
    } else if (!defaultService_) {
      auto fresh = collaborators_.makeDefaultService ? collaborators_.makeDefaultService(*metadata) : nullptr;
      if (!fresh) {
        failure = AiDefaultServiceError{AiDefaultServiceError::Kind::invalidResponse};
      } else {
        aiCall<AiServiceResult<std::monostate>> call([&](std::function<void(AiServiceResult<std::monostate>)> resume) {
          fresh->ensureRegistered(stop, std::move(resume));
        });
        auto registered = co_await call;
        if (!registered) failure = failureOf(registered.error());
        else if (current() && owner_.defaultServiceUsable()) {
          // Kept only if the configuration held while the registration was under way. Otherwise
          // sender stays empty and the pump ends without an error.
          defaultService_ = fresh;
          defaultInstallationID_ = metadata->installationID;
          sender = fresh;
        }
      }
    } else if (!defaultInstallationID_ || *defaultInstallationID_ != metadata->installationID) {
      // The kept sender belongs to another installation. failPump drops it, so a later pump can
      // register for the present one.
      failure = AiDeviceAuthenticationError{AiDeviceAuthenticationError::Kind::invalidIdentity};
    } else {
      sender = defaultService_;
    }
  }
  if (!failure && sender) {
    auto cycles = co_await pumpCycles(generation, sender, stop);
    if (cycles) failure = std::move(cycles);
  }
  // Must come before endPump, which starts a new pump while requests are pending. Marking them as
  // failed first keeps the same error from repeating at once.
  if (failure) co_await failPump(generation, *failure, stop);
  endPump(generation);
  co_return AiDone{};
}

// Gives nothing when the pump should end quietly, or the failure that runPump must report.
AiTask<std::optional<AiFailure>> AiRemoteJobs::pumpCycles(std::uint64_t generation,
                                                          std::shared_ptr<AiDefaultServiceSending> sender,
                                                          std::stop_token stop) {
  const AiFailure protocolError = AiDefaultServiceError{AiDefaultServiceError::Kind::invalidResponse};
  const auto anyLeft = [this] {
    const auto& pending = owner_.status().pending_remote_request_ids();
    return std::any_of(pending.begin(), pending.end(), [&](const auto& id) { return !cancelledIDs_.count(id); });
  };
  while (generation == owner_.configurationGeneration() && !stop.stop_requested() && owner_.defaultServiceUsable()) {
    nolt::v1::AiCommand statusCommand;
    statusCommand.set_status(true);
    auto polled = co_await askCommand(statusCommand, generation, stop);
    if (!polled) co_return polled.error();
    // Forgets cancelled ids that the core no longer lists, as they can't be handed out again.
    std::erase_if(cancelledIDs_, [this](const std::string& id) { return !isRemotePending(owner_.status(), id); });
    if (!owner_.defaultServiceUsable() || !anyLeft()) co_return std::nullopt;
    // Taken before the core is asked, so the time it needs to answer counts too, and all
    // operations of the round share one limit.
    const double horizon = collaborators_.clock() + kRemoteHorizonSeconds;
    nolt::v1::AiCommand resume;
    resume.set_resume_remote(true);
    auto due = co_await askCommand(resume, generation, stop);
    if (!due) co_return due.error();
    if (!owner_.defaultServiceUsable()) co_return std::nullopt;
    if (!due->remote_operations().empty()) {
      std::vector<AiTask<AiDone>> started;
      bool twice = false;
      for (const auto& operation : due->remote_operations()) {
        if (cancelledIDs_.count(operation.request_id())) continue;
        // Earlier rounds were awaited to their end, so an id still listed here means that the core
        // handed out the same request twice.
        if (operations_.count(operation.request_id())) {
          twice = true;  // those started keep running and report on their own
          break;
        }
        auto task = spawn(performOperation(operation, sender, horizon, generation));
        operations_[operation.request_id()] = Operation{operation.operation_id(), task};
        started.push_back(task);
      }
      if (twice) co_return protocolError;
      // All were started before the first is awaited, so they run side by side. The round ends
      // with the slowest, then the core is asked again without a sleep.
      for (auto& task : started) co_await task;
      continue;
    }
    if (!anyLeft()) co_return std::nullopt;
    const auto& status = owner_.status();
    // Requests are pending, none is due and no time is given: the pump would have nothing to wait
    // for.
    if (!status.has_remote_wake_at_unix_ms()) co_return protocolError;
    const double delay = static_cast<double>(status.remote_wake_at_unix_ms()) / 1000.0 - collaborators_.clock();
    // A wake time that has already come, with nothing due, would make the loop spin. Example:
    // 1'800'000'005'000 ms at clock 1'800'000'000 gives a wait of 5 seconds.
    if (!std::isfinite(delay) || delay <= 0) co_return protocolError;
    sleep_ = spawn(waitFor(delay));
    // A copy of the handle, because reset replaces sleep_ while this coroutine is suspended on it.
    AiTask<bool> sleeper = sleep_;
    const bool elapsed = co_await sleeper;
    // Woken early with everything still in order means that someone wants a poll now, so the loop
    // goes round. Otherwise the pump ends as cancelled.
    if (!elapsed &&
        !(generation == owner_.configurationGeneration() && !stop.stop_requested() && owner_.defaultServiceUsable()))
      co_return AiFailure{AiCancelled{}};
    // After a change of generation sleep_ may already belong to a newer pump.
    if (generation == owner_.configurationGeneration()) sleep_ = {};
  }
  co_return std::nullopt;
}

AiTask<AiDone> AiRemoteJobs::failPump(std::uint64_t generation, AiFailure cause, std::stop_token stop) {
  const auto current = [&] { return generation == owner_.configurationGeneration() && !stop.stop_requested(); };
  if (!current()) co_return AiDone{};
  // Dropped after any failure, so that the next pump starts with a fresh registration.
  defaultService_.reset();
  defaultInstallationID_.reset();
  const auto& ids = owner_.status().pending_remote_request_ids();
  // A copy, since each command below can change the owner's status and with it the list being
  // walked.
  const std::vector<std::string> pending(ids.begin(), ids.end());
  for (const auto& id : pending) {
    nolt::v1::AiCommand failed;
    failed.set_failed(id);
    auto r = co_await askCommand(failed, generation, stop);
    if (!r) {
      if (current()) owner_.suspendAfterFailure(r.error());
      break;
    }
  }
  // The cause that ended the pump is shown last, also when marking the requests broke off.
  if (current()) owner_.showError(cause);
  co_return AiDone{};
}

void AiRemoteJobs::endPump(std::uint64_t generation) {
  if (generation != owner_.configurationGeneration()) return;
  // Cleared before startPumpIfNeeded, which would otherwise take this ending pump for a running
  // one and only try to wake it. The new call picks up requests that arrived while the pump was
  // finishing.
  pump_ = {};
  cancelledIDs_.clear();
  owner_.publishRunning();
  startPumpIfNeeded();
}

// Takes the operation by value: when pumpCycles leaves early over a duplicate, the reply it came
// from is gone while this task still runs.
AiTask<AiDone> AiRemoteJobs::performOperation(nolt::v1::AiRemoteOperation operation,
                                              std::shared_ptr<AiDefaultServiceSending> sender, double horizon,
                                              std::uint64_t generation) {
  const std::stop_token stop = co_await aiStopToken();
  const std::string id = operation.request_id();
  const auto current = [&] {
    return generation == owner_.configurationGeneration() && !stop.stop_requested() && !cancelledIDs_.count(id);
  };
  if (current() && owner_.defaultServiceUsable()) {
    // Whichever comes first. With a horizon of 1030, an expiry of 1'010'000 ms gives 1010 and one
    // of 1'060'000 ms gives 1030.
    const double deadline = std::min(static_cast<double>(operation.expires_at_unix_ms()) / 1000.0, horizon);
    using Body = AiServiceResult<std::string>;
    // Stays as it is for an unknown kind of operation and for a poll without a job id, which are
    // then reported as failures that are not retryable.
    Body outcome =
        nolt_shared::err(AiServiceFailure{AiDefaultServiceError{AiDefaultServiceError::Kind::invalidResponse}});
    // A deadline equal to the clock has passed already. It is reported as a time-out, hence
    // retryable, without troubling the sender.
    if (!(deadline > collaborators_.clock())) {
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
    // A response is dropped if the service stopped being usable meanwhile, but a failure is still
    // reported. For a cancelled or outdated operation the core hears nothing from here.
    if (outcome && current() && owner_.defaultServiceUsable()) {
      auto* response = report.mutable_remote_response();
      response->set_request_id(id);
      response->set_operation_id(operation.operation_id());
      response->set_response(std::move(*outcome));
      co_await sendResult(report, generation, stop);
    } else if (!outcome && current()) {
      auto* failure = report.mutable_remote_failure();
      failure->set_request_id(id);
      failure->set_operation_id(operation.operation_id());
      failure->set_retryable(isRetryableRemoteError(failureOf(outcome.error())));
      co_await sendResult(report, generation, stop);
    }
  }
  // Runs for cancelled operations too, so no entry is left behind. The operation id is compared
  // because after a reset the same request may be running again under a newer one.
  if (auto it = operations_.find(id); it != operations_.end() && it->second.operationID == operation.operation_id())
    operations_.erase(it);
  co_return AiDone{};
}

AiTask<AiDone> AiRemoteJobs::sendResult(nolt::v1::AiCommand command, std::uint64_t generation, std::stop_token stop) {
  auto r = co_await askCommand(std::move(command), generation, stop);
  // The core refused the report. The listed codes concern this one request, so they are only
  // shown; any other failure suspends the client.
  if (!r && generation == owner_.configurationGeneration() && !stop.stop_requested()) {
    if (aiFailureCodeIn(r.error(), kShownRemoteCodes)) owner_.showError(r.error());
    else owner_.suspendAfterFailure(r.error());
  }
  co_return AiDone{};
}

// ---- Retirement.

void AiRemoteJobs::retire(std::uint64_t generation, std::function<void(bool)> done) {
  spawn(runRetirement(generation)).then([done = std::move(done)](const bool& confirmed) { done(confirmed); });
}

// A separate task, so that reset can cancel the request to the service through retirement_.
AiTask<AiServiceResult<std::monostate>> AiRemoteJobs::retireWith(std::shared_ptr<AiDefaultServiceSending> sender) {
  const std::stop_token stop = co_await aiStopToken();
  aiCall<AiServiceResult<std::monostate>> call([&](std::function<void(AiServiceResult<std::monostate>)> resume) {
    sender->retireDevice(stop, std::move(resume));
  });
  auto result = co_await call;
  co_return result;
}

AiTask<bool> AiRemoteJobs::runRetirement(std::uint64_t generation) {
  const std::stop_token stop = co_await aiStopToken();
  const AiFailure invalid = AiDeviceAuthenticationError{AiDeviceAuthenticationError::Kind::invalidRequest};
  std::optional<AiFailure> failure;
  // Starts from the present configuration, so that enabled is the only setting that changes.
  nolt::v1::AiCommand off;
  *off.mutable_configure() = owner_.status().configuration();
  off.mutable_configure()->set_enabled(false);
  auto answered = co_await askCommand(off, generation, stop);
  if (!answered) {
    failure = answered.error();
  } else if (answered->status().configuration().enabled()) {
    // The core answered but still reports AI as enabled, so no deletion is requested.
    failure = invalid;
  } else {
    auto metadata = installationMetadata();
    std::shared_ptr<AiDefaultServiceSending> sender;
    // The metadata's own error is replaced, so a bad installation id or version leads to the
    // unconfirmed text and not to the one about a missing identity.
    if (!metadata) failure = invalid;
    else if (!(sender = collaborators_.makeDefaultService ? collaborators_.makeDefaultService(*metadata) : nullptr))
      failure = AiDefaultServiceError{AiDefaultServiceError::Kind::invalidResponse};
    else {
      retirement_ = spawn(retireWith(sender));
      // A copy again, as reset empties retirement_ during the wait.
      auto task = retirement_;
      auto deleted = co_await task;
      if (!deleted) failure = failureOf(deleted.error());
    }
  }
  const bool current = generation == owner_.configurationGeneration() && !stop.stop_requested();
  std::optional<std::string> message;
  if (current) {
    const auto* identity = failure ? std::get_if<AiDeviceAuthenticationError>(&*failure) : nullptr;
    const bool noIdentity = identity && (identity->kind == AiDeviceAuthenticationError::Kind::identityUnavailable ||
                                         identity->kind == AiDeviceAuthenticationError::Kind::invalidIdentity);
    message = localizedText(!failure ? kRetiredText : noIdentity ? kNoIdentityText : kUnconfirmedText);
  }
  if (generation == owner_.configurationGeneration()) retirement_ = {};
  // Called in every case, so the owner learns that retirement is over; an outdated run passes no
  // message.
  owner_.retirementEnded(std::move(message));
  co_return current && !failure;
}

}  // namespace nolt_app
