#pragma once

// The content-filter service as the network-filter extension sees it: a
// driver hands each new socket flow to a FilterProvider, which answers allow,
// drop or pause; a paused flow waits until the provider resumes it through the
// FilterHost; the driver reports on allowed flows that asked for reports.
//
// The Linux driver (netfilter queue) implements FilterHost and calls the
// FilterProvider; FakeFilterHost does both sides' bookkeeping for tests.
//
// Threads: the driver calls the provider from its own threads, one call per
// flow at a time, and may call for different flows at once. FilterHost's
// methods are thread-safe and return without calling back into the provider.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shared/base/ip_address.h"
#include "shared/base/result.h"
#include "shared/base/uuid.h"

namespace nolt_platform {

enum class TrafficDirection { any, inbound, outbound };

// A flow's remote end when the driver knows it as a host and a port: the
// address in its usual text form ("192.0.2.1", "2001:db8::1") and the port as
// decimal text, both as the driver gives them.
struct RemoteEndpoint {
  std::string address;
  std::string port;
  // The same end as values, when the driver had it so and made the texts
  // from them: whoever judges the flow need not read the texts back.
  std::optional<nolt_shared::IpAddress> parsedAddress = std::nullopt;
  std::optional<std::uint16_t> parsedPort = std::nullopt;

  static RemoteEndpoint of(const nolt_shared::IpAddress& address, std::uint16_t port) {
    return {address.to_string(), std::to_string(port), address, port};
  }
};

// One socket flow. Its identity is the shared object: the driver hands the
// same pointer to every call about one flow, and resumeFlow() finds the flow
// by it. Immutable once handed out.
struct SocketFlow {
  nolt_shared::Uuid identifier;
  // 32-byte audit tokens (shared/identity/audit_token.h) as raw bytes;
  // absent when the driver could not tell who owns the socket.
  std::optional<std::string> sourceAppAuditToken;
  std::optional<std::string> sourceProcessAuditToken;
  // Other processes holding the flow's socket (one handed on to a started
  // program), as tokens of the same form; the flow is judged for each.
  std::vector<std::string> otherHolderAuditTokens;
  // Where the driver knows the source process's executable lies (a flow
  // answered in the kernel, whose program may end before it is read): its
  // identity is then read from that file, while it is still the one the
  // process token names.
  std::optional<std::string> sourceExecutablePath;
  // No token above, and not because the socket is the kernel's own: the
  // driver found neither the socket nor a record of who sent on it (closed
  // before the look, say). The flow is judged as an unknown program's.
  bool ownerUnknown = false;
  std::optional<std::string> remoteHostname;
  std::optional<RemoteEndpoint> remoteEndpoint;  // absent: not a host-and-port end
  int socketProtocol = 6;                        // IPPROTO_TCP 6, IPPROTO_UDP 17, IPPROTO_ICMP 1, IPPROTO_ICMPV6 58
  TrafficDirection direction = TrafficDirection::outbound;
};

using SocketFlowRef = std::shared_ptr<const SocketFlow>;

enum class ReportFrequency { none, low, medium, high };

// The answer for a new flow, or for a paused flow when it is resumed.
struct FlowVerdict {
  enum class Kind { allow, drop, pause };
  Kind kind = Kind::allow;
  bool shouldReport = false;  // allow only: send FilterReports for the flow
  ReportFrequency statisticsFrequency = ReportFrequency::none;

  static FlowVerdict allow() { return {}; }
  static FlowVerdict drop() { return {Kind::drop}; }
  static FlowVerdict pause() { return {Kind::pause}; }
  // Allows with reports at the medium statistics frequency.
  static FlowVerdict allowWithReports() { return {Kind::allow, true, ReportFrequency::medium}; }
  friend bool operator==(const FlowVerdict&, const FlowVerdict&) = default;
};

enum class ReportEvent { newFlow, dataDecision, statistics, flowClosed };

// A report on a flow that was allowed with reports. Byte counts are running
// totals for the flow.
struct FilterReport {
  SocketFlowRef flow;  // null: the report names no flow
  ReportEvent event = ReportEvent::statistics;
  std::uint64_t bytesOutbound = 0;
  std::uint64_t bytesInbound = 0;
};

// What applying settings failed with.
struct FilterError {
  std::string domain;
  std::int64_t code = 0;
  std::string description;
};

enum class FilterDefaultAction { filterData, allow, drop };

// The filter's settings. The extension installs no rules and the default
// action filterData, so that every new flow reaches handleNewFlow().
struct FilterSettings {
  FilterDefaultAction defaultAction = FilterDefaultAction::filterData;
};

// An executable file as the kernel names it when a program connects: its
// device and inode (user-space forms) and the change time it had when the
// verdict was decided; a file changed since matches no verdict.
struct ExecutableStamp {
  std::uint64_t device = 0;  // as stat() gives it
  std::uint64_t inode = 0;
  std::int64_t changeSeconds = 0;
  std::uint32_t changeNanoseconds = 0;
  // The device of its file system's superblock, which the kernel itself
  // names the file by, where stat() gives another (an overlay layer's; never
  // on btrfs, whose one device names a file of each subvolume by the same
  // number); 0: as `device`. A fact of the mount, not of the file, so the
  // stamp's sameness leaves it out: an overlay mounted anew over the same
  // layers is seen at the next rebuild, its programs' flows queued till then.
  std::uint64_t kernelDevice = 0;
  friend bool operator==(const ExecutableStamp& a, const ExecutableStamp& b) {
    return a.device == b.device && a.inode == b.inode && a.changeSeconds == b.changeSeconds &&
           a.changeNanoseconds == b.changeNanoseconds;
  }
};

// The flows of an executable a scoped block covers, told by the remote end
// alone: those to `port` (0: any) over `transport` ("tcp", "udp"; empty:
// either) at an address whose first `prefixBits` bits are those of
// `address` (network-order bytes, 4 or 16; empty: any address).
struct OutrightScope {
  std::uint16_t port = 0;
  std::string transport;
  std::string address;
  std::uint8_t prefixBits = 0;
  friend bool operator==(const OutrightScope&, const OutrightScope&) = default;
};

// What the policy decides for every flow of one executable, whoever runs it
// and wherever it goes. A driver may answer such flows itself; it still hands
// each to handleNewFlow() afterwards, so reports and history stay the same.
// A driver that cannot judge a scope judges that executable's flows one by one.
struct OutrightVerdict {
  // scoped: blocked where `scope` covers the flow, allowed elsewhere.
  enum class Kind { allow, block, queue, scoped };
  std::string path;
  ExecutableStamp file;
  Kind kind = Kind::queue;   // queue: its own flows are judged one by one
  bool children = false;     // its descendants' flows are judged one by one
  OutrightScope scope = {};  // of a scoped one
  friend bool operator==(const OutrightVerdict&, const OutrightVerdict&) = default;
};

// What the driver offers the provider.
class FilterHost {
 public:
  virtual ~FilterHost() = default;

  // Installs `settings`. Returns the driver's error when it cannot filter
  // (no privileges, no kernel support); then no flow is delivered.
  virtual nolt_shared::Result<void, FilterError> applySettings(const FilterSettings& settings) = 0;

  // Ends the pause of `flow` with `verdict` (allow, with or without reports,
  // or drop). A flow that is not paused, or is already gone, is ignored.
  // Never blocks on the network and never calls the provider.
  virtual void resumeFlow(const SocketFlowRef& flow, const FlowVerdict& verdict) = 0;

  // Cuts a flow that was allowed: from now on its data is dropped in both
  // directions. A flow that is already gone is ignored. Same rules as
  // resumeFlow().
  virtual void dropFlow(const SocketFlowRef& flow) = 0;

  // Replaces the whole set of outright verdicts. A driver that cannot answer
  // flows itself ignores it. Same rules as resumeFlow().
  virtual void setOutrightVerdicts(std::vector<OutrightVerdict> verdicts) { (void)verdicts; }
};

// What the driver calls: implemented by the extension's filter provider.
class FilterProvider {
 public:
  virtual ~FilterProvider() = default;

  // The filter starts: the provider applies its settings through `host`
  // and calls `completion` with the error, or with none on success. Called
  // once, before any flow.
  virtual void startFilter(FilterHost& host, std::function<void(std::optional<FilterError>)> completion) = 0;

  // The filter stops (`reason` is the driver's code); no flow is delivered
  // after `completion` has been called.
  virtual void stopFilter(std::int64_t reason, std::function<void()> completion) = 0;

  // Answers a new flow. Blocks the flow until it returns. A pause verdict
  // holds the flow until resumeFlow() is called for it.
  virtual FlowVerdict handleNewFlow(const SocketFlowRef& flow) = 0;

  // After handleNewFlow() answered allow with reports: the verdict has been
  // applied, so what the provider does about the flow now delays it no more.
  // Called once, on the thread that asked; the flow's reports may already
  // have come from another thread.
  virtual void verdictApplied(const SocketFlowRef& flow) = 0;

  // Takes a report about a flow allowed with reports.
  virtual void handleReport(const FilterReport& report) = 0;
};

}  // namespace nolt_platform
