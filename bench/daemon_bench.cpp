// The daemon's filter, in namespaces of the benchmark's own:
// - BM_NewConnectionsSideBySide: connects per second, one after another, of a
//   client process to a server in another namespace, for four setups in one
//   run, interleaved over rounds (each round runs every setup once, in an
//   order that rotates), each in a namespace pair of its own:
//     none     no filter rule at all;
//     instant  the filter's queue rules and a reader that lets every packet
//              through at once: the most any daemon on the queue can reach;
//     kernel   the daemon (its filter host, policy store and data provider)
//              with 1,024 block rules of other programs, the kernel verdicts
//              on for a cgroup of the benchmark's own that the client (an
//              allowed program the daemon has seen) runs in;
//     queue    the same daemon, the kernel verdicts on for a cgroup of its
//              own that the client runs in, as installed: a program whose
//              one rule blocks a host name (the kernel decides no flow of
//              it; an unknown program would be learnt and allowed there
//              after its first flow), ask-first off, every flow through the
//              queue with the kernel's record of who connected (the run
//              fails when any flow was decided in the kernel or the program
//              did not load);
//   and bounds, what no daemon on each path can pass:
//     marked   the kernel path's rules (and so connection tracking), every
//              socket marked allowed by the client itself, no program and
//              no daemon: what the rules alone cost a decided flow;
//     untracked
//              the same, with connection tracking skipped both ways for
//              marked sockets (raw-table rules): what the queue rules
//              alone cost a decided flow, were it not tracked at all (a
//              bound only: the daemon keeps its flows tracked, since the
//              machine's own stateful rules and NAT see an untracked
//              packet as no connection's and drop or skip it);
//     stateless
//              the daemon's own rules on the kernel path (none needs
//              connection tracking), their packet tests answering alike for
//              every packet, every socket marked allowed by the client
//              itself, no program and no daemon: what those rules alone
//              cost a decided flow, each packet meeting one rule in each
//              table the rules must use (raw or mangle, and filter, where
//              alone a refusal can be sent);
//     floor    the same rules with the bare programs below on the client's
//              cgroup: the least that the kernel path's rules and programs
//              cost together, were the programs to do nothing
//              (`kernel_ratio_vs_floor` is what the programs' work costs);
//     unrefused
//              `stateless` without the filter table's refusal rules: the
//              raw (out) and mangle (in) rules alone, what the refusal
//              rules' table costs a decided flow beside them;
//     lookup   the instant reader asking socket diagnostics, before each
//              verdict, which socket the packet's flow is: the one kernel
//              question any attribution of a queued flow needs;
//     sleeping the instant reader sleeping in the kernel until a packet
//              comes, as a reader that does not poll must: its CPU per
//              connect is the kernel's own work on the packets it lets go;
//     named    the sleeping reader asking socket diagnostics, before each
//              verdict, which socket the packet's flow is: a reader that
//              names the sender and judges nothing (`named_cpu_us_per_connect`
//              beside the queue's);
//     owned    the sleeping reader, its client in a cgroup of its own with
//              the kernel program on it as the queue setup has it (no
//              verdict for the client: every flow meets the queue), taking
//              the kernel's record of who connected each flow before its
//              verdict, as the queue path does: what the queue path costs
//              before any judgement, its programs' share of the packet's way
//              on included (`owned_cpu_us_per_connect`,
//              `queue_cpu_us_beyond_owned`);
//     bare     no filter rule, the client in a cgroup whose hooks (socket
//              create, connect, sendmsg, egress, ingress, sock_ops, socket
//              release) each run a program that only returns: what running
//              programs at those hooks costs at least, per connect
//              (`bare_programs_us_per_connect`);
//              beside them at sock_ops, one that only posts one record of the
//              kernel path's size to a ring buffer at each connect, without
//              a wake, as every decided connect does while the daemon's
//              reader reads (`bare_ring_post_us_per_connect`, its own
//              run time): the two together are the programs' floor.
//     bareskb, baresock, bareops
//              the same programs at some of those hooks alone: egress and
//              ingress (each packet); socket create, connect, sendmsg and
//              release (each socket); sock_ops: what each group costs.
//     undefragged
//              `stateless` without the rule that reads TCP answers from
//              port 53 only for a socket of this host (`-m socket`), and so
//              without the defragmentation hooks that test turns on.
//     udpfirst, markless
//              `stateless` with the incoming datagrams' return before the
//              TCP segments', and with the datagrams' return without its
//              test of the refusal mark: what a rule or a test less in an
//              incoming datagram's way would save.
//     legacy   `stateless` through iptables' legacy tables, not the
//              nf_tables ones that /usr/sbin/iptables names here.
//     ring     no filter rule, the kernel program alone on a cgroup of its
//              own that allows the client outright, no one wanting reports
//              (as for the daemon), and a thread that reads its buffer of
//              decided flows as the daemon's reader does, gathering them a
//              moment after each read, and does nothing with them: what no
//              daemon on the kernel path spends less than per decided connect
//              (`ring_cpu_us_per_connect`).
//   For each: connects per second (`*_per_s`), the client's CPU per connect
//   (`*_client_cpu_us_per_connect`, median over the rounds: the packets'
//   way through both namespaces runs mostly in its calls, so this says what
//   a setup adds with less of the noise a loaded machine puts on the rate),
//   the first flow of a new
//   process, exec to connected (`*_first_flow_ms`, median; `*_first_connect_ms`
//   the connect alone; `*_first_flow_added_ms` beyond no filter), and for the
//   daemons their CPU per connect (`*_cpu_us_per_connect`, median over the
//   rounds; `*_cores`: the cores it kept busy; `*_thread_NAME_us_per_connect`
//   its threads' by name, over the whole run: the queue readers, their
//   watcher, the reader of the kernel's flow records, the policy's queue, the
//   unnamed ones under the process's name) and per first flow;
//   `kernel_hook_programs` and `queue_hook_programs` say whether the kernel
//   verdicts were on at all.
//   The daemons' BPF programs' own time, from the kernel's run-time
//   statistics of the programs each daemon loaded, on for the run only but
//   off while connect rates are measured (they add two clock reads to each
//   run of a program): in each round, a setup with programs makes
//   kProgramConnects more connects for them alone:
//   `*_programs_us_per_connect` in all (median over the rounds) and
//   `*_program_NAME_us_per_connect` each, over the whole run, and how often
//   each ran (`*_program_NAME_runs_per_connect`); bare's alike, per hook.
//   Bulk streams in none, kernel, queue, marked, untracked, bare and the
//   bounds of the rules' pieces (stateless to legacy): one TCP
//   connection of 1 GiB and 256 MiB in UDP datagrams to a sink in the server's
//   namespace (`*_tcp_gib_per_s`, `*_udp_gib_per_s`: what reached the sink per
//   second of sending; `*_udp_lost`), with the CPU each took per GiB: the
//   client's, the sink thread's, both together (`*_ends_cpu_ms_per_gib`), the
//   daemon's and its programs' (`*_cpu_ms_per_gib`, `*_programs_ms_per_gib`,
//   bare's the least programs at those hooks cost a stream; the run-time
//   statistics' clock reads stay out of the rates: they are on only for
//   one stream more of each kind, a quarter the size, that each setup with
//   programs runs after its others for the programs' time alone;
//   `*_programs_ns_per_datagram`; the daemon's per datagram,
//   `*_udp_daemon_cpu_us_per_datagram`, says whether it sees every one).
//   The same the other way, half the size: a source in the server's
//   namespace sends 512 MiB over one TCP connection and 128 MiB in UDP
//   datagrams that the client asked for and receives (`*_tcp_in_*`,
//   `*_udp_in_*`; the server's CPU is then the sender's). The streams run
//   after each round's connects, each kind through every setup in turn,
//   twice: the two a ratio pairs are seconds apart. Beside each stream's
//   rate ratio the same by both ends' CPU per GiB (`*_cpu_ratio_vs_none`,
//   none's over the setup's) and the share of that CPU the daemon and its
//   programs took (`*_own_cpu_share`, both parts from the same stream).
//   Ratios of one setup to another, round by round (`_median`, and the
//   rounds' range `_min`, `_max`; for connects the name alone is over the
//   whole run). Goals, medians over the rounds: kernel_ratio_vs_none ≥ 0.95,
//   kernel_cpu_us_per_connect < 5, kernel_programs_us_per_connect ≤ 3,
//   queue_ratio_vs_sleeping ≥ 0.85, queue_cpu_us_beyond_sleeping ≤ 10,
//   {kernel,queue}_{tcp,udp,tcp_in,udp_in}_ratio_vs_none ≥ 0.97, first flow added < 1 ms on
//   both paths. The bounds beside them (marked and untracked ÷ none,
//   queue ÷ lookup and ÷ named, the sleeping and named readers' CPU) say how
//   far a path can go;
//   at the end the goals, the figures and their bounds are printed as a table.
//   DAEMON_BENCH_SETUPS, a list of setups' names ("none,kernel,ring"), runs
//   those alone, for a quick look; the figures of the others stay out.
//   DAEMON_BENCH_CONNECTS_ONLY, when set, measures connects alone (no stream
//   and no first flow), over more rounds.
//   DAEMON_BENCH_STREAMS, a list of streams' kinds ("udp,udp_in"; also tcp,
//   tcp_in), measures those streams alone, over kStreamsOnlyRounds rounds.
//   Each setup's client and its sink's and source's threads carry the
//   setup's name ("floor-client", "sink-floor", "source-floor": the
//   source's sends run the client's incoming rules), for a profile.
//   `root_cgroup_egress_programs`: programs on the cgroup hierarchy's root
//   (another daemon's, a soak's), which every setup's packets meet, none's
//   too; the run says so when there are any.
//   DAEMON_BENCH_KERNEL_SCOPED, when set, blocks the kernel setup's client
//   for another port: its connects are judged by that scope in the kernel.
//   A daemon's CPU is the run time (/proc/self/task/TID/schedstat) of its own
//   threads: every thread of this process but the benchmark's (its main
//   thread, the servers, the instant reader) and the other daemon's, read
//   before the client process starts and after it has been reaped. The
//   kernel's work on a packet the daemon lets through counts to the daemon's
//   thread, as it would for the installed daemon; connection-tracking ends
//   come once the kernel lets a closed connection go, so those of the last
//   connects fall outside the window.
// - BM_IdleDaemon: the installed daemon's CPU time over 60 s without traffic,
//   from /proc/PID/stat, as `cpu_percent` of one core (goal: under 0.5).
// Needs root; otherwise each says why and measures nothing.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/bpf.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "extension/daemon/core_adapters.h"
#include "extension/daemon/daemon_scene.h"
#include "extension/enforcement/enforcement_policy.h"
#include "extension/flows/network_filter_core.h"
#include "extension/kernel_filter/kernel_verdicts.h"
#include "extension/netfilter/constant_matches_testing.h"
#include "extension/netfilter/filter_rules.h"
#include "extension/netfilter/netfilter_filter_host.h"
#include "extension/netfilter/nf_queue.h"
#include "extension/netfilter/packet_headers.h"
#include "extension/attribution/kernel_owner_records.h"
#include "extension/attribution/linux_flow_attribution.h"
#include "extension/attribution/socket_diag.h"
#include "extension/netfilter/test_sockets.h"
#include "nolt/macos/v1/macos.pb.h"
#include "platform/process/heap_reuse.h"

namespace {

using nolt_extension::testing::DaemonScene;
using nolt_extension::testing::kDesktopUid;
using nolt_extension::testing::kServerAddress;
using nolt_extension::testing::NetnsPair;
using nolt_extension::testing::SceneCgroup;
using nolt_extension::testing::Socket;

constexpr std::uint16_t kPort = 9301;
constexpr int kRules = 1024;
constexpr int kRounds = 5;
constexpr int kConnectsPerRound = 2000;
// A round's connects for the programs' time alone.
constexpr int kProgramConnects = 100;
// DAEMON_BENCH_CONNECTS_ONLY's rounds: the bounds' small differences need
// more rounds to stand out of a loaded machine's noise, and without the
// streams between them no more connects in all: the client's TIME_WAITs
// would fill the half of its ports that connect picks first, and its
// connects would slow down.
constexpr int kConnectsOnlyRounds = 20;
constexpr int kConnectsOnlyPerRound =
    (kConnectsPerRound + kProgramConnects) * kRounds / kConnectsOnlyRounds - kProgramConnects;
// DAEMON_BENCH_STREAMS's rounds, of streams alone.
constexpr int kStreamsOnlyRounds = 6;
constexpr int kWarmupConnects = 200;
constexpr int kFirstFlowsPerRound = 8;
constexpr int kWarmupFirstFlows = 2;
constexpr int kIdleSeconds = 60;
constexpr int kBacklog = 4096;
// How long one client process may run before it is killed.
constexpr int kClientTimeoutMs = 120'000;
// Lets the daemon finish what the last client left before the next window.
constexpr auto kSettle = std::chrono::milliseconds(50);
constexpr std::uint16_t kInstantQueue = 7431;
constexpr std::uint16_t kKernelQueue = 7432;
constexpr std::uint16_t kQueueQueue = 7433;
constexpr std::uint16_t kMarkedQueue = 7434;
constexpr std::uint16_t kLookupQueue = 7435;
constexpr std::uint16_t kSleepingQueue = 7436;
constexpr std::uint16_t kUntrackedQueue = 7438;
constexpr std::uint16_t kNamedQueue = 7439;
constexpr std::uint16_t kOwnedQueue = 7440;
constexpr std::uint16_t kStatelessQueue = 7444;
constexpr std::uint16_t kFloorQueue = 7448;
constexpr std::uint16_t kUnrefusedQueue = 7452;
constexpr std::uint16_t kUndefraggedQueue = 7456;
constexpr std::uint16_t kUdpFirstQueue = 7460;
constexpr std::uint16_t kMarklessQueue = 7468;
constexpr std::uint16_t kLegacyQueue = 7464;
// Where a bound's own bpf file system holds its rules' packet tests.
constexpr const char* kMatchesFolder = "/sys/fs/bpf";
// The bulk streams: one TCP connection of kStreamBytes and kDatagramStreamBytes
// in datagrams, to a sink on kStreamPort (TCP and UDP) in the server's namespace.
constexpr std::uint16_t kStreamPort = kPort + 2;
constexpr double kGiB = 1024.0 * 1024 * 1024;
constexpr long long kStreamBytes = 1LL << 30;
constexpr long long kDatagramStreamBytes = 1LL << 28;
constexpr long long kWarmupStreamBytes = 64LL << 20;
// Each setup's streams of each kind in a round.
constexpr int kStreamTurns = 2;
// The streams the other way, the client receiving from a source on
// kSourcePort: half the size, so the run stays as long as it was.
constexpr std::uint16_t kSourcePort = kPort + 3;
constexpr long long kInStreamBytes = kStreamBytes / 2;
constexpr long long kInDatagramStreamBytes = kDatagramStreamBytes / 2;
// Beyond this a request is not the benchmark's own.
constexpr long long kSourceMostBytes = 4LL << 30;
constexpr std::size_t kSourceChunk = 256 * 1024;
// The size of the client's datagrams (connect_client's own).
constexpr std::size_t kClientDatagramBytes = 1472;
constexpr std::size_t kSinkReadBytes = 256 * 1024;
// Room for a burst of datagrams while the sink's thread is away.
constexpr int kSinkReceiveBuffer = 32 << 20;
constexpr unsigned kSinkBatch = 64;
constexpr std::size_t kSinkDatagramRoom = 2048;
// A datagram stream has ended once nothing came for this long.
constexpr auto kStreamQuiet = std::chrono::milliseconds(200);
constexpr auto kStreamDrainLimit = std::chrono::seconds(5);

const DaemonScene::Programs kPrograms{NOLT_DAEMON, NOLT_IPC_TEST_PEER, NOLT_FILTER_TEST_CLIENT};

// A listener in `netns` that accepts and closes each connection once the
// client has closed it: the client keeps the TIME_WAITs, and its choice of
// ports avoids them (server-side ones would make some new ports collide and
// wait a second for a resend).
class Server {
 public:
  explicit Server(const std::string& netns) {
    NetnsPair::runIn(netns, [&] { listener_ = nolt_extension::testing::listenOn(kServerAddress, kPort); });
    // A full accept queue drops SYNs, which then wait a second for a resend.
    ::listen(listener_.fd, kBacklog);
    ::fcntl(listener_.fd, F_SETFL, O_NONBLOCK);
    acceptor_ = std::thread([this] { serve(); });
  }
  ~Server() {
    done_ = true;
    acceptor_.join();
  }

 private:
  void serve() {
    std::vector<pollfd> fds{{listener_.fd, POLLIN, 0}};
    while (!done_) {
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (std::size_t i = fds.size(); i-- > 1;) {
        if (fds[i].revents == 0) continue;
        ::close(fds[i].fd);
        fds.erase(fds.begin() + static_cast<long>(i));
      }
      if (fds[0].revents == 0) continue;
      for (int fd; (fd = ::accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) fds.push_back({fd, POLLIN, 0});
    }
    for (std::size_t i = 1; i < fds.size(); ++i) ::close(fds[i].fd);
  }

  Socket listener_;
  std::atomic<bool> done_{false};
  std::thread acceptor_;
};

// A sink in `netns` for the bulk streams: it reads each TCP connection to its
// end and closes it, and counts the UDP datagrams that reach it.
class StreamSink {
 public:
  // `name` names its thread ("sink-NAME") for a profile of one setup's streams.
  StreamSink(const std::string& netns, const std::string& name) {
    NetnsPair::runIn(netns, [&] {
      listener_ = nolt_extension::testing::listenOn(kServerAddress, kStreamPort);
      udp_ = Socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      const sockaddr_in a = nolt_extension::testing::ipv4(kServerAddress, kStreamPort);
      ::bind(udp_.fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
      // Past rmem_max: the sink is root.
      ::setsockopt(udp_.fd, SOL_SOCKET, SO_RCVBUFFORCE, &kSinkReceiveBuffer, sizeof kSinkReceiveBuffer);
    });
    ::fcntl(listener_.fd, F_SETFL, O_NONBLOCK);
    sink_ = std::thread([this, name] {
      tid_ = ::gettid();
      ::pthread_setname_np(::pthread_self(), ("sink-" + name).substr(0, 15).c_str());
      serve();
    });
    while (tid_ == 0) std::this_thread::yield();
  }
  ~StreamSink() {
    done_ = true;
    sink_.join();
  }
  pid_t tid() const { return tid_; }
  std::uint64_t tcpBytes() const { return tcpBytes_; }
  std::uint64_t udpBytes() const { return udpBytes_; }
  // When the last datagram came (CLOCK_MONOTONIC ns), or 0.
  long long lastDatagramNs() const { return lastDatagramNs_; }
  void reset() {
    tcpBytes_ = 0;
    udpBytes_ = 0;
    lastDatagramNs_ = 0;
  }

 private:
  void serve();

  Socket listener_;
  Socket udp_;
  std::atomic<std::uint64_t> tcpBytes_{0}, udpBytes_{0};
  std::atomic<long long> lastDatagramNs_{0};
  std::atomic<bool> done_{false};
  std::atomic<pid_t> tid_{0};
  std::thread sink_;
};

long long monotonicNs();

void StreamSink::serve() {
  std::vector<char> buffer(kSinkReadBytes);
  std::vector<char> datagrams(kSinkBatch * kSinkDatagramRoom);
  std::array<iovec, kSinkBatch> iov{};
  std::array<mmsghdr, kSinkBatch> messages{};
  for (unsigned i = 0; i < kSinkBatch; ++i) {
    iov[i] = {datagrams.data() + i * kSinkDatagramRoom, kSinkDatagramRoom};
    messages[i].msg_hdr.msg_iov = &iov[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  std::vector<pollfd> fds{{listener_.fd, POLLIN, 0}, {udp_.fd, POLLIN, 0}};
  while (!done_) {
    if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
    for (std::size_t i = fds.size(); i-- > 2;) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (n > 0) {
        tcpBytes_ += static_cast<std::uint64_t>(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      ::close(fds[i].fd);
      fds.erase(fds.begin() + static_cast<long>(i));
    }
    if (fds[1].revents != 0)
      for (int n; (n = ::recvmmsg(udp_.fd, messages.data(), kSinkBatch, MSG_DONTWAIT, nullptr)) > 0;) {
        std::uint64_t bytes = 0;
        for (int i = 0; i < n; ++i) bytes += messages[static_cast<std::size_t>(i)].msg_len;
        udpBytes_ += bytes;
        lastDatagramNs_ = monotonicNs();
      }
    if (fds[0].revents != 0)
      for (int fd; (fd = ::accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;)
        fds.push_back({fd, POLLIN, 0});
  }
  for (std::size_t i = 2; i < fds.size(); ++i) ::close(fds[i].fd);
}

// A source in `netns` for the streams the client receives: a TCP connection
// or a datagram to kSourcePort asks for a count of bytes (eight, native
// order), which it sends back as fast as they go, over that connection
// before closing it, or in datagrams to the asker. One asker at a time.
class StreamSource {
 public:
  StreamSource(const std::string& netns, const std::string& name) {
    NetnsPair::runIn(netns, [&] {
      listener_ = nolt_extension::testing::listenOn(kServerAddress, kSourcePort);
      udp_ = Socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      const sockaddr_in a = nolt_extension::testing::ipv4(kServerAddress, kSourcePort);
      ::bind(udp_.fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    });
    source_ = std::thread([this, name] {
      tid_ = ::gettid();
      // Its sends' softirq runs the client's incoming rules.
      ::pthread_setname_np(::pthread_self(), ("source-" + name).substr(0, 15).c_str());
      serve();
    });
    while (tid_ == 0) std::this_thread::yield();
  }
  ~StreamSource() {
    done_ = true;
    source_.join();
  }
  pid_t tid() const { return tid_; }

 private:
  void serve();
  static long long asked(int fd);

  Socket listener_;
  Socket udp_;
  std::atomic<bool> done_{false};
  std::atomic<pid_t> tid_{0};
  std::thread source_;
};

long long StreamSource::asked(int fd) {
  long long bytes = 0;
  const ssize_t n = ::recv(fd, &bytes, sizeof bytes, MSG_DONTWAIT);
  return n == sizeof bytes && bytes > 0 && bytes <= kSourceMostBytes ? bytes : 0;
}

void StreamSource::serve() {
  std::vector<char> chunk(kSourceChunk);
  std::array<pollfd, 2> fds{pollfd{listener_.fd, POLLIN, 0}, pollfd{udp_.fd, POLLIN, 0}};
  while (!done_) {
    if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
    if (fds[0].revents != 0) {
      const int fd = ::accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      pollfd request{fd, POLLIN, 0};
      long long left = ::poll(&request, 1, 1000) == 1 ? asked(fd) : 0;
      while (left > 0) {
        const ssize_t n =
            ::send(fd, chunk.data(), static_cast<std::size_t>(std::min<long long>(left, kSourceChunk)), MSG_NOSIGNAL);
        if (n < 0 && errno != EINTR) break;
        if (n > 0) left -= n;
      }
      ::close(fd);
    }
    if (fds[1].revents != 0) {
      sockaddr_in from{};
      socklen_t length = sizeof from;
      long long bytes = 0;
      if (::recvfrom(udp_.fd, &bytes, sizeof bytes, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &length) !=
              sizeof bytes ||
          bytes <= 0 || bytes > kSourceMostBytes)
        continue;
      // A refused or full send loses that datagram, as a sender that does not wait would.
      for (long long left = bytes; left > 0;) {
        const std::size_t size = static_cast<std::size_t>(std::min<long long>(left, kClientDatagramBytes));
        const ssize_t n = ::sendto(udp_.fd, chunk.data(), size, 0, reinterpret_cast<const sockaddr*>(&from), length);
        if (n < 0 && errno != EINTR && errno != ECONNREFUSED && errno != ENOBUFS) break;
        if (n >= 0) left -= static_cast<long long>(size);
      }
    }
  }
}

// The threads of this process, by id.
std::set<pid_t> threadsNow() {
  std::set<pid_t> tids;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error))
    tids.insert(static_cast<pid_t>(std::atol(entry.path().filename().c_str())));
  return tids;
}

// The nanoseconds thread `tid` of this process has run, or 0 once it is gone.
std::uint64_t runNs(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
  std::uint64_t ns = 0;
  return in >> ns ? ns : 0;
}

// The run time of `threads` that still run, summed by the threads' names
// (the process's own where a thread set none).
std::map<std::string, std::uint64_t> runNsByName(const std::set<pid_t>& threads) {
  std::map<std::string, std::uint64_t> byName;
  for (const pid_t tid : threads) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    if (std::getline(in, name)) byName[name] += runNs(tid);
  }
  return byName;
}

// The run time of this process's threads but `excluded`.
std::uint64_t runNsOfAllBut(const std::set<pid_t>& excluded) {
  std::uint64_t sum = 0;
  for (const pid_t tid : threadsNow())
    if (!excluded.contains(tid)) sum += runNs(tid);
  return sum;
}

// How many programs are attached to `cgroup`'s IPv4 connect hook, or -1.
int hookPrograms(const std::string& cgroup, bpf_attach_type hook) {
  const int fd = ::open(cgroup.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  bpf_attr attr{};
  attr.query.target_fd = static_cast<std::uint32_t>(fd);
  attr.query.attach_type = hook;
  const long r = ::syscall(__NR_bpf, BPF_PROG_QUERY, &attr, sizeof attr);
  ::close(fd);
  return r == 0 ? static_cast<int>(attr.query.prog_cnt) : -1;
}
int connectHookPrograms(const std::string& cgroup) { return hookPrograms(cgroup, BPF_CGROUP_INET4_CONNECT); }

// The kernel's run-time statistics of BPF programs, on while this lives and
// not switched off. They are asked for through the bpf syscall, so the kernel
// switches them off again once the descriptor closes, also when the benchmark
// dies; only where that is refused is kernel.bpf_stats_enabled set, and set
// back when they are switched off. While on, each run of every program reads
// the clock twice: the connect rates are measured with them off.
class BpfRunTimeStats {
 public:
  static constexpr const char* kSysctl = "/proc/sys/kernel/bpf_stats_enabled";
  BpfRunTimeStats() { set(true); }
  ~BpfRunTimeStats() { set(false); }
  BpfRunTimeStats(const BpfRunTimeStats&) = delete;
  BpfRunTimeStats& operator=(const BpfRunTimeStats&) = delete;
  void set(bool on) {
    if (!on) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
      if (written_) std::ofstream(kSysctl) << saved_;
      written_ = false;
      return;
    }
    if (fd_ >= 0 || written_) return;
    bpf_attr attr{};
    attr.enable_stats.type = BPF_STATS_RUN_TIME;
    fd_ = static_cast<int>(::syscall(__NR_bpf, BPF_ENABLE_STATS, &attr, sizeof attr));
    if (fd_ >= 0) return;
    std::ifstream in(kSysctl);
    if (!(in >> saved_)) return;
    std::ofstream(kSysctl) << 1;
    written_ = true;
  }

 private:
  int fd_ = -1;
  int saved_ = 0;
  bool written_ = false;
};

// The ids of the BPF programs this process holds, through descriptors of the
// programs or of the links that attach them.
std::set<std::uint32_t> heldBpfPrograms() {
  std::set<std::uint32_t> ids;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    std::error_code unreadable;
    const std::string target = std::filesystem::read_symlink(entry.path(), unreadable).string();
    if (target != "anon_inode:bpf-prog" && target != "anon_inode:bpf_link") continue;
    std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
    for (std::string line; std::getline(info, line);)
      if (line.rfind("prog_id:", 0) == 0) ids.insert(static_cast<std::uint32_t>(std::stoul(line.substr(8))));
  }
  return ids;
}

// What the kernel says of the program `fd` holds: its id, name and run-time statistics.
std::optional<bpf_prog_info> programInfo(int fd) {
  bpf_prog_info info{};
  bpf_attr attr{};
  attr.info.bpf_fd = static_cast<std::uint32_t>(fd);
  attr.info.info_len = sizeof info;
  attr.info.info = reinterpret_cast<std::uint64_t>(&info);
  if (::syscall(__NR_bpf, BPF_OBJ_GET_INFO_BY_FD, &attr, sizeof attr) != 0) return std::nullopt;
  return info;
}

// Programs that only let everything pass, attached at every hook the kernel
// path uses to a cgroup of the benchmark's own: the least any program there costs.
class BarePrograms {
 public:
  // The hooks, in groups that run alike often.
  enum Hooks : unsigned { kPacketHooks = 1, kSocketHooks = 2, kSockOpsHook = 4, kAllHooks = 7 };
  BarePrograms() = default;
  BarePrograms(const BarePrograms&) = delete;
  BarePrograms& operator=(const BarePrograms&) = delete;
  ~BarePrograms() {
    for (const auto& [fd, type] : attached_) {
      bpf_attr attr{};
      attr.target_fd = static_cast<std::uint32_t>(cgroupFd_);
      attr.attach_bpf_fd = static_cast<std::uint32_t>(fd);
      attr.attach_type = type;
      ::syscall(__NR_bpf, BPF_PROG_DETACH, &attr, sizeof attr);
    }
    for (const auto& [fd, type] : attached_) ::close(fd);
    if (cgroupFd_ >= 0) ::close(cgroupFd_);
  }
  // Loads and attaches them at `hooks`; returns why not.
  std::optional<std::string> attach(const std::string& cgroup, unsigned hooks = kAllHooks) {
    cgroupFd_ = ::open(cgroup.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (cgroupFd_ < 0) return "cannot open " + cgroup + ": " + std::strerror(errno);
    static const bpf_insn kAllow[] = {
        {BPF_ALU64 | BPF_MOV | BPF_K, BPF_REG_0, 0, 0, 1},
        {BPF_JMP | BPF_EXIT, 0, 0, 0, 0},
    };
    static const char kLicense[] = "GPL";
    const struct {
      bpf_prog_type type;
      bpf_attach_type hook;
      const char* name;
      unsigned group;
    } all[] = {{BPF_PROG_TYPE_CGROUP_SOCK, BPF_CGROUP_INET_SOCK_CREATE, "bare_create", kSocketHooks},
               {BPF_PROG_TYPE_CGROUP_SOCK_ADDR, BPF_CGROUP_INET4_CONNECT, "bare_connect4", kSocketHooks},
               {BPF_PROG_TYPE_CGROUP_SOCK_ADDR, BPF_CGROUP_UDP4_SENDMSG, "bare_sendmsg4", kSocketHooks},
               {BPF_PROG_TYPE_CGROUP_SKB, BPF_CGROUP_INET_EGRESS, "bare_egress", kPacketHooks},
               {BPF_PROG_TYPE_CGROUP_SKB, BPF_CGROUP_INET_INGRESS, "bare_ingress", kPacketHooks},
               {BPF_PROG_TYPE_SOCK_OPS, BPF_CGROUP_SOCK_OPS, "bare_sock_ops", kSockOpsHook},
               {BPF_PROG_TYPE_CGROUP_SOCK, BPF_CGROUP_INET_SOCK_RELEASE, "bare_release", kSocketHooks}};
    for (const auto& hook : all) {
      if ((hook.group & hooks) == 0) continue;
      bpf_attr load{};
      load.prog_type = hook.type;
      load.expected_attach_type = hook.hook;
      load.insns = reinterpret_cast<std::uint64_t>(kAllow);
      load.insn_cnt = std::size(kAllow);
      load.license = reinterpret_cast<std::uint64_t>(kLicense);
      std::strncpy(load.prog_name, hook.name, sizeof load.prog_name - 1);
      const int fd = static_cast<int>(::syscall(__NR_bpf, BPF_PROG_LOAD, &load, sizeof load));
      if (fd < 0) return std::string("the kernel refused ") + hook.name + ": " + std::strerror(errno);
      bpf_attr attach{};
      attach.target_fd = static_cast<std::uint32_t>(cgroupFd_);
      attach.attach_bpf_fd = static_cast<std::uint32_t>(fd);
      attach.attach_type = hook.hook;
      // Room for the ring post beside it (BareRingPost).
      attach.attach_flags = BPF_F_ALLOW_MULTI;
      if (::syscall(__NR_bpf, BPF_PROG_ATTACH, &attach, sizeof attach) != 0) {
        const std::string why = std::string("cannot attach ") + hook.name + ": " + std::strerror(errno);
        ::close(fd);
        return why;
      }
      attached_.emplace_back(fd, hook.hook);
      if (const auto info = programInfo(fd)) ids_.insert(info->id);
    }
    return std::nullopt;
  }
  const std::set<std::uint32_t>& ids() const { return ids_; }

 private:
  int cgroupFd_ = -1;
  std::vector<std::pair<int, bpf_attach_type>> attached_;
  std::set<std::uint32_t> ids_;
};

// A sock_ops program beside the bare ones that does nothing but post one
// zeroed record of the kernel path's size to a ring buffer at each connect,
// waking a reader as the daemon's does (a thread here just skips what came):
// what the one post every decided connect makes costs at least.
class BareRingPost {
 public:
  static constexpr std::uint32_t kRingBytes = 1 << 20;
  static constexpr int kRecordBytes = static_cast<int>(nolt_extension::KernelVerdicts::kFlowRecordBytes);
  BareRingPost() = default;
  BareRingPost(const BareRingPost&) = delete;
  BareRingPost& operator=(const BareRingPost&) = delete;
  ~BareRingPost() {
    stop_ = true;
    if (drain_.joinable()) drain_.join();
    if (cgroupFd_ >= 0 && progFd_ >= 0) {
      bpf_attr attr{};
      attr.target_fd = static_cast<std::uint32_t>(cgroupFd_);
      attr.attach_bpf_fd = static_cast<std::uint32_t>(progFd_);
      attr.attach_type = BPF_CGROUP_SOCK_OPS;
      ::syscall(__NR_bpf, BPF_PROG_DETACH, &attr, sizeof attr);
    }
    if (consumer_ != MAP_FAILED) ::munmap(consumer_, pageBytes());
    if (producer_ != MAP_FAILED) ::munmap(producer_, pageBytes());
    for (const int fd : {progFd_, mapFd_, cgroupFd_})
      if (fd >= 0) ::close(fd);
  }
  // Loads it and attaches it beside the programs already there; returns why not.
  std::optional<std::string> attach(const std::string& cgroup) {
    cgroupFd_ = ::open(cgroup.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (cgroupFd_ < 0) return "cannot open " + cgroup + ": " + std::strerror(errno);
    bpf_attr create{};
    create.map_type = BPF_MAP_TYPE_RINGBUF;
    create.max_entries = kRingBytes;
    mapFd_ = static_cast<int>(::syscall(__NR_bpf, BPF_MAP_CREATE, &create, sizeof create));
    if (mapFd_ < 0) return std::string("the kernel refused a ring buffer: ") + std::strerror(errno);
    consumer_ = ::mmap(nullptr, pageBytes(), PROT_READ | PROT_WRITE, MAP_SHARED, mapFd_, 0);
    producer_ = ::mmap(nullptr, pageBytes(), PROT_READ, MAP_SHARED, mapFd_, static_cast<off_t>(pageBytes()));
    if (consumer_ == MAP_FAILED || producer_ == MAP_FAILED) return "cannot map the ring buffer";
    const auto insn = [](std::uint8_t code, std::uint8_t dst, std::uint8_t src, std::int16_t off, std::int32_t imm) {
      bpf_insn i{};
      i.code = code;
      i.dst_reg = dst & 0xf;
      i.src_reg = src & 0xf;
      i.off = off;
      i.imm = imm;
      return i;
    };
    std::vector<bpf_insn> code;
    // Other callbacks than the connect one leave at once.
    code.push_back(insn(BPF_LDX | BPF_MEM | BPF_W, BPF_REG_2, BPF_REG_1, offsetof(bpf_sock_ops, op), 0));
    const std::size_t skipOp = code.size();
    code.push_back(insn(BPF_JMP | BPF_JNE | BPF_K, BPF_REG_2, 0, 0, BPF_SOCK_OPS_TCP_CONNECT_CB));
    code.push_back(insn(BPF_LD | BPF_DW | BPF_IMM, BPF_REG_1, BPF_PSEUDO_MAP_FD, 0, mapFd_));
    code.push_back(insn(0, 0, 0, 0, 0));
    code.push_back(insn(BPF_ALU64 | BPF_MOV | BPF_K, BPF_REG_2, 0, 0, kRecordBytes));
    code.push_back(insn(BPF_ALU64 | BPF_MOV | BPF_K, BPF_REG_3, 0, 0, 0));
    code.push_back(insn(BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_ringbuf_reserve));
    const std::size_t skipFull = code.size();
    code.push_back(insn(BPF_JMP | BPF_JEQ | BPF_K, BPF_REG_0, 0, 0, 0));
    for (int at = 0; at < kRecordBytes; at += 8)
      code.push_back(insn(BPF_ST | BPF_MEM | BPF_DW, BPF_REG_0, 0, static_cast<std::int16_t>(at), 0));
    code.push_back(insn(BPF_ALU64 | BPF_MOV | BPF_X, BPF_REG_1, BPF_REG_0, 0, 0));
    // Without a wake, as the kernel path posts while its reader reads.
    code.push_back(insn(BPF_ALU64 | BPF_MOV | BPF_K, BPF_REG_2, 0, 0, BPF_RB_NO_WAKEUP));
    code.push_back(insn(BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_ringbuf_submit));
    const std::size_t out = code.size();
    code.push_back(insn(BPF_ALU64 | BPF_MOV | BPF_K, BPF_REG_0, 0, 0, 1));
    code.push_back(insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0));
    code[skipOp].off = static_cast<std::int16_t>(out - skipOp - 1);
    code[skipFull].off = static_cast<std::int16_t>(out - skipFull - 1);
    static const char kLicense[] = "GPL";
    bpf_attr load{};
    load.prog_type = BPF_PROG_TYPE_SOCK_OPS;
    load.expected_attach_type = BPF_CGROUP_SOCK_OPS;
    load.insns = reinterpret_cast<std::uint64_t>(code.data());
    load.insn_cnt = static_cast<std::uint32_t>(code.size());
    load.license = reinterpret_cast<std::uint64_t>(kLicense);
    std::strncpy(load.prog_name, "bare_ring_post", sizeof load.prog_name - 1);
    progFd_ = static_cast<int>(::syscall(__NR_bpf, BPF_PROG_LOAD, &load, sizeof load));
    if (progFd_ < 0) return std::string("the kernel refused bare_ring_post: ") + std::strerror(errno);
    bpf_attr attach{};
    attach.target_fd = static_cast<std::uint32_t>(cgroupFd_);
    attach.attach_bpf_fd = static_cast<std::uint32_t>(progFd_);
    attach.attach_type = BPF_CGROUP_SOCK_OPS;
    attach.attach_flags = BPF_F_ALLOW_MULTI;
    if (::syscall(__NR_bpf, BPF_PROG_ATTACH, &attach, sizeof attach) != 0)
      return std::string("cannot attach bare_ring_post: ") + std::strerror(errno);
    if (const auto info = programInfo(progFd_)) ids_.insert(info->id);
    drain_ = std::thread([this] {
      auto* consumed = static_cast<std::atomic<std::uint64_t>*>(consumer_);
      const auto* produced = static_cast<const std::atomic<std::uint64_t>*>(producer_);
      while (!stop_) {
        consumed->store(produced->load(std::memory_order_acquire), std::memory_order_release);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    return std::nullopt;
  }
  const std::set<std::uint32_t>& ids() const { return ids_; }

 private:
  static std::size_t pageBytes() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }
  int cgroupFd_ = -1, mapFd_ = -1, progFd_ = -1;
  void* consumer_ = MAP_FAILED;
  void* producer_ = MAP_FAILED;
  std::atomic<bool> stop_{false};
  std::thread drain_;
  std::set<std::uint32_t> ids_;
};

// The BPF programs a daemon loaded, held open so that their statistics stay readable.
class DaemonPrograms {
 public:
  DaemonPrograms() = default;
  DaemonPrograms(const DaemonPrograms&) = delete;
  DaemonPrograms& operator=(const DaemonPrograms&) = delete;
  ~DaemonPrograms() {
    for (const int fd : fds_) ::close(fd);
  }
  void adopt(const std::set<std::uint32_t>& ids) {
    for (const std::uint32_t id : ids) {
      bpf_attr attr{};
      attr.prog_id = id;
      const int fd = static_cast<int>(::syscall(__NR_bpf, BPF_PROG_GET_FD_BY_ID, &attr, sizeof attr));
      if (fd >= 0) fds_.push_back(fd);
    }
  }
  std::size_t size() const { return fds_.size(); }
  // The nanoseconds each program has run in all, by its name.
  std::map<std::string, std::uint64_t> runNs() const { return byName(&bpf_prog_info::run_time_ns); }
  // How often each has run, by its name.
  std::map<std::string, std::uint64_t> runs() const { return byName(&bpf_prog_info::run_cnt); }
  std::uint64_t totalNs() const {
    std::uint64_t sum = 0;
    for (const auto& [name, ns] : runNs()) sum += ns;
    return sum;
  }

 private:
  std::map<std::string, std::uint64_t> byName(__u64 bpf_prog_info::*statistic) const {
    std::map<std::string, std::uint64_t> sums;
    for (const int fd : fds_)
      if (const auto info = programInfo(fd)) sums[info->name] += (*info).*statistic;
    return sums;
  }
  std::vector<int> fds_;
};

long long monotonicNs() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Writes `value` in decimal over `out` (room for 20 digits); safe after fork.
void writeDecimal(char* out, long long value) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 && n < 20);
  for (int i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
  out[n] = '\0';
}

// Where and how a client process runs.
struct ClientPlace {
  std::string netns;        // /run/netns path
  std::string cgroupProcs;  // the cgroup's cgroup.procs; empty: stays where we are
  std::string program;      // the copy of connect_client it runs as
  // Given, the client marks its sockets with it, and stays root to have the right.
  std::uint32_t mark = 0;
};

// Runs the client as the desktop user with `args`; with `stampExec`, the last
// argument is replaced by the monotonic clock just before the exec. Returns
// what it printed, or nothing with `why` set.
// With `cpuNs`, adds the CPU time the client used to it.
std::optional<std::string> runClient(const ClientPlace& place, std::vector<std::string> args, bool stampExec,
                                     std::string& why, std::uint64_t* cpuNs = nullptr) {
  args.insert(args.begin(), place.program);
  if (stampExec) args.back().assign(24, ' ');
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  char* stamp = stampExec ? argv[argv.size() - 2] : nullptr;

  const int netnsFd = ::open(place.netns.c_str(), O_RDONLY | O_CLOEXEC);
  const int procsFd = place.cgroupProcs.empty() ? -1 : ::open(place.cgroupProcs.c_str(), O_WRONLY | O_CLOEXEC);
  int out[2] = {-1, -1};
  const auto closeAll = [&] {
    for (const int fd : {netnsFd, procsFd, out[0], out[1]})
      if (fd >= 0) ::close(fd);
  };
  if (netnsFd < 0 || (!place.cgroupProcs.empty() && procsFd < 0) || ::pipe2(out, O_CLOEXEC) != 0) {
    why = "cannot prepare the client: " + std::string(std::strerror(errno));
    closeAll();
    return std::nullopt;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::dup2(out[1], STDOUT_FILENO) < 0 || ::setns(netnsFd, CLONE_NEWNET) != 0) ::_exit(120);
    if (procsFd >= 0 && !SceneCgroup::join(procsFd)) ::_exit(121);
    if (place.mark == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(kDesktopUid) != 0 || ::setuid(kDesktopUid) != 0))
      ::_exit(122);
    if (stamp) writeDecimal(stamp, monotonicNs());
    ::execv(argv[0], argv.data());
    ::_exit(123);
  }
  ::close(out[1]);
  out[1] = -1;
  std::string text;
  bool timedOut = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kClientTimeoutMs);
  while (pid > 0) {
    using std::chrono::milliseconds;
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{out[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      timedOut = true;
      ::kill(pid, SIGKILL);
      break;
    }
    char buffer[256];
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    if (text.size() < 4096) text.append(buffer, static_cast<std::size_t>(n));
  }
  int status = 0;
  rusage usage{};
  if (pid > 0) ::wait4(pid, &status, 0, &usage);
  if (cpuNs) {
    const auto ns = [](const timeval& t) {
      return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000 + t.tv_usec * 1000;
    };
    *cpuNs += ns(usage.ru_utime) + ns(usage.ru_stime);
  }
  closeAll();
  if (pid < 0 || timedOut || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    static constexpr const char* kSteps[] = {"could not enter its namespace", "could not join the cgroup",
                                             "could not become the desktop user", "could not start"};
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    why = pid < 0                      ? "fork failed"
          : timedOut                   ? "the client did not finish"
          : code >= 120 && code <= 123 ? std::string("the client ") + kSteps[code - 120]
                                       : "the client failed: " + text.substr(0, text.find('\n'));
    return std::nullopt;
  }
  return text;
}

// The queue setup's client, blocked for one host name only: the kernel,
// which knows no flow's host name, leaves all its flows to the queue.
constexpr const char* kScopedClient = "bin/scoped-client";

// The kernel setup's client.
constexpr const char* kKnownClient = "bin/known-client";

// With DAEMON_BENCH_KERNEL_SCOPED set, the kernel setup's client is blocked
// for another port, so that the kernel judges each of its connects by that
// scope instead of an outright allow.
std::string policyOf1024Rules(const std::string& prefix) {
  nolt::macos::v1::EnforcementPolicy policy;
  policy.set_version(2);
  policy.set_revision("6F9619FF-8B86-D011-B42D-00C04FC964FF");
  auto* scoped = policy.add_programs();
  scoped->set_executable_path(prefix + "/" + kScopedClient);
  scoped->mutable_scope()->set_host("elsewhere.example");
  int rules = 1;
  if (std::getenv("DAEMON_BENCH_KERNEL_SCOPED") != nullptr) {
    auto* known = policy.add_programs();
    known->set_executable_path(prefix + "/" + kKnownClient);
    known->mutable_scope()->set_port(kPort + 1);
    ++rules;
  }
  for (int i = rules; i < kRules; ++i)
    policy.add_programs()->set_executable_path(prefix + "/bin/blocked-" + std::to_string(i));
  return policy.SerializeAsString();
}

// What the application would be sent; nobody is registered to take it.
class NoApplication final : public nolt_extension::FlowEventSink, public nolt_extension::EnforcementReportSink {
 public:
  void publishFlowEvent(const nolt::macos::v1::CapturedFlowEvent&) override {}
  void publishEnforcementReport(std::string) override {}
};

// The daemon's flow side as main builds it, without the IPC server (no
// application is registered, so the flow events it would forward go nowhere)
// and the file monitor (it runs only during a file session).
class Daemon {
 public:
  Daemon(const std::string& packageDb, nolt_extension::NetfilterHostConfig config)
      : core_({packageDb, std::nullopt}, application_, application_),
        host_(std::move(config), std::make_unique<nolt_extension::LinuxFlowAttribution>("/proc")) {
    // As main's daemon while no application is registered: no reports built.
    host_.setReporting(false);
    // And its heap, as main sets it (for the bounds beside it too: one process).
    nolt_platform::keepFreedHeapForReuse();
    core_.provider()->setReporting(false);
  }
  ~Daemon() { host_.stop(); }

  nolt_extension::NetfilterCounters counters() const { return host_.counters(); }

  // Starts the filter and applies `policy`; returns why not.
  std::optional<std::string> start(const std::string& policy) {
    if (auto started = host_.start(*core_.provider()); !started)
      return "the kernel refused the filter: " + started.error();
    if (!nolt_extension::StoreEndpoint(core_.store()).applyEnforcementPolicy(policy))
      return std::string("the policy was refused");
    return std::nullopt;
  }

 private:
  NoApplication application_;
  nolt_extension::NetworkFilterCore core_;
  nolt_extension::NetfilterFilterHost host_;
};

// The queue rules in `netns` and a reader that lets every packet through at
// once, without sleeping, as the daemon's reader does in a burst. With
// `allowMark`, the rules let sockets of that mark pass as the kernel path's
// do, and with `untracked` connection tracking skips those sockets' packets
// both ways; with `stateless`, the rules are the kernel path's own, which
// need no tracking, their packet tests constant; with `lookup`, each packet
// waits for its socket's diagnostics first.
class InstantReader {
 public:
  struct Options {
    std::uint16_t queue = kInstantQueue;
    std::uint32_t allowMark = 0;
    bool lookup = false;
    bool sleeps = false;
    bool untracked = false;
    bool stateless = false;
    // Without it the filter table is left out: no packet can be refused.
    bool refusals = true;
    // Without it the rule that tests for a socket of this host is left out,
    // and with it the defragmentation hooks that test loads.
    bool socketTest = true;
    // The incoming datagrams' rule before the TCP segments' in the chain
    // where both return.
    bool datagramsFirst = false;
    // The incoming datagrams' rule without its test of the refusal mark.
    bool markless = false;
    // Through iptables' legacy tables instead of the machine's (nf_tables).
    bool legacy = false;
  };
  // Runs `spec`, one of the rules' tools, with the rule text or the tool
  // changed as `options` say.
  static nolt_platform::CommandResult runVariant(const Options& options, const nolt_platform::CommandSpec& spec);
  InstantReader() : InstantReader(Options{}) {}
  // With `kernelCgroup`, the kernel program on that cgroup for the
  // namespace's sockets, and each packet's connector taken from its record.
  explicit InstantReader(Options options, std::string kernelCgroup = {})
      : options_(options),
        kernelCgroup_(std::move(kernelCgroup)),
        rules_({options.queue},
               [options](const nolt_platform::CommandSpec& spec) { return runVariant(options, spec); }) {
    rules_.setAllowMark(options.allowMark);
    if (options.stateless) rules_.setMatchesFolder(kMatchesFolder);
  }

  std::optional<std::string> start(const std::string& netns) {
    std::string why;
    NetnsPair::runIn(netns, [&] {
      auto q = nolt_extension::NfQueue::open(options_.queue, nolt_extension::kHeadersCopyBytes);
      if (!q) return void(why = "the kernel refused the packet queue: " + q.error());
      queue_ = std::move(*q);
      if (options_.lookup) {
        auto diag = nolt_extension::SocketDiag::open();
        if (!diag) return void(why = "the kernel refused socket diagnostics: " + diag.error());
        diag_ = std::move(*diag);
      }
      if (options_.stateless)
        // Every datagram coming in is of a passing flow, as a decided one's are.
        if (auto refused = nolt_extension::testing::pinConstantMatches(kMatchesFolder, 0, 1); !refused.empty())
          return void(why = "the kernel refused the rules' packet tests: " + refused);
      if (auto installed = rules_.install(); !installed)
        why = "the kernel refused the queue rules: " + installed.error();
      if (kernelCgroup_.empty() || !why.empty()) return;
      const auto cookie = nolt_extension::KernelVerdicts::currentNetnsCookie();
      if (!cookie) return void(why = "the kernel does not name the reader's namespace");
      auto attached = nolt_extension::KernelVerdicts::attach(kernelCgroup_, nolt_extension::kAllowMarkBit, *cookie);
      if (!attached) return void(why = "the kernel refused the filter program: " + attached.error());
      owners_ = std::move(*attached);
      // As the bench's daemons run: no application wants reports.
      if (!owners_->setReporting(false)) why = "the kernel program's settings were refused";
      else if (!owners_->tracksTcpEnds()) why = "the kernel keeps no TCP flow's connector";
      else records_ = std::make_unique<nolt_extension::KernelOwnerRecords>(owners_->ownerMaps());
    });
    netns_ = netns;
    if (!why.empty()) return why;
    if (options_.untracked)
      for (const char* tool : {"iptables", "ip6tables"}) {
        const std::string mark = std::to_string(options_.allowMark) + "/" + std::to_string(options_.allowMark);
        // Replies find their socket's mark before connection tracking sees them.
        for (const std::vector<std::string>& rule :
             {std::vector<std::string>{tool, "-w", "-t", "raw", "-A", "OUTPUT", "-m", "mark", "--mark", mark, "-j",
                                       "CT", "--notrack"},
              std::vector<std::string>{tool, "-w", "-t", "raw", "-A", "PREROUTING", "-m", "socket", "--restore-skmark",
                                       "-m", "mark", "--mark", mark, "-j", "CT", "--notrack"}})
          if (!NetnsPair::exec(netns, rule))
            return std::string("the kernel refused the raw-table rules (") + tool + ")";
      }
    reader_ = std::thread([this] {
      tid_ = ::gettid();
      std::vector<std::uint8_t> buffer(nolt_extension::kHeadersDatagramBytes);
      while (!done_) {
        auto batch = queue_->receiveInto(buffer, options_.sleeps);
        if (!batch) break;
        // Between its own connects a reader must not keep a core from the others.
        if (batch->packets.empty() && !active_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (const auto& packet : batch->packets) {
          if (diag_ || records_) lookUp(packet);
          queue_->verdict(packet.packet_id, nolt_extension::Verdict::accept);
        }
      }
    });
    while (tid_ == 0) std::this_thread::yield();
    return std::nullopt;
  }
  ~InstantReader() {
    if (!netns_.empty()) NetnsPair::runIn(netns_, [&] { rules_.remove(); });
    done_ = true;
    if (reader_.joinable()) reader_.join();
  }
  pid_t tid() const { return tid_; }
  long found() const { return found_; }
  void setActive(bool active) { active_ = active; }

 private:
  void lookUp(const nolt_extension::QueuedPacket& packet) {
    const auto headers = nolt_extension::parsePacketHeaders(packet.payload);
    const auto key =
        headers ? nolt_extension::flowKeyOf(*headers, packet.hook == nolt_extension::kHookLocalIn) : std::nullopt;
    if (!key) return;
    if (records_ ? records_->takeTcpOwner(key->local.address, key->local.port, key->remote.address, key->remote.port)
                       .has_value()
                 : diag_->find(*key).has_value())
      ++found_;
  }

  Options options_;
  std::string kernelCgroup_;
  nolt_extension::NetfilterRules rules_;
  std::unique_ptr<nolt_extension::NfQueue> queue_;
  std::unique_ptr<nolt_extension::SocketDiag> diag_;
  std::unique_ptr<nolt_extension::KernelVerdicts> owners_;
  // Reads owners_'s maps: goes first.
  std::unique_ptr<nolt_extension::KernelOwnerRecords> records_;
  std::atomic<long> found_{0};
  std::string netns_;
  std::atomic<bool> done_{false};
  std::atomic<bool> active_{false};
  std::atomic<pid_t> tid_{0};
  std::thread reader_;
};

nolt_platform::CommandResult InstantReader::runVariant(const Options& options, const nolt_platform::CommandSpec& spec) {
  nolt_platform::CommandSpec cut = spec;
  if (!options.refusals) {
    const auto begin = cut.input.find("*filter\n");
    if (begin != std::string::npos) {
      const auto end = cut.input.find("COMMIT\n", begin);
      cut.input.erase(begin, end == std::string::npos ? std::string::npos : end + 7 - begin);
    }
  }
  if (!options.socketTest || options.datagramsFirst || options.markless) {
    std::istringstream lines(cut.input);
    std::vector<std::string> kept;
    for (std::string line; std::getline(lines, line);)
      if (options.socketTest || line.find(" -m socket") == std::string::npos) kept.push_back(line);
    // The TCP segments' return, then the datagrams': swapped.
    for (std::size_t i = 0; options.datagramsFirst && i + 1 < kept.size(); ++i)
      if (kept[i].find(" -p tcp -m tcp ! --sport 53 ! --syn -j RETURN") != std::string::npos &&
          kept[i + 1].find(" -p udp -m udp ! --sport 53") != std::string::npos) {
        std::swap(kept[i], kept[i + 1]);
        break;
      }
    for (auto& line : kept)
      if (options.markless && line.find(" -p udp -m udp ! --sport 53") != std::string::npos) {
        const auto at = line.find(" -m mark ! --mark ");
        if (at != std::string::npos) line.erase(at, line.find(" -m bpf", at) - at);
      }
    cut.input.clear();
    for (const auto& line : kept) cut.input += line + "\n";
  }
  if (options.legacy) {
    // iptables, ip6tables and their restore tools have a legacy twin each.
    const auto dash = cut.executable.find("-restore");
    cut.executable =
        dash == std::string::npos ? cut.executable + "-legacy" : cut.executable.substr(0, dash) + "-legacy-restore";
  }
  return nolt_platform::runCommand(cut);
}

// The kernel program and a reader of its flow buffer that does nothing else
// (the ring bound).
class RingReader {
 public:
  RingReader() = default;
  RingReader(const RingReader&) = delete;
  RingReader& operator=(const RingReader&) = delete;
  ~RingReader() {
    done_ = true;
    if (reader_.joinable()) reader_.join();
  }
  // Attaches to `cgroup`, judging the sockets of `netns` alone, with `client` allowed; returns why not.
  std::optional<std::string> start(const std::string& cgroup, const std::string& netns, const std::string& client) {
    std::optional<std::uint64_t> cookie;
    NetnsPair::runIn(netns, [&] { cookie = nolt_extension::KernelVerdicts::currentNetnsCookie(); });
    if (!cookie) return std::string("the kernel does not name the client's namespace");
    auto attached = nolt_extension::KernelVerdicts::attach(cgroup, nolt_extension::kAllowMarkBit, *cookie);
    if (!attached) return "the kernel refused the filter program: " + attached.error();
    verdicts_ = std::move(*attached);
    const auto file = nolt_extension::KernelVerdicts::executableAt(client);
    if (!file) return "cannot read " + client;
    if (verdicts_->replace({{*file, nolt_extension::KernelVerdict::allow}}) != 1)
      return std::string("the kernel took no verdict for the client");
    if (!verdicts_->setReporting(false)) return std::string("the kernel program's settings were refused");
    reader_ = std::thread([this] {
      tid_ = ::gettid();
      const std::function<void(const nolt_extension::KernelFlow&)> sink = [this](const nolt_extension::KernelFlow&) {
        ++read_;
      };
      pollfd p{verdicts_->waitFd(), POLLIN, 0};
      while (!done_) {
        const auto read = verdicts_->poll(0, sink);
        if (!read) break;
        if (*read > 0) std::this_thread::sleep_for(nolt_extension::kKernelReadGather);
        else ::poll(&p, 1, 50);
      }
    });
    while (tid_ == 0) std::this_thread::yield();
    return std::nullopt;
  }
  pid_t tid() const { return tid_; }
  long read() const { return read_; }

 private:
  std::unique_ptr<nolt_extension::KernelVerdicts> verdicts_;
  std::atomic<long> read_{0};
  std::atomic<bool> done_{false};
  std::atomic<pid_t> tid_{0};
  std::thread reader_;
};

enum Setup {
  kNone,
  kInstant,
  kKernel,
  kQueue,
  kMarked,
  kLookup,
  kSleeping,
  kUntracked,
  kBare,
  kRing,
  kNamed,
  kOwned,
  kStateless,
  kFloor,
  kUnrefused,
  kBareSkb,
  kBareSock,
  kBareOps,
  kUndefragged,
  kUdpFirst,
  kMarkless,
  kLegacy,
  kSetups
};
constexpr std::array<const char*, kSetups> kSetupNames{
    "none",     "instant", "kernel",      "queue",    "marked",    "lookup", "sleeping",  "untracked",
    "bare",     "ring",    "named",       "owned",    "stateless", "floor",  "unrefused", "bareskb",
    "baresock", "bareops", "undefragged", "udpfirst", "markless",  "legacy"};
// The bounds measure connects only: a first flow tells nothing of them.
constexpr bool isBound(int s) {
  return s == kMarked || s == kLookup || s == kSleeping || s == kUntracked || s == kBare || s == kRing || s == kNamed ||
         s == kOwned || s == kStateless || s == kFloor || s == kUnrefused || s == kBareSkb || s == kBareSock ||
         s == kBareOps || s == kUndefragged || s == kUdpFirst || s == kMarkless || s == kLegacy;
}
// The bounds whose reader sleeps until there is work: their CPU says what it cost.
constexpr bool sleepingBound(int s) { return s == kSleeping || s == kRing || s == kNamed || s == kOwned; }

// The setups DAEMON_BENCH_SETUPS names, or all.
std::array<bool, kSetups> chosenSetups() {
  std::array<bool, kSetups> chosen{};
  const char* names = std::getenv("DAEMON_BENCH_SETUPS");
  for (int s = 0; s < kSetups; ++s) {
    const std::string list = names ? "," + std::string(names) + "," : "";
    chosen[s] = !names || list.find("," + std::string(kSetupNames[s]) + ",") != std::string::npos;
  }
  return chosen;
}
// The setups the bulk streams run in: the queue readers' bounds are bounds of
// a flow's first packets, which a stream has few of.
constexpr bool streams(int s) {
  return s == kNone || s == kKernel || s == kQueue || s == kMarked || s == kUntracked || s == kBare ||
         s == kStateless || s == kFloor || s == kUnrefused || s == kBareSkb || s == kUndefragged || s == kUdpFirst ||
         s == kMarkless || s == kLegacy;
}
constexpr bool isDaemon(int s) { return s == kKernel || s == kQueue; }

// The bulk streams' kinds, the way from the client first.
struct StreamKind {
  const char* name;
  bool datagrams, incoming;
  long long bytes;
  std::size_t index;
};
constexpr StreamKind kStreamKinds[] = {{"tcp", false, false, kStreamBytes, 0},
                                       {"udp", true, false, kDatagramStreamBytes, 1},
                                       {"tcp_in", false, true, kInStreamBytes, 2},
                                       {"udp_in", true, true, kInDatagramStreamBytes, 3}};
// The kinds DAEMON_BENCH_STREAMS names ("udp,udp_in"), or all.
std::array<bool, std::size(kStreamKinds)> chosenStreams() {
  std::array<bool, std::size(kStreamKinds)> chosen{};
  const char* names = std::getenv("DAEMON_BENCH_STREAMS");
  for (const auto& kind : kStreamKinds)
    chosen[kind.index] =
        !names || ("," + std::string(names) + ",").find("," + std::string(kind.name) + ",") != std::string::npos;
  return chosen;
}

// One bulk stream's figures, one entry a round.
struct StreamFigures {
  std::vector<double> gibPerSecond;
  // CPU in milliseconds per GiB that reached the sink.
  std::vector<double> daemonMs, clientMs, serverMs, programsMs;
  // The client's and the server's together: both ends of the stream, whose
  // CPU a loaded machine moves less than its rate.
  std::vector<double> endsMs;
  std::vector<double> lost;  // datagrams only: the share sent that never arrived
  // Both ends' CPU in the streams the programs' time comes from, which run
  // with the run-time statistics on: their clock reads are no part of the rates.
  std::vector<double> programsEndsMs;
};

struct Measured {
  double ns = 0;
  long slow = 0;
  std::uint64_t cpuNs = 0;                           // daemons and the instant reader only
  std::vector<double> perSecond;                     // one a round
  std::vector<double> cpuNsPerConnect;               // one a round
  std::vector<double> programsNsPerConnect;          // one a round, daemons only
  long programConnects = 0;                          // made for the programs' figures
  std::vector<double> clientNsPerConnect;            // one a round
  std::map<std::string, std::uint64_t> programsNs;   // over all rounds, by program
  std::map<std::string, std::uint64_t> programRuns;  // over all rounds, by program
  std::map<std::string, std::uint64_t> threadNs;     // over all rounds, a daemon's by thread name
  std::vector<double> firstFlowNs, firstConnectNs, firstFlowCpuNs;
  StreamFigures tcp, udp;      // from the client
  StreamFigures tcpIn, udpIn;  // to it
};

struct SetupRun {
  std::optional<NetnsPair> netns;
  std::unique_ptr<Server> server;
  std::unique_ptr<StreamSink> sink;
  std::unique_ptr<StreamSource> source;
  ClientPlace place;
  std::set<pid_t> threads;  // the daemon's or the reader's
  DaemonPrograms programs;  // the daemon's
  Measured measured;
};

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::nth_element(values.begin(), values.begin() + static_cast<long>(values.size() / 2), values.end());
  return values[values.size() / 2];
}

void BM_NewConnectionsSideBySide(benchmark::State& state) {
  if (::geteuid() != 0) return state.SkipWithError("needs root for namespaces, the packet queue and a cgroup");
  std::string why;
  // Each daemon's program on a cgroup of its own, which only its clients join.
  const auto cgroup = SceneCgroup::make("bench", why);
  if (!cgroup) return state.SkipWithError(why.c_str());
  const auto queueCgroup = SceneCgroup::make("benchq", why);
  if (!queueCgroup) return state.SkipWithError(why.c_str());
  const auto bareCgroup = SceneCgroup::make("benchb", why);
  if (!bareCgroup) return state.SkipWithError(why.c_str());
  const auto ringCgroup = SceneCgroup::make("benchr", why);
  if (!ringCgroup) return state.SkipWithError(why.c_str());
  const auto ownedCgroup = SceneCgroup::make("bencho", why);
  if (!ownedCgroup) return state.SkipWithError(why.c_str());
  const auto floorCgroup = SceneCgroup::make("benchf", why);
  if (!floorCgroup) return state.SkipWithError(why.c_str());
  // Bare programs at one group of hooks each.
  const std::pair<Setup, unsigned> bareGroups[] = {{kBareSkb, BarePrograms::kPacketHooks},
                                                   {kBareSock, BarePrograms::kSocketHooks},
                                                   {kBareOps, BarePrograms::kSockOpsHook}};
  std::map<Setup, std::unique_ptr<SceneCgroup>> groupCgroups;
  for (const auto& [s, hooks] : bareGroups) {
    groupCgroups[s] = SceneCgroup::make(std::string("bench") + kSetupNames[s], why);
    if (!groupCgroups[s]) return state.SkipWithError(why.c_str());
  }
  // Programs on the hierarchy's root (another daemon's, a soak's) run for
  // every setup's packets, none's too: said beside the figures.
  int rootPrograms = hookPrograms(cgroup->hierarchy(), BPF_CGROUP_INET_EGRESS);
  const std::array<bool, kSetups> chosen = chosenSetups();
  const auto streamChosen = chosenStreams();
  // Streams alone: no connect is measured, so the rounds are the streams'.
  const bool streamsOnly = std::getenv("DAEMON_BENCH_STREAMS") != nullptr;
  // Before the daemons load their programs, so that every run of them counts.
  BpfRunTimeStats bpfStats;
  nolt_platform::ipc::testing::TempPrefix prefix;
  const std::string packageDb = prefix.path() + "/dpkg";
  std::filesystem::create_directories(packageDb + "/info");
  std::array<SetupRun, kSetups> setups;
  for (int s = 0; s < kSetups; ++s) {
    auto& run = setups[s];
    run.netns = NetnsPair::make(std::string("sb") + kSetupNames[s], why);
    if (!run.netns) return state.SkipWithError(why.c_str());
    run.server = std::make_unique<Server>(run.netns->server());
    if (streams(s)) {
      run.sink = std::make_unique<StreamSink>(run.netns->server(), kSetupNames[s]);
      run.source = std::make_unique<StreamSource>(run.netns->server(), kSetupNames[s]);
    }
    run.place.netns = "/run/netns/" + run.netns->client();
    const char* name = s == kKernel  ? kKnownClient
                       : s == kQueue ? kScopedClient
                       : s == kRing  ? "bin/ring-client"
                       : s == kOwned ? "bin/owned-client"
                                     : nullptr;
    // Each its own name, for a profile of one setup's client.
    run.place.program =
        prefix.install(NOLT_BENCH_CONNECT_CLIENT, name ? name : "bin/" + std::string(kSetupNames[s]) + "-client");
  }
  setups[kKernel].place.cgroupProcs = cgroup->path() + "/cgroup.procs";
  setups[kQueue].place.cgroupProcs = queueCgroup->path() + "/cgroup.procs";
  setups[kBare].place.cgroupProcs = bareCgroup->path() + "/cgroup.procs";
  setups[kRing].place.cgroupProcs = ringCgroup->path() + "/cgroup.procs";
  setups[kOwned].place.cgroupProcs = ownedCgroup->path() + "/cgroup.procs";
  setups[kFloor].place.cgroupProcs = floorCgroup->path() + "/cgroup.procs";
  BarePrograms bare;
  if (auto refused = bare.attach(bareCgroup->path())) return state.SkipWithError(refused->c_str());
  setups[kBare].programs.adopt(bare.ids());
  BarePrograms floorPrograms;
  if (auto refused = floorPrograms.attach(floorCgroup->path())) return state.SkipWithError(refused->c_str());
  std::array<BarePrograms, std::size(bareGroups)> groupPrograms;
  for (std::size_t g = 0; g < std::size(bareGroups); ++g) {
    const auto [s, hooks] = bareGroups[g];
    const std::string& path = groupCgroups[s]->path();
    setups[s].place.cgroupProcs = path + "/cgroup.procs";
    if (auto refused = groupPrograms[g].attach(path, hooks)) return state.SkipWithError(refused->c_str());
  }
  BareRingPost ringPost;
  if (auto refused = ringPost.attach(bareCgroup->path())) return state.SkipWithError(refused->c_str());
  DaemonPrograms ringPostProgram;
  ringPostProgram.adopt(ringPost.ids());
  std::vector<double> ringPostNsPerConnect;  // one a round
  setups[kMarked].place.mark = nolt_extension::kAllowMarkBit;
  setups[kUntracked].place.mark = nolt_extension::kAllowMarkBit;
  setups[kStateless].place.mark = nolt_extension::kAllowMarkBit;
  setups[kFloor].place.mark = nolt_extension::kAllowMarkBit;
  setups[kUnrefused].place.mark = nolt_extension::kAllowMarkBit;
  setups[kUndefragged].place.mark = nolt_extension::kAllowMarkBit;
  setups[kUdpFirst].place.mark = nolt_extension::kAllowMarkBit;
  setups[kMarkless].place.mark = nolt_extension::kAllowMarkBit;
  setups[kLegacy].place.mark = nolt_extension::kAllowMarkBit;

  InstantReader instant;
  InstantReader marked({kMarkedQueue, nolt_extension::kAllowMarkBit, false});
  InstantReader lookup({kLookupQueue, 0, true});
  InstantReader sleeping({kSleepingQueue, 0, false, true});
  InstantReader untracked({kUntrackedQueue, nolt_extension::kAllowMarkBit, false, false, true});
  InstantReader named({kNamedQueue, 0, true, true});
  InstantReader owned({kOwnedQueue, 0, false, true}, ownedCgroup->path());
  // Nothing of a marked client reaches their queues: their readers sleep.
  InstantReader stateless({kStatelessQueue, nolt_extension::kAllowMarkBit, false, true, false, true});
  InstantReader floor({kFloorQueue, nolt_extension::kAllowMarkBit, false, true, false, true});
  InstantReader unrefused({kUnrefusedQueue, nolt_extension::kAllowMarkBit, false, true, false, true, false});
  InstantReader undefragged({kUndefraggedQueue, nolt_extension::kAllowMarkBit, false, true, false, true, true, false});
  InstantReader udpFirst({kUdpFirstQueue, nolt_extension::kAllowMarkBit, false, true, false, true, true, true, true});
  InstantReader markless(
      {kMarklessQueue, nolt_extension::kAllowMarkBit, false, true, false, true, true, true, false, true});
  InstantReader legacy(
      {kLegacyQueue, nolt_extension::kAllowMarkBit, false, true, false, true, true, true, false, false, true});
  std::array<InstantReader*, kSetups> readers{};
  readers[kInstant] = &instant;
  readers[kMarked] = &marked;
  readers[kLookup] = &lookup;
  readers[kSleeping] = &sleeping;
  readers[kUntracked] = &untracked;
  readers[kNamed] = &named;
  readers[kOwned] = &owned;
  readers[kStateless] = &stateless;
  readers[kFloor] = &floor;
  readers[kUnrefused] = &unrefused;
  readers[kUndefragged] = &undefragged;
  readers[kUdpFirst] = &udpFirst;
  readers[kMarkless] = &markless;
  readers[kLegacy] = &legacy;
  for (int s = 0; s < kSetups; ++s) {
    if (!readers[s]) continue;
    if (auto refused = readers[s]->start(setups[s].netns->client())) return state.SkipWithError(refused->c_str());
    setups[s].threads = {readers[s]->tid()};
  }
  RingReader ring;
  if (auto refused = ring.start(ringCgroup->path(), setups[kRing].netns->client(), setups[kRing].place.program))
    return state.SkipWithError(("ring: " + *refused).c_str());
  setups[kRing].threads = {ring.tid()};
  // Every thread so far is the benchmark's own; each daemon's are those it started.
  std::set<pid_t> own = threadsNow();
  for (const InstantReader* r : readers)
    if (r) own.erase(r->tid());
  own.erase(ring.tid());
  const std::string policy = policyOf1024Rules(prefix.path());
  std::array<std::unique_ptr<Daemon>, kSetups> daemons;
  for (const Setup s : {kKernel, kQueue}) {
    nolt_extension::NetfilterHostConfig config;
    config.netns_path = setups[s].place.netns;
    config.queue = s == kKernel ? kKernelQueue : kQueueQueue;
    config.kernel_cgroup = (s == kKernel ? cgroup : queueCgroup)->path();
    const std::set<pid_t> before = threadsNow();
    const std::set<std::uint32_t> programsBefore = heldBpfPrograms();
    daemons[s] = std::make_unique<Daemon>(packageDb, config);
    if (auto refused = daemons[s]->start(policy)) return state.SkipWithError(refused->c_str());
    for (const pid_t tid : threadsNow())
      if (!before.contains(tid)) setups[s].threads.insert(tid);
    std::set<std::uint32_t> loaded;
    for (const std::uint32_t id : heldBpfPrograms())
      if (!programsBefore.contains(id)) loaded.insert(id);
    setups[s].programs.adopt(loaded);
  }
  // A daemon's CPU: its threads, and any started since that are not the other's.
  const auto cpuOf = [&](int s) -> std::uint64_t {
    if (s == kNone || s == kBare || s == kBareSkb || s == kBareSock || s == kBareOps) return 0;
    if (readers[s]) return runNs(readers[s]->tid());
    if (s == kRing) return runNs(ring.tid());
    std::set<pid_t> excluded = own;
    for (const InstantReader* r : readers)
      if (r) excluded.insert(r->tid());
    excluded.insert(ring.tid());
    excluded.insert(setups[s == kKernel ? kQueue : kKernel].threads.begin(),
                    setups[s == kKernel ? kQueue : kKernel].threads.end());
    return runNsOfAllBut(excluded);
  };
  const std::string port = std::to_string(kPort);
  // One run of `count` connects, measured for `window`; false with `why` set when one failed.
  enum class Window { warmup, rates, programs };
  const auto repeat = [&](int s, int count, Window window) {
    auto& run = setups[s];
    std::this_thread::sleep_for(kSettle);
    const std::uint64_t cpuBefore = cpuOf(s);
    const auto threadsBefore = isDaemon(s) ? runNsByName(run.threads) : std::map<std::string, std::uint64_t>{};
    const auto programsBefore = run.programs.runNs();
    const auto runsBefore = run.programs.runs();
    const std::uint64_t ringPostBefore = ringPostProgram.totalNs();
    std::vector<std::string> args{"repeat", kServerAddress, port, std::to_string(count)};
    if (run.place.mark != 0) args.push_back(std::to_string(run.place.mark));
    if (readers[s]) readers[s]->setActive(true);
    std::uint64_t clientNs = 0;
    auto out = runClient(run.place, std::move(args), false, why, &clientNs);
    if (readers[s]) readers[s]->setActive(false);
    const std::uint64_t cpuAfter = cpuOf(s);
    const auto threadsAfter = isDaemon(s) ? runNsByName(run.threads) : std::map<std::string, std::uint64_t>{};
    const auto programsAfter = run.programs.runNs();
    const auto runsAfter = run.programs.runs();
    const std::uint64_t ringPostAfter = ringPostProgram.totalNs();
    if (!out || out->rfind("done ", 0) != 0) {
      why = std::string(kSetupNames[s]) + ": " + (out ? *out : why);
      return false;
    }
    if (window == Window::warmup) return true;
    if (window == Window::rates) {
      const double ns = std::stod(out->substr(5));
      run.measured.ns += ns;
      run.measured.slow += std::stol(out->substr(out->rfind(' ') + 1));
      run.measured.cpuNs += cpuAfter - cpuBefore;
      run.measured.perSecond.push_back(count / (ns / 1e9));
      run.measured.cpuNsPerConnect.push_back(static_cast<double>(cpuAfter - cpuBefore) / count);
      run.measured.clientNsPerConnect.push_back(static_cast<double>(clientNs) / count);
      for (const auto& [name, after] : threadsAfter) {
        const auto before = threadsBefore.find(name);
        run.measured.threadNs[name] += after - (before == threadsBefore.end() ? 0 : before->second);
      }
      return true;
    }
    run.measured.programConnects += count;
    std::uint64_t programsNs = 0;
    for (const auto& [name, after] : programsAfter) {
      const auto before = programsBefore.find(name);
      const std::uint64_t ran = after - (before == programsBefore.end() ? 0 : before->second);
      run.measured.programsNs[name] += ran;
      programsNs += ran;
    }
    for (const auto& [name, after] : runsAfter) {
      const auto before = runsBefore.find(name);
      run.measured.programRuns[name] += after - (before == runsBefore.end() ? 0 : before->second);
    }
    if (isDaemon(s) || s == kBare) run.measured.programsNsPerConnect.push_back(static_cast<double>(programsNs) / count);
    if (s == kBare) ringPostNsPerConnect.push_back(static_cast<double>(ringPostAfter - ringPostBefore) / count);
    return true;
  };
  const std::string streamPort = std::to_string(kStreamPort);
  const std::string sourcePort = std::to_string(kSourcePort);
  // One bulk stream, TCP or datagrams, of `bytes`, from the client or, `incoming`,
  // to it, measured for `window`; false with `why` set when it failed.
  const auto stream = [&](int s, bool datagrams, bool incoming, long long bytes, Window window) {
    if (!streams(s)) return true;
    auto& run = setups[s];
    bpfStats.set(window == Window::programs);
    const std::string what = std::string(kSetupNames[s]) + (datagrams ? " datagram stream" : " stream") +
                             (incoming ? " to the client: " : ": ");
    std::this_thread::sleep_for(kSettle);
    run.sink->reset();
    const pid_t server = incoming ? run.source->tid() : run.sink->tid();
    const std::uint64_t cpuBefore = cpuOf(s);
    const std::uint64_t serverBefore = runNs(server);
    const std::uint64_t programsBefore = run.programs.totalNs();
    std::uint64_t clientNs = 0;
    const char* mode = incoming ? (datagrams ? "receive" : "download") : (datagrams ? "datagrams" : "stream");
    std::vector<std::string> args{mode, kServerAddress, incoming ? sourcePort : streamPort, std::to_string(bytes)};
    if (run.place.mark != 0) args.push_back(std::to_string(run.place.mark));
    auto out = runClient(run.place, std::move(args), false, why, &clientNs);
    // The datagrams still on their way or in the sink's buffer.
    const auto drainEnd = std::chrono::steady_clock::now() + kStreamDrainLimit;
    while (datagrams && !incoming && std::chrono::steady_clock::now() < drainEnd &&
           monotonicNs() - run.sink->lastDatagramNs() < std::chrono::nanoseconds(kStreamQuiet).count())
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::uint64_t cpuAfter = cpuOf(s);
    const std::uint64_t serverAfter = runNs(server);
    const std::uint64_t programsAfter = run.programs.totalNs();
    const std::string expected =
        std::string(incoming ? (datagrams ? "received" : "downloaded") : (datagrams ? "sent" : "streamed")) + " ";
    if (!out || out->rfind(expected, 0) != 0) {
      why = what + (out ? *out : why);
      return false;
    }
    std::istringstream fields(out->substr(expected.size()));
    double ns = 0, counted = 0;
    fields >> ns >> counted;
    // Sending, the client counts datagrams; receiving, bytes.
    const double received =
        incoming ? counted : static_cast<double>(datagrams ? run.sink->udpBytes() : run.sink->tcpBytes());
    if (!datagrams && received != static_cast<double>(bytes)) {
      why = what + (incoming ? "the client read " : "the sink read ") +
            std::to_string(static_cast<long long>(received)) + " of " + std::to_string(bytes) + " bytes";
      return false;
    }
    if (received <= 0 || ns <= 0) {
      why = what + "no datagram arrived";
      return false;
    }
    if (window == Window::warmup) return true;
    StreamFigures& f = incoming ? (datagrams ? run.measured.udpIn : run.measured.tcpIn)
                                : (datagrams ? run.measured.udp : run.measured.tcp);
    const double gib = received / kGiB;
    if (window == Window::programs) {
      f.programsMs.push_back(static_cast<double>(programsAfter - programsBefore) / 1e6 / gib);
      f.programsEndsMs.push_back(static_cast<double>(clientNs + serverAfter - serverBefore) / 1e6 / gib);
      return true;
    }
    f.gibPerSecond.push_back(gib / (ns / 1e9));
    f.daemonMs.push_back(static_cast<double>(cpuAfter - cpuBefore) / 1e6 / gib);
    f.clientMs.push_back(static_cast<double>(clientNs) / 1e6 / gib);
    f.serverMs.push_back(static_cast<double>(serverAfter - serverBefore) / 1e6 / gib);
    f.endsMs.push_back(f.clientMs.back() + f.serverMs.back());
    if (datagrams) f.lost.push_back(1 - received / static_cast<double>(bytes));
    return true;
  };
  // Each setup's four streams, out and in, unmeasured.
  const auto warmStreams = [&](int s) {
    for (const auto& kind : kStreamKinds)
      if (streamChosen[kind.index] &&
          !stream(s, kind.datagrams, kind.incoming, std::min(kind.bytes, kWarmupStreamBytes), Window::warmup))
        return false;
    return true;
  };
  // A round's streams: each kind through every setup in turn, kStreamTurns
  // times, so that the streams a ratio pairs ran seconds apart, not the
  // minutes a round of connects takes, under nearly the same load.
  // Then, for the setups with programs to time, one more of a quarter the
  // size with the programs' run-time statistics on.
  const auto streamRound = [&](int round) {
    for (const auto& kind : kStreamKinds) {
      if (!streamChosen[kind.index]) continue;
      for (int turn = 0; turn < kStreamTurns; ++turn)
        for (int i = 0; i < kSetups; ++i) {
          const int s = (round + turn + i) % kSetups;
          if (chosen[s] && !stream(s, kind.datagrams, kind.incoming, kind.bytes, Window::rates)) return false;
        }
      for (int s = 0; s < kSetups; ++s)
        if (chosen[s] && setups[s].programs.size() != 0 &&
            !stream(s, kind.datagrams, kind.incoming, kind.bytes / 4, Window::programs))
          return false;
    }
    bpfStats.set(false);
    return true;
  };
  // First flows of new processes, one after another.
  const auto firstFlows = [&](int s, int count, bool measure) {
    if (isBound(s)) return true;
    auto& run = setups[s];
    for (int i = 0; i < count; ++i) {
      std::this_thread::sleep_for(kSettle);
      const std::uint64_t cpuBefore = cpuOf(s);
      if (readers[s]) readers[s]->setActive(true);
      auto out = runClient(run.place, {"once", kServerAddress, port, "0"}, true, why);
      if (readers[s]) readers[s]->setActive(false);
      const std::uint64_t cpuAfter = cpuOf(s);
      if (!out || out->rfind("connected ", 0) != 0) {
        why = std::string(kSetupNames[s]) + " first flow: " + (out ? *out : why);
        return false;
      }
      if (!measure) continue;
      std::istringstream fields(out->substr(10));
      double sinceExec = 0, connect = 0;
      fields >> sinceExec >> connect;
      run.measured.firstFlowNs.push_back(sinceExec);
      run.measured.firstConnectNs.push_back(connect);
      run.measured.firstFlowCpuNs.push_back(static_cast<double>(cpuAfter - cpuBefore));
    }
    return true;
  };

  const bool connectsOnly = std::getenv("DAEMON_BENCH_CONNECTS_ONLY") != nullptr;
  const int rounds = connectsOnly ? kConnectsOnlyRounds : streamsOnly ? kStreamsOnlyRounds : kRounds;
  const int perRound = connectsOnly ? kConnectsOnlyPerRound : kConnectsPerRound;
  const auto rest = [&](int s, bool warmup) {
    if (connectsOnly) return true;
    return warmup ? firstFlows(s, kWarmupFirstFlows, false) && warmStreams(s)
                  : firstFlows(s, kFirstFlowsPerRound, true);
  };
  // The rates with the programs' statistics off, then their time with them on.
  const auto connectsOf = [&](int s, int count, bool warmup) {
    bpfStats.set(false);
    if (!repeat(s, count, warmup ? Window::warmup : Window::rates)) return false;
    bpfStats.set(true);
    return setups[s].programs.size() == 0 || warmup || repeat(s, kProgramConnects, Window::programs);
  };
  for (auto _ : state) {
    for (int s = 0; s < kSetups; ++s) {
      if (!chosen[s]) continue;
      if (!connectsOf(s, kWarmupConnects, true) || !rest(s, true)) return state.SkipWithError(why.c_str());
    }
    for (int round = 0; round < rounds; ++round) {
      for (int i = 0; i < kSetups; ++i) {
        const int s = (round + i) % kSetups;
        if (!chosen[s] || streamsOnly) continue;
        if (!connectsOf(s, perRound, false) || !rest(s, false))
          return state.SkipWithError(("round " + std::to_string(round + 1) + ": " + why).c_str());
      }
      // After every setup's connects, which leave the programs' statistics on.
      if (!connectsOnly && !streamRound(round))
        return state.SkipWithError(("round " + std::to_string(round + 1) + ": " + why).c_str());
    }
  }
  rootPrograms = std::max(rootPrograms, hookPrograms(cgroup->hierarchy(), BPF_CGROUP_INET_EGRESS));
  const int hooked = connectHookPrograms(cgroup->path());
  const int queueHooked = connectHookPrograms(queueCgroup->path());
  // The queue setup measures the queue path only if the kernel's program ran
  // and let every flow go to the queue.
  const auto queueCounters = daemons[kQueue]->counters();
  daemons = {};
  if (chosen[kQueue] && !queueCounters.kernel_verdicts)
    return state.SkipWithError(("queue: the kernel refused its program: " + queueCounters.kernel_refusal).c_str());
  if (chosen[kQueue] &&
      (queueCounters.kernel_allowed != 0 || queueCounters.kernel_blocked != 0 || queueCounters.flows == 0))
    return state.SkipWithError(("queue: not every flow went through the queue (" +
                                std::to_string(queueCounters.kernel_allowed + queueCounters.kernel_blocked) +
                                " decided in the kernel, " + std::to_string(queueCounters.flows) + " in all)")
                                   .c_str());

  const double connects = static_cast<double>(rounds) * perRound;
  long slow = 0;
  for (int s = 0; s < kSetups; ++s) {
    if (!chosen[s]) continue;
    const Measured& m = setups[s].measured;
    const std::string name = kSetupNames[s];
    if (m.ns > 0) state.counters[name + "_per_s"] = connects / (m.ns / 1e9);
    state.counters[name + "_client_cpu_us_per_connect"] = median(m.clientNsPerConnect) / 1e3;
    if (!isBound(s) && !connectsOnly) {
      state.counters[name + "_first_flow_ms"] = median(m.firstFlowNs) / 1e6;
      state.counters[name + "_first_connect_ms"] = median(m.firstConnectNs) / 1e6;
    }
    // A bound's polling reader keeps its core busy whatever it does.
    if (s != kNone && (!isBound(s) || sleepingBound(s))) {
      state.counters[name + "_cpu_us_per_connect"] = median(m.cpuNsPerConnect) / 1e3;
      // Cores kept busy while connections stream.
      state.counters[name + "_cores"] = static_cast<double>(m.cpuNs) / m.ns;
    }
    // Each program's time and how often it ran: the bare ones' are the floor of each hook.
    if (isDaemon(s) || s == kBare) {
      const double made = static_cast<double>(std::max(m.programConnects, 1L));
      for (const auto& [program, ns] : m.programsNs)
        state.counters[name + "_program_" + program + "_us_per_connect"] = static_cast<double>(ns) / 1e3 / made;
      for (const auto& [program, runs] : m.programRuns)
        state.counters[name + "_program_" + program + "_runs_per_connect"] = static_cast<double>(runs) / made;
    }
    if (isDaemon(s)) {
      for (const auto& [thread, ns] : m.threadNs)
        state.counters[name + "_thread_" + thread + "_us_per_connect"] = static_cast<double>(ns) / 1e3 / connects;
      state.counters[name + "_first_flow_cpu_us"] = median(m.firstFlowCpuNs) / 1e3;
      state.counters[name + "_programs_us_per_connect"] = median(m.programsNsPerConnect) / 1e3;
      state.counters[name + "_programs_loaded"] = static_cast<double>(setups[s].programs.size());
    }
    // What the filter adds to it: the exec of a client of a large parent costs
    // the same with or without one.
    if (s != kNone && !isBound(s) && !connectsOnly)
      state.counters[name + "_first_flow_added_ms"] =
          (median(m.firstFlowNs) - median(setups[kNone].measured.firstFlowNs)) / 1e6;
    if (streams(s))
      for (const auto& [kind, f] : {std::pair<const char*, const StreamFigures&>{"_tcp", m.tcp},
                                    {"_udp", m.udp},
                                    {"_tcp_in", m.tcpIn},
                                    {"_udp_in", m.udpIn}}) {
        state.counters[name + kind + "_gib_per_s"] = median(f.gibPerSecond);
        state.counters[name + kind + "_client_cpu_ms_per_gib"] = median(f.clientMs);
        state.counters[name + kind + "_server_cpu_ms_per_gib"] = median(f.serverMs);
        state.counters[name + kind + "_ends_cpu_ms_per_gib"] = median(f.endsMs);
        if (isDaemon(s)) {
          state.counters[name + kind + "_daemon_cpu_ms_per_gib"] = median(f.daemonMs);
          // Whether the daemon sees each datagram or only a flow's first.
          if (!f.lost.empty())
            state.counters[name + kind + "_daemon_cpu_us_per_datagram"] =
                median(f.daemonMs) * 1e3 / (kGiB / static_cast<double>(kClientDatagramBytes));
          state.counters[name + kind + "_programs_ms_per_gib"] = median(f.programsMs);
        }
        if (s == kBare) state.counters[name + kind + "_programs_ms_per_gib"] = median(f.programsMs);
        // A datagram stream's programs by the datagram, each stream's kind
        // of packet: what one more test on the way costs is seen here.
        if ((isDaemon(s) || s == kBare) && !f.lost.empty())
          state.counters[name + kind + "_programs_ns_per_datagram"] =
              median(f.programsMs) * 1e6 / (kGiB / static_cast<double>(kClientDatagramBytes));
        if (!f.lost.empty()) state.counters[name + kind + "_lost"] = median(f.lost);
      }
    slow += m.slow;
  }
  const auto fixed = [](double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", v);
    return std::string(text);
  };
  // One setup's figure beside another's, round by round: the median, and the
  // rounds' range; for connects also over the whole run.
  const auto ratio = [&](const std::string& name, int s, int base, std::vector<double> Measured::*connectRates,
                         std::vector<double> StreamFigures::*streamRates = nullptr,
                         StreamFigures Measured::*kind = &Measured::tcp) {
    const Measured& m = setups[s].measured;
    const Measured& b = setups[base].measured;
    const auto& of = [&](const Measured& x) -> const std::vector<double>& {
      return connectRates ? x.*connectRates : (x.*kind).*streamRates;
    };
    std::vector<double> rounds;
    for (std::size_t r = 0; r < of(m).size() && r < of(b).size(); ++r) rounds.push_back(of(m)[r] / of(b)[r]);
    if (rounds.empty()) return 0.0;
    if (connectRates == &Measured::perSecond) state.counters[name] = b.ns / m.ns;
    state.counters[name + "_median"] = median(rounds);
    state.counters[name + "_min"] = *std::min_element(rounds.begin(), rounds.end());
    state.counters[name + "_max"] = *std::max_element(rounds.begin(), rounds.end());
    return median(rounds);
  };
  const auto connectRatio = [&](const std::string& name, int s, int base) {
    return ratio(name, s, base, &Measured::perSecond);
  };
  const auto streamRatio = [&](const std::string& name, int s, int base, StreamFigures Measured::*kind) {
    return ratio(name, s, base, nullptr, &StreamFigures::gibPerSecond, kind);
  };
  connectRatio("instant_ratio_vs_none", kInstant, kNone);
  const double decided = connectRatio("kernel_ratio_vs_none", kKernel, kNone);
  connectRatio("queue_ratio_vs_instant", kQueue, kInstant);
  const double markedBound = connectRatio("marked_ratio_vs_none", kMarked, kNone);
  connectRatio("lookup_ratio_vs_instant", kLookup, kInstant);
  connectRatio("kernel_ratio_vs_marked", kKernel, kMarked);
  const double queuedVsLookup = connectRatio("queue_ratio_vs_lookup", kQueue, kLookup);
  connectRatio("sleeping_ratio_vs_instant", kSleeping, kInstant);
  connectRatio("named_ratio_vs_sleeping", kNamed, kSleeping);
  const double queuedVsNamed = connectRatio("queue_ratio_vs_named", kQueue, kNamed);
  const double queued = connectRatio("queue_ratio_vs_sleeping", kQueue, kSleeping);
  const double untrackedBound = connectRatio("untracked_ratio_vs_none", kUntracked, kNone);
  connectRatio("bare_ratio_vs_none", kBare, kNone);
  const double statelessBound = connectRatio("stateless_ratio_vs_none", kStateless, kNone);
  const double floorBound = connectRatio("floor_ratio_vs_none", kFloor, kNone);
  const double kernelVsFloor = connectRatio("kernel_ratio_vs_floor", kKernel, kFloor);
  const double unrefusedBound = connectRatio("unrefused_ratio_vs_none", kUnrefused, kNone);
  for (const Setup s : {kBareSkb, kBareSock, kBareOps})
    connectRatio(std::string(kSetupNames[s]) + "_ratio_vs_none", s, kNone);
  // The same round by round in the client's CPU, which a loaded machine moves less.
  const auto clientCpuRatio = [&](const std::string& name, int s, int base) {
    return ratio(name, base, s, &Measured::clientNsPerConnect);
  };
  const double decidedByCpu = clientCpuRatio("kernel_client_cpu_ratio_vs_none", kKernel, kNone);
  const double statelessByCpu = clientCpuRatio("stateless_client_cpu_ratio_vs_none", kStateless, kNone);
  const double floorByCpu = clientCpuRatio("floor_client_cpu_ratio_vs_none", kFloor, kNone);
  const double kernelVsFloorByCpu = clientCpuRatio("kernel_client_cpu_ratio_vs_floor", kKernel, kFloor);
  const double unrefusedByCpu = clientCpuRatio("unrefused_client_cpu_ratio_vs_none", kUnrefused, kNone);
  // What each piece of the floor adds to the client's CPU per connect.
  std::string pieces;
  // Round by round, as the load drifts less within a round than across them.
  const auto added = [&](const char* piece, int s, int base) {
    const auto& a = setups[s].measured.clientNsPerConnect;
    const auto& b = setups[base].measured.clientNsPerConnect;
    std::vector<double> rounds;
    for (std::size_t r = 0; r < a.size() && r < b.size(); ++r) rounds.push_back(a[r] - b[r]);
    const double us = median(rounds) / 1e3;
    state.counters[std::string(piece) + "_client_cpu_us_per_connect_added"] = us;
    pieces += std::string(pieces.empty() ? "" : ", ") + piece + " " + fixed(us);
  };
  added("raw_mangle_rules", kUnrefused, kNone);
  added("refusal_rules", kStateless, kUnrefused);
  added("bare_programs", kFloor, kStateless);
  for (const Setup s : {kBare, kBareSkb, kBareSock, kBareOps}) added(kSetupNames[s], s, kNone);
  const double bareProgramsUs = median(setups[kBare].measured.programsNsPerConnect) / 1e3;
  state.counters["bare_programs_us_per_connect"] = bareProgramsUs;
  const double ringPostUs = median(ringPostNsPerConnect) / 1e3;
  state.counters["bare_ring_post_us_per_connect"] = ringPostUs;
  // Each stream's name, the way from the client first.
  const std::pair<const char*, StreamFigures Measured::*> streamKinds[] = {
      {"tcp", &Measured::tcp}, {"udp", &Measured::udp}, {"tcp_in", &Measured::tcpIn}, {"udp_in", &Measured::udpIn}};
  std::map<std::string, double> bulk;
  for (const auto& [kind, figures] : streamKinds) {
    for (int s = 0; s < kSetups; ++s) {
      if (s == kNone || !streams(s)) continue;
      const std::string name = std::string(kSetupNames[s]) + "_" + kind + "_ratio_vs_none";
      bulk[name] = streamRatio(name, s, kNone, figures);
    }
    const std::string name = std::string("kernel_") + kind + "_ratio_vs_floor";
    bulk[name] = streamRatio(name, kKernel, kFloor, figures);
    // The same by the CPU both ends spent per GiB, none's over the setup's.
    for (int s = 0; s < kSetups; ++s) {
      if (s == kNone || !streams(s)) continue;
      const std::string byCpu = std::string(kSetupNames[s]) + "_" + kind + "_cpu_ratio_vs_none";
      bulk[byCpu] = ratio(byCpu, kNone, s, nullptr, &StreamFigures::endsMs, figures);
    }
    const std::string byCpu = std::string("kernel_") + kind + "_cpu_ratio_vs_floor";
    bulk[byCpu] = ratio(byCpu, kFloor, kKernel, nullptr, &StreamFigures::endsMs, figures);
    // What of the stream's own CPU the daemon and its programs took, or the
    // bare programs: each part over both ends' CPU in the same streams, so
    // load moves it least.
    for (const Setup s : {kKernel, kQueue, kBare}) {
      const StreamFigures& f = setups[s].measured.*figures;
      std::vector<double> shares;
      for (std::size_t r = 0; r < f.endsMs.size() && r < f.programsEndsMs.size(); ++r)
        if (f.endsMs[r] > 0 && f.programsEndsMs[r] > 0)
          shares.push_back(f.programsMs[r] / f.programsEndsMs[r] + (isDaemon(s) ? f.daemonMs[r] / f.endsMs[r] : 0));
      const std::string share = std::string(kSetupNames[s]) + "_" + kind + "_own_cpu_share";
      if (!shares.empty()) state.counters[share] = bulk[share] = median(shares);
    }
  }
  const auto& kernelM = setups[kKernel].measured;
  const auto& queueM = setups[kQueue].measured;
  const double queueBeyondSleeping =
      (median(queueM.cpuNsPerConnect) - median(setups[kSleeping].measured.cpuNsPerConnect)) / 1e3;
  state.counters["queue_cpu_us_beyond_sleeping"] = queueBeyondSleeping;
  const double ownedBeyondSleeping =
      (median(setups[kOwned].measured.cpuNsPerConnect) - median(setups[kSleeping].measured.cpuNsPerConnect)) / 1e3;
  state.counters["owned_cpu_us_beyond_sleeping"] = ownedBeyondSleeping;
  state.counters["queue_cpu_us_beyond_owned"] =
      (median(queueM.cpuNsPerConnect) - median(setups[kOwned].measured.cpuNsPerConnect)) / 1e3;
  const double queuedVsOwned = connectRatio("queue_ratio_vs_owned", kQueue, kOwned);
  connectRatio("owned_ratio_vs_sleeping", kOwned, kSleeping);
  // Each lookup should have found its socket; far fewer says the bound measured nothing.
  state.counters["lookup_found"] = static_cast<double>(lookup.found());
  state.counters["ring_read"] = static_cast<double>(ring.read());
  state.counters["named_found"] = static_cast<double>(named.found());
  state.counters["owned_found"] = static_cast<double>(owned.found());
  // Whether the kernel verdicts were on at all: programs on the cgroup's connect hook.
  state.counters["kernel_hook_programs"] = hooked;
  state.counters["queue_hook_programs"] = queueHooked;
  state.counters["resent"] = static_cast<double>(slow);
  state.counters["root_cgroup_egress_programs"] = rootPrograms;

  // The goals beside what was measured, and the bounds that say why where one is missed.
  const auto line = [](const char* what, double value, const char* goal, bool met, const std::string& bound = {}) {
    std::fprintf(stderr, "  %-44s %9.3f  %-8s %-4s %s\n", what, value, goal, met ? "met" : "NOT", bound.c_str());
  };
  if (rootPrograms != 0)
    std::fprintf(stderr,
                 "note: %d egress programs on the cgroup root ran for every setup, none too (another daemon's?)\n",
                 rootPrograms);
  std::fprintf(stderr, "goals, medians over %d rounds (figure, goal, met, bound measured beside it):\n", rounds);
  line("decided connects / none", decided, ">= 0.95", decided >= 0.95,
       "marked/none " + fixed(markedBound) + ", untracked/none " + fixed(untrackedBound) + ", unrefused/none " +
           fixed(unrefusedBound) + ", stateless/none " + fixed(statelessBound) + ", floor/none " + fixed(floorBound) +
           ", kernel/floor " + fixed(kernelVsFloor));
  line("  the same by the client's CPU per connect", decidedByCpu, ">= 0.95", decidedByCpu >= 0.95,
       "unrefused/none " + fixed(unrefusedByCpu) + ", stateless/none " + fixed(statelessByCpu) + ", floor/none " +
           fixed(floorByCpu) + ", kernel/floor " + fixed(kernelVsFloorByCpu));
  std::fprintf(stderr, "    the client's CPU per connect added (us): %s\n", pieces.c_str());
  const double kernelCpu = median(kernelM.cpuNsPerConnect) / 1e3;
  line("daemon CPU per decided connect (us)", kernelCpu, "< 5", kernelCpu < 5,
       "ring " + fixed(median(setups[kRing].measured.cpuNsPerConnect) / 1e3));
  const double kernelPrograms = median(kernelM.programsNsPerConnect) / 1e3;
  std::string perProgram;
  for (const auto& [program, ns] : kernelM.programsNs)
    if (ns != 0)
      perProgram += program + " " +
                    fixed(static_cast<double>(ns) / 1e3 / static_cast<double>(std::max(kernelM.programConnects, 1L))) +
                    " ";
  line("programs per decided connect (us)", kernelPrograms, "<= 3", kernelPrograms <= 3,
       "bare " + fixed(bareProgramsUs) + " + ring post " + fixed(ringPostUs) + "; " + perProgram);
  line("queued connects / sleeping", queued, ">= 0.85", queued >= 0.85,
       "queue/lookup " + fixed(queuedVsLookup) + ", queue/named " + fixed(queuedVsNamed) + ", queue/owned " +
           fixed(queuedVsOwned));
  line("queue CPU per flow beyond sleeping (us)", queueBeyondSleeping, "<= 10", queueBeyondSleeping <= 10,
       "queue " + fixed(median(queueM.cpuNsPerConnect) / 1e3) + ", sleeping " +
           fixed(median(setups[kSleeping].measured.cpuNsPerConnect) / 1e3) + ", named " +
           fixed(median(setups[kNamed].measured.cpuNsPerConnect) / 1e3) + ", owned " +
           fixed(median(setups[kOwned].measured.cpuNsPerConnect) / 1e3) + " (beyond sleeping " +
           fixed(ownedBeyondSleeping) + ")");
  std::string byThread;
  for (const auto& [thread, ns] : queueM.threadNs)
    if (ns != 0) byThread += thread + " " + fixed(static_cast<double>(ns) / 1e3 / connects) + " ";
  std::fprintf(stderr, "    the queue daemon's CPU per flow by thread (us): %s\n", byThread.c_str());
  for (const auto& [kind, figures] : streamKinds)
    for (const char* path : {"kernel", "queue"}) {
      const std::string name = std::string(path) + "_" + kind + "_ratio_vs_none";
      line((std::string(path) + " " + kind + " stream / none").c_str(), bulk[name], ">= 0.97", bulk[name] >= 0.97,
           std::string("marked/none ") + fixed(bulk[std::string("marked_") + kind + "_ratio_vs_none"]) +
               ", untracked/none " + fixed(bulk[std::string("untracked_") + kind + "_ratio_vs_none"]) + ", bare/none " +
               fixed(bulk[std::string("bare_") + kind + "_ratio_vs_none"]) + ", stateless/none " +
               fixed(bulk[std::string("stateless_") + kind + "_ratio_vs_none"]) + ", floor/none " +
               fixed(bulk[std::string("floor_") + kind + "_ratio_vs_none"]) + ", kernel/floor " +
               fixed(bulk[std::string("kernel_") + kind + "_ratio_vs_floor"]));
      const auto of = [&](const char* figure) {
        return fixed(bulk[std::string(figure) + "_" + kind + "_cpu_ratio_vs_none"]);
      };
      const double byCpu = bulk[std::string(path) + "_" + kind + "_cpu_ratio_vs_none"];
      line("  the same by both ends' CPU per GiB", byCpu, ">= 0.97", byCpu >= 0.97,
           std::string("bare/none ") + of("bare") + ", stateless/none " + of("stateless") + ", floor/none " +
               of("floor") + ", kernel/floor " + fixed(bulk[std::string("kernel_") + kind + "_cpu_ratio_vs_floor"]) +
               "; " + path + "'s daemon and programs " +
               fixed(100 * bulk[std::string(path) + "_" + kind + "_own_cpu_share"]) + " % of it, bare programs " +
               fixed(100 * bulk[std::string("bare_") + kind + "_own_cpu_share"]) + " %");
    }
  // Each stream setup beside none: rate and both ends' CPU (median, rounds'
  // range), the client's and the server's CPU per GiB.
  for (const auto& k : kStreamKinds) {
    if (connectsOnly || !streamChosen[k.index]) continue;
    std::fprintf(stderr, "  %s streams by setup (rate / none, by CPU / none, client and server ms per GiB):\n", k.name);
    for (int s = 0; s < kSetups; ++s) {
      if (!chosen[s] || !streams(s)) continue;
      const StreamFigures& f = setups[s].measured.*(streamKinds[k.index].second);
      const std::string n = std::string(kSetupNames[s]) + "_" + k.name;
      const auto range = [&](const std::string& c) {
        return s == kNone ? std::string("-")
                          : fixed(state.counters[c + "_median"]) + " (" + fixed(state.counters[c + "_min"]) + "-" +
                                fixed(state.counters[c + "_max"]) + ")";
      };
      std::fprintf(stderr, "    %-12s %-22s %-22s %8.1f %8.1f\n", kSetupNames[s], range(n + "_ratio_vs_none").c_str(),
                   range(n + "_cpu_ratio_vs_none").c_str(), median(f.clientMs), median(f.serverMs));
    }
  }
  for (const Setup s : {kKernel, kQueue}) {
    if (connectsOnly || streamsOnly) break;
    const double added = state.counters[std::string(kSetupNames[s]) + "_first_flow_added_ms"];
    line((std::string(kSetupNames[s]) + " first flow added (ms)").c_str(), added, "< 1", added < 1);
  }
  std::fprintf(stderr, "  (idle: BM_IdleDaemon's cpu_percent, goal < 0.5)\n");
}
BENCHMARK(BM_NewConnectionsSideBySide)->Iterations(1)->Unit(benchmark::kSecond);

// Returns the user and system time of process `pid` (all its threads), in
// clock ticks, or -1.
long long cpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The name in parentheses may hold blanks; the fields count from after it.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  long long utime = -1, stime = -1;
  // Fields 3 to 13 come first; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return utime < 0 || stime < 0 ? -1 : utime + stime;
}

void BM_IdleDaemon(benchmark::State& state) {
  std::string why;
  auto scene = DaemonScene::make("didle", kPrograms, why);
  if (!scene) return state.SkipWithError(why.c_str());
  scene->writeConfig(scene->standardSettings());
  if (!scene->startAndWait()) return state.SkipWithError("the daemon did not start");
  std::this_thread::sleep_for(std::chrono::seconds(2));  // past its start
  for (auto _ : state) {
    const long long before = cpuTicks(scene->pid());
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(kIdleSeconds));
    const long long after = cpuTicks(scene->pid());
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (before < 0 || after < 0) return state.SkipWithError("cannot read /proc/PID/stat");
    const double cpu = static_cast<double>(after - before) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    state.counters["cpu_percent"] = cpu / wall * 100;
  }
}
BENCHMARK(BM_IdleDaemon)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
