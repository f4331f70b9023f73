/*
 * Builds and parses the text that names a peer program by its identifier and executable path, and
 * finds the install prefix that path is built on. peerCodeSigningRequirement starts from the
 * running executable, lets trustedInstallPrefix take the prefix from its path and check the files
 * on disk, and passes the result to peerRequirementText. parsePeerRequirement goes the other way
 * and accepts a text only if building it again gives the same bytes. Two further functions read
 * process data: the lines of a memory map and the entries of an environment block.
 */
#include "shared/identity/peer_requirement.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <utility>

namespace nolt_shared {
namespace {

// Building, parsing and the search for a prefix all read this one table, so they cannot disagree
// about where a program lies. The paths are relative to the prefix and have no leading slash.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kLayout = {{
    {kAppIdentifier, "bin/nolt"},
    {kNetworkFilterIdentifier, "libexec/nolt/nolt-network-filter"},
    {kInventoryHelperIdentifier, "libexec/nolt/nolt-inventory-helper"},
}};

constexpr std::string_view kIdentifierLead = "identifier \"";
// Begins with the quote that closes the identifier and ends with the one that opens the path, so
// the pieces can be joined as they are.
constexpr std::string_view kExecutableLead = "\" and executable \"";
// Linux paths are at most PATH_MAX bytes.
constexpr std::size_t kMaxPathBytes = 4096;

// A quote would end the quoted path early, and backslashes and control characters are refused too.
// Bytes from 0x80 up pass, so names in UTF-8 are accepted.
bool fitForText(std::string_view text) {
  for (unsigned char c : text) {
    if (c == '"' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

bool rootOwnedAndClosed(const std::string& path) {
  struct stat st {};
  // lstat looks at a symbolic link itself, which is neither a folder nor a regular file and so
  // fails the last test.
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (st.st_uid != 0) return false;
  const bool othersMayWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  // A folder that others may write is accepted only with the sticky bit, as /tmp has with mode
  // 1777: there other users cannot rename or delete entries that root owns.
  if (othersMayWrite && !(S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0)) return false;
  return S_ISDIR(st.st_mode) || S_ISREG(st.st_mode);
}

}  // namespace

// The view returned points into the constant table, so it stays valid for the whole run.
std::optional<std::string_view> layoutPathOf(std::string_view identifier) {
  for (const auto& [id, path] : kLayout) {
    if (id == identifier) return path;
  }
  return std::nullopt;
}

std::optional<std::string> peerRequirementText(std::string_view peer, std::string_view prefix) {
  const auto layout = layoutPathOf(peer);
  if (!layout) return std::nullopt;
  // An empty prefix is allowed and stands for the root folder, giving "/bin/nolt". A slash at the
  // end is refused because the join below adds its own.
  if (!prefix.empty() && (!prefix.starts_with('/') || prefix.ends_with('/'))) return std::nullopt;
  if (!fitForText(prefix)) return std::nullopt;
  std::string text;
  text.append(kIdentifierLead).append(peer).append(kExecutableLead);
  text.append(prefix).append("/").append(*layout).append("\"");
  return text;
}

// The checks on the text come first and the disk is touched last. For "/usr/bin/nolt" the tail
// "/bin/nolt" has 9 of the 13 characters, which leaves "/usr". The prefix is optional because an
// empty one is a valid find and differs from no match.
std::optional<std::string> trustedInstallPrefix(std::string_view executablePath) {
  if (!executablePath.starts_with('/') || executablePath.size() > kMaxPathBytes) return std::nullopt;
  if (executablePath.find("/../") != std::string_view::npos || executablePath.find("/./") != std::string_view::npos) {
    return std::nullopt;
  }
  std::optional<std::string> prefix;
  for (const auto& entry : kLayout) {
    // The slash in front makes the match start at a path component, so "/opt/xbin/nolt" does not
    // count as "bin/nolt".
    const std::string tail = "/" + std::string(entry.second);
    if (executablePath.ends_with(tail)) {
      prefix = std::string(executablePath.substr(0, executablePath.size() - tail.size()));
    }
  }
  if (!prefix) return std::nullopt;
  if (!rootKeptFile(executablePath)) return std::nullopt;
  return prefix;
}

bool rootKeptFile(std::string_view file) {
  if (!file.starts_with('/') || file.size() > kMaxPathBytes) return false;
  if (file.find("/../") != std::string_view::npos || file.find("/./") != std::string_view::npos) return false;
  // The file, then each folder above it up to "/".
  std::string path(file);
  // Each step cuts the last component: "/usr/bin/nolt", "/usr/bin", "/usr", then the empty string,
  // which is checked as "/". The folders matter as much as the file, since whoever may write a
  // folder can put another file in its place.
  for (;;) {
    if (!rootOwnedAndClosed(path.empty() ? "/" : path)) return false;
    if (path.empty()) break;
    // The path starts with a slash until it is empty, so rfind always finds one here.
    path.resize(path.rfind('/'));
  }
  return true;
}

std::optional<std::string> peerCodeSigningRequirement(std::string_view peer) {
  // readlink cuts a long path without an error. The one byte beyond the limit makes such a path
  // show up as a length over 4096.
  std::string buffer(kMaxPathBytes + 1, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  // The result carries no terminating zero, so the length returned is the only mark of its end.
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
  PeerRequirement parts{std::string(rest.substr(0, split)), std::string(rest.substr(split + kExecutableLead.size()))};
  parts.executable.pop_back();  // the closing quote
  const auto layout = layoutPathOf(parts.identifier);
  // Once this has passed, the path is longer than the layout part by at least the slash, so the
  // subtraction below cannot go under zero.
  if (!layout || !parts.executable.ends_with("/" + std::string(*layout))) return std::nullopt;
  // For "/usr/bin/nolt" this is 13 - 8 - 1 = 4 characters, "/usr".
  const auto prefix = std::string_view(parts.executable).substr(0, parts.executable.size() - layout->size() - 1);
  // Only what the builder would have made comes back.
  if (peerRequirementText(parts.identifier, prefix) != std::string(text)) return std::nullopt;
  return parts;
}

namespace {

// Returns the next blank-separated field of `line`, taken off its front.
std::string_view nextField(std::string_view& line) {
  const auto start = line.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    line = {};
    return {};
  }
  line.remove_prefix(start);
  const auto end = line.find(' ');
  const std::string_view field = line.substr(0, end);
  // The blank after the field stays in the line and the next call skips it. What is left after the
  // last call is the rest of the line, untouched.
  line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  return field;
}

// Succeeds only if the whole text is a number that fits the type. On a false return out may
// already have been changed, as "12x" stores 12 before the end is compared.
template <typename Number>
bool parseNumber(std::string_view text, Number& out, int base) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

// One malformed line makes the whole result empty, so a caller never works with a partial list.
// Lines are checked before they are filtered, so this holds for mappings without execute
// permission as well. An empty input gives an empty list, which is not a failure.
std::optional<std::vector<ExecutableMapping>> executableMappings(std::string_view maps) {
  std::vector<ExecutableMapping> out;
  while (!maps.empty()) {
    const auto newline = maps.find('\n');
    std::string_view line = maps.substr(0, newline);
    maps.remove_prefix(newline == std::string_view::npos ? maps.size() : newline + 1);
    if (line.empty()) continue;
    // address perms offset dev inode [path]
    const std::string_view address = nextField(line);
    const std::string_view perms = nextField(line);
    const std::string_view offset = nextField(line);
    const std::string_view device = nextField(line);
    const std::string_view inode = nextField(line);
    const auto dash = address.find('-');
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    // A field missing from a short line comes back empty and fails one of these tests or the
    // number checks below.
    if (dash == std::string_view::npos || !parseNumber(address.substr(0, dash), start, 16) ||
        !parseNumber(address.substr(dash + 1), end, 16) || perms.size() != 4 || offset.empty()) {
      return std::nullopt;
    }
    const auto colon = device.find(':');
    ExecutableMapping mapping;
    char range[40];
    // Printing the numbers again drops leading zeros, so "00400000-0040b000" becomes
    // "400000-40b000". Two numbers of 16 digits, the dash and the final zero need 34 of the 40
    // bytes.
    std::snprintf(range, sizeof range, "%llx-%llx", static_cast<unsigned long long>(start),
                  static_cast<unsigned long long>(end));
    mapping.range = range;
    if (colon == std::string_view::npos || !parseNumber(device.substr(0, colon), mapping.major, 16) ||
        !parseNumber(device.substr(colon + 1), mapping.minor, 16) || !parseNumber(inode, mapping.inode, 10)) {
      return std::nullopt;
    }
    const auto pathStart = line.find_first_not_of(' ');
    // The third character is the execute flag, as in "r-xp"; the length of 4 was checked above.
    if (perms[2] != 'x' || pathStart == std::string_view::npos) continue;
    // Takes the rest of the line and not one more field, because a path may contain blanks.
    mapping.path = std::string(line.substr(pathStart));
    // Anonymous code ("[vdso]", JIT) comes from no file a user could swap.
    if (mapping.inode == 0 && !mapping.path.starts_with('/')) continue;
    bool seen = false;
    // A file can be mapped in several pieces; the first executable one stands for its path and
    // later ones are left out.
    for (const auto& m : out) seen = seen || m.path == mapping.path;
    if (!seen) out.push_back(std::move(mapping));
  }
  return out;
}

// The environment is a run of entries that each end in a zero byte, and a last entry without one
// is still read. The answer is the first match in the order of the entries, not of the table.
std::optional<std::string> loaderVariableSet(std::string_view environment) {
  static constexpr std::string_view kVariables[] = {"LD_PRELOAD=", "LD_LIBRARY_PATH=", "LD_AUDIT="};
  while (!environment.empty()) {
    const auto end = environment.find('\0');
    const std::string_view entry = environment.substr(0, end);
    environment.remove_prefix(end == std::string_view::npos ? environment.size() : end + 1);
    for (const auto variable : kVariables) {
      // A variable with nothing after the "=" counts as not set, which is why the entry must be
      // longer than the name.
      if (entry.starts_with(variable) && entry.size() > variable.size()) {
        // Cuts off the "=", so "LD_PRELOAD=" is returned as "LD_PRELOAD".
        return std::string(variable.substr(0, variable.size() - 1));
      }
    }
  }
  return std::nullopt;
}

}  // namespace nolt_shared
