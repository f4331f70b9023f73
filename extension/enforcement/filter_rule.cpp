#include "extension/enforcement/filter_rule.h"

#include <arpa/inet.h>

#include <string>

namespace nolt_extension {
namespace {

constexpr std::uint32_t kMaxPort = 65535;
constexpr std::size_t kMaxHostnameBytes = 253;
constexpr std::size_t kMaxLabelBytes = 63;
constexpr std::size_t kMinPinnedCodeHashBytes = 20;
constexpr std::size_t kMaxPinnedCodeHashBytes = 32;
constexpr std::size_t kSha256Bytes = 32;

bool isAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool validPin(const FilterRule& rule) {
  if (rule.signingID.empty()) return rule.teamID.empty() && rule.codeHash.empty() && rule.sha256.empty();
  return rule.codeHash.size() >= kMinPinnedCodeHashBytes && rule.codeHash.size() <= kMaxPinnedCodeHashBytes &&
         rule.sha256.size() == kSha256Bytes;
}

bool hostAccepts(const std::string& ruleHost, const FilterDestination& destination) {
  if (ruleHost.empty()) return true;
  if (const auto ruleBytes = parseIPAddress(ruleHost)) {
    const auto destinationBytes = parseIPAddress(destination.address);
    return destinationBytes && *destinationBytes == *ruleBytes;
  }
  const auto ruleName = normalizeHostname(ruleHost);
  if (!ruleName || !destination.hostname) return false;
  const auto destinationName = normalizeHostname(*destination.hostname);
  return destinationName && *destinationName == *ruleName;
}

}  // namespace

std::optional<std::string> parseIPAddress(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string terminated(text);
  unsigned char bytes[16];
  if (::inet_pton(AF_INET, terminated.c_str(), bytes) == 1) return std::string(reinterpret_cast<char*>(bytes), 4);
  if (::inet_pton(AF_INET6, terminated.c_str(), bytes) == 1) return std::string(reinterpret_cast<char*>(bytes), 16);
  return std::nullopt;
}

bool isHostnameLabel(std::string_view label) {
  if (label.empty() || label.size() > kMaxLabelBytes) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  for (char c : label) {
    if (!isAsciiAlnum(c) && c != '-') return false;
  }
  return true;
}

std::optional<std::string> normalizeHostname(std::string_view text) {
  if (text.ends_with('.')) text.remove_suffix(1);
  if (text.empty() || text.size() > kMaxHostnameBytes) return std::nullopt;
  // The last non-empty label decides whether this is a name at all.
  std::string_view last;
  for (std::size_t at = 0; at <= text.size();) {
    const auto dot = std::min(text.find('.', at), text.size());
    if (dot > at) last = text.substr(at, dot - at);
    at = dot + 1;
  }
  if (last.empty()) return std::nullopt;
  if (last.find_first_not_of("0123456789") == std::string_view::npos) return std::nullopt;
  for (std::size_t at = 0; at <= text.size();) {
    const auto dot = std::min(text.find('.', at), text.size());
    if (!isHostnameLabel(text.substr(at, dot - at))) return std::nullopt;
    at = dot + 1;
  }
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string FilterDestination::displayText() const {
  std::string addressText = address.find(':') != std::string::npos ? "[" + address + "]" : address;
  std::string text;
  if (hostname) {
    if (auto name = normalizeHostname(*hostname)) text = *name + " (" + addressText + ")";
  }
  if (text.empty()) text = std::move(addressText);
  text += ":" + std::to_string(port) + "/" + transport;
  return text;
}

bool FilterRule::isValid() const {
  if (!path.starts_with('/') || path.find('\0') != std::string::npos || path.find("/../") != std::string::npos) {
    return false;
  }
  if (port > kMaxPort) return false;
  if (!transport.empty() && transport != "tcp" && transport != "udp") return false;
  if (expiresAtUnixMs < 0) return false;
  if (!host.empty() && !parseIPAddress(host) && (host.ends_with('.') || !normalizeHostname(host))) return false;
  return validPin(*this);
}

bool FilterRule::matches(const FilterSubject& subject, const FilterDestination& destination, bool viaAncestor,
                         std::int64_t nowMs) const {
  if (!isValid() || path != subject.path) return false;
  if (viaAncestor && !includeChildren) return false;
  if (!inForceAt(nowMs)) return false;
  if (port != 0 && port != destination.port) return false;
  if (!transport.empty() && transport != destination.transport) return false;
  if (!codeHash.empty()) {
    if (!subject.verified || subject.signingID != signingID || subject.teamID != teamID ||
        subject.codeHash != codeHash) {
      return false;
    }
  }
  return hostAccepts(host, destination);
}

}  // namespace nolt_extension
