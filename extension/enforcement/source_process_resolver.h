#pragma once

// Turns a flow's audit token into the code identity behind it: where the
// program lies, who "signed" it (platform/code_signing), whether it is one of
// the product's own executables. Answers are cached by token bytes; a token
// names one process image, so an exec'ed or reused pid never meets another
// image's entry. Thread-safe: the cache has its own lock, held only for the
// lookup and the insert.

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "extension/enforcement/filter_rule.h"
#include "nolt/v1/observation.pb.h"
#include "shared/identity/peer_requirement.h"

namespace nolt_platform {
class CodeSigning;
class ProcessTable;
}  // namespace nolt_platform

namespace nolt_extension {

struct SourceProcessPath {
  std::optional<std::string> signedPath;   // the main executable as the signature names it
  std::optional<std::string> byProcessID;  // looked up only without signedPath
  friend bool operator==(const SourceProcessPath&, const SourceProcessPath&) = default;
};

struct ResolvedProcess {
  SourceProcessPath path;
  std::optional<std::string> processName;
  std::optional<std::string> signingIdentifier;
  std::optional<std::string> teamIdentifier;
  nolt::v1::SigningStatus signingStatus = nolt::v1::SIGNING_STATUS_UNSPECIFIED;
  nolt::v1::SignatureKind signatureKind = nolt::v1::SIGNATURE_KIND_UNSPECIFIED;
  bool isNolt = false;
  std::string codeHash;  // raw bytes; empty when not read
  friend bool operator==(const ResolvedProcess&, const ResolvedProcess&) = default;

  // Returns the subject rules are matched against, or nothing without a
  // path from the signature (a path found by pid never makes one). From a
  // value about to go, its strings are moved into the subject.
  std::optional<FilterSubject> filterSubject() const&;
  std::optional<FilterSubject> filterSubject() &&;
};

// Reads the code identity of an executable's file, as a flow's process is
// read. Thread-safe as CodeSigning is.
class ExecutableIdentityReader {
 public:
  // `signing` must outlive this. `ownRequirement` as SystemIdentitySource
  // takes it; without one, isNolt stays false.
  ExecutableIdentityReader(nolt_platform::CodeSigning& signing,
                           std::optional<nolt_shared::PeerRequirement> ownRequirement);

  // Returns the identity of the image open at `fd`, which lies at `path`.
  ResolvedProcess read(int fd, const std::string& path) const;

  struct FileIdentity {
    ResolvedProcess identity;
    struct stat status;  // of the very file that was read
  };
  // Returns the identity of the file now at `path`, or nothing when it cannot
  // be opened as a regular file or, with `expected` (device, inode), is
  // another file. Opens without blocking, so that a FIFO put in the file's
  // place cannot stall the caller.
  std::optional<FileIdentity> readFile(
      const std::string& path, std::optional<std::pair<std::uint64_t, std::uint64_t>> expected = std::nullopt) const;

 private:
  nolt_platform::CodeSigning& signing_;
  const std::optional<nolt_shared::PeerRequirement> own_;
};

// Reads one token's identity from the system. Tests give a fake.
class ProcessIdentitySource {
 public:
  virtual ~ProcessIdentitySource() = default;
  // Never fails: what cannot be read stays absent or unspecified.
  virtual ResolvedProcess readCodeSignature(const std::string& token) = 0;
  // As above; when the process can no longer be read, from the file at
  // `executablePath` if it is still the image the token names.
  virtual ResolvedProcess readCodeSignature(const std::string& token, const std::string& executablePath) {
    (void)executablePath;
    return readCodeSignature(token);
  }
};

// Reads identities from the proc file system and the package database.
// `ownRequirement` is the requirement for "org.nolt" (nothing: no process is
// recognised as the product's own).
class SystemIdentitySource final : public ProcessIdentitySource {
 public:
  SystemIdentitySource(const nolt_platform::ProcessTable& processes, nolt_platform::CodeSigning& signing,
                       std::optional<nolt_shared::PeerRequirement> ownRequirement);
  ResolvedProcess readCodeSignature(const std::string& token) override;
  ResolvedProcess readCodeSignature(const std::string& token, const std::string& executablePath) override;

 private:
  const nolt_platform::ProcessTable& processes_;
  const ExecutableIdentityReader reader_;
};

class SourceProcessResolver {
 public:
  static constexpr std::size_t kMaxCachedTokens = 4096;
  // At most one line this often says that identities could not be read:
  // each short-lived unpackaged program would otherwise write one, and a
  // log to a file grows by gigabytes a day at a few hundred a second.
  static constexpr std::chrono::seconds kUnreadLogInterval{10};

  explicit SourceProcessResolver(ProcessIdentitySource& source) : source_(source) {}

  // Returns the cached identity of `token`, reading it on a miss. A miss
  // that finds the cache full empties it first. Shared, never changed: every
  // flow of a process reads the same one, which outlives the cache's entry.
  std::shared_ptr<const ResolvedProcess> resolve(const std::string& token);
  // As above, reading a process that has ended from `executablePath` (see
  // ProcessIdentitySource); an identity cached without a path is read again.
  std::shared_ptr<const ResolvedProcess> resolve(const std::string& token, const std::string& executablePath);
  std::size_t cachedCount() const;

 private:
  std::shared_ptr<const ResolvedProcess> resolveWith(const std::string& token, const std::string* executablePath);

  void logUnread();

  ProcessIdentitySource& source_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const ResolvedProcess>> processesByToken_;
  std::optional<std::chrono::steady_clock::time_point> unreadLoggedAt_;  // under mu_
  std::uint64_t unreadUntold_ = 0;                                       // under mu_
};

}  // namespace nolt_extension
