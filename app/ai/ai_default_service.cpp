/*
 * Sends signed requests to one origin and reduces the ways a transfer can end to a body or one
 * typed failure. Each public call supplies a signing step, an expected status and a check of the
 * body, and run() carries them through on a worker: sign under the mutex, work out the time left,
 * transfer, then report. The head is judged by headError() as soon as it arrives and again in
 * outcome() when the transfer is complete. The stop token is looked at before the work is queued,
 * during signing and transfer, and once more before a body is handed on.
 */
#include "app/ai/ai_default_service.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <cctype>
#include <cmath>

namespace nolt_app {

namespace {

using nolt_platform::HttpError;
using nolt_platform::HttpHead;
using nolt_platform::HttpRequest;
using nolt_platform::HttpResponse;
using Kind = AiDefaultServiceError::Kind;

constexpr const char* kEvaluationsPath = "/v2/evaluations";
constexpr const char* kSelfPath = "/v2/devices/self";
constexpr long kRegisteredStatus = 200;
// headError() compares for equality, so a submission answered with 200 fails just as one answered
// with 500 does.
constexpr long kAcceptedStatus = 202;
constexpr long kAnsweredStatus = 200;
constexpr long kRetiredStatus = 200;
// Goes into the request that gets signed. The limits on the transfer come from timeoutUntil()
// instead and stay at or below 30 s.
constexpr double kRouteTimeoutSeconds = 60;

AiServiceFailure serviceError(Kind kind, long status = 0) { return AiDefaultServiceError{kind, status}; }

// Carries the ordinary time-out kind although no transfer was made, so callers needn't treat a
// deadline that ran out beforehand as a separate case.
AiUrlError timedOut() { return AiUrlError{AiUrlError::Kind::timedOut, true, "the deadline has passed"}; }
AiUrlError cancelledError() { return AiUrlError{AiUrlError::Kind::cancelled, false, "cancelled"}; }

// The first failing test of the head, in the order status, type, length.
std::optional<AiDefaultServiceError> headError(long expected, const HttpHead& head) {
  // Status comes first so that a 503 with an HTML page is reported as HTTP 503 and not as an
  // invalid response.
  if (head.status != expected) return AiDefaultServiceError{Kind::httpStatus, head.status};
  if (!AiDefaultServiceTransport::isJsonContentType(head.contentType))
    return AiDefaultServiceError{Kind::invalidResponse};
  // This tests the declared length; a body that outgrows the limit while arriving is stopped by
  // maxBodyBytes. The cast keeps the comparison signed, so a negative length passes instead of
  // turning into a huge number.
  if (head.contentLength > static_cast<std::int64_t>(kAiMaxResponseBytes))
    return AiDefaultServiceError{Kind::responseTooLarge};
  return std::nullopt;
}

HttpRequest httpRequestOf(const AiServiceRequest& signed_, double timeoutSeconds,
                          const std::optional<AiTransport::TestRoutes>& routes) {
  HttpRequest r;
  r.url = signed_.url;
  r.method = signed_.method.empty() ? "GET" : signed_.method;
  for (const auto& [name, value] : signed_.headers) r.headers.push_back(name + ": " + value);
  r.body = signed_.body.value_or("");
  r.maxBodyBytes = kAiMaxResponseBytes;
  // Rounded up so that a tiny remainder doesn't become 0: 0.0004 s gives 1 ms. The same value
  // limits connecting, idling and the whole transfer.
  const auto ms = static_cast<std::int64_t>(std::ceil(timeoutSeconds * 1000.0));
  r.totalTimeoutMs = ms;
  r.idleTimeoutMs = ms;
  r.connectTimeoutMs = ms;
  if (routes) {
    r.caPem = routes->caPem;
    r.connectTo = routes->connectTo;
  }
  return r;
}

}  // namespace

bool AiDefaultServiceTransport::isJsonContentType(const std::string& type) {
  // The first non-empty piece before ";".
  std::size_t start = 0;
  // "application/json; charset=utf-8" yields its first piece, and "; application/json" skips the
  // empty one and yields " application/json"; both pass once trimmed. A first piece of blanks
  // alone is not empty, so it ends the search and fails. An empty type leaves the loop after one
  // round with an empty piece.
  std::string piece;
  while (start <= type.size()) {
    // find() returns npos when no ";" is left; the minimum turns that into the end of the string.
    const std::size_t end = std::min(type.find(';', start), type.size());
    piece = type.substr(start, end - start);
    if (!piece.empty()) break;
    start = end + 1;
  }
  // Takes an unsigned char because std::isspace is undefined for negative values, which a plain
  // char can hold for bytes above 127.
  const auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!piece.empty() && space(piece.front())) piece.erase(piece.begin());
  while (!piece.empty() && space(piece.back())) piece.pop_back();
  std::transform(piece.begin(), piece.end(), piece.begin(), [](unsigned char c) { return std::tolower(c); });
  return piece == "application/json";
}

bool AiDefaultServiceTransport::isStringObject(const std::string& body,
                                               const std::vector<std::pair<std::string, std::string>>& expected) {
  QJsonParseError error{};
  const auto document = QJsonDocument::fromJson(QByteArray(body.data(), static_cast<qsizetype>(body.size())), &error);
  if (error.error != QJsonParseError::NoError || !document.isObject()) return false;
  const QJsonObject object = document.object();
  // Equal sizes plus a match for each expected member rule out extra members. For {"id", "a"}, the
  // body {"id":"a","x":"b"} fails here, while {"id":5} fails below because its value isn't a
  // string.
  if (object.size() != static_cast<qsizetype>(expected.size())) return false;
  return std::all_of(expected.begin(), expected.end(), [&](const auto& member) {
    const auto value = object.value(QString::fromStdString(member.first));
    return value.isString() && value.toString().toStdString() == member.second;
  });
}

AiDefaultServiceTransport::AiDefaultServiceTransport(std::unique_ptr<AiDeviceAuthentication> authentication,
                                                     std::string origin, Clock clock,
                                                     std::optional<AiTransport::TestRoutes> routes,
                                                     std::shared_ptr<AiDeviceKeyStoring> keys)
    : keys_(std::move(keys)),
      authentication_(std::move(authentication)),
      origin_(std::move(origin)),
      clock_(std::move(clock)),
      routes_(std::move(routes)),
      http_(std::make_unique<nolt_platform::HttpClient>()) {}

AiDefaultServiceTransport::~AiDefaultServiceTransport() = default;

AiServiceResult<double> AiDefaultServiceTransport::timeoutUntil(Deadline deadline) const {
  // With the clock at 990, a deadline of 1000 gives 10 s, 1100 is cut to 30 s and 990 has timed
  // out. No deadline gives the full 30 s.
  const double remaining = deadline ? *deadline - clock_() : kAiServiceMaxTimeoutSeconds;
  // The finiteness test is needed for NaN, which compares false with 0 and would otherwise slip
  // through.
  if (!std::isfinite(remaining) || remaining <= 0) return nolt_shared::err(AiServiceFailure{timedOut()});
  return std::min(remaining, kAiServiceMaxTimeoutSeconds);
}

AiServiceResult<std::string> AiDefaultServiceTransport::outcome(long expectedStatus,
                                                                std::optional<HttpResponse> response,
                                                                std::optional<HttpError> error) {
  if (response) {
    // run() has usually refused a bad head already; testing it here keeps the rule for callers
    // that pass in a finished response directly.
    if (auto bad = headError(expectedStatus, response->head)) return nolt_shared::err(AiServiceFailure{*bad});
    return std::move(response->body);
  }
  // With neither a response nor an error, a default HttpError stands in, so the result is still a
  // failure.
  const HttpError e = error.value_or(HttpError{});
  if (e.kind == HttpError::Kind::tooLarge) return nolt_shared::err(serviceError(Kind::responseTooLarge));
  // A request the HTTP client rejects is reported with the same type as one the device
  // authentication turns down.
  if (e.kind == HttpError::Kind::badRequest)
    return nolt_shared::err(
        AiServiceFailure{AiDeviceAuthenticationError{AiDeviceAuthenticationError::Kind::invalidRequest}});
  return nolt_shared::err(AiServiceFailure{aiUrlError(e)});
}

AiServiceRequest AiDefaultServiceTransport::route(const std::string& method, const std::string& path) const {
  AiServiceRequest r;
  r.url = origin_ + path;
  r.method = method;
  r.timeoutSeconds = static_cast<int>(kRouteTimeoutSeconds);
  return r;
}

void AiDefaultServiceTransport::run(
    Sign sign, long expectedStatus, Deadline deadline, std::stop_token stop,
    std::function<AiServiceResult<std::string>(const AiServiceRequest&, std::string)> check, BodyDone done) {
  if (stop.stop_requested()) return done(nolt_shared::err(AiServiceFailure{cancelledError()}));
  http_->run([this, sign = std::move(sign), expectedStatus, deadline, stop, check = std::move(check),
              done = std::move(done)](const std::atomic<bool>* stopAll) {
    AiDeviceResult<AiServiceRequest> signed_ = [&] {
      // Held for signing alone and released when this lambda returns, so a slow transfer doesn't
      // keep other calls from signing.
      std::lock_guard lock(signing_);
      return sign(*authentication_, stop);
    }();
    if (!signed_) {
      // Cancellation during signing is converted to the same failure as cancellation elsewhere, so
      // callers have one form to recognise.
      if (signed_.error().kind == AiDeviceAuthenticationError::Kind::cancelled)
        return done(nolt_shared::err(AiServiceFailure{cancelledError()}));
      return done(nolt_shared::err(AiServiceFailure{signed_.error()}));
    }
    // Measured after signing, since waiting for the mutex uses up time: with 10 s left at the
    // start and 3 s spent here, the transfer gets 7 s.
    const auto timeout = timeoutUntil(deadline);
    if (!timeout) return done(nolt_shared::err(timeout.error()));
    HttpRequest request = httpRequestOf(*signed_, *timeout, routes_);
    // checkHead can only answer yes or no, so the head is kept here for the completion to work out
    // why it was refused.
    auto seen = std::make_shared<std::optional<HttpHead>>();
    request.checkHead = [seen, expectedStatus](const HttpHead& head) {
      *seen = head;
      return !headError(expectedStatus, head);
    };
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    // If stop was requested before this line, the callback runs during its construction, so no
    // request to stop is lost between signing and the transfer.
    std::stop_callback onStop(stop, [cancel] { cancel->store(true); });
    nolt_platform::HttpClient::perform(
        request, cancel.get(),
        [&](std::optional<HttpResponse> response, std::optional<HttpError> error) {
          // headError() is certain to hold a value here: the refusal came from the same test on
          // the same head.
          if (error && error->kind == HttpError::Kind::headRefused && *seen)
            return done(nolt_shared::err(AiServiceFailure{*headError(expectedStatus, **seen)}));
          // Restricted to the caller's own stop token; a cancellation that came through stopAll
          // goes on to outcome() and is converted there.
          if (error && error->kind == HttpError::Kind::cancelled && stop.stop_requested())
            return done(nolt_shared::err(AiServiceFailure{cancelledError()}));
          auto body = outcome(expectedStatus, std::move(response), std::move(error));
          if (!body) return done(nolt_shared::err(body.error()));
          // A stop that arrives after the last byte still wins, so a cancelled caller isn't handed
          // a body.
          if (stop.stop_requested()) return done(nolt_shared::err(AiServiceFailure{cancelledError()}));
          done(check(*signed_, std::move(*body)));
        },
        stopAll);
  });
}

void AiDefaultServiceTransport::ensureRegistered(std::stop_token stop, Done done) {
  run([](AiDeviceAuthentication& a, std::stop_token s) { return a.registerIfNeeded(s); }, kRegisteredStatus,
      std::nullopt, stop,
      [](const AiServiceRequest& sent, std::string body) -> AiServiceResult<std::string> {
        const auto device = sent.header("Nolt-Device").value_or("");
        // The service must echo the id from the Nolt-Device header that was sent, as the sole
        // member of the object. The empty string returned on success is a placeholder that the
        // completion below replaces with monostate.
        if (!isStringObject(body, {{"id", device}})) return nolt_shared::err(serviceError(Kind::invalidResponse));
        return std::string();
      },
      [done = std::move(done)](AiServiceResult<std::string> r) {
        if (!r) return done(nolt_shared::err(r.error()));
        done(std::monostate{});
      });
}

void AiDefaultServiceTransport::createEvaluation(std::string body, std::string idempotencyKey, Deadline deadline,
                                                 std::stop_token stop, BodyDone done) {
  // This failure and the deadline one below call done on the caller's thread before the method
  // returns, unlike results that come from the worker.
  if (stop.stop_requested()) return done(nolt_shared::err(AiServiceFailure{cancelledError()}));
  // A passed deadline fails before anything is signed.
  if (auto t = timeoutUntil(deadline); !t) return done(nolt_shared::err(t.error()));
  AiServiceRequest request = route("POST", kEvaluationsPath);
  request.body = std::move(body);
  // Added before authorize() runs, so the request handed to the signer already has its body and
  // this header.
  request.headers.emplace_back("Idempotency-Key", std::move(idempotencyKey));
  // The request is captured by copy because signing happens on the worker, possibly after this
  // method has returned.
  run([request](AiDeviceAuthentication& a, std::stop_token s) { return a.authorize(request, s); }, kAcceptedStatus,
      deadline, stop, [](const AiServiceRequest&, std::string b) -> AiServiceResult<std::string> { return b; },
      std::move(done));
}

void AiDefaultServiceTransport::pollEvaluation(std::string jobID, Deadline deadline, std::stop_token stop,
                                               BodyDone done) {
  if (stop.stop_requested()) return done(nolt_shared::err(AiServiceFailure{cancelledError()}));
  if (auto t = timeoutUntil(deadline); !t) return done(nolt_shared::err(t.error()));
  // Job "j1" is polled at /v2/evaluations/j1 below the origin.
  AiServiceRequest request = route("GET", std::string(kEvaluationsPath) + "/" + jobID);
  run([request](AiDeviceAuthentication& a, std::stop_token s) { return a.authorize(request, s); }, kAnsweredStatus,
      deadline, stop, [](const AiServiceRequest&, std::string b) -> AiServiceResult<std::string> { return b; },
      std::move(done));
}

void AiDefaultServiceTransport::retireDevice(std::stop_token stop, Done done) {
  AiServiceRequest request = route("DELETE", kSelfPath);
  // There is no deadline, so the transfer gets the full 30 s, and the early test for a stop is
  // left to run().
  run([request](AiDeviceAuthentication& a, std::stop_token s) { return a.authorize(request, s); }, kRetiredStatus,
      std::nullopt, stop,
      [](const AiServiceRequest&, std::string body) -> AiServiceResult<std::string> {
        // Status 200 alone doesn't count as retired: the body must be exactly
        // {"status":"revoked"}, and an additional member makes it an invalid response.
        if (!isStringObject(body, {{"status", "revoked"}}))
          return nolt_shared::err(serviceError(Kind::invalidResponse));
        return std::string();
      },
      [done = std::move(done)](AiServiceResult<std::string> r) {
        if (!r) return done(nolt_shared::err(r.error()));
        done(std::monostate{});
      });
}

}  // namespace nolt_app
