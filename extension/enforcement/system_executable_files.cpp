/*
 * Identifies executable files by path through the same reader that serves running processes, so a
 * file and a process started from it are described alike.
 */
#include "extension/enforcement/system_executable_files.h"

#include <sys/stat.h>

#include "platform/code_signing/code_signing.h"

namespace nolt_extension {

SystemExecutableFiles::SystemExecutableFiles(nolt_platform::CodeSigning& signing,
                                             std::optional<nolt_shared::PeerRequirement> ownRequirement)
    : signing_(signing), reader_(signing, std::nullopt), own_(std::move(ownRequirement)) {}

std::uint64_t SystemExecutableFiles::identityGeneration() { return signing_.databaseGeneration(); }

// Nothing is returned for a file that cannot be read or has no signed path. The stamp comes from
// the status of the file that was opened, not from a second look at the path.
std::optional<ExecutableFiles::Identity> SystemExecutableFiles::identify(const std::string& path) {
  auto file = reader_.readFile(path);
  if (!file) return std::nullopt;
  auto subject = file->identity.filterSubject();
  if (!subject) return std::nullopt;
  return Identity{std::move(*subject), stampOf(file->status)};
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> SystemExecutableFiles::ownProgram() {
  struct stat st {};
  // stat follows symbolic links, so the pair is that of the program a link leads to.
  if (!own_ || ::stat(own_->executable.c_str(), &st) != 0) return std::nullopt;
  return std::pair{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace nolt_extension
