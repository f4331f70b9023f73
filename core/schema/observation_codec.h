#pragma once

// Decoding of one encoded nolt.v1.ObservationEnvelope into the validated
// domain record. Pure: no state, no clock, no logging; safe with any bytes.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/schema/domain.h"
#include "core/schema/schema_error.h"
#include "schema/wire_limits.h"
#include "shared/base/ip_address.h"
#include "shared/base/result.h"

namespace nolt_schema {

// Envelopes above this size are refused without being decoded.
inline constexpr std::size_t kMaxObservationBytes = nolt_wire::kMaxMessageBytes;

// Returns the validated observation, or the first failed check's error in
// the fixed check order (too large, decode failure, identifiers, enums,
// addresses, ports, required fields). Never returns a partial record.
nolt_shared::Result<domain::ObservationEnvelope, SchemaError> decode_observation(const std::uint8_t* data,
                                                                                 std::size_t size);
inline nolt_shared::Result<domain::ObservationEnvelope, SchemaError> decode_observation(
    std::span<const std::uint8_t> bytes) {
  return decode_observation(bytes.data(), bytes.size());
}

// The lenient address text rule of observations and inventories: trims
// Unicode white space, cuts at the first "%", then parses strictly. Fails
// with "schema.invalid_ip" carrying the text as received.
nolt_shared::Result<nolt_shared::IpAddress, SchemaError> parse_ip_address(std::string_view text);

}  // namespace nolt_schema
