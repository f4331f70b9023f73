#pragma once

// The AI client's waits, on a clock that counts through sleep: the job pump
// waits for the core's wake time, the leads scheduler for its next pass. For
// the GUI thread, which runs the Qt event loop.

#include <functional>
#include <stop_token>

#include "app/ai/ai_task.h"
#include "app/bridge/executor.h"

namespace nolt_app {

// Waits `seconds`; `done(false)` when `stop` is requested first.
using AiSleep = std::function<void(double seconds, std::stop_token stop, std::function<void(bool elapsed)> done)>;

// Returns a sleep on CLOCK_BOOTTIME whose answers are posted to `executor`:
// each wait has a timer of its own, so that a long wait ends on time even when
// the machine slept through part of it. Where no timer can be made, the
// executor's continuous deadline stands in. Waits still open when the
// returned function is destroyed end without an answer.
AiSleep aiContinuousSleep(Executor& executor);

// Returns a sleep on the executor's continuous deadline; a stop ends a wait
// at once.
AiSleep aiExecutorSleep(Executor& executor);

// Waits `seconds` with `sleep`, which must outlive the wait, until the
// awaiting task is stopped; answers false when stopped first.
AiTask<bool> aiWait(const AiSleep& sleep, double seconds);

}  // namespace nolt_app
