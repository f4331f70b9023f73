/*
 * Runs the entity checks against the catalog before any text is written, so a refused payload is
 * not serialized.
 */
#include "core/ai/encode_payload.h"

#include "core/ai/validate.h"

namespace nolt_ai::wire {

nolt_shared::Result<EncodedPayload, AnalysisError> encode_payload(Payload payload,
                                                                  const nolt_catalog::PublicCatalog& catalog) {
  if (auto ok = validate::validate_entities(payload, catalog); !ok) {
    return nolt_shared::err(ok.error());
  }
  std::string text;
  text.reserve(kInitialCaseTextBytes);
  payload.serialize(text);
  // The length is known only once the text is written; exactly 49,152 bytes still pass.
  if (text.size() > kMaxCaseTextBytes) return nolt_shared::err(AnalysisError::invalid_request());
  return EncodedPayload{std::move(payload), std::move(text)};
}

}  // namespace nolt_ai::wire
