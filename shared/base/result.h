#pragma once

// A value or an error: the one return type of every operation that can fail.
// libstdc++ 12 gives std::expected only to g++ in C++23 mode, and the tree must
// also build with clang 14, so this small stand-in serves everywhere.
//
//   Result<int, CoreError> parse(std::string_view text);
//   if (!r) return err(r.error());
//   use(*r);

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace nolt_shared {

// The error side of a Result, so that T and E may be the same type.
template <typename E>
struct Unexpected {
  E error;
};

// Returns an Unexpected that converts to any Result with a matching error type.
template <typename E>
Unexpected<std::decay_t<E>> err(E&& error) {
  return Unexpected<std::decay_t<E>>{std::forward<E>(error)};
}

template <typename T, typename E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  template <typename U = T,
            typename = std::enable_if_t<std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Result> &&
                                        !std::is_same_v<std::decay_t<U>, std::in_place_t>>>
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}  // NOLINT: implicit by design
  Result(std::in_place_t) : v_(std::in_place_index<0>) {}
  template <typename G, typename = std::enable_if_t<std::is_constructible_v<E, G&&>>>
  Result(Unexpected<G> e) : v_(std::in_place_index<1>, std::move(e.error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & {
    assert(!ok());
    return std::get<1>(v_);
  }
  const E& error() const& {
    assert(!ok());
    return std::get<1>(v_);
  }
  E&& error() && {
    assert(!ok());
    return std::get<1>(std::move(v_));
  }

  template <typename U>
  T value_or(U&& fallback) const& {
    return ok() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, E> v_;
};

// Success carries nothing: `return {};` for success, `return err(e);` for failure.
template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <typename G, typename = std::enable_if_t<std::is_constructible_v<E, G&&>>>
  Result(Unexpected<G> e) : e_(std::in_place_index<1>, std::move(e.error)) {}  // NOLINT

  bool ok() const { return e_.index() == 0; }
  explicit operator bool() const { return ok(); }
  void value() const { assert(ok()); }

  E& error() & {
    assert(!ok());
    return std::get<1>(e_);
  }
  const E& error() const& {
    assert(!ok());
    return std::get<1>(e_);
  }
  E&& error() && {
    assert(!ok());
    return std::get<1>(std::move(e_));
  }

 private:
  std::variant<std::monostate, E> e_;
};

}  // namespace nolt_shared
