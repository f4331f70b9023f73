#include "core/schema/domain.h"

#include "shared/base/result.h"
