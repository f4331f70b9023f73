/*
 * Opens the path once and does every check and read through that descriptor, so replacing the path
 * midway cannot change which file is read. Failures after the open collect in `problem`, so that
 * each one passes the single close.
 */
#include "shared/base/bounded_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace nolt_shared {

Result<BoundedRead, int> readBoundedRegularFile(const std::string& path, std::size_t maxBytes, bool followLinks) {
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (followLinks ? 0 : O_NOFOLLOW);
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) return err(errno);
  BoundedRead out;
  int problem = 0;
  if (::fstat(fd, &out.status) != 0) {
    problem = errno;
  } else if (!S_ISREG(out.status.st_mode)) {
    problem = EINVAL;
  } else if (static_cast<std::size_t>(out.status.st_size) > maxBytes) {
    problem = EFBIG;
  }
  char chunk[16384];
  // Up to the limit plus one byte: a byte past the limit refuses the file.
  while (problem == 0) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      problem = errno;
    } else if (got == 0) {
      break;
    } else if (static_cast<std::size_t>(got) > maxBytes - out.bytes.size()) {
      // With a limit of 10 and 8 bytes held, a read of 3 ends here.
      problem = EFBIG;
    } else {
      out.bytes.append(chunk, static_cast<std::size_t>(got));
    }
  }
  ::close(fd);
  if (problem != 0) return err(problem);
  return out;
}

}  // namespace nolt_shared
