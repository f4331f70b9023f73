/*
 * Decides whether a flow is dropped, held for the user's answer or let through, and keeps the
 * rules, prompts, flows and history behind those decisions. Public calls move their work onto
 * queue_, where this state is read and changed; policy files are written on storage_ instead. A
 * flow enters through decide(), may wait in waiting_ until resumeWaiting() settles it, and is then
 * kept in the registry so that a later policy can still cut it. Changes to rules_ are followed by
 * refreshRules(), which rebuilds what is derived from them. Flows are judged only while a provider
 * is attached.
 */
#include "extension/enforcement/enforcement_policy_store.h"

#include <algorithm>
#include <vector>

#include "extension/enforcement/source_process_resolver.h"
#include "extension/log_texts/daemon_log_texts.h"
#include "platform/log/log.h"
#include "schema/wire_codec.h"
#include "schema/wire_limits.h"
#include "shared/base/base64.h"
#include "shared/identity/audit_token.h"
#include "shared/policy/blockable_path.h"

namespace nolt_extension {
namespace {

using nolt_platform::FlowVerdict;
using nolt_platform::SocketFlowRef;

constexpr char kSubsystem[] = "org.nolt.network-filter";
constexpr char kCategory[] = "Enforcement";
constexpr std::uint64_t kGateClient = 1;

// Reasons and outcomes of the action history, as the application reads them.
constexpr char kReasonPolicy[] = "policy";
constexpr char kReasonAncestor[] = "ancestor";
constexpr char kReasonSession[] = "session";
constexpr char kReasonCapacity[] = "capacity";
constexpr char kReasonTimeout[] = "timeout";
constexpr char kReasonDisconnected[] = "disconnected";
constexpr char kOutcomeDrop[] = "drop";
constexpr char kOutcomeAllow[] = "allow";
constexpr char kOutcomeRequested[] = "requested";

// Removes the last `n` entries of a repeated field (all when fewer remain).
template <typename Repeated>
void cutTail(Repeated* field, int n) {
  // With 5 entries and n = 2, entries 3 and 4 go; with 1 entry and n = 2, `keep` is held at 0 and
  // that one goes.
  const int keep = std::max(0, field->size() - n);
  field->DeleteSubrange(keep, field->size() - keep);
}

}  // namespace

// The saved rules are in force when the constructor returns, before any user is set. Asking stays
// off until apply() turns it on.
EnforcementPolicyStore::EnforcementPolicyStore(Dependencies deps)
    : queue_(deps.queue),
      storage_(deps.storage),
      clock_(deps.clock),
      resolver_(deps.resolver),
      ancestry_(deps.ancestry),
      policyFile_(std::move(deps.policyFile)),
      self_(std::make_shared<EnforcementPolicyStore*>(this)),
      gate_(FirstContactGate::Limits{kPromptTimeoutMs, 16, 16, 1024, 4096}) {
  sinceMs_ = clock_.wallMs();
  if (policyFile_) {
    auto starting = loadStartingPolicy(*policyFile_);
    if (!starting.problem.empty()) {
      // Never fewer blocks than the last saved policy without saying so.
      if (starting.fromLastGood) {
        nolt_platform::log(nolt_platform::LogLevel::error, kSubsystem, kCategory,
                           "Filter policy file unusable (" + starting.problem +
                               "); enforcing the last good policy with " + std::to_string(starting.rules.size()) +
                               " blocked programs");
      } else {
        nolt_platform::log(nolt_platform::LogLevel::fault, kSubsystem, kCategory,
                           "Filter policy file unusable (" + starting.problem +
                               "); no last good policy is left, so no program is blocked");
      }
    } else if (!starting.rules.empty()) {
      nolt_platform::log(nolt_platform::LogLevel::info, kSubsystem, kCategory,
                         kPolicyAtStart + std::to_string(starting.rules.size()) + " blocked programs");
    }
    queue_.sync([&] {
      policyFileProblem_ = !starting.problem.empty();
      rules_ = std::move(starting.rules);
      refreshRules();
    });
  }
}

EnforcementPolicyStore::~EnforcementPolicyStore() {
  queue_.sync([&] {
    // Delayed and repeated tasks hold only a weak reference to self_. Dropping it on the queue
    // lets a running task finish first, and a later one finds nothing and returns.
    self_.reset();
    if (timer_) queue_.cancel(*timer_);
  });
}

void EnforcementPolicyStore::setReportSink(EnforcementReportSink* sink) {
  queue_.sync([&] { sink_ = sink; });
}

void EnforcementPolicyStore::setExecutableFiles(ExecutableFiles* files) {
  queue_.sync([&] {
    files_ = files;
    // Without a file source the outright verdicts cannot be kept up to date, so they are cleared
    // and the empty set is published.
    if (files_ == nullptr) outright_.clear();
    rebuildOutright();
  });
}

// ---- verdicts -------------------------------------------------------------

std::optional<FlowVerdict> EnforcementPolicyStore::decide(SocketContext context, const SocketFlowRef& flow) {
  return queue_.sync([&] { return decideOnQueue(context, flow); });
}

std::optional<FlowVerdict> EnforcementPolicyStore::decideOnQueue(SocketContext& context, const SocketFlowRef& flow) {
  // With no provider nobody could resume a paused flow, so the store gives no verdict and records
  // nothing.
  if (provider_.expired()) return std::nullopt;
  // Rules come before prompts: a blocked program is dropped without asking, whatever was answered
  // for it earlier.
  if (auto match = matchRules(clock_.wallMs(), context)) {
    record(context, match->path, match->reason, kOutcomeDrop);
    return FlowVerdict::drop();
  }
  if (mayPrompt(context)) {
    const FilterSubject& first = context.direct.front();
    // The key joins code hash and path, so an answer does not carry over to other code at the same
    // path or to the same code elsewhere. Base64 contains no colon, so the first one always ends
    // the hash.
    const std::string subject = nolt_shared::base64(first.codeHash) + ":" + first.path;
    // The gate counts in uptime, so a change of the wall clock does not move its timeout. The
    // deadline shown to the application is wall time, because it is displayed there.
    const auto outcome =
        gate_.request(subject, FirstContactGate::Waiter{flow->identifier, kGateClient}, clock_.uptimeMs());
    if (const auto* prompt = std::get_if<FirstContactGate::Prompt>(&outcome)) {
      nolt::macos::v1::PendingConnection pending;
      pending.set_id(uuidUpperText(prompt->requestID));
      pending.set_executable_path(first.path);
      pending.set_destination(context.destination.displayText());
      pending.set_deadline_unix_ms(clock_.wallMs() + kPromptTimeoutMs);
      prompts_[prompt->requestID] = std::move(pending);
      queue_.after(kPromptTimeoutMs, [weak = std::weak_ptr(self_), id = prompt->requestID] {
        if (auto self = weak.lock()) (*self)->promptDeadlineReached(id);
      });
      // The context is moved only now, since `first` refers into it and was needed for the prompt
      // above.
      waiting_[flow->identifier] = Held{flow, std::move(context)};
      scheduleReport();
      return FlowVerdict::pause();
    }
    // A prompt for the same subject is already open. This flow waits for its answer, and no second
    // prompt or timer is created.
    if (std::holds_alternative<FirstContactGate::Joined>(outcome)) {
      waiting_[flow->identifier] = Held{flow, std::move(context)};
      return FlowVerdict::pause();
    }
    // The subject was answered before. A denial drops the flow here; an allowance falls through to
    // the ordinary path below, without an entry in the history.
    if (const auto* decided = std::get_if<FirstContactGate::Decided>(&outcome)) {
      if (decided->decision == FirstContactDecision::denyForSession) {
        record(context, first.path, kReasonSession, kOutcomeDrop);
        return FlowVerdict::drop();
      }
    } else {
      // The gate neither opened a prompt nor joined one, so the flow is allowed instead of held,
      // and the history names capacity as the reason.
      record(context, first.path, kReasonCapacity, kOutcomeAllow);
    }
  }
  // Must precede insertLive(), which takes the context away.
  learnAllowed(context);
  insertLive(flow, std::move(context));
  return std::nullopt;
}

// Asks only about flows of the connected user whose first subject is verified and has a code hash,
// because the gate's key is built from that hash. The length limits keep oversized paths and
// destinations out of prompts. A passing context has a non-empty `direct`, which resumeWaiting()
// relies on.
bool EnforcementPolicyStore::mayPrompt(const SocketContext& context) const {
  if (!ask_ || !user_ || !context.uid || *context.uid != *user_ || !context.eligible) return false;
  if (context.destination.displayText().size() > kMaxPromptDestinationBytes) return false;
  if (context.direct.empty()) return false;
  const FilterSubject& first = context.direct.front();
  return first.verified && !first.codeHash.empty() && nolt_shared::isBlockableExecutablePath(first.path) &&
         first.path.size() <= nolt_shared::kMaxExecutablePathBytes;
}

std::optional<EnforcementPolicyStore::Match> EnforcementPolicyStore::matchRules(std::int64_t nowMs,
                                                                                const SocketContext& context) const {
  // With no program identified there is no path to look up, so the rules are tried one by one in
  // path order and the first that covers such a flow names the match.
  if (context.unknownProgram) {
    for (const auto& rule : preparedInOrder_)
      if (rule.coversUnknownProgram(context.destination, nowMs)) return Match{rule.rule().path, kReasonPolicy};
    return std::nullopt;
  }
  if (context.direct.empty()) return std::nullopt;
  // The program's own subjects are tried first, then the file it runs from, and its ancestors
  // last. The reported reason is therefore "ancestor" only when no direct rule applied.
  for (const auto& subject : context.direct) {
    const PreparedRule* rule = ruleFor(subject.path);
    if (rule != nullptr && rule->matches(subject, context.destination, false, nowMs)) {
      return Match{subject.path, kReasonPolicy};
    }
  }
  if (auto match = matchRuleFile(nowMs, context)) return match;
  // Ancestors count only while a rule names them: mostly none does.
  if (!context.processToken || !ancestry_.isActive() ||
      !nolt_shared::isBlockableExecutablePath(context.direct.front().path)) {
    return std::nullopt;
  }
  for (const auto& token : ancestry_.ancestors(*context.processToken)) {
    const auto subject = resolver_.resolve(token)->filterSubject();
    // An ancestor that yields no subject ends the search; those after it in the list are not
    // looked at.
    if (!subject) return std::nullopt;
    const PreparedRule* rule = ruleFor(subject->path);
    if (rule != nullptr && rule->matches(*subject, context.destination, true, nowMs)) {
      return Match{subject->path, kReasonAncestor};
    }
  }
  return std::nullopt;
}

// Catches a program that is started under another name for a file some rule names, such as a hard
// link: the path differs, but device and inode are the same. Called after matchRules() has ruled
// out an empty `direct`, so front() exists.
std::optional<EnforcementPolicyStore::Match> EnforcementPolicyStore::matchRuleFile(std::int64_t nowMs,
                                                                                   const SocketContext& context) const {
  if (ruleFiles_.empty() || !context.processToken) return std::nullopt;
  const auto token = nolt_shared::AuditToken::fromBytes(*context.processToken);
  if (!token) return std::nullopt;
  const auto file = ruleFiles_.find({token->device, token->inode});
  if (file == ruleFiles_.end()) return std::nullopt;
  // Run by the rule's own path: matchRules() judged this very subject by it.
  const FilterSubject& subject = context.direct.front();
  if (subject.path == file->second) return std::nullopt;
  const PreparedRule* rule = ruleFor(file->second);
  if (rule == nullptr) return std::nullopt;
  // The program's own code identity, under the rule's name for its file.
  if (!rule->matchesUnderAnyName(subject, context.destination, false, nowMs)) return std::nullopt;
  return Match{file->second, kReasonPolicy};
}

// Builds two prepared copies of rules_: one to look up by path, one in path order for unknown
// programs. Pointers from ruleFor() point into the first and end with the next call, so they must
// not be kept.
void EnforcementPolicyStore::indexRules() {
  ruleIndex_.clear();
  ruleIndex_.reserve(rules_.size());
  preparedInOrder_.clear();
  preparedInOrder_.reserve(rules_.size());
  for (const auto& [path, rule] : rules_) {
    ruleIndex_.emplace(path, PreparedRule(rule));
    preparedInOrder_.emplace_back(rule);
  }
}

const PreparedRule* EnforcementPolicyStore::ruleFor(std::string_view path) const {
  const auto found = ruleIndex_.find(path);
  return found == ruleIndex_.end() ? nullptr : &found->second;
}

void EnforcementPolicyStore::refreshRuleFiles() {
  ruleFiles_.clear();
  // A rule whose file cannot be examined gets no entry and still matches by path. If two rule
  // paths lead to the same device and inode, emplace() keeps the first in path order.
  for (const auto& [path, rule] : rules_)
    if (const auto file = statExecutable(path))
      ruleFiles_.emplace(std::pair{file->stamp.device, file->stamp.inode}, path);
}

// Feeds two separate records. Drop counts are kept per rule path for all users; history entries
// are made only for the connected user's flows, under the program's own path even when an
// ancestor's rule matched.
void EnforcementPolicyStore::record(const SocketContext& context, const std::string& path, std::string_view reason,
                                    std::string_view outcome) {
  const std::int64_t now = clock_.wallMs();
  // Session denials are left out because no rule caused them, and "requested" cuts are not counted
  // as drops. The rule must still exist, as refreshRules() removes the counts of rules that are
  // gone.
  if (outcome == kOutcomeDrop && reason != kReasonSession && ruleFor(path) != nullptr) {
    auto& entry = drops_[path];
    ++entry.count;
    entry.lastMs = now;
  }
  if (user_ && context.uid && *context.uid == *user_ && !context.direct.empty()) {
    const std::string& program = context.direct.front().path;
    std::string destination = context.destination.displayText();
    auto id = nolt_shared::Uuid::new_v4();
    if (program.size() <= nolt_shared::kMaxExecutablePathBytes && destination.size() <= kMaxPromptDestinationBytes &&
        id) {
      history_.append(
          OutcomeRing::Entry{*id, now, program, std::move(destination), std::string(reason), std::string(outcome)},
          now);
    }
  }
  scheduleReport();
}

// The registry may push out older flows to make room. These keep running but a later policy no
// longer finds them here, so their number is reported.
void EnforcementPolicyStore::insertLive(const SocketFlowRef& flow, SocketContext context) {
  const auto evicted = registry_.insert(flow->identifier, flow, std::move(context));
  if (evicted && !evicted->empty()) {
    evicted_ += evicted->size();
    scheduleReport();
  }
}

// Settles the flows that waited for one prompt, whether it was answered, ran out or was flushed.
// Each entry leaves waiting_ before its verdict is given, so a flow is resumed at most once.
void EnforcementPolicyStore::resumeWaiting(const FirstContactGate::Resolution& resolution, bool disconnected) {
  prompts_.erase(resolution.requestID);
  for (const auto& waiter : resolution.waiters) {
    auto held = waiting_.find(waiter.id);
    if (held == waiting_.end()) continue;
    const Held entry = std::move(held->second);
    waiting_.erase(held);
    auto provider = provider_.lock();
    if (!provider) continue;
    const auto& context = entry.context;
    // The rules may have changed while the flow was held, so they are applied again and outrank
    // the answer: a block added meanwhile drops the flow even if the user allowed it.
    if (auto match = matchRules(clock_.wallMs(), context)) {
      record(context, match->path, match->reason, kOutcomeDrop);
      provider->resumeFlow(entry.flow, FlowVerdict::drop());
      continue;
    }
    const std::string& path = context.direct.front().path;
    if (resolution.decision == FirstContactDecision::denyForSession) {
      record(context, path, kReasonSession, kOutcomeDrop);
      provider->resumeFlow(entry.flow, FlowVerdict::drop());
      continue;
    }
    // A flow that was not denied is let through also when nobody answered; only the recorded
    // reason tells a timeout, a disconnect and a real answer apart.
    const char* reason = resolution.timedOut ? kReasonTimeout : (disconnected ? kReasonDisconnected : kReasonSession);
    record(context, path, reason, kOutcomeAllow);
    // Registered and announced as opened before it is resumed, so the flow is known by the time
    // its traffic starts.
    insertLive(entry.flow, context);
    provider->makeFlowEvent(entry.flow, 0, 0, nolt::v1::FLOW_EVENT_KIND_OPENED);
    provider->resumeFlow(entry.flow, FlowVerdict::allowWithReports());
  }
  scheduleReport();
}

// Only blocks are applied to flows already running; there is no prompt for them. With no rules
// nothing can match, so the walk is skipped.
void EnforcementPolicyStore::reverdictLiveFlows() {
  auto provider = provider_.lock();
  if (!provider || rules_.empty()) return;
  for (const auto& entry : registry_.entries()) {
    auto match = matchRules(clock_.wallMs(), entry.metadata);
    if (!match) continue;
    // A flow is cut and recorded only if it could still be removed from the registry, so it is not
    // recorded as cut again on the next policy.
    if (!registry_.removeIfSame(entry.id, entry.flow)) continue;
    provider->dropLiveFlow(entry.flow);
    record(entry.metadata, match->path, match->reason, kOutcomeRequested);
  }
}

// Judges by rules alone a flow that did not pass through decide(). It neither cuts nor registers
// the flow: the result tells the caller whether a rule matched, and the history notes the cut as
// requested.
bool EnforcementPolicyStore::judgeOpenFlow(const SocketContext& context) {
  return queue_.sync([&] {
    const auto match = matchRules(clock_.wallMs(), context);
    if (match) record(context, match->path, match->reason, kOutcomeRequested);
    return match.has_value();
  });
}

void EnforcementPolicyStore::flowEnded(const nolt_shared::Uuid& flowID) {
  // Freed after the queue is left: the verdicts waiting for it need not wait for that.
  [[maybe_unused]] const auto removed = queue_.sync([&] { return registry_.remove(flowID); });
}

// ---- policy, user and control ---------------------------------------------

bool EnforcementPolicyStore::apply(FilterRules rules, const nolt::macos::v1::EnforcementPolicy& policy,
                                   std::string bytes) {
  // On disk before it is installed and answered: a policy the application
  // was told is in force must outlive a crash right after. Written off the
  // store's queue, so a slow disk holds up this caller, not verdicts.
  if (policyFile_ && !storage_.sync([&] { return savePolicy(bytes); })) return false;
  return queue_.sync([&] {
    policyFileProblem_ = false;
    rules_ = std::move(rules);
    revision_ = policy.revision();
    // Set before refreshRules(), which passes ask_ on to the outright verdicts. Without a
    // connected user there is nobody to ask, so the policy's wish has no effect then.
    ask_ = policy.version() == 2 && policy.ask_first() && user_.has_value();
    refreshRules();
    // Runs after the new rules are indexed, so held flows are judged by them. The flows let
    // through here enter the registry before reverdictLiveFlows() walks it.
    if (!ask_) flushPrompts();
    reverdictLiveFlows();
    scheduleReport();
    return true;
  });
}

bool EnforcementPolicyStore::savePolicy(std::string_view bytes) {
  if (!savePolicyFile(*policyFile_, bytes)) {
    nolt_platform::log(nolt_platform::LogLevel::error, kSubsystem, kCategory, "Could not save filter policy");
    return false;
  }
  // The policy file first: a crash between the two leaves it whole and new,
  // and the copy whole and one policy older. The policy is saved once the
  // policy file is; a copy that failed only leaves no fallback for now.
  if (auto copied = savePolicyFile(lastGoodPolicyPath(*policyFile_), bytes); !copied) {
    nolt_platform::log(nolt_platform::LogLevel::error, kSubsystem, kCategory,
                       "Could not save the last good copy of the filter policy: " + copied.error());
  }
  return true;
}

void EnforcementPolicyStore::setUser(std::optional<std::uint32_t> user) {
  queue_.sync([&] {
    // Flushed while the old user is still set, so the outcomes are recorded as theirs. A different
    // user then starts with an empty history, while the same one reconnecting keeps it. The rules
    // stay in force either way; asking waits for the next policy.
    flushPrompts();
    if (user != user_) clearHistory();
    user_ = user;
    ask_ = false;
    rebuildOutright();
  });
}

bool EnforcementPolicyStore::handleControl(std::string_view bytes) {
  // Size and form are checked on the caller's thread, so a malformed message never occupies the
  // queue that verdicts wait for.
  if (bytes.size() > kMaxControlBytes) return false;
  auto message = nolt_wire::decode_bounded<nolt::macos::v1::EnforcementControl>(bytes, kMaxControlBytes);
  if (!message) return false;
  return queue_.sync([&] { return control(*message); });
}

bool EnforcementPolicyStore::control(const nolt::macos::v1::EnforcementControl& message) {
  // Overdue prompts are settled first, so an answer that comes too late finds no open request and
  // is refused.
  for (const auto& resolution : gate_.expire(clock_.uptimeMs())) resumeWaiting(resolution, false);
  using Control = nolt::macos::v1::EnforcementControl;
  switch (message.operation_case()) {
    case Control::kAllowRequest:
    case Control::kDenyRequest: {
      const bool allow = message.operation_case() == Control::kAllowRequest;
      const auto id = parseStandardUuid(allow ? message.allow_request() : message.deny_request());
      if (!id) return false;
      const auto resolution =
          gate_.resolve(*id, allow ? FirstContactDecision::allowForSession : FirstContactDecision::denyForSession);
      if (!resolution) return false;
      resumeWaiting(*resolution, false);
      scheduleReport();
      return true;
    }
    case Control::kClearHistory:
      // The field counts as set even when it holds false; only true clears anything.
      if (!message.clear_history()) return false;
      clearHistory();
      scheduleReport();
      return true;
    case Control::OPERATION_NOT_SET: return false;
  }
  return false;
}

// The start time moves together with the counters, so a report's numbers always cover the span
// since `sinceMs_`. Rules, prompts and live flows are not touched.
void EnforcementPolicyStore::clearHistory() {
  history_.clear();
  drops_.clear();
  sinceMs_ = clock_.wallMs();
  evicted_ = 0;
}

void EnforcementPolicyStore::flushPrompts() {
  for (const auto& resolution : gate_.flush()) resumeWaiting(resolution, true);
  // resumeWaiting() has already removed what the gate knew of; this clears any entry the gate no
  // longer listed.
  prompts_.clear();
  waiting_.clear();
}

void EnforcementPolicyStore::refreshRules() {
  const std::int64_t now = clock_.wallMs();
  // Expired rules go first, because the index, the drop counts and the file table below are all
  // derived from what remains.
  std::erase_if(rules_, [&](const auto& entry) { return !entry.second.inForceAt(now); });
  indexRules();
  std::erase_if(drops_, [&](const auto& entry) { return !rules_.count(entry.first); });
  nextExpiry_.reset();
  bool children = false;
  for (const auto& [path, rule] : rules_) {
    // Finds the earliest expiry, with 0 meaning none: for 0, 5000 and 3000 the result is 3000, and
    // sweep() refreshes once the wall clock reaches it.
    if (rule.expiresAtUnixMs > 0 && (!nextExpiry_ || rule.expiresAtUnixMs < *nextExpiry_)) {
      nextExpiry_ = rule.expiresAtUnixMs;
    }
    children = children || rule.includeChildren;
  }
  // Ancestry is recorded only while some rule includes children, and matchRules() skips ancestors
  // when it is off.
  ancestry_.setEnabled(children);
  refreshRuleFiles();
  rebuildOutright();
}

// ---- outright verdicts ----------------------------------------------------

// From scratch, so that no entry outlives the rule or the answer it came from.
void EnforcementPolicyStore::rebuildOutright() {
  if (files_ == nullptr) {
    publishOutright();
    return;
  }
  outright_.rebuild(rules_, clock_.wallMs(), ask_, *files_);
  // Told whenever it changes: such a block holds in the kernel only while the
  // daemon runs, through the queue.
  if (const auto& left = outright_.blocksLeftToStore(); left != toldUnjudged_) {
    toldUnjudged_ = left;
    if (!left.empty()) {
      nolt_platform::log(nolt_platform::LogLevel::notice, kSubsystem, kCategory,
                         std::string(kBlocksNotOutright) + std::to_string(left.size()) + ", the first " +
                             left.front().path + " (" + std::string(left.front().why) + ")");
    }
  }
  publishOutright();
}

// The program of a flow just allowed at once: when nothing in the policy can
// stop it later, its next flows need not wait for the store.
void EnforcementPolicyStore::learnAllowed(const SocketContext& context) {
  if (files_ == nullptr || !context.processToken || context.direct.empty()) return;
  const auto token = nolt_shared::AuditToken::fromBytes(*context.processToken);
  if (!token) return;
  // Published only when learning changed the set, which keeps the usual allowed flow cheap.
  if (outright_.learn(context.direct.front().path, token->device, token->inode, *files_)) publishOutright();
}

void EnforcementPolicyStore::publishOutright() {
  auto provider = provider_.lock();
  if (!provider) return;
  auto verdicts = outright_.verdicts();
  // The whole set is sent each time, so an unchanged one can be skipped. sentOutright_ must mirror
  // what the provider holds, which is why attachProvider() empties it.
  if (verdicts == sentOutright_) return;
  sentOutright_ = verdicts;
  std::size_t blocked = 0, allowed = 0, scoped = 0, parents = 0;
  for (const auto& v : verdicts) {
    blocked += v.kind == nolt_platform::OutrightVerdict::Kind::block;
    allowed += v.kind == nolt_platform::OutrightVerdict::Kind::allow;
    scoped += v.kind == nolt_platform::OutrightVerdict::Kind::scoped;
    parents += v.children;
  }
  nolt_platform::log(nolt_platform::LogLevel::debug, kSubsystem, kCategory,
                     kJudgedOutright + std::to_string(blocked) + " blocked, " + std::to_string(allowed) + " allowed, " +
                         std::to_string(scoped) + " blocked for some destinations, " + std::to_string(parents) +
                         " whose children are judged one by one");
  provider->setOutrightVerdicts(std::move(verdicts));
}

// ---- provider and sweep ---------------------------------------------------

void EnforcementPolicyStore::attachProvider(std::weak_ptr<FilterAttachment> provider) {
  queue_.sync([&] {
    provider_ = std::move(provider);
    sentOutright_.clear();  // a provider starts with none
    rebuildOutright();
    // Attaching again replaces the old timer, so there is only one sweep running.
    if (timer_) queue_.cancel(*timer_);
    timer_ = queue_.every(kSweepIntervalMs, [weak = std::weak_ptr(self_)] {
      if (auto self = weak.lock()) (*self)->sweep();
    });
  });
}

void EnforcementPolicyStore::detachProvider(const FilterAttachment* provider) {
  queue_.sync([&] {
    // A provider that was already replaced cannot detach its successor. The null check matters
    // because an expired weak reference also yields null and would compare equal.
    if (provider == nullptr || provider_.lock().get() != provider) return;
    // The order counts: flushing needs the provider to resume held flows and adds some to the
    // registry, which is emptied next. The empty set of outright verdicts must also go out before
    // provider_ is reset.
    flushPrompts();
    registry_.removeAll();
    if (timer_) queue_.cancel(*timer_);
    timer_.reset();
    outright_.clear();
    publishOutright();
    provider_.reset();
    clearHistory();
  });
}

void EnforcementPolicyStore::sweep() {
  const std::int64_t now = clock_.wallMs();
  // Rules are brought up to date before overdue prompts are settled below, so the resumed flows
  // are not judged by an expired rule.
  if (nextExpiry_ && now >= *nextExpiry_) {
    refreshRules();
    scheduleReport();
  } else if (files_ != nullptr && outright_.rulePathsMoved()) {
    // The rules are the same but their files are not, for instance after a program was replaced by
    // an update, so only the tables built from files are renewed.
    refreshRuleFiles();
    rebuildOutright();
  }
  if (const bool active = ancestry_.isActive(); active != lastAncestry_) {
    lastAncestry_ = active;
    scheduleReport();
  }
  for (const auto& resolution : gate_.expire(clock_.uptimeMs())) resumeWaiting(resolution, false);
  const std::size_t before = history_.size();
  history_.prune(clock_.wallMs());
  if (history_.size() != before) scheduleReport();
}

void EnforcementPolicyStore::promptDeadlineReached(const nolt_shared::Uuid& requestID) {
  // An answered prompt has left prompts_, so its timer does nothing. For one still open, sweep()
  // lets the gate decide by uptime whether it has run out.
  if (prompts_.count(requestID)) sweep();
}

// ---- reports --------------------------------------------------------------

void EnforcementPolicyStore::scheduleReport() {
  // Changes within one delay share a single report: the first sets the flag, later ones return
  // here, and the flag is cleared just before the report is built.
  if (reportScheduled_) return;
  reportScheduled_ = true;
  queue_.after(kReportDelayMs, [weak = std::weak_ptr(self_)] {
    auto self = weak.lock();
    if (!self) return;
    (*self)->reportScheduled_ = false;
    (*self)->publishReport();
  });
}

void EnforcementPolicyStore::requestReport() {
  queue_.async([weak = std::weak_ptr(self_)] {
    if (auto self = weak.lock()) (*self)->publishReport();
  });
}

void EnforcementPolicyStore::publishReport() {
  if (!user_) return;
  auto bytes = buildReport();
  if (bytes && sink_ != nullptr) sink_->publishEnforcementReport(std::move(*bytes));
}

std::optional<std::string> EnforcementPolicyStore::buildReport() {
  const std::int64_t now = clock_.wallMs();
  history_.prune(now);
  // Counts each attempt to build, so a report that is then given up for its size leaves a gap in
  // the sequence.
  ++sequence_;
  nolt::macos::v1::EnforcementReport report;
  report.set_since_unix_ms(sinceMs_);
  for (const auto& [path, entry] : drops_) {
    auto* program = report.add_programs();
    program->set_executable_path(path);
    program->set_dropped_flows(entry.count);
    program->set_last_dropped_unix_ms(entry.lastMs);
  }
  report.set_supports_file_poll(true);
  report.set_policy_version(kReportedPolicyVersion);
  const auto& entries = history_.entries();
  // Walked backwards so that the latest entries come first and the size cut below, which takes
  // from the end, removes the oldest.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    auto* action = report.add_actions();
    action->set_id(uuidUpperText(it->id));
    action->set_time_unix_ms(it->timestampMs);
    action->set_executable_path(it->path);
    action->set_destination(it->destination);
    action->set_reason(it->reason);
    action->set_outcome(it->outcome);
  }
  // Prompts are keyed by identifier, so they are sorted by deadline here. The pointers stay valid
  // because prompts_ does not change while the report is built.
  std::vector<const nolt::macos::v1::PendingConnection*> pending;
  for (const auto& [id, connection] : prompts_) pending.push_back(&connection);
  std::stable_sort(pending.begin(), pending.end(),
                   [](auto* a, auto* b) { return a->deadline_unix_ms() < b->deadline_unix_ms(); });
  for (const auto* connection : pending) *report.add_pending() = *connection;
  report.set_evicted_flows(evicted_);
  report.set_revision(revision_);
  report.set_sequence(sequence_);
  report.set_ancestry_active(ancestry_.isActive());

  for (;;) {
    std::string bytes;
    if (!report.SerializeToString(&bytes)) return std::nullopt;
    if (bytes.size() <= kMaxReportBytes) return bytes;
    // Serializes again after each cut until the report fits. History goes first and drop counts
    // only when no action is left; pending prompts are never cut, so if they alone are too large
    // there is no report.
    if (report.actions_size() > 0) {
      cutTail(report.mutable_actions(), kReportCutEntries);
    } else if (report.programs_size() > 0) {
      cutTail(report.mutable_programs(), kReportCutEntries);
    } else {
      return std::nullopt;
    }
  }
}

EnforcementPolicyStore::Counts EnforcementPolicyStore::counts() {
  // Taken in one step on the queue, so the numbers belong to the same moment.
  return queue_.sync([&] {
    // clang-format off
    return Counts{rules_.size(), registry_.size(), waiting_.size(), prompts_.size(), ask_, evicted_,
                  policyFileProblem_};
    // clang-format on
  });
}

}  // namespace nolt_extension
