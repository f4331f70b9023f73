/*
 * Pins the JSON form of the case records, the generic JSON value and the assessment, byte for byte
 * when writing and case by case when reading. The case-reading tests start from one valid payload,
 * write it, replace a fragment and read the result, so an acceptance or refusal can be put down to
 * that fragment. The fragments are literal pieces of the written form: changing the shared payload
 * or the writer's layout means changing them as well.
 */
#include "core/ai/wire.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/ai/response.h"
#include "core/ai/test_support.h"
#include "core/json/json_value.h"

namespace nolt_ai::wire {
namespace {

using nolt_ai::testing::valid_payload;

std::string written(const Payload& p) {
  std::string out;
  p.serialize(out);
  return out;
}

// Replaces the first `from` in the written valid payload.
std::string mutated(std::string_view from, std::string_view to) {
  std::string text = written(valid_payload());
  const auto at = text.find(from);
  // EXPECT is used because ASSERT cannot stand in a function that returns a value; the condition
  // that follows then keeps replace from throwing on npos.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(CaseForm, WritesTheDocumentedForms) {
  // The four optional members stay unset: they must appear as null, not be left out.
  Event e;
  e.id = "e2";
  e.kind = EventKind::spawn;
  e.subject = "n1";
  e.quality = Quality::inferred;
  std::string out;
  e.serialize(out);
  EXPECT_EQ(out, R"({"id":"e2","kind":"spawn","subject":"n1","object":null,"t_rel_s":0,"bytes_bucket":null,)"
                 R"("port":null,"protocol":null,"quality":"inferred"})");

  Entity n{"n1", EntityKind::app, "<APP_1>", {}};
  // Set in the reverse of the written order: the map sorts the names, so signing_status comes out
  // first.
  n.attrs["team_identifier"] = std::string("<TEAM_1>");
  n.attrs["signing_status"] = std::string("developer_id");
  out.clear();
  n.serialize(out);
  EXPECT_EQ(
      out,
      R"({"id":"n1","type":"app","label":"<APP_1>","attrs":{"signing_status":"developer_id","team_identifier":"<TEAM_1>"}})");

  out.clear();
  Finding{"r1", "NET-PORT-001", {"e1"}}.serialize(out);
  EXPECT_EQ(out, R"({"id":"r1","rule_id":"NET-PORT-001","event_ids":["e1"]})");
}

TEST(CaseForm, WritesAttributesInByteOrderAndEscapesOnlyWhatJsonNeeds) {
  // The label mixes bytes that JSON requires to be escaped (tab, quote, 0x1f) with bytes it does
  // not: 0x7f and the two UTF-8 bytes of an accented letter must pass through raw.
  Entity n{"n1", EntityKind::path, "/a\tb\"c\x1f\x7f\xc3\xa9", {}};
  // Z is 0x5A and a is 0x61, so Zed sorts before address_class; asn comes before asn_operator
  // because it is a prefix of it.
  for (const char* name : {"tld", "asn_operator", "asn", "address_class", "Zed"}) n.attrs[name] = true;
  n.attrs["asn"] = std::uint64_t{7};
  // The text 7 must keep its quotes, the only thing that tells it from the integer 7 in asn.
  n.attrs["tld"] = std::string("7");
  std::string out;
  n.serialize(out);
  EXPECT_EQ(out,
            "{\"id\":\"n1\",\"type\":\"path\",\"label\":\"/a\\tb\\\"c\\u001f\x7f\xc3\xa9\","
            "\"attrs\":{\"Zed\":true,\"address_class\":true,\"asn\":7,\"asn_operator\":true,\"tld\":\"7\"}}");
  EXPECT_TRUE(nlohmann::json::accept(out));
}

TEST(CaseForm, ReadsWhatItWritesAndWritesItBackUnchanged) {
  const std::string text = written(valid_payload());
  auto read = Payload::from_json(text);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, valid_payload());
  EXPECT_EQ(written(*read), text);
}

TEST(CaseForm, ReadsTheLenientFormsItNeverWrites) {
  struct Case {
    const char* name;
    std::string text;
  };
  // Each text differs from the written form yet carries a complete payload, so it must be read. An
  // enumeration may come as an object whose one member is the spelling with the value null, and a
  // record as an array in field-table order.
  const Case cases[] = {
      {"optional members left out", mutated(R"("object":"n3",)", "")},
      {"enumeration as one-member object", mutated(R"("type":"app")", R"("type":{"app":null})")},
      {"protocol as one-member object", mutated(R"("protocol":"tcp")", R"("protocol":{"tcp":null})")},
      {"finding as array of three",
       mutated(R"({"id":"r1","rule_id":"NET-PORT-001","event_ids":["e1"]})", R"(["r1","NET-PORT-001",["e1"]])")},
      {"white space after the value", written(valid_payload()) + " \n\t\r"},
      {"attribute text of digits", mutated(R"("com")", R"("7")")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = Payload::from_json(c.text);
    EXPECT_TRUE(read) << read.error().text();
  }
  auto read = Payload::from_json(mutated(R"("object":"n3",)", ""));
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->events[0].object.has_value());
  // Digits in quotes stay text: the JSON type of the value decides, not what it looks like.
  EXPECT_EQ(std::get<std::string>(Payload::from_json(mutated(R"("com")", R"("7")"))->entities[2].attrs.at("tld")), "7");
}

TEST(CaseForm, RefusesEverythingElseWhole) {
  struct Case {
    const char* name;
    std::string text;
  };
  // The width cases sit just outside what fits: 65536 is 2^16, 256 is 2^8 and 4294967296 is 2^32.
  // By contrast -0, 3.0 and 1e2 are refused for their spelling, although their values are whole.
  // The two bracket cases make sure that deep nesting ends in a refusal rather than in an
  // exhausted stack, both at the top level and inside an attribute.
  const Case cases[] = {
      {"minus zero", mutated(R"("schema_version":2)", R"("schema_version":-0)")},
      {"fraction", mutated(R"("t_rel_s":5)", R"("t_rel_s":3.0)")},
      {"exponent", mutated(R"("t_rel_s":5)", R"("t_rel_s":1e2)")},
      {"negative", mutated(R"("port":443)", R"("port":-1)")},
      {"port beyond 16 bits", mutated(R"("port":443)", R"("port":65536)")},
      {"port as float", mutated(R"("port":443)", R"("port":80.0)")},
      {"bytes bucket beyond 8 bits", mutated(R"("bytes_bucket":10)", R"("bytes_bucket":256)")},
      {"schema version beyond 32 bits", mutated(R"("schema_version":2)", R"("schema_version":4294967296)")},
      {"member in another case", mutated(R"("mode")", R"("Mode")")},
      {"mode twice", mutated(R"("mode":"explain")", R"("mode":"explain","mode":"explain")")},
      {"unknown member", mutated(R"("rule_id")", R"("note":1,"rule_id")")},
      {"attrs missing", mutated(R"(,"attrs":{"ip_entity":"n2","label_length":20,"tld":"com"})", "")},
      {"required member null", mutated(R"("kind":"connect")", R"("kind":null)")},
      {"enumeration in another case", mutated(R"("type":"app")", R"("type":"App")")},
      {"mode in another case", mutated(R"("mode":"explain")", R"("mode":"Explain")")},
      {"finding as array of two",
       mutated(R"({"id":"r1","rule_id":"NET-PORT-001","event_ids":["e1"]})", R"(["r1","NET-PORT-001"])")},
      {"finding as array of four",
       mutated(R"({"id":"r1","rule_id":"NET-PORT-001","event_ids":["e1"]})", R"(["r1","NET-PORT-001",["e1"],null])")},
      {"null list", mutated(R"("event_ids":["e1"])", R"("event_ids":null)")},
      {"trailing comma in a record", mutated(R"("event_ids":["e1"]})", R"("event_ids":["e1"],})")},
      {"trailing comma in a list", mutated(R"("event_ids":["e1"])", R"("event_ids":["e1",])")},
      {"NUL after the value", written(valid_payload()) + std::string(1, '\0')},
      {"second value", written(valid_payload()) + "{}"},
      {"comma after the value", written(valid_payload()) + ","},
      {"lone surrogate", mutated(R"("<APP_1>")", R"("\ud800")")},
      {"raw control character", mutated(R"("<APP_1>")", "\"\x01\"")},
      {"not UTF-8", mutated(R"("<APP_1>")", "\"\xff\"")},
      {"empty", ""},
      {"white space only", " \n"},
      {"a million brackets", std::string(1000000, '[')},
      {"a million brackets as an attribute",
       mutated(R"("label_length":20)", R"("label_length":)" + std::string(1000000, '['))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Payload::from_json(c.text));
  }
}

TEST(CaseForm, AttributeIsTextIntegerOrFlagAndNothingElse) {
  struct Case {
    const char* json;
    std::optional<Attribute> expected;
  };
  // 18446744073709551615 is 2^64 - 1, the largest value that fits; one more must be refused rather
  // than rounded or wrapped.
  const Case cases[] = {
      {"7", Attribute(std::uint64_t{7})},
      {"18446744073709551615", Attribute(std::uint64_t{18446744073709551615u})},
      {R"("7")", Attribute(std::string("7"))},
      {"true", Attribute(true)},
      {"7.0", std::nullopt},
      {"-7", std::nullopt},
      {"-0", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"null", std::nullopt},
      {"[]", std::nullopt},
      {"{}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto read = Payload::from_json(mutated(R"("label_length":20)", std::string(R"("label_length":)") + c.json));
    if (c.expected) {
      ASSERT_TRUE(read) << read.error().text();
      EXPECT_EQ(read->entities[2].attrs.at("label_length"), *c.expected);
    } else {
      ASSERT_FALSE(read);
      // The message is compared too, which shows that the refusal comes from the attribute form
      // and not from an edit that broke the document elsewhere.
      EXPECT_EQ(read.error().message(), "data did not match any variant of untagged enum Attribute");
    }
  }
}

// Attribute names are map keys, not record members, so a repeat is not refused as a second mode
// is: b is first 1, then the text x, and x remains.
TEST(CaseForm, RepeatedAttributeNamesKeepTheLastValue) {
  auto read = Payload::from_json(mutated(R"("attrs":{"ip_entity")", R"("attrs":{"b":1,"a":true,"b":"x","ip_entity")"));
  ASSERT_TRUE(read) << read.error().text();
  const auto& attrs = read->entities[2].attrs;
  EXPECT_EQ(attrs.at("a"), Attribute(true));
  EXPECT_EQ(attrs.at("b"), Attribute(std::string("x")));
  EXPECT_NE(written(*read).find(R"("attrs":{"a":true,"b":"x","ip_entity")"), std::string::npos);
}

TEST(CaseForm, GenericValueSortsMembersByName) {
  // Unlike serialize, which follows the field tables, the generic value puts members in name
  // order, so allowlist_version leads and schema_version ends.
  const std::string text = nolt_store::json::write_json_value(valid_payload().to_json_value());
  EXPECT_TRUE(text.starts_with(R"({"allowlist_version":"test-2026.1","contains_credentials":false,)"
                               R"("contains_payload":false,"entities":[{"attrs":)"));
  EXPECT_TRUE(text.ends_with(R"("mode":"explain","schema_version":2})"));
  EXPECT_NE(text.find(R"({"bytes_bucket":10,"id":"e1","kind":"connect","object":"n3","port":443,)"
                      R"("protocol":"tcp","quality":"exact","subject":"n1","t_rel_s":5})"),
            std::string::npos);
  // The same members and values as the written form.
  EXPECT_EQ(nlohmann::json::parse(text), nlohmann::json::parse(written(valid_payload())));
}

TEST(JsonValue, ReadsOneValueWithinTheNestingLimit) {
  using nolt_store::json::json_value_from_text;
  // 127 nested arrays are accepted and 128 refused; both texts are properly closed, so the depth
  // alone decides.
  EXPECT_TRUE(json_value_from_text(std::string(127, '[') + std::string(127, ']')));
  EXPECT_FALSE(json_value_from_text(std::string(128, '[') + std::string(128, ']')));
  EXPECT_FALSE(json_value_from_text(std::string(1000000, '[')));
  EXPECT_FALSE(json_value_from_text("{} x"));
  // The repeated b keeps its last value and is written after a, as members are sorted.
  auto v = json_value_from_text(R"({"b":1,"a":[-2,0.5,null,true],"b":"last"})");
  ASSERT_TRUE(v);
  EXPECT_EQ(nolt_store::json::write_json_value(*v), R"({"a":[-2,0.5,null,true],"b":"last"})");
}

}  // namespace
}  // namespace nolt_ai::wire

namespace nolt_ai::response {
namespace {

TEST(AssessmentForm, ReadsAnyNumberAsConfidenceAndWritesItShortest) {
  const std::string base =
      R"({"verdict":"benign","confidence":1,"benign_explanations":[],"concerns":[],"verification_steps":[]})";
  auto read = Assessment::from_json(base);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->confidence, 1.0f);
  std::string out;
  read->serialize(out);
  EXPECT_EQ(out,
            R"({"verdict":"benign","confidence":1.0,"benign_explanations":[],"concerns":[],"verification_steps":[]})");

  struct Case {
    const char* literal;
    const char* written;
  };
  // 1e39 is above the largest float, about 3.4e38, but is still read and then written as null.
  // 0.85 has no exact float, so it shows that the writer uses the shortest digits and not the
  // stored value's full expansion.
  const Case cases[] = {{"0.0005", "0.0005"}, {"-0.5", "-0.5"}, {"7", "7.0"}, {"0.85", "0.85"}, {"1e39", "null"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.literal);
    std::string text = base;
    text.replace(text.find(":1,"), 3, std::string(":") + c.literal + ",");
    auto a = Assessment::from_json(text);
    ASSERT_TRUE(a) << a.error().text();
    std::string w;
    a->serialize(w);
    EXPECT_NE(w.find(std::string("\"confidence\":") + c.written + ","), std::string::npos) << w;
  }
}

TEST(AssessmentForm, RefusesWhatIsNotExactlyTheRecord) {
  const std::string ok = R"({"verdict":"suspicious","confidence":0.5,"benign_explanations":["a"],)"
                         R"("concerns":[{"text":"t","evidence_refs":["e1"]}],"verification_steps":["s"]})";
  // The unchanged text must be accepted, or the refusals below would prove nothing.
  ASSERT_TRUE(Assessment::from_json(ok));
  // An absent fragment makes replace throw out_of_range, so a stale one fails the test instead of
  // leaving the text unchanged.
  auto with = [&](std::string_view from, std::string_view to) {
    std::string t = ok;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  EXPECT_EQ(Assessment::from_json(with(R"("suspicious")", R"({"unknown":null})")).value().verdict, Verdict::unknown);
  // 1e400 is beyond even a double and is refused, unlike 1e39, which only exceeds a float. The
  // last three texts hold a valid assessment with something around it: it must not be picked out.
  const std::string refused[] = {
      with(R"("suspicious")", R"("Suspicious")"),
      with(R"("verdict")", R"("note":"x","verdict")"),
      with(R"("evidence_refs")", R"("extra":1,"evidence_refs")"),
      with(R"(,"verification_steps":["s"])", ""),
      with("0.5", R"("0.5")"),
      with("0.5", "null"),
      with("0.5", "1e400"),
      ok + R"({"verdict":"benign"})",
      "```json\n" + ok + "\n```",
      "Here is my answer: " + ok,
  };
  for (const auto& text : refused) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Assessment::from_json(text));
  }
  // The array form: five elements, a concern of two.
  EXPECT_TRUE(Assessment::from_json(R"(["benign",0.1,[],[["t",["e1"]]],[]])"));
}

}  // namespace
}  // namespace nolt_ai::response
