#pragma once

// One program's identity, shared by every flow of that program: copying a
// flow copies a pointer, not the identity's texts. What is shared never
// changes; edit() gives a holder its own copy first when others share it.
// Copies may cross threads like any shared_ptr.

#include <cstddef>
#include <memory>
#include <utility>

#include "app/model/application_identity.h"

namespace nolt_app {

class SharedIdentity {
 public:
  // Shares the one empty identity.
  SharedIdentity() : value_(empty()) {}
  SharedIdentity(ApplicationIdentity identity)  // NOLINT: implicit by design
      : value_(std::make_shared<ApplicationIdentity>(std::move(identity))) {}
  SharedIdentity& operator=(ApplicationIdentity identity) {
    value_ = std::make_shared<ApplicationIdentity>(std::move(identity));
    return *this;
  }

  const ApplicationIdentity& operator*() const { return *value_; }
  const ApplicationIdentity* operator->() const { return value_.get(); }
  const ApplicationIdentity& get() const { return *value_; }
  operator const ApplicationIdentity&() const { return *value_; }  // NOLINT: implicit by design

  // Returns this holder's own identity to change, copied first when it is
  // shared; other holders keep what they saw.
  ApplicationIdentity& edit() {
    if (value_.use_count() != 1) value_ = std::make_shared<ApplicationIdentity>(*value_);
    // Every value here was made non-const by this class, and it is no longer
    // shared, so changing it is sound.
    return const_cast<ApplicationIdentity&>(*value_);
  }

  // Whether both hold the very same share (not merely equal identities).
  bool sharesWith(const SharedIdentity& other) const { return value_ == other.value_; }

  friend bool operator==(const SharedIdentity& a, const SharedIdentity& b) {
    return a.value_ == b.value_ || *a.value_ == *b.value_;
  }
  friend bool operator==(const SharedIdentity& a, const ApplicationIdentity& b) { return *a.value_ == b; }

 private:
  static const std::shared_ptr<const ApplicationIdentity>& empty() {
    // Made non-const like every other value, so edit() may rely on it; it is
    // always shared with this static, so edit() never changes it in place.
    static const std::shared_ptr<const ApplicationIdentity> none = std::make_shared<ApplicationIdentity>();
    return none;
  }

  std::shared_ptr<const ApplicationIdentity> value_;
};

inline std::size_t hashValue(const SharedIdentity& identity) { return hashValue(*identity); }

}  // namespace nolt_app
