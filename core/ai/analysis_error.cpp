/*
 * Turns an error kind into its fixed code or full text by using the kind's number as an index into
 * one constant table; the returned views point at string literals and stay valid for the whole
 * run.
 */
#include "core/ai/analysis_error.h"

#include <array>

namespace nolt_ai {
namespace {

struct ErrorText {
  std::string_view code;
  std::string_view text;
};

// Rows must follow the order of AnalysisError::Kind, since nothing else links them. Surplus rows
// fail to compile, but a missing one would silently leave empty views at the end.
constexpr std::array<ErrorText, AnalysisError::kKindCount> kTexts = {{
    {"ai.disabled", "ai.disabled: AI analysis is disabled"},
    {"ai.invalid_case", "ai.invalid_case: no bounded supported evidence is available"},
    {"ai.invalid_request", "ai.invalid_request: outbound validation failed"},
    {"ai.invalid_response", "ai.invalid_response: response validation failed"},
    {"ai.catalog_unavailable", "ai.catalog_unavailable: public catalog is unavailable"},
    {"ai.expired", "ai.expired: the local request mapping expired"},
    {"ai.budget", "ai.budget: the daily analysis budget is exhausted"},
    {"ai.service_unavailable", "ai.service_unavailable: the default service is not ready"},
}};

}  // namespace

std::string_view AnalysisError::code() const { return kTexts[static_cast<std::size_t>(kind_)].code; }
std::string_view AnalysisError::message() const { return kTexts[static_cast<std::size_t>(kind_)].text; }

}  // namespace nolt_ai
