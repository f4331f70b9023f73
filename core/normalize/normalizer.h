#pragma once

// The last gate between a decoded observation and the pipeline: checks the
// envelope and gives its text, names, codes and lists their canonical form.
// Stateless; any thread may call it, the core calls it from its own.

#include "core/normalize/normalize_error.h"
#include "core/schema/domain.h"
#include "shared/base/result.h"

namespace nolt_normalize {

class Normalizer {
 public:
  // The only schema version this core reads.
  static constexpr std::uint32_t kSchemaVersion = 1;

  // Returns the envelope in canonical form (same id, payload kind and untouched
  // fields), or the first check it fails, in the documented order.
  nolt_shared::Result<nolt_schema::domain::ObservationEnvelope, NormalizeError> normalize(
      nolt_schema::domain::ObservationEnvelope envelope) const;
};

}  // namespace nolt_normalize
