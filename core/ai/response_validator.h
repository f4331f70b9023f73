#pragma once

// The check of the model's answer against the case that was sent: shape and
// ranges refuse the answer as a whole; a text or concern that breaks a rule
// is dropped on its own. Nothing of an answer is trusted before it passes.

#include <cstddef>
#include <set>
#include <string>
#include <string_view>

#include "core/ai/analysis_error.h"
#include "core/ai/encode_payload.h"
#include "core/ai/pseudonymizer.h"
#include "core/ai/response.h"
#include "shared/base/result.h"

namespace nolt_ai::response {

inline constexpr std::size_t kMaxContentBytes = 32768;
inline constexpr std::size_t kMaxListItems = 8;
inline constexpr std::size_t kMaxTextChars = 512;
inline constexpr std::size_t kMaxEvidenceRefs = 20;

// True when `text` may stay: 1 to 512 characters, no control character but
// tab and line feed, no link or markup marker, every "<" either an alias the
// case holds or not the start of a tag; then `text` is replaced by its
// restored form (aliases the map holds put back), which must fit 4,096 bytes.
bool check_text(std::string& text, const std::set<std::string, std::less<>>& case_aliases,
                const pseudonymizer::LocalMap& aliases);

// Returns every alias token of the case's entity labels and text attributes.
std::set<std::string, std::less<>> case_alias_set(const wire::Payload& payload);

class ResponseValidator {
 public:
  // Returns the validated assessment of `content` for the case that was sent,
  // with texts restored through `aliases` (empty: aliases stay), or
  // "ai.invalid_response".
  static nolt_shared::Result<Assessment, AnalysisError> validate(std::string_view content,
                                                                 const wire::EncodedPayload& sent,
                                                                 const pseudonymizer::LocalMap& aliases);
};

}  // namespace nolt_ai::response
