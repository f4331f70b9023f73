#pragma once

// SHA-256 (and the MD5 that dpkg's lists still carry) over OpenSSL's EVP. The
// context belongs to the object, so no early return can leak it.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct evp_md_ctx_st;
struct evp_md_st;

namespace nolt_shared {

inline constexpr std::size_t kSha256Bytes = 32;

class Digest {
 public:
  enum class Kind { sha256, md5 };

  explicit Digest(Kind kind = Kind::sha256);
  Digest(Digest&&) noexcept;
  Digest& operator=(Digest&&) noexcept;
  ~Digest();

  // False once OpenSSL refused a step; finish() then gives nothing.
  bool ok() const { return ok_; }
  void update(const void* data, std::size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  // The raw digest of everything given, or nothing after a failure. Spends
  // the object: later calls give nothing.
  std::optional<std::string> finish();

 private:
  struct Free {
    void operator()(evp_md_ctx_st* ctx) const;
  };
  std::unique_ptr<evp_md_ctx_st, Free> ctx_;
  bool ok_ = false;
};

// The 32 raw bytes of the SHA-256 of `bytes`, or nothing when OpenSSL fails.
std::optional<std::string> sha256(std::string_view bytes);

// OpenSSL's SHA-256 method, fetched once, for the calls that take one (signing).
const evp_md_st* sha256_method();

}  // namespace nolt_shared
