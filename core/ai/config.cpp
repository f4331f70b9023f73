/*
 * Checks the AI settings and brings a provider endpoint into one normal form.
 * Configuration::validated checks the daily limit and the mask list for both providers, then
 * either fills in the service origin or runs normalize_endpoint and the model id check.
 * Configuration::recipient does not rely on that pass and normalizes the endpoint again, which
 * works because completed_path leaves a completed path as it is. A broken rule comes back as an
 * error value.
 */
#include "core/ai/config.h"

#include <utility>
#include <variant>

#include "core/ai/endpoint_url.h"
#include "core/catalog/always_mask.h"
#include "shared/base/utf8.h"

#ifndef NOLT_AI_DEFAULT_SERVICE_ORIGIN
// The text is handed out as a view, so a build that defines this macro must give a string literal
// or other text of static lifetime.
#define NOLT_AI_DEFAULT_SERVICE_ORIGIN "https://ai.nolt.invalid"
#endif

namespace nolt_ai::config {
using nolt_shared::err;
namespace {

constexpr std::string_view kChatCompletions = "/chat/completions";
constexpr std::string_view kDefaultPath = "/v1/chat/completions";

bool is_model_id_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '/' || c == ':' || c == '_';
}

bool valid_model_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxModelIdBytes) return false;
  for (const char c : id) {
    if (!is_model_id_byte(c)) return false;
  }
  return true;
}

// Needs valid UTF-8, because it steps forward by the length the decoder reports.
bool holds_white_space(std::string_view text) {
  while (!text.empty()) {
    const auto [c, length] = nolt_shared::decode_utf8_char(text);
    if (nolt_shared::is_white_space(c)) return true;
    text.remove_prefix(length);
  }
  return false;
}

bool is_loopback(const url::Host& host) {
  if (const auto* d = std::get_if<std::string>(&host)) return *d == "localhost";
  if (const auto* v4 = std::get_if<url::Ipv4Host>(&host)) return (v4->address >> 24) == 127;
  constexpr std::array<std::uint16_t, 8> kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 1};
  return std::get<url::Ipv6Host>(host).pieces == kLoopback6;
}

// Without its closing slashes "/" is empty and gets the default path, while "/v1/" becomes
// "/v1/chat/completions". The suffix test is case-sensitive.
std::string completed_path(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return std::string(kDefaultPath);
  if (path.ends_with(kChatCompletions)) return std::string(path);
  return std::string(path) + std::string(kChatCompletions);
}

}  // namespace

std::string_view default_service_origin() { return NOLT_AI_DEFAULT_SERVICE_ORIGIN; }

Configuration Configuration::defaults() {
  Configuration c;
  c.endpoint = std::string(default_service_origin());
  return c;
}

AiResult<std::set<std::string>> normalize_always_mask(std::vector<std::string> entries) {
  std::set<std::string> set;
  for (const auto& entry : entries) {
    // This runs before the entry is normalized, so once the set holds 1,024 names a further entry
    // is refused even if it repeats one of them.
    if (set.size() >= kMaxAlwaysMaskEntries) return err(AnalysisError::invalid_request());
    std::string normalized = nolt_catalog::unicode_lower(nolt_shared::trim_white_space(entry));
    if (normalized.empty() || normalized.size() > kMaxAlwaysMaskEntryBytes)
      return err(AnalysisError::invalid_request());
    set.insert(std::move(normalized));
  }
  return set;
}

AiResult<std::string> normalize_endpoint(std::string_view text) {
  // White space must be refused before parsing, since url::parse drops tabs and newlines and would
  // read "exa<tab>mple.com" as "example.com".
  if (text.size() > kMaxEndpointBytes || !nolt_shared::is_valid_utf8(text) || holds_white_space(text)) {
    return err(AnalysisError::invalid_request());
  }
  auto parsed = url::parse(text);
  if (!parsed) return err(AnalysisError::invalid_request());
  if (parsed->has_username || parsed->has_password || parsed->has_query || parsed->has_fragment) {
    return err(AnalysisError::invalid_request());
  }
  if (parsed->scheme == "http" && !is_loopback(parsed->host)) return err(AnalysisError::invalid_request());
  parsed->path = completed_path(parsed->path);
  return parsed->serialize();
}

AiResult<Configuration> Configuration::validated(Configuration c) {
  if (c.daily_case_limit < kMinDailyCaseLimit || c.daily_case_limit > kMaxDailyCaseLimit) {
    return err(AnalysisError::invalid_request());
  }
  // The normalized set serves as a check and is dropped; the entries stay as typed.
  if (auto mask = normalize_always_mask(c.always_mask); !mask) return err(mask.error());
  if (c.provider == Provider::nolt) {
    c.endpoint = std::string(default_service_origin());
    c.model_id.clear();
    return c;
  }
  auto endpoint = normalize_endpoint(c.endpoint);
  if (!endpoint) return err(endpoint.error());
  // Completing the path can add 17 bytes, so an accepted 2,048-byte text may grow to 2,065, which
  // recipient would then refuse.
  if (endpoint->size() > kMaxEndpointBytes) return err(AnalysisError::invalid_request());
  c.endpoint = std::move(*endpoint);
  if (!valid_model_id(c.model_id)) return err(AnalysisError::invalid_request());
  return c;
}

AiResult<std::string> Configuration::recipient() const {
  if (!enabled) return err(AnalysisError::disabled());
  if (provider == Provider::nolt) return err(AnalysisError::service_unavailable());
  return normalize_endpoint(endpoint);
}

}  // namespace nolt_ai::config
