#pragma once

#include "shared/base/result.h"
