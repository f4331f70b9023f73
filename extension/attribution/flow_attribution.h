#pragma once

// Which processes sent a flow. The filter host asks this alone; the Linux
// answer (linux_flow_attribution.h) reads the kernel program's records,
// socket diagnostics and /proc, in that order, and a test's fake
// (flow_attribution_fakes.h) names whom the test says.

#include <cstdint>
#include <optional>
#include <string>

#include "extension/netfilter/flow_key.h"
#include "platform/content_filter/filter_host.h"
#include "platform/process/process_table.h"

namespace nolt_extension {

class KernelSocketRecords;
class SocketDiag;

// The sender the kernel recorded at the latest send on a flow's socket.
struct LatestSender {
  std::uint64_t cookie = 0;  // the socket's, when the kernel's record was looked at
  std::optional<nolt_shared::AuditToken> token;
};

class FlowAttribution {
 public:
  virtual ~FlowAttribution() = default;
  // What the filter host opened for a run to look flows up with: its socket
  // diagnostics in the filter's namespace (null while its sockets are
  // closed) and the kernel program's records, which say themselves whether
  // the program is attached. Set before the host's readers start and
  // cleared after they are joined.
  virtual void useSources(SocketDiag* /*diag*/, KernelSocketRecords* /*kernel*/) {}
  // Names in `flow` the processes holding the flow's socket, the first found
  // as its own process; false when none could be named and the socket is not
  // the kernel's own (gone before the look, or its holders gone). `uid` is
  // the packet's, `ifindex` the device it leaves or arrives by (0: not said).
  virtual bool nameHolders(const FlowKey& key, std::optional<std::uint32_t> uid, std::uint32_t ifindex,
                           nolt_platform::SocketFlow& flow) = 0;
  // The same for a socket open already, which no packet of the flow's brought
  // to the filter: the records the kernel keeps of flows' first packets are
  // left for those flows.
  virtual bool nameOpenHolders(const FlowKey& key, std::optional<std::uint32_t> uid, nolt_platform::SocketFlow& flow) {
    return nameHolders(key, uid, 0, flow);
  }
  // Who the kernel saw send last on the flow's socket; nothing without the
  // kernel's records.
  virtual LatestSender latestSender(const FlowKey& key, std::uint32_t ifindex) = 0;
};

// The token of the process instance `tgid` started at `startTicks`, or
// nothing when that pid names another by now (or the kernel said no start).
std::optional<nolt_shared::AuditToken> instanceToken(const nolt_platform::ProcessTable& processes, std::uint32_t tgid,
                                                     std::uint64_t startTicks);

}  // namespace nolt_extension
