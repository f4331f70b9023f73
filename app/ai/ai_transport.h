#pragma once

// The one road to the user's own OpenAI-compatible provider: posts a prepared
// chat-completions body, exactly as the core made it, with the user's key as
// a bearer token, and hands back the answer body unchanged. Sizes, status and
// content type are checked; redirects are never followed; every send uses a
// fresh transfer with no cookies, cache or credentials kept.
//
// The provider keys live in the keychain, one item per endpoint.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "platform/http/http_client.h"
#include "platform/keychain/keychain.h"
#include "shared/base/result.h"

namespace nolt_app {

enum class AiTransportError { invalidEndpoint, invalidResponse, responseTooLarge, keychain, requestTooLarge };

// A failure of the network itself, passed on as the platform reported it.
struct AiUrlError {
  enum class Kind { timedOut, cannotConnect, cancelled, other };
  Kind kind = Kind::other;
  bool retryable = false;
  std::string message;  // for the log; never shown as is
};

// The endpoint answered with a status other than 200.
struct AiHttpStatus {
  long status = 0;
  bool operator==(const AiHttpStatus&) const = default;
};

using AiSendError = std::variant<AiTransportError, AiUrlError, AiHttpStatus>;

// The URL error a failed transfer stands for.
AiUrlError aiUrlError(const nolt_platform::HttpError& error);
using AiSendResult = nolt_shared::Result<std::string, AiSendError>;

inline constexpr std::size_t kAiMaxRequestBytes = 65536;
inline constexpr std::size_t kAiMaxResponseBytes = 131072;
inline constexpr std::size_t kAiMaxKeyBytes = 4096;
inline constexpr const char* kAiKeyService = "org.nolt.ai.byos";

class AiTransport {
 public:
  // The test seam: a PEM bundle trusted in place of the system's and curl
  // connect-to entries. The application passes none.
  struct TestRoutes {
    std::string caPem;
    std::vector<std::string> connectTo;
    std::int64_t idleTimeoutMs = 0;  // 0: the normal 30 s
  };

  explicit AiTransport(std::optional<TestRoutes> routes = std::nullopt);
  virtual ~AiTransport() = default;

  using Completion = std::function<void(AiSendResult)>;

  // Starts one send on a worker thread; `completion` runs there exactly once
  // (the caller posts it to its own thread). A set `cancel` stops the send.
  // Virtual for the coordinator's tests only.
  virtual void send(std::string body, std::string url, std::optional<std::string> key,
                    nolt_platform::HttpCancellation cancel, Completion completion);

  // The request `send` would make; an error when nothing may be sent.
  nolt_shared::Result<nolt_platform::HttpRequest, AiTransportError> makeRequest(
      std::string body, std::string url, const std::optional<std::string>& key) const;

  // Maps a finished transfer to the send's outcome.
  static AiSendResult outcome(std::optional<nolt_platform::HttpResponse> response,
                              std::optional<nolt_platform::HttpError> error);

  // The key store. An empty key deletes the item.
  static nolt_shared::Result<std::monostate, AiTransportError> saveKey(nolt_platform::Keychain& keychain,
                                                                       const std::string& key,
                                                                       const std::string& account);
  static nolt_shared::Result<std::optional<std::string>, AiTransportError> readKey(nolt_platform::Keychain& keychain,
                                                                                   const std::string& account);

  // Whether a key may go into a header: at most 4096 bytes, no NUL, no
  // control byte but HT, no DEL.
  static bool isUsableKey(const std::string& key);

 private:
  std::optional<TestRoutes> routes_;
  // Declared last: destroyed first, so its workers stop before the rest goes.
  std::unique_ptr<nolt_platform::HttpClient> http_;
};

}  // namespace nolt_app
