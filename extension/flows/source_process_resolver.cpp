/*
 * Turns a process's audit token into the identity its flows are judged by: the executable is
 * opened, its signature inspected and the result cached by the token's bytes. resolve() asks the
 * identity source only on a miss, and mu_ guards the cache but is not held during that read. A
 * result without a signed path yields no filter subject.
 */
#include "extension/flows/source_process_resolver.h"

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
  return nolt::v1::SIGNING_STATUS_UNSPECIFIED;
}

// Texts are read up to the first zero byte and made valid UTF-8.
std::optional<std::string> displayable(const std::optional<std::string>& raw) {
  // Without a zero byte find() gives npos and substr() takes the whole text. A text that starts
  // with a zero byte counts as missing, not as empty.
  if (!raw) return std::nullopt;
  const auto text = std::string_view(*raw).substr(0, raw->find('\0'));
  if (text.empty()) return std::nullopt;
  return nolt_shared::to_utf8_lossy(text);
}

}  // namespace

std::optional<FilterSubject> ResolvedProcess::filterSubject() const {
  if (!path.signedPath) return std::nullopt;
  // Missing identifiers become empty strings, and only a trusted signature sets the last field.
  return FilterSubject{*path.signedPath, signingIdentifier.value_or(""), teamIdentifier.value_or(""), codeHash,
                       signingStatus == nolt::v1::SIGNING_STATUS_TRUSTED};
}

SystemIdentitySource::SystemIdentitySource(const nolt_platform::ProcessTable& processes,
                                           nolt_platform::CodeSigning& signing,
                                           std::optional<nolt_shared::PeerRequirement> ownRequirement)
    : processes_(processes), signing_(signing), own_(std::move(ownRequirement)) {}

ResolvedProcess SystemIdentitySource::readCodeSignature(const std::string& tokenBytes) {
  ResolvedProcess resolved;
  const auto token = nolt_shared::AuditToken::fromBytes(tokenBytes);
  if (!token) return resolved;
  // The descriptor stays open until both inspect() and meets() are done with it, so both are asked
  // about the same opened file.
  if (auto opened = processes_.openExecutable(*token)) {
    const auto inspection = signing_.inspect(opened->fd.get(), opened->path);
    // A path that is not UTF-8 could cross no boundary: it names nothing.
    if (inspection.info.mainExecutable && nolt_shared::is_valid_utf8(*inspection.info.mainExecutable)) {
      resolved.path.signedPath = inspection.info.mainExecutable;
    }
    resolved.signingIdentifier = inspection.info.identifier;
    resolved.teamIdentifier = inspection.info.teamIdentifier;
    resolved.codeHash = inspection.info.codeHash;
    resolved.signingStatus = statusOf(inspection.validity);
    resolved.signatureKind = nolt_shared::classifySignatureKind(inspection.validity, inspection.info);
    // With no requirement of its own to compare, nothing is taken for Nolt; meets() is asked only
    // once the signature is valid.
    resolved.isNolt = own_ && inspection.validity == nolt_shared::SignatureValidity::valid &&
                      signing_.meets(*own_, opened->fd.get(), opened->path);
  }
  if (token->pid >= 1) {
    resolved.processName = displayable(processes_.commOf(*token));
    // Kept apart from signedPath, so this fallback never makes a filter subject.
    if (!resolved.path.signedPath) resolved.path.byProcessID = displayable(processes_.exeOf(*token));
  }
  return resolved;
}

ResolvedProcess SourceProcessResolver::resolve(const std::string& token) {
  {
    std::lock_guard lock(mu_);
    if (auto hit = processesByToken_.find(token); hit != processesByToken_.end()) return hit->second;
  }
  // Read without the lock, so a slow read holds up no other lookup. Two threads missing the same
  // token may both read it; the later result replaces the earlier.
  ResolvedProcess resolved = source_.readCodeSignature(token);
  if (!resolved.path.signedPath) {
    nolt_platform::log(nolt_platform::LogLevel::debug, kSubsystem, "Identity",
                       "Could not read the code identity of a flow's process");
  }
  std::lock_guard lock(mu_);
  // A full cache is emptied whole before the insert, which keeps it within the limit; tokens still
  // in use are simply read again.
  if (processesByToken_.size() >= kMaxCachedTokens) processesByToken_.clear();
  // Failed reads are kept too, so the same token is not read again until the cache is emptied.
  processesByToken_.insert_or_assign(token, resolved);
  return resolved;
}

std::size_t SourceProcessResolver::cachedCount() const {
  std::lock_guard lock(mu_);
  return processesByToken_.size();
}

}  // namespace nolt_extension
