#pragma once

// Which processes sent a flow. The filter host asks this alone; the Linux
// answer (linux_flow_attribution.h) reads the kernel program's records,
// socket diagnostics and /proc, in that order, and a test's fake
// (flow_attribution_fakes.h) names whom the test says.

#include <cstdint>
#include <optional>
#include <string>

#include "extension/kernel_filter/kernel_verdicts.h"
#include "extension/netfilter/flow_key.h"
#include "platform/content_filter/filter_host.h"
#include "platform/process/process_table.h"

namespace nolt_extension {

class SocketDiag;

// The process a flow was judged for and its executable (TrackedFlow's sender_*).
struct JudgedSender {
  std::uint32_t pid = 0;
  std::uint64_t device = 0, inode = 0;
  friend bool operator==(const JudgedSender&, const JudgedSender&) = default;
};

class FlowAttribution {
 public:
  virtual ~FlowAttribution() = default;
  // What the filter host opened for a run to look flows up with: its socket
  // diagnostics in the filter's namespace (null while its sockets are
  // closed) and the kernel program whose maps record who sent on a socket
  // (null while it is not attached). Set before the host's readers start and
  // cleared after they are joined.
  virtual void useSources(SocketDiag* /*diag*/, const KernelVerdicts* /*kernel*/) {}
  // Names in `flow` the processes holding the flow's socket, the first found
  // as its own process; false when none could be named and the socket is not
  // the kernel's own (gone before the look, or its holders gone). `uid` is
  // the packet's, `ifindex` the device it leaves or arrives by (0: not said).
  // `socketCookie` gets the kernel's cookie of the socket the flow was found
  // to be, else 0: the notice of a closed socket names it by that alone.
  virtual bool nameHolders(const FlowKey& key, std::optional<std::uint32_t> uid, std::uint32_t ifindex,
                           nolt_platform::SocketFlow& flow, std::uint64_t& socketCookie) = 0;
  // The same for a socket open already, which no packet of the flow's brought
  // to the filter: the records the kernel keeps of flows' first packets are
  // left for those flows.
  virtual bool nameOpenHolders(const FlowKey& key, std::optional<std::uint32_t> uid, nolt_platform::SocketFlow& flow) {
    std::uint64_t cookie = 0;
    return nameHolders(key, uid, 0, flow, cookie);
  }
  // The token of the sender the kernel program recorded for a flow it
  // decided (or, `flow.unjudged`, left to the daemon to judge): the instance
  // /proc shows, else, gone already, as the kernel saw it (recordedToken());
  // nothing when that pid runs another instance or image by now. Asked by
  // one thread at a time (the host's kernel reader).
  virtual std::optional<std::string> kernelFlowSender(const KernelFlow& flow) = 0;
  // Whether `judged` still sends on the flow's socket: the kernel's record of
  // its latest sender, when kept, names it, and it still runs the same file.
  // `cookie` gets the socket's when the kernel's record was looked at, else 0.
  virtual bool stillSends(const FlowKey& key, const JudgedSender& judged, std::uint32_t ifindex,
                          std::uint64_t& cookie) = 0;
};

// The token of a decided flow's sender as the kernel saw it: what names a
// program gone before /proc was read (a refused connect ends many a program
// at once).
inline nolt_shared::AuditToken recordedToken(const KernelFlow& k) {
  nolt_shared::AuditToken gone;
  gone.euid = k.uid;
  gone.pid = k.tgid;
  gone.startTime = k.startTicks;
  gone.device = k.device;
  gone.inode = k.inode;
  return gone;
}

}  // namespace nolt_extension
