#pragma once

// A serial queue with a thread of its own (named after its label), built on
// standalone Asio. sync() from another thread waits until the work queued
// before it has run and then runs its function on the caller's own thread
// while the queue stays idle, so the common uncontended case costs no thread
// switch. Timers count uptime. Destroying the queue first runs the work
// already queued, then stops its thread; timers not yet fired never run.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "shared/queue/queue.h"

namespace nolt_shared {

class SerialQueue final : public Queue {
 public:
  explicit SerialQueue(std::string label);
  ~SerialQueue() override;

  void async(Work work) override;
  TimerId after(std::int64_t delayMs, Work work) override;
  TimerId every(std::int64_t intervalMs, Work work) override;
  void cancel(TimerId id) override;
  const std::string& label() const override { return label_; }

 protected:
  void runSync(void (*fn)(void*), void* context) override;

 private:
  struct Impl;
  struct SyncTicket;
  struct Timer;
  struct Item {
    Work work;
    SyncTicket* ticket = nullptr;  // set for a waiting sync caller
  };

  void drain();
  void finishSync();
  // Under mu_: hands the queue to a waiting sync caller at the front, or
  // has the thread drain what is queued. Needs !busy_.
  void resumeLocked();
  TimerId addTimer(std::int64_t delayMs, std::int64_t intervalMs, Work work);
  void armTimer(TimerId id, const std::shared_ptr<Timer>& timer, std::int64_t ms);

  const std::string label_;
  std::unique_ptr<Impl> impl_;
  std::mutex mu_;
  std::condition_variable granted_;
  std::deque<Item> pending_;
  bool busy_ = false;         // work of this queue runs somewhere
  bool drainPosted_ = false;  // a drain is on its way to the thread
  std::thread thread_;
};

}  // namespace nolt_shared
