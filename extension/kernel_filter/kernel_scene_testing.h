#pragma once

// Test support: a network and mount namespace and a cgroup of the test's own
// with the kernel programs attached to it, and the workers that connect and
// send from it.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "extension/kernel_filter/cgroup_testing.h"
#include "extension/kernel_filter/kernel_verdicts.h"
#include "platform/process/proc_files.h"

namespace nolt_extension::testing {

inline constexpr std::uint32_t kMark = 0x4e4f;
// Set in a copy of the test binary to what its helper is to connect.
inline constexpr const char* kHelperMode = "NOLT_KERNEL_TEST_CONNECT";

// What a worker process saw: how its call ended and the mark its socket carries.
struct Outcome {
  int error = -1;  // 0: connected or sent
  std::uint32_t mark = 0;
};

// In a worker: a socket of `type` connected to loopback `port`; `error` is
// the connect's errno (0: connected).
inline int connectToLoopback(int type, std::uint16_t port, int& error) {
  const int fd = ::socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  error = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : errno;
  return fd;
}

// Raises loopback in the calling thread's network namespace.
inline bool raiseLoopback() {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq lo{};
  std::strcpy(lo.ifr_name, "lo");
  lo.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
  const bool up = s >= 0 && ::ioctl(s, SIOCSIFFLAGS, &lo) == 0;
  if (s >= 0) ::close(s);
  return up;
}

// When `pid` started, as its /proc stat says (clock ticks since boot); 0 when unreadable.
inline std::uint64_t startTicksOf(pid_t pid) {
  std::ifstream statFile("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  const auto fields = nolt_platform::ProcStatLine::parse(stat);
  return fields ? fields->startTicks().value_or(0) : 0;
}

// Runs `path` in a child; returns its exit code (-1: not a plain exit).
inline int exitCodeOf(const std::string& path) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::execl(path.c_str(), path.c_str(), nullptr);
    ::_exit(4);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs `work` in a forked worker and returns what it saw; `beforeReaped`
// is handed the worker's pid once it answered, before it is reaped.
inline Outcome fromWorker(const std::function<Outcome()>& work,
                          const std::function<void(pid_t)>& beforeReaped = nullptr) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    const Outcome o = work();
    if (::write(pipeFds[1], &o, sizeof o) != sizeof o) ::_exit(4);
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  Outcome o;
  if (::read(pipeFds[0], &o, sizeof o) != sizeof o) o.error = -2;
  ::close(pipeFds[0]);
  if (beforeReaped) beforeReaped(pid);
  ::waitpid(pid, nullptr, 0);
  return o;
}

inline std::uint32_t markOf(int fd) {
  std::uint32_t mark = 0;
  socklen_t len = sizeof mark;
  ::getsockopt(fd, SOL_SOCKET, SO_MARK, &mark, &len);
  return mark;
}

// A network and mount namespace of the test's own with loopback up, and a
// cgroup in it that only the test's workers join. Everything runs on one
// thread, which the namespaces belong to.
class KernelScene {
 public:
  bool enter(std::string& why) {
    if (::geteuid() != 0) return why = "needs root", false;
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return why = std::string("unshare: ") + std::strerror(errno), false;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return why = "private mounts refused", false;
    if (!raiseLoopback()) return why = "loopback could not be raised", false;
    std::string root = cgroupV2Mount();
    if (root.empty()) {
      char scratch[] = "/tmp/nolt-cgroup-XXXXXX";
      if (::mkdtemp(scratch) == nullptr || ::mount("cgroup2", scratch, "cgroup2", 0, nullptr) != 0) {
        return why = "no cgroup v2 hierarchy could be mounted", false;
      }
      root = scratch;
      mountedRoot_ = scratch;
    }
    cgroup_ = root + "/nolt-kernel-filter-test-" + std::to_string(::getpid()) + "-" +
              std::to_string(static_cast<unsigned long>(::gettid()));
    if (::mkdir(cgroup_.c_str(), 0755) != 0) return why = "no cgroup could be made under " + root, false;
    procs_ = cgroup_ + "/cgroup.procs";
    return true;
  }
  ~KernelScene() {
    if (!helper_.empty()) ::unlink(helper_.c_str());
    if (!cgroup_.empty()) ::rmdir(cgroup_.c_str());
    if (!mountedRoot_.empty()) {
      ::umount2(mountedRoot_.c_str(), MNT_DETACH);
      ::rmdir(mountedRoot_.c_str());
    }
  }
  const std::string& cgroup() const { return cgroup_; }

  // A loopback listener of the given kind; returns its port.
  std::uint16_t listen(int type) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (type == SOCK_STREAM) ::listen(fd, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    listeners_.push_back(fd);
    return ntohs(a.sin_port);
  }

  // Runs one worker in the cgroup (or outside it) that connects or sends to
  // loopback `port` `times` times, and returns what it saw.
  Outcome run(int type, std::uint16_t port, bool inCgroup, int times = 1) {
    pid_t worker = 0;
    const Outcome seen = fromWorker(
        [&] {
          Outcome o;
          if (inCgroup) join();
          const int fd = ::socket(AF_INET, type, 0);
          sockaddr_in a{};
          a.sin_family = AF_INET;
          a.sin_port = htons(port);
          a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          o.error = 0;
          for (int i = 0; i < times && o.error == 0; ++i) {
            const int r = type == SOCK_STREAM
                              ? ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a)
                              : static_cast<int>(::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof a));
            if (r < 0) o.error = errno;
          }
          o.mark = markOf(fd);
          return o;
        },
        [&](pid_t pid) {
          // Not reaped yet, its /proc stat still says when it started.
          lastWorkerStart_ = startTicksOf(pid);
          worker = pid;
        });
    lastWorker_ = static_cast<std::uint32_t>(worker);
    return seen;
  }
  std::uint32_t lastWorker() const { return lastWorker_; }
  std::uint64_t lastWorkerStart() const { return lastWorkerStart_; }

  // In a forked worker: joins the test's cgroup, or exits.
  void join() const {
    const int procs = ::open(procs_.c_str(), O_WRONLY);
    if (procs < 0 || ::write(procs, "0", 1) != 1) ::_exit(3);
    ::close(procs);
  }

  // A copy of this binary: another executable to the kernel, same code.
  const std::string& helper() {
    if (!helper_.empty()) return helper_;
    const std::string path = "/tmp/nolt-kernel-helper-" + std::to_string(::getpid());
    std::ifstream in("/proc/self/exe", std::ios::binary);
    std::ofstream out(path, std::ios::binary);
    out << in.rdbuf();
    out.close();
    ::chmod(path.c_str(), 0700);
    return helper_ = path;
  }

  // In the cgroup, runs the helper copy to connect to `port`: on a socket
  // this test binary made before the exec (`handOver`), or its own; from a
  // child of this binary (`fromChild`) or straight after the exec. Returns
  // the helper's exit code.
  int runHelper(std::uint16_t port, bool handOver, bool fromChild) {
    const std::string exe = helper();
    const pid_t pid = ::fork();
    if (pid == 0) {
      join();
      const int fd = handOver ? ::socket(AF_INET, SOCK_STREAM, 0) : -1;
      const std::string mode = std::to_string(fd) + " " + std::to_string(port);
      ::setenv(kHelperMode, mode.c_str(), 1);
      if (fromChild) {
        const int code = exitCodeOf(exe);
        ::_exit(code >= 0 ? code : 5);
      }
      ::execl(exe.c_str(), exe.c_str(), nullptr);
      ::_exit(4);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  std::string mountedRoot_, cgroup_, procs_, helper_;
  std::vector<int> listeners_;
  std::uint32_t lastWorker_ = 0;
  std::uint64_t lastWorkerStart_ = 0;
};

// Runs `body` on a thread of its own inside a fresh scene; skips where the
// kernel refuses the namespaces, the cgroup or the program.
inline void inScene(const std::function<void(KernelScene&, KernelVerdicts&)>& body, bool ownNetnsOnly = false,
                    bool judgeEarlierRuns = true) {
  std::string skip;
  std::thread([&] {
    KernelScene scene;
    if (!scene.enter(skip)) return;
    std::uint64_t netns = 0;
    if (ownNetnsOnly) {
      const auto cookie = KernelVerdicts::currentNetnsCookie();
      if (!cookie) {
        skip = "the kernel names no network namespace cookie";
        return;
      }
      netns = *cookie;
    }
    auto verdicts = KernelVerdicts::attach(scene.cgroup(), kMark, netns, judgeEarlierRuns);
    if (!verdicts) {
      skip = "the kernel refused the filter program: " + verdicts.error();
      return;
    }
    body(scene, **verdicts);
  }).join();
  if (!skip.empty()) GTEST_SKIP() << skip;
}

inline std::vector<KernelFlow> drain(KernelVerdicts& verdicts) {
  std::vector<KernelFlow> flows;
  const std::function<void(const KernelFlow&)> sink = [&](const KernelFlow& f) { flows.push_back(f); };
  EXPECT_TRUE(verdicts.poll(0, sink).ok());
  return flows;
}

inline KernelExecutable self() { return *KernelVerdicts::executableAt("/proc/self/exe"); }

}  // namespace nolt_extension::testing
