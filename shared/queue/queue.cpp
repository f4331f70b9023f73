#include "shared/queue/queue.h"

#include <cstdio>
#include <cstdlib>

namespace nolt_shared {

namespace {
thread_local const void* tCurrent = nullptr;  // innermost Queue::CurrentScope
}  // namespace

Queue::CurrentScope::CurrentScope(const Queue* queue)
    : queue_(queue), outer_(static_cast<const CurrentScope*>(tCurrent)) {
  tCurrent = this;
}

Queue::CurrentScope::~CurrentScope() { tCurrent = outer_; }

bool Queue::isCurrent() const {
  for (auto* s = static_cast<const CurrentScope*>(tCurrent); s != nullptr; s = s->outer_) {
    if (s->queue_ == this) return true;
  }
  return false;
}

void Queue::refuseReentry() const {
  if (!isCurrent()) return;
  std::fprintf(stderr, "fatal: sync onto queue \"%s\" from its own work\n", label().c_str());
  std::abort();
}

}  // namespace nolt_shared
