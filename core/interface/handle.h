#pragma once

// The heap object behind a NoltCore handle: the core object and the flag
// that an unexpected failure sets. Only the exports and their tests see it.

#include "core/engine/core.h"

struct NoltCore {
  nolt_core::Core core;
  bool poisoned = false;
};
