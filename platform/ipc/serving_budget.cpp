/*
 * Counts the connections and unfinished bytes held per user and in total, and refuses what would
 * pass either bound. One mutex covers the counts, so a check and its update are one step. It also
 * writes the rate-limited log lines about refused and closed peers.
 */
#include "platform/ipc/serving_budget.h"

#include <unistd.h>

#include "shared/identity/peer_requirement.h"

namespace nolt_platform::ipc {

std::string describePeer(const PeerCredentials& peer) {
  std::string executable = "unknown";
  if (!peer.executable.empty()) {
    // A file that root does not keep may lie in a user's folder, so its path stays out of the log.
    executable = nolt_shared::rootKeptFile(peer.executable) ? peer.executable : "<private>";
  }
  return "pid " + std::to_string(peer.pid) + ", uid " + std::to_string(peer.uid) + ", executable " + executable;
}

std::string executableOf(const std::string& procRoot, std::int32_t pid) {
  if (pid <= 0) return "";
  // Linux paths are at most PATH_MAX (4096) bytes.
  std::string buffer(4097, '\0');
  const std::string link = procRoot + "/" + std::to_string(pid) + "/exe";
  const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
  // readlink cuts a long path without an error, so a result that fills the buffer counts as cut
  // and gives no path.
  if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return "";
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

std::optional<std::string> ServingBudget::takeConnection(std::uint32_t uid) {
  std::lock_guard lock(mutex_);
  Use& user = users_[uid];
  if (user.connections >= limits_.connectionsPerUser) {
    return "user " + std::to_string(uid) + " already has " + std::to_string(user.connections) + " connections";
  }
  if (total_.connections >= limits_.connections) {
    return "already serving " + std::to_string(total_.connections) + " connections";
  }
  ++user.connections;
  ++total_.connections;
  return std::nullopt;
}

void ServingBudget::giveConnection(std::uint32_t uid) {
  std::lock_guard lock(mutex_);
  auto user = users_.find(uid);
  if (user == users_.end() || user->second.connections == 0) return;
  --user->second.connections;
  --total_.connections;
  // The entry stays while bytes are charged, since recharge still has to subtract them.
  if (user->second.connections == 0 && user->second.bytes == 0) users_.erase(user);
}

bool ServingBudget::recharge(std::uint32_t uid, std::size_t from, std::size_t to) {
  std::lock_guard lock(mutex_);
  Use& user = users_[uid];
  // from must already be part of the user's charge, or the unsigned subtraction wraps. With 100
  // bytes held, going from 40 to 70 gives 130.
  const std::size_t userAfter = user.bytes - from + to;
  const std::size_t totalAfter = total_.bytes - from + to;
  // Shrinking is never refused, and a refused growth leaves the old charge in place.
  if (to > from && (userAfter > limits_.unfinishedBytesPerUser || totalAfter > limits_.unfinishedBytes)) return false;
  user.bytes = userAfter;
  total_.bytes = totalAfter;
  return true;
}

void ServingBudget::logRefused(const PeerCredentials& peer, std::string_view why, bool overBounds) {
  logLine(overBounds ? overBounds_ : refusals_, "Refused a connection: ", peer, why);
}

void ServingBudget::logClosed(const PeerCredentials& peer, std::string_view why, bool overBounds) {
  // Closures over the bounds share a rate limit with such refusals, so a left-out count can cover
  // both.
  logLine(overBounds ? overBounds_ : badFrames_, "Closed a connection: ", peer, why);
}

void ServingBudget::logLine(LogRateLimit& limit, std::string_view lead, const PeerCredentials& peer,
                            std::string_view why) {
  const auto admitted = limit.admit(logClockMs());
  if (!admitted) return;
  std::string line(lead);
  line.append(describePeer(peer)).append(": ").append(why);
  if (*admitted > 0) line.append(" (" + std::to_string(*admitted) + " more like it left out)");
  log(LogLevel::error, logSubsystem_, "IPC", line);
}

}  // namespace nolt_platform::ipc
