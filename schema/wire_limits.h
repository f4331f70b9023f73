#pragma once

// The size every receiver allows a message before it decodes it, and the
// nesting limit of every decode. Bounds belong to the boundary that enforces
// them; they are named here once so that both ends of a boundary agree.

#include <cstddef>

namespace nolt_wire {

// Observation envelopes, captured flow events, file-event batches, enforcement
// reports and enforcement policies (and the stored policy file).
inline constexpr std::size_t kMaxMessageBytes = 1 << 20;
// nolt.macos.v1.EnforcementControl.
inline constexpr std::size_t kMaxEnforcementControlBytes = 256;
// The four update requests of the core C interface.
inline constexpr std::size_t kMaxUpdateRequestBytes = 4096;
// AI command, prepare request and ingest response.
inline constexpr std::size_t kMaxAiInputBytes = 524288;
// nolt.macos.v1.BinaryFingerprintRequest.
inline constexpr std::size_t kMaxFingerprintRequestBytes = 2 << 20;
// nolt.macos.v1.BinaryFingerprintReply.
inline constexpr std::size_t kMaxFingerprintReplyBytes = 64 << 10;

// Message levels a decode may nest; deeper input fails however short it is.
inline constexpr int kMaxNestingDepth = 100;

}  // namespace nolt_wire
