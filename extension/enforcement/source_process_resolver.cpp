/*
 * Reads the code identity behind an audit token and keeps it for later flows. A resolver miss goes
 * to the identity source, which opens the running process's executable and has the reader inspect
 * it; if that gives no signed path and the caller knows where the executable lies, the file there
 * is read instead, provided its device and inode match the token's. A failed read is an identity
 * with absent fields, not an error, and it is cached like a good one. The resolver's mutex guards
 * both the cache and the log counters, and is free while an identity is read.
 */
#include "extension/enforcement/source_process_resolver.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <utility>

#include "platform/code_signing/code_signing.h"
#include "platform/log/log.h"
#include "platform/process/process_table.h"
#include "shared/base/utf8.h"
#include "shared/identity/audit_token.h"

namespace nolt_extension {
namespace {

constexpr char kSubsystem[] = "org.nolt.network-filter";

nolt::v1::SigningStatus statusOf(nolt_shared::SignatureValidity validity) {
  switch (validity) {
    case nolt_shared::SignatureValidity::valid: return nolt::v1::SIGNING_STATUS_TRUSTED;
    case nolt_shared::SignatureValidity::unsigned_code: return nolt::v1::SIGNING_STATUS_UNSIGNED;
    case nolt_shared::SignatureValidity::invalid: return nolt::v1::SIGNING_STATUS_INVALID;
  }
  // Reached just for a value outside the enumerators, which a cast could produce; it must not pass
  // for one of the known statuses.
  return nolt::v1::SIGNING_STATUS_UNSPECIFIED;
}

// Texts are read up to the first zero byte and made valid UTF-8.
std::optional<std::string> displayable(const std::optional<std::string>& raw) {
  if (!raw) return std::nullopt;
  // Without a zero byte, find gives npos and the whole text is kept. A text that starts with one
  // becomes empty and so counts as absent.
  const auto text = std::string_view(*raw).substr(0, raw->find('\0'));
  if (text.empty()) return std::nullopt;
  return nolt_shared::to_utf8_lossy(text);
}

}  // namespace

std::optional<FilterSubject> ResolvedProcess::filterSubject() const& {
  if (!path.signedPath) return std::nullopt;
  return FilterSubject{*path.signedPath, signingIdentifier.value_or(""), teamIdentifier.value_or(""), codeHash,
                       signingStatus == nolt::v1::SIGNING_STATUS_TRUSTED};
}

// Leaves the identity's strings moved from, so its path must not be read afterwards even though
// the optional still holds a value.
std::optional<FilterSubject> ResolvedProcess::filterSubject() && {
  if (!path.signedPath) return std::nullopt;
  return FilterSubject{std::move(*path.signedPath), std::move(signingIdentifier).value_or(""),
                       std::move(teamIdentifier).value_or(""), std::move(codeHash),
                       signingStatus == nolt::v1::SIGNING_STATUS_TRUSTED};
}

ExecutableIdentityReader::ExecutableIdentityReader(nolt_platform::CodeSigning& signing,
                                                   std::optional<nolt_shared::PeerRequirement> ownRequirement)
    : signing_(signing), own_(std::move(ownRequirement)) {}

ResolvedProcess ExecutableIdentityReader::read(int fd, const std::string& path) const {
  ResolvedProcess resolved;
  const auto inspection = signing_.inspect(fd, path);
  // A path that is not UTF-8 could cross no boundary: it names nothing.
  if (inspection.info.mainExecutable && nolt_shared::is_valid_utf8(*inspection.info.mainExecutable)) {
    resolved.path.signedPath = inspection.info.mainExecutable;
  }
  resolved.signingIdentifier = inspection.info.identifier;
  resolved.teamIdentifier = inspection.info.teamIdentifier;
  resolved.codeHash = inspection.info.codeHash;
  resolved.signingStatus = statusOf(inspection.validity);
  resolved.signatureKind = nolt_shared::classifySignatureKind(inspection.validity, inspection.info);
  // The requirement is tested last, and just for a valid signature: an executable whose signature
  // is invalid or absent is not taken for the product's own, whatever else it matches.
  resolved.isNolt =
      own_ && inspection.validity == nolt_shared::SignatureValidity::valid && signing_.meets(*own_, fd, path);
  return resolved;
}

std::optional<ExecutableIdentityReader::FileIdentity> ExecutableIdentityReader::readFile(
    const std::string& path, std::optional<std::pair<std::uint64_t, std::uint64_t>> expected) const {
  // open() takes a C string and would stop at an embedded zero, so a longer text would otherwise
  // open the file named by its first part.
  if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
  const nolt_platform::OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  struct stat st {};
  // The type, device and inode are taken from the open descriptor, so a file swapped in at `path`
  // after the open cannot change what these checks describe.
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (expected && std::pair{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)} != *expected)
    return std::nullopt;
  return FileIdentity{read(fd.get(), path), st};
}

SystemIdentitySource::SystemIdentitySource(const nolt_platform::ProcessTable& processes,
                                           nolt_platform::CodeSigning& signing,
                                           std::optional<nolt_shared::PeerRequirement> ownRequirement)
    : processes_(processes), reader_(signing, std::move(ownRequirement)) {}

ResolvedProcess SystemIdentitySource::readCodeSignature(const std::string& tokenBytes) {
  ResolvedProcess resolved;
  const auto token = nolt_shared::AuditToken::fromBytes(tokenBytes);
  if (!token) return resolved;
  if (auto opened = processes_.openExecutable(*token)) resolved = reader_.read(opened->fd.get(), opened->path);
  // This has to follow the read above, which replaces the whole of `resolved` and would wipe a
  // name set earlier.
  if (token->pid >= 1) {
    resolved.processName = displayable(processes_.commOf(*token));
    if (!resolved.path.signedPath) resolved.path.byProcessID = displayable(processes_.exeOf(*token));
  }
  return resolved;
}

ResolvedProcess SystemIdentitySource::readCodeSignature(const std::string& tokenBytes,
                                                        const std::string& executablePath) {
  ResolvedProcess resolved = readCodeSignature(tokenBytes);
  const auto token = nolt_shared::AuditToken::fromBytes(tokenBytes);
  // The running process is the better witness: the file is tried just when it gave no signed path.
  // An undecodable token has no device and inode to hold the file against, so it ends here too.
  if (resolved.path.signedPath || !token) return resolved;
  auto file = reader_.readFile(executablePath, std::pair{token->device, token->inode});
  if (!file) return resolved;
  // The file gives the code identity; the process's own facts stay.
  ResolvedProcess read = std::move(file->identity);
  read.processName = std::move(resolved.processName);
  // Carried over just when the file gave no signed path either, so that the two paths are not both
  // set.
  if (!read.path.signedPath) read.path.byProcessID = std::move(resolved.path.byProcessID);
  return read;
}

std::shared_ptr<const ResolvedProcess> SourceProcessResolver::resolve(const std::string& token) {
  return resolveWith(token, nullptr);
}

std::shared_ptr<const ResolvedProcess> SourceProcessResolver::resolve(const std::string& token,
                                                                      const std::string& executablePath) {
  return resolveWith(token, &executablePath);
}

std::shared_ptr<const ResolvedProcess> SourceProcessResolver::resolveWith(const std::string& token,
                                                                          const std::string* executablePath) {
  {
    std::lock_guard lock(mu_);
    // An entry without a signed path still answers a caller that has no path to offer, which
    // spares a second failing read. A caller with a path treats it as a miss, because the file may
    // give what the process did not.
    if (auto hit = processesByToken_.find(token);
        hit != processesByToken_.end() && (hit->second->path.signedPath || !executablePath))
      return hit->second;
  }
  // Read without the lock, so a slow file does not hold up other flows. Two threads that miss on
  // one token may both read it; the later insert stays in the cache and each returns its own
  // result.
  auto resolved = std::make_shared<const ResolvedProcess>(
      executablePath ? source_.readCodeSignature(token, *executablePath) : source_.readCodeSignature(token));
  // Has to come before the lock below: logUnread takes the same mutex, which is not recursive.
  if (!resolved->path.signedPath) logUnread();
  std::lock_guard lock(mu_);
  if (processesByToken_.size() >= kMaxCachedTokens) processesByToken_.clear();
  // Assigning matters when a token is read again with a path: a plain insert would keep the old
  // entry that lacks one.
  processesByToken_.insert_or_assign(token, resolved);
  return resolved;
}

// The first failure writes a line, and those less than ten seconds after it are just counted. With
// 100 counted, the next failure past the interval writes "(100 more since the last such line)" and
// the count restarts at zero. No timer is involved, so a count waits until another failure comes.
// The line itself is written after the lock is released.
void SourceProcessResolver::logUnread() {
  const auto now = std::chrono::steady_clock::now();
  std::uint64_t untold = 0;
  {
    std::lock_guard lock(mu_);
    if (unreadLoggedAt_ && now - *unreadLoggedAt_ < kUnreadLogInterval) {
      ++unreadUntold_;
      return;
    }
    unreadLoggedAt_ = now;
    untold = std::exchange(unreadUntold_, 0);
  }
  std::string line = "Could not read the code identity of a flow's process";
  if (untold > 0) line += " (" + std::to_string(untold) + " more since the last such line)";
  nolt_platform::log(nolt_platform::LogLevel::debug, kSubsystem, "Identity", line);
}

std::size_t SourceProcessResolver::cachedCount() const {
  std::lock_guard lock(mu_);
  return processesByToken_.size();
}

}  // namespace nolt_extension
