/*
 * Attributes each open flow a source lists to the programs holding its socket, judges them against
 * the policy store and cuts what is blocked. A thread started by the constructor does this once,
 * then sleeps until policyApplied() raises pending_ and judges the flows it carried over again.
 * Those carried flows are local to the thread, so of the judge's own state only pending_ needs the
 * mutex. Source, store and resolver are held by reference and must outlive the judge.
 */
#include "extension/flows/open_flow_judge.h"

#include <unistd.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "platform/log/log.h"
#include "shared/identity/audit_token.h"

namespace nolt_extension {
namespace {

constexpr char kSubsystem[] = "org.nolt.network-filter";
constexpr char kCategory[] = "Enforcement";

// Bytes that are absent or do not parse as a token match no pid, so a flow whose holders cannot be
// named is not taken for the daemon's.
bool heldBy(const nolt_platform::SocketFlow& flow, std::uint32_t pid) {
  const auto is = [pid](const std::optional<std::string>& bytes) {
    const auto token = bytes ? nolt_shared::AuditToken::fromBytes(*bytes) : std::nullopt;
    return token && token->pid == pid;
  };
  if (is(flow.sourceProcessAuditToken) || is(flow.sourceAppAuditToken)) return true;
  for (const auto& other : flow.otherHolderAuditTokens)
    if (is(other)) return true;
  return false;
}

// As the provider judges a new flow: its own process, then each other holder
// of the socket as if it were that holder's; no prompt is asked.
std::vector<SocketContext> contextsOf(const nolt_platform::SocketFlow& flow, SourceProcessResolver& resolver) {
  std::vector<SocketContext> out;
  // The flow's own process goes first and may stay in as an unknown program; unknown holders are
  // left out below. So judgeOpenFlows() can tell an unknown flow by the front context alone.
  if (auto context = SocketContext::make(flow, resolver)) out.push_back(std::move(*context));
  for (const auto& token : flow.otherHolderAuditTokens) {
    auto context = SocketContext::make(heldAs(flow, token), resolver);
    if (context && !context->unknownProgram) out.push_back(std::move(*context));
  }
  for (auto& context : out) context.eligible = false;
  return out;
}

// One blocked holder is enough, and the search ends at it. No contexts at all means not blocked.
bool blocked(const std::vector<SocketContext>& contexts, EnforcementPolicyStore& store) {
  for (const auto& context : contexts)
    if (store.judgeOpenFlow(context)) return true;
  return false;
}

}  // namespace

OpenFlowCounts judgeOpenFlows(OpenFlowSource& source, EnforcementPolicyStore& store, SourceProcessResolver& resolver,
                              std::uint32_t ownPid, std::size_t limit, const std::stop_token& stop,
                              std::vector<CarriedFlow>* carried) {
  OpenFlowCounts counts;
  const OpenFlowListing listing = source.list(limit);
  counts.whole = listing.whole;
  for (const OpenFlow& open : listing.flows) {
    // Checked once per flow, so a stop waits for at most the listing and the flow in hand.
    if (stop.stop_requested()) break;
    const auto flow = source.describe(open);
    if (!flow || heldBy(*flow, ownPid)) continue;
    auto contexts = contextsOf(*flow, resolver);
    ++counts.judged;
    counts.unknown += !contexts.empty() && contexts.front().unknownProgram;
    if (!blocked(contexts, store)) {
      // A flow without contexts counts as judged but is not carried: there would be nothing to
      // judge again.
      if (carried && !contexts.empty()) carried->push_back({open, std::move(contexts)});
      continue;
    }
    // At once: a stream the block covers should not run on while others are judged.
    source.cut(std::span(&open.key, 1));
    ++counts.cut;
  }
  return counts;
}

std::size_t judgeCarriedFlows(OpenFlowSource& source, EnforcementPolicyStore& store, std::vector<CarriedFlow>& carried,
                              std::size_t limit) {
  if (carried.empty()) return 0;
  // Keyed by inode and protocol, not by the ends: a new socket on the same addresses and ports has
  // another inode and must not be cut for the old one's program.
  std::set<std::pair<std::uint64_t, std::uint8_t>> open;
  for (const OpenFlow& f : source.list(limit).flows) open.insert({f.inode, f.key.protocol});
  std::size_t cut = 0;
  std::erase_if(carried, [&](const CarriedFlow& c) {
    if (!open.contains({c.open.inode, c.open.key.protocol})) return true;
    if (!blocked(c.contexts, store)) return false;
    source.cut(std::span(&c.open.key, 1));
    ++cut;
    return true;
  });
  return cut;
}

OpenFlowJudge::OpenFlowJudge(OpenFlowSource& source, EnforcementPolicyStore& store, SourceProcessResolver& resolver,
                             std::size_t limit)
    : source_(source), store_(store), resolver_(resolver), limit_(limit) {
  thread_ = std::jthread([this](const std::stop_token& stop) { run(stop); });
}

OpenFlowJudge::~OpenFlowJudge() {
  // The request also ends a wait on applied_, which was given the stop token, so the join does not
  // hang on a policy that never comes.
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void OpenFlowJudge::policyApplied() {
  {
    std::lock_guard lock(mutex_);
    // A flag, not a count: several policies applied during one round lead to a single further
    // round.
    pending_ = true;
  }
  applied_.notify_all();
}

void OpenFlowJudge::run(const std::stop_token& stop) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<CarriedFlow> carried;
  const OpenFlowCounts counts =
      judgeOpenFlows(source_, store_, resolver_, static_cast<std::uint32_t>(::getpid()), limit_, stop, &carried);
  if (stop.stop_requested()) return;
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  if (!counts.whole) {
    nolt_platform::log(
        nolt_platform::LogLevel::notice, kSubsystem, kCategory,
        "Not every open socket was judged at start: the listing failed or passed " + std::to_string(limit_) + " flows");
  }
  nolt_platform::log(nolt_platform::LogLevel::info, kSubsystem, kCategory,
                     std::string(kOpenFlowsJudged) + std::to_string(counts.judged) + " flows in " + std::to_string(ms) +
                         " ms, " + std::to_string(counts.cut) + " cut, " + std::to_string(counts.unknown) +
                         " of unknown programs");
  // With nothing left to carry the thread ends, and a later policyApplied() merely sets the flag.
  while (!carried.empty()) {
    {
      std::unique_lock lock(mutex_);
      if (!applied_.wait(lock, stop, [this] { return pending_; })) return;
      // Cleared before the judging, not after, so that a policy applied during the round raises it
      // again and gets a round of its own.
      pending_ = false;
    }
    // A policy applied while the start's judging ran is judged again too: the
    // flows it allowed were judged under the older one.
    if (const std::size_t cut = judgeCarriedFlows(source_, store_, carried, limit_); cut > 0) {
      nolt_platform::log(nolt_platform::LogLevel::info, kSubsystem, kCategory,
                         "Open sockets from before the start judged again: " + std::to_string(cut) + " cut");
    }
  }
}

}  // namespace nolt_extension
