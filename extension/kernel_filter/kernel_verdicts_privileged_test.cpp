#include "extension/kernel_filter/kernel_verdicts.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <bpf/bpf.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace nolt_extension {
namespace {

constexpr std::uint32_t kMark = 0x4e4f;

// What a worker process saw: how its call ended and the mark its socket carries.
struct Outcome {
  int error = -1;  // 0: connected or sent
  std::uint32_t mark = 0;
};

// The cgroup v2 hierarchy's mount point, or empty when none is mounted.
std::string cgroupV2Mount() {
  std::ifstream mounts("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mounts, line)) {
    std::istringstream in(line);
    std::string field, point;
    for (int i = 0; i < 5 && in >> field; ++i) {
      if (i == 4) point = field;
    }
    while (in >> field && field != "-") {}
    if (in >> field && field == "cgroup2") return point;
  }
  return {};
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
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq lo{};
    std::strcpy(lo.ifr_name, "lo");
    lo.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
    const bool up = s >= 0 && ::ioctl(s, SIOCSIFFLAGS, &lo) == 0;
    if (s >= 0) ::close(s);
    if (!up) return why = "loopback could not be raised", false;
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
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
      Outcome o;
      if (inCgroup) {
        const int procs = ::open(procs_.c_str(), O_WRONLY);
        if (procs < 0 || ::write(procs, "0", 1) != 1) ::_exit(3);
        ::close(procs);
      }
      const int fd = ::socket(AF_INET, type, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      o.error = 0;
      for (int i = 0; i < times && o.error == 0; ++i) {
        const int r = type == SOCK_STREAM ? ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a)
                                          : static_cast<int>(::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&a),
                                                                      sizeof a));
        if (r < 0) o.error = errno;
      }
      socklen_t len = sizeof o.mark;
      ::getsockopt(fd, SOL_SOCKET, SO_MARK, &o.mark, &len);
      if (::write(pipeFds[1], &o, sizeof o) != sizeof o) ::_exit(4);
      ::_exit(0);
    }
    ::close(pipeFds[1]);
    Outcome o;
    if (::read(pipeFds[0], &o, sizeof o) != sizeof o) o.error = -2;
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    lastWorker_ = static_cast<std::uint32_t>(pid);
    return o;
  }
  std::uint32_t lastWorker() const { return lastWorker_; }

 private:
  std::string mountedRoot_, cgroup_, procs_;
  std::vector<int> listeners_;
  std::uint32_t lastWorker_ = 0;
};

// Runs `body` on a thread of its own inside a fresh scene; skips where the
// kernel refuses the namespaces, the cgroup or the program.
void inScene(const std::function<void(KernelScene&, KernelVerdicts&)>& body) {
  std::string skip;
  std::thread([&] {
    KernelScene scene;
    if (!scene.enter(skip)) return;
    auto verdicts = KernelVerdicts::attach(scene.cgroup(), kMark);
    if (!verdicts) {
      skip = "the kernel refused the filter program: " + verdicts.error();
      return;
    }
    body(scene, **verdicts);
  }).join();
  if (!skip.empty()) GTEST_SKIP() << skip;
}

std::vector<KernelFlow> drain(KernelVerdicts& verdicts) {
  std::vector<KernelFlow> flows;
  const std::function<void(const KernelFlow&)> sink = [&](const KernelFlow& f) { flows.push_back(f); };
  EXPECT_TRUE(verdicts.poll(0, sink).ok());
  return flows;
}

KernelExecutable self() { return *KernelVerdicts::executableAt("/proc/self/exe"); }

TEST(KernelVerdicts, AnswersForDecidedExecutablesAndLeavesTheRestToTheQueue) {
  inScene([](KernelScene& scene, KernelVerdicts& verdicts) {
    const auto tcp = scene.listen(SOCK_STREAM);
    KernelExecutable changed = self();
    changed.changeNanoseconds ^= 1;
    struct Case {
      const char* name;
      std::vector<std::pair<KernelExecutable, KernelVerdict>> decided;
      bool inCgroup;
      int error;
      std::uint32_t mark;
      std::optional<KernelVerdict> reported;
    };
    const Case cases[] = {
        {"blocked", {{self(), KernelVerdict::block}}, true, EPERM, 0, KernelVerdict::block},
        {"allowed", {{self(), KernelVerdict::allow}}, true, 0, kMark, KernelVerdict::allow},
        {"undecided", {}, true, 0, 0, std::nullopt},
        {"a file changed since its verdict", {{changed, KernelVerdict::block}}, true, 0, 0, std::nullopt},
        {"outside the attached cgroup", {{self(), KernelVerdict::block}}, false, 0, 0, std::nullopt},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(verdicts.replace(c.decided), c.decided.size());
      const auto seen = scene.run(SOCK_STREAM, tcp, c.inCgroup);
      EXPECT_EQ(seen.error, c.error);
      EXPECT_EQ(seen.mark, c.mark);
      const auto flows = drain(verdicts);
      ASSERT_EQ(flows.size(), c.reported ? 1u : 0u);
      if (!c.reported) continue;
      EXPECT_EQ(flows[0].verdict, *c.reported);
      EXPECT_EQ(flows[0].tgid, scene.lastWorker());
      EXPECT_EQ(flows[0].uid, 0u);
      EXPECT_EQ(flows[0].device, self().device);
      EXPECT_EQ(flows[0].inode, self().inode);
      EXPECT_FALSE(flows[0].udp);
      EXPECT_EQ(flows[0].address.to_string(), "127.0.0.1");
      EXPECT_EQ(flows[0].port, tcp);
      EXPECT_NE(flows[0].socketCookie, 0u);
    }
  });
}

TEST(KernelVerdicts, DatagramsAreJudgedEachAndReportedOncePerDestination) {
  inScene([](KernelScene& scene, KernelVerdicts& verdicts) {
    const auto udp = scene.listen(SOCK_DGRAM);
    verdicts.replace({{self(), KernelVerdict::block}});
    EXPECT_EQ(scene.run(SOCK_DGRAM, udp, true).error, EPERM);
    EXPECT_EQ(drain(verdicts).size(), 1u);
    verdicts.replace({{self(), KernelVerdict::allow}});
    const auto sent = scene.run(SOCK_DGRAM, udp, true, 3);
    EXPECT_EQ(sent.error, 0);
    EXPECT_EQ(sent.mark, kMark);
    const auto flows = drain(verdicts);
    ASSERT_EQ(flows.size(), 1u);
    EXPECT_TRUE(flows[0].udp);
    EXPECT_EQ(verdicts.counters().allowed, 1u);
    EXPECT_EQ(verdicts.counters().blocked, 1u);
  });
}

TEST(KernelVerdicts, ReplacingAndDisablingLeaveNoVerdictBehind) {
  inScene([](KernelScene& scene, KernelVerdicts& verdicts) {
    const auto tcp = scene.listen(SOCK_STREAM);
    verdicts.replace({{self(), KernelVerdict::block}});
    EXPECT_EQ(scene.run(SOCK_STREAM, tcp, true).error, EPERM);
    ASSERT_TRUE(verdicts.setEnabled(false));
    EXPECT_EQ(scene.run(SOCK_STREAM, tcp, true).error, 0);
    ASSERT_TRUE(verdicts.setEnabled(true));
    EXPECT_EQ(verdicts.replace({}), 0u);
    EXPECT_EQ(scene.run(SOCK_STREAM, tcp, true).error, 0);
    drain(verdicts);
  });
}

TEST(KernelVerdicts, AFullMapKeepsWhatFitsAndLeavesTheRestToTheQueue) {
  inScene([](KernelScene&, KernelVerdicts& verdicts) {
    std::vector<std::pair<KernelExecutable, KernelVerdict>> many;
    for (std::uint64_t i = 0; i < KernelVerdicts::kMaxExecutables + 10; ++i) {
      many.push_back({{1, i + 1, 0, 0}, KernelVerdict::block});
    }
    EXPECT_EQ(verdicts.replace(many), KernelVerdicts::kMaxExecutables);
    EXPECT_EQ(verdicts.replace({}), 0u);
  });
}

std::uint32_t attachedPrograms(const std::string& cgroup) {
  const int fd = ::open(cgroup.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::uint32_t count = 0;
  ::bpf_prog_query(fd, BPF_CGROUP_INET4_CONNECT, 0, nullptr, nullptr, &count);
  ::close(fd);
  return count;
}

TEST(KernelVerdicts, AKilledOwnerLeavesNoProgramAttached) {
  std::string skip;
  std::thread([&] {
    KernelScene scene;
    if (!scene.enter(skip)) return;
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t owner = ::fork();
    if (owner == 0) {
      auto verdicts = KernelVerdicts::attach(scene.cgroup(), kMark);
      const char byte = verdicts ? 1 : 0;
      if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    const bool attached = ::read(ready[0], &byte, 1) == 1 && byte == 1;
    ::close(ready[0]);
    if (attached) {
      EXPECT_EQ(attachedPrograms(scene.cgroup()), 1u);
    }
    ::kill(owner, SIGKILL);
    ::waitpid(owner, nullptr, 0);
    if (!attached) {
      skip = "the kernel refused the filter program";
      return;
    }
    // Links close with the process's last descriptor; the kernel lets go of them shortly after.
    std::uint32_t left = 1;
    for (int i = 0; i < 100 && left != 0; ++i) {
      left = attachedPrograms(scene.cgroup());
      if (left != 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(left, 0u);
  }).join();
  if (!skip.empty()) GTEST_SKIP() << skip;
}

}  // namespace
}  // namespace nolt_extension
