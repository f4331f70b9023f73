/*
 * Translates AI session state into the wire structs of the replies, and builds the fixed flow a
 * connection test runs on. The status is put together from the configuration, the remote schedule,
 * the stored assessments and audits and the usage count, and it fails as a whole only without the
 * bundled catalog. An assessment goes through the same conversion whether it is listed in a status
 * or answered alone.
 */
#include "core/engine/ai_replies.h"

#include <utility>

#include "core/catalog/public_catalog.h"

namespace nolt_core::ai {
namespace {

using nolt_ai::session::Purpose;

std::int32_t provider_wire(nolt_ai::config::Provider p) {
  return p == nolt_ai::config::Provider::nolt ? wire::kAiProviderNolt : wire::kAiProviderByos;
}

std::int32_t purpose_wire(Purpose p) {
  switch (p) {
    case Purpose::explanation: return wire::kAiPurposeExplanation;
    case Purpose::leads: return wire::kAiPurposeLeads;
    case Purpose::connection_test: return wire::kAiPurposeConnectionTest;
  }
  // Reached only for a value outside the enumerators, since each listed case returns.
  return wire::kAiPurposeExplanation;
}

wire::AiConfiguration configuration_wire(const nolt_ai::config::Configuration& c) {
  return wire::AiConfiguration{c.enabled,     provider_wire(c.provider), c.endpoint, c.model_id, c.daily_case_limit,
                               c.always_mask, c.daily_leads_enabled};
}

}  // namespace

nolt_shared::Result<wire::AiStatus, nolt_ai::AnalysisError> status(
    const nolt_ai::session::LocalState& state, const nolt_shared::Result<std::string, CoreError>& installation_id) {
  wire::AiStatus s;
  if (installation_id) {
    s.installation_id = *installation_id;
  } else {
    // A failed identity read does not fail the status; the caller gets the error code in place of
    // the id and the rest is still filled in.
    s.installation_id_error_code = installation_id.error().code;
  }
  const auto& catalog = nolt_catalog::PublicCatalog::bundled();
  if (!catalog) return nolt_shared::err(nolt_ai::AnalysisError::catalog_unavailable());
  auto schedule = state.remote_schedule();
  s.pending_remote_request_ids = std::move(schedule.request_ids);
  s.remote_wake_at_unix_ms = schedule.wake_at;
  const auto& c = state.metadata.configuration;
  s.configuration = configuration_wire(c);
  // Walks backwards so that the assessment stored last comes first; the audits below are turned
  // round the same way.
  for (auto it = state.assessments.rbegin(); it != state.assessments.rend(); ++it) {
    s.assessments.push_back(assessment_wire(*it));
  }
  for (auto it = state.audits.rbegin(); it != state.audits.rend(); ++it) {
    s.audit_records.push_back(
        wire::AiAuditRecord{it->id, it->body, it->recipient, it->sent_at, it->status, it->error_code});
  }
  const std::uint32_t used = state.metadata.used_cases;
  s.used_cases_today = used;
  // The limit can be lower than what was already used, and the unsigned subtraction would then
  // wrap. With 5 used and a limit of 3 this gives 0; with 2 used and a limit of 5 it gives 3.
  s.remaining_cases_today = used >= c.daily_case_limit ? 0 : c.daily_case_limit - used;
  s.catalog_version = catalog->version();
  s.verified_public_app_count = static_cast<std::uint32_t>(catalog->public_app_count());
  s.default_service_ready = false;
  return s;
}

// Takes the request by value to move its strings out. The provider comes from the state instead,
// so the state must still hold the configuration the request was prepared under.
wire::AiPreparedRequest prepared_wire(nolt_ai::session::PreparedRequest prepared,
                                      const nolt_ai::session::LocalState& state) {
  const auto& catalog = nolt_catalog::PublicCatalog::bundled();
  wire::AiPreparedRequest w;
  w.request_id = std::move(prepared.id);
  w.body = std::move(prepared.body);
  w.endpoint = std::move(prepared.recipient);
  w.provider = provider_wire(state.metadata.configuration.provider);
  w.model_id = std::move(prepared.model_id);
  w.prompt_version = std::string(nolt_ai::session::kPromptVersion);
  // A missing catalog leaves the version empty here instead of failing, unlike in the status.
  w.catalog_version = catalog ? catalog->version() : std::string();
  w.case_count = prepared.case_count;
  w.expires_at_unix_ms = prepared.expires_at;
  return w;
}

wire::AiAssessment assessment_wire(const nolt_ai::session::StoredAssessment& stored) {
  wire::AiAssessment w;
  w.id = stored.id;
  w.finding_id = stored.finding_id;
  w.purpose = purpose_wire(stored.purpose);
  w.verdict = std::string(nolt_ai::response::spelling(stored.assessment.verdict));
  w.confidence = stored.assessment.confidence;
  w.benign_explanations = stored.assessment.benign_explanations;
  for (const auto& c : stored.assessment.concerns) w.concerns.push_back(wire::AiConcern{c.text, c.evidence_refs});
  w.verification_steps = stored.assessment.verification_steps;
  w.requested_model = stored.model_id;
  w.prompt_version = stored.prompt_version;
  w.created_at_unix_ms = stored.created_at;
  w.expires_at_unix_ms = stored.expires_at;
  w.feedback = stored.feedback;
  // The same for every assessment, whatever its verdict or confidence.
  w.quality = wire::kEvidenceQualityInferred;
  w.actual_model = stored.actual_model;
  return w;
}

nolt_ai::pseudonymizer::CaseInput synthetic_connection_test(std::int64_t now) {
  using namespace nolt_schema::domain;
  NetworkFlow flow;
  flow.first_seen_unix_ms = now;
  flow.last_seen_unix_ms = now;
  flow.destination.ip_address = nolt_shared::IpAddress::v4({127, 0, 0, 1});
  flow.destination.port = 443;
  flow.transport_protocol = TransportProtocol::tcp;
  flow.direction = FlowDirection::outbound;
  flow.state = FlowState::closed;
  flow.platform = Platform::macos;
  // No application or hostname is set on this flow, so both qualities say that the evidence is
  // unavailable.
  flow.application_quality = EvidenceQuality::unavailable;
  flow.hostname_quality = EvidenceQuality::unavailable;
  nolt_ai::pseudonymizer::CaseInput input;
  input.flows.push_back(std::move(flow));
  input.mode = nolt_ai::wire::CaseKind::clues;
  return input;
}

}  // namespace nolt_core::ai
