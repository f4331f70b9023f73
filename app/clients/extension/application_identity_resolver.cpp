/*
 * Builds a program's identity from a captured identity, live system answers reached through a
 * token, and the application bundle on disk. resolve works in a fixed order, since the path
 * depends on the process number and signing data, the bundle on the path, and the name on both.
 * Two flags carry the outcome of the path step onward: exactAttribution affects the shown name and
 * the attribution grade, while signingNotApplicable affects the bundle identifier and the signing
 * fields. A source without an answer leads to the next one, and the name ends in a fixed text if
 * all of them fail.
 */
#include "app/clients/extension/application_identity_resolver.h"

#include <filesystem>

#include "app/model/ui_language.h"
#include "shared/base/utf8.h"
#include "shared/identity/audit_token.h"

namespace nolt_app {

namespace {

struct SigningData {
  std::optional<std::string> signingIdentifier;
  std::optional<std::string> teamIdentifier;
  std::optional<std::string> mainExecutable;
  SigningStatus status = SigningStatus::unknown;
  SignatureKind kind = SignatureKind::unspecified;
};

// Any value without its own case, such as one added to the protocol later, becomes unknown.
SigningStatus capturedStatus(nolt::v1::SigningStatus s) {
  switch (s) {
    case nolt::v1::SIGNING_STATUS_TRUSTED: return SigningStatus::trusted;
    case nolt::v1::SIGNING_STATUS_UNSIGNED: return SigningStatus::unsigned_;
    case nolt::v1::SIGNING_STATUS_INVALID: return SigningStatus::invalid;
    default: return SigningStatus::unknown;
  }
}

// A field that is present but empty stays an empty text; only an absent one gives nothing.
std::optional<std::string> optionalText(bool present, const std::string& text) {
  if (!present) return std::nullopt;
  return text;
}

// A process-table answer counts only when it is not empty; bytes that are not
// UTF-8 are replaced.
std::optional<std::string> tableText(std::optional<std::string> raw) {
  if (!raw) return std::nullopt;
  // Cuts at the first zero byte, so "nc" followed by zero bytes becomes "nc", and an answer that
  // starts with one counts as no answer.
  const auto zero = raw->find('\0');
  if (zero != std::string::npos) raw->resize(zero);
  if (raw->empty()) return std::nullopt;
  return nolt_shared::to_utf8_lossy(*raw);
}

// Works on the text alone: "/a/./b" becomes "/a/b", but symbolic links are not followed.
std::string standardized(std::string_view path) { return std::filesystem::path(path).lexically_normal().string(); }

}  // namespace

// Climbs one folder at a time from the file's own folder: "/Applications/A.app/Contents/MacOS/A"
// gives "/Applications/A.app". For nested bundles the inner one is found first.
std::optional<std::string> enclosingBundleFolder(std::string_view executablePath) {
  std::filesystem::path folder = std::filesystem::path(standardized(executablePath)).parent_path();
  // An absolute path ends at the root and a relative one at the empty path, so both checks are
  // needed to stop the climb.
  while (!folder.empty() && folder != folder.root_path()) {
    if (folder.extension() == ".app") return folder.string();
    folder = folder.parent_path();
  }
  return std::nullopt;
}

std::optional<ApplicationBundle> IdentitySources::bundleOf(const std::string& executablePath) {
  if (auto folder = enclosingBundleFolder(executablePath)) return openBundle(*folder);
  return std::nullopt;
}

ApplicationIdentity ApplicationIdentityResolver::resolve(
    const std::optional<std::string>& applicationToken, const std::optional<std::string>& processToken,
    const nolt::macos::v1::CapturedProcessIdentity* captured) const {
  // 1. One token for everything derived from a token: the process token wins
  // even when it is not usable.
  const std::optional<std::string>& chosen = processToken ? processToken : applicationToken;
  // A token that cannot be parsed, or one with a process number below 1, leaves pid unset. Its raw
  // bytes are still given to the live lookup in step 2.
  std::optional<nolt_shared::AuditToken> token;
  if (chosen) token = nolt_shared::AuditToken::fromBytes(*chosen);
  std::optional<std::int64_t> pid;
  if (token && token->pid >= 1) pid = token->pid;
  std::optional<RunningApplication> running;
  if (pid) running = sources_.runningApplication(*pid);

  // 2. Signing data.
  std::optional<SigningData> signing;
  // Without both conditions the captured signing fields are ignored, though a captured path can
  // still serve in step 3.
  if (captured && captured->has_executable_path() && captured->identified_by_audit_token()) {
    SigningData d;
    d.signingIdentifier = optionalText(captured->has_signing_identifier(), captured->signing_identifier());
    d.teamIdentifier = optionalText(captured->has_team_identifier(), captured->team_identifier());
    d.mainExecutable = captured->executable_path();
    d.status = capturedStatus(captured->signing_status());
    // The cast carries the number over unchanged, so SignatureKind and the protocol's enumeration
    // must keep matching values.
    d.kind = d.status == SigningStatus::trusted ? static_cast<SignatureKind>(captured->signature_kind())
                                                : SignatureKind::unspecified;
    signing = std::move(d);
  } else if (chosen) {
    const LiveCodeIdentity live = sources_.liveCode(*chosen);
    SigningData d;
    if (live.lookup == LiveCodeIdentity::Lookup::found) {
      d.status = live.status;
      d.kind = live.kind;
      d.signingIdentifier = live.signingIdentifier;
      d.teamIdentifier = live.teamIdentifier;
      d.mainExecutable = live.mainExecutable;
    } else {
      d.status =
          live.lookup == LiveCodeIdentity::Lookup::unsignedCode ? SigningStatus::unsigned_ : SigningStatus::unknown;
    }
    // Set even after a failed lookup, so the identity then reports an unknown status instead of
    // treating signing as not applicable.
    signing = std::move(d);
  }

  // 3. Starting path.
  std::optional<std::string> path;
  if (captured && captured->has_executable_path()) {
    path = captured->executable_path();
  } else if (pid) {
    path = tableText(sources_.processPath(*pid));
  }

  // 4. Refinement.
  bool exactAttribution = false;
  bool signingNotApplicable = false;
  // A listed application counts as exact even if neither it nor the signing data gives a path; the
  // one from step 3 then stays. For other programs, only a main executable from the signing data
  // makes the attribution exact.
  if (running) {
    if (running->executablePath) {
      path = running->executablePath;
    } else if (signing && signing->mainExecutable) {
      path = signing->mainExecutable;
    }
    exactAttribution = true;
    signingNotApplicable = !signing;
  } else if (!signing) {
    signingNotApplicable = true;
  } else if (signing->mainExecutable) {
    path = signing->mainExecutable;
    exactAttribution = true;
  }

  // 5. Bundle.
  std::optional<ApplicationBundle> bundle;
  if (running) {
    if (running->bundlePath) bundle = sources_.openBundle(*running->bundlePath);
  } else if (path) {
    // A helper inside A.app that is not its main executable loses the bundle again here, and so is
    // named after its own file and not after A.
    bundle = sources_.bundleOf(*path);
    // Only the bundle's own main executable makes it this program's bundle.
    if (bundle && (!bundle->executablePath || standardized(*bundle->executablePath) != standardized(*path)))
      bundle.reset();
  }

  // 6. Name.
  std::optional<std::string> shownName;
  if (running && running->localizedName) shownName = running->localizedName;
  else if (bundle && bundle->displayName) shownName = bundle->displayName;
  else if (bundle && bundle->name) shownName = bundle->name;
  if (!shownName) {
    std::optional<std::string> fallback;
    if (path) {
      // A path ending in a slash has an empty file name, which must not become the shown name.
      std::string last = std::filesystem::path(*path).filename().string();
      if (!last.empty()) fallback = std::move(last);
    }
    if (!fallback && captured && captured->has_process_name()) fallback = captured->process_name();
    if (!fallback && pid) fallback = tableText(sources_.processName(*pid));
    if (!fallback) fallback = localizedText("未知进程");
    // The process number is added only when it is known and the attribution is not exact: "nc"
    // with process 42 is shown as "nc（PID 42）".
    if (!pid || exactAttribution) shownName = *fallback;
    else shownName = fillPlaceholders(localizedText("%@（PID %@）"), {*fallback, *pid});
  }

  ApplicationIdentity out;
  out.name = std::move(*shownName);
  // 7. Version.
  if (bundle) out.version = bundle->shortVersion;
  // 8. Bundle identifier.
  if (running && running->bundleIdentifier) out.bundleIdentifier = running->bundleIdentifier;
  else if (signingNotApplicable) out.bundleIdentifier = bundle ? bundle->identifier : std::nullopt;
  else if (signing && signing->signingIdentifier) out.bundleIdentifier = signing->signingIdentifier;
  else if (bundle) out.bundleIdentifier = bundle->identifier;
  // 9. Process instance.
  out.processID = pid;
  // Joins process number and version, for example "42:7", so a reused number with another version
  // is another instance. pid is set only from a parsed token, so token holds a value here.
  if (pid) out.processInstanceID = std::to_string(*pid) + ":" + std::to_string(token->pidversion());
  out.executablePath = path;
  // 10. Signing fields.
  if (!signingNotApplicable && signing) {
    out.signingStatus = signing->status;
    out.signatureKind = signing->kind;
    out.signingIdentifier = signing->signingIdentifier;
    out.teamIdentifier = signing->teamIdentifier;
  }
  // 11. Attribution.
  out.attribution = exactAttribution ? AttributionQuality::exact
                    : !pid           ? AttributionQuality::unavailable
                                     : AttributionQuality::partial;
  return out;
}

}  // namespace nolt_app
