#pragma once

// Decoding and checking of the three update requests (block, trust, rule
// setting) into the records the core applies. Pure functions: a refusal
// leaves nothing behind.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/schema/decisions.h"
#include "core/schema/finding.h"
#include "shared/base/result.h"

namespace nolt::v1 {
class BlockUpdate;
class RuleSettingUpdate;
class TrustUpdate;
}  // namespace nolt::v1

namespace nolt_api {

// The longest rule id, executable path or signer a trust update may name.
inline constexpr std::size_t kMaxTrustTextBytes = 1024;

// The error of update decoding: an invalid request with one text, shown as
// "invalid request: {text}"; reported under "api.invalid_request".
struct LocalApiError {
  std::string text;

  std::string code() const { return "api.invalid_request"; }
  std::string message() const { return "invalid request: " + text; }

  friend bool operator==(const LocalApiError&, const LocalApiError&) = default;
};

struct BlockRequest {
  std::string executable_path;
  std::optional<std::string> rule_id;
  bool blocked = false;
  std::optional<nolt_schema::domain::BlockScope> scope;  // normalised; only when blocked

  friend bool operator==(const BlockRequest&, const BlockRequest&) = default;
};

struct TrustRequest {
  std::string rule_id;
  nolt_schema::domain::TrustSubject subject;
  bool trusted = false;

  friend bool operator==(const TrustRequest&, const TrustRequest&) = default;
};

struct RuleSettingRequest {
  std::string rule_id;
  nolt_schema::domain::RuleSetting setting;

  friend bool operator==(const RuleSettingRequest&, const RuleSettingRequest&) = default;
};

template <typename T>
using ApiResult = nolt_shared::Result<T, LocalApiError>;

// Each decodes its message ("failed to decode Protobuf message: …" on a
// malformed buffer) and hands it to its check below.
ApiResult<BlockRequest> decode_block_update(const std::uint8_t* data, std::size_t size);
ApiResult<TrustRequest> decode_trust_update(const std::uint8_t* data, std::size_t size);
ApiResult<RuleSettingRequest> decode_rule_setting_update(const std::uint8_t* data, std::size_t size);

// The checks of a decoded message, which they consume.
ApiResult<BlockRequest> block_request(nolt::v1::BlockUpdate update);
ApiResult<TrustRequest> trust_request(nolt::v1::TrustUpdate update);
ApiResult<RuleSettingRequest> rule_setting(nolt::v1::RuleSettingUpdate update);

}  // namespace nolt_api
