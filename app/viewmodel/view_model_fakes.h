/*
 * Declares the test doubles that stand around a DashboardViewModel and the harness that owns them.
 * Tests drive the view model from both sides: they call its methods directly, and they play its
 * collaborators by running the callbacks the fakes have stored. Time and queued work advance only
 * through the harness's manual executor and clock, so each test decides the order in which
 * answers, timers and events arrive. The fakes' members are public, and tests read and set them
 * freely, some of them before make.
 */
#pragma once

// Fakes of every collaborator of the view model. Each records its calls and
// holds its completions until the test answers them.

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/bridge/core_client_api.h"
#include "app/bridge/executor.h"
#include "app/viewmodel/dashboard_view_model.h"
#include "platform/defaults/user_defaults.h"
#include "shared/queue/clock.h"

namespace nolt_app::testing {

// Calls that end in a SnapshotCompletion share one queue and are answered by name. Fingerprints,
// database opens and file resumes have callbacks of other types, so each has its own container,
// which the test empties by hand.
class FakeCoreClient final : public CoreClientApi {
 public:
  // One held call: its name and its completion.
  struct Call {
    // A short key chosen by the fake, such as "block" or "limit", not the method name. answer and
    // count compare it exactly.
    std::string name;
    SnapshotCompletion completion;
  };

  void snapshot(SnapshotCompletion completion) override;
  void ingest(NetworkFlow flow, SnapshotCompletion completion) override;
  void ingestHostInventory(std::string envelope, SnapshotCompletion completion) override;
  void ingestFileBatch(std::vector<std::string> batch, SnapshotCompletion completion,
                       std::function<void()> resume) override;
  void updateRule(std::string ruleID, bool enabled, std::optional<RiskLevel> severityOverride, bool autoBlock,
                  SnapshotCompletion completion) override;
  void updateBlock(std::string executablePath, bool blocked, std::optional<std::string> ruleID,
                   std::optional<BlockScope> scope, bool pinIdentity, SnapshotCompletion completion) override;
  void updateTrust(std::string ruleID, TrustSubject subject, bool trusted, SnapshotCompletion completion) override;
  void updateBinaryTrust(TrustSubject subject, std::optional<std::string> expectedSHA256,
                         SnapshotCompletion completion) override;
  void fingerprint(TrustSubject subject, std::function<void(std::optional<std::string>)> completion) override;
  void setPaused(bool paused, SnapshotCompletion completion) override;
  void setDatabaseLimit(std::uint64_t bytes, SnapshotCompletion completion) override;
  void clearLocalData(SnapshotCompletion completion) override;
  void openGeoip(LocationDatabaseFiles files, std::function<void(AppResult<void>)> completion) override;

  // Names of held calls, oldest first.
  std::vector<std::string> names() const;
  // Counts held calls only; an answered call no longer counts.
  std::size_t count(const std::string& name) const;
  // Answers the oldest held call of that name (any name when empty).
  void answer(const std::string& name, SnapshotResult result);
  // Gives the same result to each matching call, including those that completions add meanwhile.
  void answerAll(const std::string& name, const SnapshotResult& result);

  // In order of arrival, which is what makes answer pick the oldest.
  std::deque<Call> calls;
  std::vector<std::string> log;                            // every call, with its argument where it has one
  // Like the other argument records, this keeps growing and is not trimmed when a call is
  // answered.
  std::vector<std::pair<std::string, bool>> trustUpdates;  // rule, trusted
  // Every block update's arguments.
  struct BlockUpdate {
    std::string path;
    bool blocked = false;
    std::optional<std::string> ruleID;
    std::optional<BlockScope> scope;
    bool pinIdentity = false;
  };
  std::vector<BlockUpdate> blockUpdates;
  // Every rule-setting update's arguments.
  struct RuleUpdate {
    std::string ruleID;
    bool enabled = true;
    std::optional<RiskLevel> severityOverride;
    bool autoBlock = false;
    // Lets a test compare a whole list of updates at once.
    friend bool operator==(const RuleUpdate&, const RuleUpdate&) = default;
  };
  std::vector<RuleUpdate> ruleUpdates;
  // Every binary trust update's subject and expected digest.
  std::vector<std::pair<TrustSubject, std::optional<std::string>>> binaryUpdates;
  // In bytes, as sent to the core, not in the megabytes the view model works with.
  std::vector<std::uint64_t> limits;
  // Lets a test decide when a file batch counts as consumed, separately from answering its "files"
  // call.
  std::vector<std::function<void()>> fileResumes;
  // An empty optional passed to one of these means that the program could not be measured.
  std::deque<std::function<void(std::optional<std::string>)>> fingerprints;
  std::deque<std::function<void(AppResult<void>)>> geoipOpens;
  std::vector<LocationDatabaseFiles> openedFiles;
};

// Holds each lookup until answered, so a test can change state while one is under way.
class FakeGeolocation final : public IPGeolocating {
 public:
  void lookup(std::string ipAddress, Resume resume) override;
  // Answers the oldest held lookup.
  void answer(AppResult<std::optional<IPGeolocation>> result);
  std::deque<std::pair<std::string, Resume>> held;
  // Keeps every address looked up, even after its answer, which shows repeated lookups.
  std::vector<std::string> asked;
};

// Stores what the view model hands over and lets tests play the extension through the stored
// callbacks. The setters only remember values; a policy counts as sent when sendEnforcementPolicy
// is called.
class FakeProvider final : public NetworkFlowProviding {
 public:
  void setCallbacks(Callbacks c) override { callbacks = std::move(c); }
  void setBlockList(std::optional<std::vector<BlockedProgram>> list) override { blockList = std::move(list); }
  void setAskFirst(bool value) override { askFirst = value; }
  void startMonitoring(std::function<void(NetworkFlow)> flow, FileBatchHandler batch,
                       std::function<void(MonitoringStatus)> status) override;
  // Only counts. The callbacks stay in place, so a test can still deliver an event after the stop.
  void stopMonitoring() override { ++stops; }
  void setFileMonitoring(bool enabled) override { fileMonitoring.push_back(enabled); }
  // Copies the current list and flag, so later changes do not alter policies already recorded and
  // two of them can be compared.
  void sendEnforcementPolicy() override { policies.push_back({blockList, askFirst}); }
  void sendEnforcementControl(const nolt::macos::v1::EnforcementControl& control,
                              std::function<void(bool)> completion) override;

  struct Policy {
    // Unset is different from empty: it means that no list had been given when the policy was
    // sent.
    std::optional<std::vector<BlockedProgram>> blockList;
    bool askFirst = false;
  };
  Callbacks callbacks;
  std::optional<std::vector<BlockedProgram>> blockList;
  bool askFirst = false;
  int starts = 0;
  int stops = 0;
  std::vector<bool> fileMonitoring;
  std::vector<Policy> policies;
  // Empty until startMonitoring runs, like the two callbacks below; calling one earlier throws
  // std::bad_function_call.
  std::function<void(NetworkFlow)> onFlow;
  FileBatchHandler onFileBatch;
  std::function<void(MonitoringStatus)> onStatus;
  // Entries stay after their completion has been run, so an index matches the order of sending.
  std::deque<std::pair<nolt::macos::v1::EnforcementControl, std::function<void(bool)>>> controls;
};

// The test decides what counts as new through next, and plays the system by calling onOpen and
// onAuthorization.
class FakeAlertCenter final : public FindingAlerting {
 public:
  void setOnOpen(std::function<void(std::string)> f) override { onOpen = std::move(f); }
  void setOnAuthorizationChange(std::function<void(NotificationAuthorization)> f) override {
    onAuthorization = std::move(f);
  }
  // Answers with `next` when set (then clears it), else nothing new.
  std::vector<SecurityFinding> newFindings(const std::vector<SecurityFinding>& findings) override;
  // Records each call as one entry, so the size is the number of deliveries, not of findings.
  void deliver(const std::vector<SecurityFinding>& findings) override { delivered.push_back(findings); }
  RiskLevel minimumLevel() const override { return minimum; }
  void refreshAuthorization() override { ++refreshes; }
  // Held until the test answers.
  void sendTestNotification(std::function<void(bool)> done) override { testNotifications.push_back(std::move(done)); }
  void notifyProtectionOff() override { ++protectionOff; }

  std::function<void(std::string)> onOpen;
  std::function<void(NotificationAuthorization)> onAuthorization;
  std::optional<std::vector<SecurityFinding>> next;
  int comparisons = 0;
  std::vector<std::vector<SecurityFinding>> delivered;
  // What minimumLevel returns, and so the threshold for a banner; low findings fall below it
  // unless a test changes it.
  RiskLevel minimum = RiskLevel::medium;
  int refreshes = 0;
  std::deque<std::function<void(bool)>> testNotifications;
  int protectionOff = 0;
};

class FakeInventory final : public HostInventoryScheduling {
 public:
  void start(Sink s) override {
    sink = std::move(s);
    ++starts;
  }
  void stop() override {
    // After a stop there is no sink left to call. A test that wants a late report must copy the
    // sink beforehand.
    sink = nullptr;
    ++stops;
  }
  Sink sink;
  int starts = 0;
  int stops = 0;
};

// Holds requests for the current files and for updates in separate queues; the test takes an entry
// out and runs its completion.
class FakeUpdater final : public LocationUpdating {
 public:
  void currentFiles(std::function<void(std::optional<LocationDatabasePair>)> completion) override {
    currentRequests.push_back(std::move(completion));
  }
  void update(std::optional<std::string> month, Timestamp now,
              std::function<void(AppResult<LocationCheckOutcome>)> completion) override {
    updates.push_back({std::move(month), now, std::move(completion)});
  }
  // Records the pair to keep, which may be unset; no files are touched.
  void removeStaleFiles(std::optional<LocationDatabasePair> keeping) override { removed.push_back(keeping); }

  struct Update {
    std::optional<std::string> month;
    Timestamp now;
    std::function<void(AppResult<LocationCheckOutcome>)> completion;
  };
  std::deque<std::function<void(std::optional<LocationDatabasePair>)>> currentRequests;
  std::deque<Update> updates;
  std::vector<std::optional<LocationDatabasePair>> removed;
};

// Mimics the handshake used when clearing data: the caller remembers the number that suspending
// returned and compares it later. A test raises generation to imitate settings saved in between.
class FakeAi final : public AiCoordinating {
 public:
  std::uint64_t configurationGeneration() const override { return generation; }
  std::uint64_t suspendNetworking() override {
    suspended = true;
    // Increments first and returns the new value, so the first suspension returns 1 and matches
    // configurationGeneration until something raises it again. Resuming leaves the number alone.
    return ++generation;
  }
  void resumeNetworking() override { suspended = false; }
  void setError(std::optional<std::string> text) override { error = std::move(text); }
  void clearRetirementMessage() override { retirementCleared = true; }
  void refresh() override { ++refreshes; }

  std::uint64_t generation = 0;
  bool suspended = false;
  std::optional<std::string> error;
  bool retirementCleared = false;
  int refreshes = 0;
};

class FakeActivity final : public AppActivity {
 public:
  bool isActive() const override { return active; }
  void requestAttention() override { ++attentions; }
  // Starts as false, so the app counts as being in the background unless a test changes it.
  bool active = false;
  int attentions = 0;
};

// A view model over fakes, on a manual executor and a manual wall clock.
struct ViewModelHarness {
  ViewModelHarness();
  ~ViewModelHarness();

  // Builds the view model; `withCore` false leaves it without a core client
  // and with `initError` as its initialization error.
  DashboardViewModel& make(bool withCore = true, std::optional<std::string> initError = std::nullopt);
  void pump() { main->runPending(); }
  // Answers the start-up open with one pair and a successful core open.
  void openDatabases();

  // Nothing posted here runs by itself; timers need advance and queued work needs pump.
  std::shared_ptr<ManualExecutor> main = std::make_shared<ManualExecutor>("main");
  // The view model holds the address of this member, so the harness must not be moved while one
  // exists.
  nolt_shared::ManualClock clock;
  // Survives a second make, so a new view model finds the settings the previous one saved. Values
  // can also be placed here before the first make.
  std::shared_ptr<nolt_platform::MemoryUserDefaults> defaults = std::make_shared<nolt_platform::MemoryUserDefaults>();
  std::shared_ptr<FakeProvider> provider = std::make_shared<FakeProvider>();
  std::shared_ptr<FakeCoreClient> core = std::make_shared<FakeCoreClient>();
  std::shared_ptr<FakeGeolocation> geolocation = std::make_shared<FakeGeolocation>();
  std::shared_ptr<FakeAlertCenter> alerts = std::make_shared<FakeAlertCenter>();
  std::shared_ptr<FakeInventory> inventory = std::make_shared<FakeInventory>();
  std::shared_ptr<FakeUpdater> updater = std::make_shared<FakeUpdater>();
  std::shared_ptr<FakeAi> ai = std::make_shared<FakeAi>();
  // Set before make: the view model's AI coordinator in place of the fake.
  std::shared_ptr<AiCoordinating> aiInUse;
  std::shared_ptr<FakeActivity> activity = std::make_shared<FakeActivity>();
  // When false, the view model gets no updater, and updaterInUse is ignored as well.
  bool withUpdater = true;
  // Set: the view model's updater in place of the fake.
  std::shared_ptr<LocationUpdating> updaterInUse;
  // Null until make. Declared last so that it would be destroyed before the members it depends on;
  // tests reset it early to imitate the view model going away.
  std::unique_ptr<DashboardViewModel> vm;
};

// Small builders.
NetworkFlow makeFlow(int n, std::string app, std::string address, std::int64_t port = 443);
// Sets no trust subject and derives the rule id from the id, so different ids also mean different
// rules.
SecurityFinding makeFinding(std::string id, RiskLevel severity, std::string app = "App");
LocationDatabasePair makePair(std::string month);
// The code selects how the view model words the error; the detail is the text it may show as it
// is.
SnapshotResult failure(std::string code, std::string detail = "went wrong");

}  // namespace nolt_app::testing
