#pragma once

// The one hash combiner of the application's value types. Every type hashes
// its fields in declaration order through hashFields, so that hashing agrees
// with the defaulted equality: an optional feeds its presence before its value,
// a list its length before its elements, and a floating-point zero hashes
// alike whatever its sign.

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "shared/base/uuid.h"

namespace nolt_app {

// A point in time as the model keeps it.
using Timestamp = std::chrono::system_clock::time_point;

inline void hashCombine(std::size_t& seed, std::size_t value) {
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

inline std::size_t hashValue(std::string_view text) { return std::hash<std::string_view>{}(text); }
inline std::size_t hashValue(const std::string& text) { return hashValue(std::string_view(text)); }
inline std::size_t hashValue(const char* text) { return hashValue(std::string_view(text)); }
inline std::size_t hashValue(bool value) { return value ? 1u : 2u; }
template <std::integral T>
requires(!std::same_as<T, bool>) std::size_t hashValue(T value) {
  return std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(value));
}
inline std::size_t hashValue(double value) {
  // -0.0 == 0.0, so both must hash alike.
  return std::hash<double>{}(value == 0.0 ? 0.0 : value);
}
inline std::size_t hashValue(const nolt_shared::Uuid& id) { return nolt_shared::UuidHash{}(id); }
inline std::size_t hashValue(Timestamp time) { return hashValue(time.time_since_epoch().count()); }

template <typename T>
std::size_t hashValue(const std::optional<T>& value);
template <typename T>
std::size_t hashValue(const std::vector<T>& values);
template <typename K, typename V, typename H, typename E, typename A>
std::size_t hashValue(const std::unordered_map<K, V, H, E, A>& map);

// Combines the hashes of the given fields in order.
template <typename... Fields>
std::size_t hashFields(const Fields&... fields) {
  std::size_t seed = 0;
  (hashCombine(seed, hashValue(fields)), ...);
  return seed;
}

template <typename T>
std::size_t hashValue(const std::optional<T>& value) {
  return value ? hashFields(true, *value) : hashValue(false);
}

template <typename T>
std::size_t hashValue(const std::vector<T>& values) {
  std::size_t seed = hashValue(values.size());
  for (const auto& v : values) hashCombine(seed, hashValue(v));
  return seed;
}

// A map is equal to another whatever the order of its entries, so its hash
// sums the entries' hashes.
template <typename K, typename V, typename H, typename E, typename A>
std::size_t hashValue(const std::unordered_map<K, V, H, E, A>& map) {
  std::size_t sum = hashValue(map.size());
  for (const auto& [key, value] : map) sum += hashFields(key, value);
  return sum;
}

// Hash functor for unordered containers of model values.
struct ValueHash {
  template <typename T>
  std::size_t operator()(const T& value) const {
    return hashValue(value);
  }
};

}  // namespace nolt_app
