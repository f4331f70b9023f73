/*
 * Workers forked into a test scene connect TCP sockets and report over a pipe what they know of
 * themselves, and the parent compares that with what KernelOwnerRecords returns. Lookups go two
 * ways: by socket cookie, which leaves the record in place, and by the flow's ends, which takes
 * it. Where a live process must be inspected, a second pipe holds the worker until the parent has
 * looked. The records object and the verdicts.replace({}) call come before the forks, so both are
 * in place when a worker connects.
 */
#include "extension/attribution/kernel_owner_records.h"
#include "extension/kernel_filter/kernel_filter_record.h"
#include "extension/kernel_filter/kernel_scene_testing.h"
#include "platform/process/proc_files.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <utility>

// The owners the kernel program writes down, as attribution reads them:
// each test makes its own namespaces and cgroup, and skips without root or
// where the kernel refuses.

namespace nolt_extension {
namespace {

using namespace testing;

// The workers run this test's own executable: the record's change time and
// size are what stat() says of it (the daemon's test that it names that file).
void expectRecordedImageOfSelf(const KernelSocketOwner& owner) {
  struct stat image {};
  // The workers fork without an exec, so /proc/self/exe of the parent is their image too. A
  // failing ASSERT here ends this helper alone; the calling test runs on.
  ASSERT_EQ(::stat("/proc/self/exe", &image), 0);
  EXPECT_EQ(owner.changeSeconds, static_cast<std::int64_t>(image.st_ctim.tv_sec));
  EXPECT_EQ(owner.changeNanoseconds, static_cast<std::uint32_t>(image.st_ctim.tv_nsec));
  EXPECT_EQ(owner.size, static_cast<std::uint64_t>(image.st_size));
  EXPECT_GT(owner.size, 0u);
}

// The worker reports its cookie, the parent reads its start time from /proc while it is blocked,
// lets it go, and only then asks ownerOf(). The second case has the socket made by one process and
// connected by its child, so that maker and connector differ.
TEST(KernelOwnerRecords, TheQueuePathLearnsWhichInstanceConnectedAnUndecidedSocket) {
  inScene([](KernelScene& scene, KernelVerdicts& verdicts) {
    const KernelOwnerRecords records(verdicts.ownerMaps());
    const auto tcp = scene.listen(SOCK_STREAM);
    verdicts.replace({});
    // Sent through the pipe as raw bytes; both ends are the same executable, so the layout agrees.
    struct Said {
      std::uint64_t cookie;
      pid_t pid;
    };
    struct Case {
      const char* name;
      bool inherited;  // its parent made the socket and forked it
    };
    for (const Case c : {Case{"its own socket", false}, Case{"a socket its parent made", true}}) {
      SCOPED_TRACE(c.name);
      // The connecting process says its socket's cookie (the key the queue
      // path asks by) and pid, then waits while its /proc stat is read.
      int said[2], go[2];
      ASSERT_EQ(::pipe2(said, O_CLOEXEC), 0);
      ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
      const pid_t worker = ::fork();
      if (worker == 0) {
        scene.join();
        // -1 means no socket yet: the inherited case fills it before its fork, and the other case
        // makes one just before connecting.
        int fd = -1;
        if (c.inherited) {
          fd = ::socket(AF_INET, SOCK_STREAM, 0);
          // From here the child goes on with the inherited socket, while the worker only waits for
          // it. The process that connects is then the parent's grandchild, which is why the checks
          // below use the reported pid and not `worker`.
          if (const pid_t child = ::fork(); child != 0) {
            ::waitpid(child, nullptr, 0);
            ::_exit(0);
          }
        }
        if (fd < 0) fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(tcp);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // _exit() leaves without running the exit handlers or flushing the output buffers that the
        // fork copied from the test process.
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(5);
        Said out{0, ::getpid()};
        socklen_t len = sizeof out.cookie;
        ::getsockopt(fd, SOL_SOCKET, SO_COOKIE, &out.cookie, &len);
        if (::write(said[1], &out, sizeof out) != sizeof out) ::_exit(4);
        char byte;
        (void)::read(go[0], &byte, 1);
        ::_exit(0);
      }
      Said in{};
      ASSERT_EQ(::read(said[0], &in, sizeof in), static_cast<ssize_t>(sizeof in));
      // Read before the byte is written to `go`: once the process has exited and been reaped, its
      // /proc entry is gone.
      std::ifstream statFile("/proc/" + std::to_string(in.pid) + "/stat");
      const std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
      const auto fields = nolt_platform::ProcStatLine::parse(stat);
      ASSERT_EQ(::write(go[1], "x", 1), 1);
      ::waitpid(worker, nullptr, 0);
      // The waitpid() above covers the inherited case as well, since the worker exits only after
      // its child has.
      for (const int fd : {said[0], said[1], go[0], go[1]}) ::close(fd);
      ASSERT_TRUE(fields && fields->startTicks());

      // The connector has exited and its socket is closed by now, so the record must outlast both.
      const auto owner = records.ownerOf(in.cookie);
      ASSERT_TRUE(owner);
      EXPECT_EQ(owner->tgid, static_cast<std::uint32_t>(in.pid));
      EXPECT_EQ(owner->uid, 0u);
      // The kernel program records a boot-time start that ownerFrom() converts; it must come out
      // in the same ticks as the field in /proc, or no instance would ever match.
      EXPECT_EQ(owner->startTicks, *fields->startTicks()) << "the instance /proc names";
      EXPECT_EQ(owner->device, self().device);
      EXPECT_EQ(owner->inode, self().inode);
      EXPECT_EQ(owner->madeIt, !c.inherited);
      expectRecordedImageOfSelf(*owner);
      // A cookie without an entry must give nothing, not an owner whose fields are all zero.
      EXPECT_FALSE(records.ownerOf(in.cookie + 1));
    }
  });
}

// What a connecting worker says of its socket.
struct Connected {
  // Starts at -1 so that an unfilled report cannot pass for a connect that succeeded; otherwise it
  // holds the errno.
  int error = -1;  // 0: connected
  std::uint64_t cookie = 0;
  pid_t pid = 0;
  // sockaddr_in6 is the larger of the two structures and both keep the family at the same offset,
  // so sin6_family tells which one was stored.
  sockaddr_in6 local{};  // as the socket names them (a sockaddr_in for IPv4)
  sockaddr_in6 remote{};
};

// The ends as a queued packet shows them: an IPv4-mapped address is IPv4.
std::pair<nolt_shared::IpAddress, std::uint16_t> endOf(const sockaddr_in6& a) {
  if (a.sin6_family == AF_INET) {
    sockaddr_in four;
    std::memcpy(&four, &a, sizeof four);
    std::array<std::uint8_t, 4> octets;
    std::memcpy(octets.data(), &four.sin_addr, 4);
    return {nolt_shared::IpAddress::v4(octets), ntohs(four.sin_port)};
  }
  std::array<std::uint8_t, 16> bytes;
  std::memcpy(bytes.data(), &a.sin6_addr, 16);
  return {nolt_shared::IpAddress::v6(bytes), ntohs(a.sin6_port)};
}

// For each case the parent asks three times, with the ends swapped, as they are, and as they are
// again, and judges the answers only after the worker is released and reaped. A failed check then
// leaves no worker blocked on its pipe.
TEST(KernelOwnerRecords, AQueuedTcpFlowsConnectorIsFoundByItsEndsOnceAlsoAfterItsSocketClosed) {
  inScene(
      [](KernelScene& scene, KernelVerdicts& verdicts) {
        if (!verdicts.tracksTcpEnds()) GTEST_SKIP() << "the kernel refused the TCP ends' program";
        const KernelOwnerRecords records(verdicts.ownerMaps());
        // One dual-stack listener for every case.
        const int listener = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // With IPV6_V6ONLY off, the one IPv6 socket also accepts the connects to 127.0.0.1.
        const int no = 0;
        ::setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
        sockaddr_in6 any{};
        any.sin6_family = AF_INET6;
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
        // Nobody accepts, so finished connections stay in the backlog. Six cases connect here and
        // the last of them does so twice, which makes 7, well under 64.
        ASSERT_EQ(::listen(listener, 64), 0);
        socklen_t anyLength = sizeof any;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&any), &anyLength);
        const std::uint16_t port = ntohs(any.sin6_port);
        verdicts.replace({});
        struct Case {
          const char* name;
          int family;           // of the socket
          const char* address;  // connected to
          bool inherited;       // its parent made it and forked it
          bool elsewhere;       // from a namespace of its own, loopback up there
          bool closedFirst;     // closed (reset) before the daemon looks
          bool takenAgain;      // then its ends connected again by another socket
        };
        // clang-format off
        const Case cases[] = {
            {"IPv4", AF_INET, "127.0.0.1", false, false, false, false},
            {"IPv6", AF_INET6, "::1", false, false, false, false},
            {"a dual-stack socket's IPv4 flow", AF_INET6, "::ffff:127.0.0.1", false, false, false, false},
            {"a socket its parent made", AF_INET, "127.0.0.1", true, false, false, false},
            {"another namespace's socket", AF_INET, "127.0.0.1", false, true, false, false},
            {"a socket closed since", AF_INET, "127.0.0.1", false, false, true, false},
            {"its ends connected again since", AF_INET, "127.0.0.1", false, false, true, true},
        };
        // clang-format on
        for (const Case& c : cases) {
          SCOPED_TRACE(c.name);
          int said[2], go[2];
          ASSERT_EQ(::pipe2(said, O_CLOEXEC), 0);
          ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
          const pid_t worker = ::fork();
          if (worker == 0) {
            scene.join();
            std::uint16_t to = port;
            if (c.elsewhere) {
              // A new network namespace starts with its loopback down and no listeners, hence both
              // are set up here. The connect then succeeds, and a missing record can only be due
              // to the namespace.
              if (::unshare(CLONE_NEWNET) != 0) ::_exit(3);
              if (!raiseLoopback()) ::_exit(3);
              // The same ends the filtered namespace's listener has.
              const int there = ::socket(AF_INET, SOCK_STREAM, 0);
              sockaddr_in a{};
              a.sin_family = AF_INET;
              a.sin_port = htons(port);
              if (::bind(there, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(there, 4) != 0) ::_exit(3);
            }
            int fd = c.inherited ? ::socket(c.family, SOCK_STREAM, 0) : -1;
            if (c.inherited) {
              if (const pid_t child = ::fork(); child != 0) {
                ::waitpid(child, nullptr, 0);
                ::_exit(0);
              }
            }
            if (fd < 0) fd = ::socket(c.family, SOCK_STREAM, 0);
            Connected out;
            // One buffer serves both families; `length` tells connect() how much of it counts.
            sockaddr_in6 to6{};
            socklen_t length = sizeof to6;
            if (c.family == AF_INET) {
              sockaddr_in a{};
              a.sin_family = AF_INET;
              a.sin_port = htons(to);
              ::inet_pton(AF_INET, c.address, &a.sin_addr);
              std::memcpy(&to6, &a, sizeof a);
              length = sizeof a;
            } else {
              to6.sin6_family = AF_INET6;
              to6.sin6_port = htons(to);
              ::inet_pton(AF_INET6, c.address, &to6.sin6_addr);
            }
            out.error = ::connect(fd, reinterpret_cast<sockaddr*>(&to6), length) == 0 ? 0 : errno;
            out.pid = ::getpid();
            // Cookie and both names are read while the socket is open and connected. After the
            // reset below the descriptor is gone, and the parent would have no ends to ask by.
            socklen_t cookieLength = sizeof out.cookie;
            ::getsockopt(fd, SOL_SOCKET, SO_COOKIE, &out.cookie, &cookieLength);
            socklen_t localLength = sizeof out.local;
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&out.local), &localLength);
            socklen_t remoteLength = sizeof out.remote;
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&out.remote), &remoteLength);
            if (c.closedFirst) {
              // Lingering for zero seconds makes close() send a reset and skip TIME_WAIT, so the
              // same ends can be connected again at once.
              const linger reset{1, 0};
              ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
              ::close(fd);
            }
            if (c.takenAgain) {
              // Binding to the first socket's local end and connecting to the same remote one
              // repeats all four parts of the key. `out.cookie` stays that of the first socket.
              const int again = ::socket(c.family, SOCK_STREAM, 0);
              const int on = 1;
              ::setsockopt(again, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
              if (::bind(again, reinterpret_cast<sockaddr*>(&out.local), localLength) != 0 ||
                  ::connect(again, reinterpret_cast<sockaddr*>(&to6), length) != 0)
                out.error = errno;
            }
            if (::write(said[1], &out, sizeof out) != sizeof out) ::_exit(4);
            char byte;
            (void)!::read(go[0], &byte, 1);
            ::_exit(0);
          }
          Connected in;
          const bool reported = ::read(said[0], &in, sizeof in) == static_cast<ssize_t>(sizeof in);
          // Taken while the connector is held by the `go` pipe, so its pid cannot have been
          // reused.
          const std::uint64_t start = reported ? startTicksOf(in.pid) : 0;
          auto [local, localPort] = endOf(in.local);
          auto [remote, remotePort] = endOf(in.remote);
          // A dual-stack socket names an IPv4 peer mapped; its packets carry IPv4.
          if (c.family == AF_INET6 && std::strchr(c.address, '.')) {
            EXPECT_TRUE(local.is_v6() && remote.is_v6());
          }
          // Asked first on purpose: if swapped ends matched, this call would take the entry and
          // the next one would come back empty.
          const auto reversed = records.takeTcpOwner(remote, remotePort, local, localPort);
          const auto taken = records.takeTcpOwner(local, localPort, remote, remotePort);
          const auto again = records.takeTcpOwner(local, localPort, remote, remotePort);
          ASSERT_EQ(::write(go[1], "x", 1), 1);
          ::waitpid(worker, nullptr, 0);
          for (const int fd : {said[0], said[1], go[0], go[1]}) ::close(fd);
          ASSERT_TRUE(reported);
          ASSERT_EQ(in.error, 0);
          EXPECT_FALSE(reversed) << "an answer's ends name no connector";
          EXPECT_FALSE(again) << "handed out once";
          if (c.elsewhere) {
            EXPECT_FALSE(taken);
            continue;
          }
          ASSERT_TRUE(taken) << "kept till taken, also once its socket closed";
          // Either socket's record would name a flow of the other's.
          EXPECT_EQ(taken->ambiguous, c.takenAgain);
          // An ambiguous entry vouches for neither socket, so its owner is not compared.
          if (c.takenAgain) continue;
          EXPECT_EQ(taken->socketCookie, in.cookie);
          EXPECT_EQ(taken->owner.tgid, static_cast<std::uint32_t>(in.pid)) << "the connector";
          EXPECT_EQ(taken->owner.startTicks, start);
          // ownerFrom() sets startTicks to 0 when the image is unknown, and two zeros would
          // satisfy the comparison above.
          EXPECT_NE(start, 0u);
          EXPECT_EQ(taken->owner.madeIt, !c.inherited);
          EXPECT_EQ(taken->owner.inode, self().inode);
          expectRecordedImageOfSelf(taken->owner);
        }
        ::close(listener);
      },
      true);
}

// Connects a TCP socket of the calling process to loopback `port`, from
// `from` when not 0, and returns its local port (0: refused); closed with a
// reset at once, so that its port is free again.
std::uint16_t connectAndReset(std::uint16_t port, std::uint16_t from = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(from);
  if (from != 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return ::close(fd), 0;
  a.sin_port = htons(port);
  std::uint16_t local = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    socklen_t length = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    local = ntohs(a.sin_port);
  }
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
  return local;
}

// The first connector's note waits unread in the ring while a second process overfills it and then
// reuses the first one's ends. takeTcpOwner() sees the count of lost notes differ from the one it
// last saw, drops every note it holds and names nobody.
TEST(KernelOwnerRecords, OnceAConnectorsNoteFoundNoRoomNoEarlierNoteNamesTheFlow) {
  inScene(
      [](KernelScene& scene, KernelVerdicts& verdicts) {
        if (!verdicts.tracksTcpEnds()) GTEST_SKIP() << "the kernel refused the TCP ends' program";
        const KernelOwnerRecords records(verdicts.ownerMaps());
        verdicts.replace({});
        // Accepted by the kernel alone: nobody reads them.
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(::listen(listener, 4096), 0);
        socklen_t length = sizeof a;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length);
        const std::uint16_t port = ntohs(a.sin_port);
        const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The address is still loopback; port 0 has the kernel pick another one. The filling
        // connects thus go to other ends than the flow under test.
        a.sin_port = 0;
        ASSERT_EQ(::bind(filler, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(::listen(filler, 4096), 0);
        length = sizeof a;
        ::getsockname(filler, reinterpret_cast<sockaddr*>(&a), &length);
        const std::uint16_t fillPort = ntohs(a.sin_port);
        // More connects than the buffer of notes holds, none taken.
        constexpr int kFill = NOLT_NOTE_RING_BYTES / static_cast<int>(sizeof(nolt_owner_note)) + 512;
        // Runs `work` in a forked process of the scene and returns that process's pid with the
        // result, or 0 as the result on failure. A new process per call lets the recorded tgid
        // tell the connectors apart.
        const auto inWorker = [&](const std::function<std::uint32_t()>& work) -> std::pair<pid_t, std::uint32_t> {
          int said[2];
          if (::pipe2(said, O_CLOEXEC) != 0) return {0, 0};
          const pid_t worker = ::fork();
          if (worker == 0) {
            scene.join();
            const std::uint32_t out = work();
            ::_exit(::write(said[1], &out, sizeof out) == sizeof out ? 0 : 4);
          }
          std::uint32_t out = 0;
          const bool read = ::read(said[0], &out, sizeof out) == static_cast<ssize_t>(sizeof out);
          ::waitpid(worker, nullptr, 0);
          ::close(said[0]);
          ::close(said[1]);
          return {worker, read ? out : 0};
        };
        // One process's socket connects from a port and goes before its note is taken.
        const auto [first, firstPort] = inWorker([&] { return connectAndReset(port); });
        ASSERT_NE(firstPort, 0u);
        const auto from = static_cast<std::uint16_t>(firstPort);
        // Another's connects fill the buffer, the last from the same port to the same end.
        const auto [second, again] = inWorker([&]() -> std::uint32_t {
          // The count is the ring's size divided by one note's size, plus 512. Ring records also
          // carry a header, so fewer notes than the quotient fit.
          for (int i = 0; i < kFill; ++i) {
            if (connectAndReset(fillPort) == 0) return 0;
            // Taking each connection off the queue keeps the filler's backlog from filling up
            // before the ring does.
            const int accepted = ::accept4(filler, nullptr, nullptr, SOCK_CLOEXEC);
            if (accepted >= 0) ::close(accepted);
          }
          return connectAndReset(port, from);
        });
        // Without the very same local port the two flows would have different keys, and the checks
        // below would prove nothing.
        ASSERT_EQ(again, from);
        const auto loopback = nolt_shared::IpAddress::v4({127, 0, 0, 1});
        const auto taken = records.takeTcpOwner(loopback, from, loopback, port);
        // Both checks accept an empty answer as well as an ambiguous one that does not name the
        // first process.
        EXPECT_FALSE(taken && taken->owner.tgid == static_cast<std::uint32_t>(first))
            << "the first socket's note named the second's flow";
        EXPECT_FALSE(taken && !taken->ambiguous) << "a note kept since before the loss named the flow";
        // Notes posted after the loss are kept again.
        const auto [third, next] = inWorker([&] { return connectAndReset(port); });
        ASSERT_NE(next, 0u);
        // This works only after the take above, which emptied the ring and remembered the loss
        // count. The third note therefore finds room, and with the count unchanged it is looked up
        // normally.
        const auto found = records.takeTcpOwner(loopback, static_cast<std::uint16_t>(next), loopback, port);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->owner.tgid, static_cast<std::uint32_t>(third));
        ::close(filler);
        ::close(listener);
      },
      true);
}

// The scene is opened without the final `true` that the other tests by ends pass. The connect
// itself must succeed, so that the empty answer does not come from a flow that never existed.
TEST(KernelOwnerRecords, WithoutTheNamespacesCookieNoTcpFlowIsKeptByItsEnds) {
  inScene([](KernelScene& scene, KernelVerdicts& verdicts) {
    const KernelOwnerRecords records(verdicts.ownerMaps());
    const auto tcp = scene.listen(SOCK_STREAM);
    verdicts.replace({});
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      scene.join();
      int error = 0;
      const int fd = connectToLoopback(SOCK_STREAM, tcp, error);
      sockaddr_in local{};
      socklen_t length = sizeof local;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
      // The port travels in network byte order, as the socket address holds it; the parent
      // converts it when it asks.
      if (error != 0 || ::write(pipeFds[1], &local.sin_port, sizeof local.sin_port) != sizeof local.sin_port)
        ::_exit(4);
      ::_exit(0);
    }
    in_port_t localPort = 0;
    ASSERT_EQ(::read(pipeFds[0], &localPort, sizeof localPort), static_cast<ssize_t>(sizeof localPort));
    const auto loopback = nolt_shared::IpAddress::v4({127, 0, 0, 1});
    // Read before the worker's socket closes.
    EXPECT_FALSE(records.takeTcpOwner(loopback, ntohs(localPort), loopback, tcp));
    ::waitpid(pid, nullptr, 0);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
  });
}

}  // namespace
}  // namespace nolt_extension
