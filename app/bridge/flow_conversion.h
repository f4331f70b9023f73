#pragma once

// A connection on its way to the core: a captured flow event of the network
// filter becomes the application's NetworkFlow, and a NetworkFlow becomes one
// observation envelope for the core's ingest. Pure functions of values.

#include <cstdint>
#include <optional>

#include "app/model/application_identity.h"
#include "app/model/network_flow.h"
#include "app/model/unix_time.h"
#include "nolt/macos/v1/macos.pb.h"
#include "nolt/v1/observation.pb.h"
#include "shared/base/uuid.h"

namespace nolt_app {

// The collector version every envelope made here carries.
inline constexpr const char* kNetworkCollectorVersion = "macos-ne/0.1.0";

// Returns the flow of a captured event, or nothing when the event's
// identifier is not a UUID.
std::optional<NetworkFlow> networkFlowFromCapturedEvent(const nolt::macos::v1::CapturedFlowEvent& event,
                                                        const SharedIdentity& application);

// Returns the envelope of the flow with the given observation identifier and
// monotonic clock reading.
nolt::v1::ObservationEnvelope observationEnvelope(const NetworkFlow& flow, const nolt_shared::Uuid& observationID,
                                                  std::uint64_t monotonicTimeNs);
// As above with a fresh random identifier and the current CLOCK_MONOTONIC.
nolt::v1::ObservationEnvelope observationEnvelope(const NetworkFlow& flow);
// As above, into `envelope` (cleared first), so that one kept envelope's
// messages and texts serve every flow.
void fillObservationEnvelope(const NetworkFlow& flow, nolt::v1::ObservationEnvelope& envelope);

// The number of an autonomous-system text: its Unicode numeric characters,
// which must all be ASCII digits, read as an unsigned 64-bit number; nothing
// when none remain, another numeric character is kept or the number overflows.
std::optional<std::uint64_t> autonomousSystemNumberFromText(std::string_view text);

}  // namespace nolt_app
