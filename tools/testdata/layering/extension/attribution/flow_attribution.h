#pragma once

#include "extension/netfilter/flow_key.h"
#include "platform/process/process_table.h"
