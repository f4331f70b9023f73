#pragma once

// The one gate through which a case becomes text that may leave the machine:
// the outbound checks, then the compact writer, then the 49,152-byte cap.
// Every road that sends, checks or exports a case encodes it again here.

#include <cstddef>
#include <string>

#include "core/ai/analysis_error.h"
#include "core/ai/wire.h"
#include "core/catalog/public_catalog.h"
#include "shared/base/result.h"

namespace nolt_ai::wire {

inline constexpr std::size_t kMaxCaseTextBytes = 49152;
// The first reservation of the case text.
inline constexpr std::size_t kInitialCaseTextBytes = 128;

// A payload that passed the gate, with its text.
struct EncodedPayload {
  Payload payload;
  std::string text;
};

// Returns the payload (moved in) with its compact text, or invalid_request
// when a check fails or the text is longer than kMaxCaseTextBytes.
nolt_shared::Result<EncodedPayload, AnalysisError> encode_payload(Payload payload,
                                                                  const nolt_catalog::PublicCatalog& catalog);

}  // namespace nolt_ai::wire
