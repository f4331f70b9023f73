#pragma once

// The kernel program's records of who sent on a socket, as attribution reads
// them: from the filter host's kernel verdicts while the program is attached,
// nothing otherwise.

#include <cstdint>
#include <memory>
#include <optional>

#include "extension/attribution/kernel_owner_records.h"
#include "extension/kernel_filter/kernel_verdicts.h"
#include "extension/netfilter/flow_key.h"

namespace nolt_extension {

class KernelSocketRecords {
 public:
  virtual ~KernelSocketRecords() = default;
  // Whether the program is attached: without it no record is kept.
  virtual bool attached() const = 0;
  // Takes the sender the kernel wrote down by an outbound flow's ends: a TCP
  // socket's connector, the task that sent a datagram into the queue.
  virtual std::optional<KernelFlowOwner> takeSender(const FlowKey& key) = 0;
  // Who connected (or last sent on) the socket `cookie`.
  virtual std::optional<KernelSocketOwner> ownerOf(std::uint64_t cookie) const = 0;
};

// The records the loaded program keeps in its maps; none without it. Must
// not outlive `kernel`.
class KernelVerdictRecords final : public KernelSocketRecords {
 public:
  explicit KernelVerdictRecords(const KernelVerdicts* kernel = nullptr)
      : records_(kernel ? std::make_unique<KernelOwnerRecords>(kernel->ownerMaps()) : nullptr) {}
  bool attached() const override { return records_ != nullptr; }
  std::optional<KernelFlowOwner> takeSender(const FlowKey& key) override;
  std::optional<KernelSocketOwner> ownerOf(std::uint64_t cookie) const override;

 private:
  std::unique_ptr<KernelOwnerRecords> records_;
};

}  // namespace nolt_extension
