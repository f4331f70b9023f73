#pragma once

// The coordinator's waits on CLOCK_BOOTTIME: each wait has a timer of its
// own, so that a long wait ends on time even when the machine slept through
// part of it. For the GUI thread, which runs the Qt event loop; waits still
// open when the returned function is destroyed end without an answer.

#include "app/ai/ai_coordinator.h"

namespace nolt_app {

// Returns a sleep whose answers are posted to `executor`. Where no timer can
// be made, the executor's continuous deadline stands in.
AiRemoteCollaborators::Sleep aiContinuousSleep(Executor& executor);

}  // namespace nolt_app
