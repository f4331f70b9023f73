#pragma once

// The Linux content-filter driver: new TCP and UDP flows and outgoing echo
// requests reach a netfilter queue, each is attributed to the processes
// holding its socket by a FlowAttribution (extension/attribution/: for an
// outbound TCP flow the kernel program's record by the flow's ends first;
// else socket diagnostics or the ping-socket tables, then the kernel
// program's record of who connected, then /proc),
// named from the DNS answers its user received, and judged by the
// FilterProvider; the verdict goes back to the kernel. The flow table is
// bounded and shared fairly among users (flow_table.h): it is never the way
// out of a block. Allowed flows that asked for reports are followed for their
// payload bytes and their end: where the kernel took the whole filter program,
// through its counts (datagram flows) and the TCP ends it posts, and no rule
// needs connection tracking; otherwise through connection tracking (byte
// counters of the packets, and their end). Netfilter sockets and rules
// live in the filter's network namespace; everything else stays where the
// daemon runs.
// Threads: the flow queue's reader pool (queue_reader_pool.h), whose readers
// run handleNewFlow() themselves; the DNS answers' reader
// (dns_answer_reader.h); the conntrack follower's two (conntrack_follower.h;
// only its ticker without connection tracking);
// and, where the kernel took the filter program, one sleeping on its buffer
// of decided flows. No reader polls: a stop wakes them all through one
// signal. The flows held and judged live in TrackedFlows (tracked_flows.h)
// under its own lock.
// FilterHost's methods are thread-safe. Lock order here: kernel_mutex_, then
// rules_mutex_ or sockets_mutex_; none of them is taken under the flows' lock.
// Flows decided in the kernel (an executable the policy allows or blocks
// outright) never reach the queue: each is read back at its first packet (an
// allowed one, marked so that the queue rule lets it pass) or refused call (a
// blocked one), handed to the provider like a queued flow, and the verdict
// it gets is applied to the flow already under way.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "extension/attribution/flow_attribution.h"
#include "extension/attribution/socket_diag.h"
#include "extension/netfilter/conntrack_follower.h"
#include "extension/netfilter/dns_answer_reader.h"
#include "extension/netfilter/filter_rules.h"
#include "extension/netfilter/flow_key.h"
#include "extension/netfilter/host_name_cache.h"
#include "extension/netfilter/queue_reader_pool.h"
#include "extension/netfilter/reader_wake.h"
#include "extension/netfilter/tcp_end_notices.h"
#include "extension/netfilter/tracked_flows.h"
#include "extension/netfilter/user_shares.h"
#include "platform/content_filter/filter_host.h"
#include "platform/process/process_table.h"

namespace nolt_extension {

class KernelVerdicts;
struct KernelFlow;
class SocketDiag;

inline constexpr std::size_t kDecisionThreads = 8;
// How long flows decided in the kernel gather before a streaming read. A
// wake of the reader costs as much as a score of flows; the buffer holds
// thousands of records, far more than are written meanwhile, and no verdict
// waits for the read.
inline constexpr std::chrono::microseconds kKernelReadGather{2'000};

struct NetfilterHostConfig {
  std::uint16_t queue = 7406;
  std::string netns_path;  // a /run/netns path; empty: the daemon's own namespace
  std::size_t decision_threads = kDecisionThreads;
  std::chrono::milliseconds statistics_interval = kStatisticsInterval;
  bool rules_enabled = true;  // the saved on/off setting
  std::size_t max_flows = kMaxTrackedFlows;
  // The cgroup v2 folder whose programs' outright verdicts the kernel answers
  // at connect time; empty: every flow goes through the queue.
  std::string kernel_cgroup;
  // The installed version whose folder the kernel verdicts are pinned in, on
  // the machine's bpf file system, so that a stopped or killed daemon's
  // blocks hold till the next one takes over (stop() leaves them); empty:
  // they end with the daemon, and an earlier run's pins are left alone.
  std::string kernel_pins_version;
};

struct NetfilterCounters {
  std::uint64_t flows = 0;
  std::uint64_t dns_answers = 0;
  std::uint64_t dns_malformed = 0;
  std::uint64_t queue_malformed = 0;
  // The flow table's pressure: judged flows pushed out for new ones, and new
  // flows judged without being followed (the table held only undecided ones).
  std::uint64_t flows_evicted = 0;
  std::uint64_t flows_untracked = 0;
  // Packets of users past their share of the queue (read from it, or kept out
  // of it in the kernel), dropped unjudged: a datagram lost, a SYN sent again.
  std::uint64_t flows_over_share = 0;
  // Whether flows are decided in the kernel too, and why not when refused.
  bool kernel_verdicts = false;
  std::string kernel_refusal;
  std::uint64_t kernel_allowed = 0;
  std::uint64_t kernel_blocked = 0;
  std::uint64_t kernel_lost_reports = 0;  // first packets that waited for room in the flow buffer
  std::uint64_t kernel_queued = 0;  // flows of decided programs left to the queue (handed-on sockets, descendants)
};

class NetfilterFilterHost final : public nolt_platform::FilterHost {
 public:
  // Flows are attributed by `attribution` alone (on Linux, from the kernel
  // program's records, socket diagnostics and /proc; a test's fake); the host
  // hands it what it opens for a run (FlowAttribution::useSources()).
  NetfilterFilterHost(NetfilterHostConfig config, std::unique_ptr<FlowAttribution> attribution);
  ~NetfilterFilterHost() override;
  NetfilterFilterHost(const NetfilterFilterHost&) = delete;
  NetfilterFilterHost& operator=(const NetfilterFilterHost&) = delete;

  // Opens the queues and sockets in the filter's namespace, then starts the
  // provider, whose applySettings() loads the rules. Returns why when the
  // kernel refuses or the provider's start fails; then nothing is left.
  nolt_shared::Result<void, std::string> start(nolt_platform::FilterProvider& provider);
  // Lets the provider stop (held flows get their verdicts), lets through what
  // still waits, removes the rules and closes everything but the pinned
  // kernel verdicts. Idempotent.
  void stop(std::int64_t reason = 0);

  // Adds or removes the queue rules while running (the saved on/off setting).
  nolt_shared::Result<void, std::string> setRulesEnabled(bool enabled);
  // Whether an application wants reports: while none does, the kernel program
  // posts no refused flows. The flows it allows and their ends are posted all
  // the same, so the table holds only flows still open, and one that
  // registers later is told of those with their counts so far. On until told
  // otherwise.
  void setReporting(bool reporting);

  nolt_shared::Result<void, nolt_platform::FilterError> applySettings(
      const nolt_platform::FilterSettings& settings) override;
  void resumeFlow(const nolt_platform::SocketFlowRef& flow, const nolt_platform::FlowVerdict& verdict) override;
  void dropFlow(const nolt_platform::SocketFlowRef& flow) override;
  // Rewrites the kernel's verdicts (when the kernel took the program).
  void setOutrightVerdicts(std::vector<nolt_platform::OutrightVerdict> verdicts) override;

  NetfilterCounters counters() const;

  // A new flow of `key` as the provider is handed it: its sender and the
  // other holders of its socket as the attribution names them (an outbound
  // flow whose sender nobody can name is an unknown program's), its remote
  // end and the name its user's DNS answers gave that end. `uid` is the
  // packet's, `ifindex` its device (0: not said).
  nolt_platform::SocketFlowRef describe(const FlowKey& key, std::optional<std::uint32_t> uid, std::uint32_t ifindex);

  // describe() for a flow already open (listOpenFlows()): the kernel's
  // records of new flows' senders are left to those flows. Nothing when
  // nobody is named because the socket has closed since.
  nolt_platform::SocketFlowRef describeOpen(const OpenFlow& open);
  // describe() for a flow the kernel decided, or left to the daemon to judge:
  // its sender as the attribution names it from the kernel's record, and the
  // file of the outright verdict that decided it (what the program is once it
  // cannot be read any more).
  nolt_platform::SocketFlowRef describeKernel(const KernelFlow& flow);
  // The flows of the filter's namespace's open sockets, at most `limit`
  // (SocketDiag::listOpenFlows()); none while stopped.
  OpenFlowListing listOpenFlows(std::size_t limit);
  // Cuts flows the policy blocks that no verdict of this run let start (an
  // earlier run's), as a live cut does.
  void cutOpenFlows(std::span<const FlowKey> keys);

 private:
  using FlowPtr = TrackedFlows::FlowPtr;

  // `socketCookie`, when given, gets the cookie of the socket the flow was found to be (0: none).
  nolt_platform::SocketFlowRef describeFlow(const FlowKey& key, std::optional<std::uint32_t> uid, std::uint32_t ifindex,
                                            bool open, std::uint64_t* socketCookie = nullptr);
  nolt_shared::Result<void, std::string> openSockets();
  void closeSockets();
  nolt_shared::Result<void, std::string> inFilterNetns(
      const std::function<nolt_shared::Result<void, std::string>()>& fn);

  // Verdicts that need no decision are gathered in `verdicts`.
  void onPacket(const QueuedPacket& packet, VerdictBatch& verdicts);
  // Says, at most every kShareLogInterval, that users went past their share.
  void logShareRefusals(std::chrono::steady_clock::time_point now);
  // Tells the kernel a packet of `uid` left the flow queue, and says, at most
  // every kShareLogInterval, that the kernel kept users' packets out of it.
  void leftQueue(std::uint32_t uid, std::chrono::steady_clock::time_point now);
  // Judges a new flow the table has no room for: only a drop or an allow
  // reaches the kernel (a held flow could not be resumed), and nothing follows it.
  // `ifindex` is the device the packet leaves or arrives by (0: not said).
  void decideUntracked(const FlowKey& key, std::uint32_t packet, std::optional<std::uint32_t> uid,
                       std::uint32_t ifindex);
  void decide(const FlowPtr& flow, std::optional<std::uint32_t> uid, std::uint32_t ifindex);
  // The verdict of a datagram sent on an allowed flow judged for `judged`:
  // the flow's own while that process still runs the same file (and, on the
  // kernel path, the kernel's record of the socket's sender names it too),
  // else the provider's for whoever sends now (judgeSender()).
  Verdict senderVerdict(const FlowPtr& flow, const JudgedSender& judged, std::optional<std::uint32_t> uid,
                        std::uint32_t ifindex);
  // Judges an allowed flow again for the sender `described` names. An allow
  // keeps it going, judged for that sender from now on (the provider hears
  // of the sender's flow, ended at once: the flow followed carries it); a
  // drop cuts it for every holder of the socket. A pause leaves it as it is.
  // With the socket's `cookie`, the kernel lets its datagrams pass again after an allow.
  nolt_platform::FlowVerdict judgeSender(const FlowPtr& flow, const JudgedSender& judged,
                                         const nolt_platform::SocketFlowRef& described, std::uint32_t ifindex,
                                         std::uint64_t cookie = 0);
  void applyVerdict(const FlowPtr& flow, const nolt_platform::FlowVerdict& verdict);
  // Once a new flow's verdict is out: the provider hears of it when it asked to.
  void verdictApplied(const nolt_platform::SocketFlowRef& described, const nolt_platform::FlowVerdict& verdict);
  // Cuts a flow that passes: its later packets drop, a TCP socket is reset.
  void cut(const FlowKey& key, std::uint32_t ifindex = 0);
  // The device of a flow's first packet (see TrackedFlow).
  std::uint32_t ifindexOf(const FlowPtr& flow);

  // The kernel path: attached after the queue opened, detached at stop.
  void attachKernel();
  void kernelReader();
  void onKernelFlow(const KernelFlow& flow);
  nolt_platform::SocketFlowRef describeKernelFlow(const KernelFlow& flow, const FlowKey& key,
                                                  std::chrono::steady_clock::time_point now);
  // Applies the provider's verdict to a flow the kernel let start, or, with
  // `asked`, to one it holds back until judged.
  void applyKernelVerdict(const FlowPtr& flow, std::uint64_t cookie, nolt_platform::FlowVerdict verdict,
                          std::shared_ptr<const KernelFlow> asked = nullptr);
  // A datagram flow the kernel drops until judged, asked again of a flow known already.
  void onKnownUnjudgedFlow(const KernelFlow& flow, const FlowKey& key);
  // Lets the socket of the unjudged `flow` go on; a refusal is logged once.
  void allowKernelSocket(const KernelFlow& flow);
  // applyVerdict()'s hook: a kernel flow's final verdict releases its hold,
  // and a drop cuts it (its packets never pass the queue).
  void kernelVerdictApplied(const FlowPtr& flow, bool dropped);
  void loadKernelVerdicts();
  // Loads the rules (rules_mutex_ held). Without connection tracking they
  // name the kernel program's datagram tests, pinned for the load in a bpf
  // file system only the loading thread and its tools see.
  nolt_shared::Result<void, std::string> installRules();
  // Without connection tracking: the follower's entries from the kernel
  // program's counts and socket diagnostics.
  FollowSource untrackedSource();
  // Without connection tracking: the notices of closed datagram sockets.
  void openDatagramEnds();
  // With connection tracking: the programs' payload, and TCP ends from the sockets' notices.
  PayloadCounting trackedPayload();
  // The TCP socket of `key` with its counts, from any thread.
  std::optional<DiagSocket> tcpSocketOf(const FlowKey& key);
  nolt_shared::Result<std::vector<std::optional<ConntrackEntry>>, std::string> untrackedEntries(
      std::span<const FlowKey> keys);
  // A TCP socket of the namespace closed: the flow it carried ends.
  void onKernelEnd(const KernelFlow& flow);
  // An allowed datagram flow the queue judged passes the rules from now on.
  void passDatagrams(const FlowPtr& flow);
  void passDatagramsOf(const FlowKey& key);

  const NetfilterHostConfig config_;
  NetfilterRules rules_;
  HostNameCache names_;
  std::unique_ptr<FlowAttribution> attribution_;

  std::unique_ptr<ConntrackAccounting> accounting_;
  std::unique_ptr<NfQueue> queue_;
  std::unique_ptr<NfQueue> dns_queue_;
  std::unique_ptr<NfQueue> discard_queue_;
  std::unique_ptr<SocketDiag> diag_;
  // With connection tracking TCP's and UDP's notices, without it UDP's, when the kernel sends them.
  std::unique_ptr<TcpEndNotices> tcp_ends_;
  std::unique_ptr<Conntrack> ct_events_;
  std::unique_ptr<Conntrack> ct_queries_;

  nolt_platform::FilterProvider* provider_ = nullptr;
  std::optional<StopSignal> readers_stop_;  // made at each start
  std::atomic<bool> running_{false};
  std::thread kernel_reader_;

  std::shared_mutex sockets_mutex_;  // held while a socket is used from outside
  std::mutex rules_mutex_;
  bool rules_enabled_;

  DnsAnswerReader dns_reader_;
  DiscardReader discard_reader_;
  TrackedFlows flows_;
  QueueReaderPool queue_readers_;
  ConntrackFollower follower_;

  std::atomic<std::uint64_t> flow_count_{0};
  UserShares shares_;
  QueueLeavings leavings_;                      // packets read, for the kernel's shares
  std::atomic<std::int64_t> shares_logged_{0};  // steady-clock seconds of the last log

  // Before rules_mutex_ and sockets_mutex_, never under the flows' lock; guards what follows.
  mutable std::mutex kernel_mutex_;
  std::unique_ptr<KernelVerdicts> kernel_;
  std::string kernel_refusal_;
  std::vector<nolt_platform::OutrightVerdict> outright_;
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> outright_paths_;  // by device, inode
  // Kernel flows still waiting for their final verdict: their socket,
  // whether the kernel holds its packets meanwhile, and for a flow the kernel
  // drops until judged, the latest record that asked (an allow lets it go on).
  struct KernelPending {
    FlowPtr flow;
    std::uint64_t cookie = 0;
    bool held = false;
    std::shared_ptr<const KernelFlow> asked;
  };
  std::unordered_map<const TrackedFlow*, KernelPending> kernel_pending_;
  std::atomic<bool> kernel_on_{false};
  bool reporting_ = true;  // under kernel_mutex_
  // Under kernel_mutex_: from the start of a stop the kernel keeps the
  // verdicts it has; the provider's stop withdraws them, which pinned
  // verdicts must outlive.
  bool kernel_verdicts_kept_ = false;
  // Verdicts past the kernel's bound at the last load, as last logged.
  std::size_t kernel_refused_ = 0;
  // The kernel path's rules need no connection tracking (the kernel took the
  // TCP ends' program too); set at start, before any reader runs.
  std::atomic<bool> untracked_{false};
  std::pair<int, int> matches_{-1, -1};                 // under rules_mutex_: dups of the datagram tests
  int share_match_ = -1;                                // under rules_mutex_: a dup of the share test
  std::atomic<std::int64_t> kernel_shares_checked_{0};  // steady-clock seconds of the last look
  std::atomic<std::int64_t> kernel_shares_logged_{0};   // and of the last log
  std::atomic<std::uint64_t> kernel_over_share_{0};     // the kernel's count then
  std::atomic<bool> kernel_socket_refused_{false};      // logged already
};

}  // namespace nolt_extension
