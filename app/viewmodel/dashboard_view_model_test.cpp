/*
 * Drives a DashboardViewModel through recording fakes and checks both what it shows and what it
 * asks of them. ViewModelHarness holds the fakes, and make() builds the view model, so saved
 * settings that construction reads are written before it. A core request stays pending until the
 * test answers it by name, provider events are raised by calling its callbacks, and work posted to
 * the main executor waits for pump(). Snapshots arrive either through refresh() and an answer or
 * directly through applySnapshot(). Notifications then tells which properties signalled a change.
 */
#include "app/viewmodel/dashboard_view_model.h"

#include <gtest/gtest.h>

#include <QMetaProperty>
#include <QSignalSpy>

#include <map>
#include <set>

#include "app/bridge/flow_projection_cache.h"
#include "app/model/ui_language.h"
#include "app/viewmodel/view_model_fakes.h"
#include "platform/log/log.h"

namespace nolt_app {
namespace {

using namespace testing;
using Kind = MonitoringStatus::Kind;
using namespace std::chrono_literals;

// Counts every notify signal of the view model by property name.
class Notifications {
 public:
  // Starting at propertyOffset() leaves out inherited properties such as QObject's objectName. The
  // spies count from here on, so changes made before construction are not reported.
  explicit Notifications(DashboardViewModel& vm) {
    const QMetaObject* meta = vm.metaObject();
    for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
      const QMetaProperty property = meta->property(i);
      // QSignalSpy takes the signal in the string form the SIGNAL macro produces, which is the
      // signature with a 2 in front. Properties that share one notify signal are reported
      // together.
      const QByteArray signature = "2" + property.notifySignal().methodSignature();
      spies_.emplace(property.name(), std::make_unique<QSignalSpy>(&vm, signature.constData()));
    }
  }
  // Names of the properties that notified since the last call.
  std::vector<std::string> take() {
    // The map is ordered by name, so the result is alphabetical whatever order the signals came
    // in; expected lists have to be written the same way.
    std::vector<std::string> names;
    for (auto& [name, spy] : spies_) {
      if (!spy->isEmpty()) names.push_back(name);
      // Clearing here makes each call cover just the time since the previous one.
      spy->clear();
    }
    return names;
  }

 private:
  // A QSignalSpy can be neither copied nor moved, so the map holds pointers.
  std::map<std::string, std::unique_ptr<QSignalSpy>> spies_;
};

CoreSnapshotProjection snapshotOf(std::vector<NetworkFlow> flows, std::vector<SecurityFinding> findings = {}) {
  CoreSnapshotProjection s;
  s.flows = std::move(flows);
  s.findings = std::move(findings);
  return s;
}

// An expiresMs of 0 leaves the scope unset altogether; it does not mean an expiry at the epoch.
BlockedProgram blocked(std::string path, bool suspended = false, std::int64_t expiresMs = 0) {
  BlockedProgram p;
  p.executablePath = std::move(path);
  p.pinSuspended = suspended;
  if (expiresMs != 0) {
    p.scope = BlockScope{};
    p.scope->expiresAtUnixMs = expiresMs;
  }
  return p;
}

// Starts collection and has the extension report running.
void startRunning(ViewModelHarness& h) {
  // The unpause request is answered as well, so that it is no longer pending when a test compares
  // the names of the waiting requests.
  h.vm->startMonitoring();
  h.core->answer("unpause", snapshotOf({}));
  h.provider->onStatus(MonitoringStatus::of(Kind::running));
}

TEST(ViewModelConstruction, FreshInstallationDefaults) {
  ViewModelHarness h;
  auto& vm = h.make();
  EXPECT_FALSE(vm.fileMonitoringEnabled());
  EXPECT_FALSE(vm.askFirstConnection());
  EXPECT_TRUE(vm.locationAutoUpdate());
  EXPECT_FALSE(vm.locationLastChecked().has_value());
  EXPECT_EQ(vm.storageLimit(), 50);
  EXPECT_EQ(vm.monitoringStatus().kind(), Kind::stopped);
  EXPECT_EQ(vm.locationDatabase().kind, LocationDatabaseState::Kind::opening);
  // The default limit is not sent to the core; a request goes out when a different saved value has
  // to be applied.
  EXPECT_TRUE(h.core->limits.empty());
  // The provider is told the file monitoring setting once during construction, even when it is
  // off.
  EXPECT_EQ(h.provider->fileMonitoring, std::vector<bool>{false});
  h.pump();
  EXPECT_EQ(h.alerts->refreshes, 1);
}

TEST(ViewModelConstruction, SavedStorageLimitWaitsForTheCore) {
  struct Case {
    std::int64_t saved;
    std::vector<std::uint64_t> sent;
  };
  // Megabytes go out as bytes: 100 * 1024 * 1024 = 104857600 and 20 * 1024 * 1024 = 20971520. A
  // saved 75 is dropped without a request, and 50 is what the view model shows already.
  for (const Case& c : {Case{100, {104'857'600}}, Case{75, {}}, Case{50, {}}, Case{20, {20'971'520}}}) {
    SCOPED_TRACE(c.saved);
    ViewModelHarness h;
    h.defaults->setInteger("databaseLimitMB", c.saved);
    auto& vm = h.make();
    // The saved value is not shown before the core has accepted it; until then the limit reads 50.
    EXPECT_EQ(vm.storageLimit(), 50);
    EXPECT_EQ(h.core->limits, c.sent);
    if (c.sent.empty()) continue;
    h.core->answer("limit", snapshotOf({}));
    EXPECT_EQ(vm.storageLimit(), c.saved);
  }
}

TEST(ViewModelConstruction, StoredValuesOfTheWrongTypeAreIgnored) {
  ViewModelHarness h;
  h.defaults->setString("ipLocationAutoUpdate", "no");
  h.defaults->setBool("ipLocationLastChecked", true);
  // An integer 1 is not converted to true, so the switch stays at its default.
  h.defaults->setInteger("fileMonitoringEnabled", 1);
  // This one has the right type, which shows that stored values are read and that the others fail
  // on their type alone.
  h.defaults->setBool("nolt.askFirstConnection", true);
  auto& vm = h.make();
  EXPECT_TRUE(vm.locationAutoUpdate());
  EXPECT_FALSE(vm.locationLastChecked().has_value());
  EXPECT_FALSE(vm.fileMonitoringEnabled());
  EXPECT_TRUE(vm.askFirstConnection());
}

TEST(ViewModelConstruction, WithoutACoreEveryOperationReportsTheInitializationText) {
  ViewModelHarness h;
  auto& vm = h.make(false, "无法启动");
  // With no core there is nothing to open the database, so the state is missing where a normal
  // start shows opening.
  EXPECT_EQ(vm.locationDatabase().kind, LocationDatabaseState::Kind::missing);
  vm.refresh();
  EXPECT_EQ(vm.monitoringStatus(), MonitoringStatus::unavailable("无法启动"));
  vm.updateTrust("r", {"/p", "unsigned"}, true);
  vm.updateBlock("/p", true, std::nullopt, std::nullopt, false);
  vm.updateRule("r", true, std::nullopt, false);
  // The limit takes the same path as the other updates: the error is set and the shown value stays
  // at 50.
  vm.applyStorageLimit(100);
  EXPECT_EQ(vm.trustUpdateError(), "无法启动");
  EXPECT_EQ(vm.blockUpdateError(), "无法启动");
  EXPECT_EQ(vm.ruleUpdateError(), "无法启动");
  EXPECT_EQ(vm.storageLimitError(), "无法启动");
  EXPECT_EQ(vm.storageLimit(), 50);
  // The harness still owns a fake core, and the empty log shows that none of these operations
  // reached it.
  EXPECT_TRUE(h.core->log.empty());

  // Without an initialization text the view model falls back to its own wording: one text for a
  // failed start and another for a failed update.
  ViewModelHarness bare;
  auto& other = bare.make(false);
  other.startMonitoring();
  EXPECT_EQ(other.monitoringStatus(), MonitoringStatus::unavailable(localizedText("Nolt Core 初始化失败。")));
  // The failed start still leaves the pause flag cleared, while the provider is not started.
  EXPECT_EQ(bare.defaults->boolValue("collectionPausedByUser"), false);
  EXPECT_EQ(bare.provider->starts, 0);
  other.updateRule("r", true, std::nullopt, false);
  EXPECT_EQ(other.ruleUpdateError(), localizedText("本地 Nolt Core 不可用。"));
}

TEST(CollectionControl, StartStopAndTheAutomaticStart) {
  ViewModelHarness h;
  auto& vm = h.make();
  // Set after make(): the flag is read when startIfAppropriate runs, not at construction.
  h.defaults->setBool("collectionPausedByUser", true);
  vm.startIfAppropriate(false);
  EXPECT_EQ(h.provider->starts, 0);
  // The flag is still set here, so it is the argument true that overrides the user's pause and
  // clears it.
  vm.startIfAppropriate(true);
  EXPECT_EQ(h.provider->starts, 1);
  EXPECT_EQ(h.inventory->starts, 1);
  EXPECT_EQ(h.defaults->boolValue("collectionPausedByUser"), false);
  h.core->answer("unpause", snapshotOf({}));
  h.provider->onStatus(MonitoringStatus::of(Kind::awaitingUserApproval));
  EXPECT_EQ(vm.setupPhase(), CollectionSetupPhase::awaitingExtensionApproval);
  // A refusal that follows a wait for approval does not move the setup phase; the user is still
  // shown the approval step.
  h.provider->onStatus(MonitoringStatus::unavailable("extension refused"));
  EXPECT_EQ(vm.setupPhase(), CollectionSetupPhase::awaitingExtensionApproval);
  EXPECT_FALSE(vm.isMonitoring());
  h.provider->onStatus(MonitoringStatus::of(Kind::running));
  EXPECT_TRUE(vm.isMonitoring());

  // A start while running only clears the pause flag.
  h.defaults->setBool("collectionPausedByUser", true);
  vm.startMonitoring();
  EXPECT_EQ(h.provider->starts, 1);
  EXPECT_EQ(h.defaults->boolValue("collectionPausedByUser"), false);

  vm.stopMonitoring();
  EXPECT_EQ(h.defaults->boolValue("collectionPausedByUser"), true);
  EXPECT_EQ(h.provider->stops, 1);
  EXPECT_EQ(h.inventory->stops, 1);
  EXPECT_FALSE(vm.isMonitoring());
  // The names are those of unanswered requests. The single entry also shows that the start made
  // while running sent no second unpause.
  EXPECT_EQ(h.core->names(), std::vector<std::string>{"pause"});
}

TEST(CollectionControl, PeriodicFailureThenSuccessShowsRunningAgain) {
  ViewModelHarness h;
  auto& vm = h.make();
  startRunning(h);
  vm.refresh();
  h.core->answer("snapshot", failure("core.busy", "busy"));
  EXPECT_EQ(vm.monitoringStatus().kind(), Kind::unavailable);
  // A failed snapshot changes the shown status but not the collection itself: monitoring goes on
  // and the provider is not stopped. That is why the next good snapshot can restore running
  // without a new start.
  EXPECT_TRUE(vm.isMonitoring());
  EXPECT_EQ(h.provider->stops, 0);
  vm.refresh();
  h.core->answer("snapshot", snapshotOf({}));
  EXPECT_EQ(vm.monitoringStatus().kind(), Kind::running);
}

TEST(CollectionControl, IngestFailureStopsCollectionAndStaysUnavailable) {
  ViewModelHarness h;
  auto& vm = h.make();
  startRunning(h);
  h.provider->onFlow(makeFlow(1, "App", "203.0.113.9"));
  // Unlike a failed snapshot, a failed ingest ends collection: the provider and the inventory are
  // both stopped and the failure is kept in coreFailure().
  h.core->answer("ingest", failure("core.store_full", "full"));
  ASSERT_TRUE(vm.coreFailure().has_value());
  const MonitoringStatus shown = MonitoringStatus::unavailable(*vm.coreFailure());
  EXPECT_EQ(vm.monitoringStatus(), shown);
  EXPECT_FALSE(vm.isMonitoring());
  EXPECT_EQ(h.provider->stops, 1);
  EXPECT_EQ(h.inventory->stops, 1);
  EXPECT_TRUE(h.core->names().empty()) << "the core is not paused";

  // Neither a good snapshot nor the provider's own stopped report may replace the kept failure, or
  // the reason for the stop would vanish from view.
  vm.refresh();
  h.core->answer("snapshot", snapshotOf({}));
  EXPECT_EQ(vm.monitoringStatus(), shown);
  h.provider->onStatus(MonitoringStatus::of(Kind::stopped));
  EXPECT_EQ(vm.monitoringStatus(), shown);

  // A new start is what clears the kept failure.
  vm.startMonitoring();
  EXPECT_FALSE(vm.coreFailure().has_value());
}

TEST(CollectionControl, FileBatchesReachTheCoreOnlyWhileCollectingWithTheSwitchOn) {
  struct Case {
    const char* name;
    bool switchOn;
    bool running;
    bool reaches;
  };
  // The switch and the running status are both needed. In the second case monitoring has been
  // started and unpause answered, but no running status has come, so the batch is still turned
  // away.
  for (const Case& c : {Case{"off", false, true, false}, Case{"not running", true, false, false},
                        Case{"on and running", true, true, true}}) {
    SCOPED_TRACE(c.name);
    ViewModelHarness h;
    h.defaults->setBool("fileMonitoringEnabled", c.switchOn);
    auto& vm = h.make();
    vm.startMonitoring();
    h.core->answer("unpause", snapshotOf({}));
    if (c.running) h.provider->onStatus(MonitoringStatus::of(Kind::running));
    int done = 0;
    // The callback tells the provider that the batch is finished with. A batch that is turned away
    // calls it at once, so the sender is not left waiting.
    h.provider->onFileBatch({"a", "b"}, [&] { ++done; });
    EXPECT_EQ(h.core->count("files"), c.reaches ? 1u : 0u);
    EXPECT_EQ(done, c.reaches ? 0 : 1);
    if (c.reaches) {
      // For a batch that reached the core, the callback runs when the core resumes, not when the
      // batch is handed over.
      h.core->fileResumes.front()();
      EXPECT_EQ(done, 1);
    }
  }
}

TEST(CollectionControl, InventoryHopsToTheMainExecutorAndItsFailureIsOnlyLogged) {
  ViewModelHarness h;
  auto& vm = h.make();
  startRunning(h);
  // The sink does not call the core directly. The envelope is posted to the main executor, so the
  // count stays 0 until pump() runs.
  h.inventory->sink("envelope");
  EXPECT_EQ(h.core->count("inventory"), 0u);
  h.pump();
  ASSERT_EQ(h.core->count("inventory"), 1u);
  // The capture starts after the setup and before the answer, so the one record it holds comes
  // from the failure.
  nolt_platform::ScopedLogCapture capture;
  h.core->answer("inventory", failure("core.bad_inventory"));
  // An inventory failure leaves the status at running, in contrast to a snapshot or ingest
  // failure.
  EXPECT_EQ(vm.monitoringStatus().kind(), Kind::running);
  ASSERT_EQ(capture.records().size(), 1u);
  // The error code is written out in the log, followed by a private placeholder.
  EXPECT_EQ(capture.records()[0].message, "Nolt Core could not process a host inventory: core.bad_inventory <private>");
}

TEST(CollectionControl, AttentionOnlyForTheFirstPendingPromptWhileInactive) {
  ViewModelHarness h;
  auto& vm = h.make();
  startRunning(h);
  BlockedFlowReport withPrompt;
  withPrompt.pending.push_back({"p1", "/usr/bin/App", "example.com", {}});
  // With the application active the user can already see the prompt, so no attention is asked for.
  h.activity->active = true;
  h.provider->callbacks.onEnforcementReport(withPrompt);
  EXPECT_EQ(h.activity->attentions, 0);
  // The empty report ends the pending state, which makes the prompt in the following report a
  // first one again.
  h.provider->callbacks.onEnforcementReport(BlockedFlowReport{});
  h.activity->active = false;
  h.provider->callbacks.onEnforcementReport(withPrompt);
  // The same report a second time adds nothing: a prompt was already pending, so the count stays
  // at 1.
  h.provider->callbacks.onEnforcementReport(withPrompt);
  EXPECT_EQ(h.activity->attentions, 1);
  EXPECT_TRUE(vm.blockedFlowReport().has_value());
  // A report describes a running filter, so the stopped status discards it.
  h.provider->onStatus(MonitoringStatus::of(Kind::stopped));
  EXPECT_FALSE(vm.blockedFlowReport().has_value());
}

TEST(CollectionControl, ADaemonThatWentAwayTakesTheStepsBackAndNotifies) {
  ViewModelHarness h;
  auto& vm = h.make();
  startRunning(h);
  using Step = CollectionSetupStepID;
  using State = CollectionSetupStepState;
  // A step that is not in the list also reads as pending.
  const auto stateOf = [&](Step id) {
    for (const auto& s : vm.collectionSetupSteps())
      if (s.id == id) return s.state;
    return State::pending;
  };
  ASSERT_EQ(stateOf(Step::approveExtension), State::done);
  // What the daemon client reports when the daemon's socket closes.
  h.provider->onStatus(MonitoringStatus::of(Kind::activatingExtension));
  // The order matters: the status goes back to activating, then turns unavailable with the reason,
  // and onProtectionLost() comes last to raise the notification.
  h.provider->onStatus(MonitoringStatus::unavailable("protection is off"));
  h.provider->callbacks.onProtectionLost();
  EXPECT_FALSE(vm.isMonitoring());
  EXPECT_EQ(vm.monitoringStatus().reason(), "protection is off");
  EXPECT_EQ(stateOf(Step::approveExtension), State::failed);
  // The approval step is the one that fails; the connection step after it falls back to pending,
  // as it cannot be done before approval.
  EXPECT_EQ(stateOf(Step::connect), State::pending);
  EXPECT_EQ(h.alerts->protectionOff, 1);
  // A periodic snapshot does not make it look running again.
  vm.refresh();
  // A good snapshot clears an unavailable status that a failed snapshot caused. This one came from
  // the provider, so it stays until the provider reports running.
  h.core->answer("snapshot", snapshotOf({}));
  EXPECT_EQ(vm.monitoringStatus().kind(), Kind::unavailable);
  // Back: every step done again.
  h.provider->onStatus(MonitoringStatus::of(Kind::running));
  EXPECT_EQ(stateOf(Step::approveExtension), State::done);
  EXPECT_EQ(stateOf(Step::connect), State::done);
}

TEST(CollectionControl, PromptsWaitingWhenTheFilterGoesAreSaidToBeAllowed) {
  ViewModelHarness h;
  auto& vm = h.make();
  startRunning(h);
  BlockedFlowReport withPrompts;
  withPrompts.pending.push_back({"p1", "/usr/bin/App", "example.com", {}});
  withPrompts.pending.push_back({"p2", "/usr/bin/App", "example.org", {}});
  h.provider->callbacks.onEnforcementReport(withPrompts);
  // The two prompts have to survive this intermediate status, since their number is needed for the
  // text of the next one.
  h.provider->onStatus(MonitoringStatus::of(Kind::activatingExtension));
  h.provider->onStatus(MonitoringStatus::protectionLost("gone."));
  // The appended sentence says that 2 connections waiting for an answer were allowed by default;
  // the number is the count of pending prompts in the last report.
  EXPECT_EQ(vm.monitoringStatus().reason(), "gone.有 2 个等待回答的连接已按默认放行。");
  // The added words keep what stopped: protection.
  EXPECT_TRUE(vm.monitoringStatus().isProtectionLost());
  // The report is dropped once its prompts have been counted, so the next status does not count
  // them again.
  EXPECT_FALSE(vm.blockedFlowReport());
  // Nothing waits any more: the next status is as it came.
  h.provider->onStatus(MonitoringStatus::unavailable("still gone."));
  EXPECT_EQ(vm.monitoringStatus().reason(), "still gone.");
}

TEST(CollectionControl, DropCountsAndFileStatus) {
  ViewModelHarness h;
  auto& vm = h.make();
  Notifications n(vm);
  h.provider->callbacks.onFlowEventsDropped(3);
  // Each call brings a number of newly dropped events, not a total, so 3 and 4 add up to 7.
  h.provider->callbacks.onFlowEventsDropped(4);
  EXPECT_EQ(vm.droppedFlowEvents(), 7);
  h.provider->callbacks.onFileStatus(FileMonitoringStatus::running, 2);
  // The result is thrown away to clear the spies; the next take() then covers the repeated status
  // alone.
  n.take();
  h.provider->callbacks.onFileStatus(FileMonitoringStatus::running, 2);
  EXPECT_TRUE(n.take().empty());
  // The setter both saves the choice and passes it on to the provider.
  vm.setFileMonitoringEnabled(true);
  EXPECT_EQ(h.defaults->boolValue("fileMonitoringEnabled"), true);
  EXPECT_EQ(h.provider->fileMonitoring.back(), true);
}

TEST(SnapshotApplication, IdenticalSnapshotNotifiesNothingAndOneChangedFlowOnlyItsLists) {
  ViewModelHarness h;
  auto& vm = h.make();
  std::vector<NetworkFlow> flows = {makeFlow(1, "A", "10.0.0.1"), makeFlow(2, "B", "10.0.0.2")};
  CoreSnapshotProjection first = snapshotOf(flows, {makeFinding("f", RiskLevel::high, "A")});
  first.rules.push_back(DetectionRule{});
  first.blockedPrograms.push_back(blocked("/usr/bin/A"));
  // Applied directly, without a request to the core. The block list in this first snapshot sends
  // the one policy counted below.
  vm.applySnapshot(first);
  ASSERT_EQ(h.provider->policies.size(), 1u);
  const int comparisons = h.alerts->comparisons;

  Notifications n(vm);
  vm.applySnapshot(first);
  EXPECT_TRUE(n.take().empty());
  EXPECT_EQ(h.provider->policies.size(), 1u);
  EXPECT_TRUE(h.alerts->delivered.empty());
  // The alert center is still asked to compare the findings of an identical snapshot, but nothing
  // is delivered.
  EXPECT_EQ(h.alerts->comparisons, comparisons + 1);

  CoreSnapshotProjection changed = first;
  // The edit must give the copy a flow body of its own. Were the body shared with the list the
  // view model holds, both would change together and compare as equal.
  changed.flows.edit(1).bytesReceived += 100;
  vm.applySnapshot(changed);
  // The summaries are built from the flows and change with them; findings, rules and blocked
  // programs stay silent, and no new policy is sent.
  EXPECT_EQ(n.take(), (std::vector<std::string>{"applicationSummaries", "flows"}));
  EXPECT_EQ(h.provider->policies.size(), 1u);
}

// The number completes the last group of the identifier and the last part of the address, so it
// has to be a single digit. The other values are fixed, so equal arguments give equal flows.
nolt::v1::NetworkFlow wireFlow(int n, const std::string& program, std::uint64_t received) {
  nolt::v1::NetworkFlow f;
  f.set_id("00000000-0000-4000-8000-00000000000" + std::to_string(n));
  f.set_first_seen_unix_ms(1'000);
  f.set_last_seen_unix_ms(2'000);
  f.set_bytes_received(received);
  f.set_state(nolt::v1::FLOW_STATE_CLOSED);
  // The identity depends on the program alone, so flows of one program carry the same application.
  f.mutable_application()->set_stable_id("org.example." + program);
  f.mutable_application()->set_executable_path("/usr/bin/" + program);
  f.mutable_destination()->set_ip_address("192.0.2." + std::to_string(n));
  f.mutable_destination()->set_port(443);
  return f;
}

// The snapshots as the core client makes them, flows held from one to the
// next: a malformed one changes nothing shown, and after the next good one
// the flow that came again unchanged and the one that changed both show as
// that snapshot decoded whole does.
TEST(SnapshotApplication, HeldAndChangedFlowsShowAsDecodedWholeAndAMalformedSnapshotChangesNothing) {
  ViewModelHarness h;
  auto& vm = h.make();
  startRunning(h);
  // One cache serves all the snapshots of this test; flows can be shared between two of them only
  // because it lives on.
  FlowProjectionCache cache;
  const auto bytesOf = [](std::vector<nolt::v1::NetworkFlow> flows) {
    nolt::v1::SnapshotResponse r;
    for (auto& f : flows) *r.add_flows() = std::move(f);
    return r.SerializeAsString();
  };
  // Decodes through the cache, then delivers the result as the answer to a refresh. Either step
  // may fail, and the error is delivered in the same way, so the view model sees what the core
  // client would give it.
  const auto land = [&](const std::string& bytes) {
    nolt::v1::SnapshotResponse rest;
    SnapshotResult result = [&]() -> SnapshotResult {
      if (auto d = cache.decode(bytes, bytes.size(), rest); !d) return nolt_shared::err(std::move(d).error());
      auto projection = cache.project(rest);
      if (!projection) return nolt_shared::err(std::move(projection).error());
      return std::move(*projection);
    }();
    // Read before the result is moved into the answer.
    const bool ok = result.ok();
    vm.refresh();
    h.core->answer("snapshot", std::move(result));
    return ok;
  };
  // The reference to compare with: the same bytes parsed in one piece, without the cache.
  const auto whole = [](const std::string& bytes) {
    nolt::v1::SnapshotResponse r;
    EXPECT_TRUE(r.ParseFromString(bytes));
    return std::move(*CoreSnapshotProjection::fromResponse(r)).flows;
  };

  const std::string first = bytesOf({wireFlow(1, "a", 10), wireFlow(2, "a", 20), wireFlow(3, "b", 30)});
  ASSERT_TRUE(land(first));
  // Plain copies, so that a body changed in place would show.
  const std::vector<NetworkFlow> shown = vm.flows().values();
  // This copy keeps the handles of the first snapshot, so that sharing can be checked after later
  // ones.
  const FlowList firstHandles = vm.flows();
  EXPECT_EQ(shown, whole(first).values());

  nolt::v1::NetworkFlow badId = wireFlow(4, "b", 40);
  badId.set_id("not an identifier");
  // The first input is cut by two bytes and does not parse. The second parses, but its last flow
  // has a bad identifier, after an unchanged flow and one changed from 20 to 25; neither may show.
  for (const std::string& malformed :
       {first.substr(0, first.size() - 2), bytesOf({wireFlow(1, "a", 10), wireFlow(2, "a", 25), badId})}) {
    EXPECT_FALSE(land(malformed));
    EXPECT_EQ(vm.flows().values(), shown);
  }

  // Flow 2 changes to 25 here as it did in the rejected snapshot, so a cache that had kept
  // anything wrong from that one would show it now.
  const std::string second = bytesOf({wireFlow(1, "a", 10), wireFlow(2, "a", 25), wireFlow(3, "b", 30)});
  ASSERT_TRUE(land(second));
  ASSERT_EQ(vm.flows().size(), 3u);
  EXPECT_EQ(vm.flows(), whole(second));
  EXPECT_EQ(vm.flows()[0], shown[0]);
  EXPECT_EQ(vm.flows()[1].bytesReceived, 25);
  EXPECT_EQ(vm.flows()[2], shown[2]);
  // The flow that came again in every snapshot is the body shown before; the
  // changed one is a body of its own, and the first snapshot's list still
  // reads as it was.
  EXPECT_TRUE(vm.flows().handles()[0].sharesWith(firstHandles.handles()[0]));
  EXPECT_FALSE(vm.flows().handles()[1].sharesWith(firstHandles.handles()[1]));
  EXPECT_EQ(firstHandles.values(), shown);
  // One program's flows still share one identity, the unchanged and the changed alike.
  EXPECT_TRUE(vm.flows()[0].application.sharesWith(vm.flows()[1].application));
  EXPECT_FALSE(vm.flows()[0].application.sharesWith(vm.flows()[2].application));
  // Three flows of two programs give two summaries.
  EXPECT_EQ(vm.applicationSummaries().size(), 2u);
}

// Stamps sit beside the findings: an unchanged finding keeps its stamp, a
// changed one (any field, drawn or not) and a new one get stamps not seen before.
TEST(SnapshotApplication, FindingStampsChangeWithTheirFindingsOnly) {
  ViewModelHarness h;
  // Built without a core: applySnapshot() and clearAllData() both work on the view model's own
  // state, so no request has to be answered.
  auto& vm = h.make(false);
  CoreSnapshotProjection s = snapshotOf({}, {makeFinding("f1", RiskLevel::high), makeFinding("f2", RiskLevel::low),
                                             makeFinding("f3", RiskLevel::medium)});
  vm.applySnapshot(s);
  const std::vector<std::uint64_t> first = vm.findingStamps();
  ASSERT_EQ(first.size(), 3u);
  // A set drops duplicates, so a size of 3 means that the stamps are all different.
  EXPECT_EQ(std::set<std::uint64_t>(first.begin(), first.end()).size(), 3u);

  Notifications n(vm);
  vm.applySnapshot(s);
  EXPECT_TRUE(n.take().empty());
  EXPECT_EQ(vm.findingStamps(), first);

  s.findings[1].connectionIDs.push_back(nolt_shared::Uuid());  // a field no card draws
  // Done after the change to index 1, which is f2 until now. The list becomes f2, f3, f4, so the
  // stamp of f3 moves from index 2 to index 1.
  s.findings.erase(s.findings.begin());
  s.findings.push_back(makeFinding("f4", RiskLevel::critical));
  vm.applySnapshot(s);
  // A changed stamp has no notification of its own; views learn of it through findings.
  EXPECT_EQ(n.take(), std::vector<std::string>{"findings"});
  ASSERT_EQ(vm.findings().size(), 3u);
  const auto& stamps = vm.findingStamps();
  ASSERT_EQ(stamps.size(), 3u);
  // Stamps only grow, so a fresh one is larger than the last one given out in the first snapshot.
  EXPECT_GT(stamps[0], first[2]);   // f2 changed
  EXPECT_EQ(stamps[1], first[2]);   // f3 kept
  EXPECT_GT(stamps[2], stamps[0]);  // f4 new

  vm.clearAllData();
  EXPECT_TRUE(vm.findings().empty());
  EXPECT_TRUE(vm.findingStamps().empty());
}

TEST(SnapshotApplication, RulesMissingOnlyProcessEventsAreHidden) {
  ViewModelHarness h;
  auto& vm = h.make();
  auto skipped = [](std::string id, std::vector<std::string> missing) {
    DetectionRule rule;
    rule.id = std::move(id);
    rule.state = DetectionRule::Skipped{std::move(missing)};
    return rule;
  };
  CoreSnapshotProjection s;
  // The process_events capability is taken out of each missing list. The first rule has nothing
  // else missing and is hidden, the second keeps file_events. The third had an empty list from the
  // start and therefore stays.
  s.rules = {skipped("only-process", {"process_events"}), skipped("both", {"process_events", "file_events"}),
             skipped("none", {}), DetectionRule{"active", "", "", DetectionRule::Active{}, std::nullopt, false}};
  vm.applySnapshot(s);
  ASSERT_EQ(vm.rules().size(), 3u);
  EXPECT_EQ(vm.rules()[0].id, "both");
  EXPECT_EQ(std::get<DetectionRule::Skipped>(vm.rules()[0].state).missingCapabilities,
            std::vector<std::string>{"file_events"});
  EXPECT_EQ(vm.rules()[1].id, "none");
  EXPECT_EQ(vm.rules()[2].id, "active");
}

TEST(SnapshotApplication, BlockListLeavesOutSuspendedPinsAndIsResentOnChange) {
  ViewModelHarness h;
  auto& vm = h.make();
  vm.setAskFirstConnection(true);
  CoreSnapshotProjection s;
  vm.applySnapshot(s);
  // One policy carries both the switch and the first snapshot. Its block list is present though
  // empty.
  ASSERT_EQ(h.provider->policies.size(), 1u);
  EXPECT_EQ(h.provider->policies[0].blockList, std::vector<BlockedProgram>{});
  EXPECT_TRUE(h.provider->policies[0].askFirst);

  s.blockedPrograms = {blocked("/z"), blocked("/a", true), blocked("/m")};
  vm.applySnapshot(s);
  EXPECT_EQ(vm.blockedPrograms().size(), 3u);
  ASSERT_EQ(h.provider->policies.size(), 2u);
  // The suspended /a is left out and the rest is sorted by path, so the order in the snapshot does
  // not matter to the provider.
  EXPECT_EQ(h.provider->policies[1].blockList, (std::vector<BlockedProgram>{blocked("/m"), blocked("/z")}));
  // Suspension affects what the provider gets; for the view model the program still counts as
  // blocked.
  EXPECT_TRUE(vm.isBlocked("/a"));

  // Lifting the suspension changes the list that is sent, so a third policy goes out with /a in
  // first place.
  s.blockedPrograms[1].pinSuspended = false;
  vm.applySnapshot(s);
  ASSERT_EQ(h.provider->policies.size(), 3u);
  EXPECT_EQ(h.provider->policies[2].blockList->front().executablePath, "/a");
}

TEST(SnapshotApplication, BannerClosesWhenItsFindingLeaves) {
  ViewModelHarness h;
  auto& vm = h.make();
  // Sets what the fake alert center returns as new, which is what raises the banner.
  h.alerts->next = std::vector{makeFinding("x", RiskLevel::high)};
  vm.applySnapshot(snapshotOf({}, {makeFinding("x", RiskLevel::high)}));
  ASSERT_TRUE(vm.alertBanner().has_value());
  vm.applySnapshot(snapshotOf({}, {makeFinding("y", RiskLevel::low)}));
  EXPECT_FALSE(vm.alertBanner().has_value());
}

TEST(SnapshotApplication, PerApplicationQueries) {
  ViewModelHarness h;
  auto& vm = h.make();
  auto a1 = makeFlow(1, "A", "10.0.0.1");
  // The instance is written as process ID and version, here 42 and 7. File activities are matched
  // by both numbers.
  a1.application.edit().processInstanceID = "42:7";
  auto a2 = makeFlow(2, "A", "10.0.0.2");
  auto b = makeFlow(3, "B", "10.0.0.3");
  b.state = ConnectionState::closed;
  CoreSnapshotProjection s =
      snapshotOf({a1, a2, b}, {makeFinding("f1", RiskLevel::critical, "A"), makeFinding("f2", RiskLevel::medium, "B"),
                               makeFinding("f3", RiskLevel::high, "B")});
  FileActivity match;
  // Flow identifiers serve here as handy unique values. An activity does not belong to a flow by
  // its id, as the empty result for B shows below.
  match.id = b.id;
  match.processID = 42;
  match.processVersion = 7;
  FileActivity other = match;
  other.id = a2.id;
  // The same process ID with another version is a different process, so this activity is not
  // counted for A.
  other.processVersion = 8;
  s.fileActivities = {match, other};
  s.correlations = {FileNetworkCorrelation{a2.id, {}, "", 0, ""}, FileNetworkCorrelation{b.id, {}, "", 0, ""}};
  // Listed with b first on purpose: relatedFlows() has to return them in the order of the flows,
  // a1 before b.
  s.findings[0].connectionIDs = {b.id, a1.id};
  s.findings[0].fileActivityIDs = {other.id};
  vm.applySnapshot(s);

  // The flow a2 has no process instance, yet it is found: flows are grouped by application, not by
  // process.
  EXPECT_EQ(vm.flows(a1.application).size(), 2u);
  EXPECT_EQ(vm.findings(b.application).size(), 2u);
  ASSERT_EQ(vm.fileActivities(a1.application).size(), 1u);
  EXPECT_EQ(vm.fileActivities(a1.application)[0].processVersion, 7);
  EXPECT_TRUE(vm.fileActivities(b.application).empty());
  ASSERT_EQ(vm.fileNetworkCorrelations(a1.application).size(), 1u);
  // A correlation has no application of its own and is assigned through its flow, so the one for
  // a2 belongs to A.
  EXPECT_EQ(vm.fileNetworkCorrelations(a1.application)[0].flowID, a2.id);
  // The only flow of B is closed, which leaves A as the one active application.
  EXPECT_EQ(vm.activeApplicationCount(), 1);
  // Critical f1 and high f3 count; medium f2 does not.
  EXPECT_EQ(vm.highRiskFindingCount(), 2);
  const auto related = vm.relatedFlows(vm.findings()[0]);
  ASSERT_EQ(related.size(), 2u);
  EXPECT_EQ(related[0].id, a1.id) << "in the order of flows";
  EXPECT_EQ(vm.relatedFileActivities(vm.findings()[0]).size(), 1u);
  EXPECT_FALSE(vm.presentedFinding().has_value());
  vm.setPresentedFindingID("f3");
  EXPECT_EQ(vm.presentedFinding()->id, "f3");
  // An identifier that no finding has gives an empty result, not the finding presented before.
  vm.setPresentedFindingID("gone");
  EXPECT_FALSE(vm.presentedFinding().has_value());
}

}  // namespace
}  // namespace nolt_app
