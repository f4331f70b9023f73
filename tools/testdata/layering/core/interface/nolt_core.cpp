#include "core/interface/handle.h"
#include "nolt_core.h"
