/*
 * Checks how a security case is turned into a payload in which local names become numbered
 * placeholders, and how those placeholders are turned back into names. Small builders make flows,
 * findings and evidence items. The first tests drive the pieces directly: placeholder numbering,
 * the local map, value classes and entity building. The later ones send a whole CaseInput through
 * prepare() and read the resulting payload, local map and encoded text. Numbering depends on the
 * order of calls on one Pseudonymizer, so inside a test the statements can't be reordered or
 * removed without changing the expected numbers further down.
 */
#include "core/ai/pseudonymizer.h"

#include <gtest/gtest.h>

#include "core/ai/test_support.h"
#include "core/ai/validate.h"

namespace nolt_ai::pseudonymizer {
namespace {

using nolt_ai::testing::test_catalog;
using nolt_catalog::AlwaysMask;
using nolt_schema::domain::ApplicationIdentity;
using nolt_schema::domain::Destination;
using nolt_schema::domain::FindingEvidence;
using nolt_schema::domain::NetworkFlow;
using nolt_schema::domain::SecurityFinding;
using nolt_schema::domain::SignatureKind;
using nolt_schema::domain::SigningStatus;
using nolt_shared::IpAddress;
using wire::Attribute;
using wire::EntityKind;

// Holds no words, so nothing is masked. It lives at namespace scope because prepare() binds its
// default reference argument to it.
const AlwaysMask kNoMask;

// The explicit std::string matters: where bool and std::string overloads compete, a bare literal
// converts to bool, and the comparison would then be against true instead of the text.
Attribute text(const char* s) { return Attribute(std::string(s)); }

// Writes the low 16 bits of the index into the last two bytes, so ids are distinct for 0 to 65535.
// The same index gives the same id again, which is how a finding's related_flow_ids are matched to
// flows built elsewhere in a test.
nolt_shared::Uuid flow_id(int i) {
  std::array<std::uint8_t, 16> b{};
  b[15] = static_cast<std::uint8_t>(i);
  b[14] = static_cast<std::uint8_t>(i >> 8);
  return nolt_shared::Uuid(b);
}

// A signed, trusted app that the test catalog recognizes, so its name and identifiers may stay
// readable. Tests that need a private app copy it and change one field. Its stable_id is the
// application_id that finding() uses.
ApplicationIdentity slack() {
  ApplicationIdentity id;
  id.stable_id = "slack-1";
  id.display_name = "Slack";
  id.bundle_id = "com.tinyspeck.slackmacgap";
  id.team_identifier = "BQR82RBBHL";
  id.signing_identifier = "com.tinyspeck.slackmacgap";
  id.executable_path = "/Applications/Slack.app/Contents/MacOS/Slack";
  id.signing_status = SigningStatus::trusted;
  id.signature_kind = SignatureKind::developer_id;
  return id;
}

// Each flow has the same app and address unless a test changes them, so forty flows add many
// events but few entities and reach the event limit well before the limit of 64 entities.
NetworkFlow flow(int i, std::int64_t first_seen = 1000000) {
  NetworkFlow f;
  f.id = flow_id(i);
  f.first_seen_unix_ms = first_seen;
  f.last_seen_unix_ms = first_seen;
  f.application = slack();
  f.destination.ip_address = IpAddress::v4({1, 1, 1, 1});
  f.destination.port = 443;
  f.bytes_sent = 1000;
  return f;
}

// All findings share the id "f", and the default detection time equals the default first_seen of
// flow(), so by default both sit at second 0 of the case.
SecurityFinding finding(std::string rule, std::int64_t detected = 1000000) {
  SecurityFinding f;
  f.id = "f";
  f.rule_id = std::move(rule);
  f.detected_at_unix_ms = detected;
  f.application_id = "slack-1";
  return f;
}

// The default source matters: the launch item patterns ignore items from another source, as the
// last row of EvidencePatterns shows by passing "network".
FindingEvidence item(std::string key, std::string value, std::string source = "host_inventory") {
  return FindingEvidence{std::move(key), std::move(value), nolt_schema::domain::EvidenceQuality::exact,
                         std::move(source)};
}

FindingEvidence item_of(std::string key, std::string value) { return item(std::move(key), std::move(value)); }

// Builds a fresh Pseudonymizer for each call, so placeholders and entity ids start again at 1 for
// each case and nothing carries over between two calls in one test.
nolt_shared::Result<PreparedCase, AnalysisError> prepare(const CaseInput& input, const AlwaysMask& mask = kNoMask) {
  return Pseudonymizer::prepare(Pseudonymizer(test_catalog(), mask), input);
}

// The result refers into the given case, which must outlive it. A missing id is recorded as a
// non-fatal failure, since ASSERT macros can't be used in a function that returns a value. The
// first entity is then returned to let the test go on, so the payload needs at least one entity.
const wire::Entity& entity_of(const PreparedCase& c, std::string_view id) {
  for (const auto& e : c.payload.entities) {
    if (e.id == id) return e;
  }
  ADD_FAILURE() << "no entity " << id;
  return c.payload.entities.front();
}

TEST(Placeholders, NumberPerKindAndRepeatPerValue) {
  Pseudonymizer p(test_catalog(), kNoMask);
  // The counter belongs to the prefix and the lookup to the prefix and value together. The second
  // "src" under DIR gives <DIR_1> again, "src" under FILE starts its own count, and an empty value
  // is a value like others, taking <DIR_3>.
  EXPECT_EQ(p.alias("DIR", "src"), "<DIR_1>");
  EXPECT_EQ(p.alias("DIR", "src"), "<DIR_1>");
  EXPECT_EQ(p.alias("FILE", "src"), "<FILE_1>");
  EXPECT_EQ(p.alias("DIR", "lib"), "<DIR_2>");
  EXPECT_EQ(p.alias("DIR", ""), "<DIR_3>");
  EXPECT_EQ(*p.local_map().find("<DIR_2>"), "lib");

  // Entity ids run in one sequence over all kinds, while label numbers run per prefix. The private
  // address class selects the prefix LAN_IP, so n3 and n4 are both number 1 of their own prefix.
  EXPECT_EQ(*p.entity(EntityKind::app, "a", std::nullopt, {}), "n1");
  EXPECT_EQ(*p.entity(EntityKind::app, "b", std::nullopt, {}), "n2");
  EXPECT_EQ(*p.entity(EntityKind::ip, "10.0.0.1", std::nullopt, {{"address_class", text("private")}}), "n3");
  EXPECT_EQ(*p.entity(EntityKind::ip, "1.1.1.1", std::nullopt, {{"address_class", text("public")}}), "n4");
  // Entity placeholders never reuse a value placeholder of the same text.
  p.alias("TEAM", "T");
  // The alias above took <TEAM_1> for the text "T". The entity shares that counter but not the
  // stored value, so it becomes <TEAM_2>.
  EXPECT_EQ(*p.entity(EntityKind::team, "T", std::nullopt, {}), "n5");
  const auto& e = p.entities();
  EXPECT_EQ(e[0].label, "<APP_1>");
  EXPECT_EQ(e[1].label, "<APP_2>");
  EXPECT_EQ(e[2].label, "<LAN_IP_1>");
  EXPECT_EQ(e[3].label, "<IP_1>");
  EXPECT_EQ(e[4].label, "<TEAM_2>");
  EXPECT_EQ(*p.local_map().find("<APP_2>"), "b");
}

TEST(Placeholders, FirstEntityOfAKeyWinsAndLimitsHold) {
  Pseudonymizer p(test_catalog(), kNoMask);
  EXPECT_EQ(*p.entity(EntityKind::app, "k", std::string("Slack"), {{"hidden", true}}), "n1");
  // The key is already known for this kind, so the first id comes back and the new label and empty
  // attributes are dropped. The checks below still find "Slack" and its one attribute.
  EXPECT_EQ(*p.entity(EntityKind::app, "k", std::string("Other"), {}), "n1");
  EXPECT_EQ(p.entities()[0].label, "Slack");
  EXPECT_EQ(p.entities()[0].attrs.size(), 1u);
  // Kind is part of the lookup: the same key "k" under another kind makes a second entity.
  EXPECT_EQ(*p.entity(EntityKind::process, "k", std::nullopt, {}), "n2");
  // A readable label needs no way back, so nothing is stored for "Slack". The entity n2 carries a
  // placeholder, and its original is stored under that label.
  p.remember_original("n1", "secret");
  EXPECT_EQ(p.local_map().find("Slack"), nullptr);
  p.remember_original("n2", "readable");
  EXPECT_EQ(*p.local_map().find("<PROC_1>"), "readable");

  // The key limit of 16384 bytes is inclusive, and this accepted key becomes the third entity. One
  // byte more is refused.
  EXPECT_TRUE(p.entity(EntityKind::path, std::string(16384, 'k'), std::nullopt, {}));
  auto too_long = p.entity(EntityKind::path, std::string(16385, 'k'), std::nullopt, {});
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), AnalysisError::invalid_case());
  // Three entities exist, and 61 hosts bring the total to 64. Each of them succeeds, which also
  // shows that the refused long key took no slot. The next new key fails, but a known key still
  // returns its id when the table is full.
  for (int i = 4; i <= 64; ++i) ASSERT_TRUE(p.entity(EntityKind::host, std::to_string(i), std::nullopt, {}));
  EXPECT_EQ(p.entity(EntityKind::host, "65", std::nullopt, {}).error(), AnalysisError::invalid_case());
  EXPECT_EQ(*p.entity(EntityKind::app, "k", std::nullopt, {}), "n1");
}

TEST(LocalMap, RestoresKnownPlaceholdersOnly) {
  // The map holds one entry, so a placeholder with another number, in lower case or with a leading
  // zero has no match and stays as written.
  const LocalMap map(std::map<std::string, std::string>{{"<APP_1>", "Mail"}});
  struct Case {
    std::string in;
    std::string out;
  };
  // Brackets that don't form a known placeholder are plain text. In "<<APP_1>>" the inner one is
  // replaced and the outer pair stays, and in "<x <APP_1>" the stray opening bracket must not
  // swallow the real placeholder after it.
  const Case cases[] = {
      {"see <APP_1>.", "see Mail."},
      {"<<APP_1>>", "<Mail>"},
      {"<APP_9> <app_1> <APP_01> <APP_12345>", "<APP_9> <app_1> <APP_01> <APP_12345>"},
      {"a < b", "a < b"},
      {"", ""},
      {"<x <APP_1>", "<x Mail"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = map.restore_plain_text(c.in);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.out);
  }
}

TEST(LocalMap, BoundsTheRestoredTextAt4096Bytes) {
  const LocalMap map(std::map<std::string, std::string>{{"<APP_1>", "M"}});
  std::string late(3000, 'a');
  // The replaced span is 7 bytes, the length of the placeholder, so the text stays 3000 bytes
  // long. Restored, it has 3000 - 7 + 1 = 2994 bytes.
  late.replace(2500, 7, "<APP_1>");
  EXPECT_TRUE(map.restore_plain_text(late));
  std::string both = late;
  both.replace(1500, 7, "<APP_1>");
  auto r = map.restore_plain_text(both);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AnalysisError::invalid_response());
  // The limit is inclusive and holds for text without any placeholder too.
  EXPECT_TRUE(map.restore_plain_text(std::string(4096, 'a')));
  EXPECT_FALSE(map.restore_plain_text(std::string(4097, 'a')));
  // The input is short here, but the stored value makes the result 2 + 4095 = 4097 bytes. Checking
  // the input length alone would let it through.
  const LocalMap big(std::map<std::string, std::string>{{"<APP_1>", std::string(4095, 'v')}});
  EXPECT_FALSE(big.restore_plain_text("ab<APP_1>"));
}

TEST(ValueClasses, AddressClasses) {
  struct Case {
    const char* ip;
    const char* cls;
  };
  const Case cases[] = {
      {"100.63.255.255", "public"},   {"100.64.0.1", "unknown"}, {"172.32.0.1", "public"},
      {"172.16.0.1", "private"},      {"0.0.0.0", "unknown"},    {"127.0.0.1", "loopback"},
      {"169.254.1.1", "link_local"},  {"224.0.0.1", "unknown"},  {"203.0.113.9", "unknown"},
      {"::ffff:10.1.2.3", "private"}, {"fe80::1", "link_local"}, {"fec0::1", "unknown"},
      {"2001:db8::1", "unknown"},     {"2400::1", "public"},     {"::1", "loopback"},
      {"fd00::1", "private"},         {"2001:200::1", "public"}, {"2001:1ff::1", "unknown"},
      {"3fff::1", "unknown"},         {"3ff0::1", "public"},     {"2002::1", "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(address_class(IpAddress::parse(c.ip).value()), c.cls);
  }
}

TEST(ValueClasses, SigningClassesAndAsns) {
  // Status and kind are weighed together: an ad hoc kind outranks a trusted status, while an
  // unsigned status outranks the kind, even developer_id.
  EXPECT_EQ(signing_class(SigningStatus::trusted, SignatureKind::windows_authenticode), "valid");
  EXPECT_EQ(signing_class(SigningStatus::trusted, SignatureKind::ad_hoc), "adhoc");
  EXPECT_EQ(signing_class(SigningStatus::unsigned_, SignatureKind::developer_id), "unsigned");
  EXPECT_EQ(signing_class_of_text("ad_hoc"), "valid");
  // The team id after the colon doesn't reach the class. Matching is case-sensitive, so "Unsigned"
  // with a capital is unknown.
  EXPECT_EQ(signing_class_of_text("team_signed:ABCDE12345"), "valid");
  EXPECT_EQ(signing_class_of_text("invalid"), "invalid");
  EXPECT_EQ(signing_class_of_text("Unsigned"), "unknown");
  // Reserved numbers are refused, with samples at the edges: 131071 ends a reserved block and
  // 131072 is accepted, while 4200000000 starts the private 32-bit range and 4199999999 is still
  // accepted.
  for (std::uint64_t n : {0ull, 23456ull, 64496ull, 131071ull, 4200000000ull})
    EXPECT_FALSE(validate::asn_valid(n)) << n;
  for (std::uint64_t n : {1ull, 131072ull, 13335ull, 4199999999ull}) EXPECT_TRUE(validate::asn_valid(n)) << n;
}

TEST(ValueClasses, PathTemplates) {
  struct Case {
    const char* path;
    std::optional<std::string> tmpl;
  };
  // The home directory collapses to "~", well-known directory names stay, and other names become
  // DIR, or FILE for the last component. An .app suffix stays visible outside the placeholder.
  // Doubled and trailing slashes vanish. The root, a relative path and an empty one give no
  // template.
  const Case cases[] = {
      {"/Users/alice/Library/LaunchAgents/x.plist", "~/Library/LaunchAgents/<FILE_1>"},
      {"/Applications/Foo.app/Contents/MacOS/Foo", "/Applications/<DIR_1>.app/Contents/MacOS/<FILE_1>"},
      {"/Users/alice", "~"},
      {"~/x/y", "~/<DIR_1>/<FILE_1>"},
      {"//usr//bin/", "/usr/bin"},
      {"/", std::nullopt},
      {"relative/path", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // A new instance per row keeps the expected numbers at 1. Sharing one would make the second
    // row start at a higher FILE number.
    Pseudonymizer p(test_catalog(), kNoMask);
    EXPECT_EQ(p.path_template(c.path), c.tmpl);
  }
  std::string deep;
  // 33 components are one too many. Dropping the first 4 characters removes one "/usr" and leaves
  // 32, which is accepted.
  for (int i = 0; i < 33; ++i) deep += "/usr";
  Pseudonymizer p(test_catalog(), kNoMask);
  EXPECT_FALSE(p.path_template(deep));
  EXPECT_TRUE(p.path_template(deep.substr(4)));
  // The mask ignores case, so "library" hits "Library". A hit cancels the whole template instead
  // of replacing the one component.
  const AlwaysMask mask(std::set<std::string>{"library"});
  Pseudonymizer masked(test_catalog(), mask);
  EXPECT_FALSE(masked.path_template("/Users/alice/Library/x"));
}

TEST(ValueClasses, PathAttributes) {
  struct Case {
    const char* path;
    const char* cls;
    bool hidden;
    bool sensitive;
    const char* ext;
  };
  // A class applies to what lies below a directory, not to the directory itself: "/tmp/x" is temp
  // but "/tmp" is unknown. A name such as ".env" is hidden and has no extension, ".." doesn't
  // count as hidden, and of several extensions the last one counts, so "b.tar.json" gives json.
  const Case cases[] = {
      {"/tmp/x", "temp", false, false, "unknown"},
      {"/tmp", "unknown", false, false, "unknown"},
      {"/Applications/Foo.app", "user_writable", false, false, "app"},
      {"/Applications", "unknown", false, false, "unknown"},
      {"/Users/bob/.ssh/id_rsa", "user_writable", true, true, "unknown"},
      {"/home/bob/.env", "user_writable", true, true, "unknown"},
      {"/usr/lib/../x.py", "system", false, false, "py"},
      {"/var/folders/a/b.tar.json", "temp", false, false, "json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto a = path_attributes(c.path);
    EXPECT_EQ(a.at("path_class"), text(c.cls));
    EXPECT_EQ(a.at("hidden"), Attribute(c.hidden));
    EXPECT_EQ(a.at("sensitive_file"), Attribute(c.sensitive));
    EXPECT_EQ(a.at("extension"), text(c.ext));
  }
  // The flags arrive as text. "TRUE" is not accepted, and the attribute is then left out, so a
  // maintainer must keep "not known" apart from false.
  const auto a = path_attributes("/x", std::string("unsigned"), std::string("TRUE"), std::string("true"));
  EXPECT_EQ(a.at("signing_status"), text("unsigned"));
  EXPECT_EQ(a.count("quarantined"), 0u);
  EXPECT_EQ(a.at("setuid"), Attribute(true));
}

TEST(ValueClasses, PlatformToolLabels) {
  // The readable name needs both the platform signature kind and an exact path. The same path with
  // a developer signature fails, and so does a trailing space, as the path isn't trimmed.
  EXPECT_EQ(platform_tool_label(SignatureKind::apple_platform, std::string("/bin/zsh"), {}, {}, kNoMask), "zsh");
  EXPECT_FALSE(platform_tool_label(SignatureKind::developer_id, std::string("/bin/zsh"), {}, {}, kNoMask));
  EXPECT_FALSE(platform_tool_label(SignatureKind::apple_platform, std::string("/bin/zsh "), {}, {}, kNoMask));
  // The masked word isn't in the path but in another identifier passed along. One hit there is
  // enough to withhold the label.
  const AlwaysMask mask(std::set<std::string>{"secret"});
  EXPECT_FALSE(platform_tool_label(SignatureKind::apple_platform, std::string("/bin/zsh"), std::string("com.secret.x"),
                                   {}, mask));
}

TEST(SupportRoutines, TenantAliasesPathComponentsAndEventIds) {
  Pseudonymizer p(test_catalog(), kNoMask);
  // Labels are handled from left to right and share one table across calls: "b.a" numbers b as 2
  // and reuses 1 for a. The empty label in "c..c" keeps its place with a placeholder of its own.
  EXPECT_EQ(tenant_label_aliases(p, "a"), (std::vector<std::string>{"<TENANT_1>"}));
  EXPECT_EQ(tenant_label_aliases(p, "b.a"), (std::vector<std::string>{"<TENANT_2>", "<TENANT_1>"}));
  EXPECT_EQ(tenant_label_aliases(p, "c..c"), (std::vector<std::string>{"<TENANT_3>", "<TENANT_4>", "<TENANT_3>"}));
  EXPECT_TRUE(path_components("///").empty());
  // The parts are string views, which own nothing, so the text they were cut from must outlive
  // them.
  EXPECT_EQ(path_components("~/a//b/"), (std::vector<std::string_view>{"~", "a", "b"}));
  const FlowEventMap events{{flow_id(1), "e1"}, {flow_id(2), "e2"}};
  // The result follows the order of this list, not of the events. The unknown id 9 is skipped and
  // the repeated id 2 stays repeated.
  const std::vector<nolt_shared::Uuid> related{flow_id(2), flow_id(9), flow_id(1), flow_id(2)};
  EXPECT_EQ(related_event_ids(related, events), (std::vector<std::string>{"e2", "e1", "e2"}));
}

TEST(CaseEntities, Applications) {
  Pseudonymizer p(test_catalog(), kNoMask);
  // Flows without an application all share one unnamed entity, so a second null returns the same
  // id. It also uses up <APP_1>, which matters for the numbers below.
  const std::string unknown = *p.app_entity(nullptr);
  EXPECT_EQ(*p.app_entity(nullptr), unknown);
  EXPECT_EQ(p.entities()[0].label, "<APP_1>");

  const auto id = slack();
  const std::string public_app = *p.app_entity(&id);
  const auto& e = p.entities().back();
  EXPECT_EQ(e.label, "Slack");
  EXPECT_EQ(e.attrs.at("bundle_id"), text("com.tinyspeck.slackmacgap"));
  EXPECT_EQ(e.attrs.at("team_identifier"), text("BQR82RBBHL"));
  EXPECT_EQ(e.attrs.at("signing_identifier"), text("com.tinyspeck.slackmacgap"));
  EXPECT_EQ(e.attrs.at("signing_status"), text("developer_id"));
  // Recognizing the app frees its identifiers but not its path: "Slack" is still replaced in both
  // the bundle directory and the file name.
  EXPECT_EQ(e.attrs.at("path_template"), text("/Applications/<DIR_1>.app/Contents/MacOS/<FILE_1>"));
  EXPECT_EQ(*p.app_entity(&id), public_app);

  auto other = id;
  // The signing identifier takes part in telling apps apart. Otherwise this copy would merge into
  // the first app and inherit its readable identity.
  other.signing_identifier = "com.other";
  EXPECT_NE(*p.app_entity(&other), public_app);

  auto unsigned_id = id;
  // The same name and identifiers without a valid signature prove nothing, so the app gets a
  // placeholder and its team id an alias. The number is 2 because the null application took 1.
  unsigned_id.signing_status = SigningStatus::unsigned_;
  ASSERT_TRUE(p.app_entity(&unsigned_id));
  EXPECT_EQ(p.entities().back().label, "<APP_2>");
  EXPECT_EQ(p.entities().back().attrs.at("team_identifier"), text("<TEAM_1>"));

  ApplicationIdentity zsh;
  zsh.stable_id = "zsh";
  // No display name is set, so the readable label comes from the platform signature and the tool's
  // path.
  zsh.executable_path = "/bin/zsh";
  zsh.signing_status = SigningStatus::trusted;
  zsh.signature_kind = SignatureKind::apple_platform;
  ASSERT_TRUE(p.app_entity(&zsh));
  EXPECT_EQ(p.entities().back().label, "zsh");
  EXPECT_EQ(*p.local_map().find("<APP_2>"), "Slack");

  // A masked display name alone hides the label and every identifier.
  const AlwaysMask work(std::set<std::string>{"work"});
  Pseudonymizer display_masked(test_catalog(), work);
  auto renamed = id;
  renamed.display_name = "Slack Work";
  ASSERT_TRUE(display_masked.app_entity(&renamed));
  EXPECT_EQ(display_masked.entities()[0].label, "<APP_1>");
  EXPECT_EQ(display_masked.entities()[0].attrs.at("bundle_id"), text("<BUNDLE_1>"));
  EXPECT_EQ(display_masked.entities()[0].attrs.at("team_identifier"), text("<TEAM_1>"));
  EXPECT_EQ(*display_masked.local_map().find("<APP_1>"), "Slack Work");

  // Here the masked word appears in the identity itself, and the team id is hidden along with the
  // rest although it doesn't contain the word.
  const AlwaysMask mask(std::set<std::string>{"slack"});
  Pseudonymizer masked(test_catalog(), mask);
  ASSERT_TRUE(masked.app_entity(&id));
  EXPECT_EQ(masked.entities()[0].label, "<APP_1>");
  EXPECT_EQ(masked.entities()[0].attrs.at("bundle_id"), text("<BUNDLE_1>"));
  EXPECT_EQ(masked.entities()[0].attrs.at("team_identifier"), text("<TEAM_1>"));
}

TEST(CaseEntities, Destinations) {
  Pseudonymizer p(test_catalog(), kNoMask);
  Destination d;
  d.ip_address = IpAddress::v4({1, 1, 1, 1});
  d.country_code = "DE";
  d.autonomous_system_number = 13335;
  nolt_schema::domain::CollectorCapabilities enriched;
  // Country and network number are passed on when the collector reports this capability. The next
  // address keeps both fields set but comes with default capabilities, and its country is left
  // out.
  enriched.destination_enrichment = true;
  const std::string ip = *p.ip_entity(d, enriched);
  const auto& a = p.entities().back().attrs;
  EXPECT_EQ(a.at("address_class"), text("public"));
  EXPECT_EQ(a.at("country"), text("DE"));
  EXPECT_EQ(a.at("asn"), Attribute(std::uint64_t{13335}));
  EXPECT_EQ(a.at("asn_operator"), text("cloudflare"));
  EXPECT_EQ(a.at("asn_operator_class"), text("cdn"));

  d.ip_address = IpAddress::v4({1, 1, 1, 2});
  ASSERT_TRUE(p.ip_entity(d, {}));
  EXPECT_EQ(p.entities().back().attrs.count("country"), 0u);

  // For a private address the enrichment fields are dropped even though the capability is on.
  d.ip_address = IpAddress::v4({10, 0, 0, 5});
  ASSERT_TRUE(p.ip_entity(d, enriched));
  EXPECT_EQ(p.entities().back().label, "<LAN_IP_1>");
  EXPECT_EQ(p.entities().back().attrs.count("country"), 0u);
  EXPECT_EQ(p.entities().back().attrs.count("asn"), 0u);  // the gate would refuse it

  // The labels left of the known domain are aliased one by one, so mail is 1 and corp is 2. The
  // next host reuses 2 for corp, which keeps the link between both hosts visible without its name.
  ASSERT_TRUE(p.host_entity("mail.corp.example.com", ip));
  EXPECT_EQ(p.entities().back().label, "<TENANT_1>.<TENANT_2>.example.com");
  EXPECT_EQ(*p.local_map().find("<TENANT_2>"), "corp");
  ASSERT_TRUE(p.host_entity("corp.slack.com", ip));
  EXPECT_EQ(p.entities().back().label, "<TENANT_2>.slack.com");
  // Case and the trailing root dot are normalized before the lookup, so the domain is recognized
  // and stays readable.
  ASSERT_TRUE(p.host_entity("Example.com.", ip));
  EXPECT_EQ(p.entities().back().label, "example.com");
  EXPECT_EQ(p.entities().back().attrs.at("tld"), text("com"));
  // No known public ending here, so the name is hidden as a whole, not label by label, and no tld
  // is reported, as that would reveal "corp".
  ASSERT_TRUE(p.host_entity("printer.corp", ip));
  EXPECT_EQ(p.entities().back().label, "<HOST_1>");
  EXPECT_EQ(p.entities().back().attrs.count("tld"), 0u);
  EXPECT_EQ(*p.local_map().find("<HOST_1>"), "printer.corp");
  ASSERT_TRUE(p.host_entity("pastebin.com", ip));
  EXPECT_EQ(p.entities().back().attrs.at("domain_category"), text("paste"));
  EXPECT_EQ(p.entities().back().attrs.at("label_entropy_bucket"), text("medium"));
  ASSERT_TRUE(p.host_entity("xn--80ak6aa92e.com", ip));
  EXPECT_EQ(p.entities().back().attrs.at("punycode"), Attribute(true));
  // The length is capped at 253, the longest DNS name in text form, instead of failing on an
  // overlong name.
  ASSERT_TRUE(p.host_entity(std::string(300, 'a'), ip));
  EXPECT_EQ(p.entities().back().attrs.at("label_length"), Attribute(std::uint64_t{253}));
}

TEST(CaseEntities, LaunchItemsAndProcesses) {
  Pseudonymizer p(test_catalog(), kNoMask);
  nolt_schema::host::LaunchItem item;
  // Without a label the identifier stands in as the remembered original. Without a program the
  // second id of the pair stays empty.
  item.identifier = "com.x.agent";
  auto ids = p.launch_item_entities(item);
  ASSERT_TRUE(ids);
  EXPECT_FALSE(ids->second);
  EXPECT_EQ(*p.local_map().find("<LABEL_1>"), "com.x.agent");
  item.label = "agent";
  // The fields after the path are signature, quarantined and setuid. The path entity uses the
  // template as its label, so it isn't repeated as an attribute.
  item.program = nolt_schema::host::ExecutableFacts{"/Users/a/Library/x.sh", std::nullopt, true, std::nullopt};
  ids = p.launch_item_entities(item);
  ASSERT_TRUE(ids->second);
  const auto& path = p.entities().back();
  EXPECT_EQ(path.label, "~/Library/<FILE_1>");
  EXPECT_EQ(path.attrs.at("quarantined"), Attribute(true));
  EXPECT_EQ(path.attrs.count("path_template"), 0u);

  nolt_schema::host::ProcessRecord parent;
  parent.process_id = 1;
  parent.name = "launchd";
  parent.executable = nolt_schema::host::ExecutableFacts{"/sbin/launchd", std::nullopt, std::nullopt, false};
  parent.executable->signature = nolt_schema::host::CodeSignature{};
  parent.executable->signature->status = SigningStatus::trusted;
  parent.executable->signature->signature_kind = SignatureKind::apple_platform;
  const std::string pid = *p.parent_entity(parent);
  EXPECT_EQ(p.entities().back().label, "launchd");
  // A known false is sent as false, unlike an unset optional, which leaves the attribute out.
  EXPECT_EQ(p.entities().back().attrs.at("setuid"), Attribute(false));
  EXPECT_EQ(*p.parent_entity(parent), pid);

  // Copying the parent keeps the trusted status, so the ad hoc kind decides the class. The child
  // is <PROC_1> because launchd's readable label used no number.
  auto child = parent;
  child.process_id = 2;
  child.name = "tool";
  child.executable->path = "/tmp/tool";
  child.executable->signature->signature_kind = SignatureKind::ad_hoc;
  ASSERT_TRUE(p.child_entity(child));
  EXPECT_EQ(p.entities().back().label, "<PROC_1>");
  EXPECT_EQ(p.entities().back().attrs.at("signing_status"), text("adhoc"));
  EXPECT_EQ(*p.local_map().find("<PROC_1>"), "tool");
}

TEST(CasePreparation, RefusesUnboundedInputAtOnce) {
  CaseInput many_findings;
  many_findings.findings.assign(21, finding("NET-PORT-001"));
  EXPECT_EQ(prepare(many_findings).error(), AnalysisError::invalid_case());

  CaseInput many_items;
  for (int i = 0; i < 30; ++i) many_items.flows.push_back(flow(i));
  // Flows and candidates are counted together: 30 + 11 = 41, one above the forty events that a
  // case may hold.
  many_items.candidates.resize(11);
  EXPECT_EQ(prepare(many_items).error(), AnalysisError::invalid_case());

  EXPECT_EQ(prepare(CaseInput{}).error(), AnalysisError::invalid_case());

  CaseInput off_list;
  off_list.flows = {flow(1)};
  // One rule id off the list refuses the whole case. The finding isn't silently dropped.
  off_list.findings = {finding("NET-PORT-001"), finding("NOT-A-RULE")};
  EXPECT_EQ(prepare(off_list).error(), AnalysisError::invalid_case());

  CaseInput too_much_evidence;
  too_much_evidence.findings = {finding("NET-PORT-001")};
  too_much_evidence.findings[0].evidence.assign(129, item("x", "y"));
  EXPECT_EQ(prepare(too_much_evidence).error(), AnalysisError::invalid_case());

  // The flow itself is fine, but the default mode needs a finding to explain. That is an invalid
  // request, a different error from an invalid case.
  CaseInput explain_without_findings;
  explain_without_findings.flows = {flow(1)};
  EXPECT_EQ(prepare(explain_without_findings).error(), AnalysisError::invalid_request());
}

TEST(CasePreparation, FlowsBecomeConnectEvents) {
  CaseInput input;
  input.mode = wire::CaseKind::clues;
  struct Case {
    std::uint64_t bytes;
    std::optional<std::uint8_t> bucket;
  };
  // The bucket is the base-2 logarithm rounded down: 1000 lies between 512 and 1023 and gives 9,
  // 1024 gives 10. Zero bytes have no bucket, and 2^63 would give 63 but is capped at 62.
  const Case buckets[] = {{0, std::nullopt}, {1, 0}, {1000, 9}, {1024, 10}, {1ull << 63, 62}};
  for (int i = 0; i < 5; ++i) {
    input.flows.push_back(flow(i, 1000000 + i * 1000));
    input.flows.back().bytes_sent = buckets[i].bytes;
  }
  // Counted from the finding at 400000 ms, this flow lies 90600 seconds later, which the payload
  // caps at 86400, one day.
  input.flows.push_back(flow(9, 1000000 + 90000000));
  input.flows.back().destination.hostname = "api.slack.com";
  // Detected before the first flow, so the finding sets second 0: (1000000 - 400000) / 1000 puts
  // the first flow at 600.
  input.findings = {finding("NET-PORT-001", 400000)};
  auto c = prepare(input);
  ASSERT_TRUE(c) << c.error().message();
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(c->payload.events[i].bytes_bucket, buckets[i].bucket);
    EXPECT_EQ(c->payload.events[i].t_rel_s, 600u + i);
  }
  const auto& last = c->payload.events[5];
  EXPECT_EQ(last.t_rel_s, 86400u);
  EXPECT_EQ(entity_of(*c, *last.object).label, "<TENANT_1>.slack.com");
  EXPECT_EQ(last.port, 443);
  EXPECT_EQ(last.protocol, nolt_schema::domain::TransportProtocol::tcp);
  EXPECT_EQ(c->payload.allowlist_version, "test-2026.1");
  // The finding names no flow and matches no evidence: empty ids, its app named.
  EXPECT_TRUE(c->payload.findings[0].event_ids.empty());
  // The flows' app has the readable label "Slack" and used no number, so the app named by the
  // finding's bare id gets the first one.
  EXPECT_EQ(c->payload.entities.back().label, "<APP_1>");
  EXPECT_EQ(*c->local_map.find("<APP_1>"), "slack-1");
}

TEST(CasePreparation, FindingsReferToTheirFlowsAndOneEvidenceEvent) {
  CaseInput input;
  for (int i = 0; i < 12; ++i) input.flows.push_back(flow(i));
  input.findings = {finding("NET-PORT-001")};
  // Listed in reverse so that the check can tell the finding's order from the event order. Of
  // twelve references the first eight are kept, e12 down to e5.
  for (int i = 11; i >= 0; --i) input.findings[0].related_flow_ids.push_back(flow_id(i));
  auto c = prepare(input);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->payload.findings[0].event_ids,
            (std::vector<std::string>{"e12", "e11", "e10", "e9", "e8", "e7", "e6", "e5"}));
}

TEST(CasePreparation, EvidencePatterns) {
  // An empty kind means that no event is expected, and has_object is then not looked at.
  struct Case {
    const char* name;
    std::vector<FindingEvidence> evidence;
    std::optional<wire::EventKind> kind;
    bool has_object;
  };
  // The launch item pattern is tried before the process one. With the change "added" it claims the
  // evidence even when the program path is missing, so no event results. "disabled" is no change
  // it handles, and the process items get their turn. A DNS server becomes an object if its text
  // parses as an address.
  const Case cases[] = {
      {"launch item added",
       {item("launch_item.change", "added"), item("launch_item.label", "agent"),
        item("launch_item.program_path", "/tmp/x.sh")},
       wire::EventKind::launch_item_added,
       true},
      {"added without program gives nothing, even beside process items",
       {item("launch_item.change", "added"), item("process.parent_bundle_id", "com.p"), item("process.name", "n")},
       std::nullopt,
       false},
      {"disabled falls through to the process pattern",
       {item("launch_item.change", "disabled"), item("process.parent_bundle_id", "com.p"), item("process.name", "n"),
        item("process.executable_path", "/tmp/n")},
       wire::EventKind::spawn,
       true},
      {"dns server that is an address",
       {item("network.change", "dns_server_added"), item("network.dns_server", "9.9.9.9")},
       wire::EventKind::dns_config_changed,
       true},
      {"dns server that is no address",
       {item("network.change", "dns_server_added"), item("network.dns_server", "dns.example")},
       wire::EventKind::dns_config_changed,
       false},
      {"proxy", {item("network.change", "proxy_auto_config_enabled")}, wire::EventKind::proxy_config_changed, false},
      {"other sources ignored",
       {item("launch_item.change", "added", "network"), item("launch_item.program_path", "/tmp/x.sh", "network")},
       std::nullopt,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaseInput input;
    // One rule id serves all rows, network ones included: the evidence keys select the event, not
    // the rule.
    input.findings = {finding("PERSIST-LAUNCHD-001")};
    input.findings[0].evidence = c.evidence;
    auto prepared = prepare(input);
    ASSERT_TRUE(prepared) << prepared.error().message();
    const auto& events = prepared->payload.events;
    ASSERT_EQ(events.size(), c.kind ? 1u : 0u);
    if (!c.kind) continue;
    EXPECT_EQ(events[0].kind, *c.kind);
    EXPECT_EQ(events[0].object.has_value(), c.has_object);
    // The items are marked exact, yet an event rebuilt from evidence is rated as correlated.
    EXPECT_EQ(events[0].quality, wire::Quality::correlated);
    EXPECT_EQ(prepared->payload.findings[0].event_ids, (std::vector<std::string>{"e1"}));
  }
}

TEST(CasePreparation, TheEvidenceEventCountsTowardFortyEvents) {
  // The network change adds one event to the flows: 39 + 1 just fits, 40 + 1 = 41 is refused. The
  // limit therefore has to be checked with evidence events included, not on the flows alone.
  for (int flows : {39, 40}) {
    SCOPED_TRACE(flows);
    CaseInput input;
    for (int i = 0; i < flows; ++i) input.flows.push_back(flow(i));
    input.findings = {finding("NET-PROCBYTES-001")};
    input.findings[0].evidence = {item("network.change", "proxy_auto_config_enabled")};
    auto c = prepare(input);
    if (flows == 39) {
      ASSERT_TRUE(c) << c.error().message();
      EXPECT_EQ(c->payload.events.size(), 40u);
    } else {
      ASSERT_FALSE(c);
      EXPECT_EQ(c.error(), AnalysisError::invalid_case());
    }
  }
}

TEST(CasePreparation, CandidatesAloneMakeACluesCase) {
  host_candidates::HostCandidate launch;
  launch.observed_at = 5000;
  launch.event =
      host_candidates::LaunchItemEvent{nolt_schema::host::LaunchItem{}, host_candidates::LaunchChange::modified};
  // No program is set, so the launch event has no object.
  std::get<host_candidates::LaunchItemEvent>(launch.event).item.identifier = "com.x";
  host_candidates::HostCandidate spawn;
  spawn.observed_at = 9000;
  host_candidates::ParentChildEvent pc;
  pc.parent.name = "p";
  pc.child.name = "c";
  pc.child.process_id = 7;
  spawn.event = pc;
  CaseInput input;
  input.mode = wire::CaseKind::clues;
  input.candidates = {launch, spawn};
  auto c = prepare(input);
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_EQ(c->payload.events.size(), 2u);
  EXPECT_EQ(c->payload.events[0].kind, wire::EventKind::launch_item_changed);
  EXPECT_FALSE(c->payload.events[0].object);
  EXPECT_EQ(c->payload.events[1].kind, wire::EventKind::spawn);
  // With no flow or finding, the earlier candidate at 5000 ms sets second 0, and the one at 9000
  // ms lands on 4.
  EXPECT_EQ(c->payload.events[1].t_rel_s, 4u);
  EXPECT_TRUE(c->payload.findings.empty());
  // The parent of a spawn is entered as an app, not as a process, so its placeholder is <APP_1>.
  EXPECT_EQ(*c->local_map.find("<APP_1>"), "p");
}

}  // namespace
}  // namespace nolt_ai::pseudonymizer

namespace nolt_ai::pseudonymizer {
namespace {

// The builder must never make what the gate refuses, or the finding could
// never be explained: a case of every kind of entity and attribute encodes.
TEST(CasePreparation, EverythingTheBuilderMakesPassesTheGate) {
  CaseInput input;
  // Between them the hosts cover tenant labels, a name without a public ending, a categorized
  // domain, punycode, and several labels below a known domain.
  const char* hosts[] = {"mail.corp.example.com", "printer.corp", "pastebin.com",
                         "xn--80ak6aa92e.com",    "clinic.org",   "a.b.c.d.slack.com"};
  int i = 0;
  for (const char* host : hosts) {
    auto f = flow(++i);
    f.destination.hostname = host;
    f.destination.country_code = "DE";
    f.destination.autonomous_system_number = 13335;
    f.capabilities.destination_enrichment = true;
    // The largest possible count, which must end in the capped top bucket.
    f.bytes_sent = ~std::uint64_t{0};
    input.flows.push_back(f);
  }
  auto private_asn = flow(++i);
  private_asn.destination.ip_address = IpAddress::v4({10, 1, 2, 3});
  private_asn.destination.autonomous_system_number = 64512;
  private_asn.destination.country_code = "DE";
  input.flows.push_back(private_asn);
  auto anonymous = flow(++i);
  anonymous.application.reset();
  input.flows.push_back(anonymous);
  auto zsh = flow(++i);
  zsh.application->stable_id = "zsh";
  zsh.application->bundle_id.reset();
  zsh.application->team_identifier.reset();
  zsh.application->executable_path = "/bin/zsh";
  zsh.application->signature_kind = SignatureKind::apple_platform;
  input.flows.push_back(zsh);
  // An unsigned tool below a dotted home directory, so its bundle id and home path must not reach
  // the text. Both are searched for at the end.
  auto hidden = flow(++i);
  hidden.application->stable_id = "hidden";
  hidden.application->bundle_id = "com.private.tool";
  hidden.application->executable_path = "/Users/me/.local/bin/tool.py";
  hidden.application->signing_status = SigningStatus::unsigned_;
  input.flows.push_back(hidden);

  nolt_schema::host::ProcessRecord parent;
  parent.process_id = 1;
  parent.name = "Slack";
  parent.bundle_id = "com.tinyspeck.slackmacgap";
  parent.executable = nolt_schema::host::ExecutableFacts{"/Applications/Slack.app/Contents/MacOS/Slack",
                                                         nolt_schema::host::CodeSignature{}, false, false};
  parent.executable->signature->status = SigningStatus::trusted;
  parent.executable->signature->signature_kind = SignatureKind::developer_id;
  parent.executable->signature->team_identifier = "BQR82RBBHL";
  // Starts as a copy of a readable app's process, so each field that must look private has to be
  // overwritten: a forgotten one would keep the parent's public value.
  auto child = parent;
  child.process_id = 2;
  child.name = "helper";
  child.bundle_id = "com.private.helper";
  child.executable->path = "/private/tmp/x/helper.sh";
  child.executable->signature->team_identifier = "ZZZZZ99999";
  host_candidates::HostCandidate spawn{"id1", "k1", 1000000, host_candidates::ParentChildEvent{parent, child}};
  nolt_schema::host::LaunchItem item;
  item.identifier = "com.private.agent";
  item.label = "agent";
  item.program = child.executable;
  host_candidates::HostCandidate launch{"id2", "k2", 1000000,
                                        host_candidates::LaunchItemEvent{item, host_candidates::LaunchChange::added}};
  input.candidates = {spawn, launch};

  // The first three lists match a launch item, process and network pattern. The last has just a
  // path and gives no event, though its finding must still encode.
  const std::vector<std::vector<FindingEvidence>> evidence = {
      {item_of("launch_item.change", "modified"), item_of("launch_item.identifier", "com.private.agent"),
       item_of("launch_item.program_path", "/Users/me/Library/LaunchAgents/a.plist"),
       item_of("launch_item.program_signature", "team_signed:ZZZZZ99999")},
      {item_of("process.parent_bundle_id", "com.private.parent"), item_of("process.name", "sh"),
       item_of("process.executable_path", "/bin/sh"), item_of("process.signature", "platform"),
       item_of("process.executable_quarantined", "false"), item_of("process.executable_set_user_id", "true")},
      {item_of("network.change", "dns_server_added"), item_of("network.primary_interface", "en0"),
       item_of("network.dns_server", "fd00::53")},
      {item_of("process.executable_path", "/Volumes/USB/run.js")},
  };
  for (const auto& items : evidence) {
    input.findings.push_back(finding("PERSIST-LAUNCHD-001"));
    input.findings.back().evidence = items;
    // Flow ids start at 1 here because the counter is raised before each use, so both ids exist. A
    // finding can thus refer to flow events and its evidence event together.
    input.findings.back().related_flow_ids = {flow_id(1), flow_id(2)};
  }
  // The word occurs nowhere in the input: the mask is consulted but hides nothing, so readable
  // labels are exercised as well.
  const AlwaysMask mask(std::set<std::string>{"secretcorp"});
  auto c = prepare(input, mask);
  ASSERT_TRUE(c) << c.error().message();
  // Ten flows, two candidates and three evidence events make 15.
  EXPECT_EQ(c->payload.events.size(), input.flows.size() + 2 + 3);
  // Read back and encoded again, the case gives the same text.
  auto again = wire::Payload::from_json(c->text);
  ASSERT_TRUE(again);
  std::string rewritten;
  again->serialize(rewritten);
  // Equal bytes show that reading loses nothing and that the field order and number format are
  // stable.
  EXPECT_EQ(rewritten, c->text);
  // No local value travels in plain form.
  for (const char* local : {"corp", "printer", "com.private", "ZZZZZ99999", "/Users/me", "helper", "agent", "en0",
                            "10.1.2.3", "fd00::53"}) {
    // The search covers the entire encoded text and is case-sensitive. "agent" therefore doesn't
    // hit the well-known directory name LaunchAgents, but a new field name or enum text containing
    // one of these words would fail here.
    EXPECT_EQ(c->text.find(local), std::string::npos) << local;
  }
}

}  // namespace
}  // namespace nolt_ai::pseudonymizer
