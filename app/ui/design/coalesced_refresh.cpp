/*
 * Folds repeated requests into one queued refresh, tracked by a single flag.
 */
#include "app/ui/design/coalesced_refresh.h"

#include <QTimer>

#include <utility>

namespace nolt_app::ui {

CoalescedRefresh::CoalescedRefresh(QObject* owner, std::function<void()> refresh)
    : owner_(owner), refresh_(std::move(refresh)) {}

void CoalescedRefresh::request() {
  if (pending_) return;
  pending_ = true;
  QTimer::singleShot(0, owner_, [this] { flush(); });
}

void CoalescedRefresh::flush() {
  if (!pending_) return;
  // Cleared first, so a request made during refresh_ queues another turn.
  pending_ = false;
  refresh_();
}

}  // namespace nolt_app::ui
