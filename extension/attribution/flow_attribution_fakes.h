#pragma once

// An attribution that names whom a test says, without root: by the flow's
// key, one sender and the other holders, or nobody; a decided flow's sender
// by its pid, else as the kernel recorded it; and whether a judged sender
// still sends.

#include <mutex>
#include <set>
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
  // The kernel's flows of `pid` are `token`'s; nothing: that pid runs
  // another instance or image by now.
  void nameInstance(std::uint32_t pid, std::optional<nolt_shared::AuditToken> token) {
    std::lock_guard lock(mutex_);
    instances_[pid] = std::move(token);
  }
  // As the kernel's record of the latest sender on `key`'s socket `cookie` would say.
  void sendsNow(const FlowKey& key, nolt_shared::AuditToken latest, std::uint64_t cookie) {
    std::lock_guard lock(mutex_);
    latest_[key] = {latest, cookie};
  }
  // `pid` runs another file by now.
  void execs(std::uint32_t pid) {
    std::lock_guard lock(mutex_);
    execed_.insert(pid);
  }
  // How many flows were asked about.
  std::size_t asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  bool nameHolders(const FlowKey& key, std::optional<std::uint32_t>, std::uint32_t, nolt_platform::SocketFlow& flow,
                   std::uint64_t& socketCookie) override {
    socketCookie = 0;
    std::lock_guard lock(mutex_);
    ++asked_;
    const auto it = named_.find(key);
    if (it == named_.end()) return false;
    flow.sourceProcessAuditToken = it->second.sender.bytes();
    for (const auto& other : it->second.others) flow.otherHolderAuditTokens.push_back(other.bytes());
    return true;
  }
  std::optional<std::string> kernelFlowSender(const KernelFlow& k) override {
    std::lock_guard lock(mutex_);
    ++asked_;
    const auto it = instances_.find(k.tgid);
    if (it == instances_.end()) return recordedToken(k).bytes();
    if (!it->second) return std::nullopt;
    return it->second->bytes();
  }
  bool stillSends(const FlowKey& key, const JudgedSender& judged, std::uint32_t, std::uint64_t& cookie) override {
    std::lock_guard lock(mutex_);
    cookie = 0;
    if (const auto it = latest_.find(key); it != latest_.end()) {
      cookie = it->second.second;
      const auto& token = it->second.first;
      if (JudgedSender{token.pid, token.device, token.inode} != judged) return false;
    }
    return !execed_.contains(judged.pid);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<FlowKey, Holders, FlowKeyHash> named_;
  std::unordered_map<std::uint32_t, std::optional<nolt_shared::AuditToken>> instances_;
  std::unordered_map<FlowKey, std::pair<nolt_shared::AuditToken, std::uint64_t>, FlowKeyHash> latest_;
  std::set<std::uint32_t> execed_;
  std::size_t asked_ = 0;
};

}  // namespace nolt_extension::testing
