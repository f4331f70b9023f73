#pragma once

// Coroutine tasks on one executor (the GUI thread's). A task starts on a later
// turn of the loop, and every resumption (a callback's answer, a finished
// task it awaits) is posted, never run inside the code that caused it, so
// two pieces of task code never interleave between suspension points.
//
// Each task carries a stop source, read with `co_await aiStopToken()`, and a
// guard object: when the guard is gone at a resumption the frame is destroyed
// instead of resumed, so a task finds its owner gone and simply ends. A
// suspended frame is owned by whatever will resume it (a posted item, a
// callback, the task it awaits); dropping that owner unresumed destroys the
// frame, so quitting mid-call leaks nothing.

#include <QObject>
#include <QPointer>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "app/bridge/executor.h"

namespace nolt_app {

struct AiPromiseBase {
  Executor* executor = nullptr;
  QPointer<QObject> guard;
  bool guarded = false;
  std::stop_source stop;
};

// Owns a suspended frame until it is resumed.
class AiResumer {
 public:
  AiResumer(std::coroutine_handle<> handle, AiPromiseBase& promise) : handle_(handle), promise_(&promise) {}
  ~AiResumer() {
    if (handle_) handle_.destroy();
  }
  AiResumer(const AiResumer&) = delete;
  AiResumer& operator=(const AiResumer&) = delete;

  void resume() {
    auto handle = std::exchange(handle_, {});
    if (!handle) return;
    if (promise_->guarded && promise_->guard.isNull()) return handle.destroy();
    handle.resume();
  }
  Executor& executor() const { return *promise_->executor; }
  bool pending() const { return static_cast<bool>(handle_); }

 private:
  std::coroutine_handle<> handle_;
  AiPromiseBase* promise_;
};

template <typename P>
std::shared_ptr<AiResumer> aiResumerFor(std::coroutine_handle<P> handle) {
  return std::make_shared<AiResumer>(handle, static_cast<AiPromiseBase&>(handle.promise()));
}

// Posts the resumption to the frame's executor.
inline void aiPostResume(std::shared_ptr<AiResumer> resumer) {
  Executor& executor = resumer->executor();
  executor.post([resumer = std::move(resumer)] { resumer->resume(); });
}

template <typename T>
struct AiTaskState {
  std::stop_source stop;
  std::optional<T> value;
  Executor* executor = nullptr;
  std::vector<std::function<void(const T&)>> waiters;
};

template <typename T>
class AiTask;

template <typename T>
struct AiPromise : AiPromiseBase {
  std::shared_ptr<AiTaskState<T>> state = std::make_shared<AiTaskState<T>>();

  AiPromise() { stop = state->stop; }
  ~AiPromise() {
    // Destroyed unfinished: whoever waited goes too.
    if (!state->value) std::exchange(state->waiters, {}).clear();
  }
  AiTask<T> get_return_object();
  std::suspend_always initial_suspend() noexcept { return {}; }
  std::suspend_never final_suspend() noexcept { return {}; }
  void unhandled_exception() { std::terminate(); }
  void return_value(T value) {
    state->value = std::move(value);
    for (auto& waiter : std::exchange(state->waiters, {}))
      executor->post([waiter = std::move(waiter), state = state] { waiter(*state->value); });
  }
};

// A handle on one task; copies share it. The task's value is `T`.
template <typename T>
class AiTask {
 public:
  using promise_type = AiPromise<T>;

  AiTask() = default;

  // Starts the task on a later turn of `executor`; with a guard, the task
  // ends at the first resumption that finds the guard gone.
  AiTask& start(Executor& executor, QObject* guard = nullptr) {
    auto pending = std::exchange(pending_, nullptr);
    if (!pending || !pending->pending()) return *this;
    auto& promise = std::coroutine_handle<promise_type>::from_address(address_).promise();
    promise.executor = &executor;
    promise.guard = guard;
    promise.guarded = guard != nullptr;
    state_->executor = &executor;
    aiPostResume(std::move(pending));
    return *this;
  }

  bool valid() const { return static_cast<bool>(state_); }
  void cancel() const {
    if (state_) state_->stop.request_stop();
  }
  bool cancelled() const { return state_ && state_->stop.stop_requested(); }
  bool done() const { return state_ && state_->value.has_value(); }
  const std::optional<T>& value() const { return state_->value; }

  // Runs `f` with the value on a later turn once the task has finished; never
  // when the task is destroyed unfinished.
  void then(std::function<void(const T&)> f) const {
    if (!state_->value) return state_->waiters.push_back(std::move(f));
    state_->executor->post([f = std::move(f), state = state_] { f(*state->value); });
  }

  bool operator==(const AiTask& other) const { return state_ == other.state_; }

  // Awaiting an unstarted task starts it on the awaiting task's executor.
  bool await_ready() const noexcept { return false; }
  template <typename P>
  void await_suspend(std::coroutine_handle<P> awaiting) {
    auto& base = static_cast<AiPromiseBase&>(awaiting.promise());
    if (pending_) start(*base.executor, base.guarded ? base.guard.data() : nullptr);
    auto resumer = aiResumerFor(awaiting);
    if (state_->value) return aiPostResume(std::move(resumer));
    state_->waiters.push_back([resumer](const T&) { resumer->resume(); });
  }
  T await_resume() const { return *state_->value; }

 private:
  friend struct AiPromise<T>;
  std::shared_ptr<AiTaskState<T>> state_;
  std::shared_ptr<AiResumer> pending_;  // until started
  void* address_ = nullptr;
};

template <typename T>
AiTask<T> AiPromise<T>::get_return_object() {
  AiTask<T> task;
  auto handle = std::coroutine_handle<AiPromise<T>>::from_promise(*this);
  task.state_ = state;
  task.address_ = handle.address();
  task.pending_ = std::make_shared<AiResumer>(handle, *this);
  return task;
}

// The value of a task that has none to give.
struct AiDone {};

// `co_await aiStopToken()`: the running task's stop token, without suspending.
struct aiStopToken {  // NOLINT(readability-identifier-naming): awaited as a call
  std::stop_token token;
  bool await_ready() const noexcept { return false; }
  template <typename P>
  bool await_suspend(std::coroutine_handle<P> handle) {
    token = static_cast<AiPromiseBase&>(handle.promise()).stop.get_token();
    return false;
  }
  std::stop_token await_resume() const { return token; }
};

// `co_await aiCall<T>(start)`: runs `start(resume)` and suspends until
// `resume(value)` is called, from any thread, at most once.
// Keep it in a named local: g++ 12 destroys a braced temporary awaited in
// place twice.
template <typename T>
struct aiCall {  // NOLINT(readability-identifier-naming): awaited as a call
  explicit aiCall(std::function<void(std::function<void(T)>)> start) : begin(std::move(start)) {}
  std::function<void(std::function<void(T)>)> begin;
  std::shared_ptr<std::optional<T>> slot = std::make_shared<std::optional<T>>();

  bool await_ready() const noexcept { return false; }
  template <typename P>
  void await_suspend(std::coroutine_handle<P> handle) {
    auto resumer = aiResumerFor(handle);
    auto out = slot;
    begin([resumer, out](T value) {
      *out = std::move(value);
      aiPostResume(resumer);
    });
  }
  T await_resume() { return std::move(**slot); }
};

// `co_await aiYield()`: goes on on a later turn.
struct aiYield {  // NOLINT(readability-identifier-naming): awaited as a call
  bool await_ready() const noexcept { return false; }
  template <typename P>
  void await_suspend(std::coroutine_handle<P> handle) {
    aiPostResume(aiResumerFor(handle));
  }
  void await_resume() const noexcept {}
};

}  // namespace nolt_app
