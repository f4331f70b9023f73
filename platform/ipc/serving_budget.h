#pragma once

// What the connections a listener accepted may hold between them, and their
// log lines about peers. Shared by the listener and each of its connections.
// Thread-safe.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/ipc/peer_check.h"
#include "platform/log/log.h"

namespace nolt_platform::ipc {

struct ServingLimits {
  // The application keeps one connection and opens a short one for each
  // filter-setting call; 16 leaves room for a restart overlapping the old
  // connection's end and for a few tools, and caps what one user's
  // connections cost (a 64 KiB read buffer each).
  std::size_t connectionsPerUser = 16;
  // Only root and one served user may open the socket; 64 leaves each its
  // share with room to spare.
  std::size_t connections = 64;
  // The largest frame the application sends is a policy of at most 1 MiB;
  // 8 MiB lets eight of those be in flight from one user at once.
  std::size_t unfinishedBytesPerUser = 8u << 20;
  // Whatever the number of connections, partial frames hold at most this.
  std::size_t unfinishedBytes = 16u << 20;
  // A whole 1 MiB frame crosses a local socket in milliseconds; one still
  // unfinished after 10 s is a peer holding memory, not a slow one.
  std::int64_t frameDeadlineMs = 10000;
};

// At most this many lines per minute of each kind (peers the check refused,
// connections over the bounds, bad frames): enough to see an attack start,
// too few to fill the disk, and a flood of one kind hides no other.
inline constexpr std::size_t kPeerLogLinesPerWindow = 10;
inline constexpr std::int64_t kPeerLogWindowMs = 60000;

// Returns "pid P, uid U, executable E" for a log line: E is the path when
// root keeps that file (an installed program), "<private>" for anything else
// (a user's own file may name the user's folders) and "unknown" when none.
std::string describePeer(const PeerCredentials& peer);

// Returns the executable of process `pid` under `procRoot`, or "".
std::string executableOf(const std::string& procRoot, std::int32_t pid);

class ServingBudget {
 public:
  ServingBudget(ServingLimits limits, std::string logSubsystem)
      : limits_(limits), logSubsystem_(std::move(logSubsystem)) {}

  const ServingLimits& limits() const { return limits_; }

  // Takes a connection for `uid`; returns why not when the user's or the
  // overall bound is reached (then nothing is taken).
  std::optional<std::string> takeConnection(std::uint32_t uid);
  void giveConnection(std::uint32_t uid);

  // Moves one connection's charge for its unfinished frame from `from` to
  // `to` bytes. Returns false, changing nothing, when `to` does not fit the
  // user's or the overall bound.
  bool recharge(std::uint32_t uid, std::size_t from, std::size_t to);

  // Logs, rate-limited, that a peer was refused or its connection closed;
  // `overBounds`: for one of the bounds above.
  void logRefused(const PeerCredentials& peer, std::string_view why, bool overBounds = false);
  void logClosed(const PeerCredentials& peer, std::string_view why, bool overBounds = false);

 private:
  struct Use {
    std::size_t connections = 0;
    std::size_t bytes = 0;
  };
  void logLine(LogRateLimit& limit, std::string_view lead, const PeerCredentials& peer, std::string_view why);

  const ServingLimits limits_;
  const std::string logSubsystem_;
  std::mutex mutex_;
  std::map<std::uint32_t, Use> users_;
  Use total_;
  LogRateLimit refusals_{kPeerLogLinesPerWindow, kPeerLogWindowMs};
  LogRateLimit badFrames_{kPeerLogLinesPerWindow, kPeerLogWindowMs};
  LogRateLimit overBounds_{kPeerLogLinesPerWindow, kPeerLogWindowMs};
};

}  // namespace nolt_platform::ipc
