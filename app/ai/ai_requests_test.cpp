// The request lifecycle, history and feedback, and the leads scheduler,
// against a core and a transport that hold every call until the test
// answers it.

#include <gtest/gtest.h>

#include "app/ai/ai_test_fakes.h"
#include "app/model/ui_language.h"

namespace nolt_app {
namespace {

using nolt::v1::AiPreparedRequest;
using nolt::v1::AiReply;
using testing::coreFailure;
using testing::HeldAiCore;
using testing::kGenericAiError;
using testing::HeldSleep;
using testing::HeldTransport;

// The .invalid top-level domain is reserved and does not resolve. The loopback endpoint is only
// compared as text, because the held transport records a post instead of making it.
constexpr const char* kOrigin = "https://ai.nolt.invalid";
constexpr const char* kEndpoint = "http://127.0.0.1:9/v1/chat/completions";

AiPreparedRequest prepared(const std::string& id, nolt::v1::AiProvider provider = nolt::v1::AI_PROVIDER_BYOS) {
  AiPreparedRequest p;
  p.set_request_id(id);
  // The id is part of the body, so requests with different ids also differ in their bytes. It is
  // pasted in unescaped, so an id must not contain quotes or backslashes.
  p.set_body("{\"messages\":[\"" + id + "\"]}");
  p.set_endpoint(kEndpoint);
  p.set_provider(provider);
  return p;
}

// The baseline that lets a leads pass go ahead: AI on, a provider of the user's own, leads on and
// 5 cases left. Tests that need a pass to hold back start from this reply and spoil one field.
AiReply statusReply() {
  AiReply r;
  auto* c = r.mutable_status()->mutable_configuration();
  c->set_enabled(true);
  c->set_provider(nolt::v1::AI_PROVIDER_BYOS);
  c->set_endpoint(kEndpoint);
  c->set_daily_leads_enabled(true);
  r.mutable_status()->set_remaining_cases_today(5);
  return r;
}

// What the core answers to begin_send. The send goes on only if the echoed request matches the one
// it was given, so a failure test changes one field of the echo.
AiReply begun(const AiPreparedRequest& p) {
  AiReply r = statusReply();
  *r.mutable_prepared() = p;
  return r;
}

// The answer to an ingest. The purpose decides whether a successful send also records the tested
// endpoint.
AiReply assessed(const std::string& id, nolt::v1::AiPurpose purpose) {
  AiReply r = statusReply();
  r.mutable_assessment()->set_id(id);
  r.mutable_assessment()->set_purpose(purpose);
  return r;
}

// Member order matters. The coordinator's initializer calls make(), which uses the core, executor,
// transport and sleep, so these are declared before it. Destruction runs in reverse, so the
// coordinator goes while they still exist.
struct Requests : ::testing::Test {
  HeldAiCore core;
  ManualExecutor executor;
  std::shared_ptr<HeldTransport> transport = std::make_shared<HeldTransport>();
  HeldSleep sleep{.executor = &executor};
  std::optional<std::string> storedKey = std::string("test-key");
  bool keyFails = false;
  // Built without start-up tasks, so the core's log holds only what a test itself sets off.
  std::unique_ptr<AiCoordinator> coordinator = make(false);

  std::unique_ptr<AiCoordinator> make(bool startTasks) {
    AiRemoteCollaborators remote;
    remote.sleep = sleep.function();
    // A fixed time keeps the results independent of the machine's clock.
    remote.clock = [] { return 1'800'000'000.0; };
    return std::make_unique<AiCoordinator>(
        &core, executor, transport,
        [](const std::string&, const std::string&) -> nolt_shared::Result<std::monostate, AiTransportError> {
          return std::monostate{};
        },
        [this](const std::string&) -> nolt_shared::Result<std::optional<std::string>, AiTransportError> {
          // Read when the key is asked for, not when the coordinator is built, so a test can make
          // the key fail after construction.
          if (keyFails) return nolt_shared::err(AiTransportError::keychain);
          return storedKey;
        },
        "1.0", startTasks, kOrigin, remote);
  }
  void run() { executor.runPending(); }
  // Answers the oldest held core call after checking what it is.
  void expectAndAnswer(const std::string& what, AppResult<AiReply> reply) {
    // Two runs are needed. The first lets posted work reach its core call; the second lets the
    // task that waited for the answer go on, since an answer only posts the resumption.
    run();
    // A fatal assertion leaves this helper only, not the calling test. On a mismatch the call
    // stays unanswered and the steps after it in the test fail too.
    ASSERT_EQ(core.front(), what);
    core.answer(std::move(reply));
    run();
  }
  void answerSend(std::size_t i, AiSendResult result) {
    // The index counts posts since `sent` was last cleared, oldest first. The check keeps a
    // missing post from becoming an out-of-range access.
    ASSERT_LT(i, transport->sent.size());
    transport->sent[i].completion(std::move(result));
    run();
  }
  // Publishes a status in which AI is on.
  void refreshOn() {
    coordinator->refresh();
    expectAndAnswer("status", statusReply());
  }
  // The result has three states: empty while the task has not answered, or if send() gave no task,
  // then true or false. It is shared because the callback runs on a later turn and holds its own
  // copy.
  std::shared_ptr<std::optional<bool>> valueOf(const std::optional<AiTask<bool>>& task) {
    auto out = std::make_shared<std::optional<bool>>();
    if (task) task->then([out](const bool& v) { *out = v; });
    return out;
  }
};

TEST_F(Requests, OwnProviderSendPostsTheBodyAndIngestsTheAnswerAsIs) {
  struct Case {
    nolt::v1::AiPurpose purpose;
    bool setsTestedEndpoint;
  };
  for (const Case c :
       {Case{nolt::v1::AI_PURPOSE_CONNECTION_TEST, true}, Case{nolt::v1::AI_PURPOSE_EXPLANATION, false}}) {
    SCOPED_TRACE(c.purpose);
    // A new coordinator for each case, or the endpoint recorded by the connection test would still
    // be set when the explanation case expects none.
    coordinator = make(false);
    transport->sent.clear();
    // A stale error that a successful send has to remove.
    coordinator->setError("old");
    const auto p = prepared("r1");
    auto task = coordinator->send(p);
    ASSERT_TRUE(task);
    // The id is listed before the loop has turned, which is what lets the second send find the
    // running task.
    EXPECT_EQ(coordinator->runningIDs(), std::set<std::string>{"r1"});
    // A second send of the same request shares the running one.
    auto again = coordinator->send(p);
    ASSERT_TRUE(again);
    EXPECT_TRUE(*again == *task);
    auto value = valueOf(task);
    expectAndAnswer("begin_send:r1", begun(p));
    ASSERT_EQ(transport->sent.size(), 1u);
    EXPECT_EQ(transport->sent[0].body, p.body());
    EXPECT_EQ(transport->sent[0].url, kEndpoint);
    EXPECT_EQ(transport->sent[0].key, "test-key");
    answerSend(0, std::string("{\"answer\":\"\\u0000 as sent\"}"));
    // Looked at without expectAndAnswer, because the held call's contents have to be read before
    // the answer removes it.
    ASSERT_EQ(core.front(), "ingest:r1");
    EXPECT_EQ(core.calls.front().ingest.response(), "{\"answer\":\"\\u0000 as sent\"}");
    core.answer(assessed("r1", c.purpose));
    run();
    EXPECT_EQ(*value, true);
    EXPECT_TRUE(coordinator->runningIDs().empty());
    EXPECT_FALSE(coordinator->error());
    EXPECT_EQ(coordinator->testedEndpoint().has_value(), c.setsTestedEndpoint);
    // Two calls of send() led to one post.
    EXPECT_EQ(transport->sent.size(), 1u);
  }
}

TEST_F(Requests, AProviderThatCannotBeUsedIsRefusedAndTheCoreDropsTheRequest) {
  const nolt::v1::AiProvider refused[] = {nolt::v1::AI_PROVIDER_NOLT, nolt::v1::AI_PROVIDER_UNSPECIFIED,
                                          static_cast<nolt::v1::AiProvider>(7)};
  for (const auto provider : refused) {
    SCOPED_TRACE(provider);
    // The core and the coordinator serve all the rounds, so the log and the error are reset to
    // keep one round's result out of the next.
    core.log.clear();
    coordinator->setError(std::nullopt);
    // The refusal is immediate: no task, no running id and the error already set before the loop
    // turns. Only the cancel that tells the core comes later.
    EXPECT_FALSE(coordinator->send(prepared("r2", provider)));
    EXPECT_TRUE(coordinator->runningIDs().empty());
    EXPECT_EQ(coordinator->error(), "Nolt AI 服务暂不可用，可以选择自己的 AI 服务。");
    expectAndAnswer("cancel:r2", statusReply());
    // Comparing the whole log also proves that begin_send was not called.
    EXPECT_EQ(core.log, std::vector<std::string>{"cancel:r2"});
  }
}

TEST_F(Requests, EveryFailureTellsTheCoreFailedAndShowsWhatFailed) {
  const auto p = prepared("r3");
  // `fail` drives a started request up to its failure, `posts` is how many transport calls that
  // takes, and `text` is the error shown. The shared ending in the loop then expects failed:r3.
  // For HTTP 501 the path is begin_send, one post, the error status, failed:r3 and the text with
  // 501.
  struct Case {
    const char* name;
    std::function<void(Requests&)> fail;
    std::size_t posts;
    const char* text = kGenericAiError;
  };
  // Echoes the request with another body. One added space is enough for the send to stop before
  // the network.
  auto withBody = [p](const std::string& body) {
    auto other = p;
    other.set_body(body);
    return begun(other);
  };
  const Case cases[] = {
      {"begin_send refused",
       [](Requests& t) { t.expectAndAnswer("begin_send:r3", nolt_shared::err(coreFailure("ai.transport"))); }, 0},
      {"no prepared request", [](Requests& t) { t.expectAndAnswer("begin_send:r3", statusReply()); }, 0},
      {"one byte of the body differs",
       [&](Requests& t) { t.expectAndAnswer("begin_send:r3", withBody(p.body() + " ")); }, 0},
      {"another endpoint",
       [&](Requests& t) {
         auto other = p;
         // Only the port differs, 10 instead of 9, so a comparison of the host alone would miss
         // it.
         other.set_endpoint("http://127.0.0.1:10/v1/chat/completions");
         t.expectAndAnswer("begin_send:r3", begun(other));
       },
       0},
      {"another provider",
       [&](Requests& t) {
         auto other = p;
         other.set_provider(nolt::v1::AI_PROVIDER_NOLT);
         t.expectAndAnswer("begin_send:r3", begun(other));
       },
       0},
      {"the key cannot be read",
       [&](Requests& t) {
         // Set before the task has had its first turn, so it applies whenever the task reads the
         // key.
         t.keyFails = true;
         t.expectAndAnswer("begin_send:r3", begun(p));
       },
       0},
      {"the transport fails",
       [&](Requests& t) {
         t.expectAndAnswer("begin_send:r3", begun(p));
         t.answerSend(0, nolt_shared::err(AiSendError{AiUrlError{AiUrlError::Kind::cannotConnect, true, "refused"}}));
       },
       1, "无法连接 AI 服务。本机检测继续正常工作。"},
      {"the endpoint answers an error status",
       [&](Requests& t) {
         t.expectAndAnswer("begin_send:r3", begun(p));
         t.answerSend(0, nolt_shared::err(AiSendError{AiHttpStatus{501}}));
       },
       1, "AI 服务返回了 HTTP 501。本机检测继续正常工作。"},
      {"the core refuses the answer",
       [&](Requests& t) {
         t.expectAndAnswer("begin_send:r3", begun(p));
         // The transport succeeds here, so the failure comes from the ingest. The core is still
         // told failed afterwards.
         t.answerSend(0, std::string("{}"));
         t.expectAndAnswer("ingest:r3", nolt_shared::err(coreFailure("ai.invalid_response")));
       },
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The key case leaves this set, and the cases after it need a readable key.
    keyFails = false;
    transport->sent.clear();
    core.log.clear();
    coordinator = make(false);
    auto value = valueOf(coordinator->send(p));
    c.fail(*this);
    expectAndAnswer("failed:r3", statusReply());
    // False means the task finished and reported failure. A task destroyed midway would leave the
    // value empty and fail this check.
    EXPECT_EQ(*value, false);
    EXPECT_EQ(transport->sent.size(), c.posts);
    EXPECT_EQ(coordinator->error(), c.text);
    EXPECT_TRUE(coordinator->runningIDs().empty());
  }
}

TEST_F(Requests, AnEndpointThatIsNoUrlFailsBeforeTheNetwork) {
  // The first and last have no scheme, the second has no host.
  for (const char* endpoint : {"not a url", "http://", ":9/v1"}) {
    SCOPED_TRACE(endpoint);
    transport->sent.clear();
    auto p = prepared("r4");
    p.set_endpoint(endpoint);
    auto value = valueOf(coordinator->send(p));
    // The core echoes the same bad endpoint, so the comparison with the prepared request passes
    // and the failure comes from the URL itself.
    expectAndAnswer("begin_send:r4", begun(p));
    expectAndAnswer("failed:r4", statusReply());
    EXPECT_EQ(*value, false);
    EXPECT_TRUE(transport->sent.empty());
  }
}

TEST_F(Requests, CancelDuringTheTransportCallTellsTheCoreOnceAndShowsNothing) {
  const auto p = prepared("r5");
  auto value = valueOf(coordinator->send(p));
  expectAndAnswer("begin_send:r5", begun(p));
  ASSERT_EQ(transport->sent.size(), 1u);
  coordinator->cancel("r5");
  EXPECT_TRUE(coordinator->runningIDs().empty());  // at once
  // The flag is shared with the transport call, which is how a call already under way learns that
  // it should stop.
  EXPECT_TRUE(transport->sent[0].cancel->load());
  // The transport still completes after the cancel, with an error. That error must not be handled
  // as an ordinary failure, which would show a text and send failed:r5 on top of the cancel.
  answerSend(0, nolt_shared::err(AiSendError{AiUrlError{AiUrlError::Kind::cancelled, false, "cancelled"}}));
  expectAndAnswer("cancel:r5", statusReply());
  run();
  EXPECT_EQ(*value, false);
  EXPECT_FALSE(coordinator->error());
  EXPECT_TRUE(core.calls.empty());
  EXPECT_EQ(std::count(core.log.begin(), core.log.end(), "cancel:r5"), 1);
  EXPECT_EQ(std::count(core.log.begin(), core.log.end(), "failed:r5"), 0);
}

TEST_F(Requests, ACancelTheCoreCannotRecordPausesNetworking) {
  // No request with this id was sent; the core is told all the same.
  coordinator->cancel("r6");
  expectAndAnswer("cancel:r6", nolt_shared::err(coreFailure("ai.store")));
  EXPECT_TRUE(coordinator->networkSuspended());
  EXPECT_EQ(coordinator->error(), kGenericAiError);
}

TEST_F(Requests, APauseDuringTheTransportCallDropsTheAnswerSilently) {
  for (const bool clearing : {false, true}) {
    SCOPED_TRACE(clearing ? "clearing the history" : "reconfiguring");
    transport->sent.clear();
    core.log.clear();
    coordinator = make(false);
    const auto p = prepared("r7");
    auto value = valueOf(coordinator->send(p));
    expectAndAnswer("begin_send:r7", begun(p));
    if (clearing) coordinator->clearHistory();
    else coordinator->suspendNetworking();
    EXPECT_TRUE(coordinator->runningIDs().empty());
    // A successful answer that arrives after the pause. It must lead to no ingest, and the task
    // finishes with false.
    answerSend(0, std::string("{}"));
    if (clearing) expectAndAnswer("clear_history", statusReply());
    run();
    EXPECT_EQ(*value, false);
    EXPECT_FALSE(coordinator->error());
    EXPECT_TRUE(core.calls.empty());
    // Neither path adds a cancel or failed call for r7.
    const std::vector<std::string> told = clearing ? std::vector<std::string>{"begin_send:r7", "clear_history"}
                                                   : std::vector<std::string>{"begin_send:r7"};
    EXPECT_EQ(core.log, told);
    // Clearing lifts its own pause once the core has answered. After suspendNetworking() nothing
    // in this test lifts it.
    EXPECT_EQ(coordinator->networkSuspended(), !clearing);
  }
}

TEST_F(Requests, NothingIsSentOrPreparedWhilePausedOrConfiguring) {
  coordinator->suspendNetworking();
  EXPECT_FALSE(coordinator->send(prepared("r8")));
  // The outer optional tells whether the callback ran, the inner one whether it was given a
  // request. A refusal must still call back, with the inner one empty.
  std::optional<std::optional<AiPreparedRequest>> got;
  coordinator->prepare(nolt::v1::AI_PURPOSE_EXPLANATION, "f1", true, [&](auto r) { got = r; });
  run();
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  EXPECT_TRUE(core.log.empty());
}

TEST_F(Requests, PrepareAnswersTheRequestOrShowsWhyNot) {
  std::optional<std::optional<AiPreparedRequest>> got;
  auto ask = [&](bool show) {
    // Emptied first, so that the answer to an earlier call cannot pass for this one's.
    got.reset();
    coordinator->prepare(nolt::v1::AI_PURPOSE_EXPLANATION, "f1", show, [&](auto r) { got = r; });
  };
  coordinator->setError("old");
  ask(true);
  run();
  EXPECT_EQ(core.calls.front().prepare.finding_id(), "f1");
  auto ready = statusReply();
  *ready.mutable_prepared() = prepared("r9");
  expectAndAnswer("prepare:1", ready);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->request_id(), "r9");
  EXPECT_FALSE(coordinator->error());

  // The same refusal twice: with `show` false the error stays empty, with true the budget text
  // appears.
  ask(false);
  expectAndAnswer("prepare:1", nolt_shared::err(coreFailure("ai.budget")));
  EXPECT_FALSE(coordinator->error());
  ask(true);
  expectAndAnswer("prepare:1", nolt_shared::err(coreFailure("ai.budget")));
  EXPECT_EQ(coordinator->error(), "今天的 AI 分析额度已用完。");

  auto coreless =
      std::make_unique<AiCoordinator>(nullptr, executor, transport, nullptr, nullptr, "1.0", false, kOrigin);
  coreless->prepare(nolt::v1::AI_PURPOSE_CONNECTION_TEST, std::nullopt, true, [](auto) {});
  // The loop is not run in between, so without a core the error is set during the call itself.
  EXPECT_EQ(coreless->error(), "AI 暂不可用");
}

TEST_F(Requests, ReleasingTheCoordinatorMidSendEndsEverythingQuietly) {
  const auto p = prepared("r10");
  auto value = valueOf(coordinator->send(p));
  // The task's start is only posted at this point. When its turn comes the owner is gone, so the
  // frame is destroyed and the core hears nothing.
  coordinator.reset();  // before the task started
  run();
  EXPECT_TRUE(core.log.empty());

  coordinator = make(false);
  value = valueOf(coordinator->send(p));
  expectAndAnswer("begin_send:r10", begun(p));
  coordinator.reset();
  // The completion outlives the coordinator and must cope with being called after it. No ingest,
  // cancel or failed call may follow.
  answerSend(0, std::string("{}"));
  run();
  EXPECT_EQ(core.log.back(), "begin_send:r10");
  // This tests that the optional is empty, not that it holds false. Checks for a reported failure
  // compare with false instead.
  EXPECT_FALSE(*value);  // never answered: the task went with its owner
}

TEST_F(Requests, ClearingTheHistoryResumesNetworkingOnlyWhenTheCoreClears) {
  coordinator->clearHistory();
  // Networking pauses with the call, before the core has answered, so no send can slip in while
  // the history is being cleared.
  EXPECT_TRUE(coordinator->networkSuspended());
  expectAndAnswer("clear_history", nolt_shared::err(coreFailure("ai.store")));
  EXPECT_TRUE(coordinator->networkSuspended());
  EXPECT_EQ(coordinator->error(), kGenericAiError);
  // The failed clear leaves the pause in force, so send() gives no task. The second, successful
  // clear lifts it.
  EXPECT_FALSE(coordinator->send(prepared("r11")));

  coordinator->clearHistory();
  expectAndAnswer("clear_history", statusReply());
  EXPECT_FALSE(coordinator->networkSuspended());
  EXPECT_FALSE(coordinator->retirementMessage());
}

TEST_F(Requests, FeedbackAndSamplesShowEveryRefusal) {
  coordinator->sendFeedback("a1", "useful");
  expectAndAnswer("feedback:a1=useful", statusReply());
  EXPECT_FALSE(coordinator->error());
  coordinator->sendFeedback("gone", "false_positive");
  expectAndAnswer("feedback:gone=false_positive", nolt_shared::err(coreFailure("ai.expired")));
  EXPECT_EQ(coordinator->error(), "请求已过期，请重新预览。");

  std::optional<std::optional<std::string>> sample;
  auto exportOf = [&](const std::string& id) {
    sample.reset();
    coordinator->exportSample(id, [&](auto bytes) { sample = bytes; });
  };
  // The refused feedback above left its error; without this reset the later check for no error
  // would fail.
  coordinator->setError(std::nullopt);
  exportOf("a1");
  auto withSample = statusReply();
  // The length is given because the sample ends in a NUL byte: 12 characters of JSON plus one
  // makes 13. Built from the literal alone, the string would stop at 12 and the test could not
  // notice a lost byte.
  withSample.set_exported_sample(std::string("{\"sample\":1}\0", 13));
  expectAndAnswer("export_sample:a1", withSample);
  ASSERT_TRUE(sample && *sample);
  EXPECT_EQ(**sample, std::string("{\"sample\":1}\0", 13));
  exportOf("a1");
  // A reply without a sample is not a refusal: the callback gets nothing and no error is shown.
  expectAndAnswer("export_sample:a1", statusReply());
  ASSERT_TRUE(sample);
  EXPECT_FALSE(*sample);
  EXPECT_FALSE(coordinator->error());
  exportOf("gone");
  expectAndAnswer("export_sample:gone", nolt_shared::err(coreFailure("ai.expired")));
  ASSERT_TRUE(sample);
  EXPECT_FALSE(*sample);
  // The language is global to the process, so it is set back at the end; tests that run later
  // compare Chinese texts.
  setCurrentUILanguage(UILanguage::english);
  exportOf("gone");
  expectAndAnswer("export_sample:gone", nolt_shared::err(coreFailure("ai.expired")));
  EXPECT_EQ(coordinator->error(), "This request expired. Preview it again.");
  setCurrentUILanguage(UILanguage::simplifiedChinese);
}

// ---- The leads scheduler.

struct Leads : Requests {
  // Starts the coordinator's tasks: the start-up refresh and the first pass's.
  void start(const AiReply& status) {
    // Replaces the fixture's idle coordinator. The two status calls are answered in turn, and the
    // second answer lets the pass go on to its prepare call or to its wait.
    coordinator = make(true);
    expectAndAnswer("status", status);
    expectAndAnswer("status", status);
  }
};

TEST_F(Leads, APassSendsNothingUnlessEverythingAllowsIt) {
  // `change` spoils one field of the baseline status, so each case shows that this condition alone
  // holds the pass back.
  struct Case {
    const char* name;
    std::function<void(nolt::v1::AiStatus&)> change;
  };
  const Case cases[] = {
      {"AI off", [](auto& s) { s.mutable_configuration()->set_enabled(false); }},
      {"leads off", [](auto& s) { s.mutable_configuration()->set_daily_leads_enabled(false); }},
      {"no cases left", [](auto& s) { s.set_remaining_cases_today(0); }},
      {"default service not ready",
       [](auto& s) { s.mutable_configuration()->set_provider(nolt::v1::AI_PROVIDER_NOLT); }},
      {"unspecified provider",
       [](auto& s) { s.mutable_configuration()->set_provider(nolt::v1::AI_PROVIDER_UNSPECIFIED); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core.log.clear();
    auto status = statusReply();
    c.change(*status.mutable_status());
    start(status);
    run();
    // No prepare call follows the two refreshes: the pass decides from the status alone, then
    // waits 600 seconds for the next one.
    EXPECT_EQ(core.log, (std::vector<std::string>{"status", "status"}));
    EXPECT_EQ(sleep.open(), std::vector<double>{600});
    EXPECT_FALSE(coordinator->error());
    // The fake sleep outlives the coordinator of each round, so its waits are emptied before the
    // next one is counted.
    sleep.waits->clear();
  }
}

TEST_F(Leads, ARequestInFlightHoldsThePassBack) {
  coordinator = make(true);
  // Lets the start-up tasks make their status calls first; held core calls are answered oldest
  // first, so begin_send has to come after them.
  run();
  const auto p = prepared("busy");
  coordinator->send(p);
  expectAndAnswer("status", statusReply());
  expectAndAnswer("status", statusReply());  // the pass's refresh, with "busy" in flight
  expectAndAnswer("begin_send:busy", begun(p));
  EXPECT_EQ(transport->sent.size(), 1u);
  EXPECT_TRUE(core.calls.empty());  // no prepare
  EXPECT_EQ(sleep.open(), std::vector<double>{600});
}

TEST_F(Leads, QuietPrepareFailuresStayQuiet) {
  // A null `shown` means that the code must leave the error empty.
  struct Case {
    const char* code;
    const char* shown;
  };
  const Case cases[] = {{"ai.invalid_case", nullptr},
                        {"ai.budget", nullptr},
                        {"ai.disabled", nullptr},
                        {"ai.service_unavailable", nullptr},
                        {"ai.invalid_request", "请检查服务地址、模型 ID 和分析设置。"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    start(statusReply());
    expectAndAnswer("prepare:2", nolt_shared::err(coreFailure(c.code)));
    if (c.shown) EXPECT_EQ(coordinator->error(), c.shown);
    else EXPECT_FALSE(coordinator->error());
  }
}

TEST_F(Leads, ABatchIsSentOneAtATimeAndStopsAtTheFirstFailure) {
  start(statusReply());
  auto batch = statusReply();
  for (const char* id : {"l1", "l2", "l3"}) *batch.add_prepared_batch() = prepared(id);
  expectAndAnswer("prepare:2", batch);
  expectAndAnswer("begin_send:l1", begun(prepared("l1")));
  // The rest of the batch is not listed as running until its turn comes.
  EXPECT_EQ(coordinator->runningIDs(), std::set<std::string>{"l1"});
  answerSend(0, std::string("{}"));
  // Only this answer lets l2 begin. When l2 fails, the pass gives up the rest of the batch and
  // goes straight to its wait.
  expectAndAnswer("ingest:l1", assessed("l1", nolt::v1::AI_PURPOSE_LEADS));
  expectAndAnswer("begin_send:l2", begun(prepared("l2")));
  answerSend(1, nolt_shared::err(AiSendError{AiTransportError::invalidResponse}));
  expectAndAnswer("failed:l2", statusReply());
  run();
  EXPECT_TRUE(core.calls.empty());  // l3 is not sent
  EXPECT_EQ(transport->sent.size(), 2u);
  EXPECT_EQ(sleep.open(), std::vector<double>{600});

  // The next pass starts once the wait is over.
  sleep.elapseAll();
  expectAndAnswer("status", statusReply());
  // With nothing prepared the pass ends without a send and without an error.
  expectAndAnswer("prepare:2", statusReply());  // an empty batch
  run();
  EXPECT_TRUE(core.calls.empty());
}

TEST_F(Leads, AReconfigurationBetweenTwoSendsStopsTheBatch) {
  start(statusReply());
  auto batch = statusReply();
  for (const char* id : {"l1", "l2"}) *batch.add_prepared_batch() = prepared(id);
  expectAndAnswer("prepare:2", batch);
  expectAndAnswer("begin_send:l1", begun(prepared("l1")));
  // The new configuration still has AI and leads on, so what stops the batch is the act of
  // reconfiguring, not a setting that was turned off.
  coordinator->configure(statusReply().status().configuration(), std::nullopt, [](bool) {});
  // l1 succeeds, yet the next core call is configure and not an ingest: the answer belongs to the
  // time before the change and is dropped.
  answerSend(0, std::string("{}"));
  expectAndAnswer("configure", statusReply());
  run();
  EXPECT_TRUE(core.calls.empty());
  EXPECT_EQ(std::count(core.log.begin(), core.log.end(), "begin_send:l2"), 0);
}

TEST_F(Leads, ByDefaultPassesWaitOnTheClockThatCountsSleep) {
  // No collaborators are passed, so the coordinator uses its own default wait in place of the fake
  // sleep.
  coordinator = std::make_unique<AiCoordinator>(&core, executor, transport, nullptr, nullptr, "1.0", true, kOrigin);
  expectAndAnswer("status", statusReply());
  expectAndAnswer("status", statusReply());
  // A quiet refusal ends the pass without a send, and the wait for the next one begins.
  expectAndAnswer("prepare:2", nolt_shared::err(coreFailure("ai.invalid_case")));
  // One second short of the 600, so nothing may happen yet. The second spent asleep completes it:
  // 599 + 1 = 600, and the next pass opens with its status call.
  executor.advance(std::chrono::seconds(599));
  run();
  EXPECT_TRUE(core.calls.empty());
  // The machine sleeps: the monotonic clock stands still, the wait goes on.
  executor.sleep(std::chrono::seconds(1));
  run();
  EXPECT_EQ(core.front(), "status");
}

TEST_F(Leads, WithoutACoreEveryPassShowsTheGenericText) {
  auto coreless = std::make_unique<AiCoordinator>(nullptr, executor, transport, nullptr, nullptr, "1.0", true, kOrigin,
                                                  AiRemoteCollaborators{{}, {}, sleep.function()});
  run();
  EXPECT_EQ(coreless->error(), kGenericAiError);
  EXPECT_EQ(sleep.open(), std::vector<double>{600});
  // Cleared so that the second pass has to set the text again for the next check to hold.
  coreless->setError(std::nullopt);
  sleep.elapseAll();
  run();
  EXPECT_EQ(coreless->error(), kGenericAiError);
  // One open wait, not two: the elapsed one is gone and the second pass has started its own, so
  // the scheduler keeps going without a core.
  EXPECT_EQ(sleep.open(), std::vector<double>{600});
}

}  // namespace
}  // namespace nolt_app
