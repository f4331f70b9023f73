/*
 * Hashes an executable with SHA-256 and gives a result only if the same unchanged file is seen by
 * path, through the descriptor and again after the last byte. digest() checks path and file first,
 * compares stamps next and only then consults the cache, so a cached answer also rests on a fresh
 * look at the file. fingerprintBatch() calls it for each path and, for a single one, may add the
 * signing identity. Calls share `cache_` and `buffer_` without a lock.
 */
#include "platform/inspector/executable_fingerprints.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string_view>

#include "platform/process/process_table.h"
#include "shared/base/digest.h"
#include "shared/policy/blockable_path.h"

namespace nolt_inspector {

namespace {

// First four bytes read little-endian: ELF (this platform's programs), then
// the Mach-O and universal-file magic numbers.
constexpr std::array<std::uint32_t, 9> kExecutableMagics = {0x464c457f, 0xfeedface, 0xcefaedfe, 0xfeedfacf, 0xcffaedfe,
                                                            0xcafebabe, 0xbebafeca, 0xcafebabf, 0xbfbafeca};

// Needs four readable bytes. Shifting makes the value independent of the host's byte order: 7f 45
// 4c 46 gives 0x464c457f.
bool hasExecutableMagic(const unsigned char* bytes) {
  const std::uint32_t value = std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
                              std::uint32_t{bytes[3]} << 24;
  return std::find(kExecutableMagics.begin(), kExecutableMagics.end(), value) != kExecutableMagics.end();
}

}  // namespace

bool isPlainAbsolutePath(const std::string& path) {
  if (path.empty() || path.front() != '/' || path.size() > nolt_shared::kMaxExecutablePathBytes) return false;
  // System calls stop at a NUL, so they would look at another path than the one used as cache key.
  if (path.find('\0') != std::string::npos) return false;
  std::string_view rest(path);
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const auto piece = rest.substr(0, slash);
    // Whole components are compared: "/sub/../elf" is refused, while "/..a" and "/./elf" pass.
    if (piece == "..") return false;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return true;
}

// The change time is included because a program can set the modification time back, but not the
// change time.
ExecutableFingerprints::Stamp ExecutableFingerprints::stampOf(const struct stat& st) {
  return {static_cast<std::int64_t>(st.st_dev),
          static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::int64_t>(st.st_size),
          st.st_ctim.tv_sec,
          st.st_ctim.tv_nsec,
          st.st_mtim.tv_sec,
          st.st_mtim.tv_nsec};
}

std::optional<std::string> ExecutableFingerprints::digest(const std::string& path, bool forceRead) {
  if (!isPlainAbsolutePath(path)) return std::nullopt;
  struct stat before {};
  // lstat() does not follow a link in the last component, so a symbolic link fails the
  // regular-file test. Links in parent directories are still followed.
  if (::lstat(path.c_str(), &before) != 0 || !S_ISREG(before.st_mode)) return std::nullopt;
  if ((before.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) return std::nullopt;
  if (before.st_size < 1 || before.st_size > kMaxFingerprintFileBytes) return std::nullopt;
  const Stamp stamp = stampOf(before);

  // The path may have been swapped since lstat(): O_NOFOLLOW then fails on a link, and O_NONBLOCK
  // keeps a FIFO from blocking the open.
  nolt_platform::OwnedFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0 || !(stampOf(opened) == stamp)) return std::nullopt;

  if (!forceRead) {
    if (auto it = cache_.find(path); it != cache_.end() && it->second.stamp == stamp) {
      return it->second.digest;
    }
  }

  nolt_shared::Digest sha;
  if (!sha.ok()) return std::nullopt;
  buffer_.resize(kFingerprintReadBytes);
  auto remaining = static_cast<std::uint64_t>(stamp.size);
  bool first = true;
  // Reads exactly the stamped size. A file that shrank ends early with a read of 0 and gives no
  // digest; growth is left to the stamp checks below.
  while (remaining > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, buffer_.size()));
    const ssize_t got = ::read(fd.get(), buffer_.data(), want);
    if (got <= 0) return std::nullopt;
    if (first) {
      if (got < 4 || !hasExecutableMagic(buffer_.data())) return std::nullopt;
      first = false;
    }
    sha.update(buffer_.data(), static_cast<std::size_t>(got));
    remaining -= static_cast<std::uint64_t>(got);
  }

  // The descriptor shows writes to the hashed file, the path shows that another file took its
  // place. Both must match before anything is cached.
  struct stat afterFd {};
  struct stat afterPath {};
  if (::fstat(fd.get(), &afterFd) != 0 || !(stampOf(afterFd) == stamp)) return std::nullopt;
  if (::lstat(path.c_str(), &afterPath) != 0 || !(stampOf(afterPath) == stamp)) return std::nullopt;

  auto out = sha.finish();
  if (!out || out->size() != nolt_shared::kSha256Bytes) return std::nullopt;
  if (cache_.size() >= kMaxFingerprintCacheEntries) cache_.clear();
  cache_[path] = Entry{stamp, *out};
  return out;
}

nolt::macos::v1::BinaryFingerprintReply ExecutableFingerprints::fingerprintBatch(const std::vector<std::string>& paths,
                                                                                 bool forceRead, bool includeIdentity) {
  nolt::macos::v1::BinaryFingerprintReply reply;
  // A path that cannot be measured adds an empty digest, so digest i always belongs to path i.
  for (const auto& path : paths) reply.add_digests(digest(path, forceRead).value_or(std::string()));
  if (!includeIdentity || paths.size() != 1 || reply.digests(0).size() != 32) return reply;

  // The inspection gets the path, not the hashed descriptor, so its result counts only after the
  // forced read below gives the same digest.
  const auto inspection = signing_.inspectPath(paths[0]);
  if (inspection.validity != nolt_shared::SignatureValidity::valid) return reply;
  const auto& info = inspection.info;
  if (!info.identifier || info.identifier->empty() || info.codeHash.empty()) return reply;
  // The identity must belong to the content that was hashed.
  const auto again = digest(paths[0], true);
  if (!again || *again != reply.digests(0)) return reply;
  reply.set_signing_id(*info.identifier);
  reply.set_code_hash(info.codeHash);
  reply.set_team_id(info.teamIdentifier.value_or(std::string()));
  return reply;
}

}  // namespace nolt_inspector
