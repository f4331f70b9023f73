#include "app/bridge/executor.h"

#include <time.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <mutex>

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

Executor::TimerId DeadlineTable::add(std::chrono::nanoseconds delay, TimeBase base, Executor::Work work) {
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
  const std::int64_t sliceNs = base == TimeBase::continuous ? std::min(remainingNs, kContinuousRecheckNs) : remainingNs;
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

namespace {

// The application object destroys the work still queued while it holds the
// thread's event list; work holding the last reference to an executor would
// then destroy the executor's context, which waits for that same list. So the
// queued work goes first, at the start of the application's end, unlocked.
void dropQueuedWork() { QCoreApplication::removePostedEvents(nullptr, 0); }

void dropQueuedWorkAtTheEnd() {
  static std::mutex mu;
  static QPointer<QCoreApplication> registeredFor;
  std::lock_guard lock(mu);
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr || registeredFor == app) return;
  registeredFor = app;
  qAddPostRoutine(dropQueuedWork);
}

}  // namespace

QtMainExecutor::QtMainExecutor()
    : deadlines_([this](std::int64_t ms, std::function<void()> wake) {
        // Timers belong to the thread that starts them: start it on the main thread.
        post([this, ms, wake = std::move(wake)] {
          QTimer::singleShot(std::chrono::milliseconds(ms), context_.get(), wake);
        });
      }),
      context_(std::make_unique<QObject>()) {
  dropQueuedWorkAtTheEnd();
}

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
    : deadlines_([this](std::int64_t ms, std::function<void()> wake) { queue_->after(ms, std::move(wake)); }),
      queue_(std::make_unique<nolt_shared::SerialQueue>(kLabel)) {}

CoreQueueExecutor::~CoreQueueExecutor() = default;

void CoreQueueExecutor::post(Work work) {
  queue_->async([work = std::move(work)]() mutable {
    work();
    // What the work holds dies while it still counts as this queue's work.
    work = nullptr;
  });
}

Executor::TimerId CoreQueueExecutor::after(std::chrono::nanoseconds delay, TimeBase base, Work work) {
  return deadlines_.add(delay, base, std::move(work));
}

void CoreQueueExecutor::cancel(TimerId id) { deadlines_.cancel(id); }

bool CoreQueueExecutor::isCurrent() const { return queue_->isCurrent(); }

// ---- manual ----

void ManualExecutor::post(Work work) { scheduler_.post(std::move(work)); }

Executor::TimerId ManualExecutor::after(std::chrono::nanoseconds delay, TimeBase base, Work work) {
  return scheduler_.schedule(clockOf(base), delay.count(), 0, std::move(work));
}

void ManualExecutor::cancel(TimerId id) { scheduler_.cancel(id); }

bool ManualExecutor::isCurrent() const { return scheduler_.isRunning(); }

std::size_t ManualExecutor::runPending() { return scheduler_.runQueued(); }

std::size_t ManualExecutor::advance(std::chrono::nanoseconds by) {
  std::size_t ran = runPending();
  std::int64_t left = std::max<std::int64_t>(0, by.count());
  for (;;) {
    // Step to the next deadline inside the remaining span, or to its end.
    std::int64_t step = left;
    if (const auto next = scheduler_.nextDueIn()) step = std::min(step, std::max<std::int64_t>(0, *next));
    clocks_.advance(step);
    left -= step;
    scheduler_.fireAllDue();
    ran += runPending();
    if (left == 0) {
      scheduler_.fireAllDue();
      if (scheduler_.pendingCount() == 0) return ran;
    }
  }
}

void ManualExecutor::sleep(std::chrono::nanoseconds by) {
  clocks_.continuous += std::max<std::int64_t>(0, by.count());
  scheduler_.fireAllDue();
}

std::size_t ManualExecutor::pendingCount() const { return scheduler_.pendingCount(); }

std::size_t ManualExecutor::deadlineCount() const { return scheduler_.unfiredCount(); }

std::int64_t ManualExecutor::nowNs(TimeBase base) const { return clocks_.now(clockOf(base)); }

}  // namespace nolt_app
