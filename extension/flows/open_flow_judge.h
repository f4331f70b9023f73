#pragma once

// The flows already open when the daemon starts: a block written while no
// daemon ran (or while one was killed) must hold for them too, not only for
// the flows that start later. Each open TCP connection and connected UDP
// socket is attributed as a new flow of its socket would be, judged by the
// rules in force with no prompt (EnforcementPolicyStore::judgeOpenFlow())
// and, when a rule blocks it, cut as a live flow is when a policy blocks it.
// Flows nobody can name are judged as an unknown program's; the daemon's own
// and the application's are left alone. Those allowed are no flows of this
// run's, so the store's live flows do not hold them: they are carried here
// and judged again after each policy applied, as the live flows are.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <stop_token>
#include <thread>
#include <vector>

#include "extension/enforcement/enforcement_policy_store.h"
#include "extension/enforcement/socket_context.h"
#include "extension/netfilter/flow_key.h"
#include "platform/content_filter/filter_host.h"

namespace nolt_extension {

class SourceProcessResolver;

// The most open flows judged at one start; a desktop has a few hundred.
inline constexpr std::size_t kMaxOpenFlowsJudged = 16384;
// How the log line begins that counts them.
inline constexpr const char* kOpenFlowsJudged = "Open sockets judged at start: ";

// The filter's side: the listing, the attribution and the cut.
class OpenFlowSource {
 public:
  virtual ~OpenFlowSource() = default;
  virtual OpenFlowListing list(std::size_t limit) = 0;
  // The flow as a new flow of its socket is handed to the provider: its
  // holders named, its remote end and host name; nothing when the socket is
  // gone.
  virtual nolt_platform::SocketFlowRef describe(const OpenFlow& flow) = 0;
  virtual void cut(std::span<const FlowKey> keys) = 0;
};

struct OpenFlowCounts {
  std::size_t judged = 0;
  std::size_t cut = 0;
  std::size_t unknown = 0;  // judged as an unknown program's
  bool whole = true;        // the listing was whole and within the limit
};

// An open flow allowed at start, with what it was judged by: the contexts
// of its process and of the socket's other holders.
struct CarriedFlow {
  OpenFlow open;
  std::vector<SocketContext> contexts;
};

// Judges the flows `source` lists, at most `limit`; those of the process
// `ownPid` are passed over. Adds the flows allowed to `carried` when given.
// Returns early, with what it did, once `stop` is requested.
OpenFlowCounts judgeOpenFlows(OpenFlowSource& source, EnforcementPolicyStore& store, SourceProcessResolver& resolver,
                              std::uint32_t ownPid, std::size_t limit, const std::stop_token& stop = {},
                              std::vector<CarriedFlow>* carried = nullptr);

// Judges the carried flows again under the rules in force now: cuts those
// blocked and forgets them, and those whose socket `source` no longer lists.
// Returns how many were cut.
std::size_t judgeCarriedFlows(OpenFlowSource& source, EnforcementPolicyStore& store, std::vector<CarriedFlow>& carried,
                              std::size_t limit);

// judgeOpenFlows() on a thread of its own beside the daemon's start, which
// it does not hold; logs the counts when done. Then, on the same thread, the
// flows it allowed are judged again after each policyApplied(). Its end
// asks the thread to stop and joins it: it must come before the filter stops.
class OpenFlowJudge {
 public:
  OpenFlowJudge(OpenFlowSource& source, EnforcementPolicyStore& store, SourceProcessResolver& resolver,
                std::size_t limit = kMaxOpenFlowsJudged);
  ~OpenFlowJudge();
  OpenFlowJudge(const OpenFlowJudge&) = delete;
  OpenFlowJudge& operator=(const OpenFlowJudge&) = delete;

  // A policy was applied; returns at once.
  void policyApplied();

 private:
  void run(const std::stop_token& stop);

  OpenFlowSource& source_;
  EnforcementPolicyStore& store_;
  SourceProcessResolver& resolver_;
  const std::size_t limit_;
  std::mutex mutex_;
  std::condition_variable_any applied_;
  bool pending_ = false;  // under mutex_
  std::jthread thread_;   // last: started once the rest is made
};

}  // namespace nolt_extension
