// The default-service job pump and the retirement, against a held core, a
// held default service and a held sleep.

#include <gtest/gtest.h>

#include "app/ai/ai_test_fakes.h"
#include "app/model/ui_language.h"

namespace nolt_app {
namespace {

using nolt::v1::AiReply;
using nolt::v1::AiRemoteOperation;
using testing::coreFailure;
using testing::HeldAiCore;
using testing::kGenericAiError;
using testing::HeldService;
using testing::HeldSleep;

// The fixture gives the coordinator this same origin, so the endpoints in status replies and
// prepared requests match it.
constexpr const char* kOrigin = "https://ai.nolt.invalid";
constexpr const char* kInstallation = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kJob = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
// The fake clock stands still at this instant and `kNowMs` is the same instant in milliseconds, so
// deadlines and waits can be compared exactly, without a tolerance.
constexpr double kNow = 1'800'000'000.0;
constexpr std::int64_t kNowMs = 1'800'000'000'000;

// A status reply with AI enabled and the default service ready. `pending` is what drives the pump:
// an empty list lets it end, a non-empty one starts it or keeps it cycling.
AiReply serviceStatus(std::vector<std::string> pending, const char* installation = kInstallation) {
  AiReply r;
  auto* s = r.mutable_status();
  auto* c = s->mutable_configuration();
  c->set_enabled(true);
  c->set_provider(nolt::v1::AI_PROVIDER_NOLT);
  c->set_endpoint(kOrigin);
  s->set_default_service_ready(true);
  s->set_installation_id(installation);
  for (const auto& id : pending) s->add_pending_remote_request_ids(id);
  return r;
}

// Takes the reply by value and returns it, so the helpers nest. Only the assessment's id is filled
// in, which is enough for a waiting send to count the request as assessed.
AiReply withAssessment(AiReply r, const std::string& id) {
  r.mutable_status()->add_assessments()->set_id(id);
  return r;
}

AiReply wakeAt(AiReply r, std::int64_t ms) {
  r.mutable_status()->set_remote_wake_at_unix_ms(ms);
  return r;
}

// A request for the default service, as the core prepares one.
nolt::v1::AiPreparedRequest preparedFor(const std::string& id) {
  nolt::v1::AiPreparedRequest p;
  p.set_request_id(id);
  p.set_body("{}");
  p.set_endpoint(kOrigin);
  p.set_provider(nolt::v1::AI_PROVIDER_NOLT);
  return p;
}

// The body carries the request id, so a test can tell that exactly this body reached the service:
// `submit("r1", ...)` gives {"case":"r1"}. `operation` needs a value of its own when one test
// makes several operations.
AiRemoteOperation submit(const std::string& id, std::int64_t expiresMs, const std::string& operation = "o1") {
  AiRemoteOperation o;
  o.set_request_id(id);
  o.set_operation_id(operation);
  o.set_kind(nolt::v1::AI_REMOTE_OPERATION_KIND_SUBMIT);
  o.set_body("{\"case\":\"" + id + "\"}");
  o.set_expires_at_unix_ms(expiresMs);
  return o;
}

AiReply due(AiReply r, std::vector<AiRemoteOperation> operations) {
  for (auto& o : operations) *r.add_remote_operations() = std::move(o);
  return r;
}

// Drives a real coordinator step by step: nothing moves until `run()` drains the executor, and a
// call to the core, the service or the sleep stays held until the test settles it.
struct Remote : ::testing::Test {
  HeldAiCore core;
  ManualExecutor executor;
  HeldSleep sleep{.executor = &executor};
  std::vector<std::shared_ptr<HeldService>> services;
  std::vector<std::string> madeFor;
  // Must stay the last member. Its initializer calls `make()`, which uses the core, the executor
  // and the sleep declared above, and the coordinator keeps references to them.
  std::unique_ptr<AiCoordinator> coordinator = make();

  std::unique_ptr<AiCoordinator> make() {
    AiRemoteCollaborators remote;
    remote.sleep = sleep.function();
    remote.clock = [] { return kNow; };
    // Records the installation and keeps the service, so a test can count how often a sender was
    // made and for whom. The lambda holds `this`, so the coordinator must not outlive the fixture.
    remote.makeDefaultService = [this](const AiInstallationMetadata& m) {
      madeFor.push_back(m.installationID);
      services.push_back(std::make_shared<HeldService>());
      return services.back();
    };
    return std::make_unique<AiCoordinator>(&core, executor, nullptr, nullptr, nullptr, "1.4.2", false, kOrigin, remote);
  }
  // The newest service. At least one must have been made, as `back()` on an empty vector is
  // undefined; after `fresh()` this is still the former coordinator's service until the new one
  // makes its own.
  HeldService& service() { return *services.back(); }
  // Drops what the coordinator left held: a held call owns the task that
  // waits for it, and that task owns the service it waits on.
  void dropHeld() {
    // The `services` vector keeps its own reference to each service, so none is destroyed in the
    // middle of clearing its own calls, even when a released task was its other owner.
    coordinator.reset();
    core.calls.clear();
    for (auto& s : services) s->calls.clear();
  }
  // Without this the service and the task waiting on it would keep each other alive after the
  // test.
  ~Remote() override { dropHeld(); }
  // A new coordinator; what the old one left at the core goes with it.
  void fresh() {
    // `services` and `madeFor` are not emptied, so a test that loops over cases must compare sizes
    // relative to an earlier count or clear the vector itself.
    dropHeld();
    core.log.clear();
    coordinator = make();
  }
  void run() { executor.runPending(); }
  // Runs the executor first, so that queued work gets as far as its core call, and again after the
  // answer, so that the coordinator advances to its next held call. A failed ASSERT here leaves
  // this helper only: the test goes on with the call still unanswered.
  void expectAndAnswer(const std::string& what, AppResult<AiReply> reply) {
    run();
    ASSERT_EQ(core.front(), what);
    core.answer(std::move(reply));
    run();
  }
  // A refresh that starts the pump, its set-up and registration, up to the
  // first cycle's status.
  void startPump(std::vector<std::string> pending) {
    // The first status answers the refresh, the second the pump's own set-up. On return the first
    // cycle's status is still held and the caller must answer it. The check for a lone "register"
    // needs a coordinator that has no sender yet, since a kept sender does not register again.
    coordinator->refresh();
    expectAndAnswer("status", serviceStatus(pending));
    expectAndAnswer("status", serviceStatus(pending));
    ASSERT_EQ(service().log, std::vector<std::string>{"register"});
    service().succeed();
    run();
  }
};

TEST_F(Remote, WithNothingPendingThePumpAsksOnceAndEnds) {
  coordinator->refresh();
  expectAndAnswer("status", serviceStatus({"r1"}));
  EXPECT_TRUE(coordinator->remotePumpRunning());
  // The pump asks for the status itself instead of relying on the refresh that started it. With
  // nothing pending any more it ends before a service is even made.
  expectAndAnswer("status", serviceStatus({}));
  EXPECT_FALSE(coordinator->remotePumpRunning());
  EXPECT_TRUE(core.calls.empty());
  EXPECT_TRUE(services.empty());
}

TEST_F(Remote, ASubmissionIsPerformedAndItsAnswerReachesTheWaitingSend) {
  coordinator->refresh();
  // Gives the coordinator a usable status first; with nothing pending, no pump starts yet.
  expectAndAnswer("status", serviceStatus({}));
  const nolt::v1::AiPreparedRequest p = preparedFor("r1");
  auto task = coordinator->send(p);
  ASSERT_TRUE(task);
  std::optional<bool> value;
  task->then([&](const bool& v) { value = v; });
  // The reply to `begin_send` lists r1 as pending, so the send has to wait for the service rather
  // than settle at once.
  auto begun = serviceStatus({"r1"});
  *begun.mutable_prepared() = p;
  expectAndAnswer("begin_send:r1", begun);
  // The waiter started the pump: set-up, registration, a cycle.
  expectAndAnswer("status", serviceStatus({"r1"}));
  service().succeed();
  expectAndAnswer("status", serviceStatus({"r1"}));
  // A request counts as running as soon as the pump has seen it pending, before any operation for
  // it has been handed out.
  EXPECT_EQ(coordinator->runningIDs(), std::set<std::string>{"r1"});
  expectAndAnswer("resume_remote", due(serviceStatus({"r1"}), {submit("r1", kNowMs + 10'000)}));
  ASSERT_EQ(service().log.back(), "create:r1");
  EXPECT_EQ(service().calls.front().body, "{\"case\":\"r1\"}");
  // The core's milliseconds become seconds here: an expiry of 1'800'000'010'000 ms gives a
  // deadline of 1'800'000'010 s.
  EXPECT_EQ(service().calls.front().deadline, kNow + 10);  // the expiry, before the horizon
  service().succeed("{\"job\":\"accepted\"}");
  run();
  // The service's answer goes to the core unaltered, together with the operation id it was handed
  // out under.
  ASSERT_EQ(core.front(), "remote_response:r1");
  EXPECT_EQ(core.calls.front().command.remote_response().response(), "{\"job\":\"accepted\"}");
  EXPECT_EQ(core.calls.front().command.remote_response().operation_id(), "o1");
  // r1 has left the pending list and has an assessment. This one reply settles the waiting send
  // with true, before the pump's next status is answered.
  core.answer(withAssessment(serviceStatus({}), "r1"));
  run();
  EXPECT_EQ(value, true);
  expectAndAnswer("status", serviceStatus({}));
  EXPECT_FALSE(coordinator->remotePumpRunning());
  EXPECT_TRUE(coordinator->runningIDs().empty());
  EXPECT_EQ(madeFor, std::vector<std::string>{kInstallation});
}

// When `begin_send` comes back without the request among the pending ones, there is nothing to
// wait for: the send answers true if the status holds an assessment for it, false if not.
TEST_F(Remote, ARequestNoLongerPendingAnswersAtOnceByItsAssessment) {
  for (const bool assessed : {true, false}) {
    SCOPED_TRACE(assessed ? "assessed" : "not assessed");
    fresh();
    coordinator->refresh();
    expectAndAnswer("status", serviceStatus({}));
    const nolt::v1::AiPreparedRequest p = preparedFor("r9");
    auto task = coordinator->send(p);
    ASSERT_TRUE(task);
    std::optional<bool> value;
    task->then([&](const bool& v) { value = v; });
    auto begun = assessed ? withAssessment(serviceStatus({}), "r9") : serviceStatus({});
    *begun.mutable_prepared() = p;
    expectAndAnswer("begin_send:r9", begun);
    EXPECT_EQ(value, assessed);
    EXPECT_TRUE(core.calls.empty());  // no pump, nothing told
    EXPECT_TRUE(coordinator->runningIDs().empty());
  }
}

TEST_F(Remote, NothingDueSleepsUntilTheWakeTimeAndAWaiterWakesItEarly) {
  startPump({"r1"});
  expectAndAnswer("status", serviceStatus({"r1"}));
  expectAndAnswer("resume_remote", wakeAt(serviceStatus({"r1"}), kNowMs + 5'000));
  // The wait is the wake time less the clock: (1'800'000'005'000 / 1000) - 1'800'000'000 = 5
  // seconds.
  EXPECT_EQ(sleep.open(), std::vector<double>{5});
  EXPECT_TRUE(core.calls.empty());
  // After the wait the pump starts a whole new cycle, with the status before `resume_remote`.
  sleep.elapseAll();
  expectAndAnswer("status", serviceStatus({"r1"}));
  expectAndAnswer("resume_remote", wakeAt(serviceStatus({"r1"}), kNowMs + 5'000));
  // A refresh that finds work pending cuts the wait short.
  coordinator->refresh();
  // This status answers the refresh, not the pump. It is the pending work in it that stops the
  // sleep.
  expectAndAnswer("status", serviceStatus({"r1", "r2"}));
  EXPECT_TRUE(sleep.open().empty());
  // Now the pump's own cycle runs, although the fixed clock has not reached the wake time.
  expectAndAnswer("status", serviceStatus({"r1", "r2"}));
  EXPECT_EQ(core.front(), "resume_remote");
}

// Requests are pending, yet the core hands out no operation and names no later moment to try
// again, so the pump could only spin or wait for ever. It fails the requests instead. The wake
// time must lie strictly in the future: `kNowMs` itself is already too late.
TEST_F(Remote, AMissingOrPastWakeTimeFailsEveryPendingRequest) {
  struct Case {
    const char* name;
    AiReply reply;
  };
  const Case cases[] = {{"no wake time", serviceStatus({"r1", "r2"})},
                        {"wake time now", wakeAt(serviceStatus({"r1", "r2"}), kNowMs)},
                        {"wake time past", wakeAt(serviceStatus({"r1", "r2"}), kNowMs - 1)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    startPump({"r1", "r2"});
    expectAndAnswer("status", serviceStatus({"r1", "r2"}));
    expectAndAnswer("resume_remote", c.reply);
    // The failures are reported one at a time, the second only after the core has answered the
    // first.
    expectAndAnswer("failed:r1", serviceStatus({"r2"}));
    expectAndAnswer("failed:r2", serviceStatus({}));
    EXPECT_EQ(coordinator->error(), kGenericAiError);
    EXPECT_FALSE(coordinator->remotePumpRunning());
    // The sender went with the failure: the next pump registers anew.
    const auto made = services.size();
    // Counted relative to `made` because services of earlier cases stay in the vector: the first
    // case goes from 1 to 2, the second from 3 to 4.
    coordinator->refresh();
    expectAndAnswer("status", serviceStatus({"r3"}));
    expectAndAnswer("status", serviceStatus({"r3"}));
    EXPECT_EQ(services.size(), made + 1);
  }
}

TEST_F(Remote, OperationsThatCannotBePerformedAreReportedWithoutSending) {
  // Built from a submission, so it has a valid expiry 60 seconds ahead. In the two cases with a
  // bad kind the job id is present, which leaves the kind as the sole reason for the failure.
  auto poll = [](std::optional<std::string> job, nolt::v1::AiRemoteOperationKind kind) {
    AiRemoteOperation o = submit("r1", kNowMs + 60'000);
    o.set_kind(kind);
    if (job) o.set_job_id(*job);
    return o;
  };
  struct Case {
    const char* name;
    AiRemoteOperation operation;
    const char* service;  // what reaches the service, "" for nothing
    const char* report;
  };
  // An expiry equal to the clock already counts as expired, and it alone is reported as retryable:
  // the core may hand the work out again. A poll without a job or an unknown kind would fail the
  // same way each time, so those are final.
  const Case cases[] = {
      {"expired", submit("r1", kNowMs), "", "remote_failure:r1:retryable"},
      {"poll without job", poll(std::nullopt, nolt::v1::AI_REMOTE_OPERATION_KIND_POLL), "", "remote_failure:r1:final"},
      {"kind 0", poll(kJob, nolt::v1::AI_REMOTE_OPERATION_KIND_UNSPECIFIED), "", "remote_failure:r1:final"},
      {"kind 7", poll(kJob, static_cast<nolt::v1::AiRemoteOperationKind>(7)), "", "remote_failure:r1:final"},
      {"poll", poll(kJob, nolt::v1::AI_REMOTE_OPERATION_KIND_POLL), "poll:7c9e6679-7425-40de-944b-e07fc1f90ae7",
       "remote_response:r1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    startPump({"r1"});
    expectAndAnswer("status", serviceStatus({"r1"}));
    expectAndAnswer("resume_remote", due(serviceStatus({"r1"}), {c.operation}));
    if (*c.service) {
      ASSERT_EQ(service().log.back(), c.service);
      // The operation would last 60 seconds, but the pump's horizon caps the deadline at 30.
      EXPECT_EQ(service().calls.front().deadline, kNow + 30);  // the horizon, before the expiry
      service().succeed();
    } else {
      EXPECT_EQ(service().log, std::vector<std::string>{"register"});
    }
    // A failed operation does not fail the pump; it reports and goes on to another cycle.
    expectAndAnswer(c.report, serviceStatus({"r1"}));
    EXPECT_EQ(core.front(), "status");  // the next cycle
  }
}

TEST_F(Remote, RetryableErrors) {
  using K = AiDefaultServiceError::Kind;
  struct Case {
    AiFailure failure;
    bool retryable;
  };
  // The server error range ends at 599, so 600 is not retryable, and of the 4xx codes tried here
  // just 408 and 429 are. The two `other` URL errors give opposite results, so the kind alone does
  // not decide. A core failure is not retryable, even one whose code speaks of transport.
  const Case cases[] = {
      {AiDefaultServiceError{K::httpStatus, 429}, true},
      {AiDefaultServiceError{K::httpStatus, 503}, true},
      {AiDefaultServiceError{K::httpStatus, 408}, true},
      {AiDefaultServiceError{K::httpStatus, 599}, true},
      {AiDefaultServiceError{K::httpStatus, 400}, false},
      {AiDefaultServiceError{K::httpStatus, 401}, false},
      {AiDefaultServiceError{K::httpStatus, 404}, false},
      {AiDefaultServiceError{K::httpStatus, 409}, false},
      {AiDefaultServiceError{K::httpStatus, 600}, false},
      {AiDefaultServiceError{K::responseTooLarge}, false},
      {AiDefaultServiceError{K::invalidResponse}, false},
      {AiUrlError{AiUrlError::Kind::timedOut, true, ""}, true},
      {AiUrlError{AiUrlError::Kind::cannotConnect, true, ""}, true},
      {AiUrlError{AiUrlError::Kind::other, true, "connection lost"}, true},
      {AiUrlError{AiUrlError::Kind::other, false, "certificate"}, false},
      {AiUrlError{AiUrlError::Kind::cancelled, false, ""}, false},
      {AiDeviceAuthenticationError{AiDeviceAuthenticationError::Kind::invalidRequest}, false},
      {AiCancelled{}, false},
      {coreFailure("ai.transport"), false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(isRetryableRemoteError(cases[i].failure), cases[i].retryable);
  }
}

// The pump keeps its operations by request id, so one request can have a single operation in
// flight. A second in the same reply ends the pump with a failure, after the first has already
// been sent.
TEST_F(Remote, TwoOperationsForOneRequestFailThePumpWhileTheFirstStillReports) {
  startPump({"r1"});
  expectAndAnswer("status", serviceStatus({"r1"}));
  expectAndAnswer("resume_remote", due(serviceStatus({"r1"}),
                                       {submit("r1", kNowMs + 60'000, "o1"), submit("r1", kNowMs + 60'000, "o2")}));
  EXPECT_EQ(service().log, (std::vector<std::string>{"register", "create:r1"}));
  expectAndAnswer("failed:r1", serviceStatus({}));
  EXPECT_EQ(coordinator->error(), kGenericAiError);
  // The pump's failure does not stop the operation in flight: its answer still reaches the core.
  service().succeed("{\"late\":true}");
  run();
  EXPECT_EQ(core.front(), "remote_response:r1");
}

TEST_F(Remote, RefusedAnswersAreShownOrPauseNetworking) {
  struct Case {
    const char* code;
    const char* shown;
    bool pauses;
  };
  // Each refusal is shown, the expired one with a text of its own. Only the store failure also
  // pauses networking; after the other two the pump carries on with its next cycle.
  const Case cases[] = {{"ai.expired", "请求已过期，请重新预览。", false},
                        {"ai.remote_failed", kGenericAiError, false},
                        {"ai.store", kGenericAiError, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    fresh();
    startPump({"r1"});
    expectAndAnswer("status", serviceStatus({"r1"}));
    expectAndAnswer("resume_remote", due(serviceStatus({"r1"}), {submit("r1", kNowMs + 60'000)}));
    service().succeed();
    expectAndAnswer("remote_response:r1", nolt_shared::err(coreFailure(c.code)));
    EXPECT_EQ(coordinator->error(), c.shown);
    EXPECT_EQ(coordinator->networkSuspended(), c.pauses);
    if (c.pauses) EXPECT_TRUE(core.calls.empty());
    else EXPECT_EQ(core.front(), "status");  // the pump goes on
  }
}

// A sender belongs to the installation it was registered for. When the status names another one,
// the pump fails the pending work rather than send it under the old registration.
TEST_F(Remote, ANewInstallationUnderAnExistingSenderFailsAndRegistersAgainLater) {
  startPump({"r1"});
  expectAndAnswer("status", serviceStatus({}));  // the cycle ends the pump; the sender stays
  EXPECT_FALSE(coordinator->remotePumpRunning());
  const char* other = "9b2f4d4e-1c3a-4b5d-8e6f-7a8b9c0d1e2f";
  coordinator->refresh();
  expectAndAnswer("status", serviceStatus({"r2"}, other));
  expectAndAnswer("status", serviceStatus({"r2"}, other));
  // This failure also drops the old sender, which is why the refresh below leads to a second
  // service, made for the new installation.
  expectAndAnswer("failed:r2", serviceStatus({}, other));
  EXPECT_EQ(coordinator->error(), kGenericAiError);
  EXPECT_EQ(services.size(), 1u);
  coordinator->refresh();
  expectAndAnswer("status", serviceStatus({"r3"}, other));
  expectAndAnswer("status", serviceStatus({"r3"}, other));
  EXPECT_EQ(madeFor, (std::vector<std::string>{kInstallation, other}));
}

TEST_F(Remote, CancellingASubmissionInFlightDropsItsAnswer) {
  startPump({"r1", "r2"});
  expectAndAnswer("status", serviceStatus({"r1", "r2"}));
  expectAndAnswer("resume_remote", due(serviceStatus({"r1", "r2"}),
                                       {submit("r1", kNowMs + 60'000), submit("r2", kNowMs + 60'000, "o2")}));
  ASSERT_EQ(service().calls.size(), 2u);
  // The request leaves `runningIDs()` at once, before the core has heard of the cancellation, and
  // its operation is asked to stop.
  coordinator->cancel("r1");
  EXPECT_EQ(coordinator->runningIDs(), std::set<std::string>{"r2"});
  EXPECT_TRUE(service().calls.front().stop.stop_requested());
  // The held service does not react to the stop by itself, so the test ends the call as a stopped
  // transfer would. That leaves r2's call as the next to be answered.
  service().fail(AiUrlError{AiUrlError::Kind::cancelled, false, "cancelled"});
  expectAndAnswer("cancel:r1", serviceStatus({"r2"}));
  service().succeed();
  expectAndAnswer("remote_response:r2", serviceStatus({}));
  // A cancelled transfer is not retryable, so a report of it would carry the "final" label looked
  // for here. The core hears of r1 through `cancel` alone.
  EXPECT_EQ(std::count(core.log.begin(), core.log.end(), "remote_failure:r1:final"), 0);
  EXPECT_FALSE(coordinator->error());
}

// ---- Retirement.

struct Retirement : Remote {
  std::optional<bool> result;
  // Clears `result` so that a value from an earlier case cannot pass for this one's; it stays
  // empty until the retirement has ended.
  void retire() {
    result.reset();
    coordinator->retireDefaultService([this](bool ok) { result = ok; });
  }
};

TEST_F(Retirement, TheOutcomeIsOneOfThreeTexts) {
  const auto unconfirmed =
      "未能确认服务器删除，不能视为已删除。AI 联网已暂停；请恢复网络和本机服务后重试。不会自动创建新身份。";
  const auto noIdentity =
      "本机缺少可用的 Nolt 签名身份，无法申请删除。服务器删除尚未确认；如曾注册，请恢复原身份或联系 Nolt "
      "运营方。重复重试不会创建身份。AI 已关闭。";
  const auto confirmed =
      "服务器已确认撤销此安装，清除所属访问、风险、结果及未完成任务的内容。撤销标记仍会保留；服务商副本和备份不保证立即删除。";
  // The reply the retirement needs before it contacts the service: the core confirms that AI is
  // now off.
  auto off = [](AiReply r) {
    r.mutable_status()->mutable_configuration()->set_enabled(false);
    return r;
  };
  struct Case {
    const char* name;
    AppResult<AiReply> answer;
    std::optional<AiServiceFailure> service;  // nothing: no request is made
    // Whether the service is reached at all. When it is, an empty `service` stands for a confirmed
    // deletion, as in the last case.
    bool deletes;
    const char* text;
  };
  using DK = AiDeviceAuthenticationError::Kind;
  // The first five cases end before the service is contacted: the core refuses, AI is still on, or
  // the installation id is missing, faulty or in capitals. Of the failures at the service, just an
  // unavailable or invalid device identity gets the text that retrying will not help; a keychain
  // error counts as unconfirmed, like a server or network error.
  const Case cases[] = {
      {"refused by the core", nolt_shared::err(coreFailure("ai.store")), std::nullopt, false, unconfirmed},
      {"still enabled", serviceStatus({}), std::nullopt, false, unconfirmed},
      {"no installation",
       [&] {
         auto r = off(serviceStatus({}));
         r.mutable_status()->clear_installation_id();
         return AppResult<AiReply>(r);
       }(),
       std::nullopt, false, unconfirmed},
      {"installation error",
       [&] {
         auto r = off(serviceStatus({}));
         r.mutable_status()->set_installation_id_error_code("ai.invalid_installation");
         return AppResult<AiReply>(r);
       }(),
       std::nullopt, false, unconfirmed},
      {"capital installation", off(serviceStatus({}, "0F8FAD5B-D9CB-469F-A165-70867728950E")), std::nullopt, false,
       unconfirmed},
      {"no device key", off(serviceStatus({})), AiDeviceAuthenticationError{DK::identityUnavailable}, true, noIdentity},
      {"bad device key", off(serviceStatus({})), AiDeviceAuthenticationError{DK::invalidIdentity}, true, noIdentity},
      {"keychain", off(serviceStatus({})), AiDeviceAuthenticationError{DK::keychain, -25308}, true, unconfirmed},
      {"server error", off(serviceStatus({})), AiDefaultServiceError{AiDefaultServiceError::Kind::httpStatus, 500},
       true, unconfirmed},
      {"offline", off(serviceStatus({})), AiUrlError{AiUrlError::Kind::cannotConnect, true, ""}, true, unconfirmed},
      {"confirmed", off(serviceStatus({})), std::nullopt, true, confirmed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    // `fresh()` keeps the services of earlier cases, and the check below takes an empty vector to
    // mean that no request was made.
    services.clear();
    coordinator->setError("old");
    retire();
    // These states hold as soon as the call returns, before the executor has run, and the old
    // error is gone too.
    EXPECT_TRUE(coordinator->configuring());
    EXPECT_TRUE(coordinator->retiringDefaultService());
    EXPECT_TRUE(coordinator->networkSuspended());
    EXPECT_FALSE(coordinator->error());
    run();
    ASSERT_EQ(core.front(), "configure");
    EXPECT_FALSE(core.calls.front().command.configure().enabled());
    core.answer(c.answer);
    run();
    EXPECT_EQ(!services.empty(), c.deletes);
    if (c.deletes) {
      // The deletion goes out without a registration before it.
      ASSERT_EQ(service().log, std::vector<std::string>{"retire"});
      if (c.service) service().fail(*c.service);
      else service().succeed();
      run();
    }
    // An empty `result` equals neither true nor false, so this also proves that the callback ran.
    EXPECT_EQ(result, std::string(c.text) == confirmed);
    EXPECT_EQ(coordinator->retirementMessage(), c.text);
    EXPECT_FALSE(coordinator->configuring());
    EXPECT_FALSE(coordinator->retiringDefaultService());
    // Networking stays paused after each outcome, the confirmed one included.
    EXPECT_TRUE(coordinator->networkSuspended());
  }
}

// While a retirement runs, both a second one and a configuration change are turned down; the
// single `configure` at the core is the first retirement's own.
TEST_F(Retirement, ASecondStartOrAConfigureMeanwhileAnswersFalse) {
  retire();
  std::optional<bool> second;
  coordinator->retireDefaultService([&](bool ok) { second = ok; });
  std::optional<bool> configured;
  coordinator->configure({}, std::nullopt, [&](bool ok) { configured = ok; });
  run();
  EXPECT_EQ(second, false);
  EXPECT_EQ(configured, false);
  EXPECT_EQ(core.log, std::vector<std::string>{"configure"});
}

TEST_F(Retirement, ClearingTheHistoryDuringTheDeleteSupersedesIt) {
  auto off = serviceStatus({});
  off.mutable_status()->mutable_configuration()->set_enabled(false);
  retire();
  expectAndAnswer("configure", off);
  ASSERT_EQ(service().log, std::vector<std::string>{"retire"});
  // Clearing the history moves to a newer generation, so the deletion is stopped and its outcome
  // no longer counts: the callback gets false and no message is shown.
  coordinator->clearHistory();
  EXPECT_TRUE(service().calls.front().stop.stop_requested());
  service().fail(AiUrlError{AiUrlError::Kind::cancelled, false, "cancelled"});
  run();
  EXPECT_EQ(result, false);
  EXPECT_FALSE(coordinator->retirementMessage());
  EXPECT_FALSE(coordinator->configuring());
  expectAndAnswer("clear_history", off);
  // Unlike a retirement that runs to its end, this one leaves no pause behind once the history has
  // been cleared.
  EXPECT_FALSE(coordinator->networkSuspended());
  EXPECT_FALSE(coordinator->retirementMessage());
}

TEST_F(Retirement, TextsInEnglish) {
  setCurrentUILanguage(UILanguage::english);
  auto off = serviceStatus({});
  off.mutable_status()->mutable_configuration()->set_enabled(false);
  retire();
  expectAndAnswer("configure", off);
  service().succeed();
  run();
  EXPECT_EQ(coordinator->retirementMessage(),
            "The server confirmed retirement and clearing of owned access, risk, results and unfinished job contents. "
            "A retirement tombstone remains; immediate erasure of provider copies and backups is not guaranteed.");
  // The language is global and other tests here compare Chinese texts, so it has to be put back.
  // This body has no ASSERT of its own, so a failed check does not skip this line.
  setCurrentUILanguage(UILanguage::simplifiedChinese);
}

}  // namespace
}  // namespace nolt_app
