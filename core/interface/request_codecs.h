#pragma once

// The core's decoders of the binary-trust update and the three AI requests.
// Each turns one encoded message into a plain record of the same shape, or
// fails; it checks only the encoding (meaning is checked by the export and the
// road). Unknown fields are dropped. Pure: safe with any bytes on any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/interface/core_error.h"
#include "shared/base/result.h"

namespace nolt_core::wire {

// Why a buffer did not decode. Every caller replaces it by its own fixed
// error (see the two functions at the end); the description is for tests and
// never reaches the application.
struct DecodeFailure {
  std::string description;
};

template <typename T>
using DecodeResult = nolt_shared::Result<T, DecodeFailure>;

using Bytes = std::vector<std::uint8_t>;

struct TrustSubject {
  std::string executable_path;
  std::string signer;
  friend bool operator==(const TrustSubject&, const TrustSubject&) = default;
};

// The members of the `action` choice; a member that arrives with an empty
// value is still present.
struct ApproveSha256 {
  Bytes digest;
  friend bool operator==(const ApproveSha256&, const ApproveSha256&) = default;
};
struct ObservedSha256 {
  Bytes digest;
  friend bool operator==(const ObservedSha256&, const ObservedSha256&) = default;
};
struct Revoke {
  bool value = false;
  friend bool operator==(const Revoke&, const Revoke&) = default;
};
using BinaryTrustAction = std::variant<std::monostate, ApproveSha256, ObservedSha256, Revoke>;

struct BinaryTrustUpdate {
  std::optional<TrustSubject> subject;
  BinaryTrustAction action;
  friend bool operator==(const BinaryTrustUpdate&, const BinaryTrustUpdate&) = default;
};

// Also the shape of the configuration inside an AI status reply.
struct AiConfiguration {
  bool enabled = false;
  std::int32_t provider = 0;  // 0 unspecified, 1 default service, 2 own endpoint; any number kept
  std::string endpoint;
  std::string model_id;
  std::uint32_t daily_case_limit = 0;
  std::vector<std::string> always_mask;
  bool daily_leads_enabled = false;
  friend bool operator==(const AiConfiguration&, const AiConfiguration&) = default;
};

struct AiFeedback {
  std::string assessment_id;
  std::string value;
  friend bool operator==(const AiFeedback&, const AiFeedback&) = default;
};

struct AiRemoteResponse {
  std::string request_id;
  std::string operation_id;
  Bytes response;
  friend bool operator==(const AiRemoteResponse&, const AiRemoteResponse&) = default;
};

struct AiRemoteFailure {
  std::string request_id;
  std::string operation_id;
  bool retryable = false;
  friend bool operator==(const AiRemoteFailure&, const AiRemoteFailure&) = default;
};

// The members of the `command` choice. The members that carry a string or a
// boolean are distinct types so that the choice says which one arrived.
struct StatusCommand {
  bool value = false;
  friend bool operator==(const StatusCommand&, const StatusCommand&) = default;
};
struct BeginSendCommand {
  std::string request_id;
  friend bool operator==(const BeginSendCommand&, const BeginSendCommand&) = default;
};
struct CancelCommand {
  std::string request_id;
  friend bool operator==(const CancelCommand&, const CancelCommand&) = default;
};
struct FailedCommand {
  std::string request_id;
  friend bool operator==(const FailedCommand&, const FailedCommand&) = default;
};
struct ClearHistoryCommand {
  bool value = false;
  friend bool operator==(const ClearHistoryCommand&, const ClearHistoryCommand&) = default;
};
struct ExportSampleCommand {
  std::string assessment_id;
  friend bool operator==(const ExportSampleCommand&, const ExportSampleCommand&) = default;
};
struct ResumeRemoteCommand {
  bool value = false;
  friend bool operator==(const ResumeRemoteCommand&, const ResumeRemoteCommand&) = default;
};

// Alternatives in field-number order (index + 1 is the field number).
using AiCommandChoice = std::variant<std::monostate, StatusCommand, AiConfiguration, BeginSendCommand, CancelCommand,
                                     FailedCommand, ClearHistoryCommand, AiFeedback, ExportSampleCommand,
                                     ResumeRemoteCommand, AiRemoteResponse, AiRemoteFailure>;

struct AiCommand {
  AiCommandChoice command;
  friend bool operator==(const AiCommand&, const AiCommand&) = default;
};

struct AiPrepareRequest {
  std::int32_t purpose = 0;  // 0 unspecified, 1 explanation, 2 leads, 3 connection test; any number kept
  std::optional<std::string> finding_id;
  friend bool operator==(const AiPrepareRequest&, const AiPrepareRequest&) = default;
};

struct AiIngestResponse {
  std::string request_id;
  Bytes response;  // the provider's raw response body, any bytes
  friend bool operator==(const AiIngestResponse&, const AiIngestResponse&) = default;
};

// Each returns the decoded record. An empty buffer decodes to the all-default
// record. Fails on malformed encoding: truncated or over-long varints, keys
// over 32 bits, wire types 6 and 7, field number 0, a known field with the
// wrong wire type, lengths past the input or the enclosing message, strings
// that are not UTF-8, unmatched end-groups, nesting beyond 100 levels.
DecodeResult<BinaryTrustUpdate> decode_binary_trust_update(const std::uint8_t* data, std::size_t size);
DecodeResult<AiCommand> decode_ai_command(const std::uint8_t* data, std::size_t size);
DecodeResult<AiPrepareRequest> decode_ai_prepare_request(const std::uint8_t* data, std::size_t size);
DecodeResult<AiIngestResponse> decode_ai_ingest_response(const std::uint8_t* data, std::size_t size);

// The fixed errors that the exports report for any decode failure.
CoreError invalid_binary_decision();  // "api.invalid_request: invalid binary decision"
CoreError invalid_ai_protobuf();      // "ai.invalid_request: Invalid AI protobuf"

}  // namespace nolt_core::wire
