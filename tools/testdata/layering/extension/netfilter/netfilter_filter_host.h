#pragma once

#include "extension/attribution/flow_attribution.h"
#include "extension/netfilter/flow_key.h"
