/*
 * Turns the raw answer to a sent request into a stored assessment. ingest prunes, takes the
 * request out of the pending list and hands it to assess, which changes no state; ingest then
 * records the outcome in the audit list and keeps the result. The answer passes from the size
 * limit through the JSON parser and the envelope check to the validator, and the first step that
 * fails decides the error.
 */
#include <algorithm>
#include <utility>

#include "core/ai/encode_payload.h"
#include "core/ai/json_values.h"
#include "core/ai/response_validator.h"
#include "core/ai/session.h"
#include "core/catalog/public_catalog.h"
#include "shared/base/saturating.h"

namespace nolt_ai::session {
namespace {

namespace json = nolt_store::json;
using nolt_shared::err;

constexpr std::string_view kStatusCompleted = "completed";
constexpr std::string_view kStatusFailed = "failed";

// Returns null both for a missing key and for a value that is no object, so callers can chain
// lookups. The pointer points into `v` and is valid only while `v` lives unchanged.
const json::JsonValue* member(const json::JsonValue& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  const auto& object = v.as_object();
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &found->second;
}

bool is_string(const json::JsonValue* v, std::string_view text) {
  return v != nullptr && v->is_string() && v->as_string() == text;
}

bool absent_or_null(const json::JsonValue* v) { return v == nullptr || v->is_null(); }

// Returns the assistant's message content of a one-choice, finished answer
// without tool calls or refusal; none for anything else.
std::optional<std::string> envelope_content(const json::JsonValue& answer) {
  const json::JsonValue* choices = member(answer, "choices");
  if (choices == nullptr || !choices->is_array() || choices->as_array().size() != 1) return std::nullopt;
  const json::JsonValue& choice = choices->as_array().front();
  // Any other reason, such as "length" for an answer cut off at the token limit, is refused before
  // its content is looked at.
  if (!is_string(member(choice, "finish_reason"), "stop")) return std::nullopt;
  const json::JsonValue* message = member(choice, "message");
  if (message == nullptr || !is_string(member(*message, "role"), "assistant")) return std::nullopt;
  // Only a missing key or null passes; even an empty tool_calls array rejects the answer.
  for (const std::string_view key : {"tool_calls", "function_call", "refusal"}) {
    if (!absent_or_null(member(*message, key))) return std::nullopt;
  }
  const json::JsonValue* content = member(*message, "content");
  if (content == nullptr || !content->is_string()) return std::nullopt;
  return content->as_string();
}

}  // namespace

AiResult<StoredAssessment> LocalState::assess(const PendingRequest& request, std::string_view body,
                                              std::int64_t now) const {
  // Answers are taken here only for the byos provider and for requests without a remote job. A
  // body of exactly 131072 bytes is still accepted.
  if (!request.sent || request.remote_job || body.size() > kMaxAnswerBytes ||
      metadata.configuration.provider != config::Provider::byos) {
    return err(AnalysisError::invalid_response());
  }
  auto answer = json_value_from_text(body);
  if (!answer) return err(AnalysisError::invalid_response());
  auto content = envelope_content(*answer);
  if (!content) return err(AnalysisError::invalid_response());
  const auto& catalog = nolt_catalog::PublicCatalog::bundled();
  if (!catalog) return err(AnalysisError::catalog_unavailable());
  // The payload is encoded again because the validator needs the encoded case, and its text is
  // stored below as the redacted request.
  auto sent = wire::encode_payload(request.payload, *catalog);
  if (!sent) return err(sent.error());
  // The same content is validated twice: with an empty map for the copy that may be exported, then
  // with the request's originals for the copy shown locally.
  auto redacted = response::ResponseValidator::validate(*content, *sent, pseudonymizer::LocalMap{});
  if (!redacted) return err(redacted.error());
  auto plain = response::ResponseValidator::validate(*content, *sent, pseudonymizer::LocalMap(request.originals));
  if (!plain) return err(plain.error());

  StoredAssessment stored;
  stored.id = request.prepared.id;
  stored.finding_id = request.finding_id;
  stored.purpose = request.purpose;
  stored.assessment = std::move(*plain);
  stored.model_id = request.prepared.model_id;
  stored.created_at = now;
  // Near the upper end of the 64-bit range the sum stays at the maximum instead of overflowing
  // into the past.
  stored.expires_at = nolt_shared::saturating_add(now, kDayMs);
  stored.prompt_version = std::string(kPromptVersion);
  stored.redacted_request = Bytes(sent->text.begin(), sent->text.end());
  stored.redacted_assessment = std::move(*redacted);
  return stored;
}

// Pruning first means an answer to a request that has run out of time finds no entry and gives the
// expired error.
AiResult<StoredAssessment> LocalState::ingest(std::string_view request_id, std::string_view body, std::int64_t now) {
  prune(now);
  if (!metadata.configuration.enabled) return err(AnalysisError::disabled());
  auto found = std::find_if(pending.begin(), pending.end(),
                            [&](const PendingRequest& p) { return p.prepared.id == request_id; });
  if (found == pending.end()) return err(AnalysisError::expired());
  // The request is moved out before the erase invalidates `found`. request_id is used again
  // afterwards for the audit record, so it must not be a view of the pending entry's own id.
  const PendingRequest request = std::move(*found);
  pending.erase(found);
  auto stored = assess(request, body, now);
  if (!stored) {
    set_audit_status(audits, request_id, kStatusFailed, stored.error().code());
    return err(stored.error());
  }
  set_audit_status(audits, request_id, kStatusCompleted, std::nullopt);
  assessments.push_back(*stored);
  return std::move(*stored);
}

}  // namespace nolt_ai::session
