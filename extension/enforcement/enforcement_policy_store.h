#pragma once

// The extension's one enforcement state: the installed block rules, the live
// flows a later policy may still cut, the flows held while the user is asked
// about a program's first connection, the action history, the drop counts and
// the enforcement report. main() builds one and passes it to the filter
// provider and the IPC server.
//
// Threads: every field lives on `queue` ("org.nolt.policy"). The public entry
// points below enter it synchronously themselves (requestReport() and the
// timers asynchronously), so they may be called from any thread except that
// queue's own work. The policy file is written on `storage`
// ("org.nolt.policy.storage"). The queues and everything in Dependencies
// must outlive the store.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "extension/enforcement/enforcement_policy.h"
#include "extension/enforcement/filter_rule.h"
#include "extension/enforcement/first_contact_gate.h"
#include "extension/enforcement/flow_ancestry.h"
#include "extension/enforcement/flow_registry.h"
#include "extension/enforcement/outcome_ring.h"
#include "extension/enforcement/outright_verdicts.h"
#include "extension/enforcement/socket_context.h"
#include "nolt/macos/v1/macos.pb.h"
#include "platform/content_filter/filter_host.h"
#include "schema/wire_limits.h"
#include "shared/queue/clock.h"
#include "shared/queue/queue.h"

namespace nolt_extension {

class SourceProcessResolver;

// What the store needs of the running content filter: implemented by the
// filter data provider. Called on the store's queue; must not enter it.
class FilterAttachment {
 public:
  virtual ~FilterAttachment() = default;
  // Ends the pause of a held flow.
  virtual void resumeFlow(const nolt_platform::SocketFlowRef& flow, const nolt_platform::FlowVerdict& verdict) = 0;
  // Cuts a live flow (a drop data verdict for both directions).
  virtual void dropLiveFlow(const nolt_platform::SocketFlowRef& flow) = 0;
  // Publishes a captured flow event for `flow`, as for a flow allowed at once.
  virtual void makeFlowEvent(const nolt_platform::SocketFlowRef& flow, std::int64_t bytesSent,
                             std::int64_t bytesReceived, nolt::v1::FlowEventKind kind) = 0;
  // Replaces the whole set of executables whose flows the driver may answer
  // itself; called only when the set changed.
  virtual void setOutrightVerdicts(std::vector<nolt_platform::OutrightVerdict> verdicts) { (void)verdicts; }
};

// Where serialized enforcement reports go: the IPC server, which sends them
// to the registered application. Called on the store's queue; must return at
// once and must not enter the queue.
class EnforcementReportSink {
 public:
  virtual ~EnforcementReportSink() = default;
  virtual void publishEnforcementReport(std::string bytes) = 0;
};

class EnforcementPolicyStore {
 public:
  static constexpr std::size_t kMaxLiveFlows = 4096;
  static constexpr std::size_t kHistoryCapacity = 128;
  static constexpr std::int64_t kPromptTimeoutMs = 15000;
  static constexpr std::size_t kMaxPromptDestinationBytes = 768;
  static constexpr std::int64_t kSweepIntervalMs = 1000;
  static constexpr std::int64_t kReportDelayMs = 200;
  static constexpr std::size_t kMaxReportBytes = nolt_wire::kMaxMessageBytes;
  static constexpr int kReportCutEntries = 32;
  static constexpr std::size_t kMaxControlBytes = nolt_wire::kMaxEnforcementControlBytes;
  static constexpr std::uint32_t kReportedPolicyVersion = 2;

  struct Dependencies {
    nolt_shared::Queue& queue;    // "org.nolt.policy"
    nolt_shared::Queue& storage;  // "org.nolt.policy.storage"
    nolt_shared::Clock& clock;
    SourceProcessResolver& resolver;
    FlowAncestry& ancestry;
    // state_dir/enforcement-policy.pb; nothing: no policy file is read or written.
    std::optional<std::string> policyFile;
  };

  // Reads the policy file, when there is one, and installs its rules (those
  // of its last-good copy when it cannot be used, saying so in the log);
  // nothing else of it is restored.
  explicit EnforcementPolicyStore(Dependencies deps);
  ~EnforcementPolicyStore();
  EnforcementPolicyStore(const EnforcementPolicyStore&) = delete;
  EnforcementPolicyStore& operator=(const EnforcementPolicyStore&) = delete;

  // Sets where reports go (nothing: they are built for nobody and dropped).
  void setReportSink(EnforcementReportSink* sink);
  // Sets how executable files are identified, and with it turns on the
  // outright verdicts handed to the attached provider (nothing: none are
  // made, every flow is judged one by one). `files` must outlive the store.
  void setExecutableFiles(ExecutableFiles* files);

  // Filter provider. Returns the verdict for a new flow with a context: a
  // drop, or a pause while a first-contact prompt waits; nothing means allow
  // (the provider then allows it with reports and publishes its opening).
  std::optional<nolt_platform::FlowVerdict> decide(SocketContext context, const nolt_platform::SocketFlowRef& flow);
  // A flow already open when this run started, judged by the rules in force
  // as a new flow of its program would be, with no prompt: true when a rule
  // blocks it, which the caller then cuts. Recorded as a live flow a policy
  // change cut, so no drop is counted; an allowed one is not kept.
  bool judgeOpenFlow(const SocketContext& context);
  // The flow closed: it leaves the live flows (a held flow stays held).
  void flowEnded(const nolt_shared::Uuid& flowID);
  // The content filter started (after its settings applied) or stops.
  void attachProvider(std::weak_ptr<FilterAttachment> provider);
  void detachProvider(const FilterAttachment* provider);

  // IPC server. Saves `bytes` (the policy file, then its last-good copy,
  // waiting until they are on disk), then installs the decoded policy.
  // False when the policy file could not be saved: then nothing changed.
  bool apply(FilterRules rules, const nolt::macos::v1::EnforcementPolicy& policy, std::string bytes);
  // The registered application's effective user, or nothing when none is.
  void setUser(std::optional<std::uint32_t> user);
  // Answers a prompt or clears the history; false for anything that does
  // not apply (over 256 bytes, undecodable, unknown or expired request).
  bool handleControl(std::string_view bytes);
  // Builds and sends a report soon, without waiting.
  void requestReport();

  // For tests and diagnostics.
  struct Counts {
    std::size_t rules = 0;
    std::size_t liveFlows = 0;
    std::size_t waitingFlows = 0;
    std::size_t prompts = 0;
    bool ask = false;
    std::uint64_t evicted = 0;
    // The policy file could not be used at the start and no policy was
    // applied since.
    bool policyFileProblem = false;
  };
  Counts counts();

 private:
  using Registry = FlowRegistry<const nolt_platform::SocketFlow, SocketContext>;
  struct Match {
    std::string path;
    const char* reason;
  };
  struct DropEntry {
    std::uint64_t count = 0;
    std::int64_t lastMs = 0;
  };
  struct Held {
    nolt_platform::SocketFlowRef flow;
    SocketContext context;
  };

  // All below run on the queue.
  std::optional<nolt_platform::FlowVerdict> decideOnQueue(SocketContext& context,
                                                          const nolt_platform::SocketFlowRef& flow);
  std::optional<Match> matchRules(std::int64_t nowMs, const SocketContext& context) const;
  // The rule whose file the flow's process runs, when its path named another.
  std::optional<Match> matchRuleFile(std::int64_t nowMs, const SocketContext& context) const;
  void refreshRuleFiles();
  void indexRules();
  const PreparedRule* ruleFor(std::string_view path) const;
  bool mayPrompt(const SocketContext& context) const;
  void record(const SocketContext& context, const std::string& path, std::string_view reason, std::string_view outcome);
  void insertLive(const nolt_platform::SocketFlowRef& flow, SocketContext context);
  void resumeWaiting(const FirstContactGate::Resolution& resolution, bool disconnected);
  void reverdictLiveFlows();
  void refreshRules();
  void clearHistory();
  void flushPrompts();
  void sweep();
  void scheduleReport();
  void publishReport();
  std::optional<std::string> buildReport();
  void promptDeadlineReached(const nolt_shared::Uuid& requestID);
  bool control(const nolt::macos::v1::EnforcementControl& message);
  bool savePolicy(std::string_view bytes);
  void rebuildOutright();
  void learnAllowed(const SocketContext& context);
  void publishOutright();

  nolt_shared::Queue& queue_;
  nolt_shared::Queue& storage_;
  nolt_shared::Clock& clock_;
  SourceProcessResolver& resolver_;
  FlowAncestry& ancestry_;
  const std::optional<std::string> policyFile_;
  // Scheduled work holds this weakly: it does nothing once the store is gone.
  std::shared_ptr<EnforcementPolicyStore*> self_;

  Registry registry_{kMaxLiveFlows};
  FirstContactGate gate_;
  std::unordered_map<nolt_shared::Uuid, Held, nolt_shared::UuidHash> waiting_;
  std::map<nolt_shared::Uuid, nolt::macos::v1::PendingConnection> prompts_;
  OutcomeRing history_{kHistoryCapacity};
  std::map<std::string, DropEntry> drops_;
  FilterRules rules_;
  std::string revision_;
  std::uint64_t sequence_ = 0;
  std::uint64_t evicted_ = 0;
  bool ask_ = false;
  std::optional<std::uint32_t> user_;
  bool reportScheduled_ = false;
  bool policyFileProblem_ = false;
  bool lastAncestry_ = false;
  std::optional<std::int64_t> nextExpiry_;
  std::int64_t sinceMs_ = 0;
  std::weak_ptr<FilterAttachment> provider_;
  std::optional<nolt_shared::Queue::TimerId> timer_;
  EnforcementReportSink* sink_ = nullptr;
  ExecutableFiles* files_ = nullptr;
  // The file each rule path names (device, inode as stat() gives them): a
  // process running that file is the rule's program by whatever path it
  // reached it (a bind mount, a hard link, another root).
  struct FileKeyHash {
    std::size_t operator()(const std::pair<std::uint64_t, std::uint64_t>& key) const {
      return std::hash<std::uint64_t>{}(key.first * 0x9e3779b97f4a7c15ULL ^ key.second);
    }
  };
  std::unordered_map<std::pair<std::uint64_t, std::uint64_t>, std::string, FileKeyHash> ruleFiles_;
  // rules_ by path, for the verdict path: a hash look-up, not a walk of
  // string compares through every level of the ordered map, and each rule's
  // host read once, not on every flow. Keys and rules view rules_.
  std::unordered_map<std::string_view, PreparedRule> ruleIndex_;
  // rules_ in its order, prepared as above, for flows of nobody's program.
  std::vector<PreparedRule> preparedInOrder_;
  OutrightVerdicts outright_;
  std::vector<nolt_platform::OutrightVerdict> sentOutright_;  // what the attached provider holds
  std::vector<OutrightVerdicts::Unjudged> toldUnjudged_;      // as last logged
};

}  // namespace nolt_extension
