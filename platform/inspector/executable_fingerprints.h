#pragma once

// SHA-256 fingerprints of executables addressed by plain absolute paths, for
// pins that name one exact file. Only regular files with an execute bit that
// start as an ELF, Mach-O or universal file are measured, and only when the
// file hashed is still the file checked before and after. Digests are cached
// by path and file stamp. Not thread-safe: one instance per owning queue.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "nolt/macos/v1/macos.pb.h"
#include "platform/code_signing/code_signing.h"

namespace nolt_inspector {

inline constexpr std::int64_t kMaxFingerprintFileBytes = std::int64_t{1} << 30;
inline constexpr std::size_t kFingerprintReadBytes = 256 * 1024;
inline constexpr std::size_t kMaxFingerprintCacheEntries = 1024;

class ExecutableFingerprints {
 public:
  // `signing` gives the identity of a measured file; it must outlive this.
  explicit ExecutableFingerprints(nolt_platform::CodeSigning& signing) : signing_(signing) {}

  // Returns the 32-byte SHA-256 of the file at `path`, or nothing when it
  // cannot be measured. Without `forceRead` an unchanged cached file is not
  // read again.
  std::optional<std::string> digest(const std::string& path, bool forceRead);

  // One digest (or empty bytes) per path in order; the identity of the file
  // when exactly one was asked for with `includeIdentity` and it is signed.
  nolt::macos::v1::BinaryFingerprintReply fingerprintBatch(const std::vector<std::string>& paths, bool forceRead,
                                                           bool includeIdentity);

  std::size_t cacheSize() const { return cache_.size(); }

 private:
  struct Stamp {
    std::int64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t changedSec = 0, changedNsec = 0;
    std::int64_t modifiedSec = 0, modifiedNsec = 0;
    bool operator==(const Stamp&) const = default;
  };
  struct Entry {
    Stamp stamp;
    std::string digest;
  };
  static Stamp stampOf(const struct ::stat& st);

  nolt_platform::CodeSigning& signing_;
  std::unordered_map<std::string, Entry> cache_;
  std::vector<unsigned char> buffer_;
};

// True when `path` is one the fingerprints accept to look at: absolute, at
// most nolt_shared::kMaxExecutablePathBytes, no NUL and no ".." component.
bool isPlainAbsolutePath(const std::string& path);

}  // namespace nolt_inspector
