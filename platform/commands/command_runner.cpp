#include "platform/commands/command_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "shared/base/utf8.h"

namespace nolt_platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 64 * 1024;
constexpr int kPidfdIdType = 3;  // P_PIDFD, spelled out for older headers

// Owns one descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// The child's environment: exactly these, nothing inherited.
constexpr const char* kEnvironment[] = {"LANG=C", "LC_ALL=C", "PATH=/usr/bin:/bin:/usr/sbin:/sbin", nullptr};

// Runs in the forked child: only async-signal-safe calls until execve.
[[noreturn]] void execChild(const char* path, char* const argv[], int in, int out, int report) {
  ::setpgid(0, 0);
  for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(127);
  // The exec-failure report must survive the sweep; it closes on exec.
  if (::dup2(report, 3) < 0 || ::fcntl(3, F_SETFD, FD_CLOEXEC) < 0) ::_exit(127);
  if (::syscall(SYS_close_range, 4U, UINT_MAX, 0U) != 0) {
    for (int fd = 4; fd < 65536; ++fd) ::close(fd);
  }
  ::execve(path, argv, const_cast<char* const*>(kEnvironment));
  const int e = errno;
  [[maybe_unused]] auto n = ::write(3, &e, sizeof e);
  ::_exit(127);
}

// True while the child has exited but is not yet reaped, or still runs: in both
// cases its pid and process group cannot have been reused.
bool childExited(int pidfd) {
  siginfo_t info{};
  if (::waitid(static_cast<idtype_t>(kPidfdIdType), static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
    return true;
  return info.si_pid != 0;
}

int msUntil(Clock::time_point t) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, INT_MAX));
}

struct Run {
  pid_t pid = -1;
  Fd pidfd;
  Fd output;
  Fd input;
  std::string pending_input;
  std::size_t input_offset = 0;
  std::string collected;
  bool abandoned = false;
  bool exited = false;
  bool terminated = false;
  bool killed = false;
  Clock::time_point kill_at{};

  // Signals the whole group, but only while the leader is unreaped.
  void signalGroup(int sig) {
    if (!exited && childExited(pidfd.get())) exited = true;
    ::kill(-pid, sig);
  }
  void terminate() {
    abandoned = true;
    if (terminated) return;
    terminated = true;
    signalGroup(SIGTERM);
    kill_at = Clock::now() + kCommandKillGrace;
  }
};

Fd openInput(const std::string& input, Fd& parent_end) {
  if (input.empty()) return Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  // A socket, not a pipe: writing to a child that has gone raises no SIGPIPE.
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return Fd();
  parent_end = Fd(pair[0]);
  ::fcntl(pair[0], F_SETFL, O_NONBLOCK);
  return Fd(pair[1]);
}

void writeInput(Run& run) {
  while (run.input_offset < run.pending_input.size()) {
    const ssize_t n = ::send(run.input.get(), run.pending_input.data() + run.input_offset,
                             run.pending_input.size() - run.input_offset, MSG_NOSIGNAL);
    if (n > 0) {
      run.input_offset += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    break;  // the child closed its end: it reads no more
  }
  run.input.reset();
}

// Returns false at end of output.
bool readOutput(Run& run, std::size_t cap) {
  char buf[kReadChunk];
  const ssize_t n = ::read(run.output.get(), buf, sizeof buf);
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  if (n == 0) return false;
  run.collected.append(buf, static_cast<std::size_t>(n));
  if (run.collected.size() > cap) {
    run.terminate();
    return false;
  }
  return true;
}

void superviseRun(Run& run, const CommandSpec& spec) {
  const auto deadline = Clock::now() + spec.timeout;
  const auto read_end = deadline + kCommandKillGrace;
  // Bounded: every pass either consumes an event or waits for the next due time.
  while (true) {
    const auto now = Clock::now();
    if (!run.exited && !run.terminated && now >= deadline) run.terminate();
    if (run.terminated && !run.exited && !run.killed && now >= run.kill_at) {
      run.signalGroup(SIGKILL);
      run.killed = true;
    }
    if (!run.output.valid() && run.exited) return;
    if (run.output.valid() && now >= read_end) run.output.reset();
    if (!run.output.valid() && run.killed) return;

    pollfd fds[3];
    nfds_t count = 0;
    int out_index = -1, pid_index = -1, in_index = -1;
    if (run.output.valid()) {
      out_index = static_cast<int>(count);
      fds[count++] = {run.output.get(), POLLIN, 0};
    }
    if (!run.exited) {
      pid_index = static_cast<int>(count);
      fds[count++] = {run.pidfd.get(), POLLIN, 0};
    }
    if (run.input.valid()) {
      in_index = static_cast<int>(count);
      fds[count++] = {run.input.get(), POLLOUT, 0};
    }
    auto due = run.output.valid() ? read_end : Clock::time_point::max();
    if (!run.terminated) due = std::min(due, deadline);
    if (run.terminated && !run.killed) due = std::min(due, run.kill_at);
    const int wait = due == Clock::time_point::max() ? -1 : msUntil(due);
    const int ready = ::poll(fds, count, wait);
    if (ready < 0 && errno != EINTR) return;
    if (ready <= 0) continue;
    if (in_index >= 0 && fds[in_index].revents) writeInput(run);
    if (pid_index >= 0 && fds[pid_index].revents) run.exited = true;
    if (out_index >= 0 && fds[out_index].revents && !readOutput(run, spec.max_output)) run.output.reset();
  }
}

}  // namespace

CommandResult runCommand(const CommandSpec& spec) {
  if (spec.executable.empty() || spec.executable.front() != '/') return {};

  std::vector<std::string> args_storage;
  args_storage.reserve(spec.arguments.size() + 1);
  args_storage.push_back(spec.executable);
  args_storage.insert(args_storage.end(), spec.arguments.begin(), spec.arguments.end());
  std::vector<char*> argv;
  for (auto& a : args_storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  Run run;
  Fd child_in = openInput(spec.input, run.input);
  int out_pipe[2];
  int report_pipe[2];
  if (!child_in.valid() || ::pipe2(out_pipe, O_CLOEXEC) != 0) return {};
  run.output = Fd(out_pipe[0]);
  Fd child_out(out_pipe[1]);
  if (::pipe2(report_pipe, O_CLOEXEC) != 0) return {};
  Fd report_read(report_pipe[0]);
  Fd report_write(report_pipe[1]);

  run.pid = ::fork();
  if (run.pid < 0) return {};
  if (run.pid == 0) execChild(argv[0], argv.data(), child_in.get(), child_out.get(), report_write.get());
  ::setpgid(run.pid, run.pid);  // also in the parent, so the group exists before any signal
  run.pidfd = Fd(static_cast<int>(::syscall(SYS_pidfd_open, run.pid, 0)));
  child_in.reset();
  child_out.reset();
  report_write.reset();
  if (!run.pidfd.valid()) {
    ::kill(-run.pid, SIGKILL);
    ::waitpid(run.pid, nullptr, 0);
    return {};
  }

  int exec_errno = 0;
  ssize_t got;
  do got = ::read(report_read.get(), &exec_errno, sizeof exec_errno);
  while (got < 0 && errno == EINTR);
  if (got > 0) {
    ::waitid(static_cast<idtype_t>(kPidfdIdType), static_cast<id_t>(run.pidfd.get()), nullptr, WEXITED);
    return {};
  }

  run.pending_input = spec.input;
  ::fcntl(run.output.get(), F_SETFL, O_NONBLOCK);
  superviseRun(run, spec);

  // Whatever the leader left behind in its group goes with it; the leader is
  // still unreaped here, so the group id cannot name anyone else's processes.
  ::kill(-run.pid, SIGKILL);
  siginfo_t info{};
  while (::waitid(static_cast<idtype_t>(kPidfdIdType), static_cast<id_t>(run.pidfd.get()), &info, WEXITED) != 0 &&
         errno == EINTR) {
  }
  if (run.abandoned || info.si_code != CLD_EXITED) return {};
  return {nolt_shared::to_utf8_lossy(run.collected), info.si_status};
}

}  // namespace nolt_platform
