/*
 * Carries one POST from prepared body to a single result, which is either the answer body or one
 * of three kinds of error. send refuses a cancelled or unsuitable request before the HTTP client
 * sees it; makeRequest sets the limits and the head check that the client works under, and outcome
 * sorts the ending afterwards. The keychain functions stand apart from that path, but saving a key
 * applies the same isUsableKey rule as sending one.
 */
#include "app/ai/ai_transport.h"

#include <algorithm>
#include <cctype>

#include "shared/base/utf8.h"

namespace nolt_app {

namespace {

using nolt_platform::HttpError;
using nolt_platform::HttpHead;
using nolt_platform::HttpRequest;
using nolt_platform::HttpResponse;
namespace ks = nolt_platform::keychain_status;

constexpr std::int64_t kConnectTimeoutMs = 30'000;
constexpr std::int64_t kIdleTimeoutMs = 30'000;  // below 1 byte a second this long
constexpr std::int64_t kTotalTimeoutMs = 90'000;

bool startsWithJson(std::string type) {
  // tolower is undefined for negative values, so the bytes pass through as unsigned char. The
  // prefix match below lets "APPLICATION/JSON; charset=utf-8" through.
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
  return type.rfind("application/json", 0) == 0;
}

bool acceptableHead(const HttpHead& head) {
  // An announced length of 131072 passes and 131073 does not. An answer that announces none is
  // bounded by maxBodyBytes instead.
  return head.status == 200 && startsWithJson(head.contentType) &&
         head.contentLength <= static_cast<std::int64_t>(kAiMaxResponseBytes);
}

}  // namespace

AiTransport::AiTransport(std::optional<TestRoutes> routes)
    : routes_(std::move(routes)), http_(std::make_unique<nolt_platform::HttpClient>()) {}

bool AiTransport::isUsableKey(const std::string& key) {
  // An empty key passes, and the callers handle that case themselves.
  if (key.size() > kAiMaxKeyBytes) return false;
  return std::none_of(key.begin(), key.end(), [](char ch) {
    // As a signed char, a byte such as 0xC3 would be negative, count as below 0x20 and be refused.
    // CR and LF must be refused, since they would end the header line.
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

nolt_shared::Result<HttpRequest, AiTransportError> AiTransport::makeRequest(
    std::string body, std::string url, const std::optional<std::string>& key) const {
  if (body.size() > kAiMaxRequestBytes) return nolt_shared::err(AiTransportError::requestTooLarge);
  HttpRequest r;
  r.url = std::move(url);
  r.method = "POST";
  r.body = std::move(body);
  r.headers = {"Content-Type: application/json", "Accept: application/json"};
  if (key && !key->empty()) {
    // Checked here as well as in saveKey, because this key comes from the caller and need not have
    // been saved through it.
    if (!isUsableKey(*key)) return nolt_shared::err(AiTransportError::keychain);
    r.headers.push_back("Authorization: Bearer " + *key);
  }
  r.maxBodyBytes = kAiMaxResponseBytes;
  r.connectTimeoutMs = kConnectTimeoutMs;
  r.idleTimeoutMs = kIdleTimeoutMs;
  r.totalTimeoutMs = kTotalTimeoutMs;
  r.checkHead = acceptableHead;
  if (routes_) {
    r.caPem = routes_->caPem;
    r.connectTo = routes_->connectTo;
    // Zero keeps the normal idle limit. The connect and total limits stay fixed even with routes.
    if (routes_->idleTimeoutMs > 0) r.idleTimeoutMs = routes_->idleTimeoutMs;
  }
  return r;
}

AiSendResult AiTransport::outcome(std::optional<HttpResponse> response, std::optional<HttpError> error) {
  if (response) {
    // The head check already refused anything else; kept as a second guard.
    if (!acceptableHead(response->head)) return nolt_shared::err(AiSendError{AiTransportError::invalidResponse});
    return std::move(response->body);
  }
  // With neither a response nor an error, a default error goes through the same mapping, so the
  // caller still gets a result.
  const HttpError e = error.value_or(HttpError{});
  switch (e.kind) {
    case HttpError::Kind::headRefused:
      // A 302 ends as AiHttpStatus{302}, whatever its content type. A 200 with "text/json" ends as
      // invalidResponse.
      if (e.status != 200) return nolt_shared::err(AiSendError{AiHttpStatus{e.status}});
      return nolt_shared::err(AiSendError{AiTransportError::invalidResponse});
    case HttpError::Kind::tooLarge: return nolt_shared::err(AiSendError{AiTransportError::responseTooLarge});
    case HttpError::Kind::badRequest: return nolt_shared::err(AiSendError{AiTransportError::invalidEndpoint});
    default: return nolt_shared::err(AiSendError{aiUrlError(e)});
  }
}

AiUrlError aiUrlError(const HttpError& e) {
  // Kinds without a case below keep "other" and the platform's own retryable flag.
  AiUrlError url{AiUrlError::Kind::other, e.retryable, e.message};
  switch (e.kind) {
    case HttpError::Kind::cancelled:
      url.kind = AiUrlError::Kind::cancelled;
      // A cancelled send is never offered for retry, whatever the platform reported.
      url.retryable = false;
      break;
    case HttpError::Kind::timedOut: url.kind = AiUrlError::Kind::timedOut; break;
    case HttpError::Kind::transport:
      // A transport failure worth retrying is reported as a failed connection. One that is not,
      // such as a refused certificate, stays "other".
      url.kind = e.retryable ? AiUrlError::Kind::cannotConnect : AiUrlError::Kind::other;
      break;
    default: break;
  }
  return url;
}

void AiTransport::send(std::string body, std::string url, std::optional<std::string> key,
                       nolt_platform::HttpCancellation cancel, Completion completion) {
  // The flag may be null, which means the send can't be cancelled. This ending and the next one
  // run the completion on the calling thread, before send returns.
  if (cancel && cancel->load())
    return completion(nolt_shared::err(AiSendError{AiUrlError{AiUrlError::Kind::cancelled, false, "cancelled"}}));
  auto request = makeRequest(std::move(body), std::move(url), key);
  if (!request) return completion(nolt_shared::err(AiSendError{request.error()}));
  http_->start(
      std::move(*request), std::move(cancel),
      [completion = std::move(completion)](std::optional<HttpResponse> response, std::optional<HttpError> error) {
        completion(outcome(std::move(response), std::move(error)));
      });
}

nolt_shared::Result<std::monostate, AiTransportError> AiTransport::saveKey(nolt_platform::Keychain& keychain,
                                                                           const std::string& key,
                                                                           const std::string& account) {
  if (!isUsableKey(key)) return nolt_shared::err(AiTransportError::keychain);
  if (key.empty()) {
    const int status = keychain.remove(kAiKeyService, account);
    // Deleting a key that is not there counts as done, so clearing twice succeeds.
    if (status == ks::kOk || status == ks::kItemNotFound) return std::monostate{};
    return nolt_shared::err(AiTransportError::keychain);
  }
  const int added = keychain.add(kAiKeyService, account, key);
  if (added == ks::kOk) return std::monostate{};
  // Adding comes first, and an update follows just when the item exists already. Any other status
  // is an error.
  if (added == ks::kDuplicateItem && keychain.update(kAiKeyService, account, key) == ks::kOk) return std::monostate{};
  return nolt_shared::err(AiTransportError::keychain);
}

nolt_shared::Result<std::optional<std::string>, AiTransportError> AiTransport::readKey(
    nolt_platform::Keychain& keychain, const std::string& account) {
  auto read = keychain.read(kAiKeyService, account);
  // A missing key is a success without a value, which callers can tell from a keychain that
  // failed.
  if (read.status == ks::kItemNotFound) return std::optional<std::string>{};
  // Stored bytes that are not valid UTF-8 are reported as a keychain error, not handed on.
  if (read.status != ks::kOk || !nolt_shared::is_valid_utf8(read.data))
    return nolt_shared::err(AiTransportError::keychain);
  return std::optional<std::string>{std::move(read.data)};
}

}  // namespace nolt_app
