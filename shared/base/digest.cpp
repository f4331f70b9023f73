/*
 * Wraps an OpenSSL digest context in a one-way sequence: construct, update as often as needed,
 * finish once. A single flag carries any failure through to the end, so callers need test only the
 * final result.
 */
#include "shared/base/digest.h"

#include <openssl/evp.h>

namespace nolt_shared {
namespace {

// Fetched once: the implicit fetch behind EVP_sha256() looks the method up
// again on every use.
const EVP_MD* method(Digest::Kind kind) {
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  static EVP_MD* const md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  // If the fetch gave nothing, the built-in method stands in.
  if (kind == Digest::Kind::md5) return md5 ? md5 : EVP_md5();
  return sha256 ? sha256 : EVP_sha256();
}

}  // namespace

const EVP_MD* sha256_method() { return method(Digest::Kind::sha256); }

void Digest::Free::operator()(evp_md_ctx_st* ctx) const { EVP_MD_CTX_free(ctx); }

Digest::Digest(Kind kind) : ctx_(EVP_MD_CTX_new()) {
  ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), method(kind), nullptr) == 1;
}

Digest::Digest(Digest&&) noexcept = default;
Digest& Digest::operator=(Digest&&) noexcept = default;
Digest::~Digest() = default;

void Digest::update(const void* data, std::size_t size) {
  // A failure sticks, because later updates are skipped. Empty pieces never reach OpenSSL.
  if (ok_ && size > 0) ok_ = EVP_DigestUpdate(ctx_.get(), data, size) == 1;
}

std::optional<std::string> Digest::finish() {
  if (!ok_) return std::nullopt;
  // Cleared before finalizing, so a second finish() returns nothing whether or not this one
  // succeeds.
  ok_ = false;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  if (EVP_DigestFinal_ex(ctx_.get(), out, &length) != 1) return std::nullopt;
  // Raw digests may contain zero bytes, so the length is passed: 32 for SHA-256, 16 for MD5.
  return std::string(reinterpret_cast<const char*>(out), length);
}

std::optional<std::string> sha256(std::string_view bytes) {
  Digest digest;
  digest.update(bytes);
  return digest.finish();
}

}  // namespace nolt_shared
