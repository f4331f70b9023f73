/*
 * Each function lets a compiler builtin do the arithmetic and report overflow, then returns the
 * limit on the side where the exact result lies.
 */
#pragma once

// Counters stop at their largest value instead of wrapping.

#include <limits>
#include <type_traits>

namespace nolt_shared {

template <typename T>
constexpr T saturating_add(T a, T b) {
  static_assert(std::is_integral_v<T>);
  T out{};
  if (!__builtin_add_overflow(a, b, &out)) return out;
  if constexpr (std::is_signed_v<T>) {
    // A signed sum overflows only when both operands have the same sign, so b alone gives the
    // direction.
    return b < 0 ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
  } else {
    return std::numeric_limits<T>::max();
  }
}

template <typename T>
constexpr T saturating_sub(T a, T b) {
  static_assert(std::is_integral_v<T>);
  T out{};
  if (!__builtin_sub_overflow(a, b, &out)) return out;
  if constexpr (std::is_signed_v<T>) {
    return b > 0 ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
  } else {
    // An unsigned difference can only fall below zero: 3 - 5 gives 0.
    return T{0};
  }
}

template <typename T>
constexpr T saturating_mul(T a, T b) {
  static_assert(std::is_integral_v<T>);
  T out{};
  if (!__builtin_mul_overflow(a, b, &out)) return out;
  if constexpr (std::is_signed_v<T>) {
    // A zero operand never overflows, so differing signs mean a product below the minimum.
    return ((a < 0) != (b < 0)) ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
  } else {
    return std::numeric_limits<T>::max();
  }
}

}  // namespace nolt_shared
