// The default-service transport against a fake service on 127.0.0.1 over
// HTTPS (reached as "https://localhost" through a connect-to entry), which
// verifies every signature against the request it received.

#include <gtest/gtest.h>
#include <cmath>
#include <future>
#include <mutex>

#include "app/ai/ai_coordinator.h"
#include "app/ai/ai_default_service.h"
#include "app/ai/ai_test_crypto.h"
#include "app/ai/ai_test_fakes.h"
#include "app/ai/ai_test_servers.h"
#include "platform/keychain/keychain.h"

namespace nolt_app {
namespace {

using testing::base64UrlDecode;
using testing::Running;
using testing::sha256Hex;
using testing::TestCertificate;
using Kind = AiDefaultServiceError::Kind;

// This one string goes into the key store, the signer, the transport and the text that verified
// rebuilds, so a client that signed another origin would be logged as unverified.
constexpr const char* kOrigin = "https://localhost";
constexpr const char* kInstallation = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kVersion = "1.4.2";
// A lower-case version 4 UUID. The form matters: RefusedRequestsNeverReachTheService expects the
// same value in capitals, or with version digit 1, to be refused before it is sent.
constexpr const char* kJob = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// The fake service: registers a key, then checks every signed request
// against it. A route's answer can be replaced per test.
struct FakeService {
  using Answer = std::function<void(const httplib::Request&, httplib::Response&)>;
  TestCertificate certificate;
  httplib::SSLServer server{certificate.cert, certificate.key};
  // serve holds this for a whole request, replaced answers included, so an Answer must not call
  // routesSeen, which would lock it a second time.
  std::mutex mu;
  std::string publicKey;          // the registered point
  std::vector<std::string> seen;  // "METHOD PATH verified|unverified"
  std::vector<std::string> cookies;
  // A route without an entry gets the default answer at the end of serve.
  std::map<std::string, Answer> answers;  // by "METHOD PATH"
  // Declared last and so destroyed first, before the server, the lock and the records that the
  // handlers use.
  std::unique_ptr<Running<httplib::SSLServer>> running;

  FakeService() {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); };
    server.Post("/v2/devices", handle);
    server.Post("/v2/evaluations", handle);
    server.Get(R"(/v2/evaluations/.*)", handle);
    server.Delete("/v2/devices/self", handle);
    // Here only so that a client that followed a redirect would leave a trace in seen.
    server.Get("/moved", handle);
    running = std::make_unique<Running<httplib::SSLServer>>(server);
  }
  // The form is host:port:connect-host:connect-port. A request for localhost:443 goes to the port
  // the server really got, while the signed origin stays free of a port number.
  std::vector<std::string> connectTo() const { return {"localhost:443:127.0.0.1:" + std::to_string(running->port)}; }

  void serve(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    const std::string route = req.method + " " + req.path;
    if (req.has_header("Cookie")) cookies.push_back(req.get_header_value("Cookie"));
    if (route == "POST /v2/devices") {
      // 14 is the length of the searched text, quotes and colon included, so start is the first
      // character of the key and the value runs to the next quote. The key is stored before
      // verified runs, which lets the registration be checked against the key it carries itself.
      const auto start = req.body.find("\"public_key\":\"") + 14;
      publicKey = base64UrlDecode(req.body.substr(start, req.body.find('"', start) - start));
    }
    // Logged before a replaced answer is looked up, so requests that a test answers with an error
    // are counted too.
    seen.push_back(route + (verified(req) ? " verified" : " unverified"));
    // Set on each answer, replaced ones included, so a client that kept cookies would send one
    // with its next request and fill the cookies list.
    res.set_header("Set-Cookie", "session=kept; Path=/");
    if (auto a = answers.find(route); a != answers.end()) return a->second(req, res);
    if (route == "POST /v2/devices")
      return res.set_content("{\"id\":\"" + req.get_header_value("Nolt-Device") + "\"}", "application/json");
    if (route == "POST /v2/evaluations") {
      res.status = 202;
      return res.set_content("{\"job\":\"" + std::string(kJob) + "\"}", "application/json");
    }
    if (route == "DELETE /v2/devices/self") return res.set_content("{\"status\":\"revoked\"}", "application/json");
    res.set_content("{\"state\":\"done\"}", "application/json");
  }

  // Rebuilds the signed text from what arrived: one field per line in a fixed order, with the body
  // present as its hash. A header the request lacks enters as an empty line, so both sides must
  // agree on that as well. The order and the first line have to change together with the client's
  // signer.
  bool verified(const httplib::Request& req) const {
    const std::string text = std::string("NOLT-AI-DEVICE-V2\n") + kOrigin + "\n" + req.method + "\n" + req.path + "\n" +
                             req.get_header_value("Nolt-Device") + "\n" + req.get_header_value("Nolt-Timestamp") +
                             "\n" + req.get_header_value("Nolt-Nonce") + "\n" +
                             req.get_header_value("Idempotency-Key") + "\n" + sha256Hex(req.body) + "\n" +
                             req.get_header_value("Nolt-Installation") + "\n" +
                             req.get_header_value("Nolt-Client-Version");
    // Nothing verifies before a registration. The device id must be the hex SHA-256 of the
    // registered key, so a valid signature sent under another id fails too.
    return !publicKey.empty() && req.get_header_value("Nolt-Device") == sha256Hex(publicKey) &&
           testing::verifyP256Signature(publicKey, text, base64UrlDecode(req.get_header_value("Nolt-Signature")));
  }
  std::vector<std::string> routesSeen() {
    std::lock_guard lock(mu);
    return seen;
  }
};

// The order of the members is their order of construction: make, which builds transport, needs the
// certificate and port of service, the store and the clock value, and store needs keychain.
struct DefaultService : ::testing::Test {
  FakeService service;
  nolt_platform::FakeKeychain keychain;
  AiDeviceKeychain store{keychain, kOrigin};
  // Seconds since the epoch, standing still unless a test changes it. Deadlines such as now + 10
  // therefore give exact time-outs however slow the machine is.
  double now = 1'800'000'000.0;
  std::shared_ptr<AiDefaultServiceTransport> transport = make(service.certificate.pem);

  // Builds a further client on the same key store, so two transports of one test sign with the
  // same device key. The clock reads the fixture through this, which must outlive the transport.
  std::shared_ptr<AiDefaultServiceTransport> make(const std::string& ca) {
    auto clock = [this] { return now; };
    auto authentication = std::make_unique<AiDeviceAuthentication>(
        *AiInstallationMetadata::make(kInstallation, kVersion), store, kOrigin, clock, [] {
          // Static, so that the values differ across all transports of the process and not just
          // within one. Each has 36 characters, which fit the buffer with their terminator.
          static std::atomic<int> n{0};
          char text[40];
          std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n++);
          return std::string(text);
        });
    return std::make_shared<AiDefaultServiceTransport>(std::move(authentication), kOrigin, clock,
                                                       AiTransport::TestRoutes{ca, service.connectTo(), 0});
  }

  // Blocks the test thread until the callback has run, so the transport must deliver it without
  // that thread's help. The wait also keeps the promise alive, which the callback holds by
  // reference.
  AiServiceResult<std::monostate> registered(AiDefaultServiceTransport& t) {
    std::promise<AiServiceResult<std::monostate>> done;
    t.ensureRegistered({}, [&](auto r) { done.set_value(std::move(r)); });
    return done.get_future().get();
  }
  AiServiceResult<std::monostate> retired() {
    std::promise<AiServiceResult<std::monostate>> done;
    transport->retireDevice({}, [&](auto r) { done.set_value(std::move(r)); });
    return done.get_future().get();
  }
  AiServiceResult<std::string> created(std::string body, std::optional<double> deadline = std::nullopt) {
    std::promise<AiServiceResult<std::string>> done;
    transport->createEvaluation(std::move(body), "request-0001", deadline, {},
                                [&](auto r) { done.set_value(std::move(r)); });
    return done.get_future().get();
  }
  AiServiceResult<std::string> polled(std::string job, std::optional<double> deadline = std::nullopt) {
    std::promise<AiServiceResult<std::string>> done;
    transport->pollEvaluation(std::move(job), deadline, {}, [&](auto r) { done.set_value(std::move(r)); });
    return done.get_future().get();
  }
  // Replaces the route's answer until the next call for the same route. The handler keeps copies
  // of the arguments because it runs on a server thread after this call has returned.
  void answer(const std::string& route, long status, std::string body, std::string type = "application/json") {
    std::lock_guard lock(service.mu);
    service.answers[route] = [=](const httplib::Request&, httplib::Response& res) {
      res.status = static_cast<int>(status);
      if (status >= 300 && status < 400) res.set_header("Location", "/moved");
      res.set_content(body, type.c_str());
      // set_content always writes a type, so an answer without one can be made only by removing
      // the header afterwards.
      if (type.empty()) res.headers.erase("Content-Type");
    };
  }
};

// Gives nothing both for a success and for a failure of another type, so comparing the result with
// an expected error fails in either case.
template <typename T>
std::optional<AiDefaultServiceError> serviceError(const AiServiceResult<T>& r) {
  if (r || !std::holds_alternative<AiDefaultServiceError>(r.error())) return std::nullopt;
  return std::get<AiDefaultServiceError>(r.error());
}

TEST_F(DefaultService, EveryRouteIsSignedAndVerifiedAndNoCookieGoesBack) {
  ASSERT_TRUE(registered(*transport));
  auto job = created("{\"case\":1}");
  ASSERT_TRUE(job);
  EXPECT_EQ(*job, "{\"job\":\"7c9e6679-7425-40de-944b-e07fc1f90ae7\"}");
  auto state = polled(kJob);
  ASSERT_TRUE(state);
  EXPECT_EQ(*state, "{\"state\":\"done\"}");
  ASSERT_TRUE(retired());
  // The whole list is compared, which pins the order and also shows that each call made exactly
  // one request.
  EXPECT_EQ(service.routesSeen(),
            (std::vector<std::string>{"POST /v2/devices verified", "POST /v2/evaluations verified",
                                      "GET /v2/evaluations/7c9e6679-7425-40de-944b-e07fc1f90ae7 verified",
                                      "DELETE /v2/devices/self verified"}));
  // Each of the first three answers set a cookie, so the later requests had one to send back.
  EXPECT_TRUE(service.cookies.empty());
}

TEST_F(DefaultService, RegistrationAndRetirementAnswersMustHaveTheirShape) {
  struct Case {
    const char* name;
    std::string body;
    bool ok;
  };
  // A marker: the real id is known only when the request arrives, so the handler puts it in then.
  // The empty body likewise stands for the right id with one member too many.
  const std::string device = "__device__";
  // clang-format off
  const Case registrations[] = {
      {"the device id", device, true},
      {"another id", "{\"id\":\"0000\"}", false},
      {"an extra member", "", false},
      {"a number", "{\"id\":1}", false},
      {"no JSON", "id", false},
  };
  // clang-format on
  for (const auto& c : registrations) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(service.mu);
      service.answers["POST /v2/devices"] = [&c, device](const httplib::Request& req, httplib::Response& res) {
        const std::string id = req.get_header_value("Nolt-Device");
        std::string body = c.body == device ? "{\"id\":\"" + id + "\"}" : c.body;
        if (body.empty()) body = "{\"id\":\"" + id + "\",\"extra\":\"x\"}";
        res.set_content(body, "application/json");
      };
    }
    // The first case succeeds and the later ones still expect a failure, so ensureRegistered has
    // to ask the service on every call and may not remember an earlier success.
    auto r = registered(*transport);
    EXPECT_EQ(r.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(serviceError(r), (AiDefaultServiceError{Kind::invalidResponse}));
    }
  }
  const Case retirements[] = {
      {"revoked", "{\"status\":\"revoked\"}", true},
      {"an extra member", "{\"status\":\"revoked\",\"at\":\"now\"}", false},
      {"another status", "{\"status\":\"pending\"}", false},
      {"an array", "[\"revoked\"]", false},
  };
  // Here too the success comes first. The later cases expect invalidResponse and not a missing
  // identity, so a confirmed retirement must leave the device key in the keychain.
  for (const auto& c : retirements) {
    SCOPED_TRACE(c.name);
    answer("DELETE /v2/devices/self", 200, c.body);
    auto r = retired();
    EXPECT_EQ(r.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(serviceError(r), (AiDefaultServiceError{Kind::invalidResponse}));
    }
  }
}

// Status, type and size each fail with their own error. The type is matched without regard to case
// or parameters, but not by prefix: application/json-seq is refused.
TEST_F(DefaultService, AnswerHeadsAreCheckedInOrder) {
  ASSERT_TRUE(registered(*transport));
  struct Case {
    const char* name;
    long status;
    std::string type;
    std::string body;
    std::optional<AiDefaultServiceError> error;
  };
  // One byte past the cap, the smallest body that must be refused.
  const std::string big(kAiMaxResponseBytes + 1, 'x');
  const Case cases[] = {
      {"accepted", 202, "application/json", "{}", std::nullopt},
      {"with a charset", 202, "Application/JSON; charset=utf-8", "{}", std::nullopt},
      {"200 instead of 202", 200, "application/json", "{}", AiDefaultServiceError{Kind::httpStatus, 200}},
      {"a redirect", 302, "application/json", "{}", AiDefaultServiceError{Kind::httpStatus, 302}},
      {"overloaded", 429, "application/json", "{}", AiDefaultServiceError{Kind::httpStatus, 429}},
      {"json-seq", 202, "application/json-seq", "{}", AiDefaultServiceError{Kind::invalidResponse}},
      {"no type", 202, "", "{}", AiDefaultServiceError{Kind::invalidResponse}},
      {"announced too large", 202, "application/json", big, AiDefaultServiceError{Kind::responseTooLarge}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer("POST /v2/evaluations", c.status, c.body, c.type);
    auto r = created("{\"case\":1}");
    if (!c.error) EXPECT_TRUE(r.ok());
    else EXPECT_EQ(serviceError(r), c.error);
  }
  const auto routes = service.routesSeen();
  // A followed redirect would be logged as unverified, since the signature covers method and path
  // and was made for the POST.
  EXPECT_EQ(std::count(routes.begin(), routes.end(), "GET /moved unverified"), 0);  // never followed
}

TEST_F(DefaultService, AStreamedAnswerPastTheCapIsTooLarge) {
  {
    std::lock_guard lock(service.mu);
    service.answers["GET /v2/evaluations/" + std::string(kJob)] = [](const httplib::Request&, httplib::Response& res) {
      // Chunked, so no length is announced and the client can notice the excess only while it
      // reads.
      res.set_chunked_content_provider("application/json",
                                       [sent = std::size_t{0}](std::size_t, httplib::DataSink& sink) mutable {
                                         const std::string chunk(16384, 'x');
                                         // Ends the body a little past twice the cap, so a client
                                         // that ignored the cap would get a complete answer and
                                         // fail the test instead of reading on without end.
                                         if (sent > 2 * kAiMaxResponseBytes) return sink.done(), true;
                                         sent += chunk.size();
                                         return sink.write(chunk.data(), chunk.size());
                                       });
    };
  }
  ASSERT_TRUE(registered(*transport));
  EXPECT_EQ(serviceError(polled(kJob)), (AiDefaultServiceError{Kind::responseTooLarge}));
}

// The time-out is the smaller of thirty seconds and the time left: now + 10 gives 10 and now + 120
// gives 30. A deadline equal to now has already passed, and NaN and infinity count as timed out
// rather than as no limit.
TEST_F(DefaultService, TimeOutsNeverPassTheDeadline) {
  struct Case {
    std::optional<double> deadline;
    std::optional<double> timeout;  // nothing: timed out
  };
  const Case cases[] = {
      {std::nullopt, 30},      {now + 10, 10},      {now + 120, 30},          {now, std::nullopt},
      {now - 1, std::nullopt}, {NAN, std::nullopt}, {INFINITY, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.deadline ? std::to_string(*c.deadline - now) : "none");
    auto t = transport->timeoutUntil(c.deadline);
    if (c.timeout) {
      ASSERT_TRUE(t);
      EXPECT_DOUBLE_EQ(*t, *c.timeout);
    } else {
      ASSERT_FALSE(t);
      ASSERT_TRUE(std::holds_alternative<AiUrlError>(t.error()));
      EXPECT_EQ(std::get<AiUrlError>(t.error()).kind, AiUrlError::Kind::timedOut);
    }
  }
}

TEST_F(DefaultService, RefusedRequestsNeverReachTheService) {
  // Registered first, so that the refusals below can't come from a missing device key.
  ASSERT_TRUE(registered(*transport));
  auto expired = created("{\"case\":1}", now);
  ASSERT_FALSE(expired);
  EXPECT_TRUE(std::holds_alternative<AiUrlError>(expired.error()));
  const AiDeviceAuthenticationError invalid{AiDeviceAuthenticationError::Kind::invalidRequest};
  // In turn: capitals, a version digit of 1 instead of 4, and a text that would change the request
  // path.
  for (const char* job : {"7C9E6679-7425-40DE-944B-E07FC1F90AE7", "7c9e6679-7425-10de-944b-e07fc1f90ae7", "../self"}) {
    SCOPED_TRACE(job);
    auto r = polled(job);
    ASSERT_FALSE(r);
    EXPECT_EQ(std::get<AiDeviceAuthenticationError>(r.error()), invalid);
  }
  // The two ends of the size range: nothing at all, and one byte past the cap.
  for (const auto& body : {std::string(), std::string(kAiMaxEvaluationBodyBytes + 1, 'x')}) {
    auto r = created(body);
    ASSERT_FALSE(r);
    EXPECT_EQ(std::get<AiDeviceAuthenticationError>(r.error()), invalid);
  }
  // The one request is the registration.
  EXPECT_EQ(service.routesSeen().size(), 1u);
}

// Nothing has registered, so the keychain is empty. Retirement must report that and neither create
// a key nor contact the service.
TEST_F(DefaultService, NoDeviceKeyMeansNoIdentity) {
  std::promise<AiServiceResult<std::monostate>> done;
  transport->retireDevice({}, [&](auto r) { done.set_value(std::move(r)); });
  auto r = done.get_future().get();
  ASSERT_FALSE(r);
  EXPECT_EQ(std::get<AiDeviceAuthenticationError>(r.error()).kind,
            AiDeviceAuthenticationError::Kind::identityUnavailable);
  EXPECT_TRUE(service.routesSeen().empty());
}

// A certificate refused in the handshake ends the exchange before any HTTP request, hence the
// empty log. The error must not be marked retryable, because isRetryableRemoteError would pass
// that on.
TEST_F(DefaultService, AClientWithoutTheTestCertificateIsRefusedForGood) {
  auto untrusting = make("");
  auto r = registered(*untrusting);
  ASSERT_FALSE(r);
  ASSERT_TRUE(std::holds_alternative<AiUrlError>(r.error()));
  EXPECT_FALSE(std::get<AiUrlError>(r.error()).retryable);
  EXPECT_TRUE(service.routesSeen().empty());
}

// Retirement through the coordinator and the real transport: the three texts.
TEST_F(DefaultService, RetirementTellsWhatTheServiceConfirmed) {
  struct Case {
    const char* name;
    bool enrolled;
    long status;
    const char* text;
  };
  const Case cases[] = {
      {"revoked", true, 200,
       "服务器已确认撤销此安装，清除所属访问、风险、结果及未完成任务的内容。撤销标记仍会保留；服务商副本和备份不保证立即删除。"},
      {"no device key", false, 200,
       "本机缺少可用的 Nolt 签名身份，无法申请删除。服务器删除尚未确认；如曾注册，请恢复原身份或联系 Nolt "
       "运营方。重复重试不会创建身份。AI 已关闭。"},
      {"server error", true, 500,
       "未能确认服务器删除，不能视为已删除。AI 联网已暂停；请恢复网络和本机服务后重试。不会自动创建新身份。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The keychain is shared by all cases, so the key of the case before has to go, or the one
    // without a key would find it.
    keychain.remove(kAiDeviceKeyService, kOrigin);
    if (c.enrolled) {
      ASSERT_TRUE(registered(*transport));
    }
    answer("DELETE /v2/devices/self", c.status, "{\"status\":\"revoked\"}");
    testing::HeldAiCore core;
    ManualExecutor executor;
    AiRemoteCollaborators remote;
    // The new transport uses the fixture's key store and so signs with the key that registered
    // above.
    remote.makeDefaultService = [this](const AiInstallationMetadata&) -> std::shared_ptr<AiDefaultServiceSending> {
      return make(service.certificate.pem);
    };
    AiCoordinator coordinator(&core, executor, nullptr, nullptr, nullptr, kVersion, false, kOrigin, remote);
    std::optional<bool> result;
    coordinator.retireDefaultService([&](bool ok) { result = ok; });
    executor.runPending();
    // AI has to be switched off in the core before any deletion is asked of the service.
    ASSERT_EQ(core.front(), "configure");
    nolt::v1::AiReply off;
    // The reply leaves the configuration unset, so enabled reads as false and retirement goes on.
    // Without the installation id no sender could be made, and every case would end with the
    // unconfirmed text.
    off.mutable_status()->set_installation_id(kInstallation);
    core.answer(off);
    // The service's answer arrives from another thread while the coordinator's work runs on this
    // executor, so the loop must keep draining it.
    for (int i = 0; i < 30'000 && !result; ++i) {
      executor.runPending();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, c.status == 200 && c.enrolled);
    EXPECT_EQ(coordinator.retirementMessage(), c.text);
  }
  const auto routes = service.routesSeen();
  // The case without a key sends nothing. The one answered with 500 counts, because the request
  // itself was signed correctly.
  EXPECT_EQ(std::count(routes.begin(), routes.end(), "DELETE /v2/devices/self verified"), 2);
}

}  // namespace
}  // namespace nolt_app
