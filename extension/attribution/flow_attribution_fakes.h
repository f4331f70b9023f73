#pragma once

// An attribution that names whom a test says, without root: by the flow's
// key, one sender and the other holders, or nobody.

#include <mutex>
#include <unordered_map>
#include <vector>

#include "extension/attribution/flow_attribution.h"

namespace nolt_extension::testing {

class FakeFlowAttribution final : public FlowAttribution {
 public:
  struct Holders {
    nolt_shared::AuditToken sender;
    std::vector<nolt_shared::AuditToken> others;
  };

  // The flows of `key` are sent by `holders.sender`, held by the others too.
  void name(const FlowKey& key, Holders holders) {
    std::lock_guard lock(mutex_);
    named_[key] = std::move(holders);
  }
  // As the kernel's record of the latest sender on `key`'s socket would say.
  void sendsNow(const FlowKey& key, LatestSender latest) {
    std::lock_guard lock(mutex_);
    latest_[key] = std::move(latest);
  }
  // How many flows were asked about.
  std::size_t asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

  bool nameHolders(const FlowKey& key, std::optional<std::uint32_t>, std::uint32_t,
                   nolt_platform::SocketFlow& flow) override {
    std::lock_guard lock(mutex_);
    ++asked_;
    const auto it = named_.find(key);
    if (it == named_.end()) return false;
    flow.sourceProcessAuditToken = it->second.sender.bytes();
    for (const auto& other : it->second.others) flow.otherHolderAuditTokens.push_back(other.bytes());
    return true;
  }
  LatestSender latestSender(const FlowKey& key, std::uint32_t) override {
    std::lock_guard lock(mutex_);
    const auto it = latest_.find(key);
    return it == latest_.end() ? LatestSender{} : it->second;
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<FlowKey, Holders, FlowKeyHash> named_;
  std::unordered_map<FlowKey, LatestSender, FlowKeyHash> latest_;
  std::size_t asked_ = 0;
};

}  // namespace nolt_extension::testing
