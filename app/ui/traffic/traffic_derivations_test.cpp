// The screens' derivations, without a QApplication.
#include <gtest/gtest.h>

#include "app/model/ui_language.h"
#include "app/ui/traffic/activity.h"
#include "app/ui/traffic/traffic_derivations.h"

namespace nolt_app::ui {
namespace {

using namespace std::chrono_literals;
using nolt_shared::Uuid;

// Has just the three members the summary templates read, so these tests need no type of the view
// model.
struct Summary {
  ApplicationIdentity application;
  std::optional<RiskLevel> riskLevel;
  std::int64_t acknowledgedFindingCount = 0;
};

// Leaves the risk level empty and the acknowledged count at 0, so the result has no standing until
// a test sets one.
Summary summary(const char* name, std::optional<std::string> bundle, std::optional<std::string> path) {
  Summary s;
  s.application.name = name;
  s.application.bundleIdentifier = std::move(bundle);
  s.application.executablePath = std::move(path);
  return s;
}

std::vector<std::string> names(const std::vector<const Summary*>& shown) {
  std::vector<std::string> out;
  for (const Summary* s : shown) out.push_back(s->application.name);
  return out;
}

// Lives at namespace scope because the derivations return pointers into the list they are given.
// The three differ in what a search can hit: Firefox has a bundle identifier and a path, curl only
// a path, and "my tool" nothing but its name.
const std::vector<Summary> kSummaries{
    summary("Firefox", "org.mozilla.firefox", "/usr/lib/firefox/firefox"),
    summary("curl", std::nullopt, "/usr/bin/curl"),
    summary("my tool", std::nullopt, std::nullopt),
};

TEST(ApplicationsFilter, SearchesNameBundleAndPathAsTyped) {
  struct Case {
    const char* search;
    std::vector<std::string> shown;
  };
  const Case cases[] = {
      {"", {"Firefox", "curl", "my tool"}},
      {"ORG.MOZILLA", {"Firefox"}},  // capitals match a lower-case bundle identifier
      {"usr/bin", {"curl"}},         // a folder of the path
      {" ", {"my tool"}},            // a blank is searched for, not trimmed
      {"CURL", {"curl"}},
      {"\xF0\x9F\x98\x80", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.search);
    EXPECT_EQ(names(filteredApplications(kSummaries, QString::fromUtf8(c.search))), c.shown);
  }
  // A search far longer than any text it is compared with simply matches nothing.
  EXPECT_TRUE(filteredApplications(kSummaries, QString(10000, QChar('x'))).empty());
}

TEST(ApplicationsFilter, SelectionIsKeptWhileAnySummaryHasIt) {
  // Holds curl alone, so Firefox is in the summaries but not among the shown.
  const auto hiding = filteredApplications(kSummaries, "curl");
  const std::string firefox = kSummaries[0].application.id();
  // Hidden by the search but still summarized: kept, and its detail shown.
  EXPECT_EQ(ensuredSelection(kSummaries, hiding, std::optional(firefox)), firefox);
  // Compares addresses: the result has to be the element of the list itself, not an equal copy.
  EXPECT_EQ(selectedSummary(kSummaries, std::optional(firefox)), &kSummaries[0]);
  // Gone from the summaries: the first shown one, or none.
  EXPECT_EQ(ensuredSelection(kSummaries, hiding, std::optional<std::string>("gone")), kSummaries[1].application.id());
  // With nothing shown there is no first entry to fall back on. The braces deduce nothing; the
  // summary type comes from the first argument.
  EXPECT_EQ(ensuredSelection(kSummaries, {}, std::optional<std::string>("gone")), std::nullopt);
  // No selection at all is treated like a vanished one: the first shown summary is taken.
  EXPECT_EQ(ensuredSelection(kSummaries, filteredApplications(kSummaries, ""), std::nullopt), firefox);
  EXPECT_EQ(selectedSummary(kSummaries, std::nullopt), nullptr);
}

TEST(ApplicationsRows, CountsAreUngroupedAndStandingsChooseColours) {
  // The language outlives the test, and tests further down compare Chinese texts without setting
  // it first. A test that switches to English therefore has to end in Chinese.
  setCurrentUILanguage(UILanguage::english);
  EXPECT_EQ(applicationCountsText(2, 1500, 7), "2 active \xC2\xB7 1500 observed \xC2\xB7 7 destinations");
  setCurrentUILanguage(UILanguage::simplifiedChinese);
  EXPECT_EQ(applicationCountsText(2, 1500, 7), "2 活动 \xC2\xB7 1500 已观察 \xC2\xB7 7 目标");

  struct Case {
    std::optional<RiskLevel> level;
    std::int64_t approved;
    std::uint32_t colour;
    bool hasStanding;
  };
  // The third row has both a level and approved findings: the severity wins. The second has no
  // standing and still gets a colour, so the colour alone can't tell whether there is a standing;
  // both are checked.
  const Case cases[] = {{std::nullopt, 2, 0x28A745, true},
                        {std::nullopt, 0, 0x007AFF, false},
                        {RiskLevel::medium, 3, 0xFF9500, true},
                        {RiskLevel::critical, 0, 0xAF52DE, true}};
  for (const Case& c : cases) {
    EXPECT_EQ(standingColor(c.level, c.approved).swatch.light, c.colour);
    EXPECT_EQ(standingOf(c.level, c.approved).has_value(), c.hasStanding);
  }
  EXPECT_TRUE(standingOf(std::nullopt, 2)->isAcknowledged());
}

// The first "a" is acknowledged through its count of 1, "p" has neither level nor count, and the
// second "a" has the same identity as the first but a high risk level.
TEST(ConnectionsStandings, LeaveOutPlainAppsAndLaterSummariesWin) {
  Summary a = summary("a", "com.a", std::nullopt);
  a.acknowledgedFindingCount = 1;
  Summary plain = summary("p", "com.p", std::nullopt);
  Summary again = summary("a", "com.a", std::nullopt);
  again.riskLevel = RiskLevel::high;
  // The order matters: with the second "a" in front of the first, the acknowledged standing would
  // be the one left. The size of 1 shows both that "p" is absent and that the two "a" share one
  // entry.
  const auto standings = applicationStandings(std::vector<Summary>{a, plain, again});
  EXPECT_EQ(standings.size(), 1u);
  EXPECT_EQ(standings.at(a.application.id()), RiskStanding::severity(RiskLevel::high));
}

// Puts the number into the last byte and leaves the rest zero, so ids() can read it back from
// there.
Uuid uuid(std::uint8_t n) {
  std::array<std::uint8_t, 16> bytes{};
  bytes[15] = n;
  return Uuid(bytes);
}

// Builds a flow on port 443 with the fields that filter and search look at; the transport and the
// state keep their defaults.
NetworkFlow flow(std::uint8_t n, const char* app, FlowDirection direction, std::optional<std::string> domain,
                 const char* ip, std::optional<std::string> city = std::nullopt) {
  NetworkFlow f;
  f.id = uuid(n);
  f.application.edit().name = app;
  f.direction = direction;
  f.destination.domain = std::move(domain);
  f.destination.ipAddress = ip;
  f.destination.port = 443;
  // Without a city no geolocation is set at all, which is what the location tests need for their
  // flows without a result.
  if (city) {
    IPGeolocation g;
    g.ipAddress = ip;
    g.city = city;
    g.source = "test";
    f.destination.geolocation = g;
  }
  return f;
}

// A named list, since filteredFlows and selectedFlow return pointers into it and their overloads
// for temporary lists are deleted. The flows are an outbound one with domain and location, an
// inbound one and an outbound one with a bare address.
const FlowList kFlows{
    flow(1, "firefox", FlowDirection::outbound, "example.com", "93.184.216.34", "Los Angeles"),
    flow(2, "sshd", FlowDirection::inbound, std::nullopt, "198.51.100.7"),
    flow(3, "curl", FlowDirection::outbound, std::nullopt, "203.0.113.5"),
};

// Reads the byte that uuid() sets, as an int so that a failure prints numbers rather than
// characters.
std::vector<int> ids(const std::vector<const NetworkFlow*>& shown) {
  std::vector<int> out;
  for (const NetworkFlow* f : shown) out.push_back(f->id.bytes()[15]);
  return out;
}

TEST(ConnectionsFilter, FilterTimesSearchIncludingLocation) {
  SecurityFinding finding;
  // No flow has the identifier 9: a finding may name a connection that is not in the list, and it
  // adds nothing to the result.
  finding.connectionIDs = {uuid(3), uuid(9)};
  const std::vector<SecurityFinding> findings{finding};
  struct Case {
    ConnectionFilter filter;
    const char* search;
    std::vector<int> shown;
  };
  // Filter and search must both hold: "sshd" alone would find flow 2, but that one is inbound, so
  // the outbound filter leaves nothing.
  const Case cases[] = {
      {ConnectionFilter::all, "", {1, 2, 3}},
      {ConnectionFilter::outbound, "", {1, 3}},
      {ConnectionFilter::inbound, "", {2}},
      {ConnectionFilter::risky, "", {3}},  // named by a finding, no risk level needed
      {ConnectionFilter::all, "FIREFOX", {1}},
      {ConnectionFilter::all, "93.184", {1}},   // the address behind a domain
      {ConnectionFilter::all, "198.51", {2}},   // an address without a domain
      {ConnectionFilter::all, "angeles", {1}},  // the location summary
      {ConnectionFilter::outbound, "sshd", {}},
      {ConnectionFilter::risky, "curl", {3}},
      {ConnectionFilter::risky, "firefox", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.search);
    EXPECT_EQ(ids(filteredFlows(kFlows, findings, c.filter, QString::fromUtf8(c.search))), c.shown);
  }
}

TEST(ConnectionsSelection, KeepClearOrSelectTheFirstShown) {
  // The findings can stay empty here, as only the risky filter uses them.
  const auto all = filteredFlows(kFlows, {}, ConnectionFilter::all, "");
  const auto inbound = filteredFlows(kFlows, {}, ConnectionFilter::inbound, "");
  struct Case {
    std::vector<const NetworkFlow*> shown;
    std::optional<Uuid> selected;
    SelectionUpdate update;
  };
  // Unlike the applications' selection, one that the filter hides is not kept: flow 3 is outbound,
  // so the inbound list moves the selection to flow 2. The identifiers of keep and clear are left
  // empty because the comparison ignores them.
  const Case cases[] = {
      {all, uuid(3), {SelectionUpdate::Kind::keep, {}}},
      {all, std::nullopt, {SelectionUpdate::Kind::select, uuid(1)}},
      {inbound, uuid(3), {SelectionUpdate::Kind::select, uuid(2)}},
      {{}, uuid(3), {SelectionUpdate::Kind::clear, {}}},
  };
  for (const Case& c : cases) EXPECT_EQ(selectionUpdate(c.shown, c.selected), c.update);

  std::optional<Uuid> selected = uuid(3);
  // Keep carries a default identifier, which must not be written over the selection.
  applySelectionUpdate({SelectionUpdate::Kind::keep, {}}, selected);
  EXPECT_EQ(selected, uuid(3));
  applySelectionUpdate({SelectionUpdate::Kind::select, uuid(2)}, selected);
  EXPECT_EQ(selected, uuid(2));
  applySelectionUpdate({SelectionUpdate::Kind::clear, {}}, selected);
  EXPECT_EQ(selected, std::nullopt);
  EXPECT_EQ(selectedFlow(kFlows, uuid(2)), &kFlows[1]);
  EXPECT_EQ(selectedFlow(kFlows, uuid(7)), nullptr);
}

TEST(ConnectionsColumns, WidthsFromTheTableWidth) {
  struct Case {
    double width;
    double application;
    double destination;
  };
  // The fixed columns take 92 + 120 + 64 = 276. At 700 that leaves 424 for the two text columns,
  // split 172.74 to 251.26. At 500 only 224 is left, less than the minimums of 150 + 200, so both
  // stay at their minimum and the table overflows; a width of 0 gives the same.
  const Case cases[] = {{700, 172.74, 251.26}, {500, 150, 200}, {0, 150, 200}};
  for (const Case& c : cases) {
    const auto columns = ConnectionColumns::forTableWidth(c.width);
    EXPECT_NEAR(columns.application, c.application, 0.005);
    EXPECT_NEAR(columns.destination, c.destination, 0.005);
    EXPECT_EQ(columns.time, 64);
  }
}

TEST(ConnectionsColumns, AWiderTimeTextComesOutOfTheTextColumns) {
  struct Case {
    double width, timeWidth, application, destination, time;
  };
  // A time text of 100 needs 36 more than the fixed 64. At 900 the destination pays it all: 369.78
  // - 36 = 333.78. At 647 the shares are 151.15 and 219.85; the destination gives 19.85 down to
  // 200, and the remaining 16.15 comes out of both in proportion. At 600 the minimums shrink from
  // 350 to 314 together, so the total stays 626.
  const Case cases[] = {
      {900, 100, 254.22, 333.78, 100},  // the application keeps its share
      {647, 100, 144.2, 190.8, 100},    // the destination gives to its minimum, then both share
      {600, 100, 134.57, 179.43, 100},  // overflowing as far as with 64, not further
      {600, 40, 150, 200, 64},          // never narrower than 64
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    const auto columns = ConnectionColumns::forTableWidth(c.width, c.timeWidth);
    EXPECT_NEAR(columns.application, c.application, 0.005);
    EXPECT_NEAR(columns.destination, c.destination, 0.005);
    EXPECT_EQ(columns.time, c.time);
  }
}

TEST(ConnectionsColumns, WiderTitlesComeOutOfTheTextColumnsToo) {
  struct Case {
    double width, protocol, traffic, destination, protocolOut, trafficOut;
  };
  const Case cases[] = {
      {900, 120, 140, 321.78, 120, 140},  // 28 + 20 more than the fixed widths
      {900, 60, 100, 369.78, 92, 120},    // never narrower than the fixed widths
      {600, 120, 140, 172.57, 120, 140},  // at the minimum the table overflows as far as with the fixed widths
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    const auto columns = ConnectionColumns::forTableWidth(c.width, 64, c.protocol, c.traffic);
    EXPECT_NEAR(columns.destination, c.destination, 0.005);
    EXPECT_EQ(columns.protocol, c.protocolOut);
    EXPECT_EQ(columns.traffic, c.trafficOut);
    // The columns fill the table exactly, or add up to 626, the sum of minimums and fixed widths,
    // when the table is narrower than that.
    EXPECT_NEAR(columns.application + columns.destination + columns.protocol + columns.traffic + columns.time,
                std::max(c.width, 150.0 + 200 + 92 + 120 + 64), 0.005);
  }
}

TEST(ConnectionsColumns, TheApplicationKeepsRoomForItsBadge) {
  struct Case {
    double width, floor, application, destination;
  };
  // At 648 the shared squeeze leaves 116.83 and 154.17, 271 together; a badge of 158 takes its
  // lack from the destination, which keeps 113. At 620 the squeeze leaves 249: the destination
  // stops at its floor of 100, so the application gets 149 and not the full 158.
  const Case cases[] = {
      {648, 158, 158, 113},        // squeezed below the badge: the destination gives the rest
      {648, 100, 116.83, 154.17},  // a narrow badge: the shared squeeze as without one
      {900, 158, 254.22, 268.78},  // its share is wider than the badge
      {620, 158, 149, 100},        // the destination keeps the room of its title
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    // The three measured widths are 37, 35 and 29 above the fixed ones, 101 in all. The last
    // argument is the destination's floor.
    const auto columns = ConnectionColumns::forTableWidth(c.width, 101, 127, 149, c.floor, 100);
    EXPECT_NEAR(columns.application, c.application, 0.005);
    EXPECT_NEAR(columns.destination, c.destination, 0.005);
  }
}

TEST(ConnectionDetail, LocationRowPerDestinationAndDatabase) {
  using K = LocationDatabaseState::Kind;
  const NetworkFlow located = kFlows[0];
  // This flow and the next have no location and differ in what matters here only by address, one
  // public and one private.
  NetworkFlow publicBare = flow(4, "x", FlowDirection::outbound, std::nullopt, "93.184.216.35");
  NetworkFlow privateBare = flow(5, "x", FlowDirection::outbound, std::nullopt, "192.168.1.20");
  struct Case {
    const NetworkFlow* flow;
    LocationDatabaseState state;
    const char* text;
  };
  // The kind of address counts only while the database is available: the private one reads
  // "Opening" like any other while it opens. The reason given to failed() does not appear in the
  // row.
  const Case cases[] = {
      {&located, LocationDatabaseState::of(K::missing), "Los Angeles"},  // a result wins over any state
      {&publicBare, LocationDatabaseState::of(K::available), "No result yet"},
      {&privateBare, LocationDatabaseState::of(K::available), "Nonpublic address, no location"},
      {&privateBare, LocationDatabaseState::of(K::opening), "Opening the IP location database"},
      {&publicBare, LocationDatabaseState::of(K::missing), "No IP location database"},
      {&publicBare, LocationDatabaseState::failed("bad file"), "The IP location database could not be opened"},
  };
  setCurrentUILanguage(UILanguage::english);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(connectionLocationText(c.flow->destination, c.state), c.text);
  }
  setCurrentUILanguage(UILanguage::simplifiedChinese);
  // The text is looked up at each call, so the same flow and state follow a change of language.
  EXPECT_EQ(connectionLocationText(privateBare.destination, LocationDatabaseState::of(K::available)),
            "非公网地址，没有位置");
}

TEST(ConnectionDetail, FirstNamingFindingHeaderLineAndLink) {
  SecurityFinding first, second, other;
  first.id = "F-1";
  first.connectionIDs = {uuid(7), uuid(2)};
  second.id = "F-2";
  second.connectionIDs = {uuid(2)};
  other.id = "F-3";
  other.connectionIDs = {uuid(3)};
  // The finding in front does not name flow 2, and both others do, so position decides for F-1.
  // That one lists flow 2 second, so all its connections have to be searched.
  const std::vector<SecurityFinding> findings{other, first, second};
  // Stops the test here on null, since the next line reads through the pointer.
  ASSERT_NE(relatedFinding(findings, uuid(2)), nullptr);
  EXPECT_EQ(relatedFinding(findings, uuid(2))->id, "F-1");
  EXPECT_EQ(relatedFinding(findings, uuid(1)), nullptr);

  NetworkFlow f = kFlows[1];
  f.transportProtocol = NetworkTransportProtocol::udp;
  f.state = ConnectionState::failed;
  // Direction and state are translated, while the transport reads the same in both languages.
  EXPECT_EQ(connectionHeaderLine(f), "入站 · UDP · 失败");
  EXPECT_EQ(openApplicationText(f.application), "在“应用”中查看 sshd");
  setCurrentUILanguage(UILanguage::english);
  EXPECT_EQ(connectionHeaderLine(f), "Inbound · UDP · Failed");
  EXPECT_EQ(openApplicationText(f.application), "View sshd in Apps");
  setCurrentUILanguage(UILanguage::simplifiedChinese);
}

TEST(ConnectionsTexts, LocationNoticeOnlyWhileAvailableAndEmptyStates) {
  EXPECT_EQ(locationNotice(false), std::nullopt);
  setCurrentUILanguage(UILanguage::english);
  const auto notice = locationNotice(true);
  ASSERT_TRUE(notice);
  // Looks for one word only, so the rest of the notice can be reworded without touching the test.
  EXPECT_NE(notice->find("offline"), std::string::npos);
  setCurrentUILanguage(UILanguage::simplifiedChinese);
  // Having no flows at all and having flows that the filter hides are told apart by their titles.
  EXPECT_STREQ(connectionsEmptyTexts(false).title, "暂无连接");
  EXPECT_STREQ(connectionsEmptyTexts(true).title, "没有匹配的连接");
  // This flow has a domain and an address: the domain is the one shown.
  EXPECT_EQ(endpointText(kFlows[0].destination), "example.com:443");
  EXPECT_EQ(endpointText(kFlows[1].destination), "198.51.100.7:443");
}

TEST(ConnectionsTexts, AnAddressAndItsPortAreNeverCut) {
  // Seven units a character, like a monospaced font.
  const auto width = [](const QString& s) { return 7 * static_cast<int>(s.size()); };
  struct Case {
    const char* text;
    int maxWidth;
    std::vector<QString> lines;
  };
  // The first address with its port has 15 characters and needs exactly 105. At 98 only 14 fit, so
  // the line goes back to the ":" after 11; at 56 the 8 that fit end in a "." already. At a width
  // of 3 not even one character fits, and each line still takes one. An empty text gives no lines.
  const Case cases[] = {
      {"10.78.0.11:9002", 200, {"10.78.0.11:9002"}},
      {"10.78.0.11:9002", 105, {"10.78.0.11:9002"}},
      // The port goes to the next line whole; the address stays whole.
      {"10.78.0.11:9002", 98, {"10.78.0.11:", "9002"}},
      {"10.78.0.11:9002", 56, {"10.78.0.", "11:9002"}},
      {"2001:db8:85a3::8a2e:370:7334:443", 140, {"2001:db8:85a3::8a2e:", "370:7334:443"}},
      {"2001:db8:85a3::8a2e:370:7334:443", 70, {"2001:db8:", "85a3::", "8a2e:370:", "7334:443"}},
      // No place to break: whole characters, one at least.
      {"abcdefgh", 21, {"abc", "def", "gh"}},
      {"ab", 3, {"a", "b"}},
      {"", 50, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto lines = wholeLines(QString::fromLatin1(c.text), c.maxWidth, width);
    EXPECT_EQ(lines, c.lines);
    QString joined;
    for (const QString& l : lines) joined += l;
    // Joined again, the lines give the text back: breaking neither drops a character nor adds a
    // hyphen or blank.
    EXPECT_EQ(joined, QString::fromLatin1(c.text));
  }
  // A character outside the basic plane is never split.
  const QString wide = QString::fromUtf8(
      "a\xF0\x9F\x98\x80"
      "b");
  // Measures by code point, so the emoji is as wide as a letter although it takes two QChars.
  // Breaking between those two would leave halves that are no characters.
  const auto lines = wholeLines(wide, 7, [](const QString& s) { return 7 * static_cast<int>(s.toUcs4().size()); });
  EXPECT_EQ(lines, (std::vector<QString>{"a", QString::fromUtf8("\xF0\x9F\x98\x80"), "b"}));
}

// The buckets are chosen by timestamp, so the other fields keep their defaults.
NetworkFlow at(Timestamp t) {
  NetworkFlow f;
  f.timestamp = t;
  return f;
}

TEST(ApplicationActivity, BucketsByMinuteInsideTheWindow) {
  // A fixed time, 10:30:17, keeps the test independent of the clock.
  const Timestamp now =
      Timestamp(std::chrono::sys_days(std::chrono::year(2026) / 3 / 4).time_since_epoch()) + 10h + 30min + 17s;
  const Timestamp start = activityWindowStart(now);
  // The window begins on a whole minute: 10:30:17 loses its 17 seconds, then 29 minutes, giving
  // 10:01:00. With the running minute that makes 30 buckets.
  EXPECT_EQ(start, now - 17s - 29min);

  // The start itself and 59 seconds later fall into bucket 0, and now into bucket 29. One
  // millisecond before the start and 10:31:00 lie just outside at either end.
  std::vector<NetworkFlow> flows{at(start), at(start - 1ms), at(now), at(start + 30min), at(start + 59s)};
  for (int i = 0; i < 8; ++i) flows.push_back(at(start + 5min + 3s));
  const auto buckets = activityBuckets(flows, now);
  ASSERT_EQ(buckets.size(), 30u);
  EXPECT_EQ(buckets[0].eventCount, 2);
  EXPECT_EQ(buckets[5].eventCount, 8);
  EXPECT_EQ(buckets[29].eventCount, 1);
  int total = 0;
  for (const auto& b : buckets) total += b.eventCount;
  EXPECT_EQ(total, 11);  // the one before the window and the one after the current minute are left out
  EXPECT_EQ(buckets[29].minute, start + 29min);
}

TEST(ApplicationActivity, BarsAndAxis) {
  std::vector<ApplicationActivityBucket> buckets(30);
  // The peak is at least 1, even without buckets, so a height can be divided by it.
  EXPECT_EQ(peakCount(buckets), 1);
  EXPECT_EQ(peakCount({}), 1);
  buckets[3].eventCount = 10;
  buckets[4].eventCount = 1;
  const int peak = peakCount(buckets);
  // The tallest bar is 110 high and others scale with it: 1 of 10 gives 11. A minute without
  // events still gets 2, not 0.
  EXPECT_DOUBLE_EQ(barHeight(10, peak), 110);
  EXPECT_DOUBLE_EQ(barHeight(1, peak), 11);
  EXPECT_DOUBLE_EQ(barHeight(0, peak), 2);

  const Timestamp first{};
  for (int i = 0; i < 30; ++i) buckets[static_cast<std::size_t>(i)].minute = first + std::chrono::minutes(i);
  const auto dates = axisDates(buckets);
  ASSERT_EQ(dates.size(), 4u);
  // Four marks divide the 29 minutes from first to last bucket into three equal steps of 9 min 40
  // s, so the inner marks need not fall on a bucket's minute.
  EXPECT_EQ(dates[1], first + 9min + 40s);
  EXPECT_EQ(dates[3], first + 29min);
  // Without buckets there is no first or last minute to span, so there are no marks.
  EXPECT_TRUE(axisDates({}).empty());
}

TEST(ApplicationNameText, BundleElseItsPackageElseNone) {
  ApplicationIdentity app;
  app.signingIdentifier = "curl";
  app.signingStatus = SigningStatus::trusted;
  EXPECT_EQ(applicationNameText(app), "curl") << "a package's program is known by its package";
  app.signingStatus = SigningStatus::invalid;
  EXPECT_EQ(applicationNameText(app), "curl") << "changed since installed, still that package's file";
  // The signing identifier is still "curl" but no longer counts once the status is unsigned.
  app.signingStatus = SigningStatus::unsigned_;
  EXPECT_EQ(applicationNameText(app), "未识别软件包或桌面项名称");
  // A bundle identifier goes first, whatever the signing fields hold.
  app.bundleIdentifier = "org.mozilla.firefox";
  EXPECT_EQ(applicationNameText(app), "org.mozilla.firefox");
}

}  // namespace
}  // namespace nolt_app::ui
