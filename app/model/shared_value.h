#pragma once

// A value whose body is shared by its copies, and a list of such values read
// as plain values. Handing a list on copies pointers, not fields, and two
// holders of the very same body are equal without a look at it. What is
// shared never changes; edit() gives a holder its own copy first when others
// share it. Copies may cross threads like any shared_ptr.

#include <atomic>
#include <compare>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

namespace nolt_app {

template <typename T>
class Shared {
 public:
  // The one default value.
  Shared() = default;
  Shared(T value)  // NOLINT: implicit by design
      : value_(std::make_shared<T>(std::move(value))) {}
  const T& get() const { return value_ ? *value_ : empty(); }
  const T& operator*() const { return get(); }
  const T* operator->() const { return &get(); }
  operator const T&() const { return get(); }  // NOLINT: implicit by design

  // Returns this holder's own value to change, copied first when it is
  // shared; other holders keep what they saw.
  T& edit() {
    if (value_.use_count() != 1) value_ = std::make_shared<T>(get());
    // The count is read relaxed: another thread's last reads of a copy it
    // has just let go must come before the change.
    std::atomic_thread_fence(std::memory_order_acquire);
    return *value_;
  }

  // Whether both hold the very same body (not merely equal ones).
  bool sharesWith(const Shared& other) const { return &get() == &other.get(); }

  friend bool operator==(const Shared& a, const Shared& b) { return a.sharesWith(b) || a.get() == b.get(); }
  // Compared with a plain value without making it a shared one first.
  friend bool operator==(const Shared& a, const T& b) { return a.get() == b; }

 private:
  static const T& empty() {
    static const T none{};
    return none;
  }

  // Null stands for the default value, so that a default or moved-from
  // holder touches no shared count. Never handed out as writable but
  // through edit().
  std::shared_ptr<T> value_;
};

// A list of shared values that reads as a list of `const T&`.
template <typename T>
class SharedList {
 public:
  using Handles = std::vector<Shared<T>>;

  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using iterator_concept = std::random_access_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;

    const_iterator() = default;
    explicit const_iterator(typename Handles::const_iterator at) : at_(at) {}
    reference operator*() const { return at_->get(); }
    pointer operator->() const { return &at_->get(); }
    reference operator[](difference_type n) const { return at_[n].get(); }
    const_iterator& operator++() {
      ++at_;
      return *this;
    }
    const_iterator operator++(int) { return const_iterator(at_++); }
    const_iterator& operator--() {
      --at_;
      return *this;
    }
    const_iterator operator--(int) { return const_iterator(at_--); }
    const_iterator& operator+=(difference_type n) {
      at_ += n;
      return *this;
    }
    const_iterator& operator-=(difference_type n) {
      at_ -= n;
      return *this;
    }
    friend const_iterator operator+(const_iterator it, difference_type n) { return it += n; }
    friend const_iterator operator+(difference_type n, const_iterator it) { return it += n; }
    friend const_iterator operator-(const_iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) { return a.at_ - b.at_; }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.at_ == b.at_; }
    friend auto operator<=>(const const_iterator& a, const const_iterator& b) { return a.at_ <=> b.at_; }
    // The handle this position holds.
    const Shared<T>& handle() const { return *at_; }

   private:
    typename Handles::const_iterator at_;
  };
  using iterator = const_iterator;
  using value_type = T;
  using size_type = std::size_t;
  using reference = const T&;
  using const_reference = const T&;

  SharedList() = default;
  // Each value gets a body of its own.
  SharedList(std::vector<T> values) {  // NOLINT: implicit by design
    handles_.reserve(values.size());
    for (T& value : values) handles_.emplace_back(std::move(value));
  }
  SharedList(std::initializer_list<T> values) : SharedList(std::vector<T>(values)) {}
  explicit SharedList(Handles handles) : handles_(std::move(handles)) {}

  const_iterator begin() const { return const_iterator(handles_.begin()); }
  const_iterator end() const { return const_iterator(handles_.end()); }
  std::size_t size() const { return handles_.size(); }
  bool empty() const { return handles_.empty(); }
  const T& operator[](std::size_t i) const { return handles_[i].get(); }
  const T& front() const { return handles_.front().get(); }
  const T& back() const { return handles_.back().get(); }

  const Handles& handles() const { return handles_; }
  Handles& handles() { return handles_; }
  // The values as plain copies.
  std::vector<T> values() const { return std::vector<T>(begin(), end()); }

  void reserve(std::size_t n) { handles_.reserve(n); }
  void clear() { handles_.clear(); }
  // Named as the standard containers', so that code filling a list reads the same.
  void push_back(Shared<T> value) { handles_.push_back(std::move(value)); }  // NOLINT(readability-identifier-naming)
  void push_back(T value) { handles_.emplace_back(std::move(value)); }       // NOLINT(readability-identifier-naming)
  // Element `i` to change, copied first when shared.
  T& edit(std::size_t i) { return handles_[i].edit(); }

  // Equal element for element; the very same bodies are not looked at.
  friend bool operator==(const SharedList& a, const SharedList& b) = default;

 private:
  Handles handles_;
};

}  // namespace nolt_app
