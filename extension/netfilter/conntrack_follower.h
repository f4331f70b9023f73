#pragma once

// Follows allowed flows that asked for reports through connection tracking:
// their byte counts, periodic statistics, and their end (the kernel's event
// about an entry, or a look at the entries of followed flows between
// statistics rounds, since a TCP entry's only event is its destruction,
// minutes after the connection closed). Also forgets dropped flows once their
// entry is gone, and logs the flow table's pressure.
// Threads and lock rule: two threads of its own, one reading the conntrack
// events, one ticking the rounds; report() and letGo() may come from any
// thread. Reports reach the provider one at a time under a lock of its own,
// taken before the flows' lock (tracked_flows.h) and never under it; the
// tick's lock guards only its stop, and the closed sockets' lock only their
// list. A round reads the entries it needs with no lock held.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <span>
#include <string>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "extension/netfilter/conntrack.h"
#include "extension/netfilter/reader_wake.h"
#include "extension/netfilter/tracked_flows.h"
#include "platform/content_filter/filter_host.h"

namespace nolt_extension {

inline constexpr std::chrono::milliseconds kStatisticsInterval{10'000};
// How often at most the end of a followed flow is looked for while any is followed.
inline constexpr std::chrono::milliseconds kFlowEndCheckInterval{1'000};
// How long a dropped flow's key keeps answering its retransmits.
inline constexpr std::chrono::seconds kDroppedFlowLinger{120};
// How often at most the flow table's pressure is logged.
inline constexpr std::chrono::seconds kPressureLogInterval{60};
// Closed datagram sockets a round ends the flows of; past it, theirs end once quiet.
inline constexpr std::size_t kMaxClosedDatagramSockets = 4096;

// A datagram socket the kernel said is closed, and when that was heard.
struct ClosedDatagramSocket {
  Endpoint local;
  Endpoint remote;  // port 0: never connected
  TrackedFlow::Clock::time_point at;
  // The kernel's cookie of it (0: not told). Its notice names no owner, so
  // only this tells it from another user's socket sharing the port.
  std::uint64_t cookie = 0;
};
// Whether the flow `key` was one of the socket's: a connected socket's by
// both ends, another's by its local end (any local address when it was
// bound to every address, an IPv6 one taking IPv4 peers too). Another
// user's socket sharing the port names none of a flow whose packets named
// its user (see ConntrackFollower::follow).
bool flowOfClosedSocket(const FlowKey& key, const ClosedDatagramSocket& socket);

// One round of following. A statistics round (one per statistics interval)
// also reports live flows, ends quiet or lost ones and forgets dropped ones;
// between them only ends are looked for.
struct FollowRound {
  bool statistics = false;
  TrackedFlow::Clock::time_point now;
  std::chrono::milliseconds statistics_interval = kStatisticsInterval;
  // A TCP flow's end comes with its socket's notice; tracking's word that it
  // is over closes it only some rounds later, if the notice did not.
  bool awaits_socket_ends = false;
};

// Rounds a notice may lag behind tracking's word (its reader starved on a
// busy machine, say) before the flow closes with the counts it has.
inline constexpr std::uint8_t kRoundsAwaitingSocketEnd = 3;

// What a round asks connection tracking for. Only the entries of flows this
// round looks at are read: the kernel's table also holds every connection
// that ended minutes ago.
struct FollowQuery {
  std::vector<FlowKey> keys;
  bool followed = false;  // an allowed flow still reports

  // Adds the flow's key when this round looks at it: every allowed flow,
  // and at statistics rounds a dropped flow past its linger.
  void consider(const TrackedFlow& flow, const FollowRound& round);
  // Between statistics rounds only a followed flow has an end to report.
  bool worthAsking(const FollowRound& round) const { return round.statistics || followed; }
};

enum class FollowOutcome { none, statistics, closed, forgotten };

// Takes what the round found of a flow it asked for (`found`: its entry,
// nothing when gone) into the flow's counters, and returns what it is due.
FollowOutcome followEntry(TrackedFlow& flow, const ConntrackEntry* found, const FollowRound& round);

// Where a round reads the entries of the flows it follows. Connection
// tracking's by default; without it, the host's own (the kernel program's
// counts), which posts TCP ends itself (ended()), so between statistics
// rounds it is asked only for the flows of closed datagram sockets.
struct FollowSource {
  // For each key its entry, seen from the key's side, or nothing when gone.
  std::function<nolt_shared::Result<std::vector<std::optional<ConntrackEntry>>, std::string>(std::span<const FlowKey>)>
      find;
  // A flow forgotten: whatever let its packets pass without the queue goes.
  std::function<void(const FlowKey&)> forgotten;
  bool posts_ends = false;
};

// How the tracked path turns tracking's counters into the payload the
// programs carried (payload_counts.h) before a round or an event takes them.
struct PayloadCounting {
  std::function<void(std::span<const FlowKey>, std::vector<std::optional<ConntrackEntry>>&, bool statistics)> count;
  bool socket_ends = false;  // TCP ends are posted with the sockets' notices
};

class ConntrackFollower {
 public:
  using FlowPtr = TrackedFlows::FlowPtr;

  ConntrackFollower(TrackedFlows& flows, std::chrono::milliseconds statistics_interval)
      : flows_(flows), statistics_interval_(statistics_interval) {}
  ~ConntrackFollower() { stop(); }
  ConntrackFollower(const ConntrackFollower&) = delete;
  ConntrackFollower& operator=(const ConntrackFollower&) = delete;

  // Starts both threads. The event reader ends when `stop` is raised; the
  // sockets, the signal and the provider outlive stop().
  void start(Conntrack& events, Conntrack& queries, const StopSignal& stop, nolt_platform::FilterProvider& provider,
             PayloadCounting counting = {});
  // The same without connection tracking: only the ticker runs.
  void start(FollowSource source, nolt_platform::FilterProvider& provider);
  // Ends the ticker and waits for both threads (raise the stop signal first).
  void stop();

  // Reports flows pushed out of the table as ended: nothing follows them now.
  void letGo(const std::vector<FlowPtr>& evicted);
  // Sends the provider `event` about `flow`, unless it does not report,
  // has no SocketFlow yet, or has been reported closed.
  void report(const FlowPtr& flow, nolt_platform::ReportEvent event);
  // The source posted the flow's end with its final payload counts: reported
  // closed (when allowed) and forgotten.
  void ended(const FlowPtr& flow, std::uint64_t bytes_out, std::uint64_t bytes_in);
  // Has the ticker run a statistics round now: the flows that ended unposted
  // are reported closed, the open ones with their counts.
  void followNow();
  // A datagram socket closed: the next round ends the flows it carried,
  // judged before now, with the counts the round reads for them. `cookie`
  // is the kernel's cookie of the socket (0: not told).
  void datagramSocketClosed(const Endpoint& local, const Endpoint& remote, std::uint64_t cookie);

 private:
  void readEvents(const StopSignal& stop);
  void onEvent(const ConntrackEntry& entry);
  void tick();
  void follow(const FollowRound& round);
  void logPressure(TrackedFlow::Clock::time_point now);

  TrackedFlows& flows_;
  const std::chrono::milliseconds statistics_interval_;
  Conntrack* events_ = nullptr;
  Conntrack* queries_ = nullptr;  // with connection tracking
  FollowSource source_;
  PayloadCounting counting_;  // with connection tracking
  nolt_platform::FilterProvider* provider_ = nullptr;

  std::mutex tick_mutex_;
  std::condition_variable tick_wake_;
  bool stopping_ = false;    // under tick_mutex_
  bool follow_now_ = false;  // under tick_mutex_
  std::mutex report_mutex_;
  std::thread reader_, ticker_;

  std::mutex closed_mutex_;                                                      // guards closed_ alone
  std::unordered_map<std::uint16_t, std::vector<ClosedDatagramSocket>> closed_;  // by local port
  std::size_t closed_count_ = 0;
  std::uint64_t logged_pressure_ = 0;  // the ticker's
  std::optional<TrackedFlow::Clock::time_point> pressure_logged_at_;
};

}  // namespace nolt_extension
