#include "extension/netfilter/netfilter_filter_host.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <utility>

#include "extension/kernel_filter/kernel_verdicts.h"
#include "extension/log_texts/daemon_log_texts.h"
#include "extension/netfilter/conntrack.h"
#include "extension/netfilter/filter_log.h"
#include "extension/netfilter/packet_headers.h"
#include "extension/netfilter/payload_counts.h"

namespace nolt_extension {
namespace {

using nolt_platform::FlowVerdict;
using nolt_platform::SocketFlow;
using nolt_platform::SocketFlowRef;
using nolt_shared::err;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kProviderStartTimeout{30};
// How often users past their share of the queue are logged at most.
constexpr std::chrono::seconds kShareLogInterval{10};
// Where the datagram tests are pinned for a rule load: a bpf file system
// mounted over it in a mount namespace of the loading thread's own.
constexpr const char* kMatchesFolder = "/sys/fs/bpf";

// Runs `fn` on a thread of its own (in the caller's network namespace) that
// sees a fresh bpf file system at kMatchesFolder, as the tools it starts do;
// it goes with the thread.
nolt_shared::Result<void, std::string> withPrivateBpfFolder(
    const std::function<nolt_shared::Result<void, std::string>()>& fn) {
  nolt_shared::Result<void, std::string> result = err(std::string("not run"));
  std::thread worker([&] {
    if (::unshare(CLONE_NEWNS | CLONE_FS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("bpf", kMatchesFolder, "bpf", 0, "mode=0700") != 0) {
      result = err(std::string("cannot mount a bpf file system of the filter's own: ") + std::strerror(errno));
      return;
    }
    result = fn();
  });
  worker.join();
  return result;
}

// The payload length of a queued datagram, from its UDP header; 0 when the
// copy does not reach it.
std::uint64_t datagramPayload(const std::vector<std::uint8_t>& packet) {
  if (packet.empty()) return 0;
  std::size_t offset = 0;
  if ((packet[0] >> 4) == 4) offset = static_cast<std::size_t>(packet[0] & 0x0f) * 4;
  else if ((packet[0] >> 4) == 6) offset = 40;
  if (offset == 0 || packet.size() < offset + 8) return 0;
  const std::uint16_t length = static_cast<std::uint16_t>(packet[offset + 4] << 8 | packet[offset + 5]);
  return length > 8 ? length - 8u : 0u;
}

JudgedSender senderOf(const nolt_shared::AuditToken& token) { return {token.pid, token.device, token.inode}; }

// Whom a described flow is judged for; nobody without a token.
JudgedSender senderOf(const SocketFlow& described) {
  if (!described.sourceProcessAuditToken) return {};
  const auto token = nolt_shared::AuditToken::fromBytes(*described.sourceProcessAuditToken);
  return token ? senderOf(*token) : JudgedSender{};
}

void setSender(TrackedFlow& flow, const JudgedSender& sender) {
  flow.sender_pid = sender.pid;
  flow.sender_device = sender.device;
  flow.sender_inode = sender.inode;
}

// A decided flow's key: outbound, as the kernel saw it leave.
FlowKey keyOf(const KernelFlow& k) {
  return {k.udp ? kProtoUdp : kProtoTcp, Endpoint{k.localAddress, k.localPort}, Endpoint{k.address, k.port}, false};
}

KernelFlowEnds endsOf(const FlowKey& key) {
  return {key.local.address, key.local.port, key.remote.address, key.remote.port};
}

void logError(const std::string& message) { logFilter(nolt_platform::LogLevel::error, message); }

// Once this run's verdicts are in: its programs pinned, an earlier run's gone.
void pinKernelVerdicts(KernelVerdicts& kernel, const std::string& version) {
  auto root = preparePinRoot(kBpfMountPoint, kPinFolderName, true);
  auto pinned =
      root ? kernel.pinTakingOver({*root, version}) : nolt_shared::Result<void, std::string>(err(root.error()));
  if (pinned) {
    logFilter(nolt_platform::LogLevel::info,
              kKernelVerdictsPinned + kernel.pinnedIn() + ": blocks hold while the daemon is away");
  } else {
    logFilter(nolt_platform::LogLevel::notice, "Kernel verdicts end with the daemon, not pinned: " + pinned.error());
  }
}

// Without kernel verdicts of its own, a run leaves no earlier run's in force:
// nobody would keep them in step with the policy.
void removeEarlierKernelPins() {
  const auto root = preparePinRoot(kBpfMountPoint, kPinFolderName, false);
  if (!root) return;
  if (const auto removed = removePins(*root); !removed) {
    logError("An earlier run's kernel verdicts stay pinned: " + removed.error());
  } else if (*removed > 0) {
    logFilter(nolt_platform::LogLevel::notice,
              "An earlier run's pinned kernel verdicts are removed (" + std::to_string(*removed) + " programs)");
  }
}

}  // namespace

NetfilterFilterHost::NetfilterFilterHost(NetfilterHostConfig config, std::unique_ptr<FlowAttribution> attribution)
    : config_(std::move(config)),
      rules_({config_.queue}),
      attribution_(std::move(attribution)),
      rules_enabled_(config_.rules_enabled),
      dns_reader_(names_),
      flows_(config_.max_flows),
      follower_(flows_, config_.statistics_interval) {}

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
    // Bound by this daemon, so that no other program takes the number.
    auto discard = NfQueue::open(FilterRuleConfig{config_.queue}.discardQueue(), kNoCopyBytes, kDiscardQueueLength);
    if (!discard) return err(discard.error());
    auto diag = SocketDiag::open();
    if (!diag) return err(diag.error());
    auto events = Conntrack::open(true);
    if (!events) return err(events.error());
    auto queries = Conntrack::open(false);
    if (!queries) return err(queries.error());
    // A dropped flow's program learns it at once, as a refused connect in the kernel does.
    (*queue)->rejectDropsWith(kRejectMarkBit);
    queue_ = std::move(*queue);
    dns_queue_ = std::move(*dns);
    discard_queue_ = std::move(*discard);
    diag_ = std::move(*diag);
    attribution_->useSources(diag_.get(), nullptr);
    ct_events_ = std::move(*events);
    ct_queries_ = std::move(*queries);
    return {};
  });
}

void NetfilterFilterHost::closeSockets() {
  // A resume or drop from the provider's side may still be on its way.
  std::unique_lock sockets(sockets_mutex_);
  (void)inFilterNetns([this]() -> nolt_shared::Result<void, std::string> {
    queue_.reset();
    dns_queue_.reset();
    discard_queue_.reset();
    attribution_->useSources(nullptr, nullptr);
    diag_.reset();
    ct_events_.reset();
    ct_queries_.reset();
    tcp_ends_.reset();
    accounting_.reset();
    return {};
  });
}

nolt_shared::Result<void, std::string> NetfilterFilterHost::start(nolt_platform::FilterProvider& provider) {
  if (running_) return err(std::string("the filter already runs"));
  auto signal = StopSignal::make();
  if (!signal) return err(signal.error());
  readers_stop_ = std::move(*signal);
  if (auto r = openSockets(); !r) {
    closeSockets();
    return r;
  }
  attachKernel();
  provider_ = &provider;
  // Running before the first reader starts: a flow judged while running_ is
  // false passes unasked, and rules an earlier run left may have queued
  // packets for this queue since it opened.
  running_ = true;
  if (untracked_) {
    openDatagramEnds();
    follower_.start(untrackedSource(), provider);
  } else {
    follower_.start(*ct_events_, *ct_queries_, *readers_stop_, provider, trackedPayload());
  }
  // The kernel posts TCP ends itself without tracking.
  TcpEndNotices::Sink tcpEnds;
  if (!untracked_ && tcp_ends_) {
    SocketEndLookups lookups{[this](const FlowKey& key) {
                               const auto entry = tcp_ends_->tracking().get(key);
                               return entry && bothFinsPassed(*entry);
                             },
                             [this](const FlowKey& key) { return tcpSocketOf(key); }};
    tcpEnds = [this, lookups = std::move(lookups)](const DiagSocket& socket) {
      endFlowOfSocket(socket, flows_, follower_, lookups);
    };
  }
  if (tcp_ends_)
    tcp_ends_->start(*readers_stop_, std::move(tcpEnds), [this](const DiagSocket& socket) {
      follower_.datagramSocketClosed(socket.local, socket.remote, socket.cookie.value_or(0));
    });
  (void)leavings_.takeAll();  // an earlier run's, told to a program gone since
  queue_readers_.start(*queue_, config_.decision_threads,
                       [this](const QueuedPacket& packet, VerdictBatch& verdicts) { onPacket(packet, verdicts); });
  dns_reader_.start(*dns_queue_, *diag_, *readers_stop_);
  discard_reader_.start(*discard_queue_, *readers_stop_);
  if (kernel_on_)
    kernel_reader_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "nolt-kernel");
      kernelReader();
    });

  auto done = std::make_shared<std::promise<std::optional<nolt_platform::FilterError>>>();
  auto started = done->get_future();
  provider.startFilter(*this,
                       [done](std::optional<nolt_platform::FilterError> error) { done->set_value(std::move(error)); });
  if (started.wait_for(kProviderStartTimeout) != std::future_status::ready) {
    stop();
    return err(std::string("the filter provider did not start"));
  }
  if (auto error = started.get()) {
    stop();
    return err("the filter provider did not start: " + error->description);
  }
  // Until the provider runs its policy, a datagram socket an earlier run
  // allowed goes on as it did while no daemon ran: judged before, each would
  // be dropped until the policy is there to allow it again.
  {
    std::lock_guard lock(kernel_mutex_);
    if (kernel_ && !kernel_->judgeEarlierRuns())
      logError("Kernel verdicts: sockets of an earlier run are judged from the next settings written");
    // An earlier run's pinned programs refused beside this run's till now;
    // without this run's, the queue judges by the policy from here on.
    if (!config_.kernel_pins_version.empty()) {
      if (kernel_) pinKernelVerdicts(*kernel_, config_.kernel_pins_version);
      else removeEarlierKernelPins();
    }
  }
  return {};
}

void NetfilterFilterHost::stop(std::int64_t reason) {
  if (!running_.exchange(false)) return;
  // No new flow or report first; flows still being decided are let through
  // without asking (decide() sees running_ false), so none reaches the
  // provider after its stop.
  readers_stop_->raise();
  queue_readers_.stop();
  if (tcp_ends_) tcp_ends_->join();
  // The follower's rounds would go on reporting while a reader finishes a
  // slow decision.
  follower_.stop();
  queue_readers_.join();
  // What the readers counted goes to the kernel's shares, kept by a next run.
  if (untracked_ && kernel_on_ && kernel_)
    for (const auto& lot : leavings_.takeAll()) kernel_->leftQueue(lot.uid, lot.packets);
  dns_reader_.join();
  discard_reader_.join();
  if (kernel_reader_.joinable()) kernel_reader_.join();
  {
    std::lock_guard lock(kernel_mutex_);
    kernel_verdicts_kept_ = true;
  }
  // The provider resolves its held flows through resumeFlow(): the queue is
  // still open for their verdicts.
  auto stopped = std::make_shared<std::promise<void>>();
  provider_->stopFilter(reason, [stopped] { stopped->set_value(); });
  stopped->get_future().wait_for(kProviderStartTimeout);
  // A closing queue drops what it holds; let it through instead.
  for (const auto& waiting : flows_.drain()) queue_->verdicts(waiting, Verdict::accept);
  {
    // Closing the program's links detaches it and lets go of every hold,
    // unless it is pinned: then its outright blocks stay for the next run,
    // and stopping the filter for good (tools/run.sh --stop, the service's
    // stop, the package's removal) removes the pins.
    std::lock_guard lock(kernel_mutex_);
    kernel_on_ = false;
    attribution_->useSources(diag_.get(), nullptr);
    kernel_pending_.clear();
    if (kernel_ && !kernel_->pinnedIn().empty()) {
      logFilter(nolt_platform::LogLevel::info,
                "Kernel verdicts stay pinned in " + kernel_->pinnedIn() + " for the next daemon");
      kernel_->leavePinned();
    }
    kernel_.reset();
  }
  {
    std::lock_guard lock(rules_mutex_);
    (void)inFilterNetns([this]() -> nolt_shared::Result<void, std::string> {
      rules_.remove();
      return {};
    });
    for (int* fd : {&matches_.first, &matches_.second, &share_match_})
      if (*fd >= 0) ::close(std::exchange(*fd, -1));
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
  if (!enabled) {
    return inFilterNetns([&]() -> nolt_shared::Result<void, std::string> {
      rules_.remove();
      return {};
    });
  }
  return installRules();
}

nolt_shared::Result<void, std::string> NetfilterFilterHost::installRules() {
  return inFilterNetns([this]() -> nolt_shared::Result<void, std::string> {
    if (rules_.tracksConnections()) return rules_.install();
    return withPrivateBpfFolder([this]() -> nolt_shared::Result<void, std::string> {
      if (auto pinned = KernelVerdicts::pinPacketMatches(matches_, kMatchesFolder, share_match_); !pinned)
        return pinned;
      return rules_.install();
    });
  });
}

nolt_shared::Result<void, nolt_platform::FilterError> NetfilterFilterHost::applySettings(
    const nolt_platform::FilterSettings&) {
  // Every new flow reaches the provider whatever the settings say: the queue
  // rules send them all; only their presence is the setting here.
  std::lock_guard lock(rules_mutex_);
  if (!rules_enabled_) return {};
  auto r = installRules();
  if (!r) return err(nolt_platform::FilterError{"org.nolt.netfilter", 1, r.error()});
  return {};
}

NetfilterCounters NetfilterFilterHost::counters() const {
  NetfilterCounters c;
  c.flows = flow_count_.load();
  c.dns_answers = dns_reader_.answers();
  c.dns_malformed = dns_reader_.malformed();
  c.queue_malformed = queue_readers_.malformed();
  c.flows_evicted = flows_.evicted();
  c.flows_untracked = flows_.untracked();
  c.flows_over_share = shares_.refused();
  std::lock_guard lock(kernel_mutex_);
  c.kernel_refusal = kernel_refusal_;
  if (!kernel_) return c;
  const KernelCounters k = kernel_->counters();
  c.kernel_verdicts = true;
  c.kernel_allowed = k.allowed;
  c.kernel_blocked = k.blocked;
  c.kernel_lost_reports = k.lostReports;
  c.kernel_queued = k.queued;
  c.flows_over_share += k.overShare;
  return c;
}

void NetfilterFilterHost::onPacket(const QueuedPacket& packet, VerdictBatch& verdicts) {
  const auto now = Clock::now();
  // Out of the queue's hands now: its user's share before the queue has room again.
  if (packet.hook != kHookLocalIn && packet.uid && untracked_ && kernel_on_ && kernel_) leftQueue(*packet.uid, now);
  const auto headers = parsePacketHeaders(packet.payload);
  const auto key = headers ? flowKeyOf(*headers, packet.hook == kHookLocalIn) : std::nullopt;
  if (!key) {
    verdicts.add(packet.packet_id, Verdict::accept);
    return;
  }
  // One user's flood takes that user's share of the queue and no more: its
  // packets past it are dropped unjudged, so they pass never, and the
  // queue stays short for everyone else's.
  if (!shares_.take(packet.uid, now)) {
    verdicts.add(packet.packet_id, Verdict::discard);
    logShareRefusals(now);
    return;
  }
  // Verdicts go out after the table's lock: the kernel handles the packet's
  // onward way inside the call, and other packets need the table meanwhile.
  auto admitted = flows_.admitPacket(*key, packet.uid, packet.packet_id, now, packet.hook != kHookLocalIn);
  if (admitted.sent_on) {
    // A judgement: what waits already goes first.
    verdicts.flush();
    admitted.verdict = senderVerdict(admitted.sent_on, admitted.judged_for, packet.uid, packet.interface);
  }
  if (admitted.verdict) verdicts.add(packet.packet_id, *admitted.verdict);
  // Without connection tracking the kernel counts only what skips the queue.
  if (untracked_ && key->protocol == kProtoUdp && (!admitted.verdict || *admitted.verdict == Verdict::accept))
    if (const FlowPtr counted = admitted.flow ? admitted.flow : flows_.find(*key))
      flows_.inspect(counted, [&](TrackedFlow& f) {
        (key->inbound ? f.queued_in : f.queued_out) += datagramPayload(packet.payload);
      });
  if (!admitted.evicted.empty()) follower_.letGo(admitted.evicted);
  if (!admitted.flow && !admitted.untracked) return;
  // What the datagram's packets before this one got waits for no decision.
  verdicts.flush();
  ++flow_count_;
  if (admitted.untracked) decideUntracked(*key, packet.packet_id, packet.uid, packet.interface);
  else decide(admitted.flow, packet.uid, packet.interface);
}

void NetfilterFilterHost::logShareRefusals(Clock::time_point now) {
  const std::int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::int64_t last = shares_logged_.load();
  if (seconds - last < kShareLogInterval.count() && last != 0) return;
  if (!shares_logged_.compare_exchange_strong(last, seconds)) return;
  const auto refusals = shares_.takeRefusals();
  logFilter(
      nolt_platform::LogLevel::notice,
      "New flows past a user's share of the packet queue (" + std::to_string(kUserFlowsPerWindow) + " per " +
          std::to_string(kUserShareWindow.count()) +
          " ms) are dropped unjudged (a datagram is lost, a SYN sent again): " + std::to_string(refusals.packets) +
          " since the last notice, the last of uid " + std::to_string(refusals.lastUid));
}

void NetfilterFilterHost::leftQueue(std::uint32_t uid, Clock::time_point now) {
  for (const auto& lot : leavings_.left(uid, now)) kernel_->leftQueue(lot.uid, lot.packets);
  // The kernel's count is read once a second at most, by one reader.
  const std::int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::int64_t checked = kernel_shares_checked_.load();
  if (seconds == checked || !kernel_shares_checked_.compare_exchange_strong(checked, seconds)) return;
  const std::uint64_t over = kernel_->counters().overShare;
  const std::uint64_t before = kernel_over_share_.load();
  const std::int64_t last = kernel_shares_logged_.load();
  if (over <= before || (last != 0 && seconds - last < kShareLogInterval.count())) return;
  kernel_shares_logged_ = seconds;
  kernel_over_share_ = over;
  logFilter(nolt_platform::LogLevel::notice,
            "New flows of users with " + std::to_string(kUserQueueShare) +
                " packets waiting in the packet queue are kept out of it (a datagram is lost, a SYN sent again): " +
                std::to_string(over - before) + " since the last notice");
}

void NetfilterFilterHost::decideUntracked(const FlowKey& key, std::uint32_t packet, std::optional<std::uint32_t> uid,
                                          std::uint32_t ifindex) {
  const SocketFlowRef described = describe(key, uid, ifindex);
  const FlowVerdict verdict = running_ ? provider_->handleNewFlow(described) : FlowVerdict::allow();
  // Never the way out of a block, nor of a question: only an allow passes.
  // Without tracking, an allowed datagram flow passes from now on, or each
  // of its datagrams would come back as a new flow.
  if (verdict.kind == FlowVerdict::Kind::allow && untracked_ && key.protocol == kProtoUdp) passDatagramsOf(key);
  queue_->verdict(packet, verdict.kind == FlowVerdict::Kind::allow ? Verdict::accept : Verdict::drop);
  verdictApplied(described, verdict);
}

SocketFlowRef NetfilterFilterHost::describe(const FlowKey& key, std::optional<std::uint32_t> uid,
                                            std::uint32_t ifindex) {
  return describeFlow(key, uid, ifindex, false);
}

SocketFlowRef NetfilterFilterHost::describeOpen(const OpenFlow& open) {
  auto flow = describeFlow(open.key, open.uid, 0, true);
  if (!flow->ownerUnknown) return flow;
  // Nobody named: a socket closed since the listing is no flow to judge.
  std::shared_lock sockets(sockets_mutex_);
  return diag_ && diag_->find(open.key) ? flow : nullptr;
}

SocketFlowRef NetfilterFilterHost::describeFlow(const FlowKey& key, std::optional<std::uint32_t> uid,
                                                std::uint32_t ifindex, bool open, std::uint64_t* socketCookie) {
  // From the pool the table's records come from: it outlives the short ones made around it.
  auto flow = std::allocate_shared<SocketFlow>(FlowPoolAllocator<SocketFlow>());
  if (auto id = nolt_shared::Uuid::frequent_v4()) flow->identifier = *id;
  std::uint64_t cookie = 0;
  const bool named = open ? attribution_->nameOpenHolders(key, uid, *flow)
                          : attribution_->nameHolders(key, uid, ifindex, *flow, cookie);
  if (socketCookie) *socketCookie = cookie;
  flow->ownerUnknown = !named && !key.inbound;
  flow->remoteEndpoint = nolt_platform::RemoteEndpoint::of(key.remote.address, key.remote.port);
  flow->socketProtocol = key.protocol;
  flow->direction = key.inbound ? nolt_platform::TrafficDirection::inbound : nolt_platform::TrafficDirection::outbound;
  if (!key.inbound) flow->remoteHostname = names_.lookup(uid, key.remote.address, Clock::now());
  return flow;
}

void NetfilterFilterHost::decide(const FlowPtr& flow, std::optional<std::uint32_t> uid, std::uint32_t ifindex) {
  std::uint64_t cookie = 0;
  const SocketFlowRef described = describeFlow(flow->key, uid, ifindex, false, &cookie);
  flows_.inspect(flow, [&](TrackedFlow& f) {
    setSender(f, senderOf(*described));
    // A TCP flow's first packet may find its listener, not its own socket.
    if (f.key.protocol == kProtoUdp) f.socket_cookie = cookie;
  });
  flows_.attach(flow, described, ifindex);
  const FlowVerdict verdict = running_ ? provider_->handleNewFlow(described) : FlowVerdict::allow();
  applyVerdict(flow, verdict);
  verdictApplied(described, verdict);
}

Verdict NetfilterFilterHost::senderVerdict(const FlowPtr& flow, const JudgedSender& judged,
                                           std::optional<std::uint32_t> uid, std::uint32_t ifindex) {
  std::uint64_t cookie = 0;
  if (attribution_->stillSends(flow->key, judged, ifindex, cookie)) return Verdict::accept;
  const FlowVerdict verdict = judgeSender(flow, judged, describe(flow->key, uid, ifindex), ifindex, cookie);
  if (verdict.kind == FlowVerdict::Kind::allow) return Verdict::accept;
  // Asked about: dropped unsaid, for its sender to try again once answered.
  return verdict.kind == FlowVerdict::Kind::pause ? Verdict::discard : Verdict::drop;
}

FlowVerdict NetfilterFilterHost::judgeSender(const FlowPtr& flow, const JudgedSender& judged,
                                             const SocketFlowRef& described, std::uint32_t ifindex,
                                             std::uint64_t cookie) {
  ++flow_count_;
  const FlowVerdict verdict = running_ ? provider_->handleNewFlow(described) : FlowVerdict::allow();
  if (verdict.kind == FlowVerdict::Kind::pause) return verdict;
  if (verdict.kind == FlowVerdict::Kind::allow) {
    (void)flows_.judgedFor(flow, judged, senderOf(*described));
    // Asked of the queue for this sender, its datagrams pass the rules again.
    if (cookie != 0 && kernel_on_) {
      std::lock_guard lock(kernel_mutex_);
      if (kernel_) (void)kernel_->senderJudged(cookie);
    }
    verdictApplied(described, verdict);
    if (verdict.shouldReport) provider_->handleReport({described, nolt_platform::ReportEvent::flowClosed, 0, 0});
    return verdict;
  }
  // The flow's report ends with it, as for the program it was judged for.
  follower_.report(flow, nolt_platform::ReportEvent::flowClosed);
  flows_.inspect(flow, [](TrackedFlow& f) {
    f.state = FlowState::dropped;
    f.reports = false;
    f.since = f.last_active = Clock::now();
  });
  cut(flow->key, ifindex);
  return verdict;
}

void NetfilterFilterHost::verdictApplied(const SocketFlowRef& described, const FlowVerdict& verdict) {
  if (verdict.kind == FlowVerdict::Kind::allow && verdict.shouldReport) provider_->verdictApplied(described);
}

void NetfilterFilterHost::applyVerdict(const FlowPtr& flow, const FlowVerdict& verdict) {
  const auto settled = flows_.settle(flow, verdict);
  if (!settled) return;
  kernelVerdictApplied(flow, settled->verdict == Verdict::drop);
  // Sent outside the table's lock (see onPacket); closeSockets() waits for
  // the send before the queue goes.
  std::shared_lock sockets(sockets_mutex_);
  if (queue_) queue_->verdicts(settled->held, settled->verdict);
}

void NetfilterFilterHost::resumeFlow(const SocketFlowRef& ref, const FlowVerdict& verdict) {
  if (!ref || verdict.kind == FlowVerdict::Kind::pause) return;
  if (const FlowPtr flow = flows_.takeResume(ref, verdict)) applyVerdict(flow, verdict);
}

void NetfilterFilterHost::dropFlow(const SocketFlowRef& ref) {
  if (!ref) return;
  const FlowPtr flow = flows_.dropByProvider(ref);
  if (!flow) return;
  cut(flow->key, ifindexOf(flow));
  kernelVerdictApplied(flow, false);  // cut first, then a hold may go
  // A datagram socket the daemon let on would send the next flow to that
  // destination past the queue: every such allow is asked about again.
  if (flow->key.protocol == kProtoUdp && kernel_on_) {
    std::lock_guard lock(kernel_mutex_);
    if (kernel_) (void)kernel_->voidSocketAllows();
  }
}

OpenFlowListing NetfilterFilterHost::listOpenFlows(std::size_t limit) {
  std::shared_lock sockets(sockets_mutex_);
  if (!diag_) return {{}, false};
  return diag_->listOpenFlows(limit);
}

void NetfilterFilterHost::cutOpenFlows(std::span<const FlowKey> keys) {
  bool datagrams = false;
  for (const FlowKey& key : keys) {
    cut(key);
    datagrams = datagrams || key.protocol == kProtoUdp;
  }
  // As dropFlow(): an allow an earlier run gave the socket must not carry its next flow.
  if (datagrams && kernel_on_) {
    std::lock_guard lock(kernel_mutex_);
    if (kernel_) (void)kernel_->voidSocketAllows();
  }
}

void NetfilterFilterHost::setReporting(bool reporting) {
  {
    std::lock_guard lock(kernel_mutex_);
    if (reporting == std::exchange(reporting_, reporting)) return;
    // A failed write is carried by the next one.
    if (kernel_ && !kernel_->setReporting(reporting))
      logError(std::string("The kernel program was not told to ") + (reporting ? "post" : "stop posting") + " reports");
  }
  // The ends of sockets closed meanwhile were not posted: a round finds them.
  if (reporting) follower_.followNow();
}

std::uint32_t NetfilterFilterHost::ifindexOf(const FlowPtr& flow) {
  return flows_.inspect(flow, [](const TrackedFlow& f) { return f.ifindex; });
}

void NetfilterFilterHost::cut(const FlowKey& key, std::uint32_t ifindex) {
  // The mark makes the filter drop the flow's later packets both ways; a TCP
  // socket is also reset, so the program learns at once. Without connection
  // tracking the kernel program drops them instead: the datagram flow's, or
  // the TCP socket's (in case the reset fails).
  std::shared_lock sockets(sockets_mutex_);
  if (!untracked_) {
    if (ct_queries_) ct_queries_->addMark(key, kDropMarkBit);
  } else if (key.protocol == kProtoUdp) {
    std::lock_guard lock(kernel_mutex_);
    if (kernel_ && !kernel_->cutDatagrams(endsOf(key)))
      logError("A cut datagram flow is left to the queue: the kernel took no entry for it");
  } else if (key.protocol == kProtoTcp && diag_) {
    const auto socket = diag_->find(key, ifindex);
    std::lock_guard lock(kernel_mutex_);
    if (kernel_ && socket && socket->cookie) (void)kernel_->cutSocket(*socket->cookie);
  }
  if (key.protocol == kProtoTcp && diag_) diag_->destroyTcp(key, ifindex);
}

// The kernel path.

namespace {
bool allowedNow(TrackedFlows& flows, const TrackedFlows::FlowPtr& flow) {
  return flows.inspect(flow, [](const TrackedFlow& f) { return f.state == FlowState::allowed; });
}
}  // namespace

void NetfilterFilterHost::attachKernel() {
  std::lock_guard lock(kernel_mutex_);
  kernel_.reset();
  kernel_pending_.clear();
  kernel_on_ = false;
  kernel_verdicts_kept_ = false;
  kernel_refusal_.clear();
  untracked_ = false;
  {
    std::lock_guard rules(rules_mutex_);
    rules_.setAllowMark(0);
    rules_.setMatchesFolder("");
    for (int* fd : {&matches_.first, &matches_.second, &share_match_})
      if (*fd >= 0) ::close(std::exchange(*fd, -1));
  }
  if (config_.kernel_cgroup.empty()) return;
  // The hooks see every namespace's sockets; the queue rules live in the filter's alone.
  std::optional<std::uint64_t> netns;
  (void)inFilterNetns([&]() -> nolt_shared::Result<void, std::string> {
    netns = KernelVerdicts::currentNetnsCookie();
    return {};
  });
  // Judging what an earlier run allowed waits for the policy (see start()).
  auto attached = netns ? KernelVerdicts::attach(config_.kernel_cgroup, kAllowMarkBit, *netns, false)
                        : decltype(KernelVerdicts::attach("", 0))(
                              err(std::string("the kernel does not name the filter's network namespace")));
  if (!attached) {
    kernel_refusal_ = attached.error();
    logFilter(nolt_platform::LogLevel::notice, kKernelVerdictsOff + kernel_refusal_);
    return;
  }
  kernel_ = std::move(*attached);
  kernel_->setReporting(reporting_);
  std::lock_guard rules(rules_mutex_);
  kernel_->setEnabled(rules_enabled_);
  rules_.setAllowMark(kAllowMarkBit);
  // Without the TCP ends' program a flow's end and bytes come from tracking.
  if (kernel_->tracksTcpEnds()) {
    const auto [out, in] = kernel_->packetMatches();
    matches_ = {::fcntl(out, F_DUPFD_CLOEXEC, 0), ::fcntl(in, F_DUPFD_CLOEXEC, 0)};
    share_match_ = ::fcntl(kernel_->shareMatch(), F_DUPFD_CLOEXEC, 0);
    // A machine where no bpf file system can be mounted keeps the tracked rules.
    const auto pinnable = matches_.first >= 0 && matches_.second >= 0 && share_match_ >= 0
                              ? inFilterNetns([this] {
                                  return withPrivateBpfFolder([this] {
                                    return KernelVerdicts::pinPacketMatches(matches_, kMatchesFolder, share_match_);
                                  });
                                })
                              : err(std::string("no descriptor for the packet rules' tests"));
    if (pinnable) {
      rules_.setMatchesFolder(kMatchesFolder);
      untracked_ = true;
      // Those rules test each user's share before the queue.
      if (!kernel_->setUserShare(kUserQueueShare))
        logError("The kernel program was not told each user's share of the packet queue");
    } else {
      logFilter(nolt_platform::LogLevel::notice,
                "The filter's rules follow flows through connection tracking: " + pinnable.error());
    }
  }
  kernel_on_ = true;
  // The queue readers read the program's records without the lock every
  // kernel flow takes: it is attached before they start and detached after
  // they are joined.
  attribution_->useSources(diag_.get(), kernel_.get());
  logFilter(nolt_platform::LogLevel::info, kKernelVerdictsOn + config_.kernel_cgroup);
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
  if (!kernel_ || kernel_verdicts_kept_) return;
  std::vector<KernelEntry> entries;
  entries.reserve(outright_.size());
  for (const auto& v : outright_) {
    KernelEntry e{v.file, std::nullopt, v.children};
    if (v.kind == nolt_platform::OutrightVerdict::Kind::allow) e.verdict = KernelVerdict::allow;
    if (v.kind == nolt_platform::OutrightVerdict::Kind::block) e.verdict = KernelVerdict::block;
    if (v.kind == nolt_platform::OutrightVerdict::Kind::scoped) {
      e.verdict = KernelVerdict::block;
      e.scope = v.scope;
    }
    if (e.verdict || e.children) entries.push_back(e);
  }
  kernel_->replaceEntries(entries);
  // Said once each time the bound starts or stops biting, or bites harder.
  const std::size_t refused = kernel_->entriesRefused();
  if (refused == kernel_refused_) return;
  if (refused > kernel_refused_)
    logFilter(nolt_platform::LogLevel::notice,
              "The kernel holds at most " + std::to_string(KernelVerdicts::kMaxExecutables) +
                  " verdicts: " + std::to_string(refused) + " programs' flows go to the packet queue instead");
  else if (refused == 0) logFilter(nolt_platform::LogLevel::info, "The kernel holds every verdict again");
  kernel_refused_ = refused;
}

void NetfilterFilterHost::kernelReader() {
  const std::function<void(const KernelFlow&)> sink = [this](const KernelFlow& f) { onKernelFlow(f); };
  // Only this thread reads; the buffer itself outlives it (stop() joins first).
  const auto ended =
      runReader(kernel_->waitFd(), *readers_stop_, false, [&]() -> nolt_shared::Result<ReaderStep, std::string> {
        // While flows stream, a wake for each costs both ends more than
        // the flow itself: the next ones gather a moment and are read
        // together, and no record wakes this thread. After a quiet spell
        // the first is read at once.
        for (;;) {
          auto read = kernel_->poll(0, sink);
          if (!read) return err(read.error());
          // Nothing read: the programs wake the wait from now on.
          if (*read == 0 || readers_stop_->raised()) return ReaderStep::more;
          std::this_thread::sleep_for(kKernelReadGather);
        }
      });
  if (!ended) logError("Kernel flow buffer failed: " + ended.error().message);
}

SocketFlowRef NetfilterFilterHost::describeKernelFlow(const KernelFlow& k, const FlowKey& key, Clock::time_point now) {
  auto flow = std::allocate_shared<SocketFlow>(FlowPoolAllocator<SocketFlow>());
  if (auto id = nolt_shared::Uuid::frequent_v4()) flow->identifier = *id;
  flow->sourceProcessAuditToken = attribution_->kernelFlowSender(k);
  {
    // The verdict's own file: what the program is when it cannot be read any more.
    std::lock_guard lock(kernel_mutex_);
    if (const auto file = outright_paths_.find({k.device, k.inode}); file != outright_paths_.end())
      flow->sourceExecutablePath = file->second;
  }
  flow->remoteEndpoint = nolt_platform::RemoteEndpoint::of(key.remote.address, key.remote.port);
  flow->socketProtocol = key.protocol;
  flow->direction = nolt_platform::TrafficDirection::outbound;
  flow->remoteHostname = names_.lookup(k.uid, key.remote.address, now);
  return flow;
}

SocketFlowRef NetfilterFilterHost::describeKernel(const KernelFlow& k) {
  return describeKernelFlow(k, keyOf(k), Clock::now());
}

void NetfilterFilterHost::onKernelFlow(const KernelFlow& k) {
  if (k.ended) {
    onKernelEnd(k);
    return;
  }
  const FlowKey key = keyOf(k);
  if (!k.unjudged && k.verdict == KernelVerdict::block) {
    // Refused already; the provider learns of it as of a dropped flow.
    ++flow_count_;
    const SocketFlowRef described = describeKernelFlow(k, key, Clock::now());
    if (!running_) return;
    // The policy may allow it by now; refused all the same, it ends at once.
    if (const FlowVerdict verdict = provider_->handleNewFlow(described);
        verdict.kind == FlowVerdict::Kind::allow && verdict.shouldReport)
      provider_->handleReport({described, nolt_platform::ReportEvent::flowClosed, 0, 0});
    return;
  }
  // A datagram server's answer to a peer whose flow came in is that flow's,
  // not a flow of its own: it carries the answers' bytes, and the socket's
  // release, which the kernel now posts for these ends, ends it.
  if (k.udp && !k.unjudged)
    if (const FlowPtr inbound = flows_.find(FlowKey{kProtoUdp, key.local, key.remote, true});
        inbound && allowedNow(flows_, inbound))
      return;
  // The queue saw its first packet after all (the mark came too late): it judges it.
  // One clock read for the flow: the table's and the host-name cache's.
  const auto now = Clock::now();
  const auto admitted = flows_.admitStarted(key, k.uid, now);
  if (admitted.known) {
    if (k.unjudged) onKnownUnjudgedFlow(k, key);
    return;
  }
  ++flow_count_;
  if (!admitted.evicted.empty()) follower_.letGo(admitted.evicted);
  const FlowPtr& flow = admitted.flow;
  const SocketFlowRef described = describeKernelFlow(k, key, now);
  if (!flow) {
    // Nothing follows it: only an allow lets it go on.
    const FlowVerdict verdict = running_ ? provider_->handleNewFlow(described) : FlowVerdict::allow();
    if (verdict.kind != FlowVerdict::Kind::allow) cut(key, k.ifindex);
    else if (k.unjudged) allowKernelSocket(k);
    verdictApplied(described, verdict);
    return;
  }
  // A later cut finds a socket bound to its device (a link-local flow's) only by it.
  flows_.attach(flow, described, k.ifindex);
  flows_.inspect(flow, [&](TrackedFlow& f) {
    setSender(f, senderOf(*described));
    f.socket_cookie = k.socketCookie;
  });
  const FlowVerdict verdict = running_ ? provider_->handleNewFlow(described) : FlowVerdict::allow();
  applyKernelVerdict(flow, k.socketCookie, verdict, k.unjudged ? std::make_shared<const KernelFlow>(k) : nullptr);
  verdictApplied(described, verdict);
}

void NetfilterFilterHost::onKnownUnjudgedFlow(const KernelFlow& k, const FlowKey& key) {
  // Judged or being judged this run already, and asked again because the
  // verdicts changed since: the flow's own judgement stands for the sender
  // it was made for.
  const FlowPtr known = flows_.find(key);
  if (!known) return;
  {
    std::lock_guard lock(kernel_mutex_);
    const auto it = kernel_pending_.find(known.get());
    if (it != kernel_pending_.end()) {
      // Its allow is still to come: the latest ask is the one it answers.
      if (it->second.asked) it->second.asked = std::make_shared<const KernelFlow>(k);
      return;
    }
  }
  if (!allowedNow(flows_, known)) return;
  // Asked for another sender than the flow was judged for (an exec since,
  // a handed descriptor): judged again for that one.
  const JudgedSender judged = flows_.inspect(known, [](const TrackedFlow& f) {
    return JudgedSender{f.sender_pid, f.sender_device, f.sender_inode};
  });
  if (judged.pid != 0) {
    const SocketFlowRef described = describeKernelFlow(k, key, Clock::now());
    if (senderOf(*described) != judged) {
      if (judgeSender(known, judged, described, k.ifindex).kind == FlowVerdict::Kind::allow) allowKernelSocket(k);
      return;
    }
  }
  allowKernelSocket(k);
}

void NetfilterFilterHost::allowKernelSocket(const KernelFlow& k) {
  bool taken = true;
  {
    std::lock_guard lock(kernel_mutex_);
    if (kernel_) taken = kernel_->allowSocket(k);
  }
  if (!taken && !kernel_socket_refused_.exchange(true))
    logFilter(nolt_platform::LogLevel::error,
              "A datagram socket judged allowed stays cut off: the kernel took no entry for it");
}

void NetfilterFilterHost::applyKernelVerdict(const FlowPtr& flow, std::uint64_t cookie, FlowVerdict verdict,
                                             std::shared_ptr<const KernelFlow> asked) {
  // A plain allow leaves the kernel nothing to do: the socket passes already.
  if (verdict.kind != FlowVerdict::Kind::allow || asked) {
    std::lock_guard lock(kernel_mutex_);
    KernelPending& pending = kernel_pending_[flow.get()];
    pending = {flow, cookie, false, std::move(asked)};
    // The kernel drops what it holds back already: nothing to hold.
    if (verdict.kind == FlowVerdict::Kind::pause && !pending.asked) {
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
  // Before the verdict goes out: the flow's answers must find it passing.
  if (!dropped && untracked_ && flow->key.protocol == kProtoUdp) passDatagrams(flow);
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
  if (dropped) cut(flow->key, ifindexOf(flow));
  // Called for a provider's drop too, after the cut: only an allow lets a
  // held-back socket go on.
  if (pending.asked && allowedNow(flows_, flow)) allowKernelSocket(*pending.asked);
  if (!pending.held) return;
  std::lock_guard lock(kernel_mutex_);
  if (kernel_) kernel_->release(pending.cookie);
}

}  // namespace nolt_extension

namespace nolt_extension {

void NetfilterFilterHost::passDatagrams(const FlowPtr& flow) {
  if (allowedNow(flows_, flow)) passDatagramsOf(flow->key);
}

void NetfilterFilterHost::passDatagramsOf(const FlowKey& key) {
  std::lock_guard lock(kernel_mutex_);
  // Refused, its datagrams go on meeting the queue, which lets them through.
  if (kernel_) (void)kernel_->passDatagrams(endsOf(key), 0, 0);
}

void NetfilterFilterHost::onKernelEnd(const KernelFlow& k) {
  const Endpoint local{k.localAddress, k.localPort}, remote{k.address, k.port};
  if (k.udp) {
    // What passed the rules, and what the queue let through before. The
    // socket's own flow first; else a peer's that came in and was answered
    // (with tracking, its entry says what both ways carried).
    for (const bool inbound : {false, true}) {
      if (inbound && !untracked_) break;
      const FlowPtr flow = flows_.find(FlowKey{kProtoUdp, local, remote, inbound});
      if (!flow) continue;
      std::uint64_t out = k.bytesSent, in = k.bytesReceived;
      flows_.inspect(flow, [&](const TrackedFlow& f) {
        out += f.queued_out;
        in += f.queued_in;
      });
      follower_.ended(flow, out, in);
      return;
    }
    return;
  }
  for (const bool inbound : {false, true}) {
    if (const FlowPtr flow = flows_.find(FlowKey{kProtoTcp, local, remote, inbound})) {
      // The port of a connection that ended while its program held the
      // socket is free for another: an end posted later for the old socket
      // (its release) is not the new one's.
      const bool its = flows_.inspect(
          flow, [&](const TrackedFlow& f) { return f.socket_cookie == 0 || f.socket_cookie == k.socketCookie; });
      if (its) follower_.ended(flow, k.bytesSent, k.bytesReceived);
      return;
    }
  }
}

FollowSource NetfilterFilterHost::untrackedSource() {
  FollowSource source;
  source.find = [this](std::span<const FlowKey> keys) { return untrackedEntries(keys); };
  source.forgotten = [this](const FlowKey& key) {
    if (key.protocol != kProtoUdp) return;
    std::lock_guard lock(kernel_mutex_);
    if (kernel_) kernel_->forgetPassing(endsOf(key));
  };
  source.posts_ends = true;
  return source;
}

nolt_shared::Result<std::vector<std::optional<ConntrackEntry>>, std::string> NetfilterFilterHost::untrackedEntries(
    std::span<const FlowKey> keys) {
  std::vector<std::optional<ConntrackEntry>> entries;
  entries.reserve(keys.size());
  bool endsPosted = false;
  {
    std::lock_guard lock(kernel_mutex_);
    endsPosted = kernel_ && kernel_->tracksTcpEnds();
  }
  // A round asks for its TCP flows' sockets at once.
  std::vector<std::optional<DiagSocket>> tcpSockets;
  {
    std::shared_lock sockets(sockets_mutex_);
    if (diag_) tcpSockets = diag_->tcpCountsOf(keys);
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const FlowKey& key = keys[i];
    ConntrackEntry entry;
    entry.protocol = key.protocol;
    if (key.protocol == kProtoUdp) {
      std::optional<KernelPassingCounts> counts;
      {
        std::lock_guard lock(kernel_mutex_);
        if (kernel_) counts = kernel_->passingCounts(endsOf(key));
      }
      // Quiet or gone, it passes no more: over.
      if (!counts || counts->quiet) {
        entries.emplace_back();
        continue;
      }
      std::uint64_t out = counts->bytesOut, in = counts->bytesIn;
      if (const FlowPtr flow = flows_.find(key))
        flows_.inspect(flow, [&](const TrackedFlow& f) {
          out += f.queued_out;
          in += f.queued_in;
        });
      entry.has_counters = true;
      entry.orig_bytes = key.inbound ? in : out;
      entry.reply_bytes = key.inbound ? out : in;
    } else if (key.protocol == kProtoTcp) {
      // Its end is posted with its final counts; until then the socket's own
      // say what it carried so far, less the SYN and FINs they take in.
      const std::optional<DiagSocket>& socket = i < tcpSockets.size() ? tcpSockets[i] : std::nullopt;
      if (!socket) {
        entries.emplace_back();
        continue;
      }
      if (socket->bytes) {
        const PayloadCounts p = tcpPayload(*socket->bytes, key.inbound, peerFinTakenIn(socket->state));
        entry.has_counters = true;
        entry.orig_bytes = key.inbound ? p.received : p.sent;
        entry.reply_bytes = key.inbound ? p.sent : p.received;
      }
      // Closed both ways, with no end to come (the kernel took no TCP ends'
      // program): over now, not once its TIME_WAIT is gone a minute later,
      // rounds that each looked it up again. While ends are posted, the end
      // brings the final counts.
      if (!endsPosted && (socket->state == kTcpTimeWait || socket->state == kTcpClose))
        entry.tcp_state = kCtTcpTimeWait;
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

void NetfilterFilterHost::openDatagramEnds() {
  // The kernel posts the ends of the datagram flows it keeps for a socket;
  // the others (a server's peers judged through the queue, past its first
  // destinations) end when its notice comes.
  (void)inFilterNetns([this]() -> nolt_shared::Result<void, std::string> {
    auto notices = TcpEndNotices::open(false);
    if (!notices)
      logFilter(nolt_platform::LogLevel::notice,
                notices.error() + "; a datagram flow the kernel does not follow ends once quiet");
    else tcp_ends_ = std::move(*notices);
    return {};
  });
}

PayloadCounting NetfilterFilterHost::trackedPayload() {
  // Opened in the filter's namespace, the notices name its sockets alone.
  (void)inFilterNetns([this]() -> nolt_shared::Result<void, std::string> {
    auto notices = TcpEndNotices::open();
    if (!notices) logFilter(nolt_platform::LogLevel::notice, notices.error() + "; TCP ends come from tracking");
    else tcp_ends_ = std::move(*notices);
    return {};
  });
  PayloadCounting counting;
  counting.socket_ends = tcp_ends_ != nullptr;
  counting.count = [this](std::span<const FlowKey> keys, std::vector<std::optional<ConntrackEntry>>& entries,
                          bool statistics) {
    countPayload(keys, entries, statistics, [this](const FlowKey& key) { return tcpSocketOf(key); });
  };
  return counting;
}

std::optional<DiagSocket> NetfilterFilterHost::tcpSocketOf(const FlowKey& key) {
  std::shared_lock sockets(sockets_mutex_);
  return diag_ ? diag_->tcpCounts(key) : std::nullopt;
}

}  // namespace nolt_extension
