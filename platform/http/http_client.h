#pragma once

// HTTP(S) transfers through libcurl: one easy handle per call, on worker
// threads that are kept for the next call (a new one starts only when all
// are busy). Bodies stream into a file or into memory under a
// byte cap; caps, time-outs and cancellation are enforced in the transfer's
// callbacks. Nothing is cached and no cookie is kept or sent. Redirects are
// never followed unless the request allows them, and then only to https.
// Thread-safe; the destructor cancels what runs and waits for it.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nolt_platform {

struct HttpHead {
  long status = 0;
  std::string contentType;          // empty when absent
  std::int64_t contentLength = -1;  // -1 when unknown
};

struct HttpRequest {
  std::string url;
  std::string method = "GET";
  std::vector<std::string> headers;  // "Name: value"
  std::string body;                  // sent when not empty
  std::string userAgent;
  // Where the body goes: a file created anew (it must not exist), or memory
  // when empty.
  std::string bodyFile;
  std::uint64_t maxBodyBytes = 0;  // 0: no cap
  std::int64_t idleTimeoutMs = 60'000;
  std::int64_t totalTimeoutMs = 1'800'000;
  bool followHttpsRedirects = false;
  // 0: the idle time-out also bounds connecting.
  std::int64_t connectTimeoutMs = 0;
  // Test seams: a PEM bundle trusted instead of the system's (verification
  // stays on), and curl "HOST:PORT:CONNECT-TO-HOST:PORT" entries.
  std::string caPem;
  std::vector<std::string> connectTo;
  // Runs at the end of the final non-1xx head (or after a bodyless
  // transfer); false refuses the answer before any body byte is kept.
  std::function<bool(const HttpHead&)> checkHead;
};

struct HttpResponse {
  long status = 0;   // 0 when the answer was not HTTP
  std::string body;  // when the body went to memory
  std::uint64_t bodyBytes = 0;
  HttpHead head;
};

struct HttpError {
  enum class Kind { transport, timedOut, cancelled, tooLarge, badRequest, file, headRefused };
  Kind kind = Kind::transport;
  std::string message;
  // Time-outs and failures to resolve, connect, send or receive: worth a
  // later retry. TLS and the rest are not.
  bool retryable = false;
  // headRefused: the status of the answer whose head was refused.
  long status = 0;
};

// Cancels one transfer when set; the transfer ends within one callback.
using HttpCancellation = std::shared_ptr<std::atomic<bool>>;

class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  using Completion = std::function<void(std::optional<HttpResponse>, std::optional<HttpError>)>;

  // Starts the transfer on a worker thread and calls `completion` there
  // exactly once. A file body that was refused or cut short is removed.
  void start(HttpRequest request, HttpCancellation cancel, Completion completion);

  // Runs `work` on a worker thread; it receives the flag that the
  // destructor sets, to pass to `perform`. Work queued when the client is
  // destroyed still runs, with the flag set.
  void run(std::function<void(const std::atomic<bool>* stopAll)> work);

  // Runs the transfer on the caller's thread. Either flag cancels it.
  static void perform(const HttpRequest& request, const std::atomic<bool>* cancel, const Completion& completion,
                      const std::atomic<bool>* stopAll = nullptr);

 private:
  using Work = std::function<void(const std::atomic<bool>* stopAll)>;
  void serve();

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Work> queue_;
  std::vector<std::thread> workers_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  HttpCancellation stopAll_;
};

}  // namespace nolt_platform
