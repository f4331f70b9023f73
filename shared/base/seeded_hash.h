#pragma once

// Hash functors whose keys are drawn at random per map instance, so that no
// caller can come to rely on the iteration order of a pipeline map.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <string_view>

#include "shared/base/ip_address.h"
#include "shared/base/uuid.h"

namespace nolt_shared {

// splitmix64 finaliser: spreads a keyed value over all bits.
inline std::uint64_t mix_hash(std::uint64_t value, std::uint64_t key) {
  std::uint64_t z = value ^ key;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Returns a fresh random key for one map instance: a sequence of the
// calling thread's, seeded once from the system's entropy, since maps are
// made per event on hot roads and a system call for each would cost more
// than the map.
inline std::uint64_t draw_hash_key() {
  thread_local std::uint64_t state = [] {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
  }();
  state += 0x9e3779b97f4a7c15ULL;
  return mix_hash(state, 0);
}

// One functor for the key types the pipeline uses. Each default-constructed
// instance draws its own key; an unordered container keeps the instance it was
// built with, copies included.
class SeededHash {
 public:
  using is_transparent = void;

  SeededHash() : key_(draw_hash_key()) {}

  std::size_t operator()(std::string_view text) const { return mix_hash(std::hash<std::string_view>{}(text), key_); }
  std::size_t operator()(const std::string& text) const { return (*this)(std::string_view(text)); }
  std::size_t operator()(std::uint64_t value) const { return mix_hash(value, key_); }
  std::size_t operator()(const nolt_shared::Uuid& id) const {
    const auto& b = id.bytes();
    std::uint64_t hi = 0;
    std::uint64_t lo = 0;
    for (int i = 0; i < 8; ++i) {
      hi = (hi << 8) | b[i];
      lo = (lo << 8) | b[8 + i];
    }
    return mix_hash(mix_hash(hi, key_) ^ lo, key_);
  }

 private:
  std::uint64_t key_;
};

// Transparent equality so string-keyed maps can be searched by string_view.
struct TextEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};

}  // namespace nolt_shared
