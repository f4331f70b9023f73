/*
 * Identifies programs by joining the process table, code signature inspection and the public
 * catalog. A file on disk gets a display name only if its signature is valid and the catalog knows
 * it; a running process is inspected through its opened image. Lookups that fail give an empty or
 * default result, not an error.
 */
#include "app/clients/extension/system_identity_sources.h"

#include <limits>

#include "shared/identity/signature_kind.h"

namespace nolt_app {

namespace {

// Refuses what a plain cast would turn into another process: with a 32-bit pid_t, 4294967297 would
// become 1. Zero and negative numbers name no single process.
std::optional<pid_t> asPid(std::int64_t pid) {
  if (pid < 1 || pid > std::numeric_limits<pid_t>::max()) return std::nullopt;
  return static_cast<pid_t>(pid);
}

const nolt_catalog::PublicCatalog* bundledCatalog() {
  const auto& bundled = nolt_catalog::PublicCatalog::bundled();
  return bundled ? &*bundled : nullptr;
}

}  // namespace

// A catalog passed in wins over the bundled one. If neither exists the pointer stays null and
// bundleOf finds nothing.
SystemIdentitySources::SystemIdentitySources(nolt_platform::ProcessTable& processes,
                                             nolt_platform::CodeSigning& signing,
                                             const nolt_catalog::PublicCatalog* catalog)
    : processes_(processes), signing_(signing), catalog_(catalog ? catalog : bundledCatalog()) {}

std::optional<ApplicationBundle> SystemIdentitySources::bundleOf(const std::string& executablePath) {
  if (catalog_ == nullptr) return std::nullopt;
  // A changed program keeps no package's name: it is no longer what the
  // package shipped.
  const auto inspection = signing_.inspectPath(executablePath);
  // The catalog is looked up by both identifiers together, so either one missing ends the search.
  if (inspection.validity != nolt_shared::SignatureValidity::valid || !inspection.info.identifier ||
      !inspection.info.teamIdentifier) {
    return std::nullopt;
  }
  const auto* row = catalog_->known_app(*inspection.info.identifier, *inspection.info.teamIdentifier);
  if (row == nullptr) return std::nullopt;
  ApplicationBundle bundle;
  bundle.executablePath = executablePath;
  bundle.displayName = row->label;
  bundle.identifier = row->bundle_id;
  return bundle;
}

LiveCodeIdentity SystemIdentitySources::liveCode(std::string_view token) {
  LiveCodeIdentity out;
  const auto parsed = nolt_shared::AuditToken::fromBytes(token);
  if (!parsed) return out;
  // The image stays open while it is inspected, so a process that exec'ed
  // meanwhile cannot lend it another program's signature.
  auto image = processes_.openExecutable(*parsed);
  if (!image) return out;
  const nolt_platform::CodeInspection inspection = signing_.inspect(image->fd.get(), image->path);
  // Found means the image could be opened, whatever its signature. The early returns above leave
  // lookup at its default.
  out.lookup = LiveCodeIdentity::Lookup::found;
  switch (inspection.validity) {
    case nolt_shared::SignatureValidity::valid: out.status = SigningStatus::trusted; break;
    case nolt_shared::SignatureValidity::unsigned_code: out.status = SigningStatus::unsigned_; break;
    case nolt_shared::SignatureValidity::invalid: out.status = SigningStatus::invalid; break;
  }
  // The kind is converted by number, not by name, so the values on both sides must stay in step.
  out.kind = static_cast<SignatureKind>(nolt_shared::classifySignatureKind(inspection.validity, inspection.info));
  // The identifiers are copied for every status, so a reader must check status before relying on
  // them.
  out.signingIdentifier = inspection.info.identifier;
  out.teamIdentifier = inspection.info.teamIdentifier;
  out.mainExecutable = inspection.info.mainExecutable;
  return out;
}

// Looked up by number alone, so the answer is for whichever process holds the pid at that moment.
std::optional<std::string> SystemIdentitySources::processPath(std::int64_t pid) {
  const auto p = asPid(pid);
  return p ? processes_.exe(*p) : std::nullopt;
}

std::optional<std::string> SystemIdentitySources::processName(std::int64_t pid) {
  const auto p = asPid(pid);
  return p ? processes_.comm(*p) : std::nullopt;
}

}  // namespace nolt_app
