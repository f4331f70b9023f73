#include "app/model/row.h"
#include "nolt_core.h"
#include "platform/log/log.h"
