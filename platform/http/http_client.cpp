/*
 * Fetches http and https addresses with libcurl, into memory or a newly created file, and reports
 * the outcome through a completion. start() queues a request for a pool of workers, while
 * perform() runs it on the caller's thread; both end in performWith(), which blocks until the
 * transfer is over. Meanwhile curl calls onHeader, onBody and onProgress, and the first two record
 * in the Transfer why they stopped it, for performWith() to turn into an error. Cancellation is a
 * flag polled from these callbacks, one per request and one for the whole client.
 */
#include "platform/http/http_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace nolt_platform {

namespace {

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

void ensureGlobal() { static CurlGlobal global; }

constexpr auto kIdleSpin = std::chrono::microseconds(500);

// One easy handle per thread, reset before each transfer: a reset handle has
// the options of a new one, and the transfer below keeps nothing from one
// call to the next (no connection, TLS session or name is reused).
struct ThreadHandle {
  CURL* curl = nullptr;
  ~ThreadHandle() {
    if (curl) curl_easy_cleanup(curl);
  }
};

CURL* freshHandle() {
  thread_local ThreadHandle handle;
  if (!handle.curl) handle.curl = curl_easy_init();
  else curl_easy_reset(handle.curl);
  return handle.curl;
}

struct Transfer {
  Transfer(const HttpRequest& r, const std::atomic<bool>* c, const std::atomic<bool>* s)
      : request(r), cancel(c), stopAll(s) {}
  const HttpRequest& request;
  const std::atomic<bool>* cancel;
  const std::atomic<bool>* stopAll;
  int fd = -1;
  std::string memory;
  std::uint64_t received = 0;
  bool tooLarge = false;
  bool writeFailed = false;
  HttpHead head;
  bool headChecked = false;
  bool headRefused = false;
  CURL* curl = nullptr;

  // Either flag may be null, which counts as not cancelled.
  bool cancelled() const { return (cancel && cancel->load()) || (stopAll && stopAll->load()); }
};

// Reads the finished head from curl and applies the request's check.
bool checkHead(Transfer& t) {
  // Marks the head as read so that onBody does not check it again. A redirect's head is checked as
  // well when redirects are followed, and t.head then keeps the latest one.
  t.headChecked = true;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &t.head.status);
  const char* type = nullptr;
  curl_easy_getinfo(t.curl, CURLINFO_CONTENT_TYPE, &type);
  t.head.contentType = type ? type : "";
  curl_off_t length = -1;
  curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  t.head.contentLength = length;
  if (t.request.checkHead && !t.request.checkHead(t.head)) t.headRefused = true;
  return !t.headRefused;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // For curl, a return other than the number of bytes offered aborts the transfer.
  if (t->cancelled()) return 0;
  const bool blank = (n == 2 && data[0] == '\r' && data[1] == '\n') || (n == 1 && data[0] == '\n');
  if (!blank) return n;
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 100 && status < 200) return n;  // an interim head; the real one follows
  return checkHead(*t) ? n : 0;
}

// Failures to reach the server, or a line cut midway, may pass on another try; the rest, such as a
// refused certificate, are marked not retryable.
bool retryableCode(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING: return true;
    default: return false;
  }
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->cancelled()) return 0;
  if (!t->headChecked && !checkHead(*t)) return 0;
  // A bound of 0 means none. received never passes the bound, so the subtraction cannot wrap: with
  // a bound of 1000 and 900 received, 100 more bytes fit and 101 do not.
  if (t->request.maxBodyBytes && n > t->request.maxBodyBytes - t->received) {
    t->tooLarge = true;
    return 0;  // aborts the transfer
  }
  t->received += n;
  if (t->fd >= 0) {
    size_t done = 0;
    while (done < n) {
      const ssize_t w = ::write(t->fd, data + done, n - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        t->writeFailed = true;
        return 0;
      }
      done += static_cast<size_t>(w);
    }
  } else {
    t->memory.append(data, n);
  }
  return n;
}

// curl calls this even while no data moves, so a stalled transfer can be cancelled too.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->cancelled() ? 1 : 0;
}

// Calls completion once on every path, on the calling thread. The request must outlive the call,
// since curl is given pointers into its body and certificates.
void performWith(const HttpRequest& request, const std::atomic<bool>* cancel, const std::atomic<bool>* stopAll,
                 const HttpClient::Completion& completion) {
  ensureGlobal();
  const auto fail = [&](HttpError::Kind kind, std::string message) {
    completion(std::nullopt, HttpError{kind, std::move(message)});
  };
  if (request.url.rfind("https://", 0) != 0 && request.url.rfind("http://", 0) != 0)
    return fail(HttpError::Kind::badRequest, "only http and https addresses are fetched");

  Transfer t{request, cancel, stopAll};
  if (!request.bodyFile.empty()) {
    // O_EXCL refuses a file that already exists, so removing this one after a failure does not
    // delete one that was there before.
    t.fd = ::open(request.bodyFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (t.fd < 0) return fail(HttpError::Kind::file, "cannot create " + request.bodyFile);
  }
  CURL* curl = freshHandle();
  if (!curl) {
    if (t.fd >= 0) {
      ::close(t.fd);
      ::unlink(request.bodyFile.c_str());
    }
    return fail(HttpError::Kind::transport, "cannot start a transfer");
  }
  t.curl = curl;
  char errorText[CURL_ERROR_SIZE] = {};
  curl_slist* headers = nullptr;
  for (const auto& h : request.headers) headers = curl_slist_append(headers, h.c_str());
  // No "100-continue" round trip: the body goes with the head.
  headers = curl_slist_append(headers, "Expect:");
  curl_slist* connectTo = nullptr;
  for (const auto& c : request.connectTo) connectTo = curl_slist_append(connectTo, c.c_str());
  if (connectTo) curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connectTo);
  curl_blob ca{const_cast<char*>(request.caPem.data()), request.caPem.size(), CURL_BLOB_NOCOPY};
  if (!request.caPem.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &ca);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  // curl may otherwise use signals for time-outs, which does not suit a process with many threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // A reset handle keeps its live connections, sessions and name cache, so these five options are
  // what keep one call from using what another left.
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  curl_easy_setopt(curl, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
  curl_easy_setopt(curl, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  // Up to five redirects, and to https only, so a redirect can lead from http to https but not
  // back.
  if (request.followHttpsRedirects) {
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  }
  if (!request.userAgent.empty()) curl_easy_setopt(curl, CURLOPT_USERAGENT, request.userAgent.c_str());
  if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (request.method != "GET") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (!request.body.empty()) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.totalTimeoutMs));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(request.connectTimeoutMs > 0 ? request.connectTimeoutMs : request.idleTimeoutMs));
  // No data for the idle time-out: below one byte a second for that long.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // curl counts this in whole seconds, so it is rounded up: 1500 ms gives 2499 / 1000 = 2, and 1
  // ms still gives 1 rather than 0, which would switch the limit off.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>((request.idleTimeoutMs + 999) / 1000));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);

  const CURLcode rc = curl_easy_perform(curl);
  if (rc == CURLE_OK && !t.headChecked) checkHead(t);
  const long status = t.head.status;
  curl_easy_reset(curl);  // drops its pointers to the lists and buffers below
  curl_slist_free_all(headers);
  curl_slist_free_all(connectTo);
  bool fileOk = true;
  if (t.fd >= 0) fileOk = ::close(t.fd) == 0;

  // The order matters: a callback that stops the transfer gives the same curl code whether the
  // head was refused, the body too large or the disk full, so the flags are asked before the code.
  // A cancellation that comes after a finished transfer is ignored, as rc is then CURLE_OK.
  std::optional<HttpError> error;
  if (t.headRefused)
    error = HttpError{HttpError::Kind::headRefused, "the answer's head was refused", false, t.head.status};
  else if (t.cancelled() && rc != CURLE_OK) error = HttpError{HttpError::Kind::cancelled, "cancelled"};
  else if (t.tooLarge) error = HttpError{HttpError::Kind::tooLarge, "the answer is larger than allowed"};
  else if (t.writeFailed || !fileOk) error = HttpError{HttpError::Kind::file, "cannot write " + request.bodyFile};
  else if (rc == CURLE_ABORTED_BY_CALLBACK) error = HttpError{HttpError::Kind::cancelled, "cancelled"};
  else if (rc == CURLE_OPERATION_TIMEDOUT) error = HttpError{HttpError::Kind::timedOut, errorText, true};
  else if (rc != CURLE_OK)
    error = HttpError{HttpError::Kind::transport, errorText[0] ? errorText : curl_easy_strerror(rc), retryableCode(rc)};
  if (error) {
    if (!request.bodyFile.empty()) ::unlink(request.bodyFile.c_str());
    return completion(std::nullopt, std::move(error));
  }
  HttpResponse response;
  response.status = status;
  response.body = std::move(t.memory);
  response.bodyBytes = t.received;
  response.head = std::move(t.head);
  completion(std::move(response), std::nullopt);
}

}  // namespace

HttpClient::HttpClient() : stopAll_(std::make_shared<std::atomic<bool>>(false)) {}

// Running transfers see stopAll_ and abort. Queued ones are still taken by the workers, so their
// completions are called before the destructor returns. It must not run on a worker, which cannot
// join itself.
HttpClient::~HttpClient() {
  stopAll_->store(true);
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& w : workers_) w.join();
}

void HttpClient::start(HttpRequest request, HttpCancellation cancel, Completion completion) {
  run([request = std::move(request), cancel = std::move(cancel), completion = std::move(completion)](
          const std::atomic<bool>* stopAll) { performWith(request, cancel.get(), stopAll, completion); });
}

void HttpClient::run(Work work) {
  {
    std::lock_guard lock(mu_);
    // With two idle workers and three items waiting, 2 < 3 starts a third. Workers stay until the
    // destructor, so their number follows the busiest moment.
    queue_.push_back(std::move(work));
    // Every queued item needs a free worker, or calls would wait on others.
    if (idle_ < queue_.size()) workers_.emplace_back([this] { serve(); });
  }
  wake_.notify_one();
}

void HttpClient::serve() {
  std::unique_lock lock(mu_);
  const auto ready = [this] { return stopping_ || !queue_.empty(); };
  for (;;) {
    ++idle_;
    // A call that follows at once is taken without a wake-up, which on a
    // busy machine costs more than the spin.
    const auto until = std::chrono::steady_clock::now() + kIdleSpin;
    while (!ready() && std::chrono::steady_clock::now() < until) {
      lock.unlock();
      std::this_thread::yield();
      lock.lock();
    }
    wake_.wait(lock, ready);
    --idle_;
    if (queue_.empty()) return;  // stopping, nothing left
    Work work = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    // Runs without the lock, so a completion may start further requests.
    work(stopAll_.get());
    work = nullptr;  // released outside the lock
    lock.lock();
  }
}

// The pool's own stopAll_ is not used here: only the flags passed in can cancel the transfer.
void HttpClient::perform(const HttpRequest& request, const std::atomic<bool>* cancel, const Completion& completion,
                         const std::atomic<bool>* stopAll) {
  performWith(request, cancel, stopAll, completion);
}

}  // namespace nolt_platform
