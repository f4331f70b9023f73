/*
 * Holds the operations on state that already exists: rating and exporting stored answers, wiping
 * the history, replacing the settings, and the entry points for the default service. They work
 * directly on the public members of LocalState and save nothing themselves, so the caller has to
 * persist the result. Rating, export, wiping and configuring do not prune first; the remote entry
 * points do, even though they then return an error.
 */
#include <algorithm>
#include <utility>

#include "core/ai/encode_payload.h"
#include "core/ai/response_validator.h"
#include "core/ai/session.h"
#include "core/catalog/public_catalog.h"
#include "core/json/json_value.h"

namespace nolt_ai::session {
namespace {

namespace json = nolt_store::json;
using nolt_shared::err;

constexpr std::string_view kFeedbackValues[] = {"useful", "false_positive"};
constexpr std::uint64_t kSampleSchemaVersion = 1;
constexpr std::string_view kStatusCancelled = "cancelled";

json::JsonValue texts_value(const std::vector<std::string>& texts) {
  json::JsonValue::Array items;
  for (const auto& t : texts) items.push_back(json::JsonValue::string(t));
  return json::JsonValue::array(std::move(items));
}

// Builds the assessment as a JSON tree for the exported sample. The confidence is a float widened
// to double, so 0.85 is carried as roughly 0.85000002.
json::JsonValue assessment_value(const response::Assessment& a) {
  json::JsonValue v = json::JsonValue::object();
  v.set("benign_explanations", texts_value(a.benign_explanations));
  json::JsonValue::Array concerns;
  for (const auto& c : a.concerns) {
    json::JsonValue concern = json::JsonValue::object();
    concern.set("evidence_refs", texts_value(c.evidence_refs));
    concern.set("text", json::JsonValue::string(c.text));
    concerns.push_back(std::move(concern));
  }
  v.set("concerns", json::JsonValue::array(std::move(concerns)));
  v.set("confidence", json::JsonValue::number(static_cast<double>(a.confidence)));
  v.set("verdict", json::JsonValue::string(std::string(response::spelling(a.verdict))));
  v.set("verification_steps", texts_value(a.verification_steps));
  return v;
}

}  // namespace

// The value is checked before the id, so a bad value gives the invalid-request error even for an
// unknown id. A second rating replaces the first.
AiResult<void> LocalState::feedback(std::string_view assessment_id, std::string_view value) {
  if (std::find(std::begin(kFeedbackValues), std::end(kFeedbackValues), value) == std::end(kFeedbackValues)) {
    return err(AnalysisError::invalid_request());
  }
  for (auto& a : assessments) {
    if (a.id != assessment_id) continue;
    a.feedback = std::string(value);
    return {};
  }
  return err(AnalysisError::expired());
}

// Takes only the redacted copies, never the plain assessment, and puts both through the same
// encoder and validator that a fresh answer passes. A stored sample that no longer satisfies the
// bundled catalog is thus refused instead of exported.
AiResult<std::string> LocalState::export_sample(std::string_view assessment_id) const {
  const auto found = std::find_if(assessments.begin(), assessments.end(),
                                  [&](const StoredAssessment& a) { return a.id == assessment_id; });
  if (found == assessments.end()) return err(AnalysisError::expired());
  auto payload = wire::Payload::from_json(std::span<const std::uint8_t>(found->redacted_request));
  if (!payload) return err(AnalysisError::invalid_request());
  const auto& catalog = nolt_catalog::PublicCatalog::bundled();
  if (!catalog) return err(AnalysisError::catalog_unavailable());
  auto encoded = wire::encode_payload(std::move(*payload), *catalog);
  if (!encoded) return err(encoded.error());
  // The validator reads text, so the stored assessment is serialized first. The empty LocalMap
  // gives it no originals to put back for the placeholders.
  std::string answer;
  found->redacted_assessment.serialize(answer);
  auto validated = response::ResponseValidator::validate(answer, *encoded, pseudonymizer::LocalMap{});
  if (!validated) return err(validated.error());

  json::JsonValue sample = json::JsonValue::object();
  sample.set("assessment", assessment_value(*validated));
  sample.set("bundle", encoded->payload.to_json_value());
  sample.set("feedback", found->feedback ? json::JsonValue::string(*found->feedback) : json::JsonValue());
  sample.set("prompt_version", json::JsonValue::string(found->prompt_version));
  sample.set("schema_version", json::JsonValue::unsigned_int(kSampleSchemaVersion));
  return json::write_json_value(sample);
}

// The budget day, the used cases and the last leads day are left alone, so wiping the history does
// not buy further cases for the day.
void LocalState::clear_history(std::optional<std::int64_t> after) {
  pending.clear();
  audits.clear();
  assessments.clear();
  metadata.seen_pairs.clear();
  metadata.novelty.clear();
  if (after) {
    // The bound only moves forward and is never negative: with 100 stored, an `after` of 40 keeps
    // 100 and 250 gives 250; with nothing stored, -5 gives 0.
    metadata.network_observations_after =
        std::max({*after, metadata.network_observations_after.value_or(0), std::int64_t{0}});
  } else {
    metadata.network_observations_after.reset();
  }
  host_candidates.clear();
  profiles.clear();
}

// Validation comes before any change, so a refused configuration leaves the requests, the audit
// records and the old settings as they were.
AiResult<void> LocalState::configure(config::Configuration configuration) {
  auto validated = config::Configuration::validated(std::move(configuration));
  if (!validated) return err(validated.error());
  // The ids are copied first because remove_pending changes the vector that the loop would
  // otherwise be walking.
  std::vector<std::string> ids;
  for (const auto& p : pending) ids.push_back(p.prepared.id);
  for (const auto& id : ids) {
    remove_pending(id);
    set_audit_status(audits, id, kStatusCancelled, std::nullopt);
  }
  metadata.configuration = std::move(*validated);
  profiles.clear();
  metadata.lead_batch.reset();
  // Switching AI off also drops the host candidates and the novelty baseline; with AI on, both
  // outlive a change of settings.
  if (!metadata.configuration.enabled) {
    host_candidates.clear();
    metadata.novelty.clear();
  }
  return {};
}

AiResult<void> LocalState::resume_remote(std::int64_t now) {
  prune(now);
  if (!metadata.configuration.enabled) return err(AnalysisError::disabled());
  if (metadata.configuration.provider == config::Provider::nolt) return err(AnalysisError::service_unavailable());
  return err(AnalysisError::invalid_request());
}

AiResult<void> LocalState::receive_remote(std::int64_t now) { return resume_remote(now); }
AiResult<void> LocalState::remote_transport_failed(std::int64_t now) { return resume_remote(now); }

LocalState::RemoteSchedule LocalState::remote_schedule() const {
  RemoteSchedule schedule;
  const auto& c = metadata.configuration;
  if (!c.enabled || c.provider != config::Provider::nolt) return schedule;
  for (const auto& p : pending) {
    // Unsent requests, requests without a job and finished jobs need no waking. Of the rest the
    // earliest due time wins: 900 and 400 give 400.
    if (!p.sent || !p.remote_job || p.remote_job->terminal) continue;
    schedule.request_ids.push_back(p.prepared.id);
    const std::int64_t due = p.remote_job->due_at();
    schedule.wake_at = schedule.wake_at ? std::min(*schedule.wake_at, due) : due;
  }
  return schedule;
}

}  // namespace nolt_ai::session
