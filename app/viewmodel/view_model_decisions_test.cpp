// Decisions, first-connection answers, finding alerts and lifetime.

#include <gtest/gtest.h>

#include "app/model/ui_language.h"
#include "app/viewmodel/dashboard_view_model.h"
#include "app/viewmodel/view_model_fakes.h"

namespace nolt_app {
namespace {

using namespace testing;
using Kind = MonitoringStatus::Kind;
using namespace std::chrono_literals;

// Builds a medium finding that can be trusted, since makeFinding alone leaves trustSubject unset.
// The rule comes from the id, so withSubject("f", ...) carries "rule.f", which the isTrusted cases
// below rely on.
SecurityFinding withSubject(std::string id, std::string path, std::string signer = "platform") {
  auto f = makeFinding(std::move(id), RiskLevel::medium);
  f.trustSubject = TrustSubject{std::move(path), std::move(signer)};
  return f;
}

// Three findings go in but one has no trust subject, so two core calls are held and the reported
// total is 2, not 3. The batch result appears only when both calls are answered.
TEST(TrustDecisions, BatchApprovalReportsItsFailuresAfterTheLastAnswer) {
  ViewModelHarness h;
  auto& vm = h.make();
  vm.trustFindings({withSubject("a", "/a"), makeFinding("none", RiskLevel::low), withSubject("b", "/b")});
  ASSERT_EQ(h.core->count("trust"), 2u);
  // answer takes the oldest held call, so this refuses "a" while "b" is still waiting. The error
  // must stay unset here, and no new snapshot may be requested yet.
  h.core->answer("trust", failure("core.denied", "refused"));
  EXPECT_FALSE(vm.trustUpdateError().has_value());
  EXPECT_EQ(h.core->count("snapshot"), 0u);
  h.core->answer("trust", CoreSnapshotProjection{});
  // One refusal out of two sent gives 1 and 2, followed by the detail text of the refusal. The
  // later success of "b" must not wipe out the earlier failure.
  EXPECT_EQ(vm.trustUpdateError(),
            fillPlaceholders(localizedText("%@ 项认可没有保存，共 %@ 项：%@"), {1, 2, "refused"}));
  // One snapshot request follows the whole batch rather than one per answer.
  EXPECT_EQ(h.core->count("snapshot"), 1u);

  // A later batch that succeeds removes the error of the earlier one. The snapshot call still held
  // from before does not interfere, because answers are picked by name.
  vm.trustFindings({withSubject("a", "/a")});
  h.core->answer("trust", CoreSnapshotProjection{});
  EXPECT_FALSE(vm.trustUpdateError().has_value());

  // With no subject in the whole batch there is nothing to send, so the error must be set at once,
  // without waiting for an answer.
  vm.trustFindings({makeFinding("none", RiskLevel::low)});
  EXPECT_EQ(vm.trustUpdateError(), localizedText("这些发现没有可识别的程序，不能认可。"));
  EXPECT_EQ(h.core->count("trust"), 0u);
}

// Each case stores one trusted behavior and asks about the same finding: rule "rule.f", path
// /usr/bin/App, signer "platform". Path and signer have to match; after that either a stored
// binary digest or an equal rule is enough.
TEST(TrustDecisions, IsTrustedMatchesSubjectAndRuleOrABinary) {
  struct Case {
    const char* name;
    std::optional<std::string> digest;
    std::string rule;
    std::string signer;
    bool trusted;
  };
  // The first row is trusted although the rules differ, because a digest is present. The third
  // differs only by lacking one, and fails. The last has both a digest and the right rule but
  // another signer, so it fails too.
  const Case cases[] = {
      {"binary, other rule", std::string(32, 'x'), "rule.other", "platform", true},
      {"same rule", std::nullopt, "rule.f", "platform", true},
      {"other rule", std::nullopt, "rule.other", "platform", false},
      {"other signer", std::string(32, 'x'), "rule.f", "ad_hoc", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ViewModelHarness h;
    auto& vm = h.make();
    CoreSnapshotProjection s;
    TrustedBehavior b;
    b.binaryDigest = c.digest;
    b.ruleID = c.rule;
    b.subject = {"/usr/bin/App", c.signer};
    s.trustedBehaviors = {b};
    vm.applySnapshot(s);
    EXPECT_EQ(vm.isTrusted(withSubject("f", "/usr/bin/App")), c.trusted);
  }
  ViewModelHarness h;
  // A finding without a trust subject has nothing to match against and must come back as not
  // trusted.
  EXPECT_FALSE(h.make().isTrusted(makeFinding("f", RiskLevel::low)));
}

// Fingerprint completions sit in their own queue, outside the named calls, so the test runs them
// by hand. The caller must get both outcomes: no digest after a failed measurement, and a digest
// that arrives after the view model is gone.
TEST(TrustDecisions, MeasuringSetsTheErrorAndAlwaysAnswersTheCaller) {
  ViewModelHarness h;
  auto& vm = h.make();
  std::vector<std::optional<std::string>> answers;
  vm.measureExecutable({"/a", "platform"}, [&](std::optional<std::string> d) { answers.push_back(d); });
  // An empty optional means that no digest could be measured. It sets the trust error and is also
  // passed on to the caller.
  h.core->fingerprints.front()(std::nullopt);
  h.core->fingerprints.pop_front();
  EXPECT_EQ(vm.trustUpdateError(), localizedText("无法核验这个程序的可执行文件。未授予信任，提醒保持开启。"));
  vm.measureExecutable({"/a", "platform"}, [&](std::optional<std::string> d) { answers.push_back(d); });
  // From here on vm is a dangling reference, so only the answers vector may be checked. The
  // completion must reach the caller without touching the destroyed view model.
  h.vm.reset();
  h.core->fingerprints.front()(std::string(32, 'd'));
  EXPECT_EQ(answers, (std::vector<std::optional<std::string>>{std::nullopt, std::string(32, 'd')}));
}

TEST(BlockDecisions, TheCallerLearnsTheAnswerOnceTheViewModelHasShownIt) {
  ViewModelHarness h;
  auto& vm = h.make();
  std::vector<std::pair<bool, std::optional<std::string>>> seen;  // the answer, and the error shown by then
  // Reads through h.vm rather than vm, since the last answer comes after the reset. Because the
  // error is sampled inside the callback, the test proves that the view model stores it before it
  // tells the caller; the "gone" entry marks an answer received with no view model left.
  const auto remember = [&](bool updated) { seen.emplace_back(updated, h.vm ? vm.blockUpdateError() : "gone"); };
  vm.updateBlock("/p", true, std::nullopt, std::nullopt, false, remember);
  h.core->answer("block", failure("app.pin_failed", "could not pin"));
  vm.updateBlock("/p", true, std::nullopt, std::nullopt, false, remember);
  h.core->answer("block", CoreSnapshotProjection{});
  // The view model gone before the answer: the caller still hears of it.
  vm.updateBlock("/p", true, std::nullopt, std::nullopt, false, remember);
  h.vm.reset();
  h.core->answer("block", CoreSnapshotProjection{});
  using Seen = std::vector<std::pair<bool, std::optional<std::string>>>;
  // The third entry is true because the caller gets the core's real outcome even when nobody is
  // left to display it.
  EXPECT_EQ(seen, (Seen{{false, "could not pin"}, {true, std::nullopt}, {true, "gone"}}));
}

// With no core there is no call to hold, so both operations show the initialization error "boom"
// immediately and drop the callback. measureExecutable also returns false, which is how its caller
// can tell that no answer will come.
TEST(Decisions, WithoutACoreTheCallerIsNeverAnsweredAndTheErrorSays) {
  ViewModelHarness h;
  auto& vm = h.make(false, std::string("boom"));
  bool answered = false;
  vm.updateBlock("/p", true, std::nullopt, std::nullopt, false, [&](bool) { answered = true; });
  EXPECT_EQ(vm.blockUpdateError(), std::optional<std::string>("boom"));
  EXPECT_FALSE(vm.measureExecutable({"/a", "platform"}, [&](std::optional<std::string>) { answered = true; }));
  EXPECT_EQ(vm.trustUpdateError(), std::optional<std::string>("boom"));
  EXPECT_FALSE(answered);
  // The counterpart with a core: true means that the request was sent. The empty callback is
  // harmless because the fake only holds the completion and nothing here runs it.
  ViewModelHarness withCore;
  EXPECT_TRUE(withCore.make().measureExecutable({"/a", "platform"}, {}));
}

// The code decides which text is shown. "core.not_blockable" replaces the core's detail with a
// localized explanation, while "app.pin_failed" lets the detail "could not pin" through unchanged.
TEST(BlockDecisions, FailureTextsByCode) {
  struct Case {
    const char* code;
    std::string expected;
  };
  const Case cases[] = {
      {"core.not_blockable",
       localizedText("这是系统程序，或位于 App Translocation 临时路径中的程序，Nolt 不会阻断它。")},
      {"app.pin_failed", "could not pin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    ViewModelHarness h;
    auto& vm = h.make();
    // Plants an old error so that the next check can tell clearing at the start of an update from
    // clearing on its answer.
    vm.setBlockUpdateError("earlier");
    vm.updateBlock("/p", false, std::nullopt, std::nullopt, false);
    EXPECT_FALSE(vm.blockUpdateError().has_value()) << "cleared before the answer";
    h.core->answer("block", failure(c.code, "could not pin"));
    EXPECT_EQ(vm.blockUpdateError(), c.expected);
  }
}

// When the extension reports enforcement as active, a suspended pin decides between suspendedPin
// and applied. When it is not active, the monitoring status decides instead: stopped gives
// filterOff, running gives notSynced, and the two other statuses tried give unconfirmed. The third
// row shows that a suspended pin does not matter while the filter is stopped.
TEST(BlockDecisions, EnforcementStateFollowsTheExtensionAndTheStatus) {
  struct Case {
    bool active;
    bool suspended;
    MonitoringStatus status;
    EnforcementState expected;
  };
  const Case cases[] = {
      {true, true, MonitoringStatus::of(Kind::running), EnforcementState::suspendedPin},
      {true, false, MonitoringStatus::of(Kind::running), EnforcementState::applied},
      {false, true, MonitoringStatus::of(Kind::stopped), EnforcementState::filterOff},
      {false, false, MonitoringStatus::of(Kind::running), EnforcementState::notSynced},
      {false, false, MonitoringStatus::of(Kind::enablingFilter), EnforcementState::unconfirmed},
      {false, false, MonitoringStatus::unavailable("x"), EnforcementState::unconfirmed},
  };
  for (const auto& c : cases) {
    ViewModelHarness h;
    auto& vm = h.make();
    CoreSnapshotProjection s;
    BlockedProgram p;
    p.executablePath = "/p";
    p.pinSuspended = c.suspended;
    s.blockedPrograms = {p};
    vm.applySnapshot(s);
    vm.enforcementChanged(c.active);
    vm.setMonitoringStatus(c.status);
    EXPECT_EQ(vm.enforcementState(), c.expected);
  }
}

// The wake-up is due 100 ms after the earliest expiry and no sooner than 1 s from now. An expiry
// 30'000 ms ahead gives 30'100 ms; one 60'000 ms in the past would give a negative delay and is
// raised to 1'000 ms.
TEST(BlockDecisions, ExpiryWakesAtTheEarliestWithSlackAndFloor) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> expiriesFromNowMs;  // 0 and below: written as is
    std::optional<std::chrono::milliseconds> wake;
  };
  const Case cases[] = {
      {"none", {}, std::nullopt},
      {"zero and negative ignored", {0, -5}, std::nullopt},
      {"30 s ahead", {30'000}, 30'100ms},
      {"already past", {-60'000}, 1'000ms},
      {"earliest of two", {600'000, 300'000}, 300'100ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ViewModelHarness h;
    auto& vm = h.make();
    std::vector<BlockedProgram> list;
    for (auto ms : c.expiriesFromNowMs) {
      BlockedProgram p;
      p.scope = BlockScope{};
      // Only 0 and -5 are stored as absolute timestamps, to stand for entries without a usable
      // expiry. The -60'000 of the "already past" case is an offset from the harness clock, like
      // the positive values.
      const bool absolute = ms == 0 || ms == -5;
      p.scope->expiresAtUnixMs = absolute ? ms : h.clock.wallMs() + ms;
      list.push_back(p);
    }
    vm.scheduleBlockExpiry(list);
    if (!c.wake) {
      EXPECT_EQ(h.main->deadlineCount(), 0u);
      continue;
    }
    // Pins the wake-up to the millisecond: for the 30 s case nothing happens at 30'099 ms, and
    // exactly one snapshot is requested at 30'100 ms.
    h.main->advance(*c.wake - 1ms);
    EXPECT_EQ(h.core->count("snapshot"), 0u);
    h.main->advance(1ms);
    EXPECT_EQ(h.core->count("snapshot"), 1u);
  }

  ViewModelHarness h;
  auto& vm = h.make();
  BlockedProgram p;
  p.scope = BlockScope{};
  p.scope->expiresAtUnixMs = h.clock.wallMs() + 5'000;
  vm.scheduleBlockExpiry({p});
  // The second call replaces the schedule instead of adding to it. Without that, the first list
  // would trigger a snapshot after 5.1 s, well inside the 10 s advanced below.
  vm.scheduleBlockExpiry({});
  h.main->advance(10s);
  EXPECT_EQ(h.core->count("snapshot"), 0u) << "a list without expiries cancels the pending wake-up";
}

TEST(StorageDecisions, LimitIsSavedOnlyOnceTheCoreAcceptedIt) {
  ViewModelHarness h;
  auto& vm = h.make();
  vm.applyStorageLimit(100);
  // The limit is given in megabytes but sent in bytes: 100 * 1'048'576 = 104'857'600.
  EXPECT_EQ(h.core->limits, std::vector<std::uint64_t>{104'857'600});
  h.core->answer("limit", failure("core.limit", "refused"));
  // After a refusal both the shown value and the stored setting are unchanged, so the saved limit
  // cannot differ from what the core accepted.
  EXPECT_EQ(vm.storageLimit(), 50);
  EXPECT_FALSE(h.defaults->integerValue("databaseLimitMB").has_value());
  EXPECT_EQ(vm.storageLimitError(), "refused");
  vm.applyStorageLimit(100);
  h.core->answer("limit", CoreSnapshotProjection{});
  EXPECT_EQ(vm.storageLimit(), 100);
  EXPECT_EQ(h.defaults->integerValue("databaseLimitMB"), 100);
  EXPECT_FALSE(vm.storageLimitError().has_value());
}

TEST(FirstConnection, AskFirstIsSavedAndResentOnlyWhenItChanges) {
  ViewModelHarness h;
  auto& vm = h.make();
  // Counts writes relative to this point, so that whatever construction writes does not matter.
  // Setting the value it already has must not write again.
  const int writes = h.defaults->writeCount();
  vm.setAskFirstConnection(false);
  EXPECT_EQ(h.defaults->writeCount(), writes);
  vm.setAskFirstConnection(true);
  EXPECT_EQ(h.defaults->boolValue("nolt.askFirstConnection"), true);
  EXPECT_TRUE(h.provider->policies.empty()) << "nothing sent before the first block list";

  CoreSnapshotProjection s;
  s.blockedPrograms = {BlockedProgram{"/b", BlockedProgram::Source::manual, std::nullopt, {}, std::nullopt, false}};
  // The first block list triggers the first policy. Turning the setting on earlier only saved it,
  // because a policy carries the block list together with the flag.
  vm.applySnapshot(s);
  ASSERT_EQ(h.provider->policies.size(), 1u);
  vm.setAskFirstConnection(false);
  ASSERT_EQ(h.provider->policies.size(), 2u);
  EXPECT_FALSE(h.provider->policies[1].askFirst);
  // The resent policy must repeat the block list, since both travel together; changing the flag
  // may not drop the blocked programs.
  EXPECT_EQ(h.provider->policies[1].blockList, h.provider->policies[0].blockList);
}

// An allow or deny answer goes to the provider as a control message carrying the request id, and
// its completion says whether it got through. A false completion produces the error text.
TEST(FirstConnection, ControlFailureTextAndClearingFirst) {
  ViewModelHarness h;
  auto& vm = h.make();
  vm.resolveConnectionRequest("req-1", true);
  ASSERT_EQ(h.provider->controls.size(), 1u);
  EXPECT_EQ(h.provider->controls[0].first.allow_request(), "req-1");
  h.provider->controls[0].second(false);
  EXPECT_EQ(vm.blockUpdateError(), localizedText("请求已过期或过滤器未连接。"));
  // The next decision clears the old error as soon as it is sent, before its own completion runs.
  // The fake keeps answered controls, so this one is at index 1.
  vm.resolveConnectionRequest("req-2", false);
  EXPECT_FALSE(vm.blockUpdateError().has_value());
  EXPECT_EQ(h.provider->controls[1].first.deny_request(), "req-2");
  h.provider->controls[1].second(true);
  EXPECT_FALSE(vm.blockUpdateError().has_value());
}

// Runs the same failure and retry with monitoring off and on; only the running case may send
// clear_history to the provider. AI networking has to stop before the core answers and stay
// stopped until a clear succeeds.
TEST(ClearAllData, SendsClearHistoryOnlyWhileRunningAndReportsItsOutcome) {
  for (bool running : {false, true}) {
    SCOPED_TRACE(running);
    ViewModelHarness h;
    auto& vm = h.make();
    if (running) {
      // The provider's onStatus is empty until the view model has started it, so the running
      // status can be reported only after the start has gone through.
      vm.startMonitoring();
      h.core->answer("unpause", CoreSnapshotProjection{});
      h.provider->onStatus(MonitoringStatus::of(Kind::running));
    }
    std::vector<bool> outcomes;
    vm.clearAllData([&](bool cleared) { outcomes.push_back(cleared); });
    EXPECT_EQ(h.provider->controls.size(), running ? 1u : 0u);
    if (running) {
      EXPECT_TRUE(h.provider->controls[0].first.clear_history());
    }
    // Checked while the clear call is still held: suspension must not wait for the core's answer.
    EXPECT_TRUE(h.ai->suspended);
    h.core->answer("clear", failure("core.io", "disk"));
    EXPECT_EQ(outcomes, std::vector<bool>{false});
    EXPECT_EQ(h.ai->error,
              localizedText("清除数据未完成。AI 联网已暂停；请在本机服务恢复后重试清除，或重新保存 AI 设置。"));
    EXPECT_TRUE(h.ai->suspended);

    // A retry after the failure. Its success is what lifts the suspension that the first attempt
    // left in place.
    vm.clearAllData([&](bool cleared) { outcomes.push_back(cleared); });
    h.core->answer("clear", CoreSnapshotProjection{});
    EXPECT_EQ(outcomes, (std::vector<bool>{false, true}));
    // The caller's outcome is already recorded here, whereas the AI state is checked only after
    // the work queued on the main executor has run.
    h.pump();
    EXPECT_FALSE(h.ai->suspended);
    EXPECT_TRUE(h.ai->retirementCleared);
    EXPECT_EQ(h.ai->refreshes, 1);
  }
}

// Suspending returns a generation number, and networking is resumed only if that number is still
// current. With the fake starting at 0, one suspension returns 1; the extra step makes it 2, so
// the finished clear leaves the newer configuration alone.
TEST(ClearAllData, ANewerAiConfigurationIsNotResumed) {
  ViewModelHarness h;
  auto& vm = h.make();
  vm.clearAllData();
  h.ai->generation += 1;  // the user saved AI settings meanwhile
  h.core->answer("clear", CoreSnapshotProjection{});
  h.pump();
  EXPECT_TRUE(h.ai->suspended);
  EXPECT_EQ(h.ai->refreshes, 0);
}

// Nothing is answered or pumped here, so the false outcome, the suspension and the AI error must
// all be in place when clearAllData returns.
TEST(ClearAllData, WithoutACoreEmptiesTheListsAndKeepsAiSuspended) {
  ViewModelHarness h;
  auto& vm = h.make(false);
  std::optional<bool> outcome;
  vm.clearAllData([&](bool cleared) { outcome = cleared; });
  EXPECT_EQ(outcome, false);
  EXPECT_TRUE(h.ai->suspended);
  EXPECT_TRUE(h.ai->error.has_value());
}

// In the first case "A" is below the minimum, "B" qualifies, "C" outranks it, and "D" is equal to
// "C" and so does not replace it. Ties go to the earlier finding.
TEST(FindingAlerts, BannerIsTheFirstMostSevereAtOrAboveTheMinimum) {
  struct Case {
    const char* name;
    RiskLevel minimum;
    std::vector<std::pair<std::string, RiskLevel>> fresh;
    std::optional<std::string> banner;
  };
  const Case cases[] = {
      {"highest wins, first among equals",
       RiskLevel::high,
       {{"A", RiskLevel::medium}, {"B", RiskLevel::high}, {"C", RiskLevel::critical}, {"D", RiskLevel::critical}},
       "C"},
      {"same severity", RiskLevel::medium, {{"A", RiskLevel::medium}, {"B", RiskLevel::medium}}, "A"},
      {"below the minimum", RiskLevel::medium, {{"A", RiskLevel::low}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ViewModelHarness h;
    auto& vm = h.make();
    h.alerts->minimum = c.minimum;
    std::vector<SecurityFinding> fresh;
    for (const auto& [id, level] : c.fresh) fresh.push_back(makeFinding(id, level));
    vm.presentNewFindings(fresh);
    // The alert center receives the findings in every case, even when none reaches the minimum for
    // a banner.
    EXPECT_EQ(h.alerts->delivered.size(), 1u);
    EXPECT_EQ(vm.alertBanner() ? std::optional(vm.alertBanner()->id) : std::nullopt, c.banner);
  }
}

// The banner closes itself after 10 s, but only once notifications are authorized; otherwise it
// might be the only sign of the finding. The steps share one manual clock, so their advances add
// up.
TEST(FindingAlerts, DismissalRunsOnlyWhileNotificationsAreDeliverable) {
  ViewModelHarness h;
  auto& vm = h.make();
  vm.presentNewFindings({makeFinding("X", RiskLevel::high)});
  h.main->advance(60s);
  EXPECT_TRUE(vm.alertBanner().has_value()) << "stays while notifications cannot be shown";

  // Authorization starts the 10 s for a banner that is already showing, even though it has been up
  // for a minute.
  h.alerts->onAuthorization({true, true});
  EXPECT_EQ(vm.notificationsAllowed(), true);
  h.main->advance(5s);
  h.alerts->onAuthorization({true, true});  // a second report does not restart the 10 s
  // 5 s plus 5 s reaches the limit counted from the first report. Had the second report restarted
  // it, 5 s would still be left.
  h.main->advance(5s);
  EXPECT_FALSE(vm.alertBanner().has_value());

  // Below the minimum: the banner and its remaining time are kept.
  vm.presentNewFindings({makeFinding("Y", RiskLevel::high)});
  h.main->advance(4s);
  vm.presentNewFindings({makeFinding("low", RiskLevel::low)});
  EXPECT_EQ(vm.alertBanner()->id, "Y");
  // 4 s before the low finding plus 6 s after it make the full 10 s for "Y".
  h.main->advance(6s);
  EXPECT_FALSE(vm.alertBanner().has_value());

  // A new banner restarts the 10 s; closing cancels the pending dismissal.
  vm.presentNewFindings({makeFinding("P", RiskLevel::high)});
  h.main->advance(8s);
  vm.presentNewFindings({makeFinding("Q", RiskLevel::high)});
  // 16 s after "P" but only 8 s after "Q". A timer left over from "P" would have closed "Q" at 10
  // s.
  h.main->advance(8s);
  EXPECT_EQ(vm.alertBanner()->id, "Q");
  vm.dismissAlertBanner();
  h.main->advance(1s);
  vm.presentNewFindings({makeFinding("R", RiskLevel::high)});
  // The timer of "Q" had 2 s left when it was closed, so it would fire 1 s into "R". "R" is still
  // showing after 9 s, which proves that the old timer was cancelled.
  h.main->advance(9s);
  EXPECT_EQ(vm.alertBanner()->id, "R");
}

TEST(FindingAlerts, OpeningANotificationShowsTheFindingAndClosesTheBanner) {
  ViewModelHarness h;
  auto& vm = h.make();
  vm.presentNewFindings({makeFinding("X", RiskLevel::high)});
  // The opened id differs from the one in the banner on purpose: opening any notification presents
  // that finding and still closes the banner.
  h.alerts->onOpen("other");
  EXPECT_EQ(vm.selectedSection(), DashboardSection::findings);
  EXPECT_EQ(vm.presentedFindingID(), "other");
  EXPECT_FALSE(vm.alertBanner().has_value());
}

// Starts many kinds of asynchronous work, destroys the view model, then lets each piece finish
// late. A callback that still used the destroyed object would be undefined behavior, so reaching
// the end is part of the test.
TEST(Lifetime, AnswersAndTimersAfterTheViewModelIsGoneDoNothing) {
  ViewModelHarness h;
  auto& vm = h.make();
  vm.startMonitoring();
  vm.refresh();
  vm.updateBlock("/p", true, std::nullopt, std::nullopt, false);
  vm.trustFindings({withSubject("a", "/a")});
  vm.resolveConnectionRequest("r", true);
  vm.alertCenter();
  h.alerts->onAuthorization({true, true});
  vm.presentNewFindings({makeFinding("X", RiskLevel::high)});
  BlockedProgram p;
  p.scope = BlockScope{};
  p.scope->expiresAtUnixMs = h.clock.wallMs() + 5'000;
  vm.scheduleBlockExpiry({p});
  // Copies the callbacks before the reset, because the fakes may lose theirs during teardown;
  // FakeInventory::stop, for one, empties its sink.
  auto inventorySink = h.inventory->sink;
  auto onFlow = h.provider->onFlow;
  auto onBatch = h.provider->onFileBatch;
  auto callbacks = h.provider->callbacks;
  auto onOpen = h.alerts->onOpen;

  h.vm.reset();
  // The empty name answers every held call, whatever its kind, including calls that a completion
  // might add.
  h.core->answerAll("", CoreSnapshotProjection{});
  h.provider->controls[0].second(false);
  inventorySink("late");
  onFlow(makeFlow(1, "A", "203.0.113.1"));
  int done = 0;
  onBatch({"x"}, [&] { ++done; });
  callbacks.onEnforcementChange(true);
  callbacks.onFileStatus(FileMonitoringStatus::running, 1);
  onOpen("X");
  // Far enough to pass both the 5 s block expiry and the 10 s banner dismissal.
  h.main->advance(60s);
  EXPECT_EQ(done, 1) << "a dropped batch lets the extension client go on";
  // The queue was emptied above, so anything held now would have been sent by a late callback.
  EXPECT_TRUE(h.core->calls.empty());
}

}  // namespace
}  // namespace nolt_app
