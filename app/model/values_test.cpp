// Identity keys, equality and hashing of the model's value types.

#include <gtest/gtest.h>

#include <unordered_set>

#include "app/model/archive_names.h"

#include "app/model/application_identity.h"
#include "app/model/application_risk_standing.h"
#include "app/model/decisions.h"
#include "app/model/file_activity.h"
#include "app/model/network_flow.h"
#include "app/model/security_finding.h"
#include "app/model/shared_identity.h"
#include "app/model/storage_status.h"
#include "app/model/ui_language.h"
#include "app/model/uuid_text.h"

namespace nolt_app {
namespace {

// The optional is dereferenced unchecked, so callers must pass a valid 36-character hyphenated
// text.
nolt_shared::Uuid uuid(std::string_view text) { return *parseUuidText(text); }

// Fields are filled from the weakest key to the strongest, and each one takes over from the last:
// name with process number, then executable path, bundle identifier and stable identifier. The
// process number counts only in the weakest form, where a missing one is written as 0.
TEST(ApplicationIdentity, KeyNamesTheApplicationNotTheRun) {
  ApplicationIdentity curl;
  curl.name = "curl";
  curl.processID = 4242;
  EXPECT_EQ(curl.id(), "curl-4242");
  curl.processID.reset();
  EXPECT_EQ(curl.id(), "curl-0");
  curl.executablePath = "/usr/bin/curl";
  EXPECT_EQ(curl.id(), "/usr/bin/curl");
  curl.bundleIdentifier = "org.curl";
  EXPECT_EQ(curl.id(), "org.curl");
  curl.stableID = "";
  EXPECT_EQ(curl.id(), "") << "a present stable identifier is used even when empty";

  // Equality covers the whole value while the key does not, so two runs of one program are unequal
  // yet share a key.
  ApplicationIdentity other = curl;
  other.attribution = AttributionQuality::exact;
  other.processID = 7;
  EXPECT_NE(other, curl);
  EXPECT_EQ(other.id(), curl.id());
}

// A number with no enumerator must pass through copying, equality and hashing unchanged. Folding
// unknown kinds into one value would make 77 and 78 compare equal.
TEST(ApplicationIdentity, UnknownSignatureKindSurvivesAndComparesByNumber) {
  ApplicationIdentity a;
  a.signatureKind = static_cast<SignatureKind>(77);
  const ApplicationIdentity copy = a;
  EXPECT_EQ(static_cast<int>(copy.signatureKind), 77);
  EXPECT_EQ(copy, a);
  EXPECT_EQ(hashValue(copy), hashValue(a));
  ApplicationIdentity b = a;
  b.signatureKind = static_cast<SignatureKind>(78);
  EXPECT_NE(a, b);
}

// Texts that differ from the stored form only in case, such as "Trusted", "High" or "TCP", give no
// value rather than a nearest match.
TEST(TextForms, ConvertByExactCaseSensitiveMatch) {
  EXPECT_EQ(signingStatusFromText("trusted"), SigningStatus::trusted);
  EXPECT_EQ(signingStatusFromText("Trusted"), std::nullopt);
  EXPECT_EQ(toText(SigningStatus::unsigned_), "unsigned");
  EXPECT_EQ(allSigningStatuses().size(), 4u);
  EXPECT_EQ(attributionQualityFromText("partial"), AttributionQuality::partial);
  EXPECT_EQ(riskLevelFromText("High"), std::nullopt);
  EXPECT_EQ(riskLevelFromText("critical"), RiskLevel::critical);
  EXPECT_EQ(connectionStateFromText("established"), ConnectionState::established);
  EXPECT_EQ(transportProtocolFromText("TCP"), std::nullopt);
  EXPECT_EQ(flowDirectionFromText("inbound"), FlowDirection::inbound);
  EXPECT_EQ(fileOperationFromText("Modified"), std::nullopt);
  EXPECT_EQ(fileOperationFromText("modified"), FileOperation::modified);
  const auto& ops = allFileOperations();
  // ASSERT stops the test on a wrong size, because the next check indexes the sixth element.
  ASSERT_EQ(ops.size(), 7u);
  EXPECT_EQ(ops[5], FileOperation::modified) << "the model puts modified before executed";
  // Each operation must survive the trip to text and back, which catches a text form missing from
  // either direction.
  for (auto op : ops) EXPECT_EQ(fileOperationFromText(toText(op)), op);
  EXPECT_EQ(allRiskLevels(),
            (std::vector<RiskLevel>{RiskLevel::low, RiskLevel::medium, RiskLevel::high, RiskLevel::critical}));
  EXPECT_EQ(allConnectionStates().back(), ConnectionState::failed);
  EXPECT_EQ(allTransportProtocols().size(), 2u);
  EXPECT_EQ(allFlowDirections().front(), FlowDirection::outbound);
}

TEST(RiskLevel, OrdersBySeverity) {
  EXPECT_GT(RiskLevel::high, RiskLevel::medium);
  EXPECT_GE(RiskLevel::critical, RiskLevel::critical);
  EXPECT_LT(RiskLevel::low, RiskLevel::critical);
  // Checks that the order is strict: a level is not less than itself, as sorting algorithms
  // require.
  EXPECT_FALSE(RiskLevel::low < RiskLevel::low);
}

// The key is the host and port; once a domain is known it replaces the address, so the key of the
// same destination changes.
TEST(Destination, KeyAndLocationSummary) {
  Destination d;
  d.ipAddress = "192.0.2.7";
  d.port = 443;
  EXPECT_EQ(d.id(), "192.0.2.7:443");
  d.domain = "example.net";
  EXPECT_EQ(d.id(), "example.net:443");

  struct Case {
    const char* name;
    IPGeolocation geo;
    std::optional<std::string> expected;
  };
  // Builds a record from optional parts, where {} means absent and "" means present but empty. The
  // cases below rely on that difference.
  auto geo = [](std::optional<std::string> country, std::optional<std::string> region, std::optional<std::string> city,
                std::optional<std::string> as, std::optional<std::string> org) {
    IPGeolocation g;
    g.ipAddress = "192.0.2.7";
    g.countryName = country;
    g.region = region;
    g.city = city;
    g.autonomousSystemNumber = as;
    g.organization = org;
    g.source = "DB-IP";
    return g;
  };
  // Parts are joined from country down to organization, and a repeated neighbour is written once:
  // X, Y, Y becomes "X · Y". A lone empty country yields no summary at all instead of an empty
  // text.
  const Case cases[] = {
      {"full", geo("Germany", "Hesse", "Frankfurt am Main", "AS64500", "Example Hosting"),
       "Germany · Hesse · Frankfurt am Main · AS64500 · Example Hosting"},
      {"city state once", geo("Singapore", "Singapore", "Singapore", {}, {}), "Singapore"},
      {"city named like region", geo("X", "Y", "Y", {}, {}), "X · Y"},
      {"organization alone", geo({}, {}, {}, {}, "Example Hosting"), "Example Hosting"},
      {"empty country only", geo("", {}, {}, {}, {}), std::nullopt},
      {"nothing", geo({}, {}, {}, {}, {}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    d.geolocation = c.geo;
    EXPECT_EQ(d.locationSummary(), c.expected);
  }
  // The place summary on its own must also treat an empty country as nothing to show.
  EXPECT_EQ(geo("", {}, {}, {}, {}).placeSummary(), std::nullopt);
  d.geolocation.reset();
  EXPECT_EQ(d.locationSummary(), std::nullopt);
}

TEST(IPGeolocation, JsonRecordRoundTripsAndRefusesBadRecords) {
  IPGeolocation g;
  g.ipAddress = "192.0.2.7";
  g.city = "Frankfurt am Main";
  g.latitude = 50.1;
  // Negative zero equals positive zero, so the comparison after the round trip holds whichever
  // sign the JSON keeps.
  g.longitude = -0.0;
  g.source = "DB-IP";
  const std::string json = g.toJson();
  // The search covers the whole JSON text, so no value set above may contain "region" or "null".
  EXPECT_EQ(json.find("region"), std::string::npos) << "absent fields are left out: " << json;
  EXPECT_EQ(json.find("null"), std::string::npos);
  const auto back = IPGeolocation::fromJson(json);
  // ASSERT is needed here: the next line dereferences the result, which holds a record only on
  // success.
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, g);

  struct Case {
    const char* name;
    const char* json;
    bool ok;
  };
  // Address and source are the required fields. Unknown keys are ignored, but a known key with a
  // value of the wrong type refuses the whole record, even when that field is optional.
  const Case cases[] = {
      {"minimal", R"({"ipAddress":"1.2.3.4","source":"s"})", true},
      {"extra key", R"({"ipAddress":"1.2.3.4","source":"s","extra":[1]})", true},
      {"no source", R"({"ipAddress":"1.2.3.4"})", false},
      {"no address", R"({"source":"s"})", false},
      {"number as text key", R"({"ipAddress":"1.2.3.4","source":"s","city":5})", false},
      {"text as number key", R"({"ipAddress":"1.2.3.4","source":"s","latitude":"5"})", false},
      {"not an object", R"(["ipAddress"])", false},
      {"not json", "ipAddress", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IPGeolocation::fromJson(c.json).ok(), c.ok);
  }
}

// Starts from two equal flows and changes one field at a time, so each inequality can come only
// from that field.
TEST(NetworkFlow, EveryFieldTakesPartInEqualityAndHash) {
  NetworkFlow a;
  a.id = uuid("7B0E8E5A-1C1D-4C3B-9B39-2D5A6C8E0F11");
  a.destination.ipAddress = "192.0.2.7";
  NetworkFlow b = a;
  EXPECT_EQ(a, b);
  EXPECT_EQ(hashValue(a), hashValue(b));
  b.observationEventKind = FlowEventKind::closed;
  EXPECT_NE(a, b);
  NetworkFlow c = a;
  // An empty optional and one holding a default value must differ in hash too; hashValue mixes in
  // the presence before the value.
  c.destinationContext = DestinationContext{};
  EXPECT_NE(a, c) << "an absent context differs from an empty one";
  EXPECT_NE(hashValue(a), hashValue(c));
}

// Covers the copy-on-write holder: copies share one identity until edit is called, and comparison
// looks at the value and not at which object is shared.
TEST(SharedIdentity, ComparesAndHashesByValueAndEditsOnlyItsOwnCopy) {
  const SharedIdentity none;
  EXPECT_TRUE(SharedIdentity().sharesWith(none)) << "every empty identity is the same one";
  EXPECT_EQ(*none, ApplicationIdentity{});

  ApplicationIdentity tool;
  tool.name = "tool";
  tool.processID = 42;
  const SharedIdentity original = tool;
  SharedIdentity copy = original;
  EXPECT_TRUE(copy.sharesWith(original));
  // Built separately from the same value, so it shares nothing with the original but must still be
  // equal and hash alike.
  const SharedIdentity separate = tool;
  EXPECT_FALSE(separate.sharesWith(original));
  EXPECT_EQ(separate, original);
  EXPECT_EQ(hashValue(separate), hashValue(original));
  // The holder hashes exactly like the bare identity, so hashing looks through it to the value.
  EXPECT_EQ(hashValue(original), hashValue(tool));

  // Two holders share the identity at this point, so edit must detach the copy before the write.
  copy.edit().processID = 43;
  EXPECT_FALSE(copy.sharesWith(original));
  EXPECT_EQ(original->processID, 42) << "the other holder keeps what it saw";
  EXPECT_NE(copy, original);
  EXPECT_NE(hashValue(copy), hashValue(original));
  // The address is taken after the first edit, when the copy is the sole holder. A second edit
  // must then keep the same object; another copy would move it.
  const ApplicationIdentity* own = &*copy;
  copy.edit().name = "renamed";
  EXPECT_EQ(&*copy, own) << "an identity no one else holds is changed in place";

  // Default holders all share one empty identity, so an edit that wrote in place here would show
  // up in none and in every later default.
  SharedIdentity fromEmpty;
  fromEmpty.edit().name = "changed";
  EXPECT_EQ(none->name, "") << "editing a default never changes the shared empty identity";
  EXPECT_EQ(SharedIdentity()->name, "");

  SharedIdentity moved = tool;
  // The move must leave the source readable as the empty identity, not as a null holder that would
  // fail on dereference.
  const SharedIdentity taken = std::move(moved);
  EXPECT_EQ(taken->name, "tool");
  EXPECT_EQ(*moved, ApplicationIdentity{}) << "a moved-from holder reads as the empty identity";  // NOLINT
}

// Copying a flow copies the holder and not the identity. Editing through one copy must therefore
// leave the other flow's name as it was.
TEST(NetworkFlow, CopiesShareTheProgramsIdentity) {
  NetworkFlow a;
  ApplicationIdentity app;
  app.name = "tool";
  a.application = app;
  NetworkFlow b = a;
  EXPECT_TRUE(b.application.sharesWith(a.application));
  b.application.edit().name = "other";
  EXPECT_NE(a, b);
  EXPECT_EQ(a.application->name, "tool");
}

// The identifier names the finding across updates, while equality also sees the changed count, so
// a new count reads as a change to the same finding.
TEST(SecurityFinding, SharesKeyButNotEquality) {
  SecurityFinding a;
  a.id = "F-1";
  a.connectionCount = 2;
  SecurityFinding b = a;
  b.connectionCount = 3;
  EXPECT_NE(a, b);
  EXPECT_EQ(a.id, b.id);
}

TEST(DetectionRule, RelevantMissingCapabilities) {
  using List = std::vector<std::string>;
  struct Case {
    List missing;
    std::optional<List> expected;
  };
  // "process_events" is dropped from the list. When nothing is left after dropping, the result is
  // no value, but an input that was empty from the start gives an empty list; the two outcomes
  // must stay distinct. The remaining names keep their order.
  const Case cases[] = {
      {{"process_events"}, std::nullopt},
      {{"process_events", "file_events"}, List{"file_events"}},
      {{"process_events", "process_events"}, std::nullopt},
      {{}, List{}},
      {{"file_events", "process_events", "host_inventory"}, List{"file_events", "host_inventory"}},
  };
  for (const auto& c : cases) EXPECT_EQ(DetectionRule::relevantMissingCapabilities(c.missing), c.expected);

  // The skipped state compares its list in order, so the same names in another order make a
  // different state.
  const DetectionRule::State x = DetectionRule::Skipped{{"a", "b"}};
  const DetectionRule::State y = DetectionRule::Skipped{{"b", "a"}};
  EXPECT_NE(x, y);
  EXPECT_NE(x, DetectionRule::State{DetectionRule::Active{}});
}

TEST(TrustSubject, SignerDescriptionInBothLanguages) {
  struct Case {
    const char* signer;
    const char* chinese;
    const char* english;
  };
  // The text after "team_signed:" is the source shown, replaced by the archive name when the
  // lookup knows it and kept even when empty. Matching is case-sensitive, so "Platform" falls to
  // the unknown wording along with unrecognised forms such as "publisher_signed:Example".
  const Case cases[] = {
      {"team_signed:T", "软件包（来源：T）", "Package (from T)"},
      {"team_signed:DA6TWPAD7P", "软件包（来源：Debian）", "Package (from Debian)"},
      {"team_signed:", "软件包（来源：）", "Package (from )"},
      {"platform", "发行版的系统程序（来自软件包）", "Distribution system program (from a package)"},
      {"ad_hoc", "软件包（来源未知）", "Package (origin unknown)"},
      {"signed", "软件包（来源未知）", "Package (origin unknown)"},
      {"unsigned", "不属于任何软件包", "Not from a package"},
      {"invalid", "软件包状态未知", "Package status unknown"},
      {"unknown", "软件包状态未知", "Package status unknown"},
      {"publisher_signed:Example", "软件包状态未知", "Package status unknown"},
      {"Platform", "软件包状态未知", "Package status unknown"},
  };
  // The package database names the archive behind a team; a team it does not
  // know is shown as it is.
  setArchiveNameLookup([](std::string_view team) -> std::optional<std::string> {
    if (team == "DA6TWPAD7P") return "Debian";
    return std::nullopt;
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signer);
    // The language is set before each call because the description is worded at the time of the
    // call, not stored in both languages.
    setCurrentUILanguage(UILanguage::simplifiedChinese);
    EXPECT_EQ(TrustSubject::signerDescription(c.signer), c.chinese);
    setCurrentUILanguage(UILanguage::english);
    EXPECT_EQ(TrustSubject::signerDescription(c.signer), c.english);
  }
  // The lookup and the language are process-wide and this test has no fixture to restore them, so
  // both are reset here for later tests.
  setArchiveNameLookup({});
  setCurrentUILanguage(UILanguage::simplifiedChinese);
}

// A rule's key starts with its rule identifier, but a binary approval's starts with "binary"
// instead, so the two kinds do not collide for one program and signer.
TEST(Decisions, KeysAndOrderFreeReportEquality) {
  TrustedBehavior rule;
  rule.ruleID = "NET-1";
  rule.subject = {"/usr/bin/curl", "team_signed:T"};
  EXPECT_EQ(rule.id(), "NET-1|team_signed:T|/usr/bin/curl");
  TrustedBehavior binary = rule;
  // Setting a 32-byte digest is enough to turn the rule into a binary approval, although its rule
  // identifier is still set.
  binary.binaryDigest = std::string(32, '\x01');
  EXPECT_TRUE(binary.isBinaryApproval());
  EXPECT_EQ(binary.id(), "binary|team_signed:T|/usr/bin/curl");
  TrustedBehavior other = binary;
  other.binaryDigest = std::string(32, '\x02');
  // The digest is not part of the key, so approvals of two builds of one program share it.
  EXPECT_EQ(other.id(), binary.id());

  BlockedProgram p1{"/usr/bin/curl", BlockedProgram::Source::manual, {}, {}, {}, false};
  BlockedProgram p2 = p1;
  // Suspending the pin changes equality but not the key, so the entry can be updated in place
  // under the same key.
  p2.pinSuspended = true;
  EXPECT_NE(p1, p2);
  EXPECT_EQ(p1.id(), p2.id());
  EXPECT_TRUE(BlockScope{}.isEmpty());
  BlockScope pinned;
  pinned.sha256 = std::string(32, 'a');
  EXPECT_FALSE(pinned.isEmpty());

  BlockedFlowReport r1, r2;
  // Both reports receive the same 50 entries, inserted in opposite orders. A hash that depended on
  // the order of iteration could give different results for these equal reports.
  for (int i = 0; i < 50; ++i) r1.programs["/p" + std::to_string(i)] = {static_cast<std::uint64_t>(i), {}};
  for (int i = 49; i >= 0; --i) r2.programs["/p" + std::to_string(i)] = {static_cast<std::uint64_t>(i), {}};
  EXPECT_EQ(r1, r2);
  EXPECT_EQ(hashValue(r1), hashValue(r2));
}

TEST(FileNetworkCorrelation, KeyJoinsUpperCaseIdentifiers) {
  FileNetworkCorrelation c;
  // The lower-case input shows that the key is written in upper case whatever case was read. With
  // no file activities the separator still ends the key.
  c.flowID = uuid("7b0e8e5a-1c1d-4c3b-9b39-2d5a6c8e0f11");
  EXPECT_EQ(c.id(), "7B0E8E5A-1C1D-4C3B-9B39-2D5A6C8E0F11|");
  const auto e1 = uuid("00000000-0000-4000-8000-000000000001");
  const auto e2 = uuid("00000000-0000-4000-8000-0000000000AB");
  c.fileActivityIDs = {e1, e2};
  // One flow identifier, "|", and two activity identifiers joined by a comma: 36 + 1 + 36 + 1 + 36
  // = 110 characters.
  EXPECT_EQ(c.id().size(), 36u + 1 + 36 + 1 + 36);
  EXPECT_EQ(c.id(),
            "7B0E8E5A-1C1D-4C3B-9B39-2D5A6C8E0F11|00000000-0000-4000-8000-000000000001,"
            "00000000-0000-4000-8000-0000000000AB");
  FileNetworkCorrelation swapped = c;
  // The list is ordered for both key and equality, so swapping the activities makes a different
  // correlation.
  swapped.fileActivityIDs = {e2, e1};
  EXPECT_NE(swapped.id(), c.id());
  EXPECT_NE(swapped, c);

  // The two zeros differ in their bits but compare equal, so their hashes must agree or a hashed
  // container could hold both.
  FileNetworkCorrelation pos = c, neg = c;
  pos.confidence = 0.0;
  neg.confidence = -0.0;
  EXPECT_EQ(pos, neg);
  EXPECT_EQ(hashValue(pos), hashValue(neg));
}

TEST(UuidText, ReadsOnlyTheHyphenatedForm) {
  EXPECT_TRUE(parseUuidText("7b0e8e5a-1c1d-4c3b-9b39-2d5a6c8e0f11"));
  EXPECT_TRUE(parseUuidText("7B0E8E5A-1C1D-4C3B-9B39-2D5A6C8E0F11"));
  // The first three forms have 38, 45 and 32 characters and fail on length. The fourth has the
  // right 36 and is refused by the parser for its final "g".
  for (const char* text : {"{7b0e8e5a-1c1d-4c3b-9b39-2d5a6c8e0f11}", "urn:uuid:7b0e8e5a-1c1d-4c3b-9b39-2d5a6c8e0f11",
                           "7b0e8e5a1c1d4c3b9b392d5a6c8e0f11", "7b0e8e5a-1c1d-4c3b-9b39-2d5a6c8e0f1g", ""})
    EXPECT_FALSE(parseUuidText(text)) << text;
}

TEST(FileActivity, AbsentSizeDiffersFromZeroAndTitleIsLookedUp) {
  FileActivity a, b;
  // A known size of zero is information; an absent size means it is not known, so the two must not
  // compare equal.
  b.fileSize = 0;
  EXPECT_NE(a, b);
  // The title is looked up on each call, so it follows a change of language. Chinese is set last,
  // which also restores the default.
  setCurrentUILanguage(UILanguage::english);
  EXPECT_EQ(title(FileOperation::modified), "Modified on close");
  setCurrentUILanguage(UILanguage::simplifiedChinese);
  EXPECT_EQ(title(FileOperation::modified), "关闭时已修改");
}

TEST(FileActivity, ProcessVersionIsTheLastNumberedPart) {
  // Parts are split at colons and an empty last part is skipped, so "4242:7:" gives 7. The part
  // must be a number from end to end: "12x", a leading space and a value beyond 64 bits all give
  // 0, while a minus sign is accepted.
  const std::pair<const char*, std::int64_t> cases[] = {
      {"pid:4242:7", 7}, {"4242:7:", 7}, {"7", 7},       {"", 0},       {":::", 0},
      {"a:b", 0},        {"pid:12x", 0}, {"pid:-3", -3}, {"pid: 3", 0}, {"pid:99999999999999999999", 0},
  };
  for (const auto& [id, version] : cases) EXPECT_EQ(FileActivity::processVersionFrom(id), version) << id;
}

TEST(StorageValues, VersionStringsAndEmptyDiagnostics) {
  // A zero patch number is left out, but the minor number is always written: 14, 5, 0 gives "14.5"
  // and 26, 0, 0 gives "26.0".
  EXPECT_EQ(Device::versionString(14, 5, 0), "14.5");
  EXPECT_EQ(Device::versionString(15, 0, 1), "15.0.1");
  EXPECT_EQ(Device::versionString(26, 0, 0), "26.0");
  EXPECT_EQ(Device::versionString(0, 0, 0), "0.0");
  IngestDiagnostics built;
  built.rejectedObservations = 0;
  built.rejections = {};
  EXPECT_EQ(IngestDiagnostics::empty(), built);
  StorageStatus s1, s2;
  // A default Timestamp is the clock's epoch, a real point in time, so it must differ from no
  // eviction at all in both equality and hash.
  s2.lastEvictionAt = Timestamp{};
  EXPECT_NE(s1, s2);
  EXPECT_NE(hashValue(s1), hashValue(s2));
}

// Acknowledged ranks below even low severity, so the greatest standing of a mixed group is its
// worst open severity.
TEST(ApplicationRiskStanding, OrdersAcknowledgedBelowEverySeverity) {
  std::vector<RiskStanding> standings{RiskStanding::severity(RiskLevel::high), RiskStanding::acknowledged(),
                                      RiskStanding::severity(RiskLevel::low)};
  std::sort(standings.begin(), standings.end());
  EXPECT_EQ(standings, (std::vector<RiskStanding>{RiskStanding::acknowledged(), RiskStanding::severity(RiskLevel::low),
                                                  RiskStanding::severity(RiskLevel::high)}));
  // Two acknowledged standings are equal and neither is less than the other, which std::sort needs
  // to order them consistently.
  EXPECT_FALSE(RiskStanding::acknowledged() < RiskStanding::acknowledged());
  EXPECT_EQ(RiskStanding::acknowledged(), RiskStanding::acknowledged());
  EXPECT_NE(RiskStanding::acknowledged(), RiskStanding::severity(RiskLevel::low));
  const std::vector<RiskStanding> allAcknowledged(3, RiskStanding::acknowledged());
  // When everything is acknowledged the maximum is acknowledged as well. The list must not be
  // empty, as the result of max_element is dereferenced.
  EXPECT_EQ(*std::max_element(allAcknowledged.begin(), allAcknowledged.end()), RiskStanding::acknowledged());
  std::unordered_set<RiskStanding, ValueHash> set(standings.begin(), standings.end());
  // This value is already in the set, so the size stays at 3. That holds only if equal standings
  // hash alike through ValueHash.
  set.insert(RiskStanding::severity(RiskLevel::low));
  EXPECT_EQ(set.size(), 3u);
}

}  // namespace
}  // namespace nolt_app
