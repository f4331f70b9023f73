#pragma once

// Describes executables the same way for every inventory that names one: path,
// signature, download mark and set-user-ID bit, cached per path and
// revalidated against the file's current identity. Also lists folders and
// maps process ids to executable paths. Not thread-safe: one instance per
// owning queue.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "nolt/v1/observation.pb.h"
#include "platform/code_signing/code_signing.h"
#include "platform/process/process_table.h"

namespace nolt_inspector {

inline constexpr std::size_t kMaxInspectorCacheEntries = 8192;

enum class DirectoryAccess { readable, missing, failed };

class ExecutableInspector {
 public:
  // `signing` must outlive this; `procRoot` is where processes are looked up.
  explicit ExecutableInspector(nolt_platform::CodeSigning& signing, std::string procRoot = "/proc");

  // Never fails: a relative or unreadable path gives facts with the path only.
  nolt::v1::ExecutableFacts facts(const std::string& path);

  // The signature of the file at `path`, cached by the identity of `identityPath`.
  std::optional<nolt::v1::CodeSignature> codeSignature(const std::string& path,
                                                       const std::optional<std::string>& identityPath);
  std::optional<nolt::v1::CodeSignature> evaluateSignature(const std::string& path);

  // The entry names, sorted; empty for a missing folder, nothing on failure.
  static std::optional<std::vector<std::string>> listDirectory(const std::string& path);
  static DirectoryAccess directoryAccess(const std::string& path);

  // The executable path of process `pid`, when it is UTF-8 (a path that is not
  // is dropped, never repaired into another path).
  std::optional<std::string> executablePathForProcess(std::uint32_t pid) const;

  std::size_t factsCacheSize() const { return factsCache_.size(); }
  std::size_t signatureEvaluations() const { return evaluations_; }

 private:
  struct FileIdentity {
    std::int64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modifiedSec = 0, modifiedNsec = 0, changedSec = 0, changedNsec = 0;
    bool operator==(const FileIdentity&) const = default;
  };
  static std::optional<FileIdentity> identityOf(const std::string& path);
  static FileIdentity identityOf(const struct ::stat& st);

  nolt_platform::CodeSigning& signing_;
  nolt_platform::ProcessTable processes_;
  std::unordered_map<std::string, std::pair<FileIdentity, nolt::v1::ExecutableFacts>> factsCache_;
  std::unordered_map<std::string, std::pair<FileIdentity, std::optional<nolt::v1::CodeSignature>>> signatureCache_;
  std::size_t evaluations_ = 0;
};

}  // namespace nolt_inspector
