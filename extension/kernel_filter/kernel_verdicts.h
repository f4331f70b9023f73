#pragma once

// The verdicts the policy decides for an executable outright, answered in the
// kernel at connect and sendmsg time, and the flows so decided, read back for
// the reports. Attachment is by link: when the daemon's last descriptor
// closes the kernel detaches the programs, unless pinTakingOver() pinned
// them, so that a crashed or killed daemon's outright verdicts hold till the
// next one takes over. This object's end detaches and unpins, unless
// leavePinned() said otherwise.
//
// Not thread-safe: one owner calls replace, setEnabled, allowSocket, hold and
// release (under its own lock), and one reader thread polls; ownerMaps() and
// counters may come from any thread. Who owns a socket is read by
// attribution (extension/attribution/kernel_owner_records.h) from the maps
// ownerMaps() hands out.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "extension/kernel_filter/kernel_pins.h"
#include "platform/content_filter/filter_host.h"
#include "shared/base/ip_address.h"
#include "shared/base/result.h"

struct nolt_flow_ends;
struct nolt_kernel_filter;
struct ring_buffer;

namespace nolt_extension {

// An executable file as the verdicts name it: user-space device and inode as
// stat() gives them, and the change time the verdict was decided for. The
// maps are keyed as the kernel names the file; everything read back names it
// as stat() does.
using KernelExecutable = nolt_platform::ExecutableStamp;

enum class KernelVerdict { allow, block };

// What the kernel holds for one executable: its own verdict (none: its flows
// go to the queue) and whether its descendants' flows go to the queue. A
// block with a scope blocks only the flows the scope covers and allows the
// rest; a scope the kernel cannot hold leaves the executable to the queue.
struct KernelEntry {
  KernelExecutable executable;
  std::optional<KernelVerdict> verdict;
  bool children = false;
  std::optional<nolt_platform::OutrightScope> scope = std::nullopt;
};

// One flow the kernel decided. An allowed one is read at its first packet
// and names both ends; a blocked one names only the destination.
struct KernelFlow {
  std::uint64_t socketCookie = 0;
  std::uint32_t tgid = 0;
  std::uint32_t uid = 0;
  // User-space form, as KernelExecutable: stat()'s numbers for an
  // executable the verdicts hold, else the kernel's.
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  // The process's start in clock ticks since boot, as its /proc stat gives
  // it: with the pid, it names the process instance. 0 when unknown.
  std::uint64_t startTicks = 0;
  KernelVerdict verdict = KernelVerdict::allow;
  bool udp = false;
  nolt_shared::IpAddress address;  // the remote end
  std::uint16_t port = 0;
  nolt_shared::IpAddress localAddress;  // allowed and unjudged flows only
  std::uint16_t localPort = 0;
  // A datagram flow the kernel dropped and left to the daemon to judge (its
  // socket carried a mark this run never gave, and no outright verdict
  // allows its sender): it goes on once allowSocket() takes it. `verdict`
  // means nothing then; `judgedEpoch` is the verdicts' epoch it was asked under.
  bool unjudged = false;
  std::uint32_t judgedEpoch = 0;
  // Not a new flow but a TCP socket of the namespace that closed, or a flow
  // of a released datagram socket the kernel followed (its ends as
  // localAddress/address), with the payload it sent and received (for a
  // datagram flow what passed the rules); the rest means nothing then.
  bool ended = false;
  std::uint64_t bytesSent = 0;
  std::uint64_t bytesReceived = 0;
  // An allowed or unjudged TCP flow's device, as a look-up of its socket
  // names it (0: none; one bound to a device is found only with it).
  std::uint32_t ifindex = 0;
};

// A datagram flow's ends, this host's end first.
struct KernelFlowEnds {
  nolt_shared::IpAddress localAddress;
  std::uint16_t localPort = 0;
  nolt_shared::IpAddress remoteAddress;
  std::uint16_t remotePort = 0;
};

// What the packet rules and the egress program counted of a datagram flow
// that passes them: payload bytes each way, and whether it went quiet (it
// passes no more then). Received bytes are less what the socket never handed
// its program, also of datagrams the queue let through, which the daemon
// counted: so `bytesIn` counts modulo 2^64, right once what the queue let
// in is added.
struct KernelPassingCounts {
  std::uint64_t bytesOut = 0;
  std::uint64_t bytesIn = 0;
  bool quiet = false;
};

// The maps the programs write sockets' owners into, for attribution to read:
// descriptors this object owns, valid while it lives.
struct KernelOwnerMaps {
  int owners = -1;  // who connected or last sent on a socket, by its cookie
  // Only while tracksTcpEnds(), else -1: the senders of datagrams that met
  // the queue, by the flow's ends, and the ring of the TCP connectors' notes.
  int datagramSenders = -1;
  int notes = -1;
  // How many notes found no room in their ring, as the programs count them.
  const std::uint64_t* notesLost = nullptr;
};

struct KernelCounters {
  std::uint64_t allowed = 0;
  std::uint64_t blocked = 0;
  std::uint64_t lostReports = 0;
  std::uint64_t queued = 0;      // flows of decided executables the queue judged instead
  std::uint64_t staleDrops = 0;  // datagrams that skipped the queue with nothing allowing them now
  std::uint64_t overShare = 0;   // packets kept out of the flow queue: their user had its share waiting
  std::uint64_t badRecords = 0;  // flow records refused unread (kernel_flow_record.h)
};

class KernelVerdicts {
 public:
  // The most executables the kernel holds verdicts for; the rest stay with the queue.
  static constexpr std::size_t kMaxExecutables = 16384;
  // The size of one decided flow's record in the kernel's flow buffer.
  static constexpr std::size_t kFlowRecordBytes = 112;

  // Returns the programs loaded and attached to the cgroup v2 folder
  // `cgroupPath`, with `allowMark` the socket mark of allowed flows, judging
  // only sockets of the network namespace `netnsCookie` names (0: of every
  // namespace), or a sentence saying why the kernel refused (no BTF, no
  // cgroup v2, no privilege). Without `judgeEarlierRuns`, datagram sockets
  // an earlier run allowed send on unjudged until judgeEarlierRuns().
  static nolt_shared::Result<std::unique_ptr<KernelVerdicts>, std::string> attach(const std::string& cgroupPath,
                                                                                  std::uint32_t allowMark,
                                                                                  std::uint64_t netnsCookie = 0,
                                                                                  bool judgeEarlierRuns = true);
  // From now on a datagram an earlier run's allow lets skip the queue is
  // judged for its sender. False when the kernel did not take it yet (the
  // next settings written carry it).
  bool judgeEarlierRuns();

  // Pins this run's links and the maps its programs refuse by in
  // `pins.folder()`, then detaches and removes whatever else is pinned under
  // `pins.root`: a killed run's, another version's, whose verdicts nobody
  // keeps now. Call it once this run's verdicts are in: till then an earlier
  // run's programs go on refusing beside this run's. When the pins are
  // refused, nothing earlier stays pinned either and this run's verdicts end
  // with the process, as unpinned ones do.
  nolt_shared::Result<void, std::string> pinTakingOver(const KernelPins& pins);
  // Where pinTakingOver() pinned this run's; empty when it did not.
  const std::string& pinnedIn() const { return pinned_; }
  // Makes this object's end leave what pinTakingOver() pinned, attached and
  // refusing with no process, for the next run to take over (a restart) or
  // whoever stops the filter to remove (removePins()).
  void leavePinned() { pinned_.clear(); }

  // The cookie of the calling thread's network namespace, or nothing when the
  // kernel does not tell it.
  static std::optional<std::uint64_t> currentNetnsCookie();
  // Whether the programs see a socket's receive buffer, so that a datagram a
  // full one drops, or one still queued when its socket is released, is not
  // counted as received (kernels from 6.2 on).
  static bool seesReceiveBuffers();
  ~KernelVerdicts();
  KernelVerdicts(const KernelVerdicts&) = delete;
  KernelVerdicts& operator=(const KernelVerdicts&) = delete;

  // Makes `decided` the whole set of kernel verdicts: new and changed entries
  // go in first, then the ones no longer decided leave, so no executable is
  // ever without the verdict it keeps. Returns how many entries are held; an
  // entry that does not fit is left to the queue.
  std::size_t replace(const std::vector<std::pair<KernelExecutable, KernelVerdict>>& decided);
  // The same with descendants: while any executable's descendants go to the
  // queue the hook walks each caller's ancestors. When not every such entry
  // fits, no flow is decided in the kernel until a set that fits replaces it.
  std::size_t replaceEntries(const std::vector<KernelEntry>& entries);
  // How many verdicts the last replace could not hold (past kMaxExecutables):
  // their programs' flows go to the queue.
  std::size_t entriesRefused() const { return refused_; }

  // Sleeps in the kernel up to `timeoutMs` for decided flows (0: reads what is
  // there without waiting) and hands each to `sink`. Returns how many were
  // read, or the error of the wait. The programs wake waitFd() only after a
  // poll that read nothing: wait there only then, read on without a wait
  // (gathering a moment) after one that read some.
  nolt_shared::Result<int, std::string> poll(int timeoutMs, const std::function<void(const KernelFlow&)>& sink);

  // Returns a descriptor that polls readable while decided flows wait to be read.
  int waitFd() const;

  // Stops applying verdicts (flows go to the queue) or starts again.
  bool setEnabled(bool enabled);
  // Whether verdicts apply now: enabled, and every descendants entry fitted.
  bool deciding() const { return enabled_ && !overflow_; }

  // Lets the socket of the unjudged flow `flow` send, for the sender it names,
  // until the verdicts are next replaced (which voids every such allow, so
  // its flows are asked again). Nothing when the epoch `flow` was asked under
  // has gone already. False when the kernel refused the entry: the socket
  // stays dropped.
  bool allowSocket(const KernelFlow& flow);
  // Voids every allow allowSocket() gave: their sockets are asked about again.
  // False when the kernel did not take it.
  bool voidSocketAllows();

  // Keeps the packets of the allowed socket `cookie` from leaving or arriving
  // until released as often as held; false when the kernel has no room to hold it.
  bool hold(std::uint64_t cookie);
  void release(std::uint64_t cookie);

  // The daemon judged the datagram socket `cookie` allowed for its latest
  // sender: its flows that pass the rules pass again (NOLT_OWNER_ASK).
  bool senderJudged(std::uint64_t cookie);

  // What attribution reads the sockets' owners from.
  KernelOwnerMaps ownerMaps() const;
  // The key the programs' maps name the flow `ends` by (an IPv4-mapped
  // address as the IPv4 one its packets carry); false when the two ends'
  // families differ.
  static bool keyOf(const KernelFlowEnds& ends, nolt_flow_ends& key);
  // Whether TCP flows' owners are kept by their ends (the kernel may refuse
  // that part alone).
  bool tracksTcpEnds() const { return tracksTcpEnds_; }

  KernelCounters counters() const;

  // The packet rules' tests of datagrams (xt_bpf matches), outgoing and
  // incoming: descriptors this object owns (dup them to keep them longer).
  std::pair<int, int> packetMatches() const;
  // Pins those two (or dups of them) as `folder`/out and `folder`/in for a
  // rule load to name them; `folder` is a bpf file system's. A loaded rule
  // holds its program: the pins may go right after. Returns why the kernel refused.
  // With `share` (shareMatch() or a dup of it), pins that as `folder`/share too.
  static nolt_shared::Result<void, std::string> pinPacketMatches(std::pair<int, int> matches, const std::string& folder,
                                                                 int share = -1);
  // The packet rules' test of a packet about to enter the flow queue: true
  // when its user has `limit` packets waiting there already (setUserShare()).
  int shareMatch() const;
  // Bounds each user's packets waiting in the flow queue to `limit` (0: no
  // bound), counted by shareMatch(). False when the kernel did not take it.
  bool setUserShare(std::uint32_t limit);
  // `packets` of `uid` left the flow queue: the daemon has them. Thread-safe.
  void leftQueue(std::uint32_t uid, std::uint32_t packets = 1);
  // Lets the datagram flow `ends` the daemon judged allowed pass the rules
  // both ways, counted from `bytesOut` and `bytesIn` (what the queue let
  // through already). False when the kernel refused the entry: its
  // datagrams meet the queue, which knows the flow.
  bool passDatagrams(const KernelFlowEnds& ends, std::uint64_t bytesOut, std::uint64_t bytesIn);
  // What was counted of a passing datagram flow; nothing when it has no entry.
  std::optional<KernelPassingCounts> passingCounts(const KernelFlowEnds& ends) const;
  // The flow passes no more (ended): its next datagram meets the queue.
  void forgetPassing(const KernelFlowEnds& ends);
  // Cuts a datagram flow: none of its datagrams passes, either way, marked
  // or not. False when the kernel refused.
  bool cutDatagrams(const KernelFlowEnds& ends);
  // Cuts the TCP socket `cookie`: its packets drop both ways until it closes.
  bool cutSocket(std::uint64_t cookie);
  // Whether refused flows are posted: only while someone wants reports.
  // Allowed flows and their ends are posted either way, and nothing a
  // verdict needs is held back.
  bool setReporting(bool reporting);

  // Whether the kernel, holding `scope` for an executable, blocks its flow
  // over UDP (else TCP) to `port` at `remote` as its connect or send names
  // it (an IPv4-mapped address as IPv4); nothing when the kernel cannot
  // hold the scope (the executable stays with the queue).
  static std::optional<bool> scopeCovers(const nolt_platform::OutrightScope& scope, bool udp, std::uint16_t port,
                                         const nolt_shared::IpAddress& remote);

  // Returns the identity of the file at `path` now, with the device the
  // kernel names it by where stat() gives another, or nothing when it cannot be read.
  static std::optional<KernelExecutable> executableAt(const std::string& path);

 private:
  KernelVerdicts() = default;
  struct Keys;
  bool writeSettings();
  void learnKernelKeys(const std::vector<KernelEntry>& entries);
  // One record of the flow buffer, to the sink poll() was given.
  void onRecord(std::span<const std::uint8_t> record);

  nolt_kernel_filter* skeleton_ = nullptr;
  ::ring_buffer* ring_ = nullptr;
  std::uint32_t allowMark_ = 0;
  std::uint64_t netnsCookie_ = 0;
  bool enabled_ = true;
  bool overflow_ = false;
  std::size_t refused_ = 0;
  bool children_ = false;
  bool holding_ = false;
  bool cutting_ = false;
  bool reporting_ = true;
  bool tracksTcpEnds_ = false;
  std::uint32_t judgedEpoch_ = 0;
  bool judgeEarlier_ = true;
  std::uint32_t userShare_ = 0;
  // What leftQueue() wrote of each user.
  std::mutex sharesMutex_;
  std::unordered_map<std::uint32_t, std::uint32_t> leftByUser_;
  std::unique_ptr<Keys> held_;
  const std::function<void(const KernelFlow&)>* sink_ = nullptr;
  std::atomic<std::uint64_t> badRecords_{0};
  int cgroupFd_ = -1;
  std::string pinned_;
};

}  // namespace nolt_extension
