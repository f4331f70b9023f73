#pragma once

// The file-flow correlation pass of each risk evaluation: one timeline per
// process that has a flow, and each flow matched against its process's file
// events of the correlation window. Reads its inputs, changes nothing.

#include <optional>
#include <span>
#include <vector>

#include "core/correlation/event_correlator.h"
#include "core/schema/domain.h"

namespace nolt_core {

// Returns at most one correlation per flow, in the order of the flows.
std::vector<nolt_schema::domain::FileFlowCorrelation> correlate_file_activity(
    const nolt_correlation::EventCorrelator& correlator, std::span<const nolt_schema::domain::NetworkFlow> flows);

}  // namespace nolt_core
