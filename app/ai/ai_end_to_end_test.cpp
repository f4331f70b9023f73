// The coordinator with the real core (through the core client, on a
// temporary database) and the real provider transport, against a fake
// OpenAI-compatible server on 127.0.0.1.

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <mutex>

#include "app/ai/ai_coordinator.h"
#include "app/ai/ai_test_servers.h"
#include "app/bridge/nolt_core_client.h"
#include "platform/keychain/keychain.h"

namespace nolt_app {
namespace {

using testing::Running;

// Compared whole with the coordinator's error, so a new wording there has to be made here as well.
constexpr const char* kGeneric = "AI 请求失败。本机检测继续正常工作。";

// Answers a chat-completions request with a benign assessment, or, when
// told to, with content the core must refuse.
struct FakeProvider {
  httplib::Server server;
  // The handler fills the two lists on a server thread; tests lock this before reading them.
  std::mutex mu;
  std::vector<std::string> authorizations;
  std::vector<std::string> bodies;
  bool refuse = false;
  // Declared last and so destroyed first, while the server and the lists still exist.
  std::unique_ptr<Running<httplib::Server>> running;

  FakeProvider() {
    server.Post("/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      authorizations.push_back(req.get_header_value("Authorization"));
      bodies.push_back(req.body);
      // The assessment is JSON carried as a string inside the outer JSON, hence the backslashes
      // before its quotes. The refused content is valid JSON in a well-formed chat answer but
      // lacks every field, so it is the core's check of the content that fails, not the transport.
      const std::string content =
          refuse ? "{}"
                 : R"({\"verdict\":\"benign\",\"confidence\":0.9,\"benign_explanations\":[\"The service answered.\"],)"
                   R"(\"concerns\":[],\"verification_steps\":[]})";
      res.set_content(R"({"id":"c1","model":"served-model","choices":[{"index":0,"finish_reason":"stop",)"
                      R"("message":{"role":"assistant","content":")" +
                          content + R"("}}]})",
                      "application/json");
    });
    running = std::make_unique<Running<httplib::Server>>(server);
  }
  // Ends at /v1; the coordinator adds /chat/completions, and the longer address is the one the
  // tests compare.
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(running->port) + "/v1"; }
};

struct EndToEnd : ::testing::Test {
  std::filesystem::path directory;
  std::shared_ptr<ManualExecutor> main = std::make_shared<ManualExecutor>("main");
  std::shared_ptr<NoltCoreClient> core;
  nolt_platform::FakeKeychain keychain;
  FakeProvider provider;
  std::unique_ptr<AiCoordinator> coordinator;

  void SetUp() override {
    // The process id and test name keep tests that run at the same time out of each other's
    // database. A leftover directory of the same name is removed first, as process ids are reused.
    directory =
        std::filesystem::temp_directory_path() / ("nolt-ai-e2e-" + std::to_string(::getpid()) + "-" +
                                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(directory);
    std::filesystem::create_directories(directory);
    NoltCoreClient::Environment environment;
    environment.main = main;
    environment.dataLocation = [d = directory.string()] { return std::optional<std::string>(d); };
    auto created = NoltCoreClient::create(std::move(environment));
    ASSERT_TRUE(created) << errorCode(created.error());
    core = *created;
    // The coordinator gets a bare pointer to the core and a reference to the executor, so both
    // must outlive it. Keys go to the fake keychain, and the last address has a top-level domain
    // that is reserved never to resolve.
    coordinator = std::make_unique<AiCoordinator>(
        core.get(), *main, std::make_shared<AiTransport>(),
        [this](const std::string& key, const std::string& account) {
          return AiTransport::saveKey(keychain, key, account);
        },
        [this](const std::string& account) { return AiTransport::readKey(keychain, account); }, "1.0", false,
        "https://ai.nolt.invalid");
  }
  // The order matters: the coordinator uses the core, so it goes first. Work that either of them
  // posted is then drained, and the directory is deleted only after the core has been let go.
  void TearDown() override {
    coordinator.reset();
    core.reset();
    main->runPending();
    std::filesystem::remove_all(directory);
  }
  // Runs the main executor until `done` holds, for at most thirty seconds.
  bool runUntil(const std::function<bool()>& done) {
    // The executor runs only when called, so it must be drained before each check; the short sleep
    // gives the core and server threads time to post more.
    for (int i = 0; i < 30'000; ++i) {
      main->runPending();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  void configure() {
    nolt::v1::AiConfiguration configuration;
    configuration.set_enabled(true);
    configuration.set_provider(nolt::v1::AI_PROVIDER_BYOS);
    configuration.set_endpoint(provider.endpoint());
    configuration.set_model_id("test-model");
    configuration.set_daily_case_limit(20);
    std::optional<bool> configured;
    // The key is passed beside the configuration and not in it, so that it can go to the keychain.
    coordinator->configure(configuration, std::string("test-key"), [&](bool ok) { configured = ok; });
    ASSERT_TRUE(runUntil([&] { return configured.has_value(); }));
    ASSERT_EQ(configured, true) << coordinator->error().value_or("");
  }
  // Prepares a connection test and sends it; the task's value.
  std::optional<bool> connectionTest(nolt::v1::AiPreparedRequest& preview) {
    // Two layers: the outer one is filled once the callback has run, the inner one is empty when
    // nothing could be prepared. With a single layer a failure would look like a callback still to
    // come.
    std::optional<std::optional<nolt::v1::AiPreparedRequest>> got;
    coordinator->prepare(nolt::v1::AI_PURPOSE_CONNECTION_TEST, std::nullopt, true, [&](auto r) { got = r; });
    EXPECT_TRUE(runUntil([&] { return got.has_value(); }));
    if (!got || !*got) {
      ADD_FAILURE() << "nothing prepared: " << coordinator->error().value_or("");
      return std::nullopt;
    }
    // Copied out before sending, so the caller can look up the request id even when the send
    // fails.
    preview = **got;
    auto task = coordinator->send(preview);
    EXPECT_TRUE(task);
    if (!task) return std::nullopt;
    std::optional<bool> value;
    task->then([&](const bool& v) { value = v; });
    EXPECT_TRUE(runUntil([&] { return value.has_value(); }));
    return value;
  }
  // The pointer leads into the coordinator's present status, so look the record up again after
  // running the executor.
  const nolt::v1::AiAuditRecord* audit(const std::string& id) const {
    for (const auto& a : coordinator->status().audit_records())
      if (a.request_id() == id) return &a;
    return nullptr;
  }
};

TEST_F(EndToEnd, AConnectionTestIsStoredAndAudited) {
  configure();
  const std::string endpoint = provider.endpoint() + "/chat/completions";
  // Keys are filed under the full request address and not under the configured endpoint.
  const auto stored = AiTransport::readKey(keychain, endpoint);
  // The read must succeed and must also have found a key.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, "test-key");

  nolt::v1::AiPreparedRequest preview;
  EXPECT_EQ(connectionTest(preview), true) << coordinator->error().value_or("");
  EXPECT_EQ(preview.endpoint(), endpoint);
  {
    std::lock_guard lock(provider.mu);
    ASSERT_EQ(provider.bodies.size(), 1u);
    // What is sent must equal the preview byte for byte, since the preview is what was approved.
    EXPECT_EQ(provider.bodies[0], preview.body());
    EXPECT_EQ(provider.authorizations[0], "Bearer test-key");
  }
  const auto& assessments = coordinator->status().assessments();
  ASSERT_TRUE(std::any_of(assessments.begin(), assessments.end(),
                          [&](const auto& a) { return a.id() == preview.request_id(); }));
  const auto* record = audit(preview.request_id());
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->status(), "completed");
  EXPECT_EQ(coordinator->testedEndpoint(), endpoint);
  EXPECT_FALSE(coordinator->error());
  EXPECT_TRUE(coordinator->runningIDs().empty());
}

TEST_F(EndToEnd, ARefusedAnswerFailsWithTheGenericText) {
  configure();
  provider.refuse = true;
  nolt::v1::AiPreparedRequest preview;
  EXPECT_EQ(connectionTest(preview), false);
  // The task's value can arrive before the audit record changes, so the record is waited for
  // separately.
  ASSERT_TRUE(runUntil([&] {
    const auto* r = audit(preview.request_id());
    return r && r->status() == "failed";
  }));
  EXPECT_EQ(coordinator->error(), kGeneric);
  // Only a test that succeeded may mark an endpoint as tested.
  EXPECT_FALSE(coordinator->testedEndpoint());
  const auto& assessments = coordinator->status().assessments();
  EXPECT_TRUE(std::none_of(assessments.begin(), assessments.end(),
                           [&](const auto& a) { return a.id() == preview.request_id(); }));
}

}  // namespace
}  // namespace nolt_app
