/*
 * Pins the texts of the AI errors and their transfer into the core's error, so that a reordered
 * table or a changed wording fails here.
 */
#include "core/ai/analysis_error.h"

#include <gtest/gtest.h>

#include "core/interface/core_error.h"

namespace nolt_ai {
namespace {

TEST(AnalysisError, EachValueHasItsFixedText) {
  struct Case {
    AnalysisError error;
    const char* text;
  };
  const Case cases[] = {
      {AnalysisError::disabled(), "ai.disabled: AI analysis is disabled"},
      {AnalysisError::invalid_case(), "ai.invalid_case: no bounded supported evidence is available"},
      {AnalysisError::invalid_request(), "ai.invalid_request: outbound validation failed"},
      {AnalysisError::invalid_response(), "ai.invalid_response: response validation failed"},
      {AnalysisError::catalog_unavailable(), "ai.catalog_unavailable: public catalog is unavailable"},
      {AnalysisError::expired(), "ai.expired: the local request mapping expired"},
      {AnalysisError::budget(), "ai.budget: the daily analysis budget is exhausted"},
      {AnalysisError::service_unavailable(), "ai.service_unavailable: the default service is not ready"},
  };
  // The error is just its one-byte kind, cheap to pass by value; an added field would break this.
  static_assert(sizeof(AnalysisError) == 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.message(), c.text);
    const std::string_view text = c.error.message();
    // Code and message are stored separately, so this checks that the part before the first ": "
    // agrees with the code.
    EXPECT_EQ(text.substr(0, text.find(": ")), c.error.code());
    EXPECT_EQ(AnalysisError(c.error.kind()), c.error);
  }
  // Counts the bytes independently of the strings above: 11 for the code, 2 for the separator and
  // 23 for the sentence make 36.
  EXPECT_EQ(AnalysisError::disabled().message().size(), 36u);
  EXPECT_EQ(AnalysisError::invalid_case().message().size(), 59u);
  EXPECT_NE(AnalysisError::budget(), AnalysisError::expired());
}

TEST(AnalysisError, TheCoreErrorKeepsTheCodeAndTheWholeText) {
  const auto e = nolt_core::CoreError::analysis(AnalysisError::budget());
  EXPECT_EQ(e.code, "ai.budget");
  EXPECT_EQ(e.message, "ai.budget: the daily analysis budget is exhausted");
}

}  // namespace
}  // namespace nolt_ai
