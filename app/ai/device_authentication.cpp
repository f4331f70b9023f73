/*
 * Signs requests to the AI service with a P-256 device key held in the keychain. Registration
 * loads the stored key, or makes and stores a new one, then signs a request that carries the
 * public half. Other requests go through authorize, which screens them, needs a key that is
 * already stored, and signs. Both ways end in sign, which signs a newline-joined text of origin,
 * request and installation values and returns a new request with the headers needed to rebuild
 * that text. Failures come back as error values, and nothing is sent from here.
 */
#include "app/ai/device_authentication.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <cmath>
#include <regex>

#include "shared/base/base64.h"
#include "shared/base/digest.h"
#include "shared/base/hex.h"
#include "shared/base/utf8.h"

#ifndef NOLT_AI_DEFAULT_SERVICE_ORIGIN
// Used only when the build defines no origin. The .invalid domain is reserved and never resolves,
// so such a build reaches no service.
#define NOLT_AI_DEFAULT_SERVICE_ORIGIN "https://ai.nolt.invalid"
#endif

namespace nolt_app {

namespace {

using Error = AiDeviceAuthenticationError;
using Kind = AiDeviceAuthenticationError::Kind;
namespace ks = nolt_platform::keychain_status;

constexpr std::size_t kMaxClientVersionBytes = 64;
constexpr double kMinTimestampMs = 1'000'000'000'000.0;   // 13 digits
constexpr double kEndTimestampMs = 10'000'000'000'000.0;  // 14 digits
constexpr const char* kCanonicalHeader = "NOLT-AI-DEVICE-V2";
constexpr const char* kRegistrationPath = "/v2/devices";

nolt_shared::Unexpected<Error> fail(Kind kind, int status = 0) { return nolt_shared::err(Error{kind, status}); }

// The free function is a template argument, not a stored pointer, so the deleter has no state and
// the aliases below can be built from a raw pointer alone. They free their object on each early
// return.
template <typename T, void (*F)(T*)>
struct Freer {
  void operator()(T* p) const { F(p); }
};
using Bn = std::unique_ptr<BIGNUM, Freer<BIGNUM, BN_free>>;
using BnCtx = std::unique_ptr<BN_CTX, Freer<BN_CTX, BN_CTX_free>>;
using Group = std::unique_ptr<EC_GROUP, Freer<EC_GROUP, EC_GROUP_free>>;
using Point = std::unique_ptr<EC_POINT, Freer<EC_POINT, EC_POINT_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Freer<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Freer<EVP_MD_CTX, EVP_MD_CTX_free>>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, Freer<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Freer<OSSL_PARAM, OSSL_PARAM_free>>;
using Sig = std::unique_ptr<ECDSA_SIG, Freer<ECDSA_SIG, ECDSA_SIG_free>>;

Group p256() { return Group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1)); }

// Leaves out '%', '?', '#', ':' and '@', so a path that passes has no escape, query or fragment.
// sign() signs only what urlPath() returns, and a query would stay outside the signature.
bool isUnreservedPathChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '/';
}

// The path of a URL as a URL parser reports it: after the authority, before
// any query or fragment.
std::optional<std::string> urlPath(const std::string& url) {
  const auto scheme = url.find("://");
  if (scheme == std::string::npos || scheme == 0) return std::nullopt;
  const auto start = url.find_first_of("/?#", scheme + 3);
  if (start == std::string::npos || url[start] != '/') return std::string{};
  return url.substr(start, url.find_first_of("?#", start) - start);
}

// Used for both the route check and the signed text. sign() copies the method field as given, so
// an empty one stays empty in the result but is signed as "GET".
std::string methodOf(const AiServiceRequest& r) { return r.method.empty() ? "GET" : r.method; }

bool lowerEquals(const std::string& a, const std::string& b) {
  // The size test must come first, because std::equal reads as many characters from b as a has.
  // The casts keep negative char values out of std::tolower, where they are undefined.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// Defined here because the header only forward-declares the OpenSSL type.
void EvpPkeyFree::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

const char* aiDefaultServiceOrigin() { return NOLT_AI_DEFAULT_SERVICE_ORIGIN; }

bool isLowerV4Uuid(const std::string& text) {
  // 8-4-4-4-12 lower-case hex digits, version 4, variant 8..b; checked by
  // hand because it runs for every signature.
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  // Index 14 opens the third group and holds the version, index 19 opens the fourth and holds the
  // variant. In 0b6c3f4e-9d2a-4c1b-8e7f-123456789abc they are '4' and '8'.
  return text[14] == '4' && (text[19] == '8' || text[19] == '9' || text[19] == 'a' || text[19] == 'b');
}

AiDeviceResult<AiInstallationMetadata> AiInstallationMetadata::make(std::string installationID,
                                                                    std::string clientVersion) {
  static const std::regex version(R"(^[0-9]{1,5}(?:\.[0-9]{1,5}){1,3}(?:[-+][A-Za-z0-9][A-Za-z0-9.+-]{0,42})?$)");
  if (!isLowerV4Uuid(installationID)) return fail(Kind::invalidRequest);
  // The pattern alone admits 67 bytes, 23 of digits and dots plus a 44-byte suffix, so the length
  // limit is a rule of its own. Neither accepted value can hold a newline, which keeps each on one
  // line of the canonical text.
  if (clientVersion.size() > kMaxClientVersionBytes || !std::regex_match(clientVersion, version))
    return fail(Kind::invalidRequest);
  return AiInstallationMetadata{std::move(installationID), std::move(clientVersion)};
}

std::optional<std::string> AiServiceRequest::header(const std::string& name) const {
  for (const auto& [n, v] : headers)
    if (lowerEquals(n, name)) return v;
  return std::nullopt;
}

// "No item" is a success with an empty optional, apart from any keychain failure.
// registerIfNeeded() makes a new key only on the empty result, so reporting a failure that way
// would start a second identity.
AiDeviceResult<std::optional<AiDeviceKey>> AiDeviceKeychain::read() {
  const auto r = keychain_.read(kAiDeviceKeyService, origin_);
  if (r.status == ks::kItemNotFound) return std::optional<AiDeviceKey>{};
  if (r.status != ks::kOk) return fail(Kind::keychain, r.status);
  if (r.data.size() != kAiDeviceKeyBytes) return fail(Kind::invalidIdentity);
  AiDeviceKey key;
  std::copy(r.data.begin(), r.data.end(), key.begin());
  return std::optional<AiDeviceKey>{key};
}

AiDeviceResult<AiDeviceKey> AiDeviceKeychain::add(const std::string& bytes) {
  if (bytes.size() != kAiDeviceKeyBytes) return fail(Kind::invalidIdentity);
  const int status = keychain_.add(kAiDeviceKeyService, origin_, bytes);
  if (status == ks::kOk) {
    AiDeviceKey key;
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
  }
  // A duplicate means an item was there first, so that one is read back and returned in place of
  // the caller's bytes. If it has vanished by then, the duplicate status is reported and nothing
  // is retried.
  if (status != ks::kDuplicateItem) return fail(Kind::keychain, status);
  auto stored = read();
  if (!stored) return nolt_shared::err(stored.error());
  if (!stored->has_value()) return fail(Kind::keychain, ks::kDuplicateItem);
  return **stored;
}

AiDeviceAuthentication::AiDeviceAuthentication(AiInstallationMetadata metadata, AiDeviceKeyStoring& store,
                                               std::string origin, Clock clock, Nonce nonce)
    : metadata_(std::move(metadata)),
      store_(store),
      origin_(std::move(origin)),
      clock_(std::move(clock)),
      nonce_(std::move(nonce)) {}

AiDeviceResult<AiSigningKey> AiDeviceAuthentication::privateKey(const unsigned char* bytes, std::size_t size) {
  if (size != kAiDeviceKeyBytes) return fail(Kind::invalidIdentity);
  Group group = p256();
  BnCtx ctx(BN_CTX_new());
  Bn d(BN_bin2bn(bytes, static_cast<int>(size), nullptr));
  if (!group || !ctx || !d) return fail(Kind::invalidIdentity);
  // A P-256 private scalar d must satisfy 1 <= d < n, where n is the group order; zero and n
  // itself are both refused.
  if (BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(group.get())) >= 0) return fail(Kind::invalidIdentity);
  Point pub(EC_POINT_new(group.get()));
  unsigned char encoded[65];
  // The stored bytes hold only the scalar, so the public point is computed as d times the
  // generator. Its 65 bytes are 0x04, then x and y at 32 bytes each; publicKey() later reads them
  // back from the key object.
  if (!pub || !EC_POINT_mul(group.get(), pub.get(), d.get(), nullptr, nullptr, ctx.get()) ||
      EC_POINT_point2oct(group.get(), pub.get(), POINT_CONVERSION_UNCOMPRESSED, encoded, sizeof encoded, ctx.get()) !=
          sizeof encoded)
    return fail(Kind::invalidIdentity);
  ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, encoded, sizeof encoded))
    return fail(Kind::invalidIdentity);
  // The builder refers to d and encoded until this call copies them, so both must stay alive and
  // unchanged up to here.
  Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtx pctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !pctx || EVP_PKEY_fromdata_init(pctx.get()) <= 0 ||
      EVP_PKEY_fromdata(pctx.get(), &key, EVP_PKEY_KEYPAIR, params.get()) <= 0)
    return fail(Kind::invalidIdentity);
  return AiSigningKey(key);
}

AiDeviceResult<std::string> AiDeviceAuthentication::generateKey() {
  AiSigningKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  BIGNUM* rawD = nullptr;
  BIGNUM* rawY = nullptr;
  if (!key || !EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &rawD) ||
      !EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_EC_PUB_Y, &rawY)) {
    // No smart pointer owns these two yet, and the first may be set when the second read fails.
    // Both free functions accept null.
    BN_clear_free(rawD);
    BN_free(rawY);
    return fail(Kind::invalidIdentity);
  }
  std::unique_ptr<BIGNUM, Freer<BIGNUM, BN_clear_free>> d(rawD);
  Bn y(rawY);
  Group group = p256();
  BnCtx ctx(BN_CTX_new());
  // p - y is the other y for the same x. With small numbers, p = 23 and y = 15 give 8; since 15 >
  // 8, d becomes n - d, whose point has y = 8.
  Bn p(BN_new());
  Bn py(BN_new());
  if (!group || !ctx || !p || !py || !EC_GROUP_get_curve(group.get(), p.get(), nullptr, nullptr, ctx.get()) ||
      !BN_sub(py.get(), p.get(), y.get()))
    return fail(Kind::invalidIdentity);
  // The compact form names the point by x alone, taking the smaller y; with
  // the larger one, the key's negation (n - d) has the smaller.
  if (BN_cmp(y.get(), py.get()) > 0 && !BN_sub(d.get(), EC_GROUP_get0_order(group.get()), d.get()))
    return fail(Kind::invalidIdentity);
  std::string raw(kAiDeviceKeyBytes, '\0');
  // Pads with leading zeros, so a scalar with a small top byte still fills the 32 bytes that add()
  // and privateKey() insist on.
  if (BN_bn2binpad(d.get(), reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size())) !=
      static_cast<int>(raw.size()))
    return fail(Kind::invalidIdentity);
  return raw;
}

// Returns an empty string on failure. registerIfNeeded() puts the result in its body unchecked,
// but sign() reads the same key again and refuses any length other than 65.
std::string AiDeviceAuthentication::publicKey(EVP_PKEY* key) {
  std::string out(65, '\0');
  size_t n = 0;
  if (!EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, reinterpret_cast<unsigned char*>(out.data()),
                                       out.size(), &n))
    return {};
  out.resize(n);
  return out;
}

std::string AiDeviceAuthentication::sha256(const std::string& bytes) {
  return nolt_shared::sha256(bytes).value_or(std::string());
}

std::string AiDeviceAuthentication::hexString(const std::string& bytes) { return nolt_shared::to_hex(bytes); }

std::string AiDeviceAuthentication::base64Url(const std::string& bytes) { return nolt_shared::base64url(bytes); }

std::string AiDeviceAuthentication::canonicalText(const std::string& method, const std::string& path,
                                                  const std::string& deviceId, const std::string& timestamp,
                                                  const std::string& nonce, const std::string& idempotencyKey,
                                                  const std::string& bodyDigest) const {
  // The order of these lines is part of the signed format, so moving one changes each signature.
  // An absent idempotency key still takes an empty line, which keeps the line count fixed, and no
  // newline follows the last line.
  const std::string* lines[] = {&origin_,
                                &method,
                                &path,
                                &deviceId,
                                &timestamp,
                                &nonce,
                                &idempotencyKey,
                                &bodyDigest,
                                &metadata_.installationID,
                                &metadata_.clientVersion};
  std::string text = kCanonicalHeader;
  for (const auto* line : lines) {
    text.push_back('\n');
    text += *line;
  }
  return text;
}

AiDeviceResult<std::monostate> AiDeviceAuthentication::checkRequest(const AiServiceRequest& r) const {
  static const std::regex idempotency("^[A-Za-z0-9._:-]{8,128}$");
  if (r.url.size() <= origin_.size() || r.url.compare(0, origin_.size(), origin_) != 0)
    return fail(Kind::invalidRequest);
  const std::string path = r.url.substr(origin_.size());
  if (path[0] != '/' || !std::all_of(path.begin(), path.end(), isUnreservedPathChar)) return fail(Kind::invalidRequest);
  // The signature covers a digest of body only, so a streamed body could not be covered.
  if (r.bodyStream) return fail(Kind::invalidRequest);
  // sign() would leave these headers out anyway; refusing them tells the caller instead of
  // dropping them silently.
  for (const char* h : {"Authorization", "Proxy-Authorization", "Cookie", "Content-Encoding"})
    if (r.header(h)) return fail(Kind::invalidRequest);
  const std::string method = methodOf(r);
  const auto key = r.header("Idempotency-Key");
  const bool hasBody = r.body.has_value();
  const std::string evaluations = "/v2/evaluations/";
  bool ok = false;
  // Methods compare with case and paths must match whole, so anything outside the three routes
  // leaves ok false. The registration path is not among them. A body that is present but empty
  // still counts as a body, so DELETE and GET refuse it.
  if (method == "POST" && path == "/v2/evaluations") {
    ok = hasBody && !r.body->empty() && r.body->size() <= kAiMaxEvaluationBodyBytes && key && key->size() <= 128 &&
         std::regex_match(*key, idempotency);
  } else if (method == "DELETE" && path == "/v2/devices/self") {
    ok = !hasBody && !key;
  } else if (method == "GET" && path.rfind(evaluations, 0) == 0) {
    ok = !hasBody && !key && isLowerV4Uuid(path.substr(evaluations.size()));
  }
  if (!ok) return fail(Kind::invalidRequest);
  return std::monostate{};
}

// Does not screen the request itself: authorize() calls checkRequest() first, and
// registerIfNeeded() builds its own request.
AiDeviceResult<AiServiceRequest> AiDeviceAuthentication::sign(const AiServiceRequest& request, EVP_PKEY* key,
                                                              std::stop_token stop) {
  if (stop.stop_requested()) return fail(Kind::cancelled);
  const double ms = std::floor(clock_() * 1000.0);
  // Not-a-number slips through both range comparisons, hence the isfinite test before the cast to
  // an integer. The range keeps the timestamp at 13 digits: 1767000000.5 seconds become
  // 1767000000500.
  if (!std::isfinite(ms) || ms < kMinTimestampMs || ms >= kEndTimestampMs) return fail(Kind::invalidRequest);
  const std::string timestamp = std::to_string(static_cast<std::int64_t>(ms));
  std::string nonce = nonce_();
  std::transform(nonce.begin(), nonce.end(), nonce.begin(), [](unsigned char c) { return std::tolower(c); });
  if (!isLowerV4Uuid(nonce)) return fail(Kind::invalidRequest);
  const auto path = urlPath(request.url);
  if (!path) return fail(Kind::invalidRequest);

  const std::string pub = publicKey(key);
  if (pub.size() != 65) return fail(Kind::invalidIdentity);
  const std::string deviceId = hexString(sha256(pub));
  const auto idempotencyKey = request.header("Idempotency-Key");
  const std::string text = canonicalText(methodOf(request), *path, deviceId, timestamp, nonce,
                                         idempotencyKey.value_or(""), hexString(sha256(request.body.value_or(""))));

  MdCtx md(EVP_MD_CTX_new());
  size_t derSize = 0;
  // The first EVP_DigestSign call, with no output buffer, only reports the largest size the DER
  // signature may take. The second signs and sets derSize to the length really used, which is what
  // the parser gets.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, nolt_shared::sha256_method(), nullptr, key) <= 0 ||
      EVP_DigestSign(md.get(), nullptr, &derSize, reinterpret_cast<const unsigned char*>(text.data()), text.size()) <=
          0)
    return fail(Kind::invalidIdentity);
  std::string der(derSize, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(der.data()), &derSize,
                     reinterpret_cast<const unsigned char*>(text.data()), text.size()) <= 0)
    return fail(Kind::invalidIdentity);
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  Sig sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derSize)));
  if (!sig) return fail(Kind::invalidIdentity);
  std::string raw(64, '\0');
  auto* out = reinterpret_cast<unsigned char*>(raw.data());
  // The header carries r and s as 32 big-endian bytes each, not DER. Padding keeps s at offset 32
  // even when r is short. Both numbers still belong to sig.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out, 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out + 32, 32) != 32)
    return fail(Kind::invalidIdentity);

  // Built from nothing, so headers of the input other than Idempotency-Key are not carried over,
  // and its timeout and cookie settings are replaced.
  AiServiceRequest signed_;
  signed_.url = request.url;
  signed_.method = request.method;
  signed_.body = request.body;
  signed_.timeoutSeconds = 30;
  signed_.handleCookies = false;
  if (idempotencyKey) signed_.headers.emplace_back("Idempotency-Key", *idempotencyKey);
  signed_.headers.emplace_back("Nolt-Device", deviceId);
  signed_.headers.emplace_back("Nolt-Installation", metadata_.installationID);
  signed_.headers.emplace_back("Nolt-Client-Version", metadata_.clientVersion);
  signed_.headers.emplace_back("Nolt-Timestamp", timestamp);
  signed_.headers.emplace_back("Nolt-Nonce", nonce);
  signed_.headers.emplace_back("Nolt-Signature", base64Url(raw));
  signed_.headers.emplace_back("Accept", "application/json");
  if (request.method == "POST") signed_.headers.emplace_back("Content-Type", "application/json");
  return signed_;
}

AiDeviceResult<AiServiceRequest> AiDeviceAuthentication::authorize(const AiServiceRequest& request,
                                                                   std::stop_token stop) {
  if (stop.stop_requested()) return fail(Kind::cancelled);
  // The screen runs before the store is read, so a refused request never reaches the keychain. A
  // missing key is an error here; only registration makes one.
  if (auto checked = checkRequest(request); !checked) return nolt_shared::err(checked.error());
  auto stored = store_.read();
  if (!stored) return nolt_shared::err(stored.error());
  if (!stored->has_value()) return fail(Kind::identityUnavailable);
  auto key = privateKey((*stored)->data(), (*stored)->size());
  if (!key) return nolt_shared::err(key.error());
  return sign(request, key->get(), stop);
}

// Returns a signed registration request on each success, even when the key was already stored;
// only making the key depends on need.
AiDeviceResult<AiServiceRequest> AiDeviceAuthentication::registerIfNeeded(std::stop_token stop) {
  if (stop.stop_requested()) return fail(Kind::cancelled);
  auto stored = store_.read();
  if (!stored) return nolt_shared::err(stored.error());
  AiDeviceKey bytes;
  if (stored->has_value()) {
    bytes = **stored;
  } else {
    auto fresh = generateKey();
    if (!fresh) return nolt_shared::err(fresh.error());
    auto added = store_.add(*fresh);
    std::fill(fresh->begin(), fresh->end(), '\0');
    if (!added) return nolt_shared::err(added.error());
    // The key the store returned, not the fresh one, goes on from here: if another writer won the
    // race, both then register the same identity.
    bytes = *added;
  }
  auto key = privateKey(bytes.data(), bytes.size());
  std::fill(bytes.begin(), bytes.end(), 0);
  if (!key) return nolt_shared::err(key.error());
  // Stopping here leaves a new key in the store, and the next call picks it up.
  if (stop.stop_requested()) return fail(Kind::cancelled);
  AiServiceRequest r;
  r.url = origin_ + kRegistrationPath;
  r.method = "POST";
  // The base64url alphabet has no character that JSON must escape, so plain joining gives a valid
  // string.
  r.body = "{\"public_key\":\"" + base64Url(publicKey(key->get())) + "\"}";
  return sign(r, key->get(), stop);
}

}  // namespace nolt_app
