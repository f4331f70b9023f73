#pragma once

// The user's AI settings: on or off, who receives cases, the own provider's
// endpoint and model, the daily case allowance, the always-mask list and the
// daily leads switch; with the rules that make a setting acceptable and the
// one normal form of a provider endpoint.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/ai/analysis_error.h"
#include "shared/base/result.h"

namespace nolt_ai::config {

inline constexpr std::uint32_t kMinDailyCaseLimit = 1;
inline constexpr std::uint32_t kMaxDailyCaseLimit = 200;
inline constexpr std::uint32_t kDefaultDailyCaseLimit = 20;
inline constexpr std::size_t kMaxModelIdBytes = 128;
inline constexpr std::size_t kMaxAlwaysMaskEntries = 1024;
inline constexpr std::size_t kMaxAlwaysMaskEntryBytes = 253;
inline constexpr std::size_t kMaxEndpointBytes = 2048;

// The origin of the maker's default service (a build setting).
std::string_view default_service_origin();

enum class Provider : std::uint8_t { nolt, byos };

template <typename T>
using AiResult = nolt_shared::Result<T, AnalysisError>;

struct Configuration {
  bool enabled = false;
  Provider provider = Provider::nolt;
  std::string endpoint;
  std::string model_id;
  std::uint32_t daily_case_limit = kDefaultDailyCaseLimit;
  std::vector<std::string> always_mask;  // as the user entered them
  bool daily_leads_enabled = true;

  static Configuration defaults();

  // Returns the configuration with endpoint and model id normalized, or
  // "ai.invalid_request" when any rule fails. Also refuses an own endpoint
  // whose normal form exceeds the endpoint limit, so that an accepted
  // setting stays usable at every later normalization.
  static AiResult<Configuration> validated(Configuration c);

  // Returns the URL a request may go to: "ai.disabled" when off,
  // "ai.service_unavailable" for the default service, else the own
  // endpoint normalized again (or "ai.invalid_request").
  AiResult<std::string> recipient() const;

  friend bool operator==(const Configuration&, const Configuration&) = default;
};

// Returns the distinct trimmed, lower-cased entries, or "ai.invalid_request"
// for an empty or over-long entry or more than 1,024 distinct entries.
AiResult<std::set<std::string>> normalize_always_mask(std::vector<std::string> entries);

// Returns the normal form of an own provider endpoint (https anywhere, http
// only to a loopback host, no credentials, query or fragment, the
// chat-completions path completed), or "ai.invalid_request".
AiResult<std::string> normalize_endpoint(std::string_view text);

}  // namespace nolt_ai::config
