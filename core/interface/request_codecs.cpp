#include "core/interface/request_codecs.h"

#include <climits>
#include <utility>

#include "core/schema/wire_reader.h"
#include "nolt/v1/ai.pb.h"
#include "nolt/v1/local_api.pb.h"

namespace nolt_core::wire {

namespace {

using nolt_shared::err;
namespace v1 = nolt::v1;

// The shape check refuses what the generated parser would accept silently (a
// known field with the wrong wire type, an over-long tenth varint byte); the
// parser then fills the message, merging repeated embedded messages and
// same-member choices as the encoding prescribes.
template <typename M>
DecodeResult<M> parse(const std::uint8_t* data, std::size_t size) {
  static const nolt_schema::wire::WireShape shape(*M::descriptor());
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto checked = shape.check(bytes); !checked) return err(DecodeFailure{std::move(checked.error())});
  M message;
  if (size > static_cast<std::size_t>(INT_MAX) || !message.ParseFromArray(data, static_cast<int>(size))) {
    return err(DecodeFailure{"not a valid " + M::descriptor()->name() + " message"});
  }
  return message;
}

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

AiConfiguration configuration_of(v1::AiConfiguration& w) {
  AiConfiguration c;
  c.enabled = w.enabled();
  c.provider = static_cast<std::int32_t>(w.provider());
  c.endpoint = std::move(*w.mutable_endpoint());
  c.model_id = std::move(*w.mutable_model_id());
  c.daily_case_limit = w.daily_case_limit();
  c.always_mask.reserve(static_cast<std::size_t>(w.always_mask_size()));
  for (std::string& m : *w.mutable_always_mask()) c.always_mask.push_back(std::move(m));
  c.daily_leads_enabled = w.daily_leads_enabled();
  return c;
}

AiCommandChoice command_of(v1::AiCommand& w) {
  using C = v1::AiCommand;
  switch (w.command_case()) {
    case C::kStatus: return StatusCommand{w.status()};
    case C::kConfigure: return configuration_of(*w.mutable_configure());
    case C::kBeginSend: return BeginSendCommand{std::move(*w.mutable_begin_send())};
    case C::kCancel: return CancelCommand{std::move(*w.mutable_cancel())};
    case C::kFailed: return FailedCommand{std::move(*w.mutable_failed())};
    case C::kClearHistory: return ClearHistoryCommand{w.clear_history()};
    case C::kFeedback:
      return AiFeedback{std::move(*w.mutable_feedback()->mutable_assessment_id()),
                        std::move(*w.mutable_feedback()->mutable_value())};
    case C::kExportSample: return ExportSampleCommand{std::move(*w.mutable_export_sample())};
    case C::kResumeRemote: return ResumeRemoteCommand{w.resume_remote()};
    case C::kRemoteResponse: {
      v1::AiRemoteResponse& r = *w.mutable_remote_response();
      return AiRemoteResponse{std::move(*r.mutable_request_id()), std::move(*r.mutable_operation_id()),
                              bytes_of(r.response())};
    }
    case C::kRemoteFailure: {
      v1::AiRemoteFailure& f = *w.mutable_remote_failure();
      return AiRemoteFailure{std::move(*f.mutable_request_id()), std::move(*f.mutable_operation_id()),
                             f.retryable()};
    }
    case C::COMMAND_NOT_SET: break;
  }
  return std::monostate{};
}

}  // namespace

DecodeResult<BinaryTrustUpdate> decode_binary_trust_update(const std::uint8_t* data, std::size_t size) {
  auto parsed = parse<v1::BinaryTrustUpdate>(data, size);
  if (!parsed) return err(std::move(parsed.error()));
  v1::BinaryTrustUpdate& w = *parsed;
  BinaryTrustUpdate u;
  if (w.has_subject()) {
    u.subject = TrustSubject{std::move(*w.mutable_subject()->mutable_executable_path()),
                             std::move(*w.mutable_subject()->mutable_signer())};
  }
  using U = v1::BinaryTrustUpdate;
  switch (w.action_case()) {
    case U::kApproveSha256: u.action = ApproveSha256{bytes_of(w.approve_sha256())}; break;
    case U::kObservedSha256: u.action = ObservedSha256{bytes_of(w.observed_sha256())}; break;
    case U::kRevoke: u.action = Revoke{w.revoke()}; break;
    case U::ACTION_NOT_SET: break;
  }
  return u;
}

DecodeResult<AiCommand> decode_ai_command(const std::uint8_t* data, std::size_t size) {
  auto parsed = parse<v1::AiCommand>(data, size);
  if (!parsed) return err(std::move(parsed.error()));
  return AiCommand{command_of(*parsed)};
}

DecodeResult<AiPrepareRequest> decode_ai_prepare_request(const std::uint8_t* data, std::size_t size) {
  auto parsed = parse<v1::AiPrepareRequest>(data, size);
  if (!parsed) return err(std::move(parsed.error()));
  AiPrepareRequest r;
  r.purpose = static_cast<std::int32_t>(parsed->purpose());
  if (parsed->has_finding_id()) r.finding_id = std::move(*parsed->mutable_finding_id());
  return r;
}

DecodeResult<AiIngestResponse> decode_ai_ingest_response(const std::uint8_t* data, std::size_t size) {
  auto parsed = parse<v1::AiIngestResponse>(data, size);
  if (!parsed) return err(std::move(parsed.error()));
  return AiIngestResponse{std::move(*parsed->mutable_request_id()), bytes_of(parsed->response())};
}

CoreError invalid_binary_decision() { return CoreError("api.invalid_request", "invalid binary decision"); }

CoreError invalid_ai_protobuf() { return CoreError("ai.invalid_request", "Invalid AI protobuf"); }

}  // namespace nolt_core::wire
