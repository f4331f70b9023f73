#include "platform/process/image_identities.h"

#include <mutex>

namespace nolt_platform {

std::size_t ImageIdentities::KeyHash::operator()(const Key& k) const noexcept {
  std::uint64_t h = k.inode * 0x9e3779b97f4a7c15ull;
  h ^= k.device + 0x7f4a7c159e3779b9ull + (h << 6) + (h >> 2);
  h ^= static_cast<std::uint64_t>(k.changeSeconds) + (h << 6) + (h >> 2);
  h ^= k.changeNanoseconds + (h << 6) + (h >> 2);
  return static_cast<std::size_t>(h);
}

std::optional<FileIdentity> ImageIdentities::find(const KernelImage& image) const {
  std::shared_lock lock(mutex_);
  const auto it = known_.find(keyOf(image));
  if (it == known_.end()) return std::nullopt;
  return it->second;
}

void ImageIdentities::remember(const KernelImage& image, const FileIdentity& identity) {
  std::unique_lock lock(mutex_);
  // A file replaced gets a new inode and one rewritten in place a new change
  // time (as does a file that reuses a freed inode number): either is a new
  // key, so no entry ever needs taking back, and the old ones only fill the
  // bound. When full it starts over rather than
  // evicting: most of what it holds then names files no process runs any
  // more, and the live ones cost one stat() each to learn again.
  if (known_.size() >= capacity_ && !known_.count(keyOf(image))) known_.clear();
  known_.insert_or_assign(keyOf(image), identity);
}

std::size_t ImageIdentities::size() const {
  std::shared_lock lock(mutex_);
  return known_.size();
}

}  // namespace nolt_platform
