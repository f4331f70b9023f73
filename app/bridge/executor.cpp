#include "app/bridge/executor.h"

#include <time.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <QTimer>
#include <algorithm>

#include "shared/queue/serial_queue.h"

namespace nolt_app {

namespace {

// How long a continuous deadline may sleep between checks of its clock.
constexpr std::int64_t kContinuousRecheckNs = 1'000'000'000;

std::int64_t ceilMs(std::int64_t ns) { return ns <= 0 ? 0 : (ns + 999'999) / 1'000'000; }

}  // namespace

std::int64_t clockNowNs(TimeBase base) {
  timespec ts{};
  clock_gettime(base == TimeBase::monotonic ? CLOCK_MONOTONIC : CLOCK_BOOTTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

Executor::TimerId DeadlineTable::add(std::chrono::nanoseconds delay, TimeBase base,
                                     Executor::Work work) {
  const std::int64_t delayNs = std::max<std::int64_t>(0, delay.count());
  Executor::TimerId id = 0;
  {
    std::lock_guard lock(mu_);
    id = next_++;
    entries_[id] = Entry{base, clockNowNs(base) + delayNs, std::move(work)};
  }
  armFor(id, delayNs, base);
  return id;
}

void DeadlineTable::cancel(Executor::TimerId id) {
  Executor::Work dropped;
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  dropped = std::move(it->second.work);
  entries_.erase(it);
}

void DeadlineTable::armFor(Executor::TimerId id, std::int64_t remainingNs, TimeBase base) {
  const std::int64_t sliceNs =
      base == TimeBase::continuous ? std::min(remainingNs, kContinuousRecheckNs) : remainingNs;
  arm_(ceilMs(sliceNs), [weak = std::weak_ptr<DeadlineTable*>(self_), id] {
    if (auto table = weak.lock()) (*table)->wake(id);
  });
}

void DeadlineTable::wake(Executor::TimerId id) {
  std::unique_lock lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  const TimeBase base = it->second.base;
  const std::int64_t remaining = it->second.deadlineNs - clockNowNs(base);
  if (remaining > 0) {
    lock.unlock();
    armFor(id, remaining, base);
    return;
  }
  Executor::Work work = std::move(it->second.work);
  entries_.erase(it);
  lock.unlock();
  work();
}

// ---- Qt main thread ----

QtMainExecutor::QtMainExecutor()
    : deadlines_([this](std::int64_t ms, std::function<void()> wake) {
        // Timers belong to the thread that starts them: start it on the main thread.
        post([this, ms, wake = std::move(wake)] {
          QTimer::singleShot(std::chrono::milliseconds(ms), context_.get(), wake);
        });
      }),
      context_(std::make_unique<QObject>()) {}

QtMainExecutor::~QtMainExecutor() = default;

void QtMainExecutor::post(Work work) {
  QMetaObject::invokeMethod(context_.get(), std::move(work), Qt::QueuedConnection);
}

Executor::TimerId QtMainExecutor::after(std::chrono::nanoseconds delay, TimeBase base, Work work) {
  return deadlines_.add(delay, base, std::move(work));
}

void QtMainExecutor::cancel(TimerId id) { deadlines_.cancel(id); }

bool QtMainExecutor::isCurrent() const { return QThread::currentThread() == context_->thread(); }

// ---- core queue ----

CoreQueueExecutor::CoreQueueExecutor()
    : deadlines_([this](std::int64_t ms, std::function<void()> wake) {
        queue_->after(ms, std::move(wake));
      }),
      queue_(std::make_unique<nolt_shared::SerialQueue>(kLabel)) {}

CoreQueueExecutor::~CoreQueueExecutor() = default;

void CoreQueueExecutor::post(Work work) {
  queue_->async([work = std::move(work)]() mutable {
    work();
    // What the work holds dies while it still counts as this queue's work.
    work = nullptr;
  });
}

Executor::TimerId CoreQueueExecutor::after(std::chrono::nanoseconds delay, TimeBase base,
                                           Work work) {
  return deadlines_.add(delay, base, std::move(work));
}

void CoreQueueExecutor::cancel(TimerId id) { deadlines_.cancel(id); }

bool CoreQueueExecutor::isCurrent() const { return queue_->isCurrent(); }

// ---- manual ----

void ManualExecutor::post(Work work) {
  std::lock_guard lock(mu_);
  pending_.push_back(std::move(work));
}

Executor::TimerId ManualExecutor::after(std::chrono::nanoseconds delay, TimeBase base, Work work) {
  std::lock_guard lock(mu_);
  const TimerId id = next_++;
  const std::int64_t now = base == TimeBase::monotonic ? monotonicNs_ : continuousNs_;
  deadlines_[id] = Deadline{base, now + std::max<std::int64_t>(0, delay.count()), std::move(work)};
  return id;
}

void ManualExecutor::cancel(TimerId id) {
  Work dropped;
  std::lock_guard lock(mu_);
  auto it = deadlines_.find(id);
  if (it == deadlines_.end()) return;
  dropped = std::move(it->second.work);
  deadlines_.erase(it);
}

bool ManualExecutor::isCurrent() const {
  std::lock_guard lock(mu_);
  return running_ > 0;
}

std::size_t ManualExecutor::runPending() {
  std::size_t ran = 0;
  for (;;) {
    Work work;
    {
      std::lock_guard lock(mu_);
      if (pending_.empty()) return ran;
      work = std::move(pending_.front());
      pending_.pop_front();
      ++running_;
    }
    work();
    work = nullptr;
    {
      std::lock_guard lock(mu_);
      --running_;
    }
    ++ran;
  }
}

void ManualExecutor::postDueLocked() {
  // Earliest first; deadlines due at the same time in the order they were made.
  for (;;) {
    auto best = deadlines_.end();
    std::int64_t bestDue = 0;
    for (auto it = deadlines_.begin(); it != deadlines_.end(); ++it) {
      const std::int64_t now = it->second.base == TimeBase::monotonic ? monotonicNs_ : continuousNs_;
      if (it->second.dueNs > now) continue;
      // Compare on the monotonic scale: a continuous deadline is as late as its distance to now.
      const std::int64_t due = it->second.dueNs - now;
      if (best == deadlines_.end() || due < bestDue) {
        best = it;
        bestDue = due;
      }
    }
    if (best == deadlines_.end()) return;
    pending_.push_back(std::move(best->second.work));
    deadlines_.erase(best);
  }
}

std::size_t ManualExecutor::advance(std::chrono::nanoseconds by) {
  std::size_t ran = runPending();
  std::int64_t left = std::max<std::int64_t>(0, by.count());
  for (;;) {
    {
      std::lock_guard lock(mu_);
      // Step to the next deadline inside the remaining span, or to its end.
      std::int64_t step = left;
      for (const auto& [id, d] : deadlines_) {
        const std::int64_t now = d.base == TimeBase::monotonic ? monotonicNs_ : continuousNs_;
        step = std::min(step, std::max<std::int64_t>(0, d.dueNs - now));
      }
      monotonicNs_ += step;
      continuousNs_ += step;
      left -= step;
      postDueLocked();
    }
    ran += runPending();
    std::lock_guard lock(mu_);
    if (left == 0) {
      postDueLocked();
      if (pending_.empty()) return ran;
    }
  }
}

void ManualExecutor::sleep(std::chrono::nanoseconds by) {
  std::lock_guard lock(mu_);
  continuousNs_ += std::max<std::int64_t>(0, by.count());
  postDueLocked();
}

std::size_t ManualExecutor::pendingCount() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

std::size_t ManualExecutor::deadlineCount() const {
  std::lock_guard lock(mu_);
  return deadlines_.size();
}

std::int64_t ManualExecutor::nowNs(TimeBase base) const {
  std::lock_guard lock(mu_);
  return base == TimeBase::monotonic ? monotonicNs_ : continuousNs_;
}

}  // namespace nolt_app
