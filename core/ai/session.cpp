/*
 * Keeps the local state of requests to the provider, from preparation through sending to their
 * end. A request is built from a case and held in pending; begin_send rebuilds and compares it,
 * charges the daily budget if it is a lead, marks it sent and writes an audit record; end removes
 * it and closes that record. Lead requests are made in batches tied to a budget day. Operations
 * that add or send begin with prune, so expired entries are gone and the day counter is current
 * before limits are checked.
 */
#include "core/ai/session.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/ai/encode_payload.h"
#include "core/ai/json_values.h"
#include "core/ai/session_codecs.h"
#include "core/catalog/public_catalog.h"
#include "shared/base/saturating.h"
#include "shared/base/uuid.h"

namespace nolt_ai::embedded {
std::string_view system_prompt_text();
std::string_view response_schema_text();
}  // namespace nolt_ai::embedded

namespace nolt_ai::session {
namespace {

namespace json = nolt_store::json;
using nolt_shared::err;
using nolt_shared::saturating_add;

constexpr std::string_view kStatusSent = "sent";
constexpr std::string_view kStatusCancelled = "cancelled";
constexpr std::string_view kStatusExpired = "expired";
// Weights for guard_metadata_size. A mask entry of 10 bytes counts 6 * 10 + 8 = 68, a seen pair
// with a 10-byte key 6 * 10 + 32 = 92.
constexpr std::size_t kMaskEstimateBytesPerByte = 6;
constexpr std::size_t kMaskEstimateOverhead = 8;
constexpr std::size_t kSeenPairEstimateOverhead = 32;
constexpr std::size_t kHostKeyPrefixBytes = kHostKeyPrefix.size();

json::JsonValue message(std::string_view role, std::string_view content) {
  json::JsonValue m = json::JsonValue::object();
  m.set("content", json::JsonValue::string(std::string(content)));
  m.set("role", json::JsonValue::string(std::string(role)));
  return m;
}

Bytes to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Reaching a time counts as passing it: at now == deadline the job has ended. A bound job's expiry
// can end it sooner.
bool remote_job_ended(const remote::RemoteJob& job, std::int64_t now) {
  if (job.terminal || now >= job.deadline) return true;
  return job.job && now >= job.job->expires_at;
}

}  // namespace

std::string_view spelling(Purpose p) { return json::spelling(p); }

std::string_view system_prompt() { return embedded::system_prompt_text(); }
std::string_view response_schema_text() { return embedded::response_schema_text(); }

// ---- Records.

std::string PendingRequest::to_json() const { return json::write_stored(*this); }
ReadResult<PendingRequest> PendingRequest::from_json(std::string_view text) {
  return json::read_stored<PendingRequest>(text);
}
std::string AuditRecord::to_json() const { return json::write_stored(*this); }
ReadResult<AuditRecord> AuditRecord::from_json(std::string_view text) { return json::read_stored<AuditRecord>(text); }
std::string StoredAssessment::to_json() const { return json::write_stored(*this); }
ReadResult<StoredAssessment> StoredAssessment::from_json(std::string_view text) {
  return json::read_stored<StoredAssessment>(text);
}
std::string Metadata::to_json() const { return json::write_stored(*this); }
ReadResult<Metadata> Metadata::from_json(std::string_view text) { return json::read_stored<Metadata>(text); }

// ---- The request body.

AiResult<Bytes> chat_request_body(const config::Configuration& configuration, std::string_view case_text) {
  // begin_send calls this function again and compares the bytes, so the result must depend on
  // nothing but the configuration, the embedded texts and the case text. A clock value or random
  // identifier in the body would make every send fail.
  if (auto recipient = configuration.recipient(); !recipient) return err(recipient.error());
  auto schema = json_value_from_text(response_schema_text());
  if (!schema) return err(AnalysisError::invalid_request());

  json::JsonValue format = json::JsonValue::object();
  json::JsonValue named = json::JsonValue::object();
  named.set("name", json::JsonValue::string("nolt_assessment"));
  named.set("schema", std::move(*schema));
  named.set("strict", json::JsonValue::boolean(true));
  format.set("json_schema", std::move(named));
  format.set("type", json::JsonValue::string("json_schema"));

  json::JsonValue body = json::JsonValue::object();
  body.set("messages", json::JsonValue::array({message("system", system_prompt()), message("user", case_text)}));
  body.set("model", json::JsonValue::string(configuration.model_id));
  body.set("response_format", std::move(format));
  body.set("stream", json::JsonValue::boolean(false));

  const std::string text = json::write_json_value(body);
  // The limit applies to the finished text, so the system prompt and the schema use up part of it.
  if (text.size() > kMaxBodyBytes) return err(AnalysisError::invalid_request());
  return to_bytes(text);
}

// ---- Audit records and removal.

void set_audit_status(std::vector<AuditRecord>& audits, std::string_view request_id, std::string_view status,
                      std::optional<std::string_view> error_code) {
  // The first record with this identifier is changed, and an unknown identifier changes nothing.
  // Passing no error code clears one set earlier.
  for (auto& a : audits) {
    if (a.id != request_id) continue;
    a.status = std::string(status);
    a.error_code = error_code ? std::optional<std::string>(std::string(*error_code)) : std::nullopt;
    return;
  }
}

void LocalState::remove_pending(std::string_view request_id) {
  // request_id must not view the identifier inside a pending entry: the erase moves and destroys
  // entries while the view is still being compared.
  std::erase_if(pending, [&](const PendingRequest& p) { return p.prepared.id == request_id; });
}

bool LocalState::is_seen_pair(std::string_view key) const {
  return metadata.seen_pairs.find(std::string(key)) != metadata.seen_pairs.end();
}

// ---- Pruning.

void LocalState::prune_profiles(std::int64_t now) {
  const auto& catalog = nolt_catalog::PublicCatalog::bundled();
  auto mask = config::normalize_always_mask(metadata.configuration.always_mask);
  // Without a catalog or a mask that normalizes, the profiles cannot be checked against current
  // rules, so they are cleared rather than kept.
  if (!catalog || !mask) {
    profiles.clear();
    return;
  }
  profiles.retain_current(*catalog, nolt_catalog::AlwaysMask(std::move(*mask)), now);
}

void LocalState::prune_pending(std::int64_t now, std::int64_t today) {
  const bool on = metadata.configuration.enabled;
  // Identifiers are copied out first, because removing entries inside the loop would invalidate
  // its iterators and any view of their strings.
  std::vector<std::string> gone;
  for (const auto& p : pending) {
    bool drop = !on;
    if (!drop) {
      drop = now >= p.prepared.expires_at || (p.remote_job && remote_job_ended(*p.remote_job, now));
    }
    // An unsent lead request lives only as long as its batch: it goes when the day changes or
    // another batch takes its place. One already sent stays until it expires or its remote job
    // ends.
    if (!drop && p.purpose == Purpose::leads && !p.sent) {
      const auto& batch = metadata.lead_batch;
      drop = !batch || batch->day != today || !p.lead_batch_id || *p.lead_batch_id != batch->id;
    }
    if (drop) gone.push_back(p.prepared.id);
  }
  for (const auto& id : gone) {
    remove_pending(id);
    // begin_send is what writes the audit record, so for a request that was never sent there is
    // normally none to update.
    if (on) {
      set_audit_status(audits, id, kStatusExpired, AnalysisError::expired().code());
    } else {
      set_audit_status(audits, id, kStatusCancelled, AnalysisError::disabled().code());
    }
  }
}

// The stored metadata must stay well below its row limit; the mask list is
// the user's and is never shortened, so the oldest seen pairs give way.
void LocalState::guard_metadata_size() {
  std::size_t mask_estimate = 0;
  for (const auto& m : metadata.configuration.always_mask) {
    mask_estimate += kMaskEstimateBytesPerByte * m.size() + kMaskEstimateOverhead;
  }
  std::size_t pairs_estimate = 0;
  for (const auto& [key, t] : metadata.seen_pairs) {
    pairs_estimate += kMaskEstimateBytesPerByte * key.size() + kSeenPairEstimateOverhead;
  }
  // Each step subtracts exactly what the pair added above, so the unsigned estimate cannot wrap.
  // If the mask alone exceeds the limit, the loop ends once no pairs are left.
  while (mask_estimate + pairs_estimate > kMetadataEstimateLimit && !metadata.seen_pairs.empty()) {
    auto oldest = metadata.seen_pairs.begin();
    for (auto it = metadata.seen_pairs.begin(); it != metadata.seen_pairs.end(); ++it) {
      if (it->second < oldest->second) oldest = it;
    }
    pairs_estimate -= kMaskEstimateBytesPerByte * oldest->first.size() + kSeenPairEstimateOverhead;
    metadata.seen_pairs.erase(oldest);
  }
}

// Pending requests are pruned before audits and assessments, and the size guard runs after old
// seen pairs have gone, so that it gives up recent pairs only when age alone did not free enough.
// With the feature disabled, novelty, profiles, host candidates and pending requests are emptied,
// while audits and assessments run out by their own times.
void LocalState::prune(std::int64_t now) {
  const bool on = metadata.configuration.enabled;
  if (on) {
    metadata.novelty.prune(now);
    prune_profiles(now);
  } else {
    metadata.novelty.clear();
    profiles.clear();
  }
  const std::int64_t today = day_of(now);
  prune_pending(now, today);
  std::erase_if(audits, [&](const AuditRecord& a) { return now >= saturating_add(a.sent_at, kDayMs); });
  std::erase_if(assessments, [&](const StoredAssessment& a) { return now >= a.expires_at; });
  if (on) {
    std::erase_if(host_candidates, [&](const host_candidates::HostCandidate& c) {
      return now >= saturating_add(c.observed_at, kDayMs);
    });
  } else {
    host_candidates.clear();
  }
  std::erase_if(metadata.seen_pairs, [&](const auto& e) { return now >= saturating_add(e.second, kDayMs); });
  guard_metadata_size();
  // The budget day only moves forward. If the clock steps back from day 101 to 100, the used count
  // stays and no second budget is granted.
  if (metadata.budget_day < today) {
    metadata.budget_day = today;
    metadata.used_cases = 0;
  }
}

// ---- Preparing, sending, ending.

AiResult<PendingRequest> LocalState::make_request(const RequestSource& source, Purpose purpose,
                                                  std::optional<std::string> finding_id, std::int64_t now,
                                                  std::optional<std::string> lead_batch_id) const {
  // Changes no state: the caller decides whether the result enters pending, so a failure here
  // needs no undoing.
  const auto& configuration = metadata.configuration;
  auto recipient = configuration.recipient();
  if (!recipient) return err(recipient.error());
  if (source.case_count < 1 || source.case_count > kMaxCaseCount) return err(AnalysisError::invalid_case());
  if (now >= source.source_expires_at) return err(AnalysisError::expired());
  const std::int64_t lifetime = purpose == Purpose::leads ? kLeadRequestLifetimeMs : kRequestLifetimeMs;
  // A request never outlives its source. At time 10,000 with a source expiring at 12,000 and a
  // longer lifetime, it expires at 12,000.
  const std::int64_t expires_at = std::min(saturating_add(now, lifetime), source.source_expires_at);
  auto id = nolt_shared::Uuid::new_v4();
  if (!id) return err(AnalysisError::invalid_request());
  auto body = chat_request_body(configuration, source.prepared_case.text);
  if (!body) return err(body.error());

  PendingRequest request;
  // clang-format off
  request.prepared = PreparedRequest{id->to_string(), std::move(*body), std::move(*recipient), configuration.model_id,
                                     expires_at, source.case_count};
  // clang-format on
  request.purpose = purpose;
  request.finding_id = std::move(finding_id);
  // The payload is kept beside the finished body because begin_send encodes it anew to check that
  // body.
  request.payload = source.prepared_case.payload;
  for (const auto& [placeholder, value] : source.prepared_case.local_map.entries()) {
    request.originals.emplace(placeholder, value);
  }
  request.candidate_keys = source.candidate_keys;
  request.lead_batch_id = std::move(lead_batch_id);
  return request;
}

AiResult<PreparedRequest> LocalState::prepare(RequestSource source, Purpose purpose,
                                              std::optional<std::string> finding_id, std::int64_t now) {
  prune(now);
  // A request prepared here carries no candidate keys, so sending it uses up no host candidate or
  // novelty entry.
  source.candidate_keys.clear();
  // A single lead follows the batch path as a batch of one, so the daily limits hold for it too.
  // finding_id is not used on this path.
  if (purpose == Purpose::leads) {
    std::vector<RequestSource> one;
    one.push_back(std::move(source));
    auto batch = prepare_lead_batch(std::move(one), now);
    if (!batch) return err(batch.error());
    if (batch->empty()) return err(AnalysisError::invalid_case());
    return std::move(batch->back());
  }
  const std::size_t p = pending.size();
  // Room for an audit record and an assessment is reserved for each pending request. With 3
  // pending and 5 audits, a new request needs 3 + 1 + 5 = 9 to be within kMaxAudits.
  if (p > kMaxPending - 1 || p + 1 + audits.size() > kMaxAudits || p + 1 + assessments.size() > kMaxAssessments) {
    return err(AnalysisError::budget());
  }
  auto request = make_request(source, purpose, std::move(finding_id), now, std::nullopt);
  if (!request) return err(request.error());
  PreparedRequest prepared = request->prepared;
  pending.push_back(std::move(*request));
  return prepared;
}

AiResult<PreparedRequest> LocalState::begin_send(std::string_view request_id, std::int64_t now) {
  // May remove the very request asked for; the search below then reports it as expired.
  prune(now);
  auto recipient = metadata.configuration.recipient();
  if (!recipient) return err(recipient.error());
  auto found = std::find_if(pending.begin(), pending.end(),
                            [&](const PendingRequest& p) { return p.prepared.id == request_id; });
  if (found == pending.end()) return err(AnalysisError::expired());
  PendingRequest& request = *found;
  const auto& catalog = nolt_catalog::PublicCatalog::bundled();
  if (!catalog) return err(AnalysisError::catalog_unavailable());
  // The body is rebuilt from the stored payload with the current catalog and configuration. If the
  // model, recipient or encoding has changed since preparation, the bytes or recipient differ and
  // the request is refused instead of going out in a form that was not prepared.
  auto encoded = wire::encode_payload(request.payload, *catalog);
  if (!encoded) return err(encoded.error());
  if (request.sent) return err(AnalysisError::invalid_request());
  auto body = chat_request_body(metadata.configuration, encoded->text);
  if (!body) return err(body.error());
  if (*body != request.prepared.body || *recipient != request.prepared.recipient) {
    return err(AnalysisError::invalid_request());
  }
  // Cases are charged on sending, not on preparing. With 4 used, 2 in this request and a limit of
  // 5, the sum 6 is refused and the count stays 4.
  if (request.purpose == Purpose::leads) {
    const auto& batch = metadata.lead_batch;
    const std::uint32_t used = saturating_add(metadata.used_cases, request.prepared.case_count);
    const bool in_batch =
        batch && batch->day == metadata.budget_day && request.lead_batch_id && *request.lead_batch_id == batch->id;
    if (!metadata.configuration.daily_leads_enabled || used > metadata.configuration.daily_case_limit || !in_batch) {
      return err(AnalysisError::budget());
    }
    metadata.used_cases = used;
    // Blocks a further batch for this day, but not the rest of the current one, since sending does
    // not test this field.
    metadata.last_leads_day = metadata.budget_day;
  }
  // No check can refuse the request from here on, so a refused send leaves the budget, candidates
  // and audits as prune left them.
  request.sent = true;
  for (const auto& key : request.candidate_keys) {
    // A key with the host prefix names a host candidate by the identifier after it; any other key
    // belongs to the novelty record.
    if (key.size() >= kHostKeyPrefixBytes && key.starts_with(kHostKeyPrefix)) {
      const std::string_view candidate_id = std::string_view(key).substr(kHostKeyPrefixBytes);
      std::erase_if(host_candidates, [&](const host_candidates::HostCandidate& c) { return c.id == candidate_id; });
    } else {
      metadata.novelty.forget(key);
    }
  }
  audits.push_back(
      AuditRecord{request.prepared.id, request.prepared.body, *recipient, now, std::string(kStatusSent), std::nullopt});
  return request.prepared;
}

AiResult<std::vector<PreparedRequest>> LocalState::prepare_lead_batch(std::vector<RequestSource> sources,
                                                                      std::int64_t now) {
  prune(now);
  if (auto recipient = metadata.configuration.recipient(); !recipient) return err(recipient.error());
  if (sources.empty()) return err(AnalysisError::invalid_case());
  std::uint32_t total = 0;
  for (const auto& source : sources) {
    // A total too large for 32 bits counts as over budget instead of wrapping to a small number
    // that would pass.
    if (__builtin_add_overflow(total, source.case_count, &total)) return err(AnalysisError::budget());
  }
  const auto& c = metadata.configuration;
  const std::size_t n = sources.size();
  const std::size_t p = pending.size();
  // A new batch is refused once a lead was sent on this budget day, and also while unsent requests
  // of the current batch remain. The limits are tested for the batch as a whole, so it is never
  // cut short to fit.
  if (!c.daily_leads_enabled || metadata.last_leads_day == metadata.budget_day || !resumable_lead_batch().empty() ||
      saturating_add(metadata.used_cases, total) > c.daily_case_limit || p + n > kMaxPending ||
      audits.size() + p + n > kMaxAudits || assessments.size() + p + n > kMaxAssessments) {
    return err(AnalysisError::budget());
  }
  auto batch_id = nolt_shared::Uuid::new_v4();
  if (!batch_id) return err(AnalysisError::invalid_request());
  const std::string id = batch_id->to_string();
  // Requests are collected apart from the state. If the third of four fails, the first two are
  // discarded and pending and lead_batch stay as they were.
  std::vector<PendingRequest> made;
  std::vector<PreparedRequest> prepared;
  for (const auto& source : sources) {
    auto request = make_request(source, Purpose::leads, std::nullopt, now, id);
    if (!request) return err(request.error());
    prepared.push_back(request->prepared);
    made.push_back(std::move(*request));
  }
  // The day comes from budget_day, the value that begin_send and resumable_lead_batch compare
  // with.
  metadata.lead_batch = LeadBatch{id, metadata.budget_day};
  for (auto& r : made) pending.push_back(std::move(r));
  return prepared;
}

// Does not prune, so the answer is as current as the last prune. A request without a batch
// identifier compares unequal and is left out.
std::vector<PreparedRequest> LocalState::resumable_lead_batch() const {
  std::vector<PreparedRequest> out;
  const auto& batch = metadata.lead_batch;
  if (!batch || batch->day != metadata.budget_day) return out;
  for (const auto& p : pending) {
    if (!p.sent && p.purpose == Purpose::leads && p.lead_batch_id == batch->id) out.push_back(p.prepared);
  }
  return out;
}

void LocalState::observe_host_candidates(std::vector<host_candidates::HostCandidate> candidates, std::int64_t now) {
  prune(now);
  if (!metadata.configuration.enabled) return;
  for (auto& candidate : candidates) {
    // A full list ends the loop, while an overlong or already seen key skips just that candidate.
    // Of two candidates with the same key in one call, the second is skipped.
    if (host_candidates.size() >= kMaxHostCandidates || metadata.seen_pairs.size() > kMaxSeenPairs - 1) break;
    if (candidate.key.size() > kMaxSeenPairKeyBytes || metadata.seen_pairs.contains(candidate.key)) continue;
    // The key is recorded before the candidate is moved from, as the move may empty it.
    metadata.seen_pairs.emplace(candidate.key, now);
    host_candidates.push_back(std::move(candidate));
  }
  // The new pairs may have pushed the metadata over its estimate, so the guard has to run again. A
  // candidate observed too long ago is dropped here too, though its pair, timed at now, remains.
  prune(now);
}

void LocalState::end(std::string_view request_id, std::string_view status, std::optional<std::string_view> error_code) {
  // request_id is read again after the removal, so it must refer to a string that outlives the
  // pending entry.
  remove_pending(request_id);
  set_audit_status(audits, request_id, status, error_code);
}

}  // namespace nolt_ai::session
