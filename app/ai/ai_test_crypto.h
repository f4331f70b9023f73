/*
 * Turns the text and signatures a test has captured into values it can compare, with OpenSSL doing
 * the work in plain functions that share no state. A failed decode comes back as an empty string
 * and a failed verification as false, so callers test the result and catch nothing.
 */
#pragma once

// Checks the AI tests run on what the device sends: base64url, SHA-256 hex
// and raw r||s P-256 signatures verified against the registered point.

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>

#include <algorithm>
#include <string>

namespace nolt_app::testing {

inline std::string base64UrlDecode(std::string text) {
  for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (text.size() % 4) text.push_back('=');
  // Four characters decode to three bytes, and the decoder counts padding as zero bytes. "QQ"
  // becomes "QQ==", gives 3 bytes, and loses two below for its two '=' signs, which leaves "A".
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  out.resize(static_cast<std::size_t>(n) - std::count(text.begin(), text.end(), '='));
  return out;
}

inline std::string sha256Hex(const std::string& bytes) {
  unsigned char digest[32];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

// Verifies a raw r||s signature over `text` with a 65-byte uncompressed point.
inline bool verifyP256Signature(const std::string& point, const std::string& text, const std::string& raw) {
  // The size must hold before the two 32-byte halves are read below.
  if (raw.size() != 64) return false;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("prime256v1"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<char*>(point.data()), point.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY_CTX* fromData = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(fromData);
  EVP_PKEY_fromdata(fromData, &key, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(fromData);
  // A failure in any step above leaves the key null, so this one test covers them.
  if (!key) return false;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  const auto* r = reinterpret_cast<const unsigned char*>(raw.data());
  // The signature takes ownership of both numbers, so freeing it frees them.
  ECDSA_SIG_set0(sig, BN_bin2bn(r, 32, nullptr), BN_bin2bn(r + 32, 32, nullptr));
  unsigned char* der = nullptr;
  // OpenSSL verifies DER, not raw halves. The null pointer makes it allocate the buffer, which
  // OPENSSL_free releases.
  const int derSize = i2d_ECDSA_SIG(sig, &der);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // A mismatch gives 0 and an error can give a negative value, so success is compared with exactly
  // 1.
  const bool ok = derSize > 0 && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                  EVP_DigestVerify(md, der, static_cast<std::size_t>(derSize),
                                   reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1;
  EVP_MD_CTX_free(md);
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  EVP_PKEY_free(key);
  return ok;
}

}  // namespace nolt_app::testing
