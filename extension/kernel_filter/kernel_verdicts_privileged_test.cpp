#include "extension/kernel_filter/kernel_verdicts.h"
#include "extension/enforcement/filter_rule.h"
#include "extension/enforcement/outright_verdicts.h"
#include "extension/kernel_filter/kernel_scene_testing.h"
#include "extension/kernel_filter/kernel_filter_record.h"
#include "platform/process/proc_files.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <bpf/bpf.h>
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <utility>

namespace nolt_extension {
namespace {

using namespace testing;

// Run as a copy of this binary (another executable to the kernel) with
// kHelperMode set to "FD PORT": connects FD (-1: a new socket) to loopback
// PORT and exits 0 when connected, 1 on EPERM, 2 otherwise. Runs before
// main, so the copy does nothing else.
[[maybe_unused]] const bool kHelperRan = [] {
  const char* mode = std::getenv(kHelperMode);
  if (mode == nullptr) return false;
  int fd = -1;
  unsigned port = 0;
  if (std::sscanf(mode, "%d %u", &fd, &port) != 2) ::_exit(3);
  if (fd < 0) fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) ::_exit(0);
  ::_exit(errno == EPERM ? 1 : 2);
}();

constexpr const char* kMarkedSenderMode = "NOLT_KERNEL_TEST_MARKED_SEND";
constexpr int kMarkedSends = 3;

// Run as a copy of this binary with kMarkedSenderMode set to "PORT": connects
// a datagram socket to loopback PORT, gives it the allow mark itself, and
// for each byte read from its input sends kMarkedSends datagrams and writes
// how many left (an int) to its output.
[[maybe_unused]] const bool kMarkedSenderRan = [] {
  const char* mode = std::getenv(kMarkedSenderMode);
  if (mode == nullptr) return false;
  unsigned port = 0;
  if (std::sscanf(mode, "%u", &port) != 1) ::_exit(3);
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_MARK, &kMark, sizeof kMark) != 0)
    ::_exit(2);
  char go = 0;
  while (::read(0, &go, 1) == 1) {
    int sent = 0;
    for (int i = 0; i < kMarkedSends; ++i) sent += ::send(fd, "x", 1, 0) == 1 ? 1 : 0;
    if (::write(1, &sent, sizeof sent) != sizeof sent) ::_exit(4);
  }
  ::_exit(0);
}();

// Each user's share of the flow queue, as the packet rules' test keeps it:
// with the bound's packets waiting, that user's next is refused until the
// daemon has read one, or until nothing of that user was read for a while
// (what was counted got lost on the way, or no daemon reads the queue, whose
// bypass lets the packets on): then the share stays open until the daemon
// reads again. A test run's packet has a socket of the kernel's making, root's.
TEST(KernelVerdicts, TheShareTestBoundsEachUsersPacketsWaitingInTheQueue) {
  inScene([](KernelScene&, KernelVerdicts& verdicts) {
    constexpr std::uint32_t kLimit = 3;
    constexpr std::uint32_t kRunUid = 0;
    std::uint8_t packet[64] = {};
    const auto refused = [&] {
      LIBBPF_OPTS(bpf_test_run_opts, run, .data_in = packet, .data_size_in = sizeof packet);
      EXPECT_EQ(bpf_prog_test_run_opts(verdicts.shareMatch(), &run), 0) << std::strerror(errno);
      return run.retval != 0;
    };
    for (std::uint32_t i = 0; i <= kLimit; ++i) EXPECT_FALSE(refused()) << "no bound until one is set";
    ASSERT_TRUE(verdicts.setUserShare(kLimit));
    for (std::uint32_t i = 0; i < kLimit; ++i) EXPECT_FALSE(refused()) << i;
    EXPECT_TRUE(refused());
    EXPECT_TRUE(refused());
    verdicts.leftQueue(kRunUid + 1);
    EXPECT_TRUE(refused()) << "another user's read leaves this one's share spent";
    verdicts.leftQueue(kRunUid);
    EXPECT_FALSE(refused());
    EXPECT_TRUE(refused());
    EXPECT_EQ(verdicts.counters().overShare, 4u);
    std::this_thread::sleep_for(std::chrono::nanoseconds(NOLT_SHARE_STALL_NS) + std::chrono::milliseconds(100));
    EXPECT_FALSE(refused()) << "a share spent with nothing read is forgotten";
    for (std::uint32_t i = 0; i < 3 * kLimit; ++i) EXPECT_FALSE(refused()) << "open while nothing is read: " << i;
    verdicts.leftQueue(kRunUid);
    std::uint32_t passed = 0;
    while (passed <= kLimit && !refused()) ++passed;
    EXPECT_LE(passed, kLimit) << "a read binds the share again";
    EXPECT_TRUE(refused());
  });
}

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
      EXPECT_NE(scene.lastWorkerStart(), 0u);
      EXPECT_EQ(flows[0].startTicks, scene.lastWorkerStart()) << "the instance /proc names";
      EXPECT_EQ(flows[0].uid, 0u);
      EXPECT_EQ(flows[0].device, self().device);
      EXPECT_EQ(flows[0].inode, self().inode);
      EXPECT_FALSE(flows[0].udp);
      EXPECT_EQ(flows[0].address.to_string(), "127.0.0.1");
      EXPECT_EQ(flows[0].port, tcp);
      EXPECT_NE(flows[0].socketCookie, 0u);
      // An allowed flow is read at its first packet: its own end is bound then.
      if (*c.reported == KernelVerdict::allow) {
        EXPECT_EQ(flows[0].localAddress.to_string(), "127.0.0.1");
        EXPECT_NE(flows[0].localPort, 0u);
      } else {
        EXPECT_EQ(flows[0].localPort, 0u);
      }
    }
  });
}

// One process connecting again and again while the verdicts change between
// making each socket and connecting it: each connect is judged by the
// verdicts then, whatever the process was found before.
TEST(KernelVerdicts, AProcessThatConnectsAgainIsJudgedByTheVerdictsInForceAtEachConnect) {
  inScene([](KernelScene& scene, KernelVerdicts& verdicts) {
    using Decided = std::vector<std::pair<KernelExecutable, KernelVerdict>>;
    struct Case {
      const char* name;
      Decided decided;
      int error;
      std::uint32_t mark;
    };
    const Decided allow = {{self(), KernelVerdict::allow}};
    KernelExecutable changed = self();
    changed.changeNanoseconds ^= 1;
    const Case cases[] = {
        {"allowed", allow, 0, kMark},
        {"allowed again", allow, 0, kMark},
        {"blocked since its socket was made", {{self(), KernelVerdict::block}}, EPERM, 0},
        {"allowed since", allow, 0, kMark},
        {"undecided since", {}, 0, 0},
        {"allowed once more", allow, 0, kMark},
        {"its file changed since its verdict", {{changed, KernelVerdict::allow}}, 0, 0},
        {"allowed at last", allow, 0, kMark},
    };
    const auto tcp = scene.listen(SOCK_STREAM);
    int made[2], go[2], seen[2];
    ASSERT_EQ(::pipe2(made, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(seen, O_CLOEXEC), 0);
    const int steps = static_cast<int>(std::size(cases));
    const pid_t worker = ::fork();
    if (worker == 0) {
      scene.join();
      for (int i = 0; i < steps; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        char step = 0;
        if (::write(made[1], "m", 1) != 1 || ::read(go[0], &step, 1) != 1) ::_exit(4);
        Outcome o;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(tcp);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        o.error = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : errno;
        o.mark = markOf(fd);
        ::close(fd);
        if (::write(seen[1], &o, sizeof o) != sizeof o) ::_exit(4);
      }
      ::_exit(0);
    }
    for (const int fd : {made[1], go[0], seen[1]}) ::close(fd);
    // Whatever fails below, the worker goes and the pipes are closed.
    struct Reaped {
      pid_t pid;
      std::array<int, 3> fds;
      int status = -1;
      int reap() {
        for (const int fd : fds) ::close(fd);
        fds = {-1, -1, -1};
        if (pid > 0) ::waitpid(std::exchange(pid, 0), &status, 0);
        return status;
      }
      ~Reaped() {
        if (pid > 0) ::kill(pid, SIGKILL);
        reap();
      }
    } reaped{worker, {made[0], go[1], seen[0]}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      char step = 0;
      ASSERT_EQ(::read(made[0], &step, 1), 1);
      EXPECT_EQ(verdicts.replace(c.decided), c.decided.size());
      ASSERT_EQ(::write(go[1], "g", 1), 1);
      Outcome o;
      ASSERT_EQ(::read(seen[0], &o, sizeof o), static_cast<ssize_t>(sizeof o));
      EXPECT_EQ(o.error, c.error);
      EXPECT_EQ(o.mark, c.mark);
      (void)drain(verdicts);
    }
    const int status = reaped.reap();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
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
    // Its flow, and its end once the worker's socket is released.
    const auto flows = drain(verdicts);
    ASSERT_EQ(flows.size(), 2u);
    EXPECT_TRUE(flows[0].udp);
    EXPECT_FALSE(flows[0].ended);
    EXPECT_TRUE(flows[1].udp);
    EXPECT_TRUE(flows[1].ended);
    EXPECT_EQ(flows[1].address, flows[0].address);
    EXPECT_EQ(flows[1].port, flows[0].port);
    EXPECT_EQ(flows[1].localPort, flows[0].localPort);
    EXPECT_EQ(verdicts.counters().allowed, 1u);
    EXPECT_EQ(verdicts.counters().blocked, 1u);
  });
}

// With no one wanting reports, refused flows are not posted; the verdicts
// stand, and an allowed flow and its end are still posted (the daemon's
// table learns of both, so an application that registers later is told of
// the flows still open and no more). Once on, everything is posted again.
TEST(KernelVerdicts, WhileReportingIsOffRefusedFlowsAreNotPostedButAllowedFlowsAndTheirEndsAre) {
  inScene(
      [](KernelScene& scene, KernelVerdicts& verdicts) {
        const auto tcp = scene.listen(SOCK_STREAM);
        const auto udp = scene.listen(SOCK_DGRAM);
        for (const bool reporting : {false, true}) {
          SCOPED_TRACE(reporting ? "reporting" : "not reporting");
          ASSERT_TRUE(verdicts.setReporting(reporting));
          const auto before = verdicts.counters();
          verdicts.replace({{self(), KernelVerdict::block}});
          EXPECT_EQ(scene.run(SOCK_STREAM, tcp, true).error, EPERM);
          EXPECT_EQ(scene.run(SOCK_DGRAM, udp, true).error, EPERM);
          verdicts.replace({{self(), KernelVerdict::allow}});
          const auto allowed = scene.run(SOCK_STREAM, tcp, true);
          EXPECT_EQ(allowed.error, 0);
          EXPECT_EQ(allowed.mark, kMark);
          EXPECT_EQ(verdicts.counters().blocked, before.blocked + 2);

          // The worker has exited: its socket's end comes once its FIN is
          // answered. Waited for at most 2 s.
          std::vector<KernelFlow> flows;
          std::optional<std::uint16_t> port;
          const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2000);
          bool ended = false;
          while (std::chrono::steady_clock::now() < until && !ended) {
            for (const KernelFlow& f : drain(verdicts)) {
              flows.push_back(f);
              if (!f.ended && f.verdict == KernelVerdict::allow) port = f.localPort;
            }
            for (const KernelFlow& f : flows) ended = ended || (f.ended && port && f.localPort == *port);
            if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
          ASSERT_TRUE(port) << "the allowed flow is posted either way";
          std::size_t refused = 0;
          for (const KernelFlow& f : flows) refused += !f.ended && f.verdict == KernelVerdict::block ? 1 : 0;
          EXPECT_EQ(refused, reporting ? 2u : 0u);
          if (verdicts.tracksTcpEnds()) {
            EXPECT_TRUE(ended);
          }
        }
      },
      true);
}

// A connection that ends while its program still holds the socket, reset
// by its peer or disconnected (connect() to AF_UNSPEC), is posted ended then,
// with the cookie and payload of its socket, and only then: the close posts
// no second end for it. The socket's next connection after a disconnect is
// a flow of its own, ended at the close.
TEST(KernelVerdicts, AConnectionEndedWhileItsSocketIsHeldIsPostedEndedThenAndOnce) {
  inScene(
      [](KernelScene& scene, KernelVerdicts& verdicts) {
        if (!verdicts.tracksTcpEnds()) {
          std::printf("[  SKIPPED ] the kernel took the filter without its TCP ends' program\n");
          return;
        }
        verdicts.replace({{self(), KernelVerdict::allow}});
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof to;
        ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
        ASSERT_EQ(::listen(listener, 4), 0);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&to), &length);
        // Records until `done` says enough, for at most a second.
        std::vector<KernelFlow> flows;
        const auto collect = [&](const std::function<bool()>& done) {
          const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
          while (!done() && std::chrono::steady_clock::now() < until) {
            for (const KernelFlow& f : drain(verdicts)) flows.push_back(f);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
        };
        const auto endsOf = [&](std::uint16_t port) {
          std::vector<KernelFlow> ends;
          for (const KernelFlow& f : flows)
            if (f.ended && f.localPort == port) ends.push_back(f);
          return ends;
        };
        const auto readFrom = [](int fd, std::size_t size) {
          char buf[64];
          std::size_t got = 0;
          while (got < size) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
          }
          return got;
        };
        for (const bool disconnect : {false, true}) {
          SCOPED_TRACE(disconnect ? "disconnected and connected again" : "reset by its peer");
          (void)drain(verdicts);
          flows.clear();
          int told[2], go[2];
          ASSERT_EQ(::pipe(told), 0);
          ASSERT_EQ(::pipe(go), 0);
          const pid_t worker = ::fork();
          if (worker == 0) {
            scene.join();
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) ::_exit(2);
            if (::send(fd, "0123456789", 10, 0) != 10) ::_exit(3);
            char byte = 0;
            if (disconnect) {
              if (::read(go[0], &byte, 1) != 1) ::_exit(4);  // read, so acknowledged
              const sockaddr none{AF_UNSPEC, {}};
              if (::connect(fd, &none, sizeof none) != 0) ::_exit(5);
              if (::write(told[1], "d", 1) != 1) ::_exit(6);
              if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) ::_exit(7);
              if (::send(fd, "01234", 5, 0) != 5) ::_exit(8);
            } else {
              while (::recv(fd, &byte, 1, 0) > 0) {
              }
              if (::write(told[1], "r", 1) != 1) ::_exit(6);
            }
            // Held until the test has looked.
            if (::read(go[0], &byte, 1) != 1) ::_exit(9);
            ::_exit(0);
          }
          ::close(told[1]);
          ::close(go[0]);
          const int accepted = ::accept(listener, nullptr, nullptr);
          EXPECT_EQ(readFrom(accepted, 10), 10u);
          if (!disconnect) {
            const linger reset{1, 0};
            ::setsockopt(accepted, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
          }
          ::close(accepted);
          // The peer's FIN comes before the disconnect, which sends none.
          if (disconnect) {
            EXPECT_EQ(::write(go[1], "g", 1), 1);
          }
          char byte = 0;
          EXPECT_EQ(::read(told[0], &byte, 1), 1);
          collect([&] {
            for (const KernelFlow& f : flows)
              if (f.ended) return true;
            return false;
          });
          ASSERT_FALSE(flows.empty());
          const KernelFlow first = flows.front();
          EXPECT_FALSE(first.ended);
          const auto early = endsOf(first.localPort);
          ASSERT_EQ(early.size(), 1u) << "ended while its socket is held";
          EXPECT_EQ(early[0].socketCookie, first.socketCookie);
          EXPECT_EQ(early[0].bytesSent, 10u);
          int again = -1;
          if (disconnect) {
            again = ::accept(listener, nullptr, nullptr);
            EXPECT_EQ(readFrom(again, 5), 5u);
          }
          EXPECT_EQ(::write(go[1], "g", 1), 1);
          int status = -1;
          ASSERT_EQ(::waitpid(worker, &status, 0), worker);
          EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
          if (again >= 0) ::close(again);
          ::close(told[0]);
          ::close(go[1]);
          // The close's record, if any, comes at once.
          collect([&] {
            std::size_t ended = 0;
            for (const KernelFlow& f : flows) ended += f.ended ? 1 : 0;
            return ended >= 2;
          });
          EXPECT_EQ(endsOf(first.localPort).size(), 1u) << "no second end";
          std::vector<KernelFlow> later;
          for (const KernelFlow& f : flows)
            if (!f.ended && f.localPort != first.localPort) later.push_back(f);
          ASSERT_EQ(later.size(), disconnect ? 1u : 0u);
          if (!disconnect) continue;
          EXPECT_EQ(later[0].socketCookie, first.socketCookie);
          const auto ends = endsOf(later[0].localPort);
          ASSERT_EQ(ends.size(), 1u);
          EXPECT_EQ(ends[0].bytesSent, 5u);
        }
        ::close(listener);
      },
      true);
}

// The programs post without waking a reader that reads: one that waits on
// the buffer, before its first read or once it read all there was, is woken
// by the next record.
TEST(KernelVerdicts, AReaderWaitingOnTheFlowBufferIsWokenByTheNextRecordBeforeItsFirstReadAndAfterEach) {
  inScene(
      [](KernelScene& scene, KernelVerdicts& verdicts) {
        const auto tcp = scene.listen(SOCK_STREAM);
        ASSERT_TRUE(verdicts.setReporting(false));  // a connect posts its allowed flow and its end
        verdicts.replace({{self(), KernelVerdict::allow}});
        pollfd wait{verdicts.waitFd(), POLLIN, 0};
        std::size_t flows = 0;
        // The previous round's connection posts its end as well, which may
        // come in this round's read: only the connects are counted.
        const std::function<void(const KernelFlow&)> sink = [&](const KernelFlow& flow) { flows += !flow.ended; };
        for (int round = 0; round < 3; ++round) {
          SCOPED_TRACE(round);
          ASSERT_EQ(scene.run(SOCK_STREAM, tcp, true).error, 0);
          ASSERT_EQ(::poll(&wait, 1, 2000), 1) << "the record woke no wait";
          const std::size_t before = flows;
          for (int reads = 0; reads < 100; ++reads) {
            const auto read = verdicts.poll(0, sink);
            ASSERT_TRUE(read);
            if (*read == 0) break;
          }
          EXPECT_EQ(flows, before + 1);
          EXPECT_EQ(::poll(&wait, 1, 0), 0) << "readable with nothing left to read";
        }
      },
      true);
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
    EXPECT_EQ(verdicts.entriesRefused(), 10u);
    EXPECT_EQ(verdicts.replace({}), 0u);
    EXPECT_EQ(verdicts.entriesRefused(), 0u);
  });
}

TEST(KernelVerdicts, ASocketMadeByAnotherProgramOrAChildOfADescendantsEntryGoesToTheQueue) {
  inScene([](KernelScene& scene, KernelVerdicts& verdicts) {
    const auto tcp = scene.listen(SOCK_STREAM);
    const auto helper = KernelVerdicts::executableAt(scene.helper());
    ASSERT_TRUE(helper);
    struct Case {
      const char* name;
      std::vector<KernelEntry> entries;
      bool handOver, fromChild;
      int exit;  // 0 connected (the queue's, no rules here), 1 refused in the kernel
      std::uint64_t queued;
    };
    // clang-format off
    const Case cases[] = {
        {"its own socket, blocked", {{*helper, KernelVerdict::block, false}}, false, false, 1, 0},
        // The blocked helper may not pass by using a socket the allowed test
        // binary made (refused at once, as the queue would judge it), nor the
        // other way round.
        {"a socket made before the exec", {{*helper, KernelVerdict::block, false}}, true, false, 1, 0},
        {"a socket made by a blocked program",
         {{*helper, KernelVerdict::allow, false}, {self(), KernelVerdict::block, false}}, true, false, 0, 1},
        {"the child of a program whose descendants the queue judges",
         {{*helper, KernelVerdict::block, false}, {self(), std::nullopt, true}}, false, true, 0, 1},
        {"the child of a program without that entry", {{*helper, KernelVerdict::block, false}}, false, true, 1, 0},
    };
    // clang-format on
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      verdicts.replaceEntries(c.entries);
      const std::uint64_t before = verdicts.counters().queued;
      EXPECT_EQ(scene.runHelper(tcp, c.handOver, c.fromChild), c.exit);
      EXPECT_EQ(verdicts.counters().queued - before, c.queued);
      const auto flows = drain(verdicts);
      EXPECT_EQ(flows.size(), c.exit == 1 ? 1u : 0u);
    }
  });
}

TEST(KernelVerdicts, DescendantsEntriesThatDoNotFitTurnEveryVerdictOff) {
  inScene([](KernelScene& scene, KernelVerdicts& verdicts) {
    const auto tcp = scene.listen(SOCK_STREAM);
    std::vector<KernelEntry> many{{self(), KernelVerdict::block, false}};
    for (std::uint64_t i = 0; i < KernelVerdicts::kMaxExecutables + 1; ++i)
      many.push_back({{1, i + 1, 0, 0}, std::nullopt, true});
    verdicts.replaceEntries(many);
    EXPECT_FALSE(verdicts.deciding());
    EXPECT_EQ(scene.run(SOCK_STREAM, tcp, true).error, 0);
    verdicts.replaceEntries({{self(), KernelVerdict::block, false}});
    EXPECT_TRUE(verdicts.deciding());
    EXPECT_EQ(scene.run(SOCK_STREAM, tcp, true).error, EPERM);
    drain(verdicts);
  });
}

TEST(KernelVerdicts, AHeldSocketSendsNothingUntilReleasedAsOftenAsHeldAndNothingOnceItsAllowEnds) {
  inScene([](KernelScene& scene, KernelVerdicts& verdicts) {
    const auto udp = scene.listen(SOCK_DGRAM);
    verdicts.replace({{self(), KernelVerdict::allow}});
    // The worker sends one datagram each time it is told to, and says how it went.
    constexpr int kSends = 5;
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    int go[2];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      scene.join();
      int error = 0;
      const int fd = connectToLoopback(SOCK_DGRAM, udp, error);
      for (int i = 0; i < kSends; ++i) {
        char byte = 0;
        if (i > 0 && ::read(go[0], &byte, 1) != 1) ::_exit(4);
        const ssize_t sent = ::send(fd, "x", 1, 0);
        if (::write(pipeFds[1], &sent, sizeof sent) != sizeof sent) ::_exit(4);
      }
      ::_exit(0);
    }
    const auto next = [&] {
      ssize_t sent = -2;
      if (::read(pipeFds[0], &sent, sizeof sent) != sizeof sent) return ssize_t{-2};
      return sent;
    };
    EXPECT_EQ(next(), 1);
    const auto flows = drain(verdicts);
    ASSERT_EQ(flows.size(), 1u);
    // Two paused flows on one socket: held until both are released.
    ASSERT_TRUE(verdicts.hold(flows[0].socketCookie));
    ASSERT_TRUE(verdicts.hold(flows[0].socketCookie));
    ASSERT_EQ(::write(go[1], "x", 1), 1);
    EXPECT_EQ(next(), -1);  // dropped on its way out
    verdicts.release(flows[0].socketCookie);
    ASSERT_EQ(::write(go[1], "x", 1), 1);
    EXPECT_EQ(next(), -1);
    verdicts.release(flows[0].socketCookie);
    ASSERT_EQ(::write(go[1], "x", 1), 1);
    EXPECT_EQ(next(), 1);
    // A connected datagram socket sends without asking the hook again: once
    // its program is no longer allowed, nothing of it passes unjudged.
    verdicts.replace({{self(), KernelVerdict::block}});
    ASSERT_EQ(::write(go[1], "x", 1), 1);
    EXPECT_EQ(next(), -1);
    EXPECT_EQ(verdicts.counters().staleDrops, 1u);
    ::waitpid(pid, nullptr, 0);
    for (int fd : {pipeFds[0], pipeFds[1], go[0], go[1]}) ::close(fd);
  });
}

TEST(KernelVerdicts, OnlyTheFilteredNamespacesSocketsAreJudged) {
  inScene(
      [](KernelScene& scene, KernelVerdicts& verdicts) {
        const auto tcp = scene.listen(SOCK_STREAM);
        verdicts.replace({{self(), KernelVerdict::block}});
        EXPECT_EQ(scene.run(SOCK_STREAM, tcp, true).error, EPERM);
        // The same program in another namespace: the filter's rules are not
        // there, nor are its verdicts.
        int pipeFds[2];
        ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
          scene.join();
          if (::unshare(CLONE_NEWNET) != 0) ::_exit(3);
          int error = 0;
          connectToLoopback(SOCK_STREAM, tcp, error);
          if (::write(pipeFds[1], &error, sizeof error) != sizeof error) ::_exit(4);
          ::_exit(0);
        }
        int error = 0;
        ASSERT_EQ(::read(pipeFds[0], &error, sizeof error), static_cast<ssize_t>(sizeof error));
        ::waitpid(pid, nullptr, 0);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        EXPECT_NE(error, EPERM);  // refused or unreachable there (its loopback is down), not blocked
        EXPECT_EQ(drain(verdicts).size(), 1u);
      },
      true);
}

// Another filter's socket in another namespace, carrying the same allow mark
// (as a container's own filter would give it): neither posted as this
// filter's flow nor stripped of its mark.
TEST(KernelVerdicts, AnotherNamespacesMarkedSocketIsLeftAlone) {
  inScene(
      [](KernelScene& scene, KernelVerdicts& verdicts) {
        verdicts.replace({{self(), KernelVerdict::allow}});
        int pipeFds[2];
        ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
          scene.join();
          if (::unshare(CLONE_NEWNET) != 0) ::_exit(3);
          const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
          ifreq lo{};
          std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
          if (::ioctl(control, SIOCGIFFLAGS, &lo) != 0) ::_exit(4);
          lo.ifr_flags |= IFF_UP;
          if (::ioctl(control, SIOCSIFFLAGS, &lo) != 0) ::_exit(5);
          const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          sockaddr_in a{};
          a.sin_family = AF_INET;
          a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          socklen_t len = sizeof a;
          if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 4) != 0 ||
              ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            ::_exit(6);
          const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          std::uint32_t mark = kMark;
          const timeval bound{3, 0};  // a stalled connect fails the test instead of hanging it
          if (::setsockopt(client, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0 ||
              ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound) != 0)
            ::_exit(7);
          int result[2] = {0, 0};
          if (::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) result[0] = errno;
          if (::send(client, "x", 1, 0) != 1 && result[0] == 0) result[0] = errno;
          socklen_t markLen = sizeof mark;
          mark = 0;
          ::getsockopt(client, SOL_SOCKET, SO_MARK, &mark, &markLen);
          result[1] = static_cast<int>(mark);
          ::close(client);
          if (::write(pipeFds[1], result, sizeof result) != sizeof result) ::_exit(8);
          ::_exit(0);
        }
        int result[2] = {-1, 0};
        pollfd answer{pipeFds[0], POLLIN, 0};
        const bool read = ::poll(&answer, 1, 10'000) == 1 &&
                          ::read(pipeFds[0], result, sizeof result) == static_cast<ssize_t>(sizeof result);
        if (!read) ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        ASSERT_TRUE(read) << "the other namespace's client exited with " << WEXITSTATUS(status);
        EXPECT_EQ(result[0], 0) << std::strerror(result[0]);
        EXPECT_EQ(static_cast<std::uint32_t>(result[1]), kMark) << "its mark is its own filter's";
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_TRUE(drain(verdicts).empty()) << "no flow of another namespace is this filter's";
      },
      true);
}

// A loopback datagram socket of the test's own, not in the cgroup; returns
// its descriptor and sets `port`.
int datagramListener(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return -1;
  port = ntohs(a.sin_port);
  return fd;
}

// How many datagrams wait at `fd`, read until none comes for a while.
int datagramsAt(int fd) {
  int count = 0;
  char byte = 0;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) != 1 || ::recv(fd, &byte, 1, 0) != 1) return count;
    ++count;
  }
}

// A worker in the cgroup whose datagram socket is connected to loopback
// `port` (and then, with `markItself`, given the allow mark by the worker),
// and that sends kSends datagrams each time it is told to, naming the peer each time
// (`withAddress`) or not.
class DatagramWorker {
 public:
  static constexpr int kSends = 3;

  DatagramWorker(const KernelScene& scene, std::uint16_t port, bool markItself, bool withAddress) {
    if (::pipe2(toWorker_, O_CLOEXEC) != 0 || ::pipe2(fromWorker_, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ != 0) {
      if (pid_ < 0 || ::read(fromWorker_[0], &mark_, sizeof mark_) != sizeof mark_) mark_ = 0;
      return;
    }
    scene.join();
    int error = 0;
    const int fd = connectToLoopback(SOCK_DGRAM, port, error);
    if (markItself) ::setsockopt(fd, SOL_SOCKET, SO_MARK, &kMark, sizeof kMark);
    std::uint32_t mark = 0;
    socklen_t len = sizeof mark;
    ::getsockopt(fd, SOL_SOCKET, SO_MARK, &mark, &len);
    if (error != 0 || ::write(fromWorker_[1], &mark, sizeof mark) != sizeof mark) ::_exit(4);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    char go = 0;
    while (::read(toWorker_[0], &go, 1) == 1) {
      int sent = 0;
      for (int i = 0; i < kSends; ++i) {
        const ssize_t r =
            withAddress ? ::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof a) : ::send(fd, "x", 1, 0);
        if (r == 1) ++sent;
      }
      if (::write(fromWorker_[1], &sent, sizeof sent) != sizeof sent) ::_exit(4);
    }
    ::_exit(0);
  }
  ~DatagramWorker() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {toWorker_[0], toWorker_[1], fromWorker_[0], fromWorker_[1]})
      if (fd >= 0) ::close(fd);
  }
  DatagramWorker(const DatagramWorker&) = delete;
  DatagramWorker& operator=(const DatagramWorker&) = delete;

  // The mark its socket carries once connected; 0 when it could not connect.
  std::uint32_t mark() const { return mark_; }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
  // Lets it send once more; returns how many of its datagrams left, -1 when it failed.
  int send() {
    int sent = -1;
    if (::write(toWorker_[1], "x", 1) != 1 || ::read(fromWorker_[0], &sent, sizeof sent) != sizeof sent) return -1;
    return sent;
  }

 private:
  int toWorker_[2] = {-1, -1};
  int fromWorker_[2] = {-1, -1};
  pid_t pid_ = -1;
  std::uint32_t mark_ = 0;
};

// Checks a datagram flow the kernel reported for `worker`'s socket: allowed,
// or (`unjudged`) dropped and left to the daemon to judge.
void expectDatagramFlow(const KernelFlow& flow, const DatagramWorker& worker, std::uint16_t port,
                        bool unjudged = false) {
  EXPECT_EQ(flow.unjudged, unjudged);
  if (!unjudged) {
    EXPECT_EQ(flow.verdict, KernelVerdict::allow);
  }
  EXPECT_NE(flow.localPort, 0u);
  EXPECT_TRUE(flow.udp);
  EXPECT_EQ(flow.tgid, worker.pid());
  EXPECT_NE(flow.startTicks, 0u);
  EXPECT_EQ(flow.uid, 0u);
  EXPECT_EQ(flow.device, self().device);
  EXPECT_EQ(flow.inode, self().inode);
  EXPECT_EQ(flow.port, port);
  EXPECT_NE(flow.socketCookie, 0u);
}

// In a worker of the scene's cgroup: connects (TCP) or sends one datagram
// (UDP) from an IPv4 or IPv6 socket to `address` `port`, as the address's
// text says; what it saw. A TCP connect nobody listens for is refused after
// the hook let it on.
Outcome reach(const KernelScene& scene, bool udp, const std::string& address, std::uint16_t port) {
  return fromWorker([&] {
    scene.join();
    sockaddr_storage to{};
    socklen_t length = 0;
    const bool six = address.find(':') != std::string::npos;
    if (six) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&to);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      ::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
      length = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&to);
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
      ::inet_pton(AF_INET, address.c_str(), &a->sin_addr);
      length = sizeof *a;
    }
    const int fd = ::socket(six ? AF_INET6 : AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
    const auto* peer = reinterpret_cast<const sockaddr*>(&to);
    Outcome o;
    const int r = udp ? static_cast<int>(::sendto(fd, "x", 1, 0, peer, length)) : ::connect(fd, peer, length);
    o.error = r < 0 ? errno : 0;
    o.mark = markOf(fd);
    return o;
  });
}

KernelEntry scopedEntry(const FilterRule& rule) {
  return KernelEntry{self(), KernelVerdict::block, false, judgeableScope(rule)};
}

// The kernel's answer for a scoped block is the policy's own: for every rule
// and flow of the table, the hook refuses exactly the flows the rule
// matches, and allows the rest outright (marked, never queued).
TEST(KernelVerdicts, AScopedBlockRefusesExactlyTheFlowsItsRuleMatchesAndAllowsTheRest) {
  inScene([](KernelScene& scene, KernelVerdicts& verdicts) {
    const std::string path = "/opt/tool";
    const auto rule = [&](std::string host, std::uint32_t port, std::string transport) {
      FilterRule r = FilterRule::forPath(path);
      r.host = std::move(host);
      r.port = port;
      r.transport = std::move(transport);
      return r;
    };
    const FilterRule rules[] = {
        rule("", 80, ""),
        rule("", 0, "udp"),
        rule("", 80, "tcp"),
        rule("127.0.0.2", 0, ""),
        rule("127.0.0.2", 80, "tcp"),
        rule("::1", 80, ""),
        rule("0:0::1", 0, "udp"),
        // Its flows' packets are IPv4: the policy never matches it.
        rule("::ffff:127.0.0.1", 0, ""),
    };
    struct Flow {
      bool udp;
      const char* address;  // as the program names it
      const char* seen;     // as its packets, the daemon and the policy name it
      std::uint16_t port;
    };
    const Flow flows[] = {
        {false, "127.0.0.1", "127.0.0.1", 80},
        {false, "127.0.0.1", "127.0.0.1", 81},
        {true, "127.0.0.1", "127.0.0.1", 80},
        {true, "127.0.0.1", "127.0.0.1", 81},
        {false, "127.0.0.2", "127.0.0.2", 80},
        {true, "127.0.0.2", "127.0.0.2", 81},
        {false, "::1", "::1", 80},
        {true, "::1", "::1", 81},
        {false, "::ffff:127.0.0.1", "127.0.0.1", 80},
        {true, "::ffff:127.0.0.2", "127.0.0.2", 53},
    };
    for (const auto& r : rules) {
      ASSERT_TRUE(r.isValid()) << r.host;
      ASSERT_EQ(verdicts.replaceEntries({scopedEntry(r)}), 1u) << r.host;
      for (const auto& f : flows) {
        const FilterDestination destination{f.seen, std::nullopt, f.port, f.udp ? "udp" : "tcp"};
        const bool policy = r.matches(FilterSubject{path, "", "", "", false}, destination, false, 0);
        SCOPED_TRACE("rule " + r.host + " port " + std::to_string(r.port) + " " + r.transport + "; flow " +
                     destination.displayText());
        const auto seen = reach(scene, f.udp, f.address, f.port);
        EXPECT_EQ(seen.error == EPERM, policy);
        if (!policy) {
          EXPECT_EQ(seen.mark, kMark) << "allowed outright, not left to the queue";
        }
        const auto reported = drain(verdicts);
        ASSERT_FALSE(reported.empty());
        EXPECT_EQ(reported[0].verdict, policy ? KernelVerdict::block : KernelVerdict::allow);
        EXPECT_EQ(reported[0].address.to_string(), f.seen);
        // An allowed send's first datagram is built before its mark and meets
        // the queue: the kernel names who sent it.
        if (f.udp && !policy) {
          nolt_socket_owner owner{};
          ASSERT_EQ(::bpf_map_lookup_elem(verdicts.ownerMaps().owners, &reported[0].socketCookie, &owner), 0);
          EXPECT_TRUE(owner.flags & NOLT_OWNER_MADE_IT);
        }
        EXPECT_EQ(
            KernelVerdicts::scopeCovers(*judgeableScope(r), f.udp, f.port, *nolt_shared::IpAddress::parse(f.address)),
            policy)
            << "the daemon's reading of the scope";
      }
    }
  });
}

// A scope the kernel cannot hold, or one it holds no room for, leaves the
// executable's flows to the queue: none is decided, the block included.
TEST(KernelVerdicts, AScopeTheKernelCannotHoldLeavesTheExecutableToTheQueue) {
  inScene([](KernelScene& scene, KernelVerdicts& verdicts) {
    const auto tcp = scene.listen(SOCK_STREAM);
    nolt_platform::OutrightScope odd;
    odd.port = tcp;
    odd.transport = "sctp";
    EXPECT_FALSE(KernelVerdicts::scopeCovers(odd, false, tcp, *nolt_shared::IpAddress::parse("127.0.0.1")));
    // Held before as a block: the entry goes, it does not stay behind.
    ASSERT_EQ(verdicts.replace({{self(), KernelVerdict::block}}), 1u);
    EXPECT_EQ(verdicts.replaceEntries({KernelEntry{self(), KernelVerdict::block, false, odd}}), 0u);
    const auto seen = scene.run(SOCK_STREAM, tcp, true);
    EXPECT_EQ(seen.error, 0);
    EXPECT_EQ(seen.mark, 0u) << "queued";
    EXPECT_TRUE(drain(verdicts).empty());
    // An allow never narrows to a scope.
    nolt_platform::OutrightScope port;
    port.port = tcp;
    EXPECT_EQ(verdicts.replaceEntries({KernelEntry{self(), KernelVerdict::allow, false, port}}), 0u);
  });
}

// A connected datagram socket sends with no hook asked: once its program's
// scope comes to cover where it sends, nothing more of it leaves.
TEST(KernelVerdicts, AConnectedDatagramSocketStopsOnceItsProgramsScopeCoversItsPeer) {
  inScene([](KernelScene& scene, KernelVerdicts& verdicts) {
    std::uint16_t port = 0;
    const int listener = datagramListener(port);
    ASSERT_GE(listener, 0);
    nolt_platform::OutrightScope elsewhere;
    elsewhere.port = static_cast<std::uint16_t>(port + 1);
    ASSERT_EQ(verdicts.replaceEntries({KernelEntry{self(), KernelVerdict::block, false, elsewhere}}), 1u);
    DatagramWorker worker(scene, port, false, false);
    EXPECT_EQ(worker.mark(), kMark);
    EXPECT_EQ(worker.send(), DatagramWorker::kSends);
    EXPECT_EQ(datagramsAt(listener), DatagramWorker::kSends);
    nolt_platform::OutrightScope here;
    here.port = port;
    here.transport = "udp";
    here.address = std::string("\x7f\x00\x00\x01", 4);
    here.prefixBits = 32;
    ASSERT_EQ(verdicts.replaceEntries({KernelEntry{self(), KernelVerdict::block, false, here}}), 1u);
    worker.send();
    EXPECT_EQ(datagramsAt(listener), 0);
    ::close(listener);
  });
}

// The outright allow a connected datagram socket's sends found holds only
// until the verdicts change: blocked outright, with no cut of its flow, it
// sends nothing more; allowed again, it passes again.
TEST(KernelVerdicts, AConnectedDatagramSocketsOutrightAllowEndsWithTheNextVerdicts) {
  inScene([](KernelScene& scene, KernelVerdicts& verdicts) {
    std::uint16_t port = 0;
    const int listener = datagramListener(port);
    ASSERT_GE(listener, 0);
    ASSERT_EQ(verdicts.replace({{self(), KernelVerdict::allow}}), 1u);
    DatagramWorker worker(scene, port, false, false);
    EXPECT_EQ(worker.mark(), kMark);
    for (const auto& [verdict, passed] : {std::pair{KernelVerdict::allow, DatagramWorker::kSends},
                                          {KernelVerdict::block, 0},
                                          {KernelVerdict::allow, DatagramWorker::kSends}}) {
      SCOPED_TRACE(verdict == KernelVerdict::allow ? "allowed" : "blocked");
      ASSERT_EQ(verdicts.replace({{self(), verdict}}), 1u);
      worker.send();
      EXPECT_EQ(datagramsAt(listener), passed);
    }
    ::close(listener);
  });
}

// Runs `body` in a scene of its own without a filter attached: the test
// attaches the runs it needs.
void inBareScene(const std::function<void(KernelScene&, std::uint64_t netns, std::string& skip)>& body) {
  std::string skip;
  std::thread([&] {
    KernelScene scene;
    if (!scene.enter(skip)) return;
    const auto netns = KernelVerdicts::currentNetnsCookie();
    if (!netns) {
      skip = "the kernel names no network namespace cookie";
      return;
    }
    body(scene, *netns, skip);
  }).join();
  if (!skip.empty()) GTEST_SKIP() << skip;
}

// A worker whose datagram socket was connected, to a listener of its own,
// while an earlier run allowed this program outright, and the run attached
// after that one went (as a stopped or killed daemon's attachment goes). No
// run, with `skip` set, when the kernel refuses the program.
struct Restarted {
  Restarted() = default;
  Restarted(Restarted&& other) noexcept
      : listener(std::exchange(other.listener, -1)),
        port(other.port),
        worker(std::move(other.worker)),
        verdicts(std::move(other.verdicts)) {}
  Restarted& operator=(Restarted&&) = delete;
  ~Restarted() {
    if (listener >= 0) ::close(listener);
  }
  int listener = -1;
  std::uint16_t port = 0;
  std::unique_ptr<DatagramWorker> worker;
  std::unique_ptr<KernelVerdicts> verdicts;
};
Restarted connectThenRestart(const KernelScene& scene, std::uint64_t netns, bool withAddress, std::string& skip,
                             bool judgeEarlierRuns = true) {
  Restarted r;
  r.listener = datagramListener(r.port);
  if (r.listener < 0) {
    ADD_FAILURE() << "no listener";
    return r;
  }
  const std::uint16_t port = r.port;
  auto earlier = KernelVerdicts::attach(scene.cgroup(), kMark, netns);
  if (!earlier) {
    skip = "the kernel refused the filter program: " + earlier.error();
    return r;
  }
  (*earlier)->replace({{self(), KernelVerdict::allow}});
  r.worker = std::make_unique<DatagramWorker>(scene, port, false, withAddress);
  EXPECT_EQ(r.worker->mark(), kMark) << "allowed by the earlier run";
  earlier->reset();
  auto now = KernelVerdicts::attach(scene.cgroup(), kMark, netns, judgeEarlierRuns);
  if (now) r.verdicts = std::move(*now);
  else ADD_FAILURE() << now.error();
  return r;
}

// A datagram socket connected while an earlier run allowed its program
// outright keeps that run's mark and sends without asking a hook again. The
// earlier run goes (as a stopped or killed daemon's attachment does) and a
// new one, which knows nothing of the socket, sees what it sends next.
TEST(KernelVerdicts, ADatagramSocketAnEarlierRunAllowedIsJudgedForItsSenderAfterARestart) {
  inBareScene([](KernelScene& scene, std::uint64_t netns, std::string& skip) {
    KernelExecutable changed = self();
    changed.changeNanoseconds ^= 1;
    constexpr int kSends = DatagramWorker::kSends;
    struct Case {
      const char* name;
      std::vector<std::pair<KernelExecutable, KernelVerdict>> decided;
      bool enabled;
      bool withAddress;  // sendto names the peer: the send hook judges each
      int passed;        // of kSends
      bool reported;
      bool asked;  // left to the daemon to judge, once
    };
    // clang-format off
    const Case cases[] = {
        {"allowed outright now", {{self(), KernelVerdict::allow}}, true, false, kSends, true, false},
        {"undecided now", {}, true, false, 0, false, true},
        {"blocked now", {{self(), KernelVerdict::block}}, true, false, 0, false, true},
        {"allowed for another change stamp", {{changed, KernelVerdict::allow}}, true, false, 0, false, true},
        {"the filter off", {{self(), KernelVerdict::block}}, false, false, kSends, false, false},
        // The hook takes the mark off for the queue, but the kernel read the
        // socket's mark for this datagram before: it has skipped the queue.
        {"undecided now, sent with an address", {}, true, true, kSends - 1, false, true},
    };
    // clang-format on
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      Restarted run = connectThenRestart(scene, netns, c.withAddress, skip);
      if (!run.verdicts) return;
      const int listener = run.listener;
      const std::uint16_t port = run.port;
      DatagramWorker& worker = *run.worker;
      KernelVerdicts& verdicts = *run.verdicts;
      ASSERT_TRUE(verdicts.setEnabled(c.enabled));
      verdicts.replace(c.decided);
      EXPECT_EQ(worker.send(), c.passed);
      EXPECT_EQ(datagramsAt(listener), c.passed);
      const auto counters = verdicts.counters();
      EXPECT_EQ(counters.staleDrops, static_cast<std::uint64_t>(c.enabled ? kSends - c.passed : 0));
      const auto flows = drain(verdicts);
      EXPECT_EQ(flows.size(), c.reported || c.asked ? 1u : 0u) << "reported once";
      EXPECT_EQ(counters.allowed, c.reported ? 1u : 0u);
      if (flows.size() == 1) expectDatagramFlow(flows[0], worker, port, c.asked);
    }
  });
}

// A restarted daemon judges what an earlier run allowed only once it knows
// its policy: till then such a socket sends on, as it did while none ran.
TEST(KernelVerdicts, ADatagramSocketAnEarlierRunAllowedSendsOnUntilThisRunJudgesEarlierOnes) {
  inBareScene([](KernelScene& scene, std::uint64_t netns, std::string& skip) {
    constexpr int kSends = DatagramWorker::kSends;
    Restarted run = connectThenRestart(scene, netns, false, skip, false);
    if (!run.verdicts) return;
    const int listener = run.listener;
    const std::uint16_t port = run.port;
    DatagramWorker& worker = *run.worker;
    KernelVerdicts& verdicts = *run.verdicts;
    verdicts.replace({{self(), KernelVerdict::block}});
    EXPECT_EQ(worker.send(), kSends);
    EXPECT_EQ(datagramsAt(listener), kSends);
    EXPECT_TRUE(drain(verdicts).empty()) << "nobody asked yet";
    EXPECT_EQ(verdicts.counters().staleDrops, 0u);

    ASSERT_TRUE(verdicts.judgeEarlierRuns());
    EXPECT_EQ(worker.send(), 0) << "blocked now";
    EXPECT_EQ(datagramsAt(listener), 0);
    const auto flows = drain(verdicts);
    ASSERT_EQ(flows.size(), 1u);
    expectDatagramFlow(flows[0], worker, port, true);
  });
}

// A socket this run saw made and never allowed, marked by its own program
// (root may set any mark): in the filtered namespace the mark lets nothing
// pass that the program's verdict would not; elsewhere it is not the filter's.
// It is this run's own socket, so that holds before the run judges what
// earlier runs allowed, too.
TEST(KernelVerdicts, ADatagramSocketItsProgramMarkedPassesOnlyWhenAllowedOutrightAndOtherNamespacesAreLeftAlone) {
  for (const bool earlierJudged : {true, false}) {
    SCOPED_TRACE(earlierJudged ? "earlier runs' sockets judged" : "before earlier runs' sockets are judged");
    inScene(
        [](KernelScene& scene, KernelVerdicts& verdicts) {
          constexpr int kSends = DatagramWorker::kSends;
          struct Case {
            const char* name;
            std::vector<std::pair<KernelExecutable, KernelVerdict>> decided;
            int passed;
          };
          const Case cases[] = {
              {"undecided", {}, 0},
              {"allowed outright", {{self(), KernelVerdict::allow}}, kSends},
          };
          for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            std::uint16_t port = 0;
            const int listener = datagramListener(port);
            ASSERT_GE(listener, 0);
            verdicts.replace({});
            const auto before = verdicts.counters();
            DatagramWorker worker(scene, port, true, false);
            EXPECT_EQ(worker.mark(), kMark);
            verdicts.replace(c.decided);
            EXPECT_EQ(worker.send(), c.passed);
            EXPECT_EQ(datagramsAt(listener), c.passed);
            ::close(listener);
            const auto after = verdicts.counters();
            EXPECT_EQ(after.staleDrops - before.staleDrops, static_cast<std::uint64_t>(kSends - c.passed));
            // Undecided, it is left to the daemon to judge, asked once.
            const auto flows = drain(verdicts);
            ASSERT_EQ(flows.size(), 1u);
            expectDatagramFlow(flows[0], worker, port, c.passed == 0);
          }

          // In another namespace the filter has no rules for the mark to skip: an
          // undecided program's marked datagrams there are not the filter's.
          verdicts.replace({});
          const auto before = verdicts.counters();
          int pipeFds[2];
          ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
          const pid_t pid = ::fork();
          if (pid == 0) {
            scene.join();
            std::uint16_t port = 0;
            const int listener = ::unshare(CLONE_NEWNET) == 0 && raiseLoopback() ? datagramListener(port) : -1;
            int error = listener < 0 ? -1 : 0;
            const int fd = error == 0 ? connectToLoopback(SOCK_DGRAM, port, error) : -1;
            int arrived = -1;
            if (error == 0 && ::setsockopt(fd, SOL_SOCKET, SO_MARK, &kMark, sizeof kMark) == 0) {
              for (int i = 0; i < kSends; ++i) (void)::send(fd, "x", 1, 0);
              arrived = datagramsAt(listener);
            }
            if (::write(pipeFds[1], &arrived, sizeof arrived) != sizeof arrived) ::_exit(4);
            ::_exit(0);
          }
          int arrived = -2;
          ASSERT_EQ(::read(pipeFds[0], &arrived, sizeof arrived), static_cast<ssize_t>(sizeof arrived));
          ::waitpid(pid, nullptr, 0);
          ::close(pipeFds[0]);
          ::close(pipeFds[1]);
          EXPECT_EQ(arrived, kSends) << "in another namespace";
          EXPECT_EQ(verdicts.counters().staleDrops, before.staleDrops);
        },
        true, earlierJudged);
  }
}

// After a restart, a datagram socket of a program allowed but not outright
// goes on once the daemon allows what it was asked, for that sender only,
// until the verdicts are replaced: then it is dropped and asked again.
TEST(KernelVerdicts, ADatagramSocketLeftToTheDaemonGoesOnOnceAllowedUntilTheVerdictsChange) {
  inBareScene([](KernelScene& scene, std::uint64_t netns, std::string& skip) {
    constexpr int kSends = DatagramWorker::kSends;
    Restarted run = connectThenRestart(scene, netns, false, skip);
    if (!run.verdicts) return;
    const int listener = run.listener;
    const std::uint16_t port = run.port;
    DatagramWorker& worker = *run.worker;
    KernelVerdicts& verdicts = *run.verdicts;
    verdicts.replace({});

    // Sends, and returns what arrived (-1 when not what left) and what the
    // kernel posted meanwhile.
    const auto round = [&](std::vector<KernelFlow>& posted) {
      const int sent = worker.send();
      const int arrived = datagramsAt(listener);
      posted = drain(verdicts);
      return sent == arrived ? arrived : -1;  // a dropped datagram fails its send
    };
    std::vector<KernelFlow> posted;
    EXPECT_EQ(round(posted), 0);
    ASSERT_EQ(posted.size(), 1u);
    const KernelFlow asked = posted[0];
    expectDatagramFlow(asked, worker, port, true);

    KernelFlow another = asked;
    another.inode ^= 1;
    EXPECT_TRUE(verdicts.allowSocket(another));
    EXPECT_EQ(round(posted), 0) << "allowed for another program";
    EXPECT_TRUE(posted.empty()) << "asked once";
    // An allow for another destination of the socket is no allow of this one.
    KernelFlow otherPort = asked;
    otherPort.port ^= 1;
    KernelFlow otherHost = asked;
    otherHost.address = *nolt_shared::IpAddress::parse("127.0.0.2");
    for (const KernelFlow& elsewhere : {otherPort, otherHost}) {
      EXPECT_TRUE(verdicts.allowSocket(elsewhere));
      EXPECT_EQ(round(posted), 0) << "allowed for another destination";
      EXPECT_TRUE(posted.empty());
    }
    KernelFlow decided = asked;
    decided.unjudged = false;
    EXPECT_FALSE(verdicts.allowSocket(decided)) << "not a flow the kernel holds back";

    ASSERT_TRUE(verdicts.allowSocket(asked));
    EXPECT_EQ(round(posted), kSends) << "allowed by the daemon";
    ASSERT_EQ(posted.size(), 1u);
    expectDatagramFlow(posted[0], worker, port);
    EXPECT_EQ(round(posted), kSends);
    EXPECT_TRUE(posted.empty()) << "reported once";

    // A provider's drop voids the daemon's allows without new verdicts.
    ASSERT_TRUE(verdicts.voidSocketAllows());
    EXPECT_EQ(round(posted), 0) << "its allow voided";
    ASSERT_EQ(posted.size(), 1u) << "asked again";
    ASSERT_TRUE(verdicts.allowSocket(posted[0]));
    EXPECT_EQ(round(posted), kSends) << "allowed once more";

    const auto before = verdicts.counters();
    verdicts.replace({});
    EXPECT_EQ(round(posted), 0) << "the verdicts changed";
    EXPECT_EQ(verdicts.counters().staleDrops - before.staleDrops, static_cast<std::uint64_t>(kSends));
    ASSERT_EQ(posted.size(), 1u) << "asked again";
    expectDatagramFlow(posted[0], worker, port, true);
    const KernelFlow askedAgain = posted[0];
    EXPECT_TRUE(verdicts.allowSocket(asked));
    EXPECT_EQ(round(posted), 0) << "an allow given under the verdicts before";
    ASSERT_TRUE(verdicts.allowSocket(askedAgain));
    EXPECT_EQ(round(posted), kSends) << "allowed again";

    // Allowed outright now: the new verdicts void the daemon's allow, and the
    // outright one takes the socket over without asking.
    verdicts.replace({{self(), KernelVerdict::allow}});
    EXPECT_EQ(round(posted), kSends) << "allowed outright";
    EXPECT_TRUE(std::none_of(posted.begin(), posted.end(), [](const KernelFlow& f) { return f.unjudged; }));
    verdicts.replace({{self(), KernelVerdict::block}});
    EXPECT_EQ(round(posted), 0) << "blocked outright";
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_TRUE(posted[0].unjudged);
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

// An overlay whose layers are on different file systems, mounted in the
// scene's own mount namespace: the lower layer a folder on the build tree's
// file system, the upper one on a tmpfs. stat() names its files by a layer's
// device, the kernel by the overlay's own.
class LayeredOverlay {
 public:
  bool make(std::string& why) {
    char exe[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return why = "the test binary's path is unknown", false;
    std::string folder(exe, static_cast<std::size_t>(n));
    folder.resize(folder.rfind('/'));
    base_ = folder + "/nolt-overlay-" + std::to_string(::getpid()) + "-" +
            std::to_string(static_cast<unsigned long>(::gettid()));
    for (const auto& dir : {base_, base_ + "/lower", base_ + "/tmp", base_ + "/merged"}) {
      if (::mkdir(dir.c_str(), 0755) != 0) return why = "no folder " + dir, false;
    }
    if (::mount("tmpfs", (base_ + "/tmp").c_str(), "tmpfs", 0, nullptr) != 0) {
      return why = std::string("tmpfs refused: ") + std::strerror(errno), false;
    }
    tmpfs_ = true;
    if (::mkdir((base_ + "/tmp/upper").c_str(), 0755) != 0 || ::mkdir((base_ + "/tmp/work").c_str(), 0755) != 0) {
      return why = "no upper layer", false;
    }
    const std::string options =
        "lowerdir=" + base_ + "/lower,upperdir=" + base_ + "/tmp/upper,workdir=" + base_ + "/tmp/work";
    if (::mount("overlay", merged().c_str(), "overlay", 0, options.c_str()) != 0) {
      return why = std::string("the overlay was refused: ") + std::strerror(errno), false;
    }
    overlay_ = true;
    return true;
  }
  ~LayeredOverlay() {
    if (overlay_) ::umount2(merged().c_str(), MNT_DETACH);
    if (tmpfs_) ::umount2((base_ + "/tmp").c_str(), MNT_DETACH);
    for (const auto& leaf : lowerFiles_) ::unlink((base_ + "/lower/" + leaf).c_str());
    for (const auto& dir : {base_ + "/merged", base_ + "/tmp", base_ + "/lower", base_}) ::rmdir(dir.c_str());
  }
  std::string merged() const { return base_ + "/merged"; }

  // A copy of this binary in the lower layer (or written through the overlay
  // into the upper one); returns its path in the overlay.
  std::string program(const std::string& leaf, bool upper) {
    const std::string path = upper ? merged() + "/" + leaf : base_ + "/lower/" + leaf;
    if (!upper) lowerFiles_.push_back(leaf);
    std::ifstream in("/proc/self/exe", std::ios::binary);
    std::ofstream out(path, std::ios::binary);
    out << in.rdbuf();
    out.close();
    ::chmod(path.c_str(), 0700);
    return merged() + "/" + leaf;
  }

 private:
  std::string base_;
  bool tmpfs_ = false, overlay_ = false;
  std::vector<std::string> lowerFiles_;
};

// In the scene's cgroup, runs the copy of this binary at `path` to connect to
// loopback `port` on a socket of its own; returns its exit code (0
// connected, 1 refused in the kernel) and its pid in `pid`.
int runCopyAt(KernelScene& scene, const std::string& path, std::uint16_t port, pid_t& pid) {
  pid = ::fork();
  if (pid == 0) {
    scene.join();
    ::setenv(kHelperMode, ("-1 " + std::to_string(port)).c_str(), 1);
    ::execl(path.c_str(), path.c_str(), nullptr);
    ::_exit(4);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(KernelVerdicts, AnOverlaysProgramIsDecidedByTheKernelsDeviceAndReportedByStats) {
  std::string overlaySkip;
  inScene([&](KernelScene& scene, KernelVerdicts& verdicts) {
    LayeredOverlay overlay;
    if (!overlay.make(overlaySkip)) return;
    const auto tcp = scene.listen(SOCK_STREAM);
    const std::string lower = overlay.program("lower-copy", false);
    const std::string upper = overlay.program("upper-copy", true);
    const auto lowerFile = KernelVerdicts::executableAt(lower);
    const auto upperFile = KernelVerdicts::executableAt(upper);
    ASSERT_TRUE(lowerFile && upperFile);
    if (lowerFile->kernelDevice == 0 || upperFile->kernelDevice == 0) {
      overlaySkip = "stat() and the kernel name this overlay's files by one device: the case could not be made";
      return;
    }
    EXPECT_NE(lowerFile->device, upperFile->device) << "each layer its own device to stat()";
    EXPECT_EQ(lowerFile->kernelDevice, upperFile->kernelDevice) << "one superblock";
    KernelExecutable statOnly = *lowerFile;
    statOnly.kernelDevice = 0;
    struct Case {
      const char* name;
      std::string path;
      KernelExecutable file;  // as the verdicts name it
      KernelVerdict verdict;
      int exit;
      bool decided;
    };
    const Case cases[] = {
        {"from the lower layer, blocked", lower, *lowerFile, KernelVerdict::block, 1, true},
        {"from the lower layer, allowed", lower, *lowerFile, KernelVerdict::allow, 0, true},
        {"from the upper layer, blocked", upper, *upperFile, KernelVerdict::block, 1, true},
        // What the maps held before: the kernel never meets that key.
        {"keyed by stat()'s device", lower, statOnly, KernelVerdict::block, 0, false},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      ASSERT_EQ(verdicts.replace({{c.file, c.verdict}}), 1u);
      const auto before = verdicts.counters();
      pid_t pid = 0;
      EXPECT_EQ(runCopyAt(scene, c.path, tcp, pid), c.exit);
      const auto flows = drain(verdicts);
      ASSERT_EQ(flows.size(), c.decided ? 1u : 0u);
      const auto after = verdicts.counters();
      EXPECT_EQ(after.allowed + after.blocked - before.allowed - before.blocked, c.decided ? 1u : 0u);
      if (!c.decided) continue;
      EXPECT_EQ(flows[0].verdict, c.verdict);
      EXPECT_EQ(flows[0].tgid, static_cast<std::uint32_t>(pid));
      // Named as the policy and the application know it.
      EXPECT_EQ(flows[0].device, c.file.device);
      EXPECT_EQ(flows[0].inode, c.file.inode);
    }
  });
  if (!overlaySkip.empty()) GTEST_SKIP() << overlaySkip;
}

// The copy of this binary at `path` run in the scene's cgroup as a marked
// sender (kMarkedSenderMode) to loopback `port`.
class MarkedSender {
 public:
  MarkedSender(const KernelScene& scene, const std::string& path, std::uint16_t port) {
    if (::pipe2(toSender_, O_CLOEXEC) != 0 || ::pipe2(fromSender_, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      scene.join();
      if (::dup2(toSender_[0], 0) < 0 || ::dup2(fromSender_[1], 1) < 0) ::_exit(4);
      ::setenv(kMarkedSenderMode, std::to_string(port).c_str(), 1);
      ::execl(path.c_str(), path.c_str(), nullptr);
      ::_exit(4);
    }
  }
  ~MarkedSender() {
    for (int fd : {toSender_[0], toSender_[1], fromSender_[0], fromSender_[1]})
      if (fd >= 0) ::close(fd);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  MarkedSender(const MarkedSender&) = delete;
  MarkedSender& operator=(const MarkedSender&) = delete;
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
  // Lets it send once more; returns how many of its datagrams left, -1 when it failed.
  int send() {
    int sent = -1;
    if (::write(toSender_[1], "x", 1) != 1 || ::read(fromSender_[0], &sent, sizeof sent) != sizeof sent) return -1;
    return sent;
  }

 private:
  int toSender_[2] = {-1, -1};
  int fromSender_[2] = {-1, -1};
  pid_t pid_ = -1;
};

TEST(KernelVerdicts, AnOverlaysProgramTheDaemonJudgesIsAllowedAsTheKernelNamesIt) {
  std::string overlaySkip;
  inScene(
      [&](KernelScene& scene, KernelVerdicts& verdicts) {
        LayeredOverlay overlay;
        if (!overlay.make(overlaySkip)) return;
        const std::string path = overlay.program("sender-copy", false);
        const auto file = KernelVerdicts::executableAt(path);
        ASSERT_TRUE(file);
        if (file->kernelDevice == 0) {
          overlaySkip = "stat() and the kernel name this overlay's files by one device: the case could not be made";
          return;
        }
        std::uint16_t port = 0;
        const int listener = datagramListener(port);
        ASSERT_GE(listener, 0);
        // Held by the verdicts (its descendants go to the queue), allowed by none of them.
        verdicts.replaceEntries({{*file, std::nullopt, true}});
        MarkedSender sender(scene, path, port);
        EXPECT_EQ(sender.send(), 0) << "a mark this run never gave";
        EXPECT_EQ(datagramsAt(listener), 0);
        const auto asked = drain(verdicts);
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_TRUE(asked[0].unjudged);
        EXPECT_EQ(asked[0].tgid, sender.pid());
        EXPECT_EQ(asked[0].device, file->device) << "named as stat() names it";
        EXPECT_EQ(asked[0].inode, file->inode);
        ASSERT_TRUE(verdicts.allowSocket(asked[0]));
        EXPECT_EQ(sender.send(), kMarkedSends) << "allowed for the sender as the kernel names it";
        EXPECT_EQ(datagramsAt(listener), kMarkedSends);
        ::close(listener);
      },
      true);
  if (!overlaySkip.empty()) GTEST_SKIP() << overlaySkip;
}

// Pinned verdicts: a bpf file system of the scene's own (mounted in its
// private mount namespace, never the machine's) holds them.

// The programs attached to `cgroup` on every hook the filter uses.
std::uint32_t programsOnEveryHook(const std::string& cgroup) {
  const bpf_attach_type hooks[] = {BPF_CGROUP_INET_SOCK_CREATE, BPF_CGROUP_INET_EGRESS,   BPF_CGROUP_INET_INGRESS,
                                   BPF_CGROUP_INET4_CONNECT,    BPF_CGROUP_INET6_CONNECT, BPF_CGROUP_UDP4_SENDMSG,
                                   BPF_CGROUP_UDP6_SENDMSG,     BPF_CGROUP_SOCK_OPS,      BPF_CGROUP_INET_SOCK_RELEASE};
  const int fd = ::open(cgroup.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::uint32_t total = 0;
  for (const auto hook : hooks) {
    std::uint32_t count = 0;
    if (::bpf_prog_query(fd, hook, 0, nullptr, nullptr, &count) == 0) total += count;
  }
  ::close(fd);
  return total;
}

// The names in `folder`, sorted; empty when it is gone.
std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (const dirent* entry = ::readdir(dir))
      if (entry->d_name[0] != '.' || (entry->d_name[1] != '\0' && entry->d_name[1] != '.'))
        names.emplace_back(entry->d_name);
    ::closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A bpf file system mounted on a scratch folder of the calling thread's
// mount namespace (the scene's), and unmounted with whatever is pinned in it.
class PrivateBpfFs {
 public:
  bool mount(std::string& why) {
    char scratch[] = "/tmp/nolt-pins-XXXXXX";
    if (::mkdtemp(scratch) == nullptr) return why = "no scratch folder", false;
    point_ = scratch;
    if (::mount("bpf", scratch, "bpf", 0, "mode=0700") != 0)
      return why = std::string("no bpf file system could be mounted: ") + std::strerror(errno), false;
    mounted_ = true;
    return true;
  }
  ~PrivateBpfFs() {
    if (mounted_) ::umount2(point_.c_str(), MNT_DETACH);
    if (!point_.empty()) ::rmdir(point_.c_str());
  }
  const std::string& point() const { return point_; }

 private:
  std::string point_;
  bool mounted_ = false;
};

// Runs `body` in a scene whose own bpf file system holds the pins' root.
void inPinScene(
    const std::function<void(KernelScene&, std::uint64_t netns, const std::string& root, std::string& skip)>& body) {
  inBareScene([&](KernelScene& scene, std::uint64_t netns, std::string& skip) {
    PrivateBpfFs fs;
    if (!fs.mount(skip)) return;
    const auto root = preparePinRoot(fs.point(), kPinFolderName, false);
    ASSERT_TRUE(root.ok()) << root.error();
    body(scene, netns, *root, skip);
  });
}

// A loader of its own, as a daemon is: attaches, decides `decided`, pins
// and takes over, then waits to be killed. Returns its pid once it pinned;
// -1 with `skip` set where the kernel refuses the program.
pid_t startPinnedLoader(const KernelScene& scene, std::uint64_t netns, const std::vector<KernelEntry>& entries,
                        const KernelPins& pins, std::string& skip) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return -1;
  const pid_t loader = ::fork();
  if (loader == 0) {
    auto verdicts = KernelVerdicts::attach(scene.cgroup(), kMark, netns);
    char byte = 'a';
    if (verdicts) {
      (*verdicts)->replaceEntries(entries);
      const auto pinned = (*verdicts)->pinTakingOver(pins);
      byte = pinned ? 'p' : 'n';
      if (!pinned) std::fprintf(stderr, "loader: %s\n", pinned.error().c_str());
    }
    if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  const bool told = ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  if (told && byte == 'p') return loader;
  ::kill(loader, SIGKILL);
  ::waitpid(loader, nullptr, 0);
  if (told && byte == 'a') skip = "the kernel refused the filter program";
  else ADD_FAILURE() << "the loader did not pin its verdicts";
  return -1;
}

pid_t startPinnedLoader(const KernelScene& scene, std::uint64_t netns,
                        const std::vector<std::pair<KernelExecutable, KernelVerdict>>& decided, const KernelPins& pins,
                        std::string& skip) {
  std::vector<KernelEntry> entries;
  for (const auto& [executable, verdict] : decided) entries.push_back({executable, verdict, false});
  return startPinnedLoader(scene, netns, entries, pins, skip);
}

void kill9(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// The helper copy is blocked, this test's own executable allowed.
std::vector<std::pair<KernelExecutable, KernelVerdict>> blockHelperAllowSelf(KernelScene& scene) {
  return {{*KernelVerdicts::executableAt(scene.helper()), KernelVerdict::block}, {self(), KernelVerdict::allow}};
}

TEST(KernelVerdicts, AKilledLoadersPinnedVerdictsHoldUntilThePinsGo) {
  inPinScene([](KernelScene& scene, std::uint64_t netns, const std::string& root, std::string& skip) {
    const auto port = scene.listen(SOCK_STREAM);
    const KernelPins pins{root, "1.0"};
    const pid_t loader = startPinnedLoader(scene, netns, blockHelperAllowSelf(scene), pins, skip);
    if (loader < 0) return;
    kill9(loader);
    EXPECT_EQ(namesIn(root), std::vector<std::string>{"1_0"}) << "named for the version";
    EXPECT_FALSE(namesIn(pins.folder()).empty());
    EXPECT_EQ(scene.runHelper(port, false, false), 1) << "the blocked program is still refused";
    const Outcome allowed = scene.run(SOCK_STREAM, port, true);
    EXPECT_EQ(allowed.error, 0);
    EXPECT_EQ(allowed.mark, kMark) << "the allowed one still skips the queue";
    const std::uint32_t attached = programsOnEveryHook(scene.cgroup());
    EXPECT_GE(attached, 7u);

    const auto removed = removePins(root);
    ASSERT_TRUE(removed.ok()) << removed.error();
    EXPECT_EQ(*removed, attached) << "every pinned link detached";
    EXPECT_TRUE(namesIn(root).empty());
    EXPECT_EQ(programsOnEveryHook(scene.cgroup()), 0u);
    EXPECT_EQ(scene.runHelper(port, false, false), 0) << "nothing refuses any more";
  });
}

// A scoped block is pinned with the rest: with no loader left, the kernel
// still refuses the flows it covers and allows the program's others.
TEST(KernelVerdicts, AKilledLoadersPinnedScopedBlockStillRefusesWhatItCovers) {
  inPinScene([](KernelScene& scene, std::uint64_t netns, const std::string& root, std::string& skip) {
    const auto covered = scene.listen(SOCK_STREAM);
    const auto other = scene.listen(SOCK_STREAM);
    nolt_platform::OutrightScope scope;
    scope.port = covered;
    const KernelPins pins{root, "1.0"};
    const pid_t loader =
        startPinnedLoader(scene, netns, {KernelEntry{self(), KernelVerdict::block, false, scope}}, pins, skip);
    if (loader < 0) return;
    kill9(loader);
    EXPECT_EQ(scene.run(SOCK_STREAM, covered, true).error, EPERM);
    const Outcome allowed = scene.run(SOCK_STREAM, other, true);
    EXPECT_EQ(allowed.error, 0);
    EXPECT_EQ(allowed.mark, kMark);
    const auto removed = removePins(root);
    ASSERT_TRUE(removed.ok()) << removed.error();
    EXPECT_EQ(scene.run(SOCK_STREAM, covered, true).error, 0) << "nothing refuses once the pins go";
  });
}

// Counts what a blocked program's connects, made one after another in the
// scene's cgroup until told to stop (or a bound), came to.
class ConnectLoop {
 public:
  static constexpr int kMaxConnects = 2000;
  ConnectLoop(KernelScene& scene, std::uint16_t port) {
    const std::string helper = scene.helper();
    const std::string mode = "-1 " + std::to_string(port);
    if (::pipe2(stop_, O_CLOEXEC) != 0 || ::pipe2(result_, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      scene.join();
      ::setenv(kHelperMode, mode.c_str(), 1);
      int tally[2] = {0, 0};  // through, refused
      for (int i = 0; i < kMaxConnects; ++i) {
        pollfd wake{stop_[0], POLLIN, 0};
        if (::poll(&wake, 1, 0) > 0) break;
        const int code = exitCodeOf(helper);
        if (code == 0) ++tally[0];
        if (code == 1) ++tally[1];
      }
      if (::write(result_[1], tally, sizeof tally) != sizeof tally) ::_exit(1);
      ::_exit(0);
    }
  }
  // Stops the loop; returns {through, refused}.
  std::pair<int, int> finish() {
    int tally[2] = {-1, -1};
    if (pid_ <= 0) return {-1, -1};
    (void)::write(stop_[1], "x", 1);
    if (::read(result_[0], tally, sizeof tally) != sizeof tally) tally[0] = tally[1] = -1;
    ::waitpid(std::exchange(pid_, -1), nullptr, 0);
    return {tally[0], tally[1]};
  }
  ~ConnectLoop() {
    if (pid_ > 0) kill9(pid_);
    for (int fd : {stop_[0], stop_[1], result_[0], result_[1]})
      if (fd >= 0) ::close(fd);
  }

 private:
  pid_t pid_ = -1;
  int stop_[2] = {-1, -1};
  int result_[2] = {-1, -1};
};

TEST(KernelVerdicts, ARestartedLoaderTakesOverTheKilledOnesPinsWithNoBlockedConnectThrough) {
  inPinScene([](KernelScene& scene, std::uint64_t netns, const std::string& root, std::string& skip) {
    const auto port = scene.listen(SOCK_STREAM);
    struct Case {
      const char* name;
      const char* earlier;
      const char* now;
    };
    const Case cases[] = {{"the same version", "1.0", "1.0"}, {"another version", "0.9", "1.0"}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const pid_t loader = startPinnedLoader(scene, netns, blockHelperAllowSelf(scene), {root, c.earlier}, skip);
      if (loader < 0) return;
      kill9(loader);
      const std::uint32_t pinnedRun = programsOnEveryHook(scene.cgroup());
      ConnectLoop loop(scene, port);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      auto now = KernelVerdicts::attach(scene.cgroup(), kMark, netns);
      ASSERT_TRUE(now.ok()) << now.error();
      EXPECT_EQ(programsOnEveryHook(scene.cgroup()), 2 * pinnedRun) << "both runs' programs, side by side";
      // Its verdicts are not in yet: the earlier run's go on refusing.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      (*now)->replace(blockHelperAllowSelf(scene));
      const auto taken = (*now)->pinTakingOver({root, c.now});
      ASSERT_TRUE(taken.ok()) << taken.error();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      const auto [through, refused] = loop.finish();
      EXPECT_EQ(through, 0) << "no blocked connect got through the switch";
      EXPECT_GT(refused, 0);
      const KernelPins mine{root, c.now};
      EXPECT_EQ(namesIn(root), std::vector<std::string>{mine.name()}) << "only this run's pins are left";
      EXPECT_EQ((*now)->pinnedIn(), mine.folder());
      EXPECT_EQ(programsOnEveryHook(scene.cgroup()), pinnedRun) << "the earlier run's are detached";
      EXPECT_EQ(scene.run(SOCK_STREAM, port, true).error, 0) << "the allowed program connects";

      // A stop unpins and detaches everything.
      now->reset();
      EXPECT_TRUE(namesIn(root).empty());
      EXPECT_EQ(programsOnEveryHook(scene.cgroup()), 0u);
      EXPECT_EQ(scene.runHelper(port, false, false), 0);
    }
  });
}

TEST(KernelVerdicts, PinsGoOnlyInAFolderOfRootsOwn) {
  inBareScene([](KernelScene&, std::uint64_t, std::string& skip) {
    PrivateBpfFs fs;
    if (!fs.mount(skip)) return;
    const std::string folder = fs.point() + "/" + kPinFolderName;
    struct Case {
      const char* name;
      uid_t owner;
      mode_t mode;
      bool usable;
    };
    const Case cases[] = {
        {"made afresh", 0, 0, true},
        {"root's, open to all", 0, 0777, true},
        {"another user's", 65534, 0700, false},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      (void)removePins(folder);
      if (c.mode != 0) {
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        ASSERT_EQ(::chown(folder.c_str(), c.owner, 0), 0);
        ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
      }
      const auto root = preparePinRoot(fs.point(), kPinFolderName, false);
      EXPECT_EQ(root.ok(), c.usable) << (root ? *root : root.error());
      struct stat st {};
      ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
      if (c.usable) {
        EXPECT_EQ(st.st_mode & 0777, 0700u);
      }
    }
    char plain[] = "/tmp/nolt-no-bpffs-XXXXXX";
    ASSERT_NE(::mkdtemp(plain), nullptr);
    const auto none = preparePinRoot(plain, kPinFolderName, false);
    EXPECT_FALSE(none.ok()) << "not a bpf file system";
    ::rmdir(plain);
  });
}

}  // namespace
}  // namespace nolt_extension
