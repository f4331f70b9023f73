#include "extension/netfilter/netfilter_filter_host.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <future>

#include "extension/kernel_filter/kernel_verdicts.h"
#include "extension/netfilter/conntrack.h"
#include "extension/netfilter/dns_answer.h"
#include "extension/netfilter/nf_queue.h"
#include "extension/netfilter/packet_headers.h"
#include "extension/netfilter/socket_diag.h"
#include "extension/netfilter/socket_owner_cache.h"
#include "platform/log/log.h"

namespace nolt_extension {
namespace {

using nolt_platform::FlowVerdict;
using nolt_platform::SocketFlow;
using nolt_platform::SocketFlowRef;
using nolt_shared::err;
using Clock = std::chrono::steady_clock;

constexpr const char* kSubsystem = "org.nolt.network-filter";
constexpr const char* kCategory = "Filter";
constexpr std::chrono::seconds kProviderStartTimeout{30};

void logError(const std::string& message) {
  nolt_platform::log(nolt_platform::LogLevel::error, kSubsystem, kCategory, message);
}

}  // namespace

NetfilterFilterHost::NetfilterFilterHost(NetfilterHostConfig config)
    : config_(std::move(config)),
      rules_({config_.queue}),
      processes_(config_.proc_root),
      owners_(std::make_unique<SocketOwnerCache>(config_.proc_root)),
      flows_(config_.max_flows),
      rules_enabled_(config_.rules_enabled) {}

NetfilterFilterHost::~NetfilterFilterHost() { stop(); }

nolt_shared::Result<void, std::string> NetfilterFilterHost::inFilterNetns(
    const std::function<nolt_shared::Result<void, std::string>()>& fn) {
  if (config_.netns_path.empty()) return fn();
  // setns changes only the calling thread, so a short-lived one enters the
  // namespace and whatever it opens stays bound there.
  nolt_shared::Result<void, std::string> result = err(std::string("not run"));
  std::thread worker([&] {
    const int fd = ::open(config_.netns_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      result = err("cannot enter the filter's network namespace " + config_.netns_path);
      if (fd >= 0) ::close(fd);
      return;
    }
    ::close(fd);
    result = fn();
  });
  worker.join();
  return result;
}

nolt_shared::Result<void, std::string> NetfilterFilterHost::openSockets() {
  return inFilterNetns([this]() -> nolt_shared::Result<void, std::string> {
    accounting_ = std::make_unique<ConntrackAccounting>();
    auto queue = NfQueue::open(config_.queue, kHeadersCopyBytes);
    if (!queue) return err(queue.error());
    auto dns = NfQueue::open(FilterRuleConfig{config_.queue}.dnsQueue(), kWholePacketCopyBytes);
    if (!dns) return err(dns.error());
    auto diag = SocketDiag::open();
    if (!diag) return err(diag.error());
    auto events = Conntrack::open(true);
    if (!events) return err(events.error());
    auto queries = Conntrack::open(false);
    if (!queries) return err(queries.error());
    queue_ = std::move(*queue);
    dns_queue_ = std::move(*dns);
    diag_ = std::move(*diag);
    ct_events_ = std::move(*events);
    ct_queries_ = std::move(*queries);
    return {};
  });
}

void NetfilterFilterHost::closeSockets() {
  // A resume or drop from the provider's side may still be on its way.
  std::unique_lock sockets(sockets_mutex_);
  std::lock_guard flows(flows_mutex_);
  (void)inFilterNetns([this]() -> nolt_shared::Result<void, std::string> {
    queue_.reset();
    dns_queue_.reset();
    diag_.reset();
    ct_events_.reset();
    ct_queries_.reset();
    accounting_.reset();
    return {};
  });
}

nolt_shared::Result<void, std::string> NetfilterFilterHost::start(nolt_platform::FilterProvider& provider) {
  if (running_) return err(std::string("the filter already runs"));
  stopping_ = false;
  queue_failed_ = false;
  auto signal = StopSignal::make();
  if (!signal) return err(signal.error());
  readers_stop_ = std::move(*signal);
  if (auto r = openSockets(); !r) {
    closeSockets();
    return r;
  }
  attachKernel();
  provider_ = &provider;
  for (std::size_t i = 0; i < std::max<std::size_t>(config_.decision_threads, 1); ++i)
    threads_.emplace_back([this] { flowWorker(); });
  threads_.emplace_back([this] { dnsReader(); });
  threads_.emplace_back([this] { conntrackReader(); });
  threads_.emplace_back([this] { statisticsLoop(); });
  if (kernel_on_) threads_.emplace_back([this] { kernelReader(); });
  running_ = true;

  auto done = std::make_shared<std::promise<std::optional<nolt_platform::FilterError>>>();
  auto started = done->get_future();
  provider.startFilter(*this, [done](std::optional<nolt_platform::FilterError> error) {
    done->set_value(std::move(error));
  });
  if (started.wait_for(kProviderStartTimeout) != std::future_status::ready) {
    stop();
    return err(std::string("the filter provider did not start"));
  }
  if (auto error = started.get()) {
    stop();
    return err("the filter provider did not start: " + error->description);
  }
  return {};
}

void NetfilterFilterHost::stop(std::int64_t reason) {
  if (!running_.exchange(false)) return;
  // No new flow or report first; flows still being decided are let through
  // without asking (decide() sees running_ false), so none reaches the
  // provider after its stop.
  stopping_ = true;
  stats_wake_.notify_all();
  readers_stop_->raise();
  for (auto& t : threads_) t.join();
  threads_.clear();
  // The provider resolves its held flows through resumeFlow(): the queue is
  // still open for their verdicts.
  auto stopped = std::make_shared<std::promise<void>>();
  provider_->stopFilter(reason, [stopped] { stopped->set_value(); });
  stopped->get_future().wait_for(kProviderStartTimeout);
  {
    // A closing queue drops what it holds; let it through instead.
    std::lock_guard lock(flows_mutex_);
    flows_.sweep([&](const FlowPtr& flow) {
      queue_->verdicts(flow->waiting, Verdict::accept);
      return true;
    });
    by_flow_.clear();
  }
  {
    // Closing the program's links detaches it and lets go of every hold.
    std::lock_guard lock(kernel_mutex_);
    kernel_on_ = false;
    kernel_pending_.clear();
    kernel_.reset();
  }
  {
    std::lock_guard lock(rules_mutex_);
    (void)inFilterNetns([this]() -> nolt_shared::Result<void, std::string> {
      rules_.remove();
      return {};
    });
  }
  closeSockets();
  provider_ = nullptr;
}

nolt_shared::Result<void, std::string> NetfilterFilterHost::setRulesEnabled(bool enabled) {
  // Off means off in the kernel too: no block there while the rules are gone.
  std::unique_lock kernel(kernel_mutex_);  // before rules_mutex_, as in attachKernel()
  std::lock_guard lock(rules_mutex_);
  rules_enabled_ = enabled;
  if (kernel_) kernel_->setEnabled(enabled);
  // The rules run iptables; every flow's attribution waits on the kernel lock.
  kernel.unlock();
  if (!running_) return {};
  return inFilterNetns([&]() -> nolt_shared::Result<void, std::string> {
    if (!enabled) {
      rules_.remove();
      return {};
    }
    return rules_.install();
  });
}

nolt_shared::Result<void, nolt_platform::FilterError> NetfilterFilterHost::applySettings(
    const nolt_platform::FilterSettings&) {
  // Every new flow reaches the provider whatever the settings say: the queue
  // rules send them all; only their presence is the setting here.
  std::lock_guard lock(rules_mutex_);
  if (!rules_enabled_) return {};
  auto r = inFilterNetns([this] { return rules_.install(); });
  if (!r) return err(nolt_platform::FilterError{"org.nolt.netfilter", 1, r.error()});
  return {};
}

NetfilterCounters NetfilterFilterHost::counters() const {
  NetfilterCounters c;
  c.flows = flow_count_.load();
  c.dns_answers = dns_answers_.load();
  c.dns_malformed = dns_malformed_.load();
  c.queue_malformed = queue_malformed_.load();
  c.flows_evicted = flows_evicted_.load();
  c.flows_untracked = flows_untracked_.load();
  std::lock_guard lock(kernel_mutex_);
  c.kernel_refusal = kernel_refusal_;
  if (!kernel_) return c;
  const KernelCounters k = kernel_->counters();
  c.kernel_verdicts = true;
  c.kernel_allowed = k.allowed;
  c.kernel_blocked = k.blocked;
  c.kernel_lost_reports = k.lostReports;
  c.kernel_queued = k.queued;
  return c;
}

void NetfilterFilterHost::flowWorker() {
  auto wait = SocketWait::make(queue_->fd(), *readers_stop_, true);
  if (!wait) {
    logError("Packet queue reader failed: " + wait.error());
    return;
  }
  std::vector<std::uint8_t> buffer(kHeadersDatagramBytes);
  while (auto batch = readQueue(*wait, buffer))
    for (const auto& packet : batch->packets) onPacket(packet);
}

std::optional<QueueBatch> NetfilterFilterHost::readQueue(SocketWait& wait, std::vector<std::uint8_t>& buffer) {
  const auto woken = wait.wait();
  if (!woken || queue_failed_) {
    if (!woken && !queue_failed_.exchange(true)) logError("Packet queue failed: " + woken.error());
    return std::nullopt;
  }
  if (*woken == SocketWait::Woken::stopped) return std::nullopt;
  // Not blocking: another woken thread may have taken the datagram.
  auto batch = queue_->receiveInto(buffer, false);
  if (!batch) {
    if (!queue_failed_.exchange(true)) logError("Packet queue failed: " + batch.error());
    return std::nullopt;
  }
  queue_malformed_ += batch->malformed;
  return std::move(*batch);
}

void NetfilterFilterHost::dnsReader() {
  auto wait = SocketWait::make(dns_queue_->fd(), *readers_stop_, false);
  if (!wait) {
    logError("DNS answer queue failed: " + wait.error());
    return;
  }
  std::vector<std::uint8_t> buffer(kWholePacketCopyBytes + kHeadersDatagramBytes);
  for (;;) {
    const auto woken = wait->wait();
    if (!woken) {
      logError("DNS answer queue failed: " + woken.error());
      return;
    }
    if (*woken == SocketWait::Woken::stopped) return;
    auto batch = dns_queue_->receiveInto(buffer, false);
    if (!batch) {
      logError("DNS answer queue failed: " + batch.error());
      return;
    }
    for (const auto& packet : batch->packets) {
      if (packet.hook != kHookLocalIn) {
        dns_queue_->verdict(packet.packet_id, Verdict::accept);  // a local resolver's answer, seen again on its way in
        continue;
      }
      const auto headers = parsePacketHeaders(packet.payload);
      // A name serves only flows of the user it answered. Over loopback the
      // kernel names no receiving socket yet: it is looked up while the answer
      // waits (once it is read, the socket may be gone).
      std::optional<std::uint32_t> uid = packet.uid;
      if (!uid && headers) {
        if (const auto key = flowKeyOf(*headers, true))
          if (const auto socket = diag_->find(*key)) uid = socket->uid;
      }
      // Not delayed further: the answer goes on before it is read.
      dns_queue_->verdict(packet.packet_id, Verdict::accept);
      if (!headers || headers->payload.empty()) continue;
      auto answer = headers->protocol == kProtoTcp ? parseDnsTcpAnswer(headers->payload)
                                                   : parseDnsAnswer(headers->payload);
      if (!answer) {
        ++dns_malformed_;
        continue;
      }
      ++dns_answers_;
      const auto now = Clock::now();
      for (auto& a : *answer) names_.insert(uid, a.address, std::move(a.name), a.ttl_seconds, now);
    }
  }
}

void NetfilterFilterHost::onPacket(const QueuedPacket& packet) {
  const auto headers = parsePacketHeaders(packet.payload);
  const auto key = headers ? flowKeyOf(*headers, packet.hook == kHookLocalIn) : std::nullopt;
  if (!key) {
    queue_->verdict(packet.packet_id, Verdict::accept);
    return;
  }
  // Verdicts go out after the table's lock: the kernel handles the packet's
  // onward way inside the call, and other packets need the table meanwhile.
  std::optional<Verdict> now;
  FlowPtr flow;
  std::vector<FlowPtr> evicted;
  bool untracked = false;
  {
    std::lock_guard lock(flows_mutex_);
    if (FlowPtr known = flows_.find(*key)) {
      TrackedFlow& f = *known;
      switch (f.state) {
        case FlowState::allowed: now = Verdict::accept; break;
        case FlowState::dropped: now = Verdict::drop; break;
        case FlowState::deciding:
        case FlowState::paused:
          if (f.waiting.size() >= kMaxWaitingPackets) now = Verdict::drop;
          else f.waiting.push_back(packet.packet_id);
          break;
      }
    } else {
      flow = flows_.insert(*key, packet.uid, packet.packet_id, Clock::now(), evicted);
      untracked = !flow;
      for (const FlowPtr& e : evicted)
        if (e->flow) by_flow_.erase(e->flow.get());
    }
  }
  if (now) queue_->verdict(packet.packet_id, *now);
  if (!evicted.empty()) {
    flows_evicted_ += evicted.size();
    letGo(evicted);
  }
  if (untracked) {
    ++flows_untracked_;
    ++flow_count_;
    decideUntracked(*key, packet.packet_id, packet.uid);
    return;
  }
  if (!flow) return;
  ++flow_count_;
  decide(flow, packet.uid);
}

void NetfilterFilterHost::decideUntracked(const FlowKey& key, std::uint32_t packet,
                                          std::optional<std::uint32_t> uid) {
  const SocketFlowRef described = describe(key, uid);
  const FlowVerdict verdict = running_ ? provider_->handleNewFlow(described) : FlowVerdict::allow();
  // Never the way out of a block, nor of a question: only an allow passes.
  queue_->verdict(packet, verdict.kind == FlowVerdict::Kind::allow ? Verdict::accept : Verdict::drop);
}

void NetfilterFilterHost::letGo(const std::vector<FlowPtr>& evicted) {
  for (const FlowPtr& flow : evicted) report(flow, nolt_platform::ReportEvent::flowClosed);
}

std::vector<std::string> NetfilterFilterHost::tokensOf(const FlowKey& key, std::optional<std::uint32_t> uid) {
  std::vector<std::string> tokens;
  const auto socket = diag_->find(key);
  // A socket of the kernel's own has no inode and no holder to look for.
  if (!socket || socket->inode == 0) return tokens;
  for (const pid_t pid :
       owners_->holdersOf(socket->inode, uid ? uid : std::optional<std::uint32_t>(socket->uid), socket->cookie)) {
    const auto token = processes_.tokenOf(pid);
    if (!token) continue;
    std::string bytes = token->bytes();
    if (std::find(tokens.begin(), tokens.end(), bytes) == tokens.end()) tokens.push_back(std::move(bytes));
  }
  return tokens;
}

SocketFlowRef NetfilterFilterHost::describe(const FlowKey& key, std::optional<std::uint32_t> uid) {
  auto flow = std::make_shared<SocketFlow>();
  if (auto id = nolt_shared::Uuid::frequent_v4()) flow->identifier = *id;
  auto tokens = tokensOf(key, uid);
  if (!tokens.empty()) {
    flow->sourceProcessAuditToken = std::move(tokens.front());
    flow->otherHolderAuditTokens.assign(std::make_move_iterator(tokens.begin() + 1),
                                        std::make_move_iterator(tokens.end()));
  }
  flow->remoteEndpoint = nolt_platform::RemoteEndpoint{key.remote.address.to_string(), std::to_string(key.remote.port)};
  flow->socketProtocol = key.protocol;
  flow->direction = key.inbound ? nolt_platform::TrafficDirection::inbound : nolt_platform::TrafficDirection::outbound;
  if (!key.inbound) flow->remoteHostname = names_.lookup(uid, key.remote.address, Clock::now());
  return flow;
}

void NetfilterFilterHost::decide(const FlowPtr& flow, std::optional<std::uint32_t> uid) {
  SocketFlowRef described = describe(flow->key, uid);
  {
    std::lock_guard lock(flows_mutex_);
    flow->flow = described;
    by_flow_[described.get()] = flow;
  }
  const FlowVerdict verdict = running_ ? provider_->handleNewFlow(described) : FlowVerdict::allow();
  applyVerdict(flow, verdict);
}

void NetfilterFilterHost::applyVerdict(const FlowPtr& flow, const FlowVerdict& given) {
  FlowVerdict verdict = given;
  std::vector<std::uint32_t> held;
  Verdict v = Verdict::accept;
  {
    std::lock_guard lock(flows_mutex_);
    if (verdict.kind == FlowVerdict::Kind::pause) {
      if (!flow->early_verdict) {
        flow->state = FlowState::paused;
        return;
      }
      verdict = *flow->early_verdict;
    }
    flow->state = verdict.kind == FlowVerdict::Kind::drop ? FlowState::dropped : FlowState::allowed;
    flow->reports = verdict.kind == FlowVerdict::Kind::allow && verdict.shouldReport;
    flow->since = flow->last_active = Clock::now();
    v = flow->state == FlowState::dropped ? Verdict::drop : Verdict::accept;
    held.swap(flow->waiting);
  }
  kernelVerdictApplied(flow, v == Verdict::drop);
  // Sent outside the table's lock (see onPacket); closeSockets() waits for
  // the send before the queue goes.
  std::shared_lock sockets(sockets_mutex_);
  if (queue_) queue_->verdicts(held, v);
}

void NetfilterFilterHost::resumeFlow(const SocketFlowRef& ref, const FlowVerdict& verdict) {
  if (!ref || verdict.kind == FlowVerdict::Kind::pause) return;
  FlowPtr flow;
  {
    std::lock_guard lock(flows_mutex_);
    const auto it = by_flow_.find(ref.get());
    if (it == by_flow_.end()) return;
    flow = it->second;
    if (flow->state == FlowState::deciding) {
      flow->early_verdict = verdict;
      return;
    }
    if (flow->state != FlowState::paused) return;
  }
  applyVerdict(flow, verdict);
}

void NetfilterFilterHost::dropFlow(const SocketFlowRef& ref) {
  if (!ref) return;
  FlowPtr flow;
  {
    std::lock_guard lock(flows_mutex_);
    const auto it = by_flow_.find(ref.get());
    if (it == by_flow_.end()) return;
    flow = it->second;
    flow->state = FlowState::dropped;
    flow->reports = false;
  }
  cut(flow->key);
  kernelVerdictApplied(flow, false);  // cut first, then a hold may go
}

void NetfilterFilterHost::cut(const FlowKey& key) {
  // The mark makes the filter drop the flow's later packets both ways; a TCP
  // socket is also reset, so the program learns at once.
  std::shared_lock sockets(sockets_mutex_);
  if (ct_queries_) ct_queries_->addMark(key, kDropMarkBit);
  if (key.protocol == kProtoTcp && diag_) diag_->destroyTcp(key);
}

NetfilterFilterHost::FlowPtr NetfilterFilterHost::findByKey(const FlowKey& key) {
  std::lock_guard lock(flows_mutex_);
  return flows_.find(key);
}

void NetfilterFilterHost::forget(const FlowPtr& flow) {
  std::lock_guard lock(flows_mutex_);
  flows_.erase(flow);
  if (flow->flow) by_flow_.erase(flow->flow.get());
}

void NetfilterFilterHost::report(const FlowPtr& flow, nolt_platform::ReportEvent event) {
  std::lock_guard lock(report_mutex_);
  nolt_platform::FilterReport r;
  {
    std::lock_guard flows_lock(flows_mutex_);
    if (flow->closed || !flow->reports || !flow->flow) return;
    if (event == nolt_platform::ReportEvent::flowClosed) flow->closed = true;
    r.flow = flow->flow;
    r.bytesOutbound = flow->bytes_out;
    r.bytesInbound = flow->bytes_in;
  }
  r.event = event;
  provider_->handleReport(r);
}

void NetfilterFilterHost::onConntrack(const ConntrackEntry& entry) {
  for (const bool inbound : {false, true}) {
    const FlowKey key = entry.keyAs(inbound);
    const FlowPtr flow = findByKey(key);
    if (!flow) continue;
    if (!entry.ended()) return;
    bool reports = false;
    {
      // A flow still waiting for its verdict keeps its packets until then.
      std::lock_guard lock(flows_mutex_);
      if (flow->state == FlowState::deciding || flow->state == FlowState::paused) return;
      reports = flow->reports && !flow->closed;
    }
    // Events carry no counters; the entry still answers until it is destroyed.
    std::optional<ConntrackEntry> counted;
    if (reports) counted = entry.has_counters ? std::optional(entry) : ct_queries_->get(key);
    if (counted && counted->has_counters) {
      std::lock_guard lock(flows_mutex_);
      flow->bytes_out = inbound ? counted->reply_bytes : counted->orig_bytes;
      flow->bytes_in = inbound ? counted->orig_bytes : counted->reply_bytes;
    }
    report(flow, nolt_platform::ReportEvent::flowClosed);
    forget(flow);
    return;
  }
}

void NetfilterFilterHost::conntrackReader() {
  auto wait = SocketWait::make(ct_events_->fd(), *readers_stop_, false);
  if (!wait) {
    logError("Conntrack events failed: " + wait.error());
    return;
  }
  for (;;) {
    const auto woken = wait->wait();
    if (!woken) {
      logError("Conntrack events failed: " + woken.error());
      return;
    }
    if (*woken == SocketWait::Woken::stopped) return;
    auto events = ct_events_->readEvents(0);
    if (!events) {
      logError("Conntrack events failed: " + events.error());
      return;
    }
    for (const auto& e : *events) onConntrack(e);
  }
}

void NetfilterFilterHost::logPressure(Clock::time_point now) {
  const std::uint64_t evicted = flows_evicted_.load(), untracked = flows_untracked_.load();
  if (evicted + untracked == logged_pressure_) return;
  if (pressure_logged_at_ && now - *pressure_logged_at_ < kPressureLogInterval) return;
  nolt_platform::log(nolt_platform::LogLevel::error, kSubsystem, kCategory,
                     "Flow table full: " + std::to_string(evicted) + " flows pushed out and " +
                         std::to_string(untracked) + " judged untracked so far");
  logged_pressure_ = evicted + untracked;
  pressure_logged_at_ = now;
}

void NetfilterFilterHost::statisticsLoop() {
  // Between two statistics rounds, ends are looked for more often: the
  // kernel's only event about a TCP entry is its destruction, minutes after
  // the connection closed.
  const auto tick = std::min<std::chrono::milliseconds>(kFlowEndCheckInterval, config_.statistics_interval);
  auto next_statistics = Clock::now() + config_.statistics_interval;
  while (!stopping_) {
    {
      std::unique_lock lock(stats_mutex_);
      stats_wake_.wait_for(lock, tick, [this] { return stopping_.load(); });
    }
    if (stopping_) return;
    const bool statistics = Clock::now() >= next_statistics;
    if (statistics) next_statistics = Clock::now() + config_.statistics_interval;
    const auto now = Clock::now();
    // Only the entries of flows this round looks at are read: the table also
    // holds every connection that ended minutes ago.
    std::vector<FlowKey> asked;
    bool followed = false;
    {
      std::lock_guard lock(flows_mutex_);
      flows_.sweep([&](const FlowPtr& f) {
        if (f->state == FlowState::allowed) {
          asked.push_back(f->key);
          followed = followed || (f->reports && !f->closed);
        } else if (statistics && f->state == FlowState::dropped && now - f->since >= kDroppedFlowLinger) {
          asked.push_back(f->key);
        }
        return false;
      });
    }
    // Between statistics rounds only a followed flow has an end to report.
    if (!statistics && !followed) continue;
    auto entries = ct_queries_->find(asked);
    if (!entries) continue;
    // A flow judged since it was asked for waits for the next round.
    std::unordered_map<FlowKey, std::optional<ConntrackEntry>, FlowKeyHash> looked;
    looked.reserve(asked.size());
    for (std::size_t i = 0; i < asked.size(); ++i) looked.emplace(asked[i], std::move((*entries)[i]));
    std::vector<std::pair<FlowPtr, bool>> due;  // flow, still live
    {
      std::lock_guard lock(flows_mutex_);
      flows_.sweep([&](const FlowPtr& f) {
        const auto asked_for = looked.find(f->key);
        if (asked_for == looked.end()) return false;
        const ConntrackEntry* found = asked_for->second ? &*asked_for->second : nullptr;
        if (statistics && f->state == FlowState::dropped && now - f->since >= kDroppedFlowLinger && !found) {
          if (f->flow) by_flow_.erase(f->flow.get());
          return true;
        }
        if (f->state == FlowState::allowed) {
          if (found && found->has_counters) {
            const bool in = f->key.inbound;
            const std::uint64_t out = in ? found->reply_bytes : found->orig_bytes;
            const std::uint64_t back = in ? found->orig_bytes : found->reply_bytes;
            if (out != f->bytes_out || back != f->bytes_in) f->last_active = now;
            f->bytes_out = out;
            f->bytes_in = back;
          }
          // A flow whose entry is gone lost its end event, and a datagram
          // flow gone quiet sends none: either ends now. A TCP entry says it
          // is over long before it is destroyed; only its destruction is an
          // event, so its end is read here.
          const bool over = found && found->ended();
          if (over || (statistics && ((!found && now - f->since >= config_.statistics_interval) ||
                                      f->idleAt(now))))
            due.emplace_back(f, false);
          else if (statistics && found)
            due.emplace_back(f, true);
        }
        return false;
      });
    }
    if (statistics) logPressure(now);
    for (const auto& [flow, alive] : due) {
      if (alive) {
        report(flow, nolt_platform::ReportEvent::statistics);
        continue;
      }
      report(flow, nolt_platform::ReportEvent::flowClosed);
      forget(flow);
    }
  }
}

// The kernel path.

void NetfilterFilterHost::attachKernel() {
  std::lock_guard lock(kernel_mutex_);
  kernel_.reset();
  kernel_pending_.clear();
  kernel_on_ = false;
  kernel_refusal_.clear();
  {
    std::lock_guard rules(rules_mutex_);
    rules_.setAllowMark(0);
  }
  if (config_.kernel_cgroup.empty()) return;
  // The hooks see every namespace's sockets; the queue rules live in the filter's alone.
  std::optional<std::uint64_t> netns;
  (void)inFilterNetns([&]() -> nolt_shared::Result<void, std::string> {
    netns = KernelVerdicts::currentNetnsCookie();
    return {};
  });
  auto attached = netns ? KernelVerdicts::attach(config_.kernel_cgroup, kAllowMarkBit, *netns)
                        : decltype(KernelVerdicts::attach("", 0))(
                              err(std::string("the kernel does not name the filter's network namespace")));
  if (!attached) {
    kernel_refusal_ = attached.error();
    nolt_platform::log(nolt_platform::LogLevel::notice, kSubsystem, kCategory,
                       "Kernel verdicts off, every flow goes through the packet queue: " + kernel_refusal_);
    return;
  }
  kernel_ = std::move(*attached);
  std::lock_guard rules(rules_mutex_);
  kernel_->setEnabled(rules_enabled_);
  rules_.setAllowMark(kAllowMarkBit);
  kernel_on_ = true;
  // The queue path asks the kernel who connected before it reads /proc.
  owners_->setHints([this](std::uint64_t cookie) -> std::optional<SocketOwnerHint> {
    const auto owner = kernelOwnerOf(cookie);
    return owner ? std::optional(SocketOwnerHint{owner->tgid, owner->uid}) : std::nullopt;
  });
  nolt_platform::log(nolt_platform::LogLevel::info, kSubsystem, kCategory,
                     "Kernel verdicts on for " + config_.kernel_cgroup);
  loadKernelVerdicts();
}

void NetfilterFilterHost::setOutrightVerdicts(std::vector<nolt_platform::OutrightVerdict> verdicts) {
  std::lock_guard lock(kernel_mutex_);
  outright_ = std::move(verdicts);
  outright_paths_.clear();
  for (const auto& v : outright_) outright_paths_.emplace(std::pair{v.file.device, v.file.inode}, v.path);
  loadKernelVerdicts();
}

void NetfilterFilterHost::loadKernelVerdicts() {
  if (!kernel_) return;
  std::vector<KernelEntry> entries;
  entries.reserve(outright_.size());
  for (const auto& v : outright_) {
    KernelEntry e{v.file, std::nullopt, v.children};
    if (v.kind == nolt_platform::OutrightVerdict::Kind::allow) e.verdict = KernelVerdict::allow;
    if (v.kind == nolt_platform::OutrightVerdict::Kind::block) e.verdict = KernelVerdict::block;
    if (e.verdict || e.children) entries.push_back(e);
  }
  kernel_->replaceEntries(entries);
}

std::optional<KernelSocketOwner> NetfilterFilterHost::kernelOwnerOf(std::uint64_t cookie) const {
  std::lock_guard lock(kernel_mutex_);
  if (!kernel_) return std::nullopt;
  return kernel_->ownerOf(cookie);
}

void NetfilterFilterHost::kernelReader() {
  const std::function<void(const KernelFlow&)> sink = [this](const KernelFlow& f) { onKernelFlow(f); };
  // Only this thread reads; the buffer itself outlives it (stop() joins first).
  auto wait = SocketWait::make(kernel_->waitFd(), *readers_stop_, false);
  if (!wait) {
    logError("Kernel flow buffer failed: " + wait.error());
    return;
  }
  for (;;) {
    const auto woken = wait->wait();
    if (!woken) {
      logError("Kernel flow buffer failed: " + woken.error());
      return;
    }
    if (*woken == SocketWait::Woken::stopped) return;
    auto read = kernel_->poll(0, sink);
    if (!read) {
      logError("Kernel flow buffer failed: " + read.error());
      return;
    }
    // While flows stream, a wake for each costs both ends more than the flow
    // itself: the next ones gather a moment and are read together. After a
    // quiet spell the first is read at once.
    if (*read > 0) std::this_thread::sleep_for(kKernelReadGather);
  }
}

SocketFlowRef NetfilterFilterHost::describeKernelFlow(const KernelFlow& k, const FlowKey& key) {
  auto flow = std::make_shared<SocketFlow>();
  if (auto id = nolt_shared::Uuid::frequent_v4()) flow->identifier = *id;
  // The kernel named the task that connected: a pid reused since, or an
  // exec since, runs another image and is not taken for it.
  if (const auto token = processes_.tokenOf(static_cast<pid_t>(k.tgid)); token) {
    if (token->device == k.device && token->inode == k.inode) flow->sourceProcessAuditToken = token->bytes();
  } else {
    // Gone already (a refused connect ends many a program at once): the
    // token names it as the kernel saw it, its start time unknown.
    nolt_shared::AuditToken gone;
    gone.euid = k.uid;
    gone.pid = k.tgid;
    gone.device = k.device;
    gone.inode = k.inode;
    flow->sourceProcessAuditToken = gone.bytes();
  }
  {
    // The verdict's own file: what the program is when it cannot be read any more.
    std::lock_guard lock(kernel_mutex_);
    if (const auto file = outright_paths_.find({k.device, k.inode}); file != outright_paths_.end())
      flow->sourceExecutablePath = file->second;
  }
  flow->remoteEndpoint = nolt_platform::RemoteEndpoint{key.remote.address.to_string(), std::to_string(key.remote.port)};
  flow->socketProtocol = key.protocol;
  flow->direction = nolt_platform::TrafficDirection::outbound;
  flow->remoteHostname = names_.lookup(k.uid, key.remote.address, Clock::now());
  return flow;
}

void NetfilterFilterHost::onKernelFlow(const KernelFlow& k) {
  const FlowKey key{k.udp ? kProtoUdp : kProtoTcp, Endpoint{k.localAddress, k.localPort}, Endpoint{k.address, k.port},
                    false};
  if (k.verdict == KernelVerdict::block) {
    // Refused already; the provider learns of it as of a dropped flow.
    ++flow_count_;
    const SocketFlowRef described = describeKernelFlow(k, key);
    if (running_) (void)provider_->handleNewFlow(described);
    return;
  }
  FlowPtr flow;
  std::vector<FlowPtr> evicted;
  {
    std::lock_guard lock(flows_mutex_);
    // The queue saw its first packet after all (the mark came too late): it judges it.
    if (flows_.find(key)) return;
    flow = flows_.insert(key, k.uid, 0, Clock::now(), evicted);
    if (flow) flow->waiting.clear();  // no packet of it waits in the queue
    for (const FlowPtr& e : evicted)
      if (e->flow) by_flow_.erase(e->flow.get());
  }
  ++flow_count_;
  if (!evicted.empty()) {
    flows_evicted_ += evicted.size();
    letGo(evicted);
  }
  const SocketFlowRef described = describeKernelFlow(k, key);
  if (!flow) {
    ++flows_untracked_;
    // Nothing follows it: only an allow lets it go on.
    const FlowVerdict verdict = running_ ? provider_->handleNewFlow(described) : FlowVerdict::allow();
    if (verdict.kind != FlowVerdict::Kind::allow) cut(key);
    return;
  }
  {
    std::lock_guard lock(flows_mutex_);
    flow->flow = described;
    by_flow_[described.get()] = flow;
  }
  const FlowVerdict verdict = running_ ? provider_->handleNewFlow(described) : FlowVerdict::allow();
  applyKernelVerdict(flow, k.socketCookie, verdict);
}

void NetfilterFilterHost::applyKernelVerdict(const FlowPtr& flow, std::uint64_t cookie, FlowVerdict verdict) {
  {
    std::lock_guard lock(kernel_mutex_);
    KernelPending& pending = kernel_pending_[flow.get()];
    pending = {flow, cookie, false};
    if (verdict.kind == FlowVerdict::Kind::pause) {
      // Held before the pause is recorded, so a resume that comes at once
      // finds the hold to let go of. Nothing to hold it with: it is cut.
      if (kernel_ && kernel_->hold(cookie)) pending.held = true;
      else verdict = FlowVerdict::drop();
    }
  }
  applyVerdict(flow, verdict);
}

void NetfilterFilterHost::kernelVerdictApplied(const FlowPtr& flow, bool dropped) {
  if (!kernel_on_) return;
  KernelPending pending;
  {
    std::lock_guard lock(kernel_mutex_);
    const auto it = kernel_pending_.find(flow.get());
    if (it == kernel_pending_.end()) return;
    pending = it->second;
    kernel_pending_.erase(it);
  }
  // A dropped flow is cut before its hold goes. The cut waits on the kernel's
  // answers, so it runs outside the lock every flow's attribution takes.
  if (dropped) cut(flow->key);
  if (!pending.held) return;
  std::lock_guard lock(kernel_mutex_);
  if (kernel_) kernel_->release(pending.cookie);
}

}  // namespace nolt_extension
