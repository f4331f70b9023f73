// The application detail's and decisions box's derivations, without a QApplication.
#include <gtest/gtest.h>

#include "app/model/ui_language.h"
#include "app/ui/traffic/application_detail_derivations.h"

namespace nolt_app::ui {
namespace {

using namespace std::chrono_literals;

// 2026-03-04 10:30:20 UTC.
const Timestamp kNow =
    Timestamp(std::chrono::sys_days(std::chrono::year(2026) / 3 / 4).time_since_epoch()) + 10h + 30min + 20s;

// Puts the low 16 bits of n into the last two bytes, high byte first, so uuid(40) ends in 00 28.
// Ids differ for n from 0 to 65535; higher bits are dropped.
nolt_shared::Uuid uuid(int n) {
  std::array<std::uint8_t, 16> bytes{};
  bytes[14] = static_cast<std::uint8_t>(n >> 8);
  bytes[15] = static_cast<std::uint8_t>(n);
  return nolt_shared::Uuid(bytes);
}

// The port is the same for every flow made here, so two destinations differ just by domain or
// address. Transport and direction keep their defaults, which the activity counts below take as
// TCP and outbound.
NetworkFlow flow(int n, std::optional<std::string> domain, const char* ip, Timestamp at) {
  NetworkFlow f;
  f.id = uuid(n);
  f.timestamp = at;
  f.application.edit().name = "app";
  f.destination.domain = std::move(domain);
  f.destination.ipAddress = ip;
  f.destination.port = 443;
  return f;
}

// The interface language is global state. TearDown() sets Chinese again even after a failed
// assertion, because the plain tests in this program compare Chinese texts and would otherwise
// depend on the order in which tests run.
class EnglishText : public ::testing::Test {
 protected:
  void SetUp() override { setCurrentUILanguage(UILanguage::english); }
  void TearDown() override { setCurrentUILanguage(UILanguage::simplifiedChinese); }
};

TEST(ApplicationDestinations, GroupByTheWholeDestinationMostFlowsFirst) {
  std::vector<NetworkFlow> flows;
  int n = 0;
  for (int i = 0; i < 3; ++i) flows.push_back(flow(++n, "a.example", "192.0.2.1", kNow));
  // The larger group is older and enters second, so neither recency nor first appearance can put
  // it in front by accident.
  for (int i = 0; i < 5; ++i)
    flows.push_back(flow(++n, "a.example", "192.0.2.2", kNow - 1h));  // same name, other address
  flows.push_back(flow(++n, std::nullopt, "192.0.2.1", kNow));        // the address without its name
  // The groups point into flows, so that vector has to outlive them and must not grow while they
  // are read.
  const auto groups = destinationActivities(flows);
  ASSERT_EQ(groups.size(), 3u);
  // The counts are 5, 3 and 1. Grouping by domain alone would give 8 and 1, and grouping by
  // address alone 4 and 5.
  EXPECT_EQ(groups[0].destination.ipAddress, "192.0.2.2");
  EXPECT_EQ(groups[0].flows.size(), 5u);
  EXPECT_EQ(groups[1].destination.ipAddress, "192.0.2.1");
  EXPECT_EQ(groups[1].flows.size(), 3u);
  EXPECT_FALSE(groups[2].destination.domain);
  EXPECT_TRUE(destinationActivities({}).empty());
}

TEST(ApplicationDestinations, RatesAndTheirText) {
  struct Case {
    // How long before kNow each flow happened, one entry per flow.
    std::vector<std::chrono::seconds> ago;
    double rate;
    const char* text;
  };
  // The rate is the number of flows, not of gaps, over the span: three flows across 60 seconds
  // give 3.0, and two across 1800 seconds give 2 / 30 = 0.067, shown as 0.1. Two at one instant
  // count as two in one second, hence 120.
  const Case cases[] = {
      {{0s}, 1.0, "1.0 次/分钟"},
      {{0s, 0s}, 120.0, "120.0 次/分钟"},      // one instant: never less than a second
      {{0s, 1800s}, 2.0 / 30, "0.1 次/分钟"},  // half an hour apart
      {{0s, 30s, 60s}, 3.0, "3.0 次/分钟"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<NetworkFlow> flows;
    // The flows enter newest first, so the span has to come from the smallest and greatest
    // timestamps; last minus first would be negative here. The size is read before the push, which
    // numbers the ids from 0.
    for (const auto ago : c.ago) flows.push_back(flow(static_cast<int>(flows.size()), "a", "192.0.2.1", kNow - ago));
    const auto groups = destinationActivities(flows);
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_DOUBLE_EQ(groups[0].connectionsPerMinute(), c.rate);
    EXPECT_EQ(connectionsPerMinuteText(groups[0].connectionsPerMinute()), c.text);
  }
  // Flow 1 is older, and flows 2 and 3 share the greatest timestamp. Expecting flow 2 rules out
  // both taking the first flow of the list and letting a later equal one win.
  std::vector<NetworkFlow> tie{flow(1, "a", "192.0.2.1", kNow - 5s), flow(2, "a", "192.0.2.1", kNow),
                               flow(3, "a", "192.0.2.1", kNow)};
  EXPECT_EQ(destinationActivities(tie)[0].latestFlow().id, uuid(2));
}

TEST(ApplicationIdentityRows, ProcessIDsPathsAndTeam) {
  // The third flow gets neither a process id nor a path, so the expectations below also show that
  // missing values are left out instead of adding an empty entry.
  std::vector<NetworkFlow> flows{flow(1, "a", "192.0.2.1", kNow), flow(2, "a", "192.0.2.1", kNow),
                                 flow(3, "a", "192.0.2.1", kNow)};
  flows[0].application.edit().processID = 812;
  flows[1].application.edit().processID = 97;
  flows[0].application.edit().executablePath = "/opt/tool/bin/tool";
  flows[1].application.edit().executablePath = "/opt/tool/bin/tool";
  EXPECT_EQ(processIDsText(flows), "97, 812");  // numeric order, not text order
  EXPECT_EQ(executablePaths(flows), std::vector<std::string>{"/opt/tool/bin/tool"});
  EXPECT_EQ(processIDsText({}), "未知");
  EXPECT_TRUE(executablePaths({}).empty());

  struct Case {
    SigningStatus status;
    std::optional<std::string> team;
    const char* row;
    const char* header;
  };
  // A team identifier is shown as it stands. Without one the status decides: unsigned adds that
  // the program belongs to no package, unknown stays unknown, and trusted and invalid both say
  // there is none.
  const Case cases[] = {
      {SigningStatus::unsigned_, std::nullopt, "无（不属于软件包）", "未签名"},
      {SigningStatus::trusted, std::nullopt, "无", "签名可信"},
      {SigningStatus::invalid, std::nullopt, "无", "签名异常"},
      {SigningStatus::unknown, std::nullopt, "未知", "签名未知"},
      {SigningStatus::trusted, "T3AM", "T3AM", "签名可信"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    ApplicationIdentity app;
    app.signingStatus = c.status;
    app.teamIdentifier = c.team;
    EXPECT_EQ(teamIdentifierText(app), c.row);
    EXPECT_EQ(signingText(c.status), c.header);
  }
}

TEST(ApplicationActivityCounts, CountFromTheWindowStartByTransportAndDirection) {
  // For kNow at 10:30:20 this is 10:01:00, so the window covers the running minute and the 29
  // before it.
  const Timestamp start = kNow - 20s - 29min;  // the start of the minute, less 29 minutes
  // Flow 1 lies exactly on the start and counts, while flow 2 is one second too early. Flow 4 lies
  // two hours after now and still counts, since the window has no upper end.
  std::vector<NetworkFlow> flows{flow(1, "a", "192.0.2.1", start), flow(2, "a", "192.0.2.1", start - 1s),
                                 flow(3, "a", "192.0.2.1", kNow), flow(4, "a", "192.0.2.1", kNow + 2h)};
  flows[2].transportProtocol = NetworkTransportProtocol::udp;
  flows[3].direction = FlowDirection::inbound;
  // Flows 1, 3 and 4 remain: 1 and 4 are TCP, 3 is UDP, 1 and 3 are outbound and 4 is inbound.
  // Each flow counts once by transport and once by direction, so both pairs add up to 3.
  EXPECT_EQ(activityCounts(flows, kNow), (ActivityCounts{2, 1, 2, 1}));
  EXPECT_EQ(activityCounts({}, kNow), ActivityCounts{});
}

TEST(ApplicationRecentFlows, TheTwelveNewestNewestFirst) {
  std::vector<NetworkFlow> flows;
  // As 7 and 20 share no factor, i * 7 % 20 takes each value from 0 to 19 once, in mixed order (0,
  // 7, 14, 1, ...). The twelve newest are therefore 0 to 11 minutes old, whatever the input order.
  for (int i = 0; i < 20; ++i) flows.push_back(flow(i, "a", "192.0.2.1", kNow - std::chrono::minutes(i * 7 % 20)));
  const auto recent = recentFlows(flows);
  ASSERT_EQ(recent.size(), kRecentFlowLimit);
  for (std::size_t i = 1; i < recent.size(); ++i) EXPECT_GE(recent[i - 1].timestamp, recent[i].timestamp);
  EXPECT_EQ(recent.front().timestamp, kNow);
  EXPECT_EQ(recent.back().timestamp, kNow - 11min);
}

// The instance is written as process id, colon, process version, here "812:3". Both the instance
// and the event id have to match within one correlation: otherEvent fails on the event and
// otherRun on the version.
TEST(ApplicationFileRows, LinkedOnlyWhenTheSameInstanceListsTheEvent) {
  FileActivity a;
  a.id = uuid(40);
  a.processID = 812;
  a.processVersion = 3;
  FileNetworkCorrelation listing;
  listing.processInstanceID = "812:3";
  // The wanted id comes second, so a check of the first listed id alone would fail.
  listing.fileActivityIDs = {uuid(41), uuid(40)};
  FileNetworkCorrelation otherEvent = listing;
  otherEvent.fileActivityIDs = {uuid(41)};
  FileNetworkCorrelation otherRun = listing;
  otherRun.processInstanceID = "812:4";
  EXPECT_TRUE(isLinkedToNetwork(a, {otherEvent, listing}));
  EXPECT_FALSE(isLinkedToNetwork(a, {otherEvent, otherRun}));
  EXPECT_FALSE(isLinkedToNetwork(a, {}));
}

// The number of approved findings picks the text: with zero nothing was found, above zero the
// findings exist but were approved.
TEST_F(EnglishText, RiskReasonsWithoutFindings) {
  EXPECT_EQ(noFindingsText(0), "No notable unusual behavior found");
  EXPECT_EQ(noFindingsText(2), "You approved all of this app's findings. You can revoke that in My decisions.");
}

// Builds a finding with just the fields these derivations read. The id joins rule and signer, such
// as "R1-none" without a subject, and is built before the subject is moved away. Findings of the
// same rule and signer share an id.
SecurityFinding finding(const char* rule, std::optional<std::string> blockable,
                        std::optional<TrustSubject> subject = std::nullopt, const char* title = "标题") {
  SecurityFinding f;
  f.id = std::string(rule) + "-" + (subject ? subject->signer : "none");
  f.ruleID = rule;
  f.title = title;
  f.blockableExecutablePath = std::move(blockable);
  f.trustSubject = std::move(subject);
  return f;
}

TEST(DecisionsBlockablePath, ChoosesInOrder) {
  ApplicationIdentity own;
  own.executablePath = "/opt/own";
  const ApplicationIdentity pathless;
  struct Case {
    const char* name;
    const ApplicationIdentity* app;
    std::vector<std::string> flowPaths;
    std::vector<std::optional<std::string>> blockable;
    std::optional<std::string> chosen;
  };
  // The first of the findings' paths means first in text order: /opt/b wins although /opt/z
  // belongs to the earlier finding. Two flow paths give none, because nothing tells which of them
  // is the program's.
  const Case cases[] = {
      {"own path among the findings'", &own, {}, {"/opt/z", "/opt/own"}, "/opt/own"},
      {"first of the findings' paths", &own, {}, {"/opt/z", "/opt/b"}, "/opt/b"},
      {"own path without blockable findings", &own, {"/x", "/y"}, {std::nullopt}, "/opt/own"},
      {"the one path of the flows", &pathless, {"/x"}, {}, "/x"},
      {"two paths in the flows: none", &pathless, {"/x", "/y"}, {std::nullopt}, std::nullopt},
      {"nothing at all", &pathless, {}, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<SecurityFinding> findings;
    for (const auto& b : c.blockable) findings.push_back(finding("R", b));
    EXPECT_EQ(blockablePath(*c.app, c.flowPaths, findings), c.chosen);
  }
}

TEST(DecisionsApproval, ApprovableFindingsAndWhatThePartShows) {
  const TrustSubject signedTool{"/opt/tool", "team_signed:T3AM"};
  const TrustSubject adHocTool{"/opt/tool", "ad_hoc"};
  // All three share one subject, so the duplicate R1 collapses and R1 and R2 remain, in input
  // order.
  const std::vector<SecurityFinding> findings{finding("R1", std::nullopt, signedTool),
                                              finding("R1", std::nullopt, signedTool),  // same rule, signer, path
                                              finding("R2", std::nullopt, signedTool)};
  const auto approvable = approvableFindings(findings, {});
  ASSERT_EQ(approvable.size(), 2u);
  EXPECT_EQ(approvable[0].ruleID, "R1");
  EXPECT_EQ(approvable[1].ruleID, "R2");
  ApprovalPart part = approvalPart(findings, approvable, {});
  EXPECT_TRUE(part.offersApproval);
  EXPECT_EQ(part.singleSubject, signedTool);
  EXPECT_FALSE(part.multipleSubjects);
  EXPECT_FALSE(part.pathOnlyWarning);

  // One rule approved: the other stays. A binary approval covers every rule.
  TrustedBehavior rule;
  // This approval names a rule and no binary digest, so it covers R1 for this subject and leaves
  // R2.
  rule.ruleID = "R1";
  rule.subject = signedTool;
  EXPECT_EQ(approvableFindings(findings, {rule}).size(), 1u);
  // With a digest and no rule, the approval covers R1 and R2 alike. The findings made here are
  // given no digest, so the match rests on the subject.
  TrustedBehavior binary;
  binary.binaryDigest = std::string(32, '\x01');
  binary.subject = signedTool;
  EXPECT_TRUE(approvableFindings(findings, {binary}).empty());
  part = approvalPart(findings, {}, {binary});
  EXPECT_FALSE(part.offersApproval);
  EXPECT_EQ(part.text, "这些行为都已认可，可在下方或“我的决定”中撤销。");
  // Approvals of another signer cover nothing.
  binary.subject = adHocTool;
  // The path is the same and the signer differs, so the whole subject has to match. Two remain,
  // not three, because the duplicate R1 still collapses.
  EXPECT_EQ(approvableFindings(findings, {binary}).size(), 2u);

  // Two subjects of one path: no single subject; an ad-hoc signer warns.
  const std::vector<SecurityFinding> mixed{finding("R1", std::nullopt, signedTool),
                                           finding("R1", std::nullopt, adHocTool)};
  // Rule and path agree, yet both findings stay approvable because the signer is part of what
  // makes them distinct. One unsigned subject among them is enough for the warning.
  part = approvalPart(mixed, approvableFindings(mixed, {}), {});
  EXPECT_TRUE(part.multipleSubjects);
  EXPECT_FALSE(part.singleSubject);
  EXPECT_TRUE(part.pathOnlyWarning);

  // A path that can be blocked does not make a finding approvable; that takes a trust subject.
  const std::vector<SecurityFinding> subjectless{finding("R1", "/opt/tool")};
  EXPECT_TRUE(approvableFindings(subjectless, {}).empty());
  // Nothing is approvable in this and the next case. Whether there are findings at all decides
  // between the two texts.
  EXPECT_EQ(approvalPart(subjectless, {}, {}).text, "这些发现没有可识别的程序，或者程序安装后已被修改，因此不能认可。");
  EXPECT_EQ(approvalPart({}, {}, {}).text, "这个应用目前没有风险发现，无需认可。");
}

TEST(DecisionsApproval, RelatedApprovalsByProgramPathOrFlowPath) {
  ApplicationIdentity app;
  app.executablePath = "/opt/own";
  TrustedBehavior own, seen, other;
  own.subject.executablePath = "/opt/own";
  seen.subject.executablePath = "/opt/seen";
  other.subject.executablePath = "/opt/other";
  // The result keeps the order of the approvals passed in, so the program's own path gets no
  // precedence over one seen in its flows.
  const auto related = relatedTrustedBehaviors({other, seen, own}, app, {"/opt/seen"});
  ASSERT_EQ(related.size(), 2u);
  EXPECT_EQ(related[0].subject.executablePath, "/opt/seen");
  EXPECT_EQ(related[1].subject.executablePath, "/opt/own");
}

TEST_F(EnglishText, ApprovalMessageNamesTheProgramAndEachRuleOnce) {
  const TrustSubject subject{"/opt/tool", "platform"};
  const std::vector<SecurityFinding> findings{finding("R1", std::nullopt, subject, "检测到外部入站连接"),
                                              finding("R1", std::nullopt, subject, "检测到外部入站连接"),
                                              finding("R2", std::nullopt, subject, "Custom title")};
  // approvableFindings() drops the second R1, which is why its title appears once in the message.
  const auto message = approvalMessage("tool", approvableFindings(findings, {}));
  EXPECT_NE(message.find("tool"), std::string::npos);
  // The first title has an English text and is translated; a title without one passes through
  // unchanged. The separator follows the language too, a comma here and "、" in Chinese.
  EXPECT_NE(message.find("Inbound connection from the internet, Custom title"), std::string::npos) << message;
  setCurrentUILanguage(UILanguage::simplifiedChinese);
  EXPECT_NE(approvalMessage("tool", approvableFindings(findings, {})).find("检测到外部入站连接、Custom title"),
            std::string::npos);
}

}  // namespace
}  // namespace nolt_app::ui
