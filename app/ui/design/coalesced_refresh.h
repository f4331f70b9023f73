#pragma once

// One refresh of a screen for any number of requests made before the event
// loop next runs: the view model signals in bursts (a snapshot changes several
// lists at once) and each screen redraws once for the lot. GUI thread only.

#include <functional>

class QObject;

namespace nolt_app::ui {

class CoalescedRefresh {
 public:
  // `owner` bounds the queued turn's life: a screen that goes away takes its
  // pending refresh with it. `refresh` runs on that turn.
  CoalescedRefresh(QObject* owner, std::function<void()> refresh);
  CoalescedRefresh(const CoalescedRefresh&) = delete;
  CoalescedRefresh& operator=(const CoalescedRefresh&) = delete;

  // Queues the refresh for the next event-loop turn unless one is queued.
  void request();
  // Runs the queued refresh now, if one is queued.
  void flush();
  // The screen has just refreshed by itself: the queued turn has nothing left
  // to do. Every refresh a screen runs calls this first.
  void settle() { pending_ = false; }
  bool pending() const { return pending_; }

 private:
  QObject* owner_;
  std::function<void()> refresh_;
  bool pending_ = false;
};

}  // namespace nolt_app::ui
