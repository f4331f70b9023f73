/*
 * Answers questions about executables, directories and processes: signature, set-user-ID bit and
 * quarantine flag, names in a directory, the program behind a process id. facts() and
 * codeSignature() each keep a map keyed by path and reuse an entry only while stat() reports the
 * same file identity. A miss in facts() goes through codeSignature(), which calls
 * evaluateSignature() when its own map has no match either. Nothing here locks the maps.
 */
#include "platform/inspector/executable_inspector.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "platform/file_facts/file_facts.h"
#include "shared/base/utf8.h"

namespace nolt_inspector {

namespace {

// A full map is emptied as a whole, even when `key` is already in it. That invalidates iterators
// and references into the map, so callers return copies.
template <typename Map, typename Value>
void insertBounded(Map& map, const std::string& key, Value value) {
  if (map.size() >= kMaxInspectorCacheEntries) map.clear();
  map.insert_or_assign(key, std::move(value));
}

}  // namespace

ExecutableInspector::ExecutableInspector(nolt_platform::CodeSigning& signing, std::string procRoot)
    : signing_(signing), processes_(std::move(procRoot)) {}

std::optional<ExecutableInspector::FileIdentity> ExecutableInspector::identityOf(const std::string& path) {
  struct stat st {};
  // stat() follows links, so the identity is that of the target and changes when a link is pointed
  // at another file.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return identityOf(st);
}

ExecutableInspector::FileIdentity ExecutableInspector::identityOf(const struct ::stat& st) {
  return FileIdentity{static_cast<std::int64_t>(st.st_dev),
                      static_cast<std::uint64_t>(st.st_ino),
                      static_cast<std::int64_t>(st.st_size),
                      st.st_mtim.tv_sec,
                      st.st_mtim.tv_nsec,
                      st.st_ctim.tv_sec,
                      st.st_ctim.tv_nsec};
}

nolt::v1::ExecutableFacts ExecutableInspector::facts(const std::string& path) {
  nolt::v1::ExecutableFacts out;
  // Set before the checks, so a relative or missing path still gives an answer that names it, with
  // the other facts unset.
  out.set_path(path);
  if (path.empty() || path.front() != '/') return out;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return out;
  // Taken before the facts are gathered: if the file changes meanwhile, the entry carries the old
  // identity and the next call misses.
  const auto identity = identityOf(st);
  if (auto it = factsCache_.find(path); it != factsCache_.end() && it->second.first == identity) {
    return it->second.second;
  }
  if (auto signature = codeSignature(path, path)) *out.mutable_signature() = std::move(*signature);
  out.set_set_user_id((st.st_mode & S_ISUID) != 0);
  // Left unset when the flag cannot be told, which differs from false.
  if (const auto flag = nolt_platform::quarantineFlag(path)) out.set_quarantined(*flag);
  insertBounded(factsCache_, path, std::make_pair(identity, out));
  return out;
}

std::optional<nolt::v1::CodeSignature> ExecutableInspector::codeSignature(
    const std::string& path, const std::optional<std::string>& identityPath) {
  // `identityPath` names the file whose change makes the entry stale, while the signature is that
  // of `path`. If it cannot be read, `path` itself is used; if that fails too, the result is
  // evaluated but not cached.
  auto identity = identityOf(identityPath.value_or(path));
  if (!identity) identity = identityOf(path);
  if (!identity) return evaluateSignature(path);
  if (auto it = signatureCache_.find(path); it != signatureCache_.end() && it->second.first == *identity) {
    return it->second.second;
  }
  auto signature = evaluateSignature(path);
  insertBounded(signatureCache_, path, std::make_pair(*identity, signature));
  return signature;
}

std::optional<nolt::v1::CodeSignature> ExecutableInspector::evaluateSignature(const std::string& path) {
  // Counts real evaluations; cache hits leave it alone.
  ++evaluations_;
  const auto inspection = signing_.inspectPath(path);
  nolt::v1::CodeSignature out;
  using V = nolt_shared::SignatureValidity;
  switch (inspection.validity) {
    // Unsigned code returns with nothing but its status. An invalid signature still reports the
    // identifiers it carries, but is never marked as a platform binary.
    case V::unsigned_code: out.set_status(nolt::v1::SIGNING_STATUS_UNSIGNED); return out;
    case V::invalid: out.set_status(nolt::v1::SIGNING_STATUS_INVALID); break;
    case V::valid: out.set_status(nolt::v1::SIGNING_STATUS_TRUSTED); break;
  }
  const auto& info = inspection.info;
  if (info.identifier) out.set_signing_identifier(*info.identifier);
  if (info.teamIdentifier) out.set_team_identifier(*info.teamIdentifier);
  out.set_signature_kind(nolt_shared::classifySignatureKind(inspection.validity, info));
  out.set_is_platform_binary(inspection.validity == V::valid && info.platformBinary);
  return out;
}

std::optional<std::vector<std::string>> ExecutableInspector::listDirectory(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) {
    // A missing directory counts as empty; any other failure gives no value, so callers can tell
    // the two apart.
    if (errno == ENOENT) return std::vector<std::string>{};
    return std::nullopt;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.push_back(name);
  }
  ::closedir(dir);
  // readdir() promises no order, so sorting makes results comparable between calls.
  std::sort(names.begin(), names.end());
  return names;
}

DirectoryAccess ExecutableInspector::directoryAccess(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return errno == ENOENT ? DirectoryAccess::missing : DirectoryAccess::failed;
  ::closedir(dir);
  return DirectoryAccess::readable;
}

std::optional<std::string> ExecutableInspector::executablePathForProcess(std::uint32_t pid) const {
  // pid_t is signed, so a larger value would turn negative in the cast below.
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return std::nullopt;
  auto path = processes_.exe(static_cast<pid_t>(pid));
  // Linux paths may hold arbitrary bytes; one that is not valid UTF-8 is treated like an unknown
  // path.
  if (!path || path->empty() || !nolt_shared::is_valid_utf8(*path)) return std::nullopt;
  return path;
}

}  // namespace nolt_inspector
