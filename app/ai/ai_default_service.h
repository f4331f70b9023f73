#pragma once

// The default AI service's HTTPS client: registers this device's public key,
// submits and polls evaluations, and retires the device. Every request is
// screened and signed by the device authentication, sent on a fresh transfer
// that never follows a redirect, and its answer must pass the URL, status,
// content-type and size tests before its body is handed back unparsed.
//
// Calls may come from the GUI thread and overlap; each runs on a worker
// thread of its own and its completion runs there (callers post it on).
// Signing (which reads the keychain) is serialized under one mutex.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "app/ai/ai_transport.h"
#include "app/ai/device_authentication.h"
#include "platform/http/http_client.h"

namespace nolt_app {

struct AiDefaultServiceError {
  enum class Kind { httpStatus, invalidResponse, responseTooLarge };
  Kind kind = Kind::invalidResponse;
  long status = 0;  // for `httpStatus`
  bool operator==(const AiDefaultServiceError&) const = default;
};

using AiServiceFailure = std::variant<AiDefaultServiceError, AiDeviceAuthenticationError, AiUrlError>;
template <typename T>
using AiServiceResult = nolt_shared::Result<T, AiServiceFailure>;

inline constexpr double kAiServiceMaxTimeoutSeconds = 30;

// What the coordinator uses of the default service. Completions may run on
// any thread; a set stop token cancels the call.
class AiDefaultServiceSending {
 public:
  using Deadline = std::optional<double>;  // seconds since 1970
  using Done = std::function<void(AiServiceResult<std::monostate>)>;
  using BodyDone = std::function<void(AiServiceResult<std::string>)>;
  virtual ~AiDefaultServiceSending() = default;
  virtual void ensureRegistered(std::stop_token stop, Done done) = 0;
  virtual void createEvaluation(std::string body, std::string idempotencyKey, Deadline deadline, std::stop_token stop,
                                BodyDone done) = 0;
  virtual void pollEvaluation(std::string jobID, Deadline deadline, std::stop_token stop, BodyDone done) = 0;
  virtual void retireDevice(std::stop_token stop, Done done) = 0;
};

class AiDefaultServiceTransport final : public AiDefaultServiceSending,
                                        public std::enable_shared_from_this<AiDefaultServiceTransport> {
 public:
  using Clock = std::function<double()>;  // seconds since 1970

  // `authentication` signs for `origin`; `routes` is the tests' seam (an extra
  // CA and connect-to entries; verification stays on).
  // `keys` is the store `authentication` reads, when the transport must keep
  // it alive.
  AiDefaultServiceTransport(std::unique_ptr<AiDeviceAuthentication> authentication, std::string origin, Clock clock,
                            std::optional<AiTransport::TestRoutes> routes = std::nullopt,
                            std::shared_ptr<AiDeviceKeyStoring> keys = nullptr);
  ~AiDefaultServiceTransport() override;

  void ensureRegistered(std::stop_token stop, Done done) override;
  void createEvaluation(std::string body, std::string idempotencyKey, Deadline deadline, std::stop_token stop,
                        BodyDone done) override;
  void pollEvaluation(std::string jobID, Deadline deadline, std::stop_token stop, BodyDone done) override;
  void retireDevice(std::stop_token stop, Done done) override;

  // Returns the time-out for a request that must end by `deadline`: at most
  // 30 s; timed out when the deadline is not in the future.
  AiServiceResult<double> timeoutUntil(Deadline deadline) const;

  // Checks a finished transfer against the expected status; the body.
  static AiServiceResult<std::string> outcome(long expectedStatus, std::optional<nolt_platform::HttpResponse> response,
                                              std::optional<nolt_platform::HttpError> error);
  // Whether a content type names JSON: its first ";" piece, trimmed and
  // lower-cased, is exactly "application/json".
  static bool isJsonContentType(const std::string& type);
  // Whether `body` is a JSON object of only string members equal to `expected`.
  static bool isStringObject(const std::string& body, const std::vector<std::pair<std::string, std::string>>& expected);

 private:
  using Sign = std::function<AiDeviceResult<AiServiceRequest>(AiDeviceAuthentication&, std::stop_token)>;
  // Signs on the worker and performs the request; `check` sees the body.
  void run(Sign sign, long expectedStatus, Deadline deadline, std::stop_token stop,
           std::function<AiServiceResult<std::string>(const AiServiceRequest&, std::string)> check, BodyDone done);
  AiServiceRequest route(const std::string& method, const std::string& path) const;

  std::shared_ptr<AiDeviceKeyStoring> keys_;  // outlives authentication_
  std::unique_ptr<AiDeviceAuthentication> authentication_;
  std::string origin_;
  Clock clock_;
  std::optional<AiTransport::TestRoutes> routes_;
  std::mutex signing_;
  std::unique_ptr<nolt_platform::HttpClient> http_;  // last: its workers stop first
};

}  // namespace nolt_app
