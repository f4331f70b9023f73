#pragma once

// The Linux content-filter driver: new TCP and UDP flows and outgoing echo
// requests reach a netfilter queue, each is attributed to the processes
// holding its socket (socket diagnostics or the ping-socket tables, then
// /proc), named from the DNS answers its user received, and judged by the
// FilterProvider; the verdict goes back to the kernel. The flow table is
// bounded and shared fairly among users (flow_table.h): it is never the way
// out of a block. Allowed flows that asked for reports are followed through
// connection tracking (byte counters, their end). Netfilter sockets and rules
// live in the filter's network namespace; everything else stays where the
// daemon runs.
// Threads: a pool for the flow queue, whose idle threads all sleep in the
// kernel on it; the kernel wakes one per datagram, which reads it (a batch of
// packets) and runs handleNewFlow() itself (so one slow attribution holds only
// its own thread, and a packet needs no hand-over); one reader for the DNS
// queue, one for conntrack events, one for the periodic statistics, and, where
// the kernel took the filter program, one sleeping on its buffer of decided
// flows. No reader polls: a stop wakes them all through one signal.
// FilterHost's methods are thread-safe.
// Flows decided in the kernel (an executable the policy allows or blocks
// outright) never reach the queue: each is read back at its first packet (an
// allowed one, marked so that the queue rule lets it pass) or refused call (a
// blocked one), handed to the provider like a queued flow, and the verdict
// it gets is applied to the flow already under way.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "extension/netfilter/filter_rules.h"
#include "extension/netfilter/flow_key.h"
#include "extension/netfilter/flow_table.h"
#include "extension/netfilter/host_name_cache.h"
#include "extension/netfilter/reader_wake.h"
#include "platform/content_filter/filter_host.h"
#include "platform/process/process_table.h"

namespace nolt_extension {

class Conntrack;
class ConntrackAccounting;
class KernelVerdicts;
struct KernelFlow;
struct KernelSocketOwner;
class NfQueue;
class SocketDiag;
class SocketOwnerCache;
struct ConntrackEntry;
struct QueuedPacket;
struct QueueBatch;

inline constexpr std::size_t kDecisionThreads = 8;
inline constexpr std::chrono::milliseconds kStatisticsInterval{10'000};
// How often at most the end of a followed flow is looked for while any is followed.
inline constexpr std::chrono::milliseconds kFlowEndCheckInterval{1'000};
// How long flows decided in the kernel gather before a streaming read.
inline constexpr std::chrono::microseconds kKernelReadGather{1'000};
// How long a dropped flow's key keeps answering its retransmits.
inline constexpr std::chrono::seconds kDroppedFlowLinger{120};
// Packets of one undecided flow held with it; more are dropped (TCP resends).
inline constexpr std::size_t kMaxWaitingPackets = 64;
// How often at most the flow table's pressure is logged.
inline constexpr std::chrono::seconds kPressureLogInterval{60};

struct NetfilterHostConfig {
  std::uint16_t queue = 7406;
  std::string netns_path;  // a /run/netns path; empty: the daemon's own namespace
  std::string proc_root = "/proc";
  std::size_t decision_threads = kDecisionThreads;
  std::chrono::milliseconds statistics_interval = kStatisticsInterval;
  bool rules_enabled = true;  // the saved on/off setting
  std::size_t max_flows = kMaxTrackedFlows;
  // The cgroup v2 folder whose programs' outright verdicts the kernel answers
  // at connect time; empty: every flow goes through the queue.
  std::string kernel_cgroup;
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
  // Whether flows are decided in the kernel too, and why not when refused.
  bool kernel_verdicts = false;
  std::string kernel_refusal;
  std::uint64_t kernel_allowed = 0;
  std::uint64_t kernel_blocked = 0;
  std::uint64_t kernel_lost_reports = 0;  // first packets that waited for room in the flow buffer
  std::uint64_t kernel_queued = 0;        // flows of decided programs left to the queue (handed-on sockets, descendants)
};

class NetfilterFilterHost final : public nolt_platform::FilterHost {
 public:
  explicit NetfilterFilterHost(NetfilterHostConfig config);
  ~NetfilterFilterHost() override;
  NetfilterFilterHost(const NetfilterFilterHost&) = delete;
  NetfilterFilterHost& operator=(const NetfilterFilterHost&) = delete;

  // Opens the queues and sockets in the filter's namespace, then starts the
  // provider, whose applySettings() loads the rules. Returns why when the
  // kernel refuses or the provider's start fails; then nothing is left.
  nolt_shared::Result<void, std::string> start(nolt_platform::FilterProvider& provider);
  // Lets the provider stop (held flows get their verdicts), lets through what
  // still waits, removes the rules and closes everything. Idempotent.
  void stop(std::int64_t reason = 0);

  // Adds or removes the queue rules while running (the saved on/off setting).
  nolt_shared::Result<void, std::string> setRulesEnabled(bool enabled);

  nolt_shared::Result<void, nolt_platform::FilterError> applySettings(
      const nolt_platform::FilterSettings& settings) override;
  void resumeFlow(const nolt_platform::SocketFlowRef& flow, const nolt_platform::FlowVerdict& verdict) override;
  void dropFlow(const nolt_platform::SocketFlowRef& flow) override;
  // Rewrites the kernel's verdicts (when the kernel took the program).
  void setOutrightVerdicts(std::vector<nolt_platform::OutrightVerdict> verdicts) override;

  NetfilterCounters counters() const;

  // Who connected the socket `cookie` when the kernel saw it and left it to
  // the queue; nothing without the kernel path. For SocketOwnerCache's hints.
  std::optional<KernelSocketOwner> kernelOwnerOf(std::uint64_t cookie) const;

 private:
  using FlowPtr = FlowTable::FlowPtr;

  nolt_shared::Result<void, std::string> openSockets();
  void closeSockets();
  nolt_shared::Result<void, std::string> inFilterNetns(const std::function<nolt_shared::Result<void, std::string>()>& fn);

  void flowWorker();
  // Sleeps until the queue has a datagram and reads it; an empty batch when
  // another thread took it, nothing on a stop or when the queue failed.
  std::optional<QueueBatch> readQueue(SocketWait& wait, std::vector<std::uint8_t>& buffer);
  void dnsReader();
  void conntrackReader();
  void statisticsLoop();

  void onPacket(const QueuedPacket& packet);
  // Judges a new flow the table has no room for: only a drop or an allow
  // reaches the kernel (a held flow could not be resumed), and nothing follows it.
  void decideUntracked(const FlowKey& key, std::uint32_t packet, std::optional<std::uint32_t> uid);
  // Reports flows pushed out of the table as ended: nothing follows them now.
  void letGo(const std::vector<FlowPtr>& evicted);
  void logPressure(std::chrono::steady_clock::time_point now);
  void decide(const FlowPtr& flow, std::optional<std::uint32_t> uid);
  nolt_platform::SocketFlowRef describe(const FlowKey& key, std::optional<std::uint32_t> uid);
  // The tokens of the processes holding the flow's socket, the first found first.
  std::vector<std::string> tokensOf(const FlowKey& key, std::optional<std::uint32_t> uid);
  void applyVerdict(const FlowPtr& flow, const nolt_platform::FlowVerdict& verdict);
  void onConntrack(const ConntrackEntry& entry);
  // Cuts a flow that passes: its later packets drop, a TCP socket is reset.
  void cut(const FlowKey& key);

  // The kernel path: attached after the queue opened, detached at stop.
  void attachKernel();
  void kernelReader();
  void onKernelFlow(const KernelFlow& flow);
  nolt_platform::SocketFlowRef describeKernelFlow(const KernelFlow& flow, const FlowKey& key);
  // Applies the provider's verdict to a flow the kernel let start.
  void applyKernelVerdict(const FlowPtr& flow, std::uint64_t cookie, nolt_platform::FlowVerdict verdict);
  // applyVerdict()'s hook: a kernel flow's final verdict releases its hold,
  // and a drop cuts it (its packets never pass the queue).
  void kernelVerdictApplied(const FlowPtr& flow, bool dropped);
  void loadKernelVerdicts();
  void report(const FlowPtr& flow, nolt_platform::ReportEvent event);
  FlowPtr findByKey(const FlowKey& key);
  void forget(const FlowPtr& flow);

  const NetfilterHostConfig config_;
  NetfilterRules rules_;
  HostNameCache names_;
  nolt_platform::ProcessTable processes_;
  std::unique_ptr<SocketOwnerCache> owners_;

  std::unique_ptr<ConntrackAccounting> accounting_;
  std::unique_ptr<NfQueue> queue_;
  std::unique_ptr<NfQueue> dns_queue_;
  std::unique_ptr<SocketDiag> diag_;
  std::unique_ptr<Conntrack> ct_events_;
  std::unique_ptr<Conntrack> ct_queries_;

  nolt_platform::FilterProvider* provider_ = nullptr;
  std::atomic<bool> stopping_{false};
  std::optional<StopSignal> readers_stop_;  // made at each start
  std::atomic<bool> queue_failed_{false};
  std::atomic<bool> running_{false};
  std::vector<std::thread> threads_;
  std::mutex stats_mutex_;
  std::condition_variable stats_wake_;

  std::shared_mutex sockets_mutex_;  // before flows_mutex_; held while a socket is used from outside
  mutable std::mutex flows_mutex_;
  FlowTable flows_;
  std::unordered_map<const nolt_platform::SocketFlow*, FlowPtr> by_flow_;
  std::mutex report_mutex_;  // one report at a time reaches the provider
  std::mutex rules_mutex_;
  bool rules_enabled_;

  std::atomic<std::uint64_t> flow_count_{0}, dns_answers_{0}, dns_malformed_{0}, queue_malformed_{0};
  std::atomic<std::uint64_t> flows_evicted_{0}, flows_untracked_{0};

  // Before rules_mutex_ and sockets_mutex_, never under flows_mutex_; guards what follows.
  mutable std::mutex kernel_mutex_;
  std::unique_ptr<KernelVerdicts> kernel_;
  std::string kernel_refusal_;
  std::vector<nolt_platform::OutrightVerdict> outright_;
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> outright_paths_;  // by device, inode
  // Kernel flows still waiting for their final verdict: their socket, and
  // whether the kernel holds its packets meanwhile.
  struct KernelPending {
    FlowPtr flow;
    std::uint64_t cookie = 0;
    bool held = false;
  };
  std::unordered_map<const TrackedFlow*, KernelPending> kernel_pending_;
  std::atomic<bool> kernel_on_{false};
  std::uint64_t logged_pressure_ = 0;  // the statistics thread's
  std::optional<std::chrono::steady_clock::time_point> pressure_logged_at_;
};

}  // namespace nolt_extension
