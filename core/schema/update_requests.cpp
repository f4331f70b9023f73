/*
 * Turns wire bytes into checked request records in two stages. The decode template holds the bytes
 * against the shape of the message type and then parses them; a check per message type then tests
 * the fields and moves their strings into the record. Both stages return at the first failure, so
 * the order of the tests decides which text a caller sees when several fields are wrong.
 */
#include "core/schema/update_requests.h"

#include <string_view>
#include <utility>

#include "core/schema/wire_reader.h"
#include "shared/policy/blockable_path.h"
#include "nolt/v1/local_api.pb.h"

namespace nolt_api {

// A trusted subject may name any program a block may name.
static_assert(nolt_api::kMaxTrustTextBytes >= nolt_shared::kMaxExecutablePathBytes);

namespace {

using nolt_shared::err;
namespace domain = nolt_schema::domain;
namespace v1 = nolt::v1;

constexpr std::uint32_t kMaxPort = 65535;
constexpr std::size_t kSha256Bytes = 32;

LocalApiError invalid(std::string text) { return LocalApiError{std::move(text)}; }

// Checks the bytes with the shape of M, then parses them.
template <typename M>
ApiResult<M> decode(const std::uint8_t* data, std::size_t size) {
  // One shape exists per M: it is built from the descriptor on the first call and reused by later
  // ones.
  static const nolt_schema::wire::WireShape shape(*M::descriptor());
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // Runs before the parser because its error names the field and the cause, whereas ParseFromArray
  // reports only true or false.
  if (auto checked = shape.check(bytes); !checked) return err(invalid(std::move(checked.error())));
  M message;
  if (!message.ParseFromArray(data, static_cast<int>(size))) {
    // The fuzz target traps on "not a valid" after the prefix, so this text and its search string
    // must change together.
    return err(invalid(std::string(nolt_schema::wire::kDecodeFailurePrefix) + "not a valid " + M::descriptor()->name() +
                       " message"));
  }
  return message;
}

// Moves the text out of the message, so a field can be read through this only once.
std::optional<std::string> non_empty(std::string* text) {
  if (text->empty()) return std::nullopt;
  return std::move(*text);
}

// The wire scope holds empty and zero for absent values.
ApiResult<domain::BlockScope> scope_from_wire(v1::BlockScope& w) {
  domain::BlockScope s;
  if (w.port() > kMaxPort) return err(invalid("invalid port"));
  // The range test above must come first: narrowed to 16 bits, 70000 would turn into port 4464.
  if (w.port() != 0) s.port = static_cast<std::uint16_t>(w.port());
  // Matching is exact, so "TCP" is refused; an empty transport leaves the field unset.
  if (w.transport() == "tcp") {
    s.transport = domain::TransportProtocol::tcp;
  } else if (w.transport() == "udp") {
    s.transport = domain::TransportProtocol::udp;
  } else if (!w.transport().empty()) {
    return err(invalid("invalid transport"));
  }
  if (!w.sha256().empty()) {
    if (w.sha256().size() != kSha256Bytes) return err(invalid("invalid SHA-256 length"));
    domain::Sha256 digest{};
    for (std::size_t i = 0; i < kSha256Bytes; ++i) digest[i] = static_cast<std::uint8_t>(w.sha256()[i]);
    s.sha256 = digest;
  }
  s.host = non_empty(w.mutable_host());
  // A negative time passes here, being non-zero; validate_and_normalize refuses it later.
  if (w.expires_at_unix_ms() != 0) s.expires_at_unix_ms = w.expires_at_unix_ms();
  s.include_children = w.include_children();
  s.signing_id = non_empty(w.mutable_signing_id());
  s.team_id = non_empty(w.mutable_team_id());
  if (!w.code_hash().empty()) s.code_hash.emplace(w.code_hash().begin(), w.code_hash().end());
  return s;
}

std::string length_message(std::string_view field) {
  return std::string(field) + " must hold 1 to " + std::to_string(kMaxTrustTextBytes) + " bytes";
}

bool holds_trust_text(const std::string& text) { return !text.empty() && text.size() <= kMaxTrustTextBytes; }

}  // namespace

ApiResult<BlockRequest> block_request(v1::BlockUpdate update) {
  if (auto r = domain::validate_block_executable_path(update.executable_path()); !r) {
    return err(invalid(std::move(r.error())));
  }
  // Presence counts, not content: an absent rule id stays nullopt, while a present but empty one
  // goes to the validator and is refused.
  if (update.has_rule_id()) {
    if (auto r = domain::validate_block_rule_id(update.rule_id()); !r) {
      return err(invalid(std::move(r.error())));
    }
  }
  BlockRequest request;
  request.executable_path = std::move(*update.mutable_executable_path());
  if (update.has_rule_id()) request.rule_id = std::move(*update.mutable_rule_id());
  request.blocked = update.blocked();
  if (!update.has_scope()) return request;
  // Refuses even an empty scope, which keeps the rule that a request with a scope is a block.
  if (!update.blocked()) return err(invalid("unblock does not accept a scope"));
  auto scope = scope_from_wire(*update.mutable_scope());
  if (!scope) return err(std::move(scope.error()));
  auto normalized = domain::BlockScope::validate_and_normalize(std::move(*scope));
  if (!normalized) return err(invalid(std::move(normalized.error())));
  // May still be nullopt: a scope that restricts nothing normalises to no scope, and the request
  // stays a plain block.
  request.scope = std::move(*normalized);
  return request;
}

ApiResult<TrustRequest> trust_request(v1::TrustUpdate update) {
  // Tested first, so an empty buffer, which parses to a message of defaults, is reported as a
  // missing subject.
  if (!update.has_subject()) return err(invalid("subject is required"));
  if (!holds_trust_text(update.rule_id())) return err(invalid(length_message("rule_id")));
  if (!holds_trust_text(update.subject().executable_path())) {
    return err(invalid(length_message("subject.executable_path")));
  }
  if (!holds_trust_text(update.subject().signer())) {
    return err(invalid(length_message("subject.signer")));
  }
  TrustRequest request;
  request.rule_id = std::move(*update.mutable_rule_id());
  request.subject.executable_path = std::move(*update.mutable_subject()->mutable_executable_path());
  request.subject.signer = std::move(*update.mutable_subject()->mutable_signer());
  request.trusted = update.trusted();
  return request;
}

ApiResult<RuleSettingRequest> rule_setting(v1::RuleSettingUpdate update) {
  if (update.rule_id().empty()) return err(invalid("rule_id must not be empty"));
  RuleSettingRequest request;
  if (update.has_severity_override()) {
    const std::int32_t wire = static_cast<std::int32_t>(update.severity_override());
    // The parser keeps enum numbers it does not know, so the number is checked here. A present 0
    // is refused as well; to ask for no override, the field must be left out.
    const auto severity = domain::from_wire<domain::Severity>(wire);
    if (!severity) return err(invalid("invalid severity_override: " + std::to_string(wire)));
    request.setting.severity_override = *severity;
  }
  request.rule_id = std::move(*update.mutable_rule_id());
  request.setting.enabled = update.enabled();
  request.setting.auto_block = update.auto_block();
  return request;
}

ApiResult<BlockRequest> decode_block_update(const std::uint8_t* data, std::size_t size) {
  auto message = decode<v1::BlockUpdate>(data, size);
  if (!message) return err(std::move(message.error()));
  return block_request(std::move(*message));
}

ApiResult<TrustRequest> decode_trust_update(const std::uint8_t* data, std::size_t size) {
  auto message = decode<v1::TrustUpdate>(data, size);
  if (!message) return err(std::move(message.error()));
  return trust_request(std::move(*message));
}

ApiResult<RuleSettingRequest> decode_rule_setting_update(const std::uint8_t* data, std::size_t size) {
  auto message = decode<v1::RuleSettingUpdate>(data, size);
  if (!message) return err(std::move(message.error()));
  return rule_setting(std::move(*message));
}

}  // namespace nolt_api
