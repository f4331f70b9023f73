#pragma once

// The core's encoders of the AI reply and the IP-location reply, with the
// plain records they read. Proto3 rules: value fields only when not default,
// optional fields and embedded records whenever present, lists element by
// element in order. Encoding cannot fail.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/geoip/geoip_database.h"
#include "core/interface/request_codecs.h"

namespace nolt_core::wire {

// Wire numbers of the enumerations the AI records carry.
inline constexpr std::int32_t kAiProviderNolt = 1;
inline constexpr std::int32_t kAiProviderByos = 2;
inline constexpr std::int32_t kAiPurposeExplanation = 1;
inline constexpr std::int32_t kAiPurposeLeads = 2;
inline constexpr std::int32_t kAiPurposeConnectionTest = 3;
inline constexpr std::int32_t kAiRemoteOperationSubmit = 1;
inline constexpr std::int32_t kAiRemoteOperationPoll = 2;
inline constexpr std::int32_t kEvidenceQualityInferred = 3;

struct AiConcern {
  std::string text;
  std::vector<std::string> evidence_refs;
};

struct AiAssessment {
  std::string id;
  std::optional<std::string> finding_id;
  std::int32_t purpose = 0;
  std::string verdict;
  float confidence = 0.0f;
  std::vector<std::string> benign_explanations;
  std::vector<AiConcern> concerns;
  std::vector<std::string> verification_steps;
  std::string requested_model;
  std::string prompt_version;
  std::int64_t created_at_unix_ms = 0;
  std::int64_t expires_at_unix_ms = 0;
  std::optional<std::string> feedback;
  std::int32_t quality = 0;
  std::optional<std::string> actual_model;
};

struct AiAuditRecord {
  std::string request_id;
  Bytes body;
  std::string recipient;
  std::int64_t sent_at_unix_ms = 0;
  std::string status;
  std::optional<std::string> error_code;
};

struct AiPreparedRequest {
  std::string request_id;
  Bytes body;
  std::string endpoint;
  std::int32_t provider = 0;
  std::string model_id;
  std::string prompt_version;
  std::string catalog_version;
  std::uint32_t case_count = 0;
  std::int64_t expires_at_unix_ms = 0;
};

struct AiRemoteOperation {
  std::string request_id;
  std::string operation_id;
  std::int32_t kind = 0;
  Bytes body;
  std::optional<std::string> job_id;
  std::int64_t expires_at_unix_ms = 0;
};

struct AiStatus {
  std::optional<AiConfiguration> configuration;
  std::vector<AiAssessment> assessments;
  std::vector<AiAuditRecord> audit_records;
  std::uint32_t used_cases_today = 0;
  std::uint32_t remaining_cases_today = 0;
  bool default_service_ready = false;
  std::string catalog_version;
  std::uint32_t verified_public_app_count = 0;
  std::optional<std::string> installation_id;
  std::optional<std::string> installation_id_error_code;
  std::vector<std::string> pending_remote_request_ids;
  std::optional<std::int64_t> remote_wake_at_unix_ms;
};

struct AiReply {
  std::optional<AiStatus> status;
  std::optional<AiPreparedRequest> prepared;
  std::optional<AiAssessment> assessment;
  std::optional<Bytes> exported_sample;
  std::vector<AiPreparedRequest> prepared_batch;
  std::vector<AiRemoteOperation> remote_operations;
};

// Returns the encoded nolt.v1.AiReply, sized once to its exact length.
std::string encode_ai_reply(const AiReply& reply);

// Returns the encoded nolt.v1.IpLocation: every present field, none other.
std::string encode_ip_location(const nolt_geoip::GeoIpLocation& location);

}  // namespace nolt_core::wire
