#include "platform/process/image_identities.h"

#include <mutex>

#include "shared/base/seeded_hash.h"

namespace nolt_platform {

std::size_t ImageIdentities::KeyHash::operator()(const Key& k) const noexcept {
  std::uint64_t h = nolt_shared::mix_hash(k.inode, k.device);
  h = nolt_shared::mix_hash(h, static_cast<std::uint64_t>(k.changeSeconds));
  return static_cast<std::size_t>(nolt_shared::mix_hash(h, k.changeNanoseconds));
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

std::size_t InstanceUsers::KeyHash::operator()(const Instance& k) const noexcept {
  return static_cast<std::size_t>(nolt_shared::mix_hash(
      nolt_shared::mix_hash(k.startTicks, (static_cast<std::uint64_t>(k.pid) << 32) | k.kernelUid),
      nolt_shared::mix_hash(k.device, k.inode)));
}

std::optional<std::uint32_t> InstanceUsers::find(const Instance& instance) const {
  std::shared_lock lock(mutex_);
  const auto it = users_.find(instance);
  if (it == users_.end()) return std::nullopt;
  return it->second;
}

void InstanceUsers::remember(const Instance& instance, std::uint32_t effectiveUid) {
  std::unique_lock lock(mutex_);
  // As ImageIdentities: full, it starts over; an ended instance never comes back.
  if (users_.size() >= capacity_ && !users_.count(instance)) users_.clear();
  users_.insert_or_assign(instance, effectiveUid);
}

std::size_t ImageIdentities::size() const {
  std::shared_lock lock(mutex_);
  return known_.size();
}

}  // namespace nolt_platform
