/*
 * Turns the plain AI reply and IP-location records into protobuf wire bytes. Each public encoder
 * builds a generated message on its stack and serializes it. On the AI side, overloads of fill
 * copy one record each into the submessage that a mutable_ or add_ call hands back, and fill calls
 * itself again for nested records. Whether an optional member appears is settled by testing the
 * std::optional, while plain members are set unconditionally and left to proto3's default rule.
 */
#include "core/interface/reply_codecs.h"

#include "nolt/v1/ai.pb.h"
#include "nolt/v1/local_api.pb.h"

namespace nolt_core::wire {

namespace {

namespace v1 = nolt::v1;

// The range constructor keeps zero bytes, so a body with 00 in the middle is copied at full
// length.
std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

template <typename Strings>
void copy_strings(const std::vector<std::string>& from, Strings* to) {
  // Reserving first avoids regrowing the list; empty strings are added too, so positions match the
  // source.
  to->Reserve(static_cast<int>(from.size()));
  for (const std::string& s : from) to->Add(std::string(s));
}

// The generated serializer tests a float's bits, which would write -0.0; a
// proto3 float is written only when it is not equal to 0.0.
float proto3_float(float f) { return f == 0.0f ? 0.0f : f; }

void fill(const AiConfiguration& c, v1::AiConfiguration& w) {
  w.set_enabled(c.enabled);
  w.set_provider(static_cast<v1::AiProvider>(c.provider));
  w.set_endpoint(c.endpoint);
  w.set_model_id(c.model_id);
  w.set_daily_case_limit(c.daily_case_limit);
  copy_strings(c.always_mask, w.mutable_always_mask());
  w.set_daily_leads_enabled(c.daily_leads_enabled);
}

void fill(const AiAssessment& a, v1::AiAssessment& w) {
  w.set_id(a.id);
  // Tests presence, not content: an optional holding "" is still set and goes out as 12 00.
  if (a.finding_id) w.set_finding_id(*a.finding_id);
  // The number is passed through without a range check, as proto3 enumerations are open.
  w.set_purpose(static_cast<v1::AiPurpose>(a.purpose));
  w.set_verdict(a.verdict);
  w.set_confidence(proto3_float(a.confidence));
  copy_strings(a.benign_explanations, w.mutable_benign_explanations());
  for (const AiConcern& c : a.concerns) {
    // The element is added before its members are set, so a concern with no text still takes its
    // place in the list.
    v1::AiConcern& wc = *w.add_concerns();
    wc.set_text(c.text);
    copy_strings(c.evidence_refs, wc.mutable_evidence_refs());
  }
  copy_strings(a.verification_steps, w.mutable_verification_steps());
  w.set_requested_model(a.requested_model);
  w.set_prompt_version(a.prompt_version);
  w.set_created_at_unix_ms(a.created_at_unix_ms);
  w.set_expires_at_unix_ms(a.expires_at_unix_ms);
  if (a.feedback) w.set_feedback(*a.feedback);
  w.set_quality(static_cast<v1::EvidenceQuality>(a.quality));
  if (a.actual_model) w.set_actual_model(*a.actual_model);
}

void fill(const AiAuditRecord& a, v1::AiAuditRecord& w) {
  w.set_request_id(a.request_id);
  w.set_body(text_of(a.body));
  w.set_recipient(a.recipient);
  w.set_sent_at_unix_ms(a.sent_at_unix_ms);
  w.set_status(a.status);
  if (a.error_code) w.set_error_code(*a.error_code);
}

void fill(const AiPreparedRequest& p, v1::AiPreparedRequest& w) {
  w.set_request_id(p.request_id);
  w.set_body(text_of(p.body));
  w.set_endpoint(p.endpoint);
  w.set_provider(static_cast<v1::AiProvider>(p.provider));
  w.set_model_id(p.model_id);
  w.set_prompt_version(p.prompt_version);
  w.set_catalog_version(p.catalog_version);
  w.set_case_count(p.case_count);
  w.set_expires_at_unix_ms(p.expires_at_unix_ms);
}

void fill(const AiRemoteOperation& o, v1::AiRemoteOperation& w) {
  w.set_request_id(o.request_id);
  w.set_operation_id(o.operation_id);
  w.set_kind(static_cast<v1::AiRemoteOperationKind>(o.kind));
  w.set_body(text_of(o.body));
  if (o.job_id) w.set_job_id(*o.job_id);
  w.set_expires_at_unix_ms(o.expires_at_unix_ms);
}

// Stands after the overloads it calls, because an ordinary function must be declared before it is
// used.
void fill(const AiStatus& s, v1::AiStatus& w) {
  // Calling mutable_configuration already marks the submessage present, so a configuration of
  // nothing but defaults is written as 0A 00.
  if (s.configuration) fill(*s.configuration, *w.mutable_configuration());
  for (const AiAssessment& a : s.assessments) fill(a, *w.add_assessments());
  for (const AiAuditRecord& a : s.audit_records) fill(a, *w.add_audit_records());
  w.set_used_cases_today(s.used_cases_today);
  w.set_remaining_cases_today(s.remaining_cases_today);
  w.set_default_service_ready(s.default_service_ready);
  w.set_catalog_version(s.catalog_version);
  w.set_verified_public_app_count(s.verified_public_app_count);
  if (s.installation_id) w.set_installation_id(*s.installation_id);
  if (s.installation_id_error_code) w.set_installation_id_error_code(*s.installation_id_error_code);
  copy_strings(s.pending_remote_request_ids, w.mutable_pending_remote_request_ids());
  // Absent and 0 differ here: an optional holding 0 is written as 60 00.
  if (s.remote_wake_at_unix_ms) w.set_remote_wake_at_unix_ms(*s.remote_wake_at_unix_ms);
}

}  // namespace

std::string encode_ai_reply(const AiReply& reply) {
  v1::AiReply w;
  if (reply.status) fill(*reply.status, *w.mutable_status());
  if (reply.prepared) fill(*reply.prepared, *w.mutable_prepared());
  if (reply.assessment) fill(*reply.assessment, *w.mutable_assessment());
  // An engaged but empty sample yields 22 00; a disengaged one yields no bytes.
  if (reply.exported_sample) w.set_exported_sample(text_of(*reply.exported_sample));
  for (const AiPreparedRequest& p : reply.prepared_batch) fill(p, *w.add_prepared_batch());
  for (const AiRemoteOperation& o : reply.remote_operations) fill(o, *w.add_remote_operations());
  // Computes the exact size first and writes into a buffer of that size.
  return w.SerializeAsString();
}

std::string encode_ip_location(const nolt_geoip::GeoIpLocation& location) {
  v1::IpLocation w;
  if (location.country_code) w.set_country_code(*location.country_code);
  if (location.country_name) w.set_country_name(*location.country_name);
  if (location.region) w.set_region(*location.region);
  if (location.city) w.set_city(*location.city);
  // The coordinate is tested for presence, not for zero, so a latitude of 0.0 on the equator is
  // written as 29 followed by eight zero bytes.
  if (location.latitude) w.set_latitude(*location.latitude);
  if (location.longitude) w.set_longitude(*location.longitude);
  if (location.autonomous_system_number) w.set_autonomous_system_number(*location.autonomous_system_number);
  if (location.organization) w.set_organization(*location.organization);
  return w.SerializeAsString();
}

}  // namespace nolt_core::wire
