/*
 * Checks the gate a case must pass before it is sent, the JSON encoding of a case, and the
 * embedded reference lists. The gate tests start from one valid payload, apply a named change
 * through `with`, and ask `passes` for a yes or no, so a row shows exactly how it differs from an
 * accepted case. The encoding tests pad a payload to an exact byte size and send it through
 * encode_payload and from_json. The list tests hold the embedded texts against their parsers, the
 * lookups and the shared rule table.
 */
#include "core/ai/validate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/ai/encode_payload.h"
#include "core/ai/reference_lists.h"
#include "core/ai/test_support.h"
#include "shared/rules/rule_table.h"

namespace nolt_ai::validate {
namespace {

using nolt_ai::testing::template_of_length;
using nolt_ai::testing::test_catalog;
using nolt_ai::testing::valid_payload;
using wire::Attribute;
using wire::EntityKind;
using wire::Payload;

// Drops the reason for a refusal, so a row cannot tell which rule refused it. A refusing change
// should therefore leave the rest of the payload valid.
bool passes(const Payload& p) { return validate_entities(p, test_catalog()).ok(); }

// Builds a new valid payload on each call, so one row's change cannot leak into the next.
Payload with(const std::function<void(Payload&)>& change) {
  Payload p = valid_payload();
  change(p);
  return p;
}

// These two rely on the order of entities in valid_payload: the app at 0, the ip at 1, the host at
// 2. Added entities start at n4 for the same reason.
wire::Entity& ip(Payload& p) { return p.entities[1]; }
wire::Entity& host(Payload& p) { return p.entities[2]; }

// The baseline for the tables below: if the unchanged payload were refused, a refused change would
// prove nothing.
TEST(OutboundGate, AcceptsTheValidCase) { EXPECT_TRUE(passes(valid_payload())); }

TEST(OutboundGate, RefusesEveryOneChangeThatBreaksARule) {
  struct Case {
    const char* name;
    std::function<void(Payload&)> change;
  };
  const Case cases[] = {
      {"schema version 3", [](Payload& p) { p.schema_version = 3; }},
      {"declares payload content", [](Payload& p) { p.contains_payload = true; }},
      {"declares credentials", [](Payload& p) { p.contains_credentials = true; }},
      {"catalog version off by one byte", [](Payload& p) { p.allowlist_version += "x"; }},
      {"no entities",
       [](Payload& p) {
         // The events and the finding's reference to them go too, so that no dangling id is left
         // as a second ground for refusal.
         p.entities.clear();
         p.events.clear();
         p.findings[0].event_ids.clear();
       }},
      {"explain without findings", [](Payload& p) { p.findings.clear(); }},
      {"clues without events",
       [](Payload& p) {
         // The finding's event ids are cleared with the events; a leftover e1 would name nothing
         // and be refused for that instead.
         p.mode = wire::CaseKind::clues;
         p.events.clear();
         p.findings[0].event_ids.clear();
       }},
      {"entity id 0",
       [](Payload& p) {
         // The event's subject follows the renamed entity, here and in the next three rows.
         // Otherwise the unknown subject would be refused and the form of the id would go
         // untested.
         p.entities[0].id = "n0";
         p.events[0].subject = "n0";
       }},
      {"entity id with leading zero",
       [](Payload& p) {
         p.entities[0].id = "n01";
         p.events[0].subject = "n01";
       }},
      {"entity id of five digits",
       [](Payload& p) {
         // One past n9999, which the boundary test accepts.
         p.entities[0].id = "n10000";
         p.events[0].subject = "n10000";
       }},
      {"entity id with event prefix",
       [](Payload& p) {
         // Well formed except for its letter: entities use n, events e and findings r.
         p.entities[0].id = "e9";
         p.events[0].subject = "e9";
       }},
      {"repeated entity id", [](Payload& p) { p.entities[1].id = "n1"; }},
      {"ip labelled as host", [](Payload& p) { ip(p).label = "<HOST_1>"; }},
      {"ip with a plain label", [](Payload& p) { ip(p).label = "10.0.0.1"; }},
      {"lower-case alias", [](Payload& p) { ip(p).label = "<ip_1>"; }},
      {"alias with leading zero", [](Payload& p) { ip(p).label = "<IP_01>"; }},
      {"alias without number", [](Payload& p) { ip(p).label = "<IP_>"; }},
      {"alias of five digits", [](Payload& p) { ip(p).label = "<IP_12345>"; }},
      {"host behind a DIR alias", [](Payload& p) { host(p).label = "<DIR_1>.example.com"; }},
      {"lone tenant alias", [](Payload& p) { host(p).label = "<TENANT_1>"; }},
      {"host not public", [](Payload& p) { host(p).label = "printer.corp"; }},
      {"plain app name", [](Payload& p) { p.entities[0].label = "MyTool"; }},
      {"curl without platform signature", [](Payload& p) { p.entities[0].label = "curl"; }},
      {"host sharing an app label",
       [](Payload& p) {
         // Gives an app and a host one label. The boundary test shows that an app and a process
         // may share one.
         p.entities[0].label = "slack.com";
         host(p).label = "slack.com";
       }},
      {"unknown attribute", [](Payload& p) { ip(p).attrs["note"] = std::string("x"); }},
      {"attribute on the wrong kind", [](Payload& p) { p.entities[0].attrs["imitates_popular_domain"] = true; }},
      {"attribute of the wrong form", [](Payload& p) { ip(p).attrs["asn"] = std::string("13335"); }},
      {"ASN 23456",
       [](Payload& p) {
         // The operator has to match the ASN, as two later rows show, so it is removed before the
         // number changes. Left in place, it could cause the refusal by itself.
         ip(p).attrs.erase("asn_operator");
         // The explicit type selects the unsigned alternative of the attribute variant.
         ip(p).attrs["asn"] = std::uint64_t{23456};
       }},
      {"ASN 64496",
       [](Payload& p) {
         ip(p).attrs.erase("asn_operator");
         ip(p).attrs["asn"] = std::uint64_t{64496};
       }},
      {"ASN 131071",
       [](Payload& p) {
         // Together with 131072 in the boundary test this pins the lower edge of an accepted
         // range.
         ip(p).attrs.erase("asn_operator");
         ip(p).attrs["asn"] = std::uint64_t{131071};
       }},
      {"ASN 4200000000",
       [](Payload& p) {
         // One above 4199999999, which the boundary test accepts.
         ip(p).attrs.erase("asn_operator");
         ip(p).attrs["asn"] = std::uint64_t{4200000000};
       }},
      {"ASN of a private address",
       [](Payload& p) {
         // The country is removed so that the ASN beside a private address is what remains to
         // refuse.
         ip(p).attrs.erase("country");
         ip(p).attrs["address_class"] = std::string("private");
       }},
      {"operator of another ASN", [](Payload& p) { ip(p).attrs["asn_operator"] = std::string("google"); }},
      {"operator without ASN", [](Payload& p) { ip(p).attrs.erase("asn"); }},
      {"lower-case country", [](Payload& p) { ip(p).attrs["country"] = std::string("de"); }},
      {"country without address class",
       [](Payload& p) {
         // The ASN and its operator go along with the address class, leaving the country as the
         // one attribute that misses it.
         ip(p).attrs.erase("address_class");
         ip(p).attrs.erase("asn");
         ip(p).attrs.erase("asn_operator");
       }},
      {"label length 254", [](Payload& p) { host(p).attrs["label_length"] = std::uint64_t{254}; }},
      {"tld not known", [](Payload& p) { host(p).attrs["tld"] = std::string("corp"); }},
      {"ip entity naming the app", [](Payload& p) { host(p).attrs["ip_entity"] = std::string("n1"); }},
      {"thirteen attributes",
       [](Payload& p) {
         for (const char* k : {"hidden", "punycode", "quarantined", "sensitive_file", "setuid", "label_entropy_bucket",
                               "imitates_popular_domain", "path_class", "extension", "signing_status"}) {
           host(p).attrs[k] = true;
         }
       }},
      {"event subject unknown", [](Payload& p) { p.events[0].subject = "n9"; }},
      {"event object unknown", [](Payload& p) { p.events[0].object = "n9"; }},
      {"t_rel_s beyond a day", [](Payload& p) { p.events[0].t_rel_s = 86401; }},
      {"bytes bucket 63", [](Payload& p) { p.events[0].bytes_bucket = 63; }},
      {"repeated event id", [](Payload& p) { p.events.push_back(p.events[0]); }},
      {"rule outside the allowlist", [](Payload& p) { p.findings[0].rule_id = "NET-PORT-002"; }},
      {"nine event ids", [](Payload& p) { p.findings[0].event_ids.assign(9, "e1"); }},
      {"event id naming nothing", [](Payload& p) { p.findings[0].event_ids = {"e2"}; }},
      {"41 events",
       [](Payload& p) {
         // Copies e1 under the ids e2 to e41, which makes 41 events. The ids stay distinct because
         // a repeated id is refused on its own, as an earlier row shows.
         for (int i = 2; i <= 41; ++i) {
           auto e = p.events[0];
           e.id = "e" + std::to_string(i);
           p.events.push_back(e);
         }
       }},
      {"21 findings",
       [](Payload& p) {
         // Adds r2 to r21 to the one finding. An allowed rule and an empty event list are both
         // accepted by themselves, so the count of 21 is what is wrong.
         for (int i = 2; i <= 21; ++i) p.findings.push_back({"r" + std::to_string(i), "NET-PORT-001", {}});
       }},
      {"path template with trailing slash",
       [](Payload& p) {
         // An entity that no event mentions is acceptable, as the boundary rows show, so n4 needs
         // no event here.
         p.entities.push_back({"n4", EntityKind::path, "/usr/", {}});
       }},
      {"path template of 33 segments",
       [](Payload& p) {
         // 33 segments of four bytes make 132 bytes, far below the 512 byte limit, so the number
         // of segments is what gets refused.
         std::string t;
         for (int i = 0; i < 33; ++i) t += "/usr";
         p.entities.push_back({"n4", EntityKind::path, t, {}});
       }},
      {"path template of 513 bytes",
       [](Payload& p) {
         // One byte more than the longest template the boundary test accepts.
         p.entities.push_back({"n4", EntityKind::path, template_of_length(513), {}});
       }},
  };
  for (const auto& c : cases) {
    // All rows share one expectation, so the trace is what names the failing row. EXPECT lets the
    // rows after it still run.
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(passes(with(c.change)));
  }
}

// The accepting side of the limits above, such as 86400 against 86401 seconds, bucket 62 against
// 63, label length 253 against 254 and eight event ids against nine. A check that becomes too
// strict fails here, one that becomes too loose fails in the refusal test.
TEST(OutboundGate, AcceptsTheBoundaryValues) {
  struct Case {
    const char* name;
    std::function<void(Payload&)> change;
  };
  const Case cases[] = {
      {"id 9999",
       [](Payload& p) {
         p.entities[0].id = "n9999";
         p.events[0].subject = "n9999";
       }},
      {"one number for entity, event and finding", [](Payload& p) { p.entities[0].id = "n1"; }},
      {"LAN_IP on an ip",
       [](Payload& p) {
         // Replaces the whole entity and so drops the attributes of the valid ip. An ASN left
         // beside the private class would be refused.
         ip(p) = {"n2", EntityKind::ip, "<LAN_IP_1>", {{"address_class", std::string("private")}}};
       }},
      {"ASN 131072",
       [](Payload& p) {
         ip(p).attrs.erase("asn_operator");
         ip(p).attrs["asn"] = std::uint64_t{131072};
       }},
      {"ASN 4199999999",
       [](Payload& p) {
         ip(p).attrs.erase("asn_operator");
         ip(p).attrs["asn"] = std::uint64_t{4199999999};
       }},
      {"label length 253", [](Payload& p) { host(p).attrs["label_length"] = std::uint64_t{253}; }},
      {"two tenant aliases", [](Payload& p) { host(p).label = "<TENANT_1>.<TENANT_2>.example.com"; }},
      {"public host alone", [](Payload& p) { host(p).label = "example.com"; }},
      {"catalog app label", [](Payload& p) { p.entities[0].label = "Slack"; }},
      {"catalog identifiers in clear",
       [](Payload& p) {
         // These pass in clear because of the catalog that `passes` hands to the gate, so the row
         // depends on what test_catalog lists.
         p.entities[0].attrs["bundle_id"] = std::string("com.tinyspeck.slackmacgap");
         p.entities[0].attrs["team_identifier"] = std::string("BQR82RBBHL");
         p.entities[0].attrs["signing_identifier"] = std::string("com.tinyspeck.slackmacgap");
       }},
      {"platform tool as process",
       [](Payload& p) {
         // The plain path is accepted together with the platform signing status; the refusal table
         // has a plain curl label without it.
         p.entities.push_back(
             {"n4", EntityKind::process, "/usr/bin/curl", {{"signing_status", std::string("apple_platform")}}});
       }},
      {"app and process share a label",
       [](Payload& p) {
         p.entities[0].label = "Slack";
         p.entities.push_back({"n4", EntityKind::process, "Slack", {}});
       }},
      {"t_rel_s of a day", [](Payload& p) { p.events[0].t_rel_s = 86400; }},
      {"bytes bucket 62", [](Payload& p) { p.events[0].bytes_bucket = 62; }},
      {"eight event ids", [](Payload& p) { p.findings[0].event_ids.assign(8, "e1"); }},
      {"empty event ids", [](Payload& p) { p.findings[0].event_ids.clear(); }},
      {"path templates",
       [](Payload& p) {
         // Covers the bare home sign, aliases as whole segments, an alias as part of a segment in
         // <DIR_1>.app, and the longest accepted template.
         p.entities.push_back({"n4", EntityKind::path, "~", {}});
         p.entities.push_back({"n5", EntityKind::path, "~/Library/LaunchAgents/<FILE_1>", {}});
         p.entities.push_back({"n6", EntityKind::path, "/Applications/<DIR_1>.app/Contents/MacOS/<FILE_2>", {}});
         p.entities.push_back({"n7", EntityKind::path, template_of_length(512), {}});
       }},
      {"64 entities",
       [](Payload& p) {
         // Adds n4 to n64, which is 61 entities on top of the three in the valid payload.
         for (int i = 4; i <= 64; ++i)
           p.entities.push_back({"n" + std::to_string(i), EntityKind::path, "<PATH_" + std::to_string(i) + ">", {}});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(passes(with(c.change)));
  }
  // One entity more than the last row, 62 + 3 = 65. It stands outside the table because the loop
  // expects its rows to pass.
  EXPECT_FALSE(passes(with([](Payload& p) {
    for (int i = 4; i <= 65; ++i) p.entities.push_back({"n" + std::to_string(i), EntityKind::path, "<PATH_1>", {}});
  })));
}

// LAN_IP contains an underscore itself: a split at the first one would give LAN and the non-number
// IP_12.
TEST(AliasForm, SplitsAtTheLastUnderscore) {
  EXPECT_EQ(is_alias("<LAN_IP_12>"), (Alias{"LAN_IP", 12}));
  EXPECT_EQ(is_alias("<APP_9999>"), (Alias{"APP", 9999}));
  // In turn: lower case, a leading zero, no digits, no name, five digits, both or one bracket
  // missing, a wrong separator, and a sign that a lenient number parser would accept.
  for (const char* text : {"<ip_1>", "<IP_01>", "<IP_>", "<_1>", "<IP_12345>", "IP_1", "<IP_1", "<IP-1>", "<IP_+1>"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(is_alias(text));
  }
}

// Grows path labels until the written case is exactly `size` bytes.
Payload case_of_size(std::size_t size) {
  Payload p = valid_payload();
  // Fills the payload to 64 entities with twelve attributes each on the added paths, one below the
  // refused thirteen. That makes the text long enough for the labels to supply the rest: 61 paths
  // can grow by 508 bytes each, 30988 in total.
  for (int i = 4; i <= 64; ++i) {
    p.entities.push_back({"n" + std::to_string(i),
                          EntityKind::path,
                          "/usr",
                          {{"path_class", std::string("user_writable")},
                           {"extension", std::string("plist")},
                           {"hidden", false},
                           {"sensitive_file", false},
                           {"quarantined", true},
                           {"setuid", false},
                           {"signing_status", std::string("developer_id")},
                           {"punycode", false},
                           {"label_length", std::uint64_t{253}},
                           {"address_class", std::string("unknown")},
                           {"asn_operator_class", std::string("hosting")},
                           {"domain_category", std::string("cloud_storage")}}});
  }
  std::string text;
  p.serialize(text);
  // The subtraction is unsigned. If the text were already longer than `size`, it would wrap to a
  // huge number that the labels cannot use up, and the check after the loop would fail.
  std::size_t missing = size - text.size();
  for (auto& e : p.entities) {
    if (e.type != EntityKind::path || missing == 0) continue;
    // A label starts as /usr, four bytes, and may reach 512, so it can take 508 more. With 1000
    // bytes missing, the first path grows by 508 and the second by 492.
    const std::size_t grow = std::min<std::size_t>(missing, 512 - 4);
    // Relies on a template without characters that JSON escapes, so that one more label byte is
    // one more byte of text.
    e.label = template_of_length(4 + grow);
    missing -= grow;
  }
  // EXPECT is needed here: a fatal ASSERT returns without a value and does not compile in a
  // function that returns a Payload.
  EXPECT_EQ(missing, 0u);
  return p;
}

TEST(CaseEncoding, CapsTheTextAt49152Bytes) {
  // The cap is inclusive, so a text of exactly this size still encodes.
  auto at_cap = wire::encode_payload(case_of_size(49152), test_catalog());
  ASSERT_TRUE(at_cap);
  EXPECT_EQ(at_cap->text.size(), 49152u);
  // Encoding the returned payload again must give the same text, which shows that the encoder
  // hands back a payload in its final form.
  auto again = wire::encode_payload(at_cap->payload, test_catalog());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->text, at_cap->text);

  // A single byte more. The labels stay within their own limit, so the size of the whole text
  // decides.
  auto over = wire::encode_payload(case_of_size(49153), test_catalog());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), AnalysisError::invalid_request());
}

// Compares text and not fields, so a change in member order, spacing or number form between reader
// and writer shows up.
TEST(CaseEncoding, AMaximalCaseRoundTripsByteForByte) {
  auto encoded = wire::encode_payload(case_of_size(49152), test_catalog());
  ASSERT_TRUE(encoded);
  auto read = Payload::from_json(encoded->text);
  // The streamed message is evaluated only when the assertion fails, so error() is not called on a
  // good result.
  ASSERT_TRUE(read) << read.error().text();
  std::string rewritten;
  read->serialize(rewritten);
  EXPECT_EQ(rewritten, encoded->text);
}

// Reading checks the shape of a case and encoding checks its rules. An old or odd case can thus be
// loaded, but it cannot go out again.
TEST(CaseEncoding, AStoredCaseThatBreaksARuleReadsButDoesNotEncode) {
  std::string text;
  with([](Payload& p) { p.schema_version = 3; }).serialize(text);
  auto read = Payload::from_json(text);
  ASSERT_TRUE(read);
  auto encoded = wire::encode_payload(*read, test_catalog());
  ASSERT_FALSE(encoded);
  EXPECT_EQ(encoded.error().code(), "ai.invalid_request");
}

TEST(ReferenceLists, EmbeddedTextsHaveTheirFixedShape) {
  const auto countries = embedded::country_codes_text();
  EXPECT_EQ(countries.size(), 2692u);
  // The parser returns a sorted set, which hides the order and the repeats of the stored list.
  // That is why the text is parsed a second time below.
  const auto codes = parse_country_codes(countries);
  ASSERT_TRUE(codes);
  EXPECT_EQ(codes->size(), 249u);
  EXPECT_EQ(*codes->begin(), "AD");
  EXPECT_EQ(*codes->rbegin(), "ZW");
  // The stored order itself is ascending, each code once; the provenance
  // members have their fixed widths.
  const auto doc = nlohmann::json::parse(countries);
  const auto listed = doc.at("codes").get<std::vector<std::string>>();
  EXPECT_EQ(listed.size(), 249u);
  // With greater_equal the search stops at a neighbour that is smaller or equal, so it finds a
  // repeat as well as a descent: in AD, AE, AE it would stop at the second pair.
  EXPECT_TRUE(std::adjacent_find(listed.begin(), listed.end(), std::greater_equal<>()) == listed.end());
  EXPECT_EQ(doc.at("source").get<std::string>().size(), 49u);
  EXPECT_EQ(doc.at("source_sha256").get<std::string>().size(), 64u);
  EXPECT_EQ(doc.at("license").get<std::string>(), "public-domain");
  EXPECT_EQ(countries.back(), '\n');
}

TEST(ReferenceLists, LookUpExactly) {
  EXPECT_TRUE(features::country("AD"));
  EXPECT_TRUE(features::country("ZW"));
  // Lookups neither fold case nor trim: "ad" and "DE " are both refused, and so is the empty
  // string.
  for (const char* no : {"ad", "zw", "XX", "", "DE "}) EXPECT_FALSE(features::country(no)) << no;
  EXPECT_TRUE(rule_allowed("NET-PORT-001"));
  for (const char* no : {"net-port-001", "NET-PORT-001 ", "NET-PORT-002", ""}) EXPECT_FALSE(rule_allowed(no)) << no;
}

TEST(ReferenceLists, LetsIntoACaseTheRulesTheRuleListAllows) {
  for (const auto& row : nolt_shared::rules::rule_rows()) {
    // Compares both ways: an allowed row must be in the embedded list, and a row with another
    // value must not be.
    EXPECT_EQ(rule_allowed(row.id), row.ai_cases == nolt_shared::rules::AiCases::allowed) << row.id;
  }
}

// The embedded text holds the allowed rows' identifiers in ascending order,
// each once, in its pretty-printed layout, and reads back as that list.
TEST(ReferenceLists, AllowlistTextIsTheAllowedRowsInItsLayout) {
  std::vector<std::string> allowed;
  for (const auto& row : nolt_shared::rules::rule_rows()) {
    if (row.ai_cases == nolt_shared::rules::AiCases::allowed) allowed.emplace_back(row.id);
  }
  // The text is in ascending order whatever the order of the rule table, so the expected list is
  // sorted first.
  std::sort(allowed.begin(), allowed.end());
  ASSERT_FALSE(allowed.empty());
  std::string layout = "[\n";
  // The last line is recognised by its value, to leave out the comma. That works only while the
  // identifiers are unique, which the adjacent_find below checks.
  for (const auto& id : allowed) layout += "  \"" + id + (id == allowed.back() ? "\"\n" : "\",\n");
  layout += "]\n";
  const auto text = embedded::rule_allowlist_text();
  EXPECT_EQ(text, layout);
  EXPECT_EQ(parse_rule_allowlist(text), allowed);
  EXPECT_TRUE(std::adjacent_find(allowed.begin(), allowed.end()) == allowed.end());
  // An object, a member that is no string, a text cut short and an empty text each give no list at
  // all, not a partial one.
  for (const char* bad : {R"({"a":1})", R"(["APP-SIGN-001",1])", "[", ""})
    EXPECT_FALSE(parse_rule_allowlist(bad)) << bad;
}

TEST(ReferenceLists, CountryTextSkipsOtherMembersButNotARepeatedList) {
  // Skips members of other names at any nesting shown here, and the set folds the repeated DE into
  // one.
  EXPECT_EQ(parse_country_codes(R"({"x":{"y":[1,{}]},"codes":["DE","AT","DE"],"n":3})"),
            (std::set<std::string>{"AT", "DE"}));
  // The list is also read from an outer array that has it as its sole element.
  EXPECT_EQ(parse_country_codes(R"([["DE"]])"), (std::set<std::string>{"DE"}));
  // In turn: a repeated list, no list, an empty outer array, two lists by position, and a code
  // that is no string.
  for (const char* bad :
       {R"({"codes":["DE"],"codes":["AT"]})", R"({"source":"x"})", "[]", R"([["DE"],["AT"]])", R"({"codes":[1]})"}) {
    EXPECT_FALSE(parse_country_codes(bad)) << bad;
  }
}

}  // namespace
}  // namespace nolt_ai::validate
