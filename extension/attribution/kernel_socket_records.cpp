/*
 * Passes attribution's look-ups on to the kernel owner records, answering nothing while none are
 * held.
 */
#include "extension/attribution/kernel_socket_records.h"

namespace nolt_extension {

std::optional<KernelFlowOwner> KernelVerdictRecords::takeSender(const FlowKey& key) {
  // nameHoldersOf calls this without asking attached() first, so the null check must stay.
  if (!records_) return std::nullopt;
  if (key.protocol == kProtoTcp)
    return records_->takeTcpOwner(key.local.address, key.local.port, key.remote.address, key.remote.port);
  if (key.protocol == kProtoUdp)
    return records_->takeDatagramSender({key.local.address, key.local.port, key.remote.address, key.remote.port});
  // To the caller, another protocol looks the same as a missing record.
  return std::nullopt;
}

std::optional<KernelSocketOwner> KernelVerdictRecords::ownerOf(std::uint64_t cookie) const {
  if (!records_) return std::nullopt;
  return records_->ownerOf(cookie);
}

}  // namespace nolt_extension
