#pragma once

// Attribution on Linux. An outbound flow's sender is first the one the
// kernel program wrote down by the flow's ends; then the socket socket
// diagnostics find for the flow (or the ping-socket tables), with whoever
// the kernel saw connect it; then that socket's holders in /proc
// (socket_owner_cache.h). A token is made from the kernel's record alone once
// /proc showed its instance and image, so an instance that has ended since
// is still the one that sent.
// Thread-safe: the queue readers ask at once. The socket diagnostics and the
// kernel's records are the filter host's, set while its readers run
// (useSources()).

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "extension/attribution/flow_attribution.h"
#include "extension/attribution/kernel_socket_records.h"
#include "extension/attribution/socket_diag.h"
#include "platform/process/image_identities.h"
#include "platform/process/process_table.h"

namespace nolt_extension {

class SocketOwnerCache;

// The most connecting instances whose users decided flows remember.
inline constexpr std::size_t kMaxDecidedInstances = 4096;

class LinuxFlowAttribution final : public FlowAttribution {
 public:
  // Reads processes under `procRoot`. For tests: `socketFound` sees each
  // socket a look-up found before it is used, as a test that closes it
  // meanwhile would have it read.
  explicit LinuxFlowAttribution(std::string procRoot, std::function<void(DiagSocket&)> socketFound = nullptr);
  ~LinuxFlowAttribution() override;
  LinuxFlowAttribution(const LinuxFlowAttribution&) = delete;
  LinuxFlowAttribution& operator=(const LinuxFlowAttribution&) = delete;

  void useSources(SocketDiag* diag, const KernelVerdicts* kernel) override {
    verdicts_ = KernelVerdictRecords(kernel);
    useRecords(diag, &verdicts_);
  }
  // For tests: the kernel's records as a test writes them.
  void useRecords(SocketDiag* diag, KernelSocketRecords* records) {
    diag_ = diag;
    kernel_ = records;
  }
  bool nameHolders(const FlowKey& key, std::optional<std::uint32_t> uid, std::uint32_t ifindex,
                   nolt_platform::SocketFlow& flow, std::uint64_t& socketCookie) override;
  bool nameOpenHolders(const FlowKey& key, std::optional<std::uint32_t> uid, nolt_platform::SocketFlow& flow) override;
  std::optional<std::string> kernelFlowSender(const KernelFlow& flow) override;
  bool stillSends(const FlowKey& key, const JudgedSender& judged, std::uint32_t ifindex,
                  std::uint64_t& cookie) override;

 private:
  // The sender the kernel recorded at the latest send on a flow's socket.
  struct LatestSender {
    std::uint64_t cookie = 0;  // the socket's, when the kernel's record was looked at
    std::optional<nolt_shared::AuditToken> token;
  };
  // Who the kernel saw send last on the flow's socket; nothing without the
  // kernel's records.
  LatestSender latestSender(const FlowKey& key, std::uint32_t ifindex);
  // The token of the instance that connected a decided flow, from /proc the
  // first time it is seen (nothing when that pid names another by now).
  std::optional<nolt_shared::AuditToken> decidedInstanceToken(const KernelFlow& flow);
  // The token of a connector the kernel recorded with its image: stat()'s
  // numbers of that image are learnt once per executable.
  std::optional<nolt_shared::AuditToken> instanceToken(const KernelSocketOwner& owner) const;
  std::optional<KernelSocketOwner> ownerOf(const std::optional<std::uint64_t>& cookie) const;
  // `takeRecord`: the kernel's record by the flow's ends is taken first.
  bool nameHoldersOf(const FlowKey& key, std::optional<std::uint32_t> uid, std::uint32_t ifindex,
                     nolt_platform::SocketFlow& flow, bool takeRecord, std::uint64_t& socketCookie);

  const std::string procRoot_;
  nolt_platform::ProcessTable processes_;
  KernelVerdictRecords verdicts_;
  KernelSocketRecords* kernel_ = &verdicts_;
  std::function<void(DiagSocket&)> socketFound_;
  SocketDiag* diag_ = nullptr;
  std::unique_ptr<SocketOwnerCache> owners_;
  // stat()'s numbers of the connectors' executables, by the kernel's own.
  mutable nolt_platform::ImageIdentities imageIdentities_;
  // The users the kernel's named instances were seen to run as.
  mutable nolt_platform::InstanceUsers instanceUsers_;
  // The same for decided flows: a connector's later flows are named without
  // a look at /proc. The kernel reader's own.
  nolt_platform::InstanceUsers decidedUsers_{kMaxDecidedInstances};
  // The token last made for a decided flow: a connector's flows mostly come
  // one after another, and the same instance running the same image has the
  // same token (a reused pid starts later, an exec runs another file). The
  // kernel reader's own.
  struct DecidedToken {
    nolt_platform::InstanceUsers::Instance instance;
    std::string bytes;
  };
  std::optional<DecidedToken> lastDecidedToken_;
};

}  // namespace nolt_extension
