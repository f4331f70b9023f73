#pragma once

// One program's identity, shared by every flow of that program: copying a
// flow copies a pointer, not the identity's texts. What is shared never
// changes; edit() gives a holder its own copy first when others share it.
// Copies may cross threads like any shared_ptr.

#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>

#include "app/model/application_identity.h"

namespace nolt_app {

class SharedIdentity {
 public:
  // The one empty identity.
  SharedIdentity() = default;
  SharedIdentity(ApplicationIdentity identity)  // NOLINT: implicit by design
      : value_(std::make_shared<ApplicationIdentity>(std::move(identity))) {}
  const ApplicationIdentity& get() const { return value_ ? *value_ : empty(); }
  const ApplicationIdentity& operator*() const { return get(); }
  const ApplicationIdentity* operator->() const { return &get(); }
  operator const ApplicationIdentity&() const { return get(); }  // NOLINT: implicit by design

  // Returns this holder's own identity to change, copied first when it is
  // shared; other holders keep what they saw.
  ApplicationIdentity& edit() {
    if (value_.use_count() != 1) value_ = std::make_shared<ApplicationIdentity>(get());
    // The count is read relaxed: another thread's last reads of a copy it
    // has just let go must come before the change.
    std::atomic_thread_fence(std::memory_order_acquire);
    return *value_;
  }

  // Whether both hold the very same identity (not merely equal ones).
  bool sharesWith(const SharedIdentity& other) const { return &get() == &other.get(); }

  friend bool operator==(const SharedIdentity& a, const SharedIdentity& b) {
    return a.sharesWith(b) || a.get() == b.get();
  }
  friend bool operator==(const SharedIdentity& a, const ApplicationIdentity& b) { return a.get() == b; }

 private:
  static const ApplicationIdentity& empty() {
    static const ApplicationIdentity none;
    return none;
  }

  // Null stands for the empty identity, so that a default or moved-from
  // holder touches no shared count.
  // Never handed out as writable but through edit().
  std::shared_ptr<ApplicationIdentity> value_;
};

inline std::size_t hashValue(const SharedIdentity& identity) { return hashValue(*identity); }

}  // namespace nolt_app
