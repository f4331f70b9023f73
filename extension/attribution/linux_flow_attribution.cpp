#include "extension/attribution/linux_flow_attribution.h"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "extension/attribution/socket_owner_cache.h"

namespace nolt_extension {
namespace {

// The token of the process instance `tgid` started at `startTicks`, or
// nothing when that pid names another by now (or the kernel said no start).
std::optional<nolt_shared::AuditToken> runningInstanceToken(const nolt_platform::ProcessTable& processes,
                                                            std::uint32_t tgid, std::uint64_t startTicks) {
  // The kernel names the instance; its executable is named as stat() names
  // it, which the policy and the application compare with. The kernel's own
  // numbers of a file may differ (one under an overlay, say).
  if (startTicks == 0) return std::nullopt;
  auto token = processes.tokenOf(static_cast<pid_t>(tgid));
  if (!token || token->startTime != startTicks) return std::nullopt;
  return token;
}

nolt_platform::InstanceUsers::Instance instanceOf(const KernelSocketOwner& owner) {
  return {owner.tgid, owner.startTicks, owner.uid, owner.device, owner.inode};
}
}  // namespace

LinuxFlowAttribution::LinuxFlowAttribution(std::string procRoot, std::function<void(DiagSocket&)> socketFound)
    : procRoot_(procRoot),
      processes_(procRoot),
      socketFound_(std::move(socketFound)),
      owners_(std::make_unique<SocketOwnerCache>(std::move(procRoot))) {}

LinuxFlowAttribution::~LinuxFlowAttribution() = default;

std::optional<nolt_shared::AuditToken> LinuxFlowAttribution::instanceToken(const KernelSocketOwner& owner) const {
  const nolt_platform::KernelImage image{owner.device, owner.inode, owner.changeSeconds, owner.changeNanoseconds,
                                         owner.size};
  if (owner.startTicks == 0) return std::nullopt;
  // The kernel's record names the instance and the image it ran; once /proc
  // showed both, the token is made from the record alone. The instance may
  // have ended since: it is still the one that sent.
  if (const auto file = imageIdentities_.find(image))
    if (const auto euid = instanceUsers_.find(instanceOf(owner))) {
      nolt_shared::AuditToken token;
      token.euid = *euid;
      token.pid = owner.tgid;
      token.startTime = owner.startTicks;
      token.device = file->device;
      token.inode = file->inode;
      return token;
    }
  auto token =
      processes_.tokenOfImage(static_cast<pid_t>(owner.tgid), owner.startTicks, image, owner.uid, imageIdentities_);
  if (token && token->startTime == owner.startTicks) instanceUsers_.remember(instanceOf(owner), token->euid);
  return token;
}

std::optional<KernelSocketOwner> LinuxFlowAttribution::ownerOf(const std::optional<std::uint64_t>& cookie) const {
  return cookie ? kernel_->ownerOf(*cookie) : std::nullopt;
}

bool LinuxFlowAttribution::nameHolders(const FlowKey& key, std::optional<std::uint32_t> uid, std::uint32_t ifindex,
                                       nolt_platform::SocketFlow& flow, std::uint64_t& socketCookie) {
  return nameHoldersOf(key, uid, ifindex, flow, true, socketCookie);
}

bool LinuxFlowAttribution::nameOpenHolders(const FlowKey& key, std::optional<std::uint32_t> uid,
                                           nolt_platform::SocketFlow& flow) {
  std::uint64_t cookie = 0;
  return nameHoldersOf(key, uid, 0, flow, false, cookie);
}

bool LinuxFlowAttribution::nameHoldersOf(const FlowKey& key, std::optional<std::uint32_t> uid, std::uint32_t ifindex,
                                         nolt_platform::SocketFlow& flow, bool takeRecord,
                                         std::uint64_t& socketCookie) {
  socketCookie = 0;
  // The first named is the flow's own process; the others hold it too.
  const auto add = [&flow](std::string bytes) {
    if (!flow.sourceProcessAuditToken) {
      flow.sourceProcessAuditToken = std::move(bytes);
      return;
    }
    if (*flow.sourceProcessAuditToken == bytes) return;
    auto& others = flow.otherHolderAuditTokens;
    if (std::find(others.begin(), others.end(), bytes) == others.end()) others.push_back(std::move(bytes));
  };
  // An outbound flow's sender, as the kernel wrote it down by the flow's
  // ends, whether or not its socket is still open: a TCP socket's connector
  // when it connected (see the kernel program for why no other socket's
  // entry is found), the task that sent a datagram into the queue. A TCP
  // socket that instance made needs no look-up at all, since none but its
  // children started meanwhile can hold it (as the owner cache takes it).
  // Two sockets' first packets with the same ends leave a record that names
  // nobody, and a look-up by those ends might find the wrong one.
  std::optional<KernelFlowOwner> recorded;
  if (takeRecord && !key.inbound && (key.protocol == kProtoTcp || key.protocol == kProtoUdp))
    recorded = kernel_->takeSender(key);
  if (recorded && recorded->ambiguous) return false;
  std::optional<nolt_shared::AuditToken> sender;
  if (recorded && (key.protocol == kProtoUdp || recorded->owner.madeIt)) sender = instanceToken(recorded->owner);
  if (sender && key.protocol == kProtoTcp) {
    add(sender->bytes());
    return true;
  }
  auto socket = diag_->find(key, ifindex);
  if (socket && socketFound_) socketFound_(*socket);
  // The sender's socket is gone (closed at once after its send), or the one
  // found by the ends is another's that took the port since: the record alone
  // names who sent, and without it nobody is named.
  const bool another = recorded && socket && socket->cookie && *socket->cookie != recorded->socketCookie;
  if (recorded && (!socket || another)) socketCookie = recorded->socketCookie;
  else if (socket && socket->cookie) socketCookie = *socket->cookie;
  if (sender && (!socket || socket->inode == 0 || another)) {
    add(sender->bytes());
    return true;
  }
  // Gone before the look, never found, or another's: nobody can be named,
  // which is no reason to let it pass.
  if (!socket || another) return false;
  // No inode: a socket of the kernel's own, or one its program closed while
  // the look-up ran (found before, read after, it is orphaned). An outbound
  // flow's is the latter: the kernel's record names who connected it, else
  // it is as unknown as a socket gone.
  if (socket->inode == 0) {
    if (key.inbound) return true;
    if (const auto owner = ownerOf(socket->cookie))
      if (const auto connected = instanceToken(*owner)) {
        add(connected->bytes());
        return true;
      }
    return false;
  }
  // The kernel named who connected. A pid that names another instance by
  // now is no hint.
  std::optional<nolt_shared::AuditToken> connected;
  std::optional<SocketOwnerHint> hint;
  if (const auto owner = ownerOf(socket->cookie)) {
    connected = instanceToken(*owner);
    // Made and connected by it: a holder with no look, but only for a TCP
    // flow, whose first packet follows the connect. A datagram socket's
    // record may be old by its later flows, handed on meanwhile.
    if (connected) hint = SocketOwnerHint{owner->tgid, owner->uid, owner->madeIt && key.protocol == kProtoTcp};
  }
  // The flow is judged for the process that sent it first, then the one that
  // connected even when it has let go of the socket since (handed on to a
  // child, say).
  if (sender) add(sender->bytes());
  if (connected) add(connected->bytes());
  for (const pid_t pid :
       owners_->holdersOf(socket->inode, uid ? uid : std::optional<std::uint32_t>(socket->uid), hint)) {
    if (connected && static_cast<std::uint32_t>(pid) == connected->pid) continue;
    if (sender && static_cast<std::uint32_t>(pid) == sender->pid) continue;
    if (const auto token = processes_.tokenOf(pid)) add(token->bytes());
  }
  // Its holders gone meanwhile: as unknown as a socket gone.
  return flow.sourceProcessAuditToken.has_value();
}

LinuxFlowAttribution::LatestSender LinuxFlowAttribution::latestSender(const FlowKey& key, std::uint32_t ifindex) {
  // The kernel writes down each datagram socket's latest sender at its
  // sends: a descriptor handed to another program shows there.
  LatestSender latest;
  if (!kernel_->attached()) return latest;
  if (const auto socket = diag_->find(key, ifindex); socket && socket->cookie) {
    latest.cookie = *socket->cookie;
    if (const auto owner = kernel_->ownerOf(latest.cookie)) latest.token = instanceToken(*owner);
  }
  return latest;
}

bool LinuxFlowAttribution::stillSends(const FlowKey& key, const JudgedSender& judged, std::uint32_t ifindex,
                                      std::uint64_t& cookie) {
  // A descriptor handed to another program shows in the kernel's record of
  // the socket's latest sender.
  const LatestSender latest = latestSender(key, ifindex);
  cookie = latest.cookie;
  if (latest.token && JudgedSender{latest.token->pid, latest.token->device, latest.token->inode} != judged)
    return false;
  // An exec shows in the process itself: one stat() in the common case.
  struct stat image {};
  const std::string exe = procRoot_ + "/" + std::to_string(judged.pid) + "/exe";
  return ::stat(exe.c_str(), &image) == 0 && static_cast<std::uint64_t>(image.st_dev) == judged.device &&
         static_cast<std::uint64_t>(image.st_ino) == judged.inode;
}

std::optional<nolt_shared::AuditToken> LinuxFlowAttribution::decidedInstanceToken(const KernelFlow& k) {
  if (k.startTicks == 0) return std::nullopt;
  const nolt_platform::InstanceUsers::Instance key{k.tgid, k.startTicks, k.uid, k.device, k.inode};
  if (const auto euid = decidedUsers_.find(key)) {
    // Seen in /proc once: the instance is the one that connected, even when
    // it has ended since.
    nolt_shared::AuditToken token = recordedToken(k);
    token.euid = *euid;
    return token;
  }
  auto token = processes_.tokenOfInstance(static_cast<pid_t>(k.tgid), k.startTicks, k.device, k.inode, k.uid);
  if (token) decidedUsers_.remember(key, token->euid);
  return token;
}

std::optional<std::string> LinuxFlowAttribution::kernelFlowSender(const KernelFlow& k) {
  // The kernel named the task that connected and when its process started:
  // that instance's folder is all the token needs. Otherwise a pid reused
  // since, or an exec since, runs another image or instance and is not taken for it.
  // A decided flow's image matched a verdict written from stat(), so the
  // kernel's numbers are stat's; an unjudged one's were never compared.
  const nolt_platform::InstanceUsers::Instance decided{k.tgid, k.startTicks, k.uid, k.device, k.inode};
  if (!k.unjudged && k.startTicks != 0 && lastDecidedToken_ && lastDecidedToken_->instance == decided)
    return lastDecidedToken_->bytes;
  if (const auto instance =
          k.unjudged ? runningInstanceToken(processes_, k.tgid, k.startTicks) : decidedInstanceToken(k)) {
    std::string bytes = instance->bytes();
    if (!k.unjudged) lastDecidedToken_ = DecidedToken{decided, bytes};
    return bytes;
  }
  if (const auto token = processes_.tokenOf(static_cast<pid_t>(k.tgid)); token) {
    if (token->device == k.device && token->inode == k.inode && (k.startTicks == 0 || token->startTime == k.startTicks))
      return token->bytes();
    return std::nullopt;
  }
  // Gone already (a refused connect ends many a program at once): the
  // token names it as the kernel saw it.
  return recordedToken(k).bytes();
}

}  // namespace nolt_extension
