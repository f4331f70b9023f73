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

class LinuxFlowAttribution final : public FlowAttribution {
 public:
  // Reads processes under `procRoot`. For tests: `socketFound` sees each
  // socket a look-up found before it is used, as a test that closes it
  // meanwhile would have it read.
  explicit LinuxFlowAttribution(std::string procRoot, std::function<void(DiagSocket&)> socketFound = nullptr);
  ~LinuxFlowAttribution() override;
  LinuxFlowAttribution(const LinuxFlowAttribution&) = delete;
  LinuxFlowAttribution& operator=(const LinuxFlowAttribution&) = delete;

  void useSources(SocketDiag* diag, KernelSocketRecords* kernel) override {
    diag_ = diag;
    kernel_ = kernel ? kernel : &none_;
  }
  bool nameHolders(const FlowKey& key, std::optional<std::uint32_t> uid, std::uint32_t ifindex,
                   nolt_platform::SocketFlow& flow) override;
  bool nameOpenHolders(const FlowKey& key, std::optional<std::uint32_t> uid, nolt_platform::SocketFlow& flow) override;
  LatestSender latestSender(const FlowKey& key, std::uint32_t ifindex) override;

 private:
  // The token of a connector the kernel recorded with its image: stat()'s
  // numbers of that image are learnt once per executable.
  std::optional<nolt_shared::AuditToken> instanceToken(const KernelSocketOwner& owner) const;
  std::optional<KernelSocketOwner> ownerOf(const std::optional<std::uint64_t>& cookie) const;
  // `takeRecord`: the kernel's record by the flow's ends is taken first.
  bool nameHoldersOf(const FlowKey& key, std::optional<std::uint32_t> uid, std::uint32_t ifindex,
                     nolt_platform::SocketFlow& flow, bool takeRecord);

  // Between runs: no records.
  class NoRecords final : public KernelSocketRecords {
   public:
    bool attached() const override { return false; }
    std::optional<KernelFlowOwner> takeSender(const FlowKey&) override { return std::nullopt; }
    std::optional<KernelSocketOwner> ownerOf(std::uint64_t) const override { return std::nullopt; }
  };

  nolt_platform::ProcessTable processes_;
  NoRecords none_;
  KernelSocketRecords* kernel_ = &none_;
  std::function<void(DiagSocket&)> socketFound_;
  SocketDiag* diag_ = nullptr;
  std::unique_ptr<SocketOwnerCache> owners_;
  // stat()'s numbers of the connectors' executables, by the kernel's own.
  mutable nolt_platform::ImageIdentities imageIdentities_;
  // The users the kernel's named instances were seen to run as.
  mutable nolt_platform::InstanceUsers instanceUsers_;
};

}  // namespace nolt_extension
