#include "shared/identity/peer_requirement.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <utility>

namespace nolt_shared {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kLayout = {{
    {kAppIdentifier, "bin/nolt"},
    {kNetworkFilterIdentifier, "libexec/nolt/nolt-network-filter"},
    {kInventoryHelperIdentifier, "libexec/nolt/nolt-inventory-helper"},
}};

constexpr std::string_view kIdentifierLead = "identifier \"";
constexpr std::string_view kExecutableLead = "\" and executable \"";
// Linux paths are at most PATH_MAX bytes.
constexpr std::size_t kMaxPathBytes = 4096;

bool fitForText(std::string_view text) {
  for (unsigned char c : text) {
    if (c == '"' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

bool rootOwnedAndClosed(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (st.st_uid != 0) return false;
  const bool othersMayWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (othersMayWrite && !(S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0)) return false;
  return S_ISDIR(st.st_mode) || S_ISREG(st.st_mode);
}

}  // namespace

std::optional<std::string_view> layoutPathOf(std::string_view identifier) {
  for (const auto& [id, path] : kLayout) {
    if (id == identifier) return path;
  }
  return std::nullopt;
}

std::optional<std::string> peerRequirementText(std::string_view peer, std::string_view prefix) {
  const auto layout = layoutPathOf(peer);
  if (!layout) return std::nullopt;
  if (!prefix.empty() && (!prefix.starts_with('/') || prefix.ends_with('/'))) return std::nullopt;
  if (!fitForText(prefix)) return std::nullopt;
  std::string text;
  text.append(kIdentifierLead).append(peer).append(kExecutableLead);
  text.append(prefix).append("/").append(*layout).append("\"");
  return text;
}

std::optional<std::string> trustedInstallPrefix(std::string_view executablePath) {
  if (!executablePath.starts_with('/') || executablePath.size() > kMaxPathBytes) return std::nullopt;
  if (executablePath.find("/../") != std::string_view::npos ||
      executablePath.find("/./") != std::string_view::npos) {
    return std::nullopt;
  }
  std::optional<std::string> prefix;
  for (const auto& entry : kLayout) {
    const std::string tail = "/" + std::string(entry.second);
    if (executablePath.ends_with(tail)) {
      prefix = std::string(executablePath.substr(0, executablePath.size() - tail.size()));
    }
  }
  if (!prefix) return std::nullopt;
  // The file, then each folder above it up to "/".
  std::string path(executablePath);
  for (;;) {
    if (!rootOwnedAndClosed(path.empty() ? "/" : path)) return std::nullopt;
    if (path.empty()) break;
    path.resize(path.rfind('/'));
  }
  return prefix;
}

std::optional<std::string> peerCodeSigningRequirement(std::string_view peer) {
  std::string buffer(kMaxPathBytes + 1, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (n <= 0 || static_cast<std::size_t>(n) > kMaxPathBytes) return std::nullopt;
  buffer.resize(static_cast<std::size_t>(n));
  const auto prefix = trustedInstallPrefix(buffer);
  if (!prefix) return std::nullopt;
  return peerRequirementText(peer, *prefix);
}

std::optional<PeerRequirement> parsePeerRequirement(std::string_view text) {
  if (!text.starts_with(kIdentifierLead) || !text.ends_with('"')) return std::nullopt;
  const auto rest = text.substr(kIdentifierLead.size());
  const auto split = rest.find(kExecutableLead);
  if (split == std::string_view::npos) return std::nullopt;
  PeerRequirement parts{std::string(rest.substr(0, split)),
                        std::string(rest.substr(split + kExecutableLead.size()))};
  parts.executable.pop_back();  // the closing quote
  const auto layout = layoutPathOf(parts.identifier);
  if (!layout || !parts.executable.ends_with("/" + std::string(*layout))) return std::nullopt;
  const auto prefix = std::string_view(parts.executable).substr(0, parts.executable.size() - layout->size() - 1);
  // Only what the builder would have made comes back.
  if (peerRequirementText(parts.identifier, prefix) != std::string(text)) return std::nullopt;
  return parts;
}

}  // namespace nolt_shared
