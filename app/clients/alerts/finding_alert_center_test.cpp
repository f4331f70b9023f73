// The finding alert center over a scripted notification service.

#include <gtest/gtest.h>

#include "app/clients/alerts/finding_alert_center.h"
#include "app/model/ui_language.h"
#include "platform/log/log.h"
#include "shared/queue/manual_queue.h"

namespace nolt_app {
namespace {

using nolt_platform::NotificationAuthorizationStatus;
using nolt_platform::NotificationError;
using nolt_platform::NotificationRequest;

// Answers each call before returning, from values the test sets, so any delay between steps comes
// from the manual queue alone.
struct FakeCenter final : nolt_platform::NotificationCenter {
  int authorizationRequests = 0;
  std::optional<NotificationError> authorizationError;
  NotificationAuthorizationStatus status = NotificationAuthorizationStatus::authorized;
  std::vector<NotificationRequest> posted;
  std::optional<NotificationError> postError;
  void requestAuthorization(std::function<void(std::optional<NotificationError>)> done) override {
    ++authorizationRequests;
    done(authorizationError);
  }
  void authorizationStatus(std::function<void(NotificationAuthorizationStatus)> done) override { done(status); }
  void post(NotificationRequest r, std::function<void(std::optional<NotificationError>)> done) override {
    // A failed post is not recorded, so `posted` lists only the notifications that went out.
    if (!postError) posted.push_back(std::move(r));
    done(postError);
  }
};

// The other fields are fixed, so tests vary just the identifier and severity that the alert rules
// compare.
SecurityFinding finding(std::string id, RiskLevel level) {
  SecurityFinding f;
  f.id = std::move(id);
  f.severity = level;
  f.title = "Unexpected listener";
  f.summary = "nc listens on 4444";
  f.application.name = "nc";
  f.ruleID = "rule.listener";
  return f;
}

std::vector<std::string> ids(const std::vector<SecurityFinding>& fs) {
  std::vector<std::string> out;
  for (const auto& f : fs) out.push_back(f.id);
  return out;
}

// Nothing the center queues runs until a test calls runPending, which lets a test change state
// between a call and its tasks. `alerts` refers to main, center and stored, so it is declared
// after them and destroyed before them.
struct Alerts : ::testing::Test {
  nolt_shared::ManualClock clock;
  nolt_shared::ManualQueue main{clock};
  FakeCenter center;
  std::optional<std::string> stored;
  FindingAlertCenter alerts{main, center, [this] { return stored; }};
  std::vector<NotificationAuthorization> authorizations;
  void SetUp() override {
    alerts.onAuthorizationChange = [this](NotificationAuthorization a) { authorizations.push_back(a); };
  }
};

// Covers the snapshot comparison alone; nothing is delivered, so no queue run is needed.
TEST_F(Alerts, NewOrMoreSevereFindings) {
  using L = RiskLevel;
  std::vector<SecurityFinding> first;
  for (int i = 0; i < 50; ++i) first.push_back(finding("f" + std::to_string(i), L::medium));
  EXPECT_TRUE(alerts.newFindings(first).empty());  // the first snapshot only records
  EXPECT_TRUE(alerts.newFindings(first).empty());
  // f0 rose from medium to high and n is unseen, so both come back, in the given order. f1 fell
  // and f2 stayed level, so neither does. The call also forgets f3 to f49 and records f1 as low.
  EXPECT_EQ(ids(alerts.newFindings(
                {finding("f0", L::high), finding("f1", L::low), finding("f2", L::medium), finding("n", L::low)})),
            (std::vector<std::string>{"f0", "n"}));
  // f1 was recorded as low just before, so an equal level is no rise. This snapshot holds f1
  // alone, which is what makes f0 new again below.
  EXPECT_TRUE(alerts.newFindings({finding("f1", L::low)}).empty());
  // Gone, then back: new again. Shared identifiers all come back.
  EXPECT_EQ(ids(alerts.newFindings({finding("f0", L::high), finding("f0", L::low)})),
            (std::vector<std::string>{"f0", "f0"}));
  // An empty snapshot replaces the map without unsetting it, so the next finding is returned and
  // not merely recorded as on the first call.
  EXPECT_TRUE(alerts.newFindings({}).empty());
  EXPECT_EQ(ids(alerts.newFindings({finding("a", L::low)})), std::vector<std::string>{"a"});  // after an empty map
}

TEST_F(Alerts, MinimumLevelFiltersDelivery) {
  struct Case {
    std::optional<std::string> stored;
    std::vector<std::string> posted;
  };
  const Case cases[] = {
      {std::nullopt, {"m", "h", "c"}},
      {"Medium", {"m", "h", "c"}},  // not one of the four texts
      {"high", {"h", "c"}},
      {"low", {"l", "m", "h", "c"}},
  };
  const std::vector<SecurityFinding> all{finding("l", RiskLevel::low), finding("m", RiskLevel::medium),
                                         finding("h", RiskLevel::high), finding("c", RiskLevel::critical)};
  int round = 0;
  for (const auto& c : cases) {
    stored = c.stored;
    center.posted.clear();
    // New findings each round, since a finding is alerted once.
    const std::string suffix = "#" + std::to_string(++round);
    auto batch = all;
    for (auto& f : batch) f.id += suffix;
    // The posts look identifiers up in the latest snapshot, so the batch has to be recorded before
    // it is delivered. The returned list is not needed here.
    alerts.newFindings(batch);
    alerts.deliver(batch);
    // A delivery is a chain of tasks in which each queues the next; the test relies on one call to
    // run the chain to its end.
    main.runPending();
    std::vector<std::string> posted;
    // Removes the round's suffix so that one expected list fits each round: "m#1" less two
    // characters is "m".
    for (const auto& r : center.posted) posted.push_back(r.identifier.substr(0, r.identifier.size() - suffix.size()));
    EXPECT_EQ(posted, c.posted) << c.stored.value_or("absent");
  }
  EXPECT_EQ(center.authorizationRequests, 1);  // asked once per run
}

TEST_F(Alerts, RequestFields) {
  setCurrentUILanguage(UILanguage::english);
  auto f = finding("F-1", RiskLevel::high);
  auto r = FindingAlertCenter::makeRequest(f);
  EXPECT_EQ(r.title, "High risk: Unexpected listener");
  EXPECT_EQ(r.subtitle, "nc");
  EXPECT_EQ(r.body, "nc listens on 4444");
  EXPECT_EQ(r.threadIdentifier, "rule.listener");
  EXPECT_EQ(r.findingID, "F-1");
  EXPECT_TRUE(r.sound);
  // Medium lies below the level that asks for a sound, and a subject takes the place of the
  // application name as subtitle.
  f.severity = RiskLevel::medium;
  f.subject = "/usr/bin/nc";
  r = FindingAlertCenter::makeRequest(f);
  EXPECT_FALSE(r.sound);
  EXPECT_EQ(r.subtitle, "/usr/bin/nc");
  // The language is set through a free function and not held by the fixture, so it is put back for
  // the tests that follow.
  setCurrentUILanguage(UILanguage::simplifiedChinese);
  EXPECT_EQ(FindingAlertCenter::makeRequest(f).title, "中风险：Unexpected listener");
}

TEST_F(Alerts, PermissionStatesAndUndeliverableDelivery) {
  struct Case {
    NotificationAuthorizationStatus status;
    NotificationAuthorization expected;
  };
  for (const Case& c : {Case{NotificationAuthorizationStatus::denied, {false, false}},
                        Case{NotificationAuthorizationStatus::notDetermined, {true, false}},
                        Case{NotificationAuthorizationStatus::provisional, {true, true}},
                        Case{NotificationAuthorizationStatus::authorized, {true, true}}}) {
    // The fake answers with this status on the next read, so one center can go through the four
    // states in turn.
    center.status = c.status;
    std::optional<bool> deliverable;
    alerts.refreshAuthorization([&](bool d) { deliverable = d; });
    main.runPending();
    EXPECT_EQ(authorizations.back(), c.expected);
    EXPECT_EQ(deliverable, c.expected.deliverable);
  }
  center.status = NotificationAuthorizationStatus::denied;
  // The request fails and the status is denied as well; the delivery should log the failure and
  // still go on to read the status.
  center.authorizationError = NotificationError{"org.freedesktop.DBus.Error", 1, "no"};
  nolt_platform::ScopedLogCapture logs;
  alerts.newFindings({});
  // Both are above the default minimum, so the count of 2 in the log shows that the whole batch
  // reached the permission check.
  alerts.deliver({finding("a", RiskLevel::high), finding("b", RiskLevel::critical)});
  main.runPending();
  EXPECT_TRUE(center.posted.empty());
  bool logged = false;
  for (const auto& r : logs.records())
    logged |= r.message == "Notifications are not authorized; 2 alerts shown in the app only";
  EXPECT_TRUE(logged);
  // A second delivery never asks again, even after a failed request.
  alerts.deliver({finding("a", RiskLevel::high)});
  main.runPending();
  EXPECT_EQ(center.authorizationRequests, 1);
}

TEST_F(Alerts, OneFindingRaisesOneAlert) {
  using L = RiskLevel;
  alerts.newFindings({});
  // Runs a full cycle of snapshot, delivery and queued tasks. The title is returned with the
  // identifier to show which copy of a finding was posted.
  const auto delivered = [&](std::vector<SecurityFinding> findings) {
    center.posted.clear();
    alerts.newFindings(findings);
    alerts.deliver(findings);
    main.runPending();
    std::vector<std::string> out;
    for (const auto& r : center.posted) out.push_back(r.identifier + ":" + r.title);
    return out;
  };
  setCurrentUILanguage(UILanguage::english);
  // Copies sharing an identifier: one alert, the most severe.
  auto loud = finding("f", L::high);
  loud.title = "Loud";
  // The medium copy takes the slot, the high copy replaces it together with its title, and the
  // last medium copy changes nothing.
  EXPECT_EQ(delivered({finding("f", L::medium), loud, finding("f", L::medium)}),
            std::vector<std::string>{"f:High risk: Loud"});
  // Gone and back at the same level, or lower: no second alert.
  EXPECT_TRUE(delivered({finding("f", L::high)}).empty());
  // The record stays at high after a lower level is seen, so only critical can raise another alert
  // for f.
  EXPECT_TRUE(delivered({finding("f", L::medium)}).empty());
  // More severe than it was alerted at: alerted again.
  EXPECT_EQ(delivered({finding("f", L::critical)}).size(), 1u);
  setCurrentUILanguage(UILanguage::simplifiedChinese);
}

TEST_F(Alerts, FindingsThatVanishedAreSkippedAndFailedPostsGoOn) {
  alerts.newFindings({});
  alerts.deliver({finding("a", RiskLevel::high), finding("b", RiskLevel::high)});
  // Both alerts were chosen by the delivery, but their posts wait for the queue. Replacing the
  // snapshot now makes the chain pass over a and still reach b.
  alerts.newFindings({finding("b", RiskLevel::high)});  // a vanished before the task ran
  main.runPending();
  ASSERT_EQ(center.posted.size(), 1u);
  EXPECT_EQ(center.posted[0].identifier, "b");
}

TEST_F(Alerts, TestNotificationAndClicks) {
  std::vector<std::string> opened;
  alerts.onOpen = [&](std::string id) { opened.push_back(std::move(id)); };
  std::optional<bool> sent;
  alerts.sendTestNotification([&](bool s) { sent = s; });
  main.runPending();
  EXPECT_EQ(sent, true);
  ASSERT_EQ(center.posted.size(), 1u);
  EXPECT_EQ(center.posted[0].identifier, "nolt.notification.test");
  EXPECT_FALSE(center.posted[0].findingID);
  // Permission was already asked for and the status is still authorized, so the false result below
  // comes from the post itself.
  center.postError = NotificationError{"d", 2, "x"};
  alerts.sendTestNotification([&](bool s) { sent = s; });
  main.runPending();
  EXPECT_EQ(sent, false);

  center.onActivated(std::nullopt);  // the test notification opens nothing
  // The identifier is passed on as it came: F-9 was in no snapshot, and the center does not look
  // it up.
  center.onActivated("F-9");
  main.runPending();
  EXPECT_EQ(opened, std::vector<std::string>{"F-9"});
}

TEST_F(Alerts, ProtectionOffIsOneNotificationWithoutAFinding) {
  setCurrentUILanguage(UILanguage::english);
  // No snapshot has been taken, which does not matter here: the center's own notifications are not
  // checked against the known findings.
  alerts.notifyProtectionOff();
  main.runPending();
  ASSERT_EQ(center.posted.size(), 1u);
  EXPECT_EQ(center.posted[0].identifier, "nolt.protection.off");
  EXPECT_EQ(center.posted[0].title, "Nolt protection is off");
  // Only a phrase is checked, so the rest of the text can change without breaking the test.
  EXPECT_NE(center.posted[0].body.find("network filter service stopped"), std::string::npos);
  EXPECT_FALSE(center.posted[0].findingID);
  setCurrentUILanguage(UILanguage::simplifiedChinese);
}

// The status stays authorized while the request fails, so the false result must come from the
// request. The single read shows that the owner is still told the state although nothing is
// posted.
TEST(AlertsAuthorization, FailedTestAuthorizationReportsTheStateAndFalse) {
  nolt_shared::ManualClock clock;
  nolt_shared::ManualQueue main{clock};
  FakeCenter center;
  center.authorizationError = NotificationError{"d", 1, "x"};
  FindingAlertCenter alerts(main, center, [] { return std::optional<std::string>(); });
  int reads = 0;
  alerts.onAuthorizationChange = [&](NotificationAuthorization) { ++reads; };
  std::optional<bool> sent;
  alerts.sendTestNotification([&](bool s) { sent = s; });
  main.runPending();
  EXPECT_EQ(sent, false);
  EXPECT_EQ(reads, 1);
  EXPECT_TRUE(center.posted.empty());
}

}  // namespace
}  // namespace nolt_app
