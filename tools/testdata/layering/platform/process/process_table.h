#pragma once

#include "platform/log/log.h"
#include "shared/base/result.h"
