/*
 * Turns the bytes of an enforcement policy into block rules keyed by executable path, and moves
 * such bytes to and from disk. Stored bytes pass through decodeEnforcementPolicy() again when they
 * are read, so a file has to meet the same form as any other input to the decoder.
 * savePolicyFile() writes what it is given without decoding it, which leaves that check to its
 * caller. loadStartingPolicy() reads both the policy file and its last-good copy and picks between
 * them. Apart from the files, the functions share no state.
 */
#include "extension/enforcement/enforcement_policy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "schema/wire_codec.h"
#include "schema/wire_limits.h"
#include "shared/base/bounded_file.h"
#include "shared/base/uuid.h"
#include "shared/policy/blockable_path.h"

namespace nolt_extension {
namespace {

// 32 hex digits and 4 hyphens.
constexpr std::size_t kUuidTextBytes = 36;

// Looks at this one message and not at those nested in it, so the decoder asks again for each
// program and its scope. An unknown field might change what a block means, so it leads to refusal
// instead of being ignored.
bool hasUnknownFields(const google::protobuf::Message& message) {
  return !message.GetReflection()->GetUnknownFields(message).empty();
}

// A program without a scope reads as one with protobuf's defaults, so the rule gets empty strings
// and zeros there. Nothing is checked here; the decoder calls isValid() afterwards.
FilterRule ruleOf(const nolt::v1::BlockedProgram& program) {
  FilterRule rule;
  rule.path = program.executable_path();
  const auto& scope = program.scope();
  rule.host = scope.host();
  rule.port = scope.port();
  rule.transport = scope.transport();
  rule.expiresAtUnixMs = scope.expires_at_unix_ms();
  rule.includeChildren = scope.include_children();
  rule.signingID = scope.signing_id();
  rule.teamID = scope.team_id();
  rule.codeHash = scope.code_hash();
  rule.sha256 = scope.sha256();
  return rule;
}

// Reads errno, so it must run before a close() or unlink() that could overwrite the reason.
std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

void uuidUpperText(const nolt_shared::Uuid& id, std::string& out) {
  nolt_shared::Uuid::Text text;
  id.write_text(text);
  for (char& c : text) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  out.assign(text.data(), text.size());
}

std::string uuidUpperText(const nolt_shared::Uuid& id) {
  std::string text;
  uuidUpperText(id, text);
  return text;
}

std::optional<nolt_shared::Uuid> parseStandardUuid(std::string_view text) {
  // Uuid::parse also takes braces, "urn:uuid:" and bare hex; only this form is allowed here.
  if (text.size() != kUuidTextBytes) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphenAt = i == 8 || i == 13 || i == 18 || i == 23;
    // Hyphens must stand at 8, 13, 18 and 23 and nowhere else: a digit at 8 or a hyphen at 9 makes
    // the two sides differ. Uuid::parse() then judges the digits.
    if (hyphenAt != (text[i] == '-')) return std::nullopt;
  }
  auto parsed = nolt_shared::Uuid::parse(text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

std::optional<EnforcementPolicyDecoding> decodeEnforcementPolicy(std::string_view bytes) {
  if (bytes.size() > kMaxPolicyBytes) return std::nullopt;
  EnforcementPolicyDecoding out;
  // decode_bounded refuses empty input; an empty policy is the all-default one.
  if (!bytes.empty() && !nolt_wire::decode_bounded(bytes, kMaxPolicyBytes, out.policy)) return std::nullopt;
  const auto& policy = out.policy;
  if (hasUnknownFields(policy)) return std::nullopt;
  const std::uint32_t version = policy.version();
  // Version 0 lists bare paths and version 2 lists programs with scopes. Other numbers are
  // refused, and so is a policy that uses the list of the other version.
  if (version != 0 && version != 2) return std::nullopt;
  // Both counts are widened before they are added, so the sum cannot overflow an int. 1024 entries
  // pass, 1025 do not.
  if (static_cast<std::size_t>(policy.blocked_executable_paths_size()) +
          static_cast<std::size_t>(policy.programs_size()) >
      kMaxPolicyEntries) {
    return std::nullopt;
  }
  if (version == 2 && policy.blocked_executable_paths_size() > 0) return std::nullopt;
  if (version == 0 && policy.programs_size() > 0) return std::nullopt;
  if (version == 2 && !parseStandardUuid(policy.revision())) return std::nullopt;
  for (const auto& path : policy.blocked_executable_paths()) {
    if (!nolt_shared::isBlockableExecutablePath(path)) return std::nullopt;
    FilterRule rule = FilterRule::forPath(path);
    // A bare path must be a valid rule too, else a block that can never
    // match would be accepted and reported as in force.
    if (!rule.isValid()) return std::nullopt;
    // A bare path listed twice yields the same rule again, so overwriting loses nothing. Programs
    // may differ in scope, so a second one for the same path refuses the whole policy below.
    out.rules.insert_or_assign(path, std::move(rule));
  }
  for (const auto& program : policy.programs()) {
    FilterRule rule = ruleOf(program);
    if (!nolt_shared::isBlockableExecutablePath(rule.path) || !rule.isValid()) return std::nullopt;
    if (out.rules.count(rule.path)) return std::nullopt;
    if (hasUnknownFields(program) || (program.has_scope() && hasUnknownFields(program.scope()))) {
      return std::nullopt;
    }
    // The key is a copy of its own, because the rule that holds the path is moved into the map by
    // the same call.
    std::string key = rule.path;
    out.rules.emplace(std::move(key), std::move(rule));
  }
  return out;
}

nolt_shared::Result<void, std::string> savePolicyFile(const std::string& path, std::string_view bytes) {
  namespace fs = std::filesystem;
  const fs::path target(path);
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return nolt_shared::err("create " + target.parent_path().string() + ": " + ec.message());
  ::chmod(target.parent_path().c_str(), 0700);
  const std::string temporary = path + ".tmp";
  // The temporary file lies in the target's folder, so the rename stays within one directory.
  // O_TRUNC discards what an interrupted save left behind, and O_NOFOLLOW makes the open fail if
  // the name is a symbolic link.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return nolt_shared::err(errnoText("open"));
  std::size_t written = 0;
  // One write() may take only part of the bytes, so each round continues at `written`. An
  // interrupted call is repeated; a result of 0 counts as failure, since the loop could otherwise
  // spin without progress.
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const auto reason = errnoText("write");
      ::close(fd);
      ::unlink(temporary.c_str());
      return nolt_shared::err(reason);
    }
    written += static_cast<std::size_t>(n);
  }
  // The data must be on disk before the rename makes it the policy file.
  if (::fsync(fd) != 0) {
    const auto reason = errnoText("fsync");
    ::close(fd);
    ::unlink(temporary.c_str());
    return nolt_shared::err(reason);
  }
  ::close(fd);
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const auto reason = errnoText("rename");
    ::unlink(temporary.c_str());
    return nolt_shared::err(reason);
  }
  // The rename itself must be on disk before the save counts as done.
  const int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return nolt_shared::err(errnoText("open folder"));
  const bool synced = ::fsync(dir) == 0;
  const std::string reason = synced ? std::string() : errnoText("fsync folder");
  ::close(dir);
  if (!synced) return nolt_shared::err(reason);
  return {};
}

nolt_shared::Result<FilterRules, std::string> readPolicyFile(const std::string& path) {
  auto read = nolt_shared::readBoundedRegularFile(path, kMaxPolicyBytes);
  if (!read) {
    switch (read.error()) {
      case ENOENT: return nolt_shared::err(std::string("missing"));
      case EINVAL: return nolt_shared::err(std::string("not a regular file"));
      case ELOOP: return nolt_shared::err(std::string("a symbolic link"));
      case EFBIG: return nolt_shared::err(std::string("larger than 1 MiB"));
      default: return nolt_shared::err(std::string("unreadable: ") + std::strerror(read.error()));
    }
  }
  auto decoded = decodeEnforcementPolicy(read->bytes);
  if (!decoded) return nolt_shared::err(std::string("not a policy in form (damaged or cut off)"));
  return std::move(decoded->rules);
}

std::optional<FilterRules> loadPolicyFile(const std::string& path) {
  auto rules = readPolicyFile(path);
  if (!rules) return std::nullopt;
  return std::move(*rules);
}

std::string lastGoodPolicyPath(const std::string& policyPath) {
  constexpr std::string_view kSuffix = ".pb";
  std::string_view stem(policyPath);
  // "enforcement-policy.pb" becomes "enforcement-policy.last-good.pb"; a path without the ending
  // simply gets the new one appended.
  if (stem.ends_with(kSuffix)) stem.remove_suffix(kSuffix.size());
  return std::string(stem) + ".last-good.pb";
}

StartingPolicy loadStartingPolicy(const std::string& policyPath) {
  StartingPolicy out;
  auto current = readPolicyFile(policyPath);
  if (current) {
    out.rules = std::move(*current);
    return out;
  }
  auto lastGood = readPolicyFile(lastGoodPolicyPath(policyPath));
  // Only when both files are missing is this a first start with nothing to report. A missing
  // policy file beside an existing copy is a problem, because the copy shows that a policy was
  // saved before.
  if (current.error() == "missing" && !lastGood && lastGood.error() == "missing") return out;
  out.problem = policyPath + " is " + current.error();
  if (lastGood) {
    out.rules = std::move(*lastGood);
    out.fromLastGood = true;
  } else {
    out.problem += ", and its last-good copy is " + lastGood.error();
  }
  return out;
}

}  // namespace nolt_extension
