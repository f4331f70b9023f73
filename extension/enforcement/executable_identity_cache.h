#pragma once

// Code identities of executable files by path, each kept with the file it was
// read from (device, inode, change time, size), so that a file nothing has
// touched since is not read again; any change to the file, or another file at
// the path, misses. Bounded: once full, new identities are not kept, and those
// not asked for between two sweeps go at the second. Not thread-safe: the
// outright verdict set keeps one on the policy store's queue.

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "extension/enforcement/filter_rule.h"
#include "platform/content_filter/filter_host.h"

namespace nolt_extension {

// The file an identity was read from.
struct ExecutableFileVersion {
  nolt_platform::ExecutableStamp stamp;
  std::uint64_t size = 0;
  friend bool operator==(const ExecutableFileVersion&, const ExecutableFileVersion&) = default;
};

class ExecutableIdentityCache {
 public:
  explicit ExecutableIdentityCache(std::size_t capacity) : capacity_(capacity) {}

  // Returns the identity read at `path` from the very file `version`
  // describes, or null when none is kept. Valid until the next call.
  const FilterSubject* find(const std::string& path, const ExecutableFileVersion& version);
  // Keeps `subject` as read at `path` from `version`, in place of what was
  // kept for the path; a new path is not kept once the cache is full.
  void keep(const std::string& path, const ExecutableFileVersion& version, FilterSubject subject);
  // Forgets the identities not found or kept since the last sweep.
  void sweep();
  void clear() { entries_.clear(); }
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    ExecutableFileVersion version;
    FilterSubject subject;
    bool used = true;
  };
  const std::size_t capacity_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace nolt_extension
