#pragma once

// The packet-filter rules that send new flows and DNS answers to the daemon's
// queues. Loaded with iptables-restore (IPv4) and ip6tables-restore (IPv6)
// through the command runner, replaced at start, removed at stop. Runs its
// tools in the calling thread's network namespace. Not thread-safe: the
// filter's own thread calls it.

#include <cstdint>
#include <functional>
#include <string>

#include "platform/commands/command_runner.h"
#include "shared/base/result.h"
#include "shared/daemon_config/daemon_config.h"

namespace nolt_extension {

inline constexpr const char* kFilterChain = "NOLT-FILTER";
// Where outgoing packets go first while flows are also decided in the kernel.
inline constexpr const char* kFilterOutChain = "NOLT-FILTER-OUT";
// The same without connection tracking: in the raw table, before tracking
// or address translation could look at a packet.
inline constexpr const char* kRawOutChain = "NOLT-RAW-OUT";
// There, where packets sent back with kRejectMarkBit are refused: only the
// filter table may reject.
inline constexpr const char* kRejectChain = "NOLT-FILTER-REJECT";
// The connection mark bit that makes every later packet of a flow drop.
inline constexpr std::uint32_t kDropMarkBit = 0x10000000;
// The socket mark bit of flows allowed in the kernel: their packets pass
// without the queue (unless their connection carries kDropMarkBit).
inline constexpr std::uint32_t kAllowMarkBit = 0x20000000;
// The packet mark a dropped queued packet is sent back with: the rules reject
// it (a TCP reset, an ICMP unreachable), so its program learns at once.
inline constexpr std::uint32_t kRejectMarkBit = 0x40000000;
// The queue the DNS answers go to: the flow queue's number plus this.
inline constexpr std::uint16_t kDnsQueueOffset = 1;
// The queue a user's datagrams past its share of the flow queue go to, to be
// lost there: the flow queue's number plus this.
inline constexpr std::uint16_t kDiscardQueueOffset = 2;
static_assert(kDnsQueueOffset < kFilterQueuesTaken && kDiscardQueueOffset < kFilterQueuesTaken,
              "the configuration's largest queue number leaves room for every queue the filter takes");
// Bounds the removal of jumps left by earlier runs (each removal drops one).
inline constexpr int kMaxStaleJumps = 64;

enum class IpFamily { v4, v6 };

struct FilterRuleConfig {
  std::uint16_t flow_queue = 7406;
  // The socket mark bit whose outgoing packets skip the queue; 0: none does.
  std::uint32_t allow_mark = 0;
  // With an allow mark: the bpf file system folder where the kernel
  // program's datagram tests are pinned (out, in), and its test of each
  // user's share of the flow queue (share). Then no rule needs connection
  // tracking; empty: the rules follow flows through it.
  std::string matches_folder = {};
  std::uint16_t dnsQueue() const { return static_cast<std::uint16_t>(flow_queue + kDnsQueueOffset); }
  std::uint16_t discardQueue() const { return static_cast<std::uint16_t>(flow_queue + kDiscardQueueOffset); }
};

// Returns the iptables-restore (or, for v6, ip6tables-restore) text that
// (re)creates the chain and puts one jump to it at the head of OUTPUT and INPUT.
// With an allow mark, OUTPUT jumps to a chain of its own first: a cut
// connection still drops, a marked packet returns, the rest go on to the
// common chain. INPUT never looks at the mark (over loopback a packet keeps
// its sender's, and the listener's flow is judged on its own).
// With a matches folder no rule asks for connection tracking, so the kernel
// never starts it for the filter's sake (a machine whose own firewall
// tracks keeps tracking, unharmed): outgoing, a marked packet returns at
// once in the raw table, a TCP packet opening a connection goes to the
// queue, a datagram of a flow the kernel program lets pass returns (counted
// there), other datagrams and echo requests go to the queue (a user's past
// its share: its SYNs are dropped, its datagrams go to the discard queue,
// which never lets one pass); incoming the
// same in the mangle table (the machine's own filter rules still apply to
// what the queue lets in), and DNS answers are those of passing flows (or
// of a TCP socket of this host). A cut is the kernel program's, not a mark.
std::string filterRulesText(const FilterRuleConfig& config, IpFamily family);

using CommandRunnerFn = std::function<nolt_platform::CommandResult(const nolt_platform::CommandSpec&)>;

class NetfilterRules {
 public:
  explicit NetfilterRules(FilterRuleConfig config, CommandRunnerFn run = nolt_platform::runCommand);

  // Removes what an earlier run left, then loads the rules for both families.
  // Returns the tool's output when a load fails; the IPv4 rules are removed
  // again when the IPv6 load fails, so nothing is left half-done.
  nolt_shared::Result<void, std::string> install();

  // Removes the jumps and the chains of both families. Absent rules are no error.
  void remove();

  // The allow mark of the rules installed from now on (0: none).
  void setAllowMark(std::uint32_t mark) { config_.allow_mark = mark; }
  // The matches folder of the rules installed from now on (empty: none).
  void setMatchesFolder(std::string folder) { config_.matches_folder = std::move(folder); }
  bool tracksConnections() const { return config_.allow_mark == 0 || config_.matches_folder.empty(); }

 private:
  nolt_shared::Result<void, std::string> load(IpFamily family);
  void removeFamily(IpFamily family);
  nolt_platform::CommandResult tool(IpFamily family, std::vector<std::string> arguments);

  FilterRuleConfig config_;
  CommandRunnerFn run_;
};

}  // namespace nolt_extension
