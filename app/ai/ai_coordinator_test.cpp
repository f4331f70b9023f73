// The coordinator's core exchange against a core that holds every call until
// the test answers it, on a manual executor.

#include <gtest/gtest.h>

#include <deque>

#include "app/ai/ai_coordinator.h"
#include "app/model/ui_language.h"

namespace nolt_app {
namespace {

using nolt::v1::AiCommand;
using nolt::v1::AiReply;

// Calls queue in arrival order and answer() resumes the oldest one, so a test has to answer in the
// order in which the coordinator reached the core. An answered call leaves the queue, which makes
// calls.size() the number still in flight rather than the number made so far.
struct HeldCore final : AiCoreClient {
  struct Call {
    AiCommand command;
    Resume resume;
  };
  std::deque<Call> calls;
  void aiCommand(const AiCommand& command, Resume resume) override { calls.push_back({command, std::move(resume)}); }
  // Prepare and ingest calls share the queue with an empty AiCommand in place of their own
  // request, so a test can count and answer them but sees none of their content.
  void aiPrepareRequest(const nolt::v1::AiPrepareRequest&, Resume resume) override {
    calls.push_back({AiCommand{}, std::move(resume)});
  }
  void aiIngestResponse(const nolt::v1::AiIngestResponse&, Resume resume) override {
    calls.push_back({AiCommand{}, std::move(resume)});
  }
  void answer(AppResult<AiReply> reply) {
    ASSERT_FALSE(calls.empty());
    // The call is taken off the queue before it is resumed, so a core call made from inside the
    // resume would land behind the remaining ones and not behind a finished one. With an empty
    // queue the ASSERT above leaves this helper only; the test that called it carries on.
    auto call = std::move(calls.front());
    calls.pop_front();
    call.resume(std::move(reply));
  }
};

// The version serves as a marker that tests read back through status() to tell which reply was
// applied. The endpoint is the same for both providers, so a test of the default service can tell
// its origin from the address in the reply.
AiReply replyWithCatalog(const std::string& version, nolt::v1::AiProvider provider = nolt::v1::AI_PROVIDER_BYOS) {
  AiReply r;
  r.mutable_status()->set_catalog_version(version);
  r.mutable_status()->mutable_configuration()->set_provider(provider);
  r.mutable_status()->mutable_configuration()->set_endpoint("http://127.0.0.1:9/v1/chat/completions");
  return r;
}

AppError coreFailure(const std::string& code) { return NoltCoreClientError::operation(CoreFailure{code, "detail"}); }

struct Coordinator : ::testing::Test {
  HeldCore core;
  ManualExecutor executor;
  std::vector<std::pair<std::string, std::string>> saved;
  bool saveFails = false;
  // Declared after the core, the executor and the save flags, because make() hands them over
  // during initialisation and because reverse destruction then ends the coordinator before the
  // objects it points to.
  std::unique_ptr<AiCoordinator> coordinator = make(&core, false);

  std::unique_ptr<AiCoordinator> make(AiCoreClient* c, bool startTasks) {
    return std::make_unique<AiCoordinator>(
        c, executor, nullptr,
        [this](const std::string& key,
               const std::string& account) -> nolt_shared::Result<std::monostate, AiTransportError> {
          // Read through the captured fixture at the moment of saving, so a test can flip the flag
          // on a coordinator that already exists. A failed save leaves `saved` untouched.
          if (saveFails) return nolt_shared::err(AiTransportError::keychain);
          saved.emplace_back(key, account);
          return std::monostate{};
        },
        [](const std::string&) {
          // Success without a value, which is a different outcome from an error.
          return nolt_shared::Result<std::optional<std::string>, AiTransportError>(std::nullopt);
        },
        "1.0", startTasks, "https://ai.nolt.invalid");
  }

  // Starts an exchange; its result lands in `results`.
  void query(std::uint64_t generation, std::stop_token stop = {}) {
    AiCommand command;
    command.set_status(true);
    // The callback shares ownership of the slot, so a late completion has somewhere to write
    // whatever became of the coordinator. The slot stays empty until the completion runs, and
    // results[i] belongs to the i-th query() of the test.
    auto out = std::make_shared<std::optional<AiQueryResult>>();
    coordinator->query(command, generation, stop, [out](AiQueryResult r) { *out = std::move(r); });
    results.push_back(out);
  }
  std::vector<std::shared_ptr<std::optional<AiQueryResult>>> results;
  void run() { executor.runPending(); }
};

TEST_F(Coordinator, SeedsTheStatusAndStartsNothingWhenAsked) {
  const auto& c = coordinator->status().configuration();
  EXPECT_FALSE(c.enabled());
  EXPECT_EQ(c.provider(), nolt::v1::AI_PROVIDER_NOLT);
  EXPECT_EQ(c.endpoint(), "https://ai.nolt.invalid");
  EXPECT_EQ(c.daily_case_limit(), 20u);
  EXPECT_TRUE(c.daily_leads_enabled());
  // Start-up work is posted to the executor, so an empty call queue proves nothing until the
  // pending turns have run.
  run();
  EXPECT_TRUE(core.calls.empty());

  // This coordinator shares the core and the executor with the fixture's own, which was built with
  // startTasks false, so the one call seen below comes from this one.
  auto started = make(&core, true);
  EXPECT_TRUE(core.calls.empty());  // on a later turn, not inside construction
  run();
  ASSERT_EQ(core.calls.size(), 1u);
  EXPECT_TRUE(core.calls.front().command.status());
}

TEST_F(Coordinator, ExchangesRunOneAtATimeInOrder) {
  query(0);
  query(0);
  query(0);
  run();
  ASSERT_EQ(core.calls.size(), 1u);  // the others wait at the gate
  core.answer(replyWithCatalog("one"));
  EXPECT_EQ(coordinator->status().catalog_version(), "");  // resumption is posted
  run();
  EXPECT_EQ(coordinator->status().catalog_version(), "one");
  ASSERT_TRUE(results[0]->has_value());
  EXPECT_FALSE(results[1]->has_value());
  ASSERT_EQ(core.calls.size(), 1u);
  // A failed exchange has to release the gate as well: the "three" answer below finds a call to
  // resume only if the third query reached the core after this failure.
  core.answer(nolt_shared::err(coreFailure("ai.budget")));
  run();
  ASSERT_TRUE(results[1]->has_value());
  EXPECT_FALSE((*results[1])->ok());
  EXPECT_EQ(coordinator->status().catalog_version(), "one");  // a failure changes nothing
  core.answer(replyWithCatalog("three"));
  run();
  EXPECT_EQ(coordinator->status().catalog_version(), "three");
  EXPECT_FALSE(coordinator->coreBusy());
}

TEST_F(Coordinator, APauseDropsAnswersAndFailsWaiters) {
  query(0);
  query(0);
  run();
  // Both queries carry generation 0 and the pause moves the current one to 1, so the first is
  // stale while held by the core and the second while still waiting at the gate.
  const std::uint64_t generation = coordinator->suspendNetworking();
  EXPECT_EQ(generation, 1u);
  core.answer(replyWithCatalog("stale"));
  run();
  EXPECT_EQ(coordinator->status().catalog_version(), "");
  for (auto& r : results) {
    ASSERT_TRUE(r->has_value());
    ASSERT_FALSE((*r)->ok());
    EXPECT_TRUE(std::holds_alternative<AiCancelled>((*r)->error()));
  }
  EXPECT_TRUE(core.calls.empty());  // the waiter never reached the core
  EXPECT_FALSE(coordinator->coreBusy());
  // Cancellation by a pause reaches the callers as AiCancelled but isn't shown as an error text.
  EXPECT_FALSE(coordinator->error().has_value());

  // A cancelled task is refused at its turn; a current one goes through.
  std::stop_source stop;
  stop.request_stop();
  query(generation, stop.get_token());
  // The pause hasn't been lifted here, yet the exchange goes through: carrying the generation that
  // suspendNetworking() returned is enough.
  query(generation);
  run();
  ASSERT_EQ(core.calls.size(), 1u);
  core.answer(replyWithCatalog("fresh"));
  run();
  EXPECT_TRUE(std::holds_alternative<AiCancelled>((*results[2])->error()));
  EXPECT_EQ(coordinator->status().catalog_version(), "fresh");
}

TEST_F(Coordinator, BadAnswersAndNoCore) {
  query(0);
  run();
  core.answer(AiReply{});  // no status
  run();
  // std::get throws if the error holds another alternative, so this checks the type of the failure
  // as well as its value. The core call itself succeeded; the missing status is what turns it into
  // a failure.
  EXPECT_EQ(std::get<AiTransportError>((*results[0])->error()), AiTransportError::invalidResponse);

  auto coreless = make(nullptr, false);
  setCurrentUILanguage(UILanguage::english);
  coreless->refresh();
  run();
  EXPECT_EQ(coreless->error(), "The AI request failed. Local detection continues normally.");
  EXPECT_FALSE(coreless->status().configuration().enabled());
  // The language is global and the configure test compares a Chinese text without choosing a
  // language first, so it must be put back.
  setCurrentUILanguage(UILanguage::simplifiedChinese);
}

TEST_F(Coordinator, ConnectionTestOfTheDefaultServiceSetsTheTestedEndpoint) {
  // One coordinator serves both passes. BYOS goes first, so its check for no tested endpoint
  // starts from a state in which none has been set.
  for (auto provider : {nolt::v1::AI_PROVIDER_BYOS, nolt::v1::AI_PROVIDER_NOLT}) {
    query(coordinator->configurationGeneration());
    run();
    AiReply reply = replyWithCatalog("x", provider);
    reply.mutable_assessment()->set_purpose(nolt::v1::AI_PURPOSE_CONNECTION_TEST);
    core.answer(reply);
    run();
    if (provider == nolt::v1::AI_PROVIDER_BYOS) EXPECT_FALSE(coordinator->testedEndpoint());
    else EXPECT_EQ(coordinator->testedEndpoint(), "https://ai.nolt.invalid");
  }
}

TEST_F(Coordinator, ErrorTextsByCode) {
  struct Case {
    AiFailure failure;
    const char* chinese;
    const char* english;
  };
  // Codes are matched whole: "ai.budget.extra" gets the general text and not the budget one. A
  // keychain error and "ai.invalid_response" end in that same general text.
  const Case cases[] = {
      {coreFailure("ai.service_unavailable"), "Nolt AI 服务暂不可用，可以选择自己的 AI 服务。",
       "Nolt AI is currently unavailable. You can use your own AI service."},
      {coreFailure("ai.disabled"), "请先在设置中开启 AI 风险识别。", "Enable AI risk detection in Settings first."},
      {coreFailure("ai.invalid_case"), "没有可供 AI 分析的新证据。",
       "There is no new evidence available for AI analysis."},
      {coreFailure("ai.catalog_unavailable"), "AI 公共目录不可用，无法分析。本机检测继续正常工作；请重新安装有效版本。",
       "The AI public catalog is unavailable, so analysis cannot run. Local detection continues normally; reinstall "
       "a valid build."},
      {coreFailure("ai.budget"), "今天的 AI 分析额度已用完。", "Today's AI analysis budget has been used."},
      {coreFailure("ai.expired"), "请求已过期，请重新预览。", "This request expired. Preview it again."},
      {coreFailure("ai.invalid_request"), "请检查服务地址、模型 ID 和分析设置。",
       "Check the service address, model ID and analysis settings."},
      {coreFailure("ai.invalid_response"), "AI 请求失败。本机检测继续正常工作。",
       "The AI request failed. Local detection continues normally."},
      {coreFailure("ai.budget.extra"), "AI 请求失败。本机检测继续正常工作。",
       "The AI request failed. Local detection continues normally."},
      {AiTransportError::keychain, "AI 请求失败。本机检测继续正常工作。",
       "The AI request failed. Local detection continues normally."},
      // What the service or the network did is named.
      {AiHttpStatus{501}, "AI 服务返回了 HTTP 501。本机检测继续正常工作。",
       "The AI service answered HTTP 501. Local detection continues normally."},
      {AiDefaultServiceError{AiDefaultServiceError::Kind::httpStatus, 503},
       "AI 服务返回了 HTTP 503。本机检测继续正常工作。",
       "The AI service answered HTTP 503. Local detection continues normally."},
      {AiUrlError{AiUrlError::Kind::timedOut, true, "Timeout was reached"},
       "AI 服务没有及时应答。本机检测继续正常工作。",
       "The AI service didn't answer in time. Local detection continues normally."},
      {AiUrlError{AiUrlError::Kind::cannotConnect, true, "Couldn't connect to server"},
       "无法连接 AI 服务。本机检测继续正常工作。",
       "Couldn't connect to the AI service. Local detection continues normally."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.english);
    setCurrentUILanguage(UILanguage::simplifiedChinese);
    coordinator->showError(c.failure);
    EXPECT_EQ(coordinator->error(), c.chinese);
    setCurrentUILanguage(UILanguage::english);
    // The failure is shown again after the switch, so the test makes no claim that a text already
    // stored follows a change of language.
    coordinator->showError(c.failure);
    EXPECT_EQ(coordinator->error(), c.english);
  }
  setCurrentUILanguage(UILanguage::simplifiedChinese);
}

TEST_F(Coordinator, ConfigureSavesTheKeyUnderTheAnsweredEndpoint) {
  struct Case {
    // The provider in the core's reply, which decides whether the key is saved; the wanted
    // configuration is the same in each row and names no provider.
    nolt::v1::AiProvider answered;
    bool saveFails;
    bool expected;
    std::size_t saves;
  };
  const Case cases[] = {
      {nolt::v1::AI_PROVIDER_BYOS, false, true, 1},
      {nolt::v1::AI_PROVIDER_NOLT, false, true, 0},  // a key for the default service is ignored
      {nolt::v1::AI_PROVIDER_BYOS, true, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.answered) + (c.saveFails ? " failing" : ""));
    saved.clear();
    saveFails = c.saveFails;
    // An old error is planted so that the check for no error after a success proves that
    // configure() clears it.
    coordinator->setError("old");
    std::optional<bool> answer;
    nolt::v1::AiConfiguration wanted;
    wanted.set_endpoint("http://127.0.0.1:9/v1");
    coordinator->configure(wanted, std::string("test-key"), [&](bool ok) { answer = ok; });
    EXPECT_TRUE(coordinator->configuring());
    EXPECT_TRUE(coordinator->networkSuspended());
    // A second configure while this one runs answers false at once.
    std::optional<bool> second;
    coordinator->configure(wanted, std::nullopt, [&](bool ok) { second = ok; });
    run();
    EXPECT_EQ(second, false);
    // One call and not two: the refused second configure never got as far as the core.
    ASSERT_EQ(core.calls.size(), 1u);
    EXPECT_EQ(core.calls.front().command.configure().endpoint(), "http://127.0.0.1:9/v1");
    core.answer(replyWithCatalog("configured", c.answered));
    run();
    // When the key can't be saved, the coordinator sends a second configure to undo the first, and
    // that has to be answered too before the exchange is over.
    if (c.saveFails) {
      ASSERT_EQ(core.calls.size(), 1u);  // the previous configuration goes back
      EXPECT_TRUE(core.calls.front().command.has_configure());
      core.answer(replyWithCatalog("restored"));
      run();
    }
    EXPECT_EQ(answer, c.expected);
    EXPECT_FALSE(coordinator->configuring());
    EXPECT_EQ(saved.size(), c.saves);
    if (c.saves) {
      EXPECT_EQ(saved[0].first, "test-key");
      EXPECT_EQ(saved[0].second, "http://127.0.0.1:9/v1/chat/completions");
    }
    // A failed configure leaves networking suspended; a successful one resumes it.
    EXPECT_EQ(coordinator->networkSuspended(), !c.expected);
    if (c.expected) EXPECT_FALSE(coordinator->error());
    else EXPECT_EQ(coordinator->error(), "AI 请求失败。本机检测继续正常工作。");
  }
}

TEST_F(Coordinator, GenerationWrapsAndQuittingMidCallDropsTheResult) {
  // Three pauses take the generation from 0 to 3, which is why the query below must carry 3 to
  // reach the core.
  for (int i = 0; i < 3; ++i) coordinator->suspendNetworking();
  EXPECT_EQ(coordinator->configurationGeneration(), 3u);
  query(3);
  run();
  ASSERT_EQ(core.calls.size(), 1u);
  // The core still holds the resume callback at this point, so answering afterwards runs it with
  // the coordinator gone. The slot must stay empty: neither the late result nor a cancellation is
  // delivered.
  coordinator.reset();
  core.answer(replyWithCatalog("late"));
  run();  // no crash, no call
  EXPECT_FALSE(results[0]->has_value());
}

}  // namespace
}  // namespace nolt_app
