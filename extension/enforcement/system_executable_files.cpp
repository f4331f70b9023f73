#include "extension/enforcement/system_executable_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/code_signing/code_signing.h"

namespace nolt_extension {

SystemExecutableFiles::SystemExecutableFiles(nolt_platform::CodeSigning& signing,
                                             std::optional<nolt_shared::PeerRequirement> ownRequirement)
    : signing_(signing), own_(std::move(ownRequirement)) {}

std::optional<ExecutableFiles::Identity> SystemExecutableFiles::identify(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::nullopt;
  // Non-blocking, so that a FIFO put in the file's place cannot hold the store's queue.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<Identity> identity;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    // As a flow's process is read (ResolvedProcess::filterSubject).
    const auto inspection = signing_.inspect(fd, path);
    identity = Identity{
        FilterSubject{path, inspection.info.identifier.value_or(""), inspection.info.teamIdentifier.value_or(""),
                      inspection.info.codeHash, inspection.validity == nolt_shared::SignatureValidity::valid},
        stampOf(st)};
  }
  ::close(fd);
  return identity;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> SystemExecutableFiles::ownProgram() {
  struct stat st {};
  if (!own_ || ::stat(own_->executable.c_str(), &st) != 0) return std::nullopt;
  return std::pair{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace nolt_extension
