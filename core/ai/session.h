#pragma once

// The persisted AI state and the road of one request through it: prepared
// (its exact body fixed), handed out for sending (the body rebuilt and
// compared, the audit record written), ended by its answer, the user, a
// transport failure or expiry. The core loads the state for every AI call,
// prunes it, runs one operation and saves it; nothing of it stays in memory
// between calls. Not thread-safe: used only on the core's serial queue.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ai/analysis_error.h"
#include "core/ai/case_builder.h"
#include "core/ai/config.h"
#include "core/ai/host_candidates.h"
#include "core/ai/novelty.h"
#include "core/ai/profiles.h"
#include "core/ai/pseudonymizer.h"
#include "core/ai/remote.h"
#include "core/ai/response.h"
#include "core/ai/wire.h"
#include "core/json/json_error.h"
#include "shared/base/result.h"

namespace nolt_ai::session {

inline constexpr std::int64_t kDayMs = 86'400'000;
inline constexpr std::size_t kMaxPending = 16;
inline constexpr std::size_t kMaxAudits = 256;
inline constexpr std::size_t kMaxAssessments = 256;
inline constexpr std::size_t kMaxSeenPairs = 4096;
inline constexpr std::size_t kMaxHostCandidates = 200;
inline constexpr std::uint32_t kMaxCaseCount = 20;
inline constexpr std::int64_t kRequestLifetimeMs = 600'000;
inline constexpr std::int64_t kLeadRequestLifetimeMs = 1'800'000;
inline constexpr std::size_t kMaxBodyBytes = 65536;
inline constexpr std::size_t kMetadataEstimateLimit = 3'145'728;
inline constexpr std::string_view kPromptVersion = "nolt-ai-2.7";
inline constexpr std::string_view kHostKeyPrefix = "host:";
inline constexpr std::size_t kMaxAnswerBytes = 131072;
inline constexpr std::size_t kMaxSeenPairKeyBytes = 512;

template <typename T>
using AiResult = nolt_shared::Result<T, AnalysisError>;
template <typename T>
using ReadResult = nolt_store::json::JsonResult<T>;
using Bytes = std::vector<std::uint8_t>;

enum class Purpose : std::uint8_t { explanation, leads, connection_test };

struct PreparedRequest {
  std::string id;
  Bytes body;
  std::string recipient;
  std::string model_id;
  std::int64_t expires_at = 0;
  std::uint32_t case_count = 0;
  friend bool operator==(const PreparedRequest&, const PreparedRequest&) = default;
};

struct PendingRequest {
  PreparedRequest prepared;
  Purpose purpose = Purpose::explanation;
  std::optional<std::string> finding_id;
  wire::Payload payload;
  std::map<std::string, std::string> originals;
  bool sent = false;
  std::vector<std::string> candidate_keys;
  std::optional<std::string> lead_batch_id;
  std::optional<std::int64_t> source_expires_at;
  std::optional<remote::RemoteJob> remote_job;

  std::string to_json() const;
  static ReadResult<PendingRequest> from_json(std::string_view text);
  friend bool operator==(const PendingRequest&, const PendingRequest&) = default;
};

struct LeadBatch {
  std::string id;
  std::int64_t day = 0;
  friend bool operator==(const LeadBatch&, const LeadBatch&) = default;
};

struct AuditRecord {
  std::string id;
  Bytes body;
  std::string recipient;
  std::int64_t sent_at = 0;
  std::string status;
  std::optional<std::string> error_code;

  std::string to_json() const;
  static ReadResult<AuditRecord> from_json(std::string_view text);
  friend bool operator==(const AuditRecord&, const AuditRecord&) = default;
};

struct StoredAssessment {
  std::string id;
  std::optional<std::string> finding_id;
  Purpose purpose = Purpose::explanation;
  response::Assessment assessment;
  std::string model_id;
  std::optional<std::string> actual_model;
  std::int64_t created_at = 0;
  std::int64_t expires_at = 0;
  std::optional<std::string> feedback;
  std::string prompt_version;
  Bytes redacted_request;
  response::Assessment redacted_assessment;

  std::string to_json() const;
  static ReadResult<StoredAssessment> from_json(std::string_view text);
  friend bool operator==(const StoredAssessment&, const StoredAssessment&) = default;
};

struct Metadata {
  config::Configuration configuration = config::Configuration::defaults();
  std::int64_t budget_day = 0;
  std::uint32_t used_cases = 0;
  std::optional<std::int64_t> last_leads_day;
  std::optional<LeadBatch> lead_batch;
  std::map<std::string, std::int64_t> seen_pairs;
  novelty::NoveltyBaseline novelty;
  std::optional<std::int64_t> network_observations_after;

  std::string to_json() const;
  static ReadResult<Metadata> from_json(std::string_view text);
  friend bool operator==(const Metadata&, const Metadata&) = default;
};

// What a pending request is made from.
struct RequestSource {
  pseudonymizer::PreparedCase prepared_case;
  std::vector<std::string> candidate_keys;
  std::int64_t source_expires_at = 0;
  std::uint32_t case_count = 1;
};

// Returns the chat-completions body for the case text: the model, the fixed
// system prompt, the case as the user message, no streaming and the strict
// answer schema, keys in byte order, compact. Fails like the recipient
// check, and with "ai.invalid_request" above 65,536 bytes.
AiResult<Bytes> chat_request_body(const config::Configuration& configuration, std::string_view case_text);

// The fixed system prompt and the answer schema text, as embedded.
std::string_view system_prompt();
std::string_view response_schema_text();

class LocalState : public case_builder::LeadView {
 public:
  Metadata metadata;
  std::vector<PendingRequest> pending;
  std::vector<AuditRecord> audits;
  std::vector<StoredAssessment> assessments;
  std::vector<host_candidates::HostCandidate> host_candidates;
  profiles::PublicProfileCache profiles;

  // Drops what has run out of time or what AI being off forbids, ages the
  // seen pairs and the novelty baseline, and rolls the budget day. Never
  // fails; a second call with the same time changes nothing.
  void prune(std::int64_t now);

  // Turns one case into a pending request and returns what was prepared.
  // "ai.budget" when there is no room; the errors of the request's making.
  AiResult<PreparedRequest> prepare(RequestSource source, Purpose purpose, std::optional<std::string> finding_id,
                                    std::int64_t now);

  // Rebuilds and re-checks a pending request, marks it sent, writes its audit
  // record and returns it for sending. A failure leaves it pending, unsent.
  AiResult<PreparedRequest> begin_send(std::string_view request_id, std::int64_t now);

  // Removes the request and sets its audit status; never fails.
  void end(std::string_view request_id, std::string_view status, std::optional<std::string_view> error_code);

  // Takes the answer of a sent request: the request is consumed whatever
  // the outcome, the answer's envelope and assessment are checked against
  // the case that was sent, and a plain and a redacted copy are stored. A
  // failure after the request was found marks its audit record "failed".
  AiResult<StoredAssessment> ingest(std::string_view request_id, std::string_view body, std::int64_t now);

  // Rates a stored assessment: "useful" or "false_positive", else
  // "ai.invalid_request"; "ai.expired" for an unknown id.
  AiResult<void> feedback(std::string_view assessment_id, std::string_view value);

  // Returns one stored answer with its case as a compact redacted sample,
  // both checked again; changes nothing.
  AiResult<std::string> export_sample(std::string_view assessment_id) const;

  // Forgets every request, record, answer, candidate, learnt connection and
  // profile; keeps the settings and the day's budget. Connections last seen
  // up to `after` are not learnt again.
  void clear_history(std::optional<std::int64_t> after);

  // Replaces the settings after validating them, cancelling every pending
  // request and dropping what was made under the old ones.
  AiResult<void> configure(config::Configuration configuration);

  // The default service takes no requests from this system: these answer
  // "ai.disabled", "ai.service_unavailable" or "ai.invalid_request" after
  // the upkeep.
  AiResult<void> resume_remote(std::int64_t now);
  AiResult<void> receive_remote(std::int64_t now);
  AiResult<void> remote_transport_failed(std::int64_t now);

  // The sent requests with a live default-service job and the earliest due
  // time among them; empty unless AI is on with the default service.
  struct RemoteSchedule {
    std::vector<std::string> request_ids;
    std::optional<std::int64_t> wake_at;
  };
  RemoteSchedule remote_schedule() const;

  // Turns the day's lead cases into pending requests of one new batch, in
  // source order; all or none. "ai.budget" while a lead was sent today, the
  // day's batch is still open, or the cases or requests do not fit.
  AiResult<std::vector<PreparedRequest>> prepare_lead_batch(std::vector<RequestSource> sources, std::int64_t now);

  // Returns the unsent requests of today's batch, in pending order.
  std::vector<PreparedRequest> resumable_lead_batch() const;

  // Takes host change candidates in, each key at most once while it is
  // remembered, at most 200 held; drops them all while AI is off.
  void observe_host_candidates(std::vector<host_candidates::HostCandidate> candidates, std::int64_t now);

  // Makes a pending request from a source without adding it.
  AiResult<PendingRequest> make_request(const RequestSource& source, Purpose purpose,
                                        std::optional<std::string> finding_id, std::int64_t now,
                                        std::optional<std::string> lead_batch_id) const;

  // LeadView.
  std::optional<std::int64_t> network_observations_after() const override {
    return metadata.network_observations_after;
  }
  bool is_seen_pair(std::string_view key) const override;
  bool is_novelty_candidate(std::string_view key) const override { return metadata.novelty.contains(key); }

  friend bool operator==(const LocalState& a, const LocalState& b) {
    return a.metadata == b.metadata && a.pending == b.pending && a.audits == b.audits &&
           a.assessments == b.assessments && a.host_candidates == b.host_candidates && a.profiles == b.profiles;
  }

 private:
  void remove_pending(std::string_view request_id);
  void prune_profiles(std::int64_t now);
  void prune_pending(std::int64_t now, std::int64_t today);
  void guard_metadata_size();
  AiResult<StoredAssessment> assess(const PendingRequest& request, std::string_view body, std::int64_t now) const;
};

// Sets status and error code of the first audit record with the id.
void set_audit_status(std::vector<AuditRecord>& audits, std::string_view request_id, std::string_view status,
                      std::optional<std::string_view> error_code);

// Returns the day number of a Unix ms time.
constexpr std::int64_t day_of(std::int64_t ms) { return novelty::day_of(ms); }

std::string_view spelling(Purpose p);

}  // namespace nolt_ai::session
