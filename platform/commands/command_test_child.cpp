// A small program the runner's tests start: each mode shows one behaviour.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

namespace {

// Writes straight to the descriptor, with no stdio buffer, so text is out before a signal or _exit
// ends the process. Short writes are continued; an error drops the rest.
void put(int fd, const std::string& text) {
  std::size_t off = 0;
  while (off < text.size()) {
    const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

int openDescriptorsAbove2() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent* e = ::readdir(dir)) {
    const int fd = std::atoi(e->d_name);
    // Skips "." and ".." as well as the descriptor that opendir itself holds, which would
    // otherwise add one to the count.
    if (e->d_name[0] != '.' && fd > 2 && fd != ::dirfd(dir)) ++count;
  }
  ::closedir(dir);
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const std::string arg = argc > 2 ? argv[2] : "";
  if (mode == "print") {
    put(1, std::string(std::strtoul(arg.c_str(), nullptr, 10), 'x'));
    return 0;
  }
  if (mode == "status") {
    put(1, argc > 3 ? argv[3] : "");
    return std::atoi(arg.c_str());
  }
  if (mode == "ignore-term") {
    ::signal(SIGTERM, SIG_IGN);
    put(1, "ready");
    // About 60 seconds, far past the test's time-out plus grace, yet a stray helper still ends by
    // itself.
    for (int i = 0; i < 600; ++i) ::usleep(100'000);
    return 0;
  }
  if (mode == "sleep") {
    for (int i = 0; i < 600; ++i) ::usleep(100'000);
    return 0;
  }
  if (mode == "self-kill") {
    // Output written before the signal, which the runner must discard: the test expects none at
    // all.
    put(1, "partial");
    ::raise(SIGKILL);
  }
  if (mode == "env") {
    for (char** e = environ; *e != nullptr; ++e) put(1, std::string(*e) + "\n");
    return 0;
  }
  if (mode == "interleave") {
    // Three separate writes to two descriptors; they come out in this order only if both lead to
    // the same pipe.
    put(1, "out1 ");
    put(2, "err ");
    put(1, "out2");
    return 0;
  }
  if (mode == "bad-utf8") {
    // clang-format off
    put(1, "a\xff" "b");
    // clang-format on
    return 0;
  }
  if (mode == "grandchild") {
    const pid_t child = ::fork();
    if (child == 0) {
      // The forked process keeps standard output open for about 30 seconds while its parent prints
      // the pid and leaves.
      for (int i = 0; i < 300; ++i) ::usleep(100'000);
      ::_exit(0);
    }
    put(1, std::to_string(child));
    return 0;
  }
  if (mode == "fds") {
    put(1, std::to_string(openDescriptorsAbove2()));
    return 0;
  }
  if (mode == "stdin") {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(0, buf, sizeof buf)) > 0) put(1, std::string(buf, static_cast<std::size_t>(n)));
    return 0;
  }
  // Reached for an unknown or absent mode. No test expects this status, so a misspelt mode fails
  // its test.
  return 64;
}
