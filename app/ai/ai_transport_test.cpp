// The provider transport against loopback servers.

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "app/ai/ai_test_servers.h"
#include "app/ai/ai_transport.h"

namespace nolt_app {
namespace {

using testing::Running;
using testing::TestCertificate;

// The content types the answer route can send, by index; "" sends none.
const std::vector<std::string> kTypes = {"application/json", "APPLICATION/JSON; charset=utf-8", "text/json", ""};

// Makes the asynchronous send blocking. The completion may refer to the local promise because
// get() does not return before it has run. There is no time limit, so a completion that never came
// would hang the test.
AiSendResult sendAndWait(AiTransport& transport, std::string body, std::string url, std::optional<std::string> key,
                         nolt_platform::HttpCancellation cancel = nullptr) {
  std::promise<AiSendResult> done;
  auto future = done.get_future();
  transport.send(std::move(body), std::move(url), std::move(key), std::move(cancel),
                 [&done](AiSendResult r) { done.set_value(std::move(r)); });
  return future.get();
}

// Success and the other two kinds of error both give nullopt, so comparing the result with an
// expected error fails for them too.
std::optional<AiTransportError> transportError(const AiSendResult& r) {
  if (r.ok() || !std::holds_alternative<AiTransportError>(r.error())) return std::nullopt;
  return std::get<AiTransportError>(r.error());
}

// The pointer leads into the result passed in, so it is valid until that result is reassigned or
// destroyed.
const AiUrlError* urlError(const AiSendResult& r) {
  if (r.ok()) return nullptr;
  return std::get_if<AiUrlError>(&r.error());
}

// A fresh server and transport for each test. Handlers run on the server's threads, so the
// counters are atomic and the last request is read and written under the mutex.
struct ProviderSend : ::testing::Test {
  httplib::Server server;
  std::unique_ptr<Running<httplib::Server>> running;
  std::atomic<int> requests{0};
  std::atomic<int> redirectTargetHits{0};
  // Tells a stalled handler to give up, so that shutting down need not wait for it.
  std::atomic<bool> stop{false};
  std::mutex mu;
  httplib::Request last;
  AiTransport transport;

  void SetUp() override {
    // The path chooses the answer: /answer/302/0 gives status 302 with the first content type in
    // kTypes.
    server.Post(R"(/answer/(\d+)/(\d))", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.status = std::stoi(req.matches[1]);
      const std::string& type = kTypes.at(std::stoul(req.matches[2]));
      // Redirects point at a working route, so a client that followed one would show up in
      // redirectTargetHits.
      if (res.status >= 300 && res.status < 400) res.set_header("Location", url("/target"));
      res.set_content("{\"ok\":true}", type.c_str());
      // Setting content with an empty type may still leave a header behind, and this case needs
      // none at all.
      if (type.empty()) res.headers.erase("Content-Type");
    });
    server.Post("/target", [this](const httplib::Request&, httplib::Response& res) {
      ++redirectTargetHits;
      res.set_content("{}", "application/json");
    });
    // This route announces its length, so the head check can refuse an answer that is too long.
    // The streamed route below sends chunks without a length, which leaves counting the body as
    // the one way to notice.
    server.Post(R"(/sized/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_content(std::string(std::stoul(req.matches[1]), 'x'), "application/json");
    });
    server.Post(R"(/streamed/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      const std::size_t total = std::stoul(req.matches[1]);
      res.set_chunked_content_provider("application/json", [total](size_t offset, httplib::DataSink& sink) {
        // The provider is called again with a growing offset until it reports the end. For 131073
        // bytes it writes sixteen chunks of 8192 and then a single byte.
        if (offset >= total) {
          sink.done();
          return true;
        }
        const std::string chunk(std::min<std::size_t>(8192, total - offset), 'y');
        return sink.write(chunk.data(), chunk.size());
      });
    });
    server.Post("/cookie", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_header("Set-Cookie", "session=abc; Path=/");
      res.set_content("{}", "application/json");
    });
    server.Post("/stall", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_chunked_content_provider("application/json", [this](size_t, httplib::DataSink& sink) {
        // Stalls for up to 5 seconds, well past the 1 second idle limit and the 200 ms
        // cancellation used below, and sends no body byte meanwhile.
        for (int i = 0; i < 500 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        sink.done();
        return true;
      });
    });
    // The server starts after its routes are in place, so no request can meet a half-filled table.
    running = std::make_unique<Running<httplib::Server>>(server);
    ASSERT_GT(running->port, 0);
  }
  void TearDown() override {
    // The flag goes first: resetting the server joins its thread, which would otherwise wait for a
    // stalled handler to finish.
    stop = true;
    running.reset();
  }
  void record(const httplib::Request& req) {
    std::lock_guard lock(mu);
    ++requests;
    last = req;
  }
  // Needs the running server for its port, so it works from the end of SetUp until TearDown.
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(running->port) + path; }
};

// Three endings are told apart: accepted with the body intact, refused with the status kept, and a
// 200 refused for its content type.
TEST_F(ProviderSend, AnswerHeadsMapToOutcomes) {
  struct Case {
    int status;
    int type;  // index into kTypes
    bool accepted;
  };
  // clang-format off
  const Case cases[] = {
      {200, 0, true},
      {200, 1, true},
      {200, 2, false},
      {200, 3, false},
      {201, 0, false},
      {204, 0, false},
      {301, 0, false},
      {302, 0, false},
      {307, 0, false},
      {308, 0, false},
      {500, 0, false},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + kTypes[c.type]);
    auto r =
        sendAndWait(transport, "{}", url("/answer/" + std::to_string(c.status) + "/" + std::to_string(c.type)), "k");
    if (c.accepted) {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(*r, "{\"ok\":true}");
    } else if (c.status != 200) {
      // The status is kept, so the window can name it.
      ASSERT_FALSE(r.ok());
      const auto* http = std::get_if<AiHttpStatus>(&r.error());
      ASSERT_NE(http, nullptr);
      EXPECT_EQ(http->status, c.status);
    } else {
      EXPECT_EQ(transportError(r), AiTransportError::invalidResponse);
    }
  }
  // Checked after the whole table, so it covers the four redirect statuses together.
  EXPECT_EQ(redirectTargetHits, 0);
}

// The limit is tested at its last accepted byte and one above. The same excess gives different
// errors: an announced 131073 is refused by its head, a streamed one while the body is counted.
TEST_F(ProviderSend, AnswerSizeCaps) {
  struct Case {
    std::string path;
    std::optional<AiTransportError> error;
  };
  const Case cases[] = {
      {"/sized/131072", std::nullopt},
      {"/sized/131073", AiTransportError::invalidResponse},  // announced length
      {"/streamed/131072", std::nullopt},
      {"/streamed/131073", AiTransportError::responseTooLarge},
      {"/streamed/1000000", AiTransportError::responseTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = sendAndWait(transport, "{}", url(c.path), std::nullopt);
    if (!c.error) {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r->size(), kAiMaxResponseBytes);
    } else {
      EXPECT_EQ(transportError(r), c.error);
    }
  }
}

TEST_F(ProviderSend, SendsTheBodyAndHeadersAsPrepared) {
  const std::string body = "{\"model\":\"m\",\"messages\":[]}";
  auto r = sendAndWait(transport, body, url("/sized/2"), "test-key");
  ASSERT_TRUE(r.ok());
  // The handler wrote this request on a server thread, so reading it takes the same mutex.
  std::lock_guard lock(mu);
  EXPECT_EQ(last.body, body);
  EXPECT_EQ(last.get_header_value("Authorization"), "Bearer test-key");
  EXPECT_EQ(last.get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(last.get_header_value("Accept"), "application/json");
  EXPECT_FALSE(last.has_header("Expect"));
  EXPECT_FALSE(last.has_header("Cookie"));
}

TEST_F(ProviderSend, NoKeyMeansNoAuthorization) {
  // A missing key and an empty one must behave alike.
  for (const std::optional<std::string>& key : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    ASSERT_TRUE(sendAndWait(transport, "{}", url("/sized/2"), key).ok());
    // The lock ends with each pass. Held into the next send, it would block the handler in record
    // and the send would never finish.
    std::lock_guard lock(mu);
    EXPECT_FALSE(last.has_header("Authorization"));
  }
}

TEST_F(ProviderSend, RefusedRequestsNeverConnect) {
  struct Case {
    std::size_t bodyBytes;
    // The NUL case gives its length, since a plain literal would end at the NUL. The literals with
    // hex escapes are split because "b" is a hex digit and would join the escape.
    std::string key;
    std::optional<AiTransportError> error;
  };
  // clang-format off
  const Case cases[] = {
      {65536, "k", std::nullopt},
      {65537, "k", AiTransportError::requestTooLarge},
      {2, std::string(4096, 'a'), std::nullopt},
      {2, std::string(4097, 'a'), AiTransportError::keychain},
      {2, "a\rb", AiTransportError::keychain},
      {2, "a\nb", AiTransportError::keychain},
      {2, std::string("a\0b", 3), AiTransportError::keychain},
      {2, "a\x01" "b", AiTransportError::keychain},
      {2, "a\x7f" "b", AiTransportError::keychain},
      {2, "a\tb", std::nullopt},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.bodyBytes) + " key of " + std::to_string(c.key.size()));
    // An unchanged count shows that a refused request never reached the server, while an accepted
    // one raises it by exactly one.
    const int before = requests;
    // Spaces are enough for a body, as the transport checks its size and not its content.
    auto r = sendAndWait(transport, std::string(c.bodyBytes, ' '), url("/sized/2"), c.key);
    if (!c.error) {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(requests, before + 1);
      std::lock_guard lock(mu);
      EXPECT_EQ(last.body.size(), c.bodyBytes);
    } else {
      EXPECT_EQ(transportError(r), c.error);
      EXPECT_EQ(requests, before);
    }
  }
}

TEST_F(ProviderSend, CookiesAreNeverSentBack) {
  ASSERT_TRUE(sendAndWait(transport, "{}", url("/cookie"), std::nullopt).ok());
  // The first answer set a cookie for the whole site, so a client that kept cookies would return
  // it here.
  ASSERT_TRUE(sendAndWait(transport, "{}", url("/cookie"), std::nullopt).ok());
  std::lock_guard lock(mu);
  EXPECT_FALSE(last.has_header("Cookie"));
}

TEST_F(ProviderSend, AStalledAnswerTimesOutAsRetryable) {
  // Just the idle limit changes: no extra certificate and no rerouting, with 1 second in place of
  // the normal 30.
  AiTransport quick(AiTransport::TestRoutes{"", {}, 1000});
  auto r = sendAndWait(quick, "{}", url("/stall"), std::nullopt);
  const auto* e = urlError(r);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->kind, AiUrlError::Kind::timedOut);
  EXPECT_TRUE(e->retryable);
}

TEST_F(ProviderSend, CancellationStopsTheSend) {
  // Set before the send starts, so the request must end without reaching the server.
  auto cancel = std::make_shared<std::atomic<bool>>(true);
  const int before = requests;
  auto r = sendAndWait(transport, "{}", url("/sized/2"), std::nullopt, cancel);
  ASSERT_NE(urlError(r), nullptr);
  EXPECT_EQ(urlError(r)->kind, AiUrlError::Kind::cancelled);
  EXPECT_EQ(requests, before);

  // The same flag is cleared and used again, now to be raised while a transfer is under way.
  cancel->store(false);
  std::thread canceller([cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel->store(true);
  });
  r = sendAndWait(transport, "{}", url("/stall"), std::nullopt, cancel);
  // Joined before the assertions, because a failed ASSERT returns from the test, and destroying a
  // joinable thread ends the program.
  canceller.join();
  ASSERT_NE(urlError(r), nullptr);
  EXPECT_EQ(urlError(r)->kind, AiUrlError::Kind::cancelled);
  EXPECT_FALSE(urlError(r)->retryable);
}

TEST(ProviderTransport, NoListenerIsARetryableConnectFailure) {
  // A port the kernel picked, closed again at once: nobody listens there.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port asks the kernel to pick one, and getsockname then tells which. The socket is
  // bound but never listens.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  const int port = ntohs(addr.sin_port);
  AiTransport transport;
  auto r = sendAndWait(transport, "{}", "http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions", "k");
  const auto* e = urlError(r);
  ASSERT_NE(e, nullptr);
  // This kind is derived from a transport error that the platform marked as retryable.
  EXPECT_EQ(e->kind, AiUrlError::Kind::cannotConnect);
  EXPECT_TRUE(e->retryable);
}

TEST(ProviderTransport, OnlyHttpAndHttpsEndpoints) {
  AiTransport transport;
  // The URL is well formed, so it is the scheme that gets it refused.
  auto r = sendAndWait(transport, "{}", "file:///etc/passwd", std::nullopt);
  EXPECT_EQ(transportError(r), AiTransportError::invalidEndpoint);
}

TEST(ProviderTransport, HttpsIsVerifiedAgainstTheTrustedCertificate) {
  TestCertificate certificate;
  httplib::SSLServer server(certificate.cert, certificate.key);
  server.Post("/v1/chat/completions", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{\"tls\":1}", "application/json");
  });
  Running<httplib::SSLServer> running(server);
  ASSERT_GT(running.port, 0);
  // A curl connect-to entry: requests for localhost:443 go to the test server's port on loopback.
  // The URL keeps its host name, so the certificate is still checked against "localhost".
  const std::vector<std::string> route{"localhost:443:127.0.0.1:" + std::to_string(running.port)};

  AiTransport trusting(AiTransport::TestRoutes{certificate.pem, route, 0});
  auto r = sendAndWait(trusting, "{}", "https://localhost/v1/chat/completions", "k");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "{\"tls\":1}");

  // The route is the same and just the certificate is left out, so trust alone decides the
  // difference.
  AiTransport untrusting(AiTransport::TestRoutes{"", route, 0});
  r = sendAndWait(untrusting, "{}", "https://localhost/v1/chat/completions", "k");
  const auto* e = urlError(r);
  ASSERT_NE(e, nullptr);
  // Trying again would meet the same certificate, so the failure must not count as passing.
  EXPECT_FALSE(e->retryable);
}

}  // namespace
}  // namespace nolt_app

namespace nolt_app {
namespace {

// Transfers on one thread share its reset handle; trust must not carry over.
TEST(ProviderTransport, ATrustedCallLeavesNothingForTheNextOnTheSameThread) {
  testing::TestCertificate certificate;
  httplib::SSLServer server(certificate.cert, certificate.key);
  // Counts requests that got past the TLS handshake. It is declared before the running server, so
  // it outlives the handler that refers to it.
  std::atomic<int> served{0};
  server.Post("/v1/chat/completions", [&](const httplib::Request&, httplib::Response& res) {
    ++served;
    res.set_content("{}", "application/json");
  });
  testing::Running<httplib::SSLServer> running(server);
  const std::vector<std::string> route{"localhost:443:127.0.0.1:" + std::to_string(running.port)};
  AiTransport trusting(AiTransport::TestRoutes{certificate.pem, route, 0});
  AiTransport untrusting(AiTransport::TestRoutes{"", route, 0});
  // Alternating puts an untrusted call right after a trusted one, and a trusted one after a
  // refusal, so state left behind in either direction would show.
  for (const bool trusted : {true, false, true, false}) {
    SCOPED_TRACE(trusted);
    auto request = (trusted ? trusting : untrusting).makeRequest("{}", "https://localhost/v1/chat/completions", "k");
    ASSERT_TRUE(request);
    bool ok = false;
    // Called directly, the transfer runs on this thread and the result is set when it returns.
    // send would hand it to a worker instead.
    nolt_platform::HttpClient::perform(*request, nullptr, [&](auto response, auto) { ok = response.has_value(); });
    EXPECT_EQ(ok, trusted);
  }
  // Two of the four calls are trusted. The others fail before any request is served.
  EXPECT_EQ(served.load(), 2);
}

}  // namespace
}  // namespace nolt_app
