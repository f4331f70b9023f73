// The three AI roads. Each runs one frame: load the AI state, run the
// operation, save the state whatever the outcome, then answer the operation's
// error or its reply with the status of the state as saved.

#include <algorithm>
#include <limits>
#include <utility>
#include <variant>

#include "core/ai/config.h"
#include "core/ai/pseudonymizer.h"
#include "core/catalog/always_mask.h"
#include "core/catalog/public_catalog.h"
#include "core/engine/ai_replies.h"
#include "core/engine/core.h"
#include "shared/base/saturating.h"

namespace nolt_core {
namespace {

using nolt_ai::AnalysisError;
using nolt_ai::session::LocalState;
using nolt_ai::session::Purpose;
using nolt_shared::err;

// One day: 24 * 60 * 60 * 1000 milliseconds.
constexpr std::int64_t kFindingWindowMs = 86'400'000;
constexpr std::int64_t kFindingPage = 10'000;
constexpr std::size_t kMaxExplanationFlows = 8;
constexpr std::int64_t kExplanationSourceMs = 86'400'000;
constexpr std::int64_t kConnectionTestSourceMs = 120'000;
constexpr std::uint32_t kOneCase = 1;

CoreError ai_error(AnalysisError e) { return CoreError::analysis(e); }

// Turns an analysis error into a core error and moves a value through unchanged, so callers can
// return the error as it is. Results without a value go through nothing() instead.
template <typename T>
CoreResult<T> from_ai(nolt_shared::Result<T, AnalysisError> r) {
  if (!r) return err(ai_error(r.error()));
  return std::move(*r);
}

using Reply = wire::AiReply;

CoreResult<Reply> invalid_request() { return err(ai_error(AnalysisError::invalid_request())); }

CoreResult<Reply> with_prepared(nolt_shared::Result<nolt_ai::session::PreparedRequest, AnalysisError> prepared,
                                const LocalState& state) {
  if (!prepared) return err(ai_error(prepared.error()));
  Reply reply;
  reply.prepared = ai::prepared_wire(std::move(*prepared), state);
  return reply;
}

// Answers success with an empty reply, because ai_frame adds the status afterwards.
CoreResult<Reply> nothing(nolt_shared::Result<void, AnalysisError> r) {
  if (!r) return err(ai_error(r.error()));
  return Reply{};
}

// Only the provider is checked here, as it has to map to an enumerator. The other fields are
// copied as given and left to the state's configure call.
nolt_shared::Result<nolt_ai::config::Configuration, AnalysisError> configuration_of(const wire::AiConfiguration& w) {
  nolt_ai::config::Configuration c;
  if (w.provider == wire::kAiProviderNolt) {
    c.provider = nolt_ai::config::Provider::nolt;
  } else if (w.provider == wire::kAiProviderByos) {
    c.provider = nolt_ai::config::Provider::byos;
  } else {
    return err(AnalysisError::invalid_request());
  }
  c.enabled = w.enabled;
  c.endpoint = w.endpoint;
  c.model_id = w.model_id;
  c.daily_case_limit = w.daily_case_limit;
  c.always_mask = w.always_mask;
  c.daily_leads_enabled = w.daily_leads_enabled;
  return c;
}

}  // namespace

// The operation works on a loaded copy of the state, so its changes last only through the save
// below. leave_unsaved is a reference because the operation may set it while it runs; a copy taken
// at the call would still hold the old value.
template <typename Operation>
CoreResult<wire::AiReply> Core::ai_frame(Operation&& operation, const bool& leave_unsaved) {
  auto loaded = store_.load_ai_state();
  if (!loaded) return err(CoreError::store(loaded.error()));
  LocalState state = std::move(*loaded);
  CoreResult<Reply> outcome = operation(state);
  // This way out skips the status as well as the save, so it suits an operation that ended in an
  // error.
  if (leave_unsaved) return outcome;
  // Saving comes before the outcome is looked at, so pruning and other changes survive a failed
  // operation. If the save itself fails, its error replaces the operation's outcome.
  if (auto saved = store_.save_ai_state(state); !saved) return err(CoreError::store(saved.error()));
  if (!outcome) return outcome;
  // Built after the save, so the status shows the state as stored.
  auto id = store_.installation_id();
  // A failed identity read is carried into the status as a value and does not end the frame.
  nolt_shared::Result<std::string, CoreError> identity =
      id ? nolt_shared::Result<std::string, CoreError>(std::move(*id))
         : nolt_shared::Result<std::string, CoreError>(err(CoreError::installation_identity(id.error())));
  auto status = ai::status(state, identity);
  if (!status) return err(ai_error(status.error()));
  outcome->status = std::move(*status);
  return outcome;
}

// Returns the latest of now, the stored flow ages and the last sightings in flows_, so the result
// is never earlier than now. With now at 1000, a stored age of 1500 and a live flow last seen at
// 1200, it returns 1500. A failed read of the ages is an error, not a fallback to now.
CoreResult<std::int64_t> Core::clearing_time(std::int64_t now) {
  auto ages = store_.flow_ages();
  if (!ages) return err(CoreError::store(ages.error()));
  std::int64_t t = now;
  for (const auto& age : *ages) t = std::max(t, age.unix_ms);
  for (const auto& flow : flows_.iter()) t = std::max(t, flow.last_seen_unix_ms);
  return t;
}

CoreResult<wire::AiReply> Core::ai_command(const wire::AiCommand& command, std::int64_t now) {
  return ai_frame([&](LocalState& state) -> CoreResult<Reply> {
    // Runs ahead of every command, so each one works on a state already pruned to now, even a
    // command that is then refused.
    state.prune(now);
    return std::visit(
        [&](const auto& member) -> CoreResult<Reply> {
          using M = std::decay_t<decltype(member)>;
          // The variant holds no command, which is refused like a flag command whose value is
          // false.
          if constexpr (std::is_same_v<M, std::monostate>) {
            return invalid_request();
          } else if constexpr (std::is_same_v<M, wire::StatusCommand>) {
            // Nothing to do beyond checking the flag: the frame attaches the status to the empty
            // reply.
            return member.value ? CoreResult<Reply>(Reply{}) : invalid_request();
          } else if constexpr (std::is_same_v<M, wire::AiConfiguration>) {
            auto configuration = configuration_of(member);
            if (!configuration) return err(ai_error(configuration.error()));
            return nothing(state.configure(std::move(*configuration)));
          } else if constexpr (std::is_same_v<M, wire::BeginSendCommand>) {
            return with_prepared(state.begin_send(member.request_id, now), state);
          } else if constexpr (std::is_same_v<M, wire::CancelCommand>) {
            // The reply is the same whatever this call finds under the id. A cancel records no
            // error code, while a failed send below passes one.
            state.end(member.request_id, "cancelled", std::nullopt);
            return Reply{};
          } else if constexpr (std::is_same_v<M, wire::FailedCommand>) {
            state.end(member.request_id, "failed", "ai.transport");
            return Reply{};
          } else if constexpr (std::is_same_v<M, wire::ClearHistoryCommand>) {
            if (!member.value) return invalid_request();
            // Worked out before the history is touched, so a failed read of the flow ages leaves
            // it uncleared.
            auto after = clearing_time(now);
            if (!after) return err(std::move(after.error()));
            state.clear_history(*after);
            return Reply{};
          } else if constexpr (std::is_same_v<M, wire::AiFeedback>) {
            return nothing(state.feedback(member.assessment_id, member.value));
          } else if constexpr (std::is_same_v<M, wire::ExportSampleCommand>) {
            auto sample = state.export_sample(member.assessment_id);
            if (!sample) return err(ai_error(sample.error()));
            Reply reply;
            reply.exported_sample = wire::Bytes(sample->begin(), sample->end());
            return reply;
          } else if constexpr (std::is_same_v<M, wire::ResumeRemoteCommand>) {
            if (!member.value) return invalid_request();
            return nothing(state.resume_remote(now));
          } else if constexpr (std::is_same_v<M, wire::AiRemoteResponse>) {
            return nothing(state.receive_remote(now));
          } else {
            // Catches whichever alternative has no branch above. A new command type added to the
            // variant would compile and land here, so give it its own branch first.
            return nothing(state.remote_transport_failed(now));
          }
        },
        command.command);
  });
}

CoreResult<wire::AiReply> Core::ai_ingest_response(std::string_view request_id, std::span<const std::uint8_t> response,
                                                   std::int64_t now) {
  return ai_frame([&](LocalState& state) -> CoreResult<Reply> {
    // Views the bytes without copying them, so the response buffer must stay alive during the
    // call. The explicit length keeps zero bytes in the body from cutting it short.
    const std::string_view body(reinterpret_cast<const char*>(response.data()), response.size());
    auto stored = state.ingest(request_id, body, now);
    if (!stored) return err(ai_error(stored.error()));
    Reply reply;
    reply.assessment = ai::assessment_wire(*stored);
    return reply;
  });
}

CoreResult<std::vector<nolt_schema::domain::SecurityFinding>> Core::ai_recent_findings(std::int64_t now) {
  // Saturates so that a very small now cannot overflow when the window is taken off.
  auto findings = store_.recent_findings(nolt_shared::saturating_sub(now, kFindingWindowMs), kFindingPage);
  if (!findings) return err(CoreError::store(findings.error()));
  return std::move(*findings);
}

// Looks for a stored explanation that can be answered instead of preparing a new request. It must
// belong to this finding, be no older than its detection, and match the current model, prompt
// version and recipient. An unknown finding or no match gives an empty optional; only a failed
// read is an error. The result is a copy, so it does not depend on the state afterwards.
CoreResult<std::optional<nolt_ai::session::StoredAssessment>> Core::reusable_explanation(const LocalState& state,
                                                                                         const std::string& finding_id,
                                                                                         const std::string& recipient,
                                                                                         std::int64_t now) {
  auto findings = ai_recent_findings(now);
  if (!findings) return err(std::move(findings.error()));
  const auto found =
      std::find_if(findings->begin(), findings->end(), [&](const auto& f) { return f.id == finding_id; });
  if (found == findings->end()) return std::optional<nolt_ai::session::StoredAssessment>();
  // An assessment does not carry its recipient here, so it is looked up in the audit with the same
  // id. Without such an audit the assessment is not reused.
  const auto sent_to_recipient = [&](const std::string& id) {
    return std::any_of(state.audits.begin(), state.audits.end(),
                       [&](const auto& audit) { return audit.id == id && audit.recipient == recipient; });
  };
  const nolt_ai::session::StoredAssessment* chosen = nullptr;
  for (const auto& stored : state.assessments) {
    if (stored.purpose != Purpose::explanation || stored.finding_id != finding_id) continue;
    // An explanation made before the finding's detection time is passed over: with detection at
    // 2000, one created at 1500 is skipped and one created at 2000 still counts.
    if (stored.created_at < found->detected_at_unix_ms) continue;
    if (stored.model_id != state.metadata.configuration.model_id) continue;
    if (stored.prompt_version != nolt_ai::session::kPromptVersion || !sent_to_recipient(stored.id)) continue;
    // The newest wins; of equal times, the later one stored.
    if (chosen == nullptr || stored.created_at >= chosen->created_at) chosen = &stored;
  }
  if (chosen == nullptr) return std::optional<nolt_ai::session::StoredAssessment>();
  return std::optional(*chosen);
}

CoreResult<nolt_ai::pseudonymizer::CaseInput> Core::explanation_case(const std::string& finding_id, std::int64_t now,
                                                                     std::int64_t& source_expires_at) {
  // Comes before the findings and flows_ are read, so the case is built from what the refresh
  // leaves behind.
  if (auto refreshed = refresh_for_snapshot(now); !refreshed) return err(std::move(refreshed.error()));
  auto findings = ai_recent_findings(now);
  if (!findings) return err(std::move(findings.error()));
  const auto found =
      std::find_if(findings->begin(), findings->end(), [&](const auto& f) { return f.id == finding_id; });
  if (found == findings->end()) return err(ai_error(AnalysisError::invalid_case()));
  nolt_ai::pseudonymizer::CaseInput input;
  for (auto& flow : flows_.snapshot()) {
    // Takes the first matches in snapshot order. Of 12 related flows still present, 8 are used;
    // related flows no longer in flows_ are left out without an error, so the list can be empty.
    if (input.flows.size() >= kMaxExplanationFlows) break;
    if (std::find(found->related_flow_ids.begin(), found->related_flow_ids.end(), flow.id) !=
        found->related_flow_ids.end()) {
      input.flows.push_back(std::move(flow));
    }
  }
  // Counted from the detection, not from now: a finding detected 23 hours ago leaves one hour.
  source_expires_at = nolt_shared::saturating_add(found->detected_at_unix_ms, kExplanationSourceMs);
  input.findings.push_back(*found);
  input.mode = nolt_ai::wire::CaseKind::explain;
  return input;
}

CoreResult<wire::AiReply> Core::ai_prepare_request(const wire::AiPrepareRequest& request, std::int64_t now) {
  // A failed read of the findings for the reuse lookup leaves the state as
  // it was stored: nothing of this call is saved.
  bool leave_unsaved = false;
  return ai_frame(
      [&](LocalState& state) -> CoreResult<Reply> {
        state.prune(now);
        // Leads branch off before the recipient is worked out, so a recipient error below does not
        // affect them.
        if (request.purpose == wire::kAiPurposeLeads) return prepare_leads(state, now);
        auto recipient = from_ai(state.metadata.configuration.recipient());
        // A recipient error is held back here and only skips the reuse lookup; it is returned
        // right after this block.
        if (recipient && request.purpose == wire::kAiPurposeExplanation && request.finding_id) {
          auto reused = reusable_explanation(state, *request.finding_id, *recipient, now);
          if (!reused) {
            leave_unsaved = true;
            return err(std::move(reused.error()));
          }
          // Answers with the stored assessment and prepares nothing, so the reply has no prepared
          // request.
          if (*reused) {
            Reply reply;
            reply.assessment = ai::assessment_wire(**reused);
            return reply;
          }
        }
        if (!recipient) return err(std::move(recipient.error()));
        const auto& catalog = nolt_catalog::PublicCatalog::bundled();
        if (!catalog) return err(ai_error(AnalysisError::catalog_unavailable()));
        auto entries = from_ai(nolt_ai::config::normalize_always_mask(state.metadata.configuration.always_mask));
        if (!entries) return err(std::move(entries.error()));
        const nolt_catalog::AlwaysMask mask(std::move(*entries));

        nolt_ai::pseudonymizer::CaseInput input;
        std::int64_t source_expires_at = 0;
        Purpose purpose = Purpose::connection_test;
        std::optional<std::string> finding_id;
        if (request.purpose == wire::kAiPurposeConnectionTest) {
          input = ai::synthetic_connection_test(now);
          source_expires_at = nolt_shared::saturating_add(now, kConnectionTestSourceMs);
        } else if (request.purpose == wire::kAiPurposeExplanation) {
          if (!request.finding_id) return err(ai_error(AnalysisError::invalid_case()));
          auto built = explanation_case(*request.finding_id, now, source_expires_at);
          if (!built) return err(std::move(built.error()));
          input = std::move(*built);
          purpose = Purpose::explanation;
          finding_id = request.finding_id;
        } else {
          return invalid_request();
        }
        // Must come before the pseudonymizer is built, since that reads the same profiles through
        // a pointer. Both get the same catalog and mask.
        state.profiles.remember(input.flows, *catalog, mask, now);
        auto prepared_case = nolt_ai::pseudonymizer::Pseudonymizer::prepare(
            nolt_ai::pseudonymizer::Pseudonymizer(*catalog, mask, &state.profiles), input);
        if (!prepared_case) return err(ai_error(prepared_case.error()));
        nolt_ai::session::RequestSource source;
        source.prepared_case = std::move(*prepared_case);
        source.source_expires_at = source_expires_at;
        source.case_count = kOneCase;
        // The state goes in by reference, so the reply is built from it as it stands after
        // prepare, whichever argument is evaluated first.
        return with_prepared(state.prepare(std::move(source), purpose, std::move(finding_id), now), state);
      },
      leave_unsaved);
}

}  // namespace nolt_core
