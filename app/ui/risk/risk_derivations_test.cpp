/*
 * Pins down the wording, order, counts and yes/no rules that the risk screens derive from
 * findings, rules, trusted behaviours and blocks. The tests call free functions on small
 * hand-built values and compare exact results, often from a table of cases in one loop. The UI
 * language is shared state: tests that compare translated text use a fixture that starts in
 * Simplified Chinese, and a switch to English inside a test holds for everything after it in that
 * test. Where a result depends on the current time, that time is passed in, so the real clock does
 * not matter.
 */
#include "app/ui/risk/risk_derivations.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "app/model/ui_language.h"

namespace nolt_app::risk {
namespace {

// The language setting outlives a single test, so it is reset on both sides. SetUp gives a known
// start, and TearDown keeps an English switch from leaking into whatever runs next, even when a
// failed ASSERT leaves the test body early.
class RiskDerivations : public ::testing::Test {
 protected:
  void SetUp() override { setCurrentUILanguage(UILanguage::simplifiedChinese); }
  void TearDown() override { setCurrentUILanguage(UILanguage::simplifiedChinese); }
};

// Fills just the id and severity. A test that needs another field sets it on the returned value.
SecurityFinding finding(std::string id, RiskLevel level) {
  SecurityFinding f;
  f.id = std::move(id);
  f.severity = level;
  return f;
}

// Switches on the network flag and nine host inventories, the ten items behind "10/10". Tests make
// partial coverage by clearing flags on a copy, so a new counted item has to be set here too or
// this stops being the complete case.
CoreCapabilitySummary fullCoverage() {
  CoreCapabilitySummary c;
  c.networkMetadata = true;
  auto& h = c.hostInventories;
  h.launchItems = h.applications = h.processes = h.listeningSockets = h.processTraffic = true;
  h.networkConfiguration = h.securityPosture = h.systemExtensions = h.deviceManagement = true;
  return c;
}

TEST_F(RiskDerivations, SeverityOptionsListAllFirstThenEveryLevelWithZeroCounts) {
  // Two low and one critical give a total of 3 and counts of 1, 0, 0 and 2. Levels without
  // findings keep their entry, and the order runs from critical down to low whatever the input
  // order.
  const std::vector<SecurityFinding> findings{finding("a", RiskLevel::low), finding("b", RiskLevel::critical),
                                              finding("c", RiskLevel::low)};
  const std::vector<SeverityOption> expected{{std::nullopt, "全部 3"},
                                             {RiskLevel::critical, "严重 1"},
                                             {RiskLevel::high, "高 0"},
                                             {RiskLevel::medium, "中 0"},
                                             {RiskLevel::low, "低 2"}};
  EXPECT_EQ(severityOptions(findings), expected);
  // The titles are built in the language current at the time of the call, so the same function now
  // answers in English. An empty list still yields entries, which is why front() and back() can be
  // used.
  setCurrentUILanguage(UILanguage::english);
  EXPECT_EQ(severityOptions({}).front().title, "All 0");
  EXPECT_EQ(severityOptions({}).back().title, "Low 0");
}

TEST_F(RiskDerivations, FilterKeepsOrderAndEmptyLevelReadsNoFindingsAtThisLevel) {
  // The ids are deliberately not in alphabetical order: "z" must stay ahead of "a" after
  // filtering, which sorting by id would reverse.
  const std::vector<SecurityFinding> findings{finding("z", RiskLevel::low), finding("m", RiskLevel::medium),
                                              finding("a", RiskLevel::low)};
  const auto lows = filteredFindings(findings, RiskLevel::low);
  ASSERT_EQ(lows.size(), 2u);
  EXPECT_EQ(lows[0].id, "z");
  EXPECT_EQ(lows[1].id, "a");
  // No level means no filter, the same nullopt that marks the "all" entry in severityOptions.
  EXPECT_EQ(filteredFindings(findings, std::nullopt), findings);
  EXPECT_TRUE(filteredFindings(findings, RiskLevel::high).empty());
  // Coverage is complete in both calls, so the flag alone picks between "none at this level" and
  // "none in the covered range".
  EXPECT_EQ(findingsEmptyState(true, fullCoverage()).title, "这个等级没有发现");
  EXPECT_EQ(findingsEmptyState(false, fullCoverage()).title, "已覆盖范围内没有发现");
}

TEST(FindingCards, ACardIsRedrawnOnlyWhenWhatItShowsChanges) {
  SecurityFinding base = finding("f1", RiskLevel::high);
  base.title = "t";
  base.summary = "s";
  base.application.name = "app";
  struct Case {
    const char* change;
    void (*apply)(SecurityFinding&);
    bool same;
  };
  // Fields the card shows must make the comparison fail, and so must the id, even when the visible
  // text is equal. Evidence and connection count are not part of the comparison, so new values
  // there leave the card as it is.
  const Case cases[] = {
      {"severity", [](SecurityFinding& f) { f.severity = RiskLevel::low; }, false},
      {"title", [](SecurityFinding& f) { f.title = "t2"; }, false},
      {"summary", [](SecurityFinding& f) { f.summary = "s2"; }, false},
      {"recommendation", [](SecurityFinding& f) { f.recommendation = "r"; }, false},
      {"rule", [](SecurityFinding& f) { f.ruleID = "R"; }, false},
      {"time", [](SecurityFinding& f) { f.detectedAt += std::chrono::seconds(1); }, false},
      {"subject", [](SecurityFinding& f) { f.subject = "/x"; }, false},
      {"application name", [](SecurityFinding& f) { f.application.name = "other"; }, false},
      {"id", [](SecurityFinding& f) { f.id = "f2"; }, false},
      {"evidence", [](SecurityFinding& f) { f.evidence = {"e"}; }, true},
      {"connection count", [](SecurityFinding& f) { f.connectionCount = 9; }, true},
  };
  for (const auto& c : cases) {
    // Starts from a fresh copy for each row, so one changed field is tested at a time and a
    // failure names that field.
    SecurityFinding changed = base;
    c.apply(changed);
    EXPECT_EQ(drawsSameCard(base, changed), c.same) << c.change;
  }
}

TEST_F(RiskDerivations, CoverageCompletenessNeedsNetworkAndAllNineInventories) {
  auto noNetwork = fullCoverage();
  noNetwork.networkMetadata = false;
  // Two of the ten flags are cleared, which leaves 8/10.
  auto eightOfTen = fullCoverage();
  eightOfTen.hostInventories.deviceManagement = false;
  eightOfTen.hostInventories.processes = false;
  CoreCapabilitySummary onlyNetwork;
  onlyNetwork.networkMetadata = true;
  struct Case {
    CoreCapabilitySummary capabilities;
    bool complete;
    std::string title;
  };
  for (const auto& c : {Case{fullCoverage(), true, "检测覆盖范围 10/10"}, Case{noNetwork, false, "检测覆盖范围 9/10"},
                        Case{eightOfTen, false, "检测覆盖范围 8/10"}, Case{onlyNetwork, false, "检测覆盖范围 1/10"}}) {
    EXPECT_EQ(isCoverageComplete(c.capabilities), c.complete) << c.title;
    EXPECT_EQ(coverageTitle(c.capabilities), c.title);
    // The list keeps ten entries even when nine are unavailable, because missing data is shown as
    // unavailable and not dropped.
    EXPECT_EQ(coverageItems(c.capabilities).size(), 10u);
  }
  // The network entry comes first even when it is the one that is missing.
  EXPECT_EQ(coverageItems(noNetwork).front().name, "网络连接");
  // The detail text depends on coverage: with a gap it warns that unchecked data cannot be taken
  // as free of risk, and with full coverage it says analysis goes on.
  EXPECT_EQ(findingsEmptyState(false, noNetwork).detail, "上方标为不可用的数据没有被检查，不能视为没有风险。");
  EXPECT_EQ(findingsEmptyState(false, fullCoverage()).detail, "Nolt Core 会持续分析新的采集数据。");
}

TEST_F(RiskDerivations, ApprovedCountSumsEveryBehaviour) {
  TrustedBehavior two, three, zero;
  two.suppressedFindings = 2;
  three.suppressedFindings = 3;
  // A digest marks an approval of a whole binary. The sum must not care about the kind of
  // approval: 2 + 3 + 0 = 5.
  three.binaryDigest = std::string(32, '\x01');
  EXPECT_EQ(approvedFindingCount({two, three, zero}), 5);
  EXPECT_EQ(approvedFindingCount({zero}), 0);
  EXPECT_EQ(approvedFindingCount({}), 0);
}

// The state defaults to active. The summary is the same for every rule and holds the word
// "agents", which lets the search test prove that summaries are not searched.
DetectionRule rule(std::string id, std::string title, DetectionRule::State state = DetectionRule::Active{}) {
  DetectionRule r;
  r.id = std::move(id);
  r.title = std::move(title);
  r.summary = "looks at launch agents";
  r.state = std::move(state);
  return r;
}

TEST_F(RiskDerivations, RuleSearchMatchesTitleOrIdIgnoringCaseButNotSummary) {
  const std::vector<DetectionRule> rules{rule("PERSIST-LAUNCHD-001", "新的启动项"),
                                         rule("NET-TUNNEL-002", "Tunnel use")};
  struct Case {
    std::string search;
    std::vector<std::string> ids;
  };
  // The search text is used untrimmed. One space matches the title "Tunnel use", two spaces match
  // nothing, and an empty search returns both rules in their original order. "agents" occurs in
  // the summary alone and finds nothing.
  for (const auto& c : {Case{"", {"PERSIST-LAUNCHD-001", "NET-TUNNEL-002"}}, Case{"persist", {"PERSIST-LAUNCHD-001"}},
                        Case{"TUNNEL", {"NET-TUNNEL-002"}}, Case{"启动", {"PERSIST-LAUNCHD-001"}}, Case{"agents", {}},
                        Case{" ", {"NET-TUNNEL-002"}}, Case{"  ", {}}}) {
    std::vector<std::string> ids;
    for (const auto& r : filteredRules(rules, c.search)) ids.push_back(r.id);
    EXPECT_EQ(ids, c.ids) << "'" << c.search << "'";
  }
  EXPECT_TRUE(filteredRules({}, "persist").empty());
}

TEST_F(RiskDerivations, StateLabelsInBothLanguages) {
  // The first two names have translations. The third has none and must appear as it is, so an
  // unfamiliar data source still shows up in the label.
  const auto skipped = rule("R", "t", DetectionRule::Skipped{{"process_events", "file_events", "future_thing"}});
  EXPECT_EQ(stateLabel(skipped),
            (RuleStateLabel{RuleStateKind::skipped, "已跳过：缺少进程事件、文件活动、future_thing"}));
  // With no names to list, the label falls back to a general "required data" wording instead of
  // ending after the colon.
  EXPECT_EQ(stateLabel(rule("R", "t", DetectionRule::Skipped{})).text, "已跳过：缺少所需数据");
  EXPECT_EQ(stateLabel(rule("R", "t")), (RuleStateLabel{RuleStateKind::running, "运行中"}));
  EXPECT_EQ(stateLabel(rule("R", "t", DetectionRule::Disabled{})).kind, RuleStateKind::turnedOff);
  setCurrentUILanguage(UILanguage::english);
  EXPECT_EQ(stateLabel(skipped).text, "Skipped: missing Process events, File activity, future_thing");
  EXPECT_EQ(stateLabel(rule("R", "t", DetectionRule::Disabled{})).text, "Turned off");
}

TEST(RuleSettingsChanges, EachChangeKeepsTheOtherTwoValues) {
  auto r = rule("R", "t", DetectionRule::Skipped{{"file_events"}});
  r.severityOverride = RiskLevel::high;
  r.autoBlock = true;
  EXPECT_TRUE(isRuleEnabled(r));  // skipped still counts as on
  // The values are in the order enabled, severity override, auto-block. Turning the rule off
  // yields {false, high, true}, so the other two survive.
  EXPECT_EQ(withEnabled(r, false), (RuleSettings{false, RiskLevel::high, true}));
  // Passing nullopt clears the override, which returns the severity to what the evidence gives.
  EXPECT_EQ(withSeverity(r, std::nullopt), (RuleSettings{true, std::nullopt, true}));
  // Switching auto-block off gives new settings at once. Switching it on gives none and has to go
  // through withAutoBlockConfirmed.
  EXPECT_EQ(withAutoBlockSwitched(r, false), (RuleSettings{true, RiskLevel::high, false}));
  auto off = rule("R", "t", DetectionRule::Disabled{});
  off.severityOverride = RiskLevel::low;
  EXPECT_FALSE(withAutoBlockSwitched(off, true).has_value());  // asks first, sends nothing
  // Confirming auto-block does not turn the rule on: a disabled rule stays disabled and keeps its
  // low override.
  EXPECT_EQ(withAutoBlockConfirmed(off), (RuleSettings{false, RiskLevel::low, true}));
  // The helpers return new settings and leave the rule untouched, so auto-block is still false
  // here despite the confirmation above.
  EXPECT_EQ(withEnabled(off, true), (RuleSettings{true, RiskLevel::low, false}));
}

TEST_F(RiskDerivations, SeverityPickerStartsWithFromEvidence) {
  const auto options = severityOverrideOptions();
  // Stops the test before the indexing below could run past the end of a shorter list.
  ASSERT_EQ(options.size(), 5u);
  EXPECT_EQ(options[0], (SeverityOption{std::nullopt, "按证据"}));
  // High is at index 3 here but at index 2 in severityOptions, so the two lists run in different
  // orders and an index from one cannot be used in the other.
  EXPECT_EQ(options[3], (SeverityOption{RiskLevel::high, "高"}));
}

TEST(BlockValidators, Destinations) {
  const std::string label63(63, 'a');
  // Three labels of 63 and three dots make 192 characters, and 61 more make 253, the longest
  // accepted name. Adding one "b" gives 254 while the last label is still just 62, so that case
  // fails on total length and not on label length.
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  ASSERT_EQ(name253.size(), 253u);
  struct Case {
    std::string text;
    bool valid;
  };
  // Empty text is valid and means no restriction. A name whose last label is all digits has to be
  // a full IPv4 address, so "1.2.3.a" passes while "a.1" and "1.2.3" fail. Capitals fail here,
  // although a draft accepts them because it lowercases the host first. The case with a zero byte
  // passes its length of 3, as otherwise the string would end after "a" and be valid.
  const std::vector<Case> cases{
      {"", true},
      {"a.b", true},
      {"a", true},
      {"1.2.3.4", true},
      {"1.2.3", false},
      {"1.2.3.4.5", false},
      {"256.1.1.1", false},
      {"1.2.3.a", true},
      {"a.1", false},
      {"a.", false},
      {".a", false},
      {"a..b", false},
      {label63, true},
      {label63 + "a", false},
      {"-a.b", false},
      {"a-.b", false},
      {"a-b.c", true},
      {"a_b.c", false},
      {"a/b", false},
      {"*.a.b", false},
      {"a b", false},
      {"::1", true},
      {"fe80::1%en0", false},
      {"1::2::3", false},
      {name253, true},
      {name253 + "b", false},
      {"A.b", false},
      {"bücher.de", false},
      {"a\u3000b", false},
      {"1..2.3.4", false},
      {std::string("a\0b", 3), false},
      {"example.com:80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidBlockDestination(c.text), c.valid) << c.text;
}

// A missing port has two meanings, so the parser and the validator are checked together: blank
// text gives no port and is valid, while bad text gives no port and is invalid.
TEST(BlockValidators, Ports) {
  struct Case {
    std::string text;
    std::optional<std::uint32_t> port;
    bool valid;
  };
  // Outer whitespace, including a newline, is trimmed, but a space between digits is an error.
  // Leading zeros are read as decimal, so "080" is 80. Only ASCII digits count, signs are refused,
  // and the range is 1 to 65535. 4294967296 does not fit in 32 bits, and the long run of nines
  // does not fit in 64, so overflow must be caught and not wrap into range.
  const std::vector<Case> cases{
      {"", std::nullopt, true},
      {"  ", std::nullopt, true},
      {" 443 \n", 443, true},
      {"080", 80, true},
      {"65535", 65535, true},
      {"1", 1, true},
      {"0", std::nullopt, false},
      {"65536", std::nullopt, false},
      {"4294967296", std::nullopt, false},
      {"+80", std::nullopt, false},
      {"-1", std::nullopt, false},
      {"8o", std::nullopt, false},
      {"\xEF\xBC\x98\xEF\xBC\x90", std::nullopt, false},  // full-width 80
      {"\xD9\xA8", std::nullopt, false},                  // Arabic-Indic 8
      {"99999999999999999999999", std::nullopt, false},
      {"8 0", std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseBlockPort(c.text), c.port) << c.text;
    EXPECT_EQ(isValidBlockPort(c.text), c.valid) << c.text;
  }
}

TEST_F(RiskDerivations, UnrestrictedDraftHasNoScopeAndSaysEverything) {
  const BlockScopeDraft draft;
  EXPECT_TRUE(draft.isUnrestricted());
  // A draft without restrictions gives no scope at all, not a scope with empty fields. The
  // argument is the current time in milliseconds, from which an expiry would be counted.
  EXPECT_FALSE(draft.scope(1'000).has_value());
  EXPECT_EQ(draft.summary(), "所有目标 · 所有端口 · 所有协议 · 永久");
  // An unreadable port yields no restriction, so isUnrestricted alone cannot tell a typing error
  // from a deliberate block of everything. isValid is what separates them.
  BlockScopeDraft badPort;
  badPort.port = "8o";  // an invalid port restricts nothing but still shows
  EXPECT_TRUE(badPort.isUnrestricted());
  EXPECT_FALSE(badPort.isValid());
  EXPECT_EQ(badPort.summary(), "所有目标 · 端口 8o · 所有协议 · 永久");
}

TEST_F(RiskDerivations, DraftScopeCarriesTrimmedLowerHostPortAndExpiry) {
  BlockScopeDraft draft;
  draft.host = " A.B ";
  draft.port = " 080 ";
  draft.transport = "udp";
  draft.expiration = BlockExpiration::fiveMinutes;
  draft.includeChildren = true;
  ASSERT_TRUE(draft.isValid());
  // The result holds the cleaned values: " A.B " becomes "a.b" and " 080 " becomes 80. Five
  // minutes adds 300'000 ms to the time passed in.
  const auto scope = draft.scope(1'700'000'000'123);
  ASSERT_TRUE(scope.has_value());
  EXPECT_EQ(scope->host, "a.b");
  EXPECT_EQ(scope->port, 80u);
  EXPECT_EQ(scope->transport, "udp");
  EXPECT_EQ(scope->expiresAtUnixMs, 1'700'000'000'123 + 300'000);
  EXPECT_TRUE(scope->includeChildren);
  // A draft never fills the identity fields here; the stored-scope test below sets them by hand.
  EXPECT_TRUE(scope->signingID.empty() && scope->codeHash.empty() && scope->sha256.empty());
  // The summary uses the cleaned host and port too, and shows the transport in capitals while the
  // scope keeps "udp".
  EXPECT_EQ(draft.summary(), "仅 a.b · 端口 80 · UDP · 5 分钟 · 覆盖可归属的子进程（不保证全部）");
  setCurrentUILanguage(UILanguage::english);
  EXPECT_EQ(draft.summary(),
            "Only a.b · Port 80 · UDP · 5 minutes · covers attributable child processes (not guaranteed complete)");

  BlockScopeDraft hourOnly;
  hourOnly.expiration = BlockExpiration::oneHour;
  // An expiry by itself is enough to make a draft restricted, so it does produce a scope.
  EXPECT_FALSE(hourOnly.isUnrestricted());
  // Counting from time 0 makes the expiry equal to the duration: one hour is 3'600'000 ms. Port 0
  // in a scope stands for no port restriction.
  EXPECT_EQ(hourOnly.scope(0)->expiresAtUnixMs, 3'600'000);
  EXPECT_EQ(hourOnly.scope(0)->port, 0u);
}

TEST(BlockExpirationValues, RawValuesRoundTripAndUnknownGivesNone) {
  // Every listed value must survive the trip to text and back. Unknown or empty text gives no
  // value instead of a default.
  for (const auto e : allBlockExpirations()) EXPECT_EQ(blockExpirationFromText(toText(e)), e);
  EXPECT_FALSE(blockExpirationFromText("forever").has_value());
  EXPECT_FALSE(blockExpirationFromText("").has_value());
  // A permanent block is stored as expiry 0 whatever the current time is.
  EXPECT_EQ(expiryUnixMs(BlockExpiration::permanent, 123), 0);
}

TEST_F(RiskDerivations, ExpirationTextPermanentPastAndFuture) {
  const auto now = Timestamp{} + std::chrono::milliseconds(1'700'000'000'000);
  EXPECT_EQ(blockExpirationText(0, now), "永久");
  // Negative values read as permanent as well, not as a date before 1970.
  EXPECT_EQ(blockExpirationText(-5, now), "永久");
  const auto past = blockExpirationText(1'600'000'000'000, now);
  // rfind with position 0 is a starts-with test. Only the two ends are compared, since the date
  // between them depends on the time zone of the machine.
  EXPECT_EQ(past.rfind("已于 ", 0), 0u) << past;
  EXPECT_TRUE(past.ends_with(" 到期")) << past;
  const auto future = blockExpirationText(1'800'000'000'000, now);
  EXPECT_EQ(future.find("已于"), std::string::npos) << future;
  EXPECT_TRUE(future.ends_with(" 到期")) << future;
  setCurrentUILanguage(UILanguage::english);
  EXPECT_EQ(blockExpirationText(1'600'000'000'000, now).rfind("Expired ", 0), 0u);
  EXPECT_EQ(blockExpirationText(1'800'000'000'000, now).rfind("Expires ", 0), 0u);
}

TEST_F(RiskDerivations, StoredScopeSummaryLeavesOutEmptyPartsAndShowsPinnedIdentity) {
  const auto now = Timestamp{} + std::chrono::milliseconds(1'700'000'000'000);
  EXPECT_FALSE(blockScopeSummary(std::nullopt, now).has_value());
  BlockScope plain;
  plain.host = "a.b";
  // A stored scope leaves out the port and transport when they are not set, unlike a draft
  // summary, which spells out "all ports" and "all protocols".
  EXPECT_EQ(blockScopeSummary(plain, now), "仅 a.b · 永久");
  BlockScope pinned;
  pinned.port = 443;
  pinned.transport = "tcp";
  pinned.includeChildren = true;
  pinned.signingID = "com.example.tool";
  // The length is passed because the first byte is zero, and without it the string would be empty.
  // The leading byte has to show as "00".
  pinned.codeHash = std::string("\x00\xab\x10\xff", 4);
  EXPECT_EQ(blockScopeSummary(pinned, now),
            "所有目标 · 端口 443 · TCP · 永久 · 同时覆盖可归属的子进程（不保证全部） · 固定软件包 com.example.tool · "
            "SHA-256 00ab10ff");
}

TEST(HexPairs, LowerCaseTwoDigitsPerByte) {
  EXPECT_EQ(hexPairs(""), "");
  // Covers a leading zero digit and bytes above 0x7f, which must be read as unsigned to give two
  // digits each.
  EXPECT_EQ(hexPairs(std::string("\x00\x0f\xf0\xff", 4)), "000ff0ff");
  EXPECT_EQ(hexPairs(std::string(32, '\xAB')).size(), 64u);
}

TEST_F(RiskDerivations, SheetTitleUsesLastComponentOrWholePath) {
  EXPECT_EQ(blockSheetTitle("/usr/bin/curl"), "阻断“curl”联网？");
  // After a trailing slash the last component is empty, so the title falls back to the whole path.
  EXPECT_EQ(blockSheetTitle("/opt/tool/"), "阻断“/opt/tool/”联网？");
  EXPECT_EQ(blockSheetTitle("tool"), "阻断“tool”联网？");
}

NetworkFlow flowAt(int second) {
  NetworkFlow f;
  f.timestamp = Timestamp{} + std::chrono::seconds(second);
  return f;
}

// Timestamps run from 0 to count - 1 seconds, oldest first, so a newest-first result shows that
// the code under test reordered them.
std::vector<NetworkFlow> flows(int count) {
  std::vector<NetworkFlow> out;
  for (int i = 0; i < count; ++i) out.push_back(flowAt(i));
  return out;
}

TEST_F(RiskDerivations, RelatedConnectionsCountAllShowTheNewestFifty) {
  struct Case {
    std::int64_t connectionCount;
    int related;
    std::int64_t title;
    std::size_t shown;
    std::optional<std::string> note;
  };
  // The title takes the larger of the recorded count and the flows at hand: 120 with 30 flows
  // gives 120, and 10 with 60 flows gives 60. At most 50 are shown, and the note appears when
  // fewer are shown than the title counts, so 50 of 50 has none.
  for (const auto& c : {Case{120, 30, 120, 30, "只显示最近 30 条。全部连接可在“连接”页查看。"},
                        Case{10, 60, 60, 50, "只显示最近 50 条。全部连接可在“连接”页查看。"},
                        Case{50, 50, 50, 50, std::nullopt}, Case{0, 1, 1, 1, std::nullopt}}) {
    const auto plan = relatedConnections(c.connectionCount, flows(c.related));
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->titleCount, c.title);
    EXPECT_EQ(plan->shown.size(), c.shown);
    EXPECT_EQ(plan->note, c.note);
  }
  // Of sixty flows the newest fifty remain, from second 59 down to second 10.
  const auto sixty = relatedConnections(0, flows(60));
  EXPECT_EQ(sixty->shown.front().timestamp, flowAt(59).timestamp);  // newest first
  EXPECT_EQ(sixty->shown.back().timestamp, flowAt(10).timestamp);
  // Without flows there is nothing to list, so no plan is made even though the recorded count is
  // 120.
  EXPECT_FALSE(relatedConnections(120, {}).has_value());
}

TEST(FindingDetailRules, PathOnlyWarningAndTrustClosing) {
  for (const auto* signer : {"team_signed:ABCDE12345", "platform"})
    EXPECT_FALSE(needsPathOnlyWarning(signer)) << signer;
  // The match is strict: "platform" must be the whole text, and "team_signed" needs a colon and an
  // identifier after it. Near misses and an empty signer get the warning.
  for (const auto* signer : {"ad_hoc", "signed", "unsigned", "", "platform2", "team_signed"}) {
    EXPECT_TRUE(needsPathOnlyWarning(signer)) << signer;
  }
  // The order of the arguments matters: false then true closes, and true then false does not.
  EXPECT_TRUE(closesOnTrustChange(false, true));
  EXPECT_FALSE(closesOnTrustChange(true, true));
  EXPECT_FALSE(closesOnTrustChange(true, false));
}

TEST_F(RiskDerivations, BannerAndEvidenceTexts) {
  auto f = finding("f", RiskLevel::high);
  f.title = "可疑隧道";
  f.application.name = "Tool";
  EXPECT_EQ(bannerTitle(f), "新的高风险：可疑隧道");
  EXPECT_EQ(findingSubjectLine(f), "Tool");
  // A subject, once set, takes the place of the application name used above.
  f.subject = "/usr/bin/tool";
  EXPECT_EQ(findingSubjectLine(f), "/usr/bin/tool");
  EXPECT_NE(evidenceNote(true), evidenceNote(false));
  EXPECT_NE(evidenceNote(true).find("文件活动"), std::string::npos);
}

TEST_F(RiskDerivations, BlockedAttemptsText) {
  // No report yet and a report without this program are different answers: the first says the
  // filter has not reported, the second that nothing was blocked since the start time.
  EXPECT_EQ(blockedAttemptsText(std::nullopt, "/usr/bin/curl"), "拦截次数：网络过滤器尚未上报");
  BlockedFlowReport report;
  report.since = Timestamp{} + std::chrono::seconds(1'700'000'000);
  const auto none = blockedAttemptsText(report, "/usr/bin/curl");
  EXPECT_EQ(none.rfind("自 ", 0), 0u) << none;
  EXPECT_TRUE(none.ends_with(" 起没有拦截到新连接")) << none;
  report.programs["/usr/bin/Curl"] = {3, report.since + std::chrono::seconds(3725)};
  EXPECT_EQ(blockedAttemptsText(report, "/usr/bin/curl"), none);  // exact key only
  // An entry with a count of zero reads "blocked 0", which differs from the wording for a program
  // with no entry.
  report.programs["/usr/bin/curl"] = {0, report.since};
  EXPECT_NE(blockedAttemptsText(report, "/usr/bin/curl").find("已拦截 0 次新连接"), std::string::npos);
  report.programs["/usr/bin/curl"] = {3, report.since + std::chrono::seconds(3725)};
  // The expected text comes from the same formatter as the real one, so the test holds in any time
  // zone. The last drop shows only a time with seconds, the start a date with a short time.
  const auto last =
      formattedDate(report.programs["/usr/bin/curl"].lastDroppedAt, DateStyle::omitted, TimeStyle::standard);
  const auto start = formattedDate(report.since, DateStyle::abbreviated, TimeStyle::shortened);
  EXPECT_EQ(blockedAttemptsText(report, "/usr/bin/curl"), "自 " + start + " 起已拦截 3 次新连接，最近一次 " + last);
  setCurrentUILanguage(UILanguage::english);
  // Both dates are formatted again, since their form changes with the language.
  const auto englishStart = formattedDate(report.since, DateStyle::abbreviated, TimeStyle::shortened);
  const auto englishLast =
      formattedDate(report.programs["/usr/bin/curl"].lastDroppedAt, DateStyle::omitted, TimeStyle::standard);
  EXPECT_EQ(blockedAttemptsText(report, "/usr/bin/curl"),
            "Blocked 3 new connections since " + englishStart + ", most recently " + englishLast);
}

// Every dated line of the block sheet and the decisions shows the abbreviated
// date, a finding's detection time the long one, in both languages.
TEST_F(RiskDerivations, DatedLinesUseTheAbbreviatedDate) {
  const char* oldZone = std::getenv("TZ");
  // The value is copied before setenv runs, because the pointer from getenv may not survive that
  // call. nullopt records that TZ was not set at all.
  const std::optional<std::string> restore = oldZone ? std::optional<std::string>(oldZone) : std::nullopt;
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // 2026-03-04 10:22:10 UTC
  const Timestamp at = Timestamp{} + std::chrono::seconds(1'772'619'730);
  // The same instant in milliseconds, the unit in which block expiries are kept.
  const std::int64_t atMs = 1'772'619'730'000;
  BlockedFlowReport report;
  report.since = at;
  TrustedBehavior trusted;
  trusted.trustedAt = at;
  NetworkAction action;
  action.time = at;
  action.outcome = "ok";
  BlockedProgram program;
  program.blockedAt = at;
  program.source = BlockedProgram::Source::manual;
  struct Case {
    UILanguage language;
    std::string shortened;
    std::string standard;
  };
  for (const Case& c : {Case{UILanguage::simplifiedChinese, "2026年3月4日 10:22", "2026年3月4日 10:22:10"},
                        Case{UILanguage::english, "Mar 4, 2026, 10:22 AM", "Mar 4, 2026, 10:22:10 AM"}}) {
    setCurrentUILanguage(c.language);
    // The two expiry lines use a current time one hour after and one hour before the instant,
    // which covers both the expired and the still-running wording. In Chinese the short form is
    // the start of the long one, so the English row is what proves that seconds are left out.
    for (const std::string& line :
         {blockExpirationText(atMs, at + std::chrono::hours(1)), blockExpirationText(atMs, at + std::chrono::hours(-1)),
          blockedAttemptsText(report, "/usr/bin/curl"), trustedBehaviourDetail(trusted), blockSourceLine(program)})
      EXPECT_NE(line.find(c.shortened), std::string::npos) << line;
    EXPECT_EQ(actionTimeLine(action), c.standard + " \u00B7 ok");
  }
  setCurrentUILanguage(UILanguage::simplifiedChinese);
  EXPECT_EQ(detectionTimeText(at), "2026年3月4日 10:22:10");
  setCurrentUILanguage(UILanguage::english);
  EXPECT_EQ(detectionTimeText(at), "March 4, 2026 at 10:22:10 AM");
  // The checks above are EXPECTs, so a failure still reaches this point, whereas an ASSERT would
  // return early and leave later tests in UTC. TZ is unset when it was absent, because an empty
  // value is not the same as none.
  if (restore) ::setenv("TZ", restore->c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
}

TEST_F(RiskDerivations, EnforcementStatusTones) {
  EXPECT_EQ(enforcementStatus(EnforcementState::applied, false).tone, StatusTone::success);
  EXPECT_EQ(enforcementStatus(EnforcementState::notSynced, true).tone, StatusTone::danger);
  EXPECT_EQ(enforcementStatus(EnforcementState::unconfirmed, true).tone, StatusTone::warning);
  // With the filter off, the second argument decides the tone: having blocks that cannot take
  // effect is a danger, having none is merely a neutral notice.
  const auto withBlocks = enforcementStatus(EnforcementState::filterOff, true);
  const auto without = enforcementStatus(EnforcementState::filterOff, false);
  EXPECT_EQ(withBlocks.tone, StatusTone::danger);
  EXPECT_EQ(without.tone, StatusTone::secondary);
  EXPECT_EQ(without.text, "网络过滤器已关闭，阻断需要先开始真实采集。");
  EXPECT_NE(withBlocks.text, without.text);
}

TEST_F(RiskDerivations, TrustedRowRevokesBinaryApprovalsByExecutable) {
  TrustedBehavior rule;
  rule.ruleID = "R1";
  rule.subject = {"/opt/tool/bin/tool", "ad_hoc"};
  rule.suppressedFindings = 4;
  EXPECT_EQ(revokeChoice(rule), RevokeChoice::ruleTrust);
  EXPECT_EQ(revokeButtonTitle(rule), "撤销认可");
  EXPECT_FALSE(trustedDigestLine(rule).has_value());
  EXPECT_TRUE(trustedBehaviourDetail(rule).ends_with(" 认可 · 当前隐藏 4 条发现")) << trustedBehaviourDetail(rule);
  auto binary = rule;
  binary.binaryDigest = std::string("\x00\x0a\xff", 3);
  EXPECT_EQ(revokeChoice(binary), RevokeChoice::binaryTrust);
  EXPECT_EQ(revokeButtonTitle(binary), "撤销信任");
  EXPECT_EQ(trustedDigestLine(binary), "SHA-256 000aff");
  // The choice depends on whether a digest is present, not on its length, so an empty one still
  // counts as trust in the binary.
  binary.binaryDigest = std::string();
  EXPECT_EQ(revokeChoice(binary), RevokeChoice::binaryTrust);
  EXPECT_EQ(trustedDigestLine(binary), "SHA-256 ");
  EXPECT_EQ(fileNameOrPath("/opt/tool/bin/tool"), "tool");
}

TEST_F(RiskDerivations, TrustConfirmationNamesFileAndShowsPathAndDigest) {
  const TrustSubject subject{"/opt/tool/bin/tool", "ad_hoc"};
  EXPECT_EQ(trustConfirmationTitle(subject), "信任 tool 的所有行为？");
  const std::string digest(32, '\xAB');
  const auto message = trustConfirmationMessage(subject, digest);
  std::string hex;
  // Spelled out by hand, so the expected 64 characters do not rely on hexPairs.
  for (int i = 0; i < 32; ++i) hex += "ab";
  EXPECT_TRUE(message.ends_with("保持不变。\n\n/opt/tool/bin/tool\n\nSHA-256 " + hex)) << message;
  setCurrentUILanguage(UILanguage::english);
  EXPECT_EQ(trustConfirmationTitle(subject), "Trust all activity from tool?");
  EXPECT_TRUE(
      trustConfirmationMessage(subject, digest).ends_with("stay in place.\n\n/opt/tool/bin/tool\n\nSHA-256 " + hex));
}

NetworkAction action(int n, std::string destination = "example.com") {
  NetworkAction a;
  a.id = "a" + std::to_string(n);
  a.path = "/usr/bin/tool";
  a.destination = std::move(destination);
  a.outcome = "已阻断";
  return a;
}

TEST_F(RiskDerivations, HistoryShowsTheLatestTwentyAndSaysWhenCut) {
  struct Case {
    std::optional<int> actions;  // none: no report
    std::size_t shown;
    std::string footnote;
    bool canClear;
  };
  // Twenty actions fit and keep the plain footnote; twenty-one are cut to twenty and the footnote
  // says so. A missing report and an empty one look alike, and clearing is offered once there is
  // at least one action.
  for (const auto& c :
       {Case{std::nullopt, 0, "这里只显示最近的网络操作记录。", false},
        Case{0, 0, "这里只显示最近的网络操作记录。", false}, Case{20, 20, "这里只显示最近的网络操作记录。", true},
        Case{21, 20, "最多显示最近 20 条。", true}}) {
    std::optional<BlockedFlowReport> report;
    if (c.actions) {
      report.emplace();
      for (int i = 0; i < *c.actions; ++i) report->actions.push_back(action(i));
    }
    const auto history = actionHistory(report);
    EXPECT_EQ(history.shown.size(), c.shown);
    EXPECT_EQ(history.footnote, c.footnote);
    EXPECT_EQ(history.canClear, c.canClear);
    // Skips the cases with nothing shown, where front() on an empty list would be undefined.
    if (c.shown > 0) {
      EXPECT_EQ(history.shown.front().id, "a0");  // newest first, as reported
    }
  }
  EXPECT_FALSE(actionDestinationLine("").has_value());
  EXPECT_EQ(actionDestinationLine("1.2.3.4"), "目标：1.2.3.4");
  EXPECT_TRUE(actionTimeLine(action(1)).ends_with(" · 已阻断"));
}

TEST_F(RiskDerivations, PromptsNameTheProgramAndCountWaitingConnections) {
  EXPECT_EQ(promptProgramName("/usr/bin/tool"), "tool");
  // A prompt needs a program name, so a path ending in a slash becomes "unknown program" instead
  // of being shown whole.
  EXPECT_EQ(promptProgramName("/opt/dir/"), "未知程序");
  EXPECT_EQ(promptProgramName(""), "未知程序");
  EXPECT_EQ(fileNameOrPath("/opt/dir/"), "/opt/dir/");  // history rows keep the whole path
  EXPECT_EQ(promptDestinationLine("a.b:443"), "连接到 a.b:443");
  EXPECT_FALSE(waitingConnectionsText(std::nullopt).has_value());
  BlockedFlowReport report;
  // A report with nothing pending gives no text, the same as no report, so a count of zero is
  // never announced.
  EXPECT_FALSE(waitingConnectionsText(report).has_value());
  EXPECT_TRUE(pendingConnections(std::nullopt).empty());
  report.pending.push_back({"req-1", "/usr/bin/tool", "a.b", Timestamp{}});
  EXPECT_EQ(waitingConnectionsText(report), "当前有 1 个等待回答的连接，请在弹出的提示中处理。");
  EXPECT_EQ(pendingConnections(report).size(), 1u);
  setCurrentUILanguage(UILanguage::english);
  EXPECT_EQ(promptProgramName("/opt/dir/"), "Unknown program");
}

TEST_F(RiskDerivations, EnforcementCardNotes) {
  BlockedProgram plain;
  plain.executablePath = "/usr/bin/a";
  BlockedProgram children = plain;
  children.scope = BlockScope{};
  children.scope->includeChildren = true;
  BlockedProgram narrowOnly = plain;
  narrowOnly.scope = BlockScope{};
  narrowOnly.scope->host = "a.b";

  EXPECT_FALSE(evictedNote(std::nullopt).has_value());
  BlockedFlowReport report;
  EXPECT_FALSE(evictedNote(report).has_value());
  report.evicted = 7;
  EXPECT_EQ(evictedNote(report), "跟踪上限已达到，7 条旧连接已移出，无法请求中断。");

  struct Case {
    bool ancestry;
    std::vector<BlockedProgram> blocked;
    bool note;
  };
  // The note needs both conditions: ancestry is false, and some block covers child processes. A
  // scope limited to a host does not trigger it.
  for (const auto& c : {Case{false, {plain, children}, true}, Case{true, {plain, children}, false},
                        Case{false, {plain, narrowOnly}, false}, Case{false, {}, false}}) {
    report.ancestry = c.ancestry;
    EXPECT_EQ(ancestryNote(report, c.blocked).has_value(), c.note) << c.ancestry << " " << c.blocked.size();
  }
  // Without a report the ancestry state is unknown, so there is no note even for a block that
  // covers children.
  EXPECT_FALSE(ancestryNote(std::nullopt, {children}).has_value());
}

TEST_F(RiskDerivations, BlockSourceLinesAndScopeLine) {
  BlockedProgram program;
  program.executablePath = "/usr/bin/curl";
  const auto date = formattedDate(program.blockedAt, DateStyle::abbreviated, TimeStyle::shortened);
  struct Case {
    BlockedProgram::Source source;
    std::optional<std::string> rule;
    std::string line;
  };
  // Source and rule vary independently. A manual block may still name a rule, and when the rule is
  // absent its separator goes too, leaving no empty part.
  for (const auto& c : {Case{BlockedProgram::Source::manual, "R-1", "手动阻断 · R-1 · " + date},
                        Case{BlockedProgram::Source::automatic, "R-1", "规则 R-1 自动阻断 · " + date},
                        Case{BlockedProgram::Source::manual, std::nullopt, "手动阻断 · " + date},
                        Case{BlockedProgram::Source::automatic, std::nullopt, "自动阻断 · " + date}}) {
    program.source = c.source;
    program.ruleID = c.rule;
    EXPECT_EQ(blockSourceLine(program), c.line);
  }
  setCurrentUILanguage(UILanguage::english);
  // The loop ended on the case without a rule, so the rule is set again before the English wording
  // is checked.
  program.ruleID = "R-1";
  program.source = BlockedProgram::Source::automatic;
  EXPECT_EQ(blockSourceLine(program),
            "Blocked automatically by rule R-1 · " +
                formattedDate(program.blockedAt, DateStyle::abbreviated, TimeStyle::shortened));
  setCurrentUILanguage(UILanguage::simplifiedChinese);
  // A block without a stored scope has no scope line. Once a scope exists, even just a port, the
  // line spells out the destination and expiry too.
  EXPECT_FALSE(blockedScopeLine(program, Timestamp{}).has_value());
  program.scope = BlockScope{};
  program.scope->port = 22;
  EXPECT_EQ(blockedScopeLine(program, Timestamp{}), "阻断范围：所有目标 · 端口 22 · 永久");
  EXPECT_EQ(unblockConfirmationTitle("/usr/bin/curl"), "允许“curl”重新联网？");
  EXPECT_EQ(trustedGroupTitle(3), "信任的应用和认可的行为（3）");
}

}  // namespace
}  // namespace nolt_app::risk
