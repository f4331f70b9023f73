/*
 * Reduces raw text, codes and numbers to one canonical form. Text is trimmed first, then cut or
 * changed in case, and tested last, so the tests see the final form. Unusable optional input
 * becomes nullopt instead of an error, which leaves it to the caller to decide whether a missing
 * value matters.
 */
#include "core/normalize/text_rules.h"

#include <algorithm>
#include <limits>

#include "shared/base/utf8.h"

namespace nolt_normalize {
namespace {

constexpr std::size_t kCountryCodeBytes = 2;
constexpr std::uint64_t kMaxNetworkNumber = std::numeric_limits<std::uint32_t>::max();

// Independent of the locale. Bytes outside the ASCII letters pass unchanged, so UTF-8 sequences
// stay whole.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::string trimmed_text(std::string_view text) { return std::string(nolt_shared::trim_white_space(text)); }

std::optional<std::string> optional_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string out = trimmed_text(*text);
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> dns_name(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  std::string_view view = nolt_shared::trim_white_space(*name);
  // White space in front of a removed dot stays: the name is not trimmed again.
  while (!view.empty() && view.back() == '.') view.remove_suffix(1);
  if (view.empty()) return std::nullopt;
  std::string out(view);
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
  return out;
}

std::optional<std::string> country_code(const std::optional<std::string>& code) {
  if (!code) return std::nullopt;
  std::string out = trimmed_text(*code);
  std::transform(out.begin(), out.end(), out.begin(), ascii_upper);
  // Counts bytes, so a single two-byte UTF-8 character gets this far and is stopped by the letter
  // test below.
  if (out.size() != kCountryCodeBytes) return std::nullopt;
  for (char c : out) {
    if (c < 'A' || c > 'Z') return std::nullopt;
  }
  return out;
}

std::optional<std::uint64_t> network_number(std::optional<std::uint64_t> number) {
  if (!number || *number == 0 || *number > kMaxNetworkNumber) return std::nullopt;
  return number;
}

void normalize_address_list(std::vector<nolt_shared::IpAddress>& addresses) {
  if (addresses.size() < 2) return;
  // std::unique removes only neighbouring duplicates, so sorting has to come first.
  std::sort(addresses.begin(), addresses.end());
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
}

}  // namespace nolt_normalize
