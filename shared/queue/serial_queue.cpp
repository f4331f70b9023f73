#include "shared/queue/serial_queue.h"

#include <pthread.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <unordered_map>

namespace nolt_shared {

namespace {
// Linux keeps 15 bytes of a thread's name.
constexpr std::size_t kMaxThreadNameBytes = 15;
}  // namespace

struct SerialQueue::SyncTicket {
  bool granted = false;
};

struct SerialQueue::Timer {
  explicit Timer(asio::io_context& io) : timer(io) {}
  asio::steady_timer timer;
  std::int64_t intervalMs = 0;  // 0: fires once
  std::shared_ptr<std::atomic<bool>> cancelled;
  Queue::Work work;
};

struct SerialQueue::Impl {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::atomic<TimerId> nextTimer{1};
  // Touched only on the queue's thread.
  std::unordered_map<TimerId, std::shared_ptr<Timer>> timers;
  // Under SerialQueue::mu_: the flags of timers not yet cancelled or spent.
  std::unordered_map<TimerId, std::shared_ptr<std::atomic<bool>>> cancelFlags;
};

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)), impl_(std::make_unique<Impl>()) {
  thread_ = std::thread([this] {
    const std::string name = label_.substr(0, kMaxThreadNameBytes);
    pthread_setname_np(pthread_self(), name.c_str());
    impl_->io.run();
  });
}

SerialQueue::~SerialQueue() {
  // Work queued so far still runs (a policy write must not be lost at exit);
  // timers that have not fired are dropped.
  if (!isCurrent()) sync([] {});
  impl_->guard.reset();
  impl_->io.stop();
  thread_.join();
}

void SerialQueue::async(Work work) {
  std::lock_guard lock(mu_);
  pending_.push_back(Item{std::move(work), nullptr});
  if (!busy_ && !drainPosted_) {
    drainPosted_ = true;
    asio::post(impl_->io, [this] { drain(); });
  }
}

void SerialQueue::drain() {
  std::unique_lock lock(mu_);
  drainPosted_ = false;
  while (!busy_ && !pending_.empty()) {
    Item item = std::move(pending_.front());
    pending_.pop_front();
    busy_ = true;
    if (item.ticket != nullptr) {
      // The sync caller runs now; it resumes the queue when done.
      item.ticket->granted = true;
      granted_.notify_all();
      return;
    }
    lock.unlock();
    {
      CurrentScope scope(this);
      item.work();
    }
    item.work = nullptr;  // captured state dies outside the lock, before the next item
    lock.lock();
    busy_ = false;
  }
}

void SerialQueue::resumeLocked() {
  if (pending_.empty()) return;
  if (pending_.front().ticket != nullptr) {
    pending_.front().ticket->granted = true;
    pending_.pop_front();
    busy_ = true;
    granted_.notify_all();
    return;
  }
  if (!drainPosted_) {
    drainPosted_ = true;
    asio::post(impl_->io, [this] { drain(); });
  }
}

void SerialQueue::runSync(void (*fn)(void*), void* context) {
  refuseReentry();
  {
    std::unique_lock lock(mu_);
    if (busy_ || !pending_.empty()) {
      SyncTicket ticket;
      pending_.push_back(Item{nullptr, &ticket});
      if (!busy_ && !drainPosted_) {
        drainPosted_ = true;
        asio::post(impl_->io, [this] { drain(); });
      }
      granted_.wait(lock, [&] { return ticket.granted; });
    } else {
      busy_ = true;
    }
  }
  {
    CurrentScope scope(this);
    fn(context);
  }
  finishSync();
}

void SerialQueue::finishSync() {
  std::lock_guard lock(mu_);
  busy_ = false;
  resumeLocked();
}

Queue::TimerId SerialQueue::addTimer(std::int64_t delayMs, std::int64_t intervalMs, Work work) {
  const TimerId id = impl_->nextTimer++;
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(mu_);
    impl_->cancelFlags[id] = cancelled;
  }
  asio::post(impl_->io, [this, id, delayMs, intervalMs, cancelled, work = std::move(work)]() mutable {
    if (cancelled->load()) return;
    auto timer = std::make_shared<Timer>(impl_->io);
    timer->intervalMs = intervalMs;
    timer->cancelled = std::move(cancelled);
    timer->work = std::move(work);
    impl_->timers[id] = timer;
    armTimer(id, timer, delayMs);
  });
  return id;
}

void SerialQueue::armTimer(TimerId id, const std::shared_ptr<Timer>& timer, std::int64_t ms) {
  timer->timer.expires_after(std::chrono::milliseconds(ms));
  timer->timer.async_wait([this, id, weak = std::weak_ptr<Timer>(timer)](const std::error_code& ec) {
    auto t = weak.lock();
    if (ec || !t || t->cancelled->load()) return;
    // Each expiry queues the work behind what is already queued.
    const bool once = t->intervalMs == 0;
    async([this, id, once, cancelled = t->cancelled, work = t->work] {
      if (cancelled->load()) return;
      if (once) {
        // Cancellable until here; the id is spent now.
        std::lock_guard lock(mu_);
        impl_->cancelFlags.erase(id);
      }
      work();
    });
    if (once) {
      impl_->timers.erase(id);
      return;
    }
    armTimer(id, t, t->intervalMs);
  });
}

Queue::TimerId SerialQueue::after(std::int64_t delayMs, Work work) {
  return addTimer(delayMs < 0 ? 0 : delayMs, 0, std::move(work));
}

Queue::TimerId SerialQueue::every(std::int64_t intervalMs, Work work) {
  const std::int64_t interval = intervalMs < 1 ? 1 : intervalMs;
  return addTimer(interval, interval, std::move(work));
}

void SerialQueue::cancel(TimerId id) {
  {
    // The flag stops work that an expiry has already queued.
    std::lock_guard lock(mu_);
    auto it = impl_->cancelFlags.find(id);
    if (it == impl_->cancelFlags.end()) return;
    it->second->store(true);
    impl_->cancelFlags.erase(it);
  }
  asio::post(impl_->io, [this, id] {
    auto it = impl_->timers.find(id);
    if (it == impl_->timers.end()) return;
    it->second->timer.cancel();
    impl_->timers.erase(it);
  });
}

}  // namespace nolt_shared
