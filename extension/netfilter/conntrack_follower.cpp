#include "extension/netfilter/conntrack_follower.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>

#include "extension/netfilter/filter_log.h"

namespace nolt_extension {
namespace {

using Clock = TrackedFlow::Clock;
using nolt_platform::ReportEvent;

bool lingeredOut(const TrackedFlow& flow, const FollowRound& round) {
  return round.statistics && flow.state == FlowState::dropped && round.now - flow.since >= kDroppedFlowLinger;
}

bool reportsDatagrams(const TrackedFlow& flow) {
  return flow.key.protocol == kProtoUdp && flow.state == FlowState::allowed && flow.reports && !flow.closed;
}

}  // namespace

bool flowOfClosedSocket(const FlowKey& key, const ClosedDatagramSocket& socket) {
  if (key.protocol != kProtoUdp || key.local.port != socket.local.port) return false;
  if (socket.remote.port != 0) return key.local == socket.local && key.remote == socket.remote;
  if (key.local.address == socket.local.address) return true;
  const auto& bytes = socket.local.address.bytes();
  const bool everyAddress = std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
  return everyAddress && (socket.local.address.is_v6() || key.local.address.is_v4());
}

void FollowQuery::consider(const TrackedFlow& flow, const FollowRound& round) {
  if (flow.state == FlowState::allowed) {
    keys.push_back(flow.key);
    followed = followed || (flow.reports && !flow.closed);
  } else if (lingeredOut(flow, round)) {
    keys.push_back(flow.key);
  }
}

FollowOutcome followEntry(TrackedFlow& flow, const ConntrackEntry* found, const FollowRound& round) {
  if (lingeredOut(flow, round) && !found) return FollowOutcome::forgotten;
  if (flow.state != FlowState::allowed) return FollowOutcome::none;
  bool grew = false;
  if (found && found->has_counters && (found->payload || !flow.payload_counted)) {
    flow.payload_counted = flow.payload_counted || found->payload;
    const bool in = flow.key.inbound;
    const std::uint64_t out = in ? found->reply_bytes : found->orig_bytes;
    const std::uint64_t back = in ? found->orig_bytes : found->reply_bytes;
    grew = out != flow.bytes_out || back != flow.bytes_in;
    if (grew) flow.last_active = round.now;
    flow.bytes_out = out;
    flow.bytes_in = back;
  }
  // A flow whose entry is gone lost its end event, and a datagram flow gone
  // quiet sends none: either ends now. A TCP entry says it is over long
  // before it is destroyed; only its destruction is an event, so its end is
  // read here.
  bool over = found && found->ended();
  if (over && round.awaits_socket_ends && flow.key.protocol == kProtoTcp &&
      flow.end_rounds_awaited < kRoundsAwaitingSocketEnd) {
    ++flow.end_rounds_awaited;
    over = false;
  }
  const bool lost = !found && round.now - flow.since >= round.statistics_interval;
  if (over || (round.statistics && (lost || flow.idleAt(round.now)))) return FollowOutcome::closed;
  if (round.statistics && found) return FollowOutcome::statistics;
  // A datagram flow has no end of its own to come with its counts (a
  // server's socket stays open): what it carried is told within a second.
  if (grew && reportsDatagrams(flow)) return FollowOutcome::statistics;
  return FollowOutcome::none;
}

void ConntrackFollower::start(Conntrack& events, Conntrack& queries, const StopSignal& stop,
                              nolt_platform::FilterProvider& provider, PayloadCounting counting) {
  events_ = &events;
  queries_ = &queries;
  counting_ = std::move(counting);
  source_ = {[&queries](std::span<const FlowKey> keys) { return queries.find(keys); }, nullptr, false};
  provider_ = &provider;
  {
    std::lock_guard lock(tick_mutex_);
    stopping_ = false;
  }
  reader_ = std::thread([this, &stop] { readEvents(stop); });
  ticker_ = std::thread([this] { tick(); });
}

void ConntrackFollower::start(FollowSource source, nolt_platform::FilterProvider& provider) {
  events_ = nullptr;
  queries_ = nullptr;
  counting_ = {};
  source_ = std::move(source);
  provider_ = &provider;
  {
    std::lock_guard lock(tick_mutex_);
    stopping_ = false;
  }
  ticker_ = std::thread([this] { tick(); });
}

void ConntrackFollower::ended(const FlowPtr& flow, std::uint64_t bytes_out, std::uint64_t bytes_in) {
  {
    // Settled, counted and closed under one look: every flow's end takes the
    // table's lock the readers need for new flows.
    std::lock_guard lock(report_mutex_);
    nolt_platform::FilterReport r;
    const bool settled = flows_.inspect(flow, [&](TrackedFlow& f) {
      // A flow still waiting for its verdict keeps its packets until then.
      if (f.state == FlowState::deciding || f.state == FlowState::paused) return false;
      if (f.state == FlowState::allowed) {
        f.bytes_out = bytes_out;
        f.bytes_in = bytes_in;
      }
      if (f.closed || !f.reports || !f.flow) return true;
      f.closed = true;
      r.flow = f.flow;
      r.bytesOutbound = f.bytes_out;
      r.bytesInbound = f.bytes_in;
      return true;
    });
    if (!settled) return;
    if (r.flow) {
      r.event = ReportEvent::flowClosed;
      provider_->handleReport(r);
    }
  }
  flows_.forget(flow);
}

void ConntrackFollower::stop() {
  {
    std::lock_guard lock(tick_mutex_);
    stopping_ = true;
  }
  tick_wake_.notify_all();
  if (reader_.joinable()) reader_.join();
  if (ticker_.joinable()) ticker_.join();
}

void ConntrackFollower::letGo(const std::vector<FlowPtr>& evicted) {
  for (const FlowPtr& flow : evicted) report(flow, ReportEvent::flowClosed);
}

void ConntrackFollower::report(const FlowPtr& flow, ReportEvent event) {
  std::lock_guard lock(report_mutex_);
  nolt_platform::FilterReport r;
  const bool due = flows_.inspect(flow, [&](TrackedFlow& f) {
    if (f.closed || !f.reports || !f.flow) return false;
    if (event == ReportEvent::flowClosed) f.closed = true;
    r.flow = f.flow;
    r.bytesOutbound = f.bytes_out;
    r.bytesInbound = f.bytes_in;
    return true;
  });
  if (!due) return;
  r.event = event;
  provider_->handleReport(r);
}

void ConntrackFollower::readEvents(const StopSignal& stop) {
  const auto ended = runReader(events_->fd(), stop, false, [this]() -> nolt_shared::Result<ReaderStep, std::string> {
    auto events = events_->readEvents(0);
    if (!events) return nolt_shared::err(events.error());
    for (const auto& e : *events) onEvent(e);
    return ReaderStep::more;
  });
  if (!ended) logFilter(nolt_platform::LogLevel::error, "Conntrack events failed: " + ended.error().message);
}

void ConntrackFollower::onEvent(const ConntrackEntry& entry) {
  for (const bool inbound : {false, true}) {
    const FlowKey key = entry.keyAs(inbound);
    const FlowPtr flow = flows_.find(key);
    if (!flow) continue;
    if (!entry.ended()) return;
    // A connection's end comes with its socket's notice, or a round's look
    // when that is lost. An entry of its ends may be destroyed while it
    // lives: the one in TIME_WAIT its first packet replaced, or its own in a
    // flush.
    if (counting_.socket_ends && key.protocol == kProtoTcp) return;
    // A flow still waiting for its verdict keeps its packets until then.
    const std::optional<bool> reports = flows_.inspect(flow, [](const TrackedFlow& f) -> std::optional<bool> {
      if (f.state == FlowState::deciding || f.state == FlowState::paused) return std::nullopt;
      return f.reports && !f.closed;
    });
    if (!reports) return;
    // Events carry no counters; the entry still answers until it is destroyed.
    std::optional<ConntrackEntry> counted;
    if (*reports) counted = entry.has_counters ? std::optional(entry) : queries_->get(key);
    if (counted && counting_.count) {
      std::vector<std::optional<ConntrackEntry>> one{counted};
      counting_.count({&key, 1}, one, true);
      counted = one.front();
    }
    if (counted && counted->has_counters) {
      flows_.inspect(flow, [&](TrackedFlow& f) {
        if (f.payload_counted && !counted->payload) return;
        f.bytes_out = inbound ? counted->reply_bytes : counted->orig_bytes;
        f.bytes_in = inbound ? counted->orig_bytes : counted->reply_bytes;
      });
    }
    report(flow, ReportEvent::flowClosed);
    flows_.forget(flow);
    return;
  }
}

void ConntrackFollower::tick() {
  const auto interval = std::min<std::chrono::milliseconds>(kFlowEndCheckInterval, statistics_interval_);
  auto next_statistics = Clock::now() + statistics_interval_;
  for (;;) {
    bool asked = false;
    {
      std::unique_lock lock(tick_mutex_);
      tick_wake_.wait_for(lock, interval, [this] { return stopping_ || follow_now_; });
      if (stopping_) return;
      asked = std::exchange(follow_now_, false);
    }
    const bool statistics = asked || Clock::now() >= next_statistics;
    if (statistics) next_statistics = Clock::now() + statistics_interval_;
    follow(FollowRound{statistics, Clock::now(), statistics_interval_, counting_.socket_ends});
  }
}

void ConntrackFollower::followNow() {
  {
    std::lock_guard lock(tick_mutex_);
    follow_now_ = true;
  }
  tick_wake_.notify_all();
}

void ConntrackFollower::datagramSocketClosed(const Endpoint& local, const Endpoint& remote, std::uint64_t cookie) {
  const auto now = TrackedFlow::Clock::now();
  std::lock_guard lock(closed_mutex_);
  if (local.port == 0 || closed_count_ >= kMaxClosedDatagramSockets) return;
  closed_[local.port].push_back({local, remote, now, cookie});
  ++closed_count_;
}

void ConntrackFollower::follow(const FollowRound& round) {
  decltype(closed_) closed;
  {
    std::lock_guard lock(closed_mutex_);
    closed.swap(closed_);
    closed_count_ = 0;
  }
  // A source that posts ends has nothing to say between statistics rounds
  // but of datagram flows, which tell what they carried each second, and
  // closed datagram sockets' flows: a look at every flow each second would
  // cost each connect dozens of them.
  const bool onlyClosed = source_.posts_ends && !round.statistics;
  // Judged before its socket closed: a flow judged since is another socket's.
  // Another socket sharing the port (another user's, say) ends none of it:
  // where both cookies are known they must be the same.
  const auto closedWith = [&](const TrackedFlow& f) {
    if (f.key.protocol != kProtoUdp || f.state != FlowState::allowed) return false;
    const auto it = closed.find(f.key.local.port);
    if (it == closed.end()) return false;
    return std::any_of(it->second.begin(), it->second.end(), [&](const ClosedDatagramSocket& s) {
      const bool sameSocket = f.socket_cookie == 0 || s.cookie == 0 || f.socket_cookie == s.cookie;
      return f.since <= s.at && sameSocket && flowOfClosedSocket(f.key, s);
    });
  };
  FollowQuery query;
  flows_.sweep([&](const FlowPtr& f) {
    if (!onlyClosed) query.consider(*f, round);
    else if (reportsDatagrams(*f) || closedWith(*f)) query.keys.push_back(f->key);
    return false;
  });
  if (onlyClosed ? query.keys.empty() : !query.worthAsking(round) && closed.empty()) return;
  auto entries = source_.find(query.keys);
  if (!entries) return;
  if (counting_.count) counting_.count(query.keys, *entries, round.statistics);
  // A flow judged since it was asked for waits for the next round.
  std::unordered_map<FlowKey, std::optional<ConntrackEntry>, FlowKeyHash> looked;
  looked.reserve(query.keys.size());
  for (std::size_t i = 0; i < query.keys.size(); ++i) looked.emplace(query.keys[i], std::move((*entries)[i]));
  std::vector<std::pair<FlowPtr, FollowOutcome>> due;
  std::vector<FlowKey> forgotten;
  flows_.sweep([&](const FlowPtr& f) {
    const auto asked_for = looked.find(f->key);
    if (asked_for == looked.end()) return false;
    FollowOutcome outcome = followEntry(*f, asked_for->second ? &*asked_for->second : nullptr, round);
    // Only with counts read now: one whose entry is gone ended otherwise
    // (the kernel posts it), or a statistics round finds it lost.
    if ((outcome == FollowOutcome::none || outcome == FollowOutcome::statistics) && asked_for->second && closedWith(*f))
      outcome = FollowOutcome::closed;
    if (outcome == FollowOutcome::forgotten) {
      forgotten.push_back(f->key);
      return true;
    }
    if (outcome != FollowOutcome::none) due.emplace_back(f, outcome);
    return false;
  });
  if (round.statistics) logPressure(round.now);
  if (source_.forgotten)
    for (const FlowKey& key : forgotten) source_.forgotten(key);
  for (const auto& [flow, outcome] : due) {
    if (outcome == FollowOutcome::statistics) {
      report(flow, ReportEvent::statistics);
      continue;
    }
    report(flow, ReportEvent::flowClosed);
    flows_.forget(flow);
    if (source_.forgotten) source_.forgotten(flow->key);
  }
}

void ConntrackFollower::logPressure(Clock::time_point now) {
  const std::uint64_t evicted = flows_.evicted(), untracked = flows_.untracked();
  if (evicted + untracked == logged_pressure_) return;
  if (pressure_logged_at_ && now - *pressure_logged_at_ < kPressureLogInterval) return;
  logFilter(nolt_platform::LogLevel::error, "Flow table full: " + std::to_string(evicted) + " flows pushed out and " +
                                                std::to_string(untracked) + " judged untracked so far");
  logged_pressure_ = evicted + untracked;
  pressure_logged_at_ = now;
}

}  // namespace nolt_extension
