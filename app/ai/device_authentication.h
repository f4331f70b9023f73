#pragma once

// The device identity towards the default AI service: one P-256 key per user
// in the keychain (made on first need, never exported), the registration
// request that tells the service its public half, a screen for every other
// request, and signatures over an eleven-line canonical text carried in six
// headers.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "platform/keychain/keychain.h"
#include "shared/base/result.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace nolt_app {

struct AiDeviceAuthenticationError {
  enum class Kind { keychain, invalidRequest, identityUnavailable, invalidIdentity, cancelled };
  Kind kind = Kind::invalidRequest;
  int status = 0;  // the keychain status, for `keychain`
  bool operator==(const AiDeviceAuthenticationError&) const = default;
};

template <typename T>
using AiDeviceResult = nolt_shared::Result<T, AiDeviceAuthenticationError>;

inline constexpr std::size_t kAiDeviceKeyBytes = 32;
inline constexpr std::size_t kAiMaxEvaluationBodyBytes = 49152;
inline constexpr const char* kAiDeviceKeyService = "org.nolt.ai.device";

// The default service's origin as built; tests pass their own.
const char* aiDefaultServiceOrigin();

struct AiInstallationMetadata {
  std::string installationID;
  std::string clientVersion;
  static AiDeviceResult<AiInstallationMetadata> make(std::string installationID, std::string clientVersion);
};

// A request to the default service, before and after signing.
struct AiServiceRequest {
  std::string url;
  std::string method;  // empty stands for "GET"
  std::vector<std::pair<std::string, std::string>> headers{};
  std::optional<std::string> body{};
  bool bodyStream = false;
  int timeoutSeconds = 60;
  bool handleCookies = true;

  std::optional<std::string> header(const std::string& name) const;  // names compare without case
};

using AiDeviceKey = std::array<unsigned char, kAiDeviceKeyBytes>;

class AiDeviceKeyStoring {
 public:
  virtual ~AiDeviceKeyStoring() = default;
  virtual AiDeviceResult<std::optional<AiDeviceKey>> read() = 0;
  // Returns the key the store holds afterwards: on a race, the one stored first.
  virtual AiDeviceResult<AiDeviceKey> add(const std::string& bytes) = 0;
};

// The device key item, one per default-service origin.
class AiDeviceKeychain final : public AiDeviceKeyStoring {
 public:
  AiDeviceKeychain(nolt_platform::Keychain& keychain, std::string origin)
      : keychain_(keychain), origin_(std::move(origin)) {}
  AiDeviceResult<std::optional<AiDeviceKey>> read() override;
  AiDeviceResult<AiDeviceKey> add(const std::string& bytes) override;

 private:
  nolt_platform::Keychain& keychain_;
  std::string origin_;
};

struct EvpPkeyFree {
  void operator()(EVP_PKEY* key) const;
};
using AiSigningKey = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;

class AiDeviceAuthentication {
 public:
  using Clock = std::function<double()>;       // seconds since 1970
  using Nonce = std::function<std::string()>;  // a UUID text

  AiDeviceAuthentication(AiInstallationMetadata metadata, AiDeviceKeyStoring& store, std::string origin, Clock clock,
                         Nonce nonce);

  AiDeviceResult<AiServiceRequest> registerIfNeeded(std::stop_token stop = {});
  AiDeviceResult<AiServiceRequest> authorize(const AiServiceRequest& request, std::stop_token stop = {});
  AiDeviceResult<AiServiceRequest> sign(const AiServiceRequest& request, EVP_PKEY* key, std::stop_token stop = {});
  AiDeviceResult<std::monostate> checkRequest(const AiServiceRequest& request) const;

  static AiDeviceResult<AiSigningKey> privateKey(const unsigned char* bytes, std::size_t size);
  // A new key whose public point has the compact form; its 32 raw bytes.
  static AiDeviceResult<std::string> generateKey();
  // The uncompressed public point, 65 bytes.
  static std::string publicKey(EVP_PKEY* key);
  static std::string hexString(const std::string& bytes);
  static std::string sha256(const std::string& bytes);
  static std::string base64Url(const std::string& bytes);
  std::string canonicalText(const std::string& method, const std::string& path, const std::string& deviceId,
                            const std::string& timestamp, const std::string& nonce, const std::string& idempotencyKey,
                            const std::string& bodyDigest) const;

 private:
  AiInstallationMetadata metadata_;
  AiDeviceKeyStoring& store_;
  std::string origin_;
  Clock clock_;
  Nonce nonce_;
};

bool isLowerV4Uuid(const std::string& text);

}  // namespace nolt_app
