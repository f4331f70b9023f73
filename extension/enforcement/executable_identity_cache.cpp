/*
 * Holds one entry per path and answers only for an equal file version; a mark set by find and
 * keep, and cleared by sweep, decides what the next sweep removes.
 */
#include "extension/enforcement/executable_identity_cache.h"

#include <utility>

namespace nolt_extension {

const FilterSubject* ExecutableIdentityCache::find(const std::string& path, const ExecutableFileVersion& version) {
  const auto it = entries_.find(path);
  // A version mismatch leaves the mark alone, so a stale entry does not outlive sweeps by being
  // asked for.
  if (it == entries_.end() || it->second.version != version) return nullptr;
  it->second.used = true;
  return &it->second.subject;
}

void ExecutableIdentityCache::keep(const std::string& path, const ExecutableFileVersion& version,
                                   FilterSubject subject) {
  if (const auto it = entries_.find(path); it != entries_.end()) {
    it->second = Entry{version, std::move(subject)};
    return;
  }
  if (entries_.size() >= capacity_) return;
  entries_.emplace(path, Entry{version, std::move(subject)});
}

void ExecutableIdentityCache::sweep() {
  // Erasing must come before the marks are cleared, or every entry would go.
  std::erase_if(entries_, [](const auto& entry) { return !entry.second.used; });
  for (auto& [path, entry] : entries_) entry.used = false;
}

}  // namespace nolt_extension
