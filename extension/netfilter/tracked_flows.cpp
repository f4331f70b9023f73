/*
 * Takes each flow from deciding, perhaps through paused, to allowed or dropped, and keeps its
 * queued packet ids until then. A packet enters through admitPacket, which answers from a judged
 * flow, parks the id with an undecided one or creates a new flow. Once attach has tied that flow
 * to the provider's object, settle applies the verdict and hands the parked ids back. by_flow_
 * indexes flows of table_ by SocketFlow address, so a flow leaving the table leaves the index
 * under the same lock.
 */
#include "extension/netfilter/tracked_flows.h"

namespace nolt_extension {

using nolt_platform::FlowVerdict;

TrackedFlows::FlowPtr TrackedFlows::insert(const FlowKey& key, std::optional<std::uint32_t> uid,
                                           std::optional<std::uint32_t> packet, Clock::time_point now,
                                           Admission& admission) {
  FlowPtr flow = table_.insert(key, uid, packet, now, admission.evicted);
  // Left in the index, an evicted flow would still be found by takeResume and dropByProvider. One
  // never attached has a null flow->flow and no entry to erase.
  if (!admission.evicted.empty()) {
    for (const FlowPtr& e : admission.evicted)
      if (e->flow) by_flow_.erase(e->flow.get());
    evicted_ += admission.evicted.size();
  }
  admission.untracked = !flow;
  if (!flow) ++untracked_;
  return flow;
}

TrackedFlows::Admission TrackedFlows::admitPacket(const FlowKey& key, std::optional<std::uint32_t> uid,
                                                  std::uint32_t packet, Clock::time_point now, bool sent) {
  Admission admission;
  std::lock_guard lock(mutex_);
  if (const FlowPtr known = table_.find(key)) {
    admission.known = true;
    switch (known->state) {
      case FlowState::allowed:
        // A datagram socket outlives its program (an exec) or is handed on:
        // whoever sends now may not be whom its flow was judged for.
        if (sent && key.protocol == kProtoUdp && known->sender_pid != 0) {
          // verdict stays empty here. The identity is copied under the lock so that the caller can
          // later give it to judgedFor as `before`. With a sender_pid of 0 nobody is recorded and
          // the flow's own verdict stands.
          admission.sent_on = known;
          admission.judged_for = {known->sender_pid, known->sender_device, known->sender_inode};
          break;
        }
        admission.verdict = Verdict::accept;
        break;
      case FlowState::dropped: admission.verdict = Verdict::drop; break;
      case FlowState::deciding:
      case FlowState::paused:
        // Lost on the way, never refused: the flow may well be allowed.
        if (known->waiting.size() >= kMaxWaitingPackets) admission.verdict = Verdict::discard;
        else known->waiting.push_back(packet);
        break;
    }
    return admission;
  }
  admission.flow = insert(key, uid, packet, now, admission);
  return admission;
}

TrackedFlows::Admission TrackedFlows::admitStarted(const FlowKey& key, std::optional<std::uint32_t> uid,
                                                   Clock::time_point now) {
  Admission admission;
  std::lock_guard lock(mutex_);
  if (table_.find(key)) {
    admission.known = true;
    return admission;
  }
  admission.flow = insert(key, uid, std::nullopt, now, admission);  // no packet of it waits in the queue
  return admission;
}

void TrackedFlows::attach(const FlowPtr& flow, const nolt_platform::SocketFlowRef& described,
                          std::optional<std::uint32_t> ifindex) {
  std::lock_guard lock(mutex_);
  if (ifindex) flow->ifindex = *ifindex;
  // The flow keeps the reference whose raw address is the index key, so that address cannot pass
  // to another object while the entry stands.
  flow->flow = described;
  by_flow_[described.get()] = flow;
}

std::optional<TrackedFlows::Settled> TrackedFlows::settle(const FlowPtr& flow, const FlowVerdict& given) {
  FlowVerdict verdict = given;
  Settled settled;
  std::lock_guard lock(mutex_);
  // The provider dropped it while it was being decided: that stands.
  if (flow->state == FlowState::dropped) verdict = FlowVerdict::drop();
  if (verdict.kind == FlowVerdict::Kind::pause) {
    if (!flow->early_verdict) {
      flow->state = FlowState::paused;
      return std::nullopt;
    }
    // takeResume already ran and left its verdict here; pausing now would wait for a resume that
    // has passed.
    verdict = *flow->early_verdict;
  }
  flow->state = verdict.kind == FlowVerdict::Kind::drop ? FlowState::dropped : FlowState::allowed;
  flow->reports = verdict.kind == FlowVerdict::Kind::allow && verdict.shouldReport;
  flow->since = flow->last_active = Clock::now();
  settled.verdict = flow->state == FlowState::dropped ? Verdict::drop : Verdict::accept;
  // Swapped out under the lock that changed the state: no packet can be parked after the verdict,
  // and each id is handed back once.
  settled.held.swap(flow->waiting);
  return settled;
}

// Changes no state for a paused flow: the caller passes the returned flow and the verdict on to
// settle.
TrackedFlows::FlowPtr TrackedFlows::takeResume(const nolt_platform::SocketFlowRef& ref, const FlowVerdict& verdict) {
  std::lock_guard lock(mutex_);
  const auto it = by_flow_.find(ref.get());
  if (it == by_flow_.end()) return nullptr;
  const FlowPtr& flow = it->second;
  if (flow->state == FlowState::deciding) {
    flow->early_verdict = verdict;
    return nullptr;
  }
  return flow->state == FlowState::paused ? flow : nullptr;
}

TrackedFlows::FlowPtr TrackedFlows::dropByProvider(const nolt_platform::SocketFlowRef& ref) {
  std::lock_guard lock(mutex_);
  const auto it = by_flow_.find(ref.get());
  if (it == by_flow_.end()) return nullptr;
  // Held ids stay in waiting; a later settle returns them with a drop, whatever verdict it is
  // given.
  it->second->state = FlowState::dropped;
  it->second->reports = false;
  return it->second;
}

bool TrackedFlows::judgedFor(const FlowPtr& flow, const JudgedSender& before, const JudgedSender& now) {
  std::lock_guard lock(mutex_);
  // Compare and set: if two readers both saw A and the first records B, the second finds B instead
  // of A and gets false.
  if (JudgedSender{flow->sender_pid, flow->sender_device, flow->sender_inode} != before) return false;
  flow->sender_pid = now.pid;
  flow->sender_device = now.device;
  flow->sender_inode = now.inode;
  return true;
}

TrackedFlows::FlowPtr TrackedFlows::find(const FlowKey& key) const {
  std::lock_guard lock(mutex_);
  return table_.find(key);
}

std::vector<std::vector<std::uint32_t>> TrackedFlows::drain() {
  std::vector<std::vector<std::uint32_t>> held;
  std::lock_guard lock(mutex_);
  held.reserve(table_.size());
  // Returning true removes every flow, so the whole index can be cleared afterwards.
  table_.sweep([&](const FlowPtr& flow) {
    if (!flow->waiting.empty()) held.push_back(std::move(flow->waiting));
    return true;
  });
  by_flow_.clear();
  return held;
}

void TrackedFlows::forget(const FlowPtr& flow) {
  std::lock_guard lock(mutex_);
  table_.erase(flow);
  if (flow->flow) by_flow_.erase(flow->flow.get());
}

}  // namespace nolt_extension
