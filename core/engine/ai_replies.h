#pragma once

// The wire forms of the AI state for the three AI roads: the AI status, a
// prepared request, a stored assessment, and the synthetic case of a
// connection test. They read the state and never change it.

#include <cstdint>
#include <string>

#include "core/ai/analysis_error.h"
#include "core/ai/pseudonymizer.h"
#include "core/ai/session.h"
#include "core/interface/core_error.h"
#include "core/interface/reply_codecs.h"
#include "shared/base/result.h"

namespace nolt_core::ai {

// Returns the AI status of the state; "ai.catalog_unavailable" without the
// embedded catalog. A failed installation-id read becomes its error code.
nolt_shared::Result<wire::AiStatus, nolt_ai::AnalysisError> status(
    const nolt_ai::session::LocalState& state, const nolt_shared::Result<std::string, CoreError>& installation_id);

wire::AiPreparedRequest prepared_wire(nolt_ai::session::PreparedRequest prepared,
                                      const nolt_ai::session::LocalState& state);
wire::AiAssessment assessment_wire(const nolt_ai::session::StoredAssessment& stored);

// The case of a connection test: one closed outbound flow to 127.0.0.1:443
// with the nil id, seen at `now`, and nothing else.
nolt_ai::pseudonymizer::CaseInput synthetic_connection_test(std::int64_t now);

}  // namespace nolt_core::ai
