// HTTP transfers against a loopback server.

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "platform/http/http_client.h"

namespace nolt_platform {
namespace {

namespace fs = std::filesystem;

// Each test gets its own server on a free loopback port and its own scratch directory. Handlers
// run on the server's threads, so `recorded` is touched only under `recordedMu`.
struct Loopback : ::testing::Test {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  fs::path dir;
  std::string seenAgent;
  std::mutex recordedMu;
  std::vector<httplib::Request> recorded;

  void SetUp() override {
    server.Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("hello", "text/plain"); });
    server.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(100000, 'x'), "application/octet-stream");
    });
    server.Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    server.Get("/agent", [this](const httplib::Request& req, httplib::Response& res) {
      seenAgent = req.get_header_value("User-Agent");
      res.set_content(req.get_header_value("Cookie"), "text/plain");
    });
    // The handler captures `this` and reads `port` when a request arrives, because at registration
    // the port is still 0.
    server.Get("/to-http", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://127.0.0.1:" + std::to_string(port) + "/ok");
    });
    // The provider never marks the body as done, so one byte follows another every 20 ms until the
    // client hangs up. An idle time-out of ordinary length would not end such a transfer.
    server.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return sink.write("x", 1);
      });
    });
    // Every recorded answer sets a cookie, so a client that kept cookies would show it in the next
    // recorded request.
    const auto record = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(recordedMu);
      recorded.push_back(req);
      res.set_header("Set-Cookie", "session=kept; Path=/");
      res.set_content("{}", "application/json");
    };
    server.Get("/record", record);
    server.Post("/record", record);
    server.Put("/record", record);
    // Binding on this thread, before the listener starts, makes the port known to url() as soon as
    // SetUp ends.
    port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    thread = std::thread([this] { server.listen_after_bind(); });
    // Gives the listener up to 500 waits of 2 ms, about one second, to come up.
    for (int i = 0; i < 500 && !server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    dir = fs::temp_directory_path() / ("nolt-http-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left; a body file must not
    // exist before its transfer.
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override {
    // stop() makes the listening call return. Without it join() would wait forever, and the thread
    // must be joined before its destructor runs.
    server.stop();
    thread.join();
    fs::remove_all(dir);
  }

  std::string url(const char* path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

  struct Outcome {
    std::optional<HttpResponse> response;
    std::optional<HttpError> error;
  };
  // perform() completes on this thread before it returns, so the callback may capture locals by
  // reference. The counter catches a completion that is called twice or not at all.
  static Outcome run(const HttpRequest& r, const std::atomic<bool>* cancel = nullptr) {
    Outcome o;
    int calls = 0;
    HttpClient::perform(r, cancel, [&](std::optional<HttpResponse> res, std::optional<HttpError> err) {
      ++calls;
      o.response = std::move(res);
      o.error = std::move(err);
    });
    EXPECT_EQ(calls, 1);
    return o;
  }
};

TEST_F(Loopback, BodiesGoToMemoryOrAFile) {
  HttpRequest r;
  r.url = url("/ok");
  auto o = run(r);
  ASSERT_TRUE(o.response);
  EXPECT_EQ(o.response->status, 200);
  EXPECT_EQ(o.response->body, "hello");

  r.bodyFile = (dir / "body").string();
  o = run(r);
  ASSERT_TRUE(o.response);
  EXPECT_EQ(fs::file_size(r.bodyFile), 5u);
  EXPECT_TRUE(o.response->body.empty());
  // An existing file is never overwritten.
  o = run(r);
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->kind, HttpError::Kind::file);
  EXPECT_EQ(fs::file_size(r.bodyFile), 5u);

  // An HTTP error status is still a response: HttpError stays empty and the caller has to look at
  // `status`. The file name is cleared first because that file now exists.
  r.url = url("/missing");
  r.bodyFile.clear();
  o = run(r);
  ASSERT_TRUE(o.response);
  EXPECT_EQ(o.response->status, 404);
}

TEST_F(Loopback, ABodyPastTheCapFailsAndLeavesNoFile) {
  HttpRequest r;
  r.url = url("/big");
  // One byte less than the 100000 that the server sends. The second run reuses the path, which
  // works only if the failed run removed its file.
  r.maxBodyBytes = 99999;
  r.bodyFile = (dir / "big").string();
  auto o = run(r);
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->kind, HttpError::Kind::tooLarge);
  EXPECT_FALSE(fs::exists(r.bodyFile));
  r.maxBodyBytes = 100000;  // exactly the cap is taken
  o = run(r);
  ASSERT_TRUE(o.response);
  EXPECT_EQ(o.response->bodyBytes, 100000u);
}

TEST_F(Loopback, SendsTheUserAgentAndNoCookies) {
  HttpRequest r;
  r.url = url("/agent");
  r.userAgent = "Nolt/1.0 Test";
  auto o = run(r);
  ASSERT_TRUE(o.response);
  EXPECT_EQ(seenAgent, "Nolt/1.0 Test");
  // The /agent handler echoes the Cookie header as the body, so an empty body means that none was
  // sent.
  EXPECT_EQ(o.response->body, "");
}

// Transfers on one thread share its handle: nothing of a call (header,
// credential, body, method, agent, cookie, connection) reaches the next.
TEST_F(Loopback, ACallLeavesNothingForTheNextOnTheSameThread) {
  HttpRequest full;
  full.url = url("/record");
  full.method = "PUT";
  full.headers = {"Authorization: Bearer first-secret", "X-First: 1"};
  full.body = "first-body";
  full.userAgent = "First/1.0";
  HttpRequest bare;
  bare.url = url("/record");
  HttpRequest post = bare;
  post.method = "POST";
  post.body = "{}";
  // The order puts a call with everything set before each plain one: records 1 and 3 both follow
  // `full` on this same thread.
  for (const HttpRequest* r : {&full, &bare, &full, &post}) ASSERT_TRUE(run(*r).response);
  std::lock_guard lock(recordedMu);
  ASSERT_EQ(recorded.size(), 4u);
  for (const std::size_t i : {0u, 2u}) {
    EXPECT_EQ(recorded[i].method, "PUT");
    EXPECT_EQ(recorded[i].get_header_value("Authorization"), "Bearer first-secret");
    EXPECT_EQ(recorded[i].body, "first-body");
  }
  for (const std::size_t i : {1u, 3u}) {
    SCOPED_TRACE(i);
    const auto& req = recorded[i];
    EXPECT_EQ(req.method, i == 1 ? "GET" : "POST");
    EXPECT_EQ(req.body, i == 1 ? "" : "{}");
    EXPECT_FALSE(req.has_header("Authorization"));
    EXPECT_FALSE(req.has_header("X-First"));
    EXPECT_FALSE(req.has_header("Cookie"));
    EXPECT_NE(req.get_header_value("User-Agent"), "First/1.0");
    // A reused connection would show the same client port as the call before it.
    EXPECT_NE(req.remote_port, recorded[i - 1].remote_port);  // a new connection
  }
}

TEST_F(Loopback, RedirectsAreNotFollowedOrOnlyToHttps) {
  HttpRequest r;
  r.url = url("/to-http");
  auto o = run(r);
  ASSERT_TRUE(o.response);
  EXPECT_EQ(o.response->status, 302);
  // The target is plain http on a working server, so following it would give a 200. The expected
  // result is an error, neither that nor the 302 itself.
  r.followHttpsRedirects = true;
  o = run(r);
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->kind, HttpError::Kind::transport);
}

TEST_F(Loopback, CancellationAndTimeOutEndATransfer) {
  HttpRequest r;
  r.url = url("/slow");
  r.bodyFile = (dir / "slow").string();
  HttpClient client;
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  std::promise<Outcome> done;
  client.start(r, cancel, [&](std::optional<HttpResponse> res, std::optional<HttpError> err) {
    done.set_value(Outcome{std::move(res), std::move(err)});
  });
  // Leaves time for about five bytes, so the flag stops a transfer that is already receiving its
  // body.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  cancel->store(true);
  auto o = done.get_future().get();
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->kind, HttpError::Kind::cancelled);
  EXPECT_FALSE(fs::exists(r.bodyFile));

  // A byte arrives every 20 ms and no cancel flag is passed, so it is the total limit of 150 ms
  // that ends this run.
  r.totalTimeoutMs = 150;
  o = run(r);
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->kind, HttpError::Kind::timedOut);
}

// Needs no server, since the scheme alone decides. curl itself can read file URLs, so the refusal
// must not depend on the transfer failing.
TEST(HttpClientTest, RefusesOtherSchemes) {
  HttpRequest r;
  r.url = "file:///etc/passwd";
  std::optional<HttpError> error;
  HttpClient::perform(r, nullptr, [&](auto, std::optional<HttpError> e) { error = e; });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, HttpError::Kind::badRequest);
}

}  // namespace
}  // namespace nolt_platform
