#pragma once

// A serial queue: work items run one at a time, in the order they were
// queued. `Queue` is what the extension's components are written against;
// `SerialQueue` runs the work on a thread of its own, `ManualQueue` runs it
// only when a test pumps it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace nolt_shared {

class Queue {
 public:
  using Work = std::function<void()>;
  // Names one timer; 0 is never used.
  using TimerId = std::uint64_t;

  virtual ~Queue() = default;
  Queue() = default;
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Queues `work` to run after everything queued before it. Thread-safe.
  virtual void async(Work work) = 0;

  // Runs `f` on this queue's behalf, after everything queued before, and
  // returns its result; nothing else of the queue runs meanwhile. The caller
  // blocks until `f` has run. Calling it from work already running on this
  // queue (directly or through nested syncs) is a programming error and ends
  // the process, since it could never return.
  template <typename F>
  std::invoke_result_t<F&> sync(F&& f) {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
      runSync(&invokeVoid<std::remove_reference_t<F>>, &f);
    } else {
      struct Call {
        std::remove_reference_t<F>* f;
        std::optional<R> result;
      } call{&f, std::nullopt};
      runSync(
          [](void* p) {
            auto* c = static_cast<Call*>(p);
            c->result.emplace((*c->f)());
          },
          &call);
      return std::move(*call.result);
    }
  }

  // Queues `work` once `delayMs` milliseconds of uptime have passed.
  // Returns the timer's id for cancel(). Thread-safe.
  virtual TimerId after(std::int64_t delayMs, Work work) = 0;

  // Queues `work` every `intervalMs` milliseconds (> 0), first after one
  // interval, until cancelled. Thread-safe.
  virtual TimerId every(std::int64_t intervalMs, Work work) = 0;

  // Stops a timer. Once cancel() returns on this queue, the timer's work
  // never runs again. Unknown ids are ignored. Thread-safe.
  virtual void cancel(TimerId id) = 0;

  // Returns true when the calling thread is running work of this queue
  // (also inside nested syncs onto other queues).
  bool isCurrent() const;

  virtual const std::string& label() const = 0;

 protected:
  // Runs fn(context) as sync() describes.
  virtual void runSync(void (*fn)(void*), void* context) = 0;

  // Marks the calling thread as running this queue's work for its lifetime.
  class CurrentScope {
   public:
    explicit CurrentScope(const Queue* queue);
    ~CurrentScope();
    CurrentScope(const CurrentScope&) = delete;
    CurrentScope& operator=(const CurrentScope&) = delete;

   private:
    const Queue* queue_;
    const CurrentScope* outer_;
    friend class Queue;
  };

  // Ends the process when the calling thread already runs this queue's work.
  void refuseReentry() const;

 private:
  template <typename F>
  static void invokeVoid(void* f) {
    (*static_cast<F*>(f))();
  }
};

}  // namespace nolt_shared
