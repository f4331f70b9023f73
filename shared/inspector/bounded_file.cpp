/*
 * Reads a whole regular file into memory and gives back either its bytes or an errno value,
 * refusing a file larger than the caller's limit.
 */
#include "shared/inspector/bounded_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/process/process_table.h"

namespace nolt_inspector {

nolt_shared::Result<std::string, int> readBoundedFile(const std::string& path, std::size_t maxBytes) {
  // O_NONBLOCK keeps open() from waiting for a writer when the path is a FIFO, which the type
  // check then refuses.
  nolt_platform::OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return nolt_shared::err(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return nolt_shared::err(errno);
  if (!S_ISREG(st.st_mode)) return nolt_shared::err(EINVAL);
  std::string out;
  char chunk[16384];
  // Up to the limit plus one byte: a byte past the limit refuses the file.
  while (true) {
    const ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      return nolt_shared::err(errno);
    }
    if (got == 0) break;
    // The size of out never exceeds maxBytes, so this cannot wrap; with a limit of 20000, a first
    // 16384 bytes leave room for 3616.
    if (static_cast<std::size_t>(got) > maxBytes - out.size()) return nolt_shared::err(EFBIG);
    out.append(chunk, static_cast<std::size_t>(got));
  }
  return out;
}

}  // namespace nolt_inspector
