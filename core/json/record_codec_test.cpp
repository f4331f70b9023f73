/*
 * Pins down how records become JSON text and how they are read back, including exact error wording
 * and columns. Sample structs come first, then codec specializations that list their fields and
 * key rules; the tests drive these through write_stored and read_stored, or through the buffered
 * route of parse_content followed by value_from_content. The later half does the same for
 * variants, whose tag sits either among the record's own members or beside a separate value. The
 * order of fields and spellings in the codecs matters throughout, since it sets the output order,
 * the positions in the array form and the lists quoted in messages.
 */
#include "core/json/record_codec.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json/tagged.h"

namespace test_records {

enum class Severity { kLow, kMedium, kHigh, kCritical };

struct Subject {
  std::string executable_path;
  std::string signer;
  bool operator==(const Subject&) const = default;
};

struct Setting {
  // The initial value does not make the field optional in JSON: the codec leaves enabled
  // undefaulted, so reading "{}" fails with a missing field.
  bool enabled = true;
  std::optional<Severity> severity_override;
  bool auto_block = false;
  bool operator==(const Setting&) const = default;
};

struct Settings {
  std::map<std::string, Setting> rules;
  bool operator==(const Settings&) const = default;
};

struct Scope {
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  bool include_children = false;
  std::optional<std::array<std::uint8_t, 32>> sha256;
  bool operator==(const Scope&) const = default;
};

struct Program {
  std::string executable_path;
  std::optional<std::string> rule_id;
  std::int64_t blocked_at_unix_ms = 0;
  std::optional<Scope> scope;
  bool operator==(const Program&) const = default;
};

// Shaped like a finding: defaulted fields in the middle of the array form.
struct Finding {
  std::string id;
  std::optional<std::string> application_id;
  std::vector<nolt_shared::Uuid> related_flow_ids;
  std::uint64_t related_flow_count = 0;
  std::vector<Subject> evidence;
  float confidence = 0;
  std::optional<Subject> trust_subject;
  bool operator==(const Finding&) const = default;
};

}  // namespace test_records

namespace nolt_store::json {
using namespace test_records;

// Spellings are matched to enumerators by position, so "high" at index 2 stands for kHigh.
// Inserting or reordering an enumerator means changing this list in the same way. Matching is
// case-sensitive, and "Low" is refused.
template <>
struct EnumSpellings<Severity> {
  static constexpr std::string_view kNames[] = {"low", "medium", "high", "critical"};
};

// A codec specialization has to be declared before the first code that would instantiate it for
// that type, which is why the codecs stand ahead of the tests.
template <>
struct RecordCodec<Subject> {
  using T = Subject;
  static constexpr std::string_view kName = "TrustSubject";
  static constexpr FieldDef<T> kFields[] = {
      field<&T::executable_path>("executable_path"),
      field<&T::signer>("signer"),
  };
};

template <>
struct RecordCodec<Setting> {
  using T = Setting;
  // Messages quote this name rather than the C++ type, as in "expected struct RuleSetting with 3
  // elements".
  static constexpr std::string_view kName = "RuleSetting";
  // Lenient means an unknown key is skipped together with its value, however deeply that value is
  // nested.
  static constexpr KeyRule kKeys = KeyRule::kLenient;
  // The two defaulted fields may be missing from the end of the array form, so "[true]" is a
  // complete Setting, while "[]" fails with length 0 because enabled is required.
  static constexpr FieldDef<T> kFields[] = {
      field<&T::enabled>("enabled"),
      field<&T::severity_override>("severity_override").defaulted(),
      field<&T::auto_block>("auto_block").defaulted(),
  };
};

template <>
struct RecordCodec<Settings> {
  using T = Settings;
  static constexpr std::string_view kName = "RuleSettings";
  static constexpr FieldDef<T> kFields[] = {
      field<&T::rules>("rules").defaulted(),
  };
};

template <>
struct RecordCodec<Scope> {
  using T = Scope;
  static constexpr std::string_view kName = "BlockScope";
  // Strict turns an unknown key into an error that lists the field names below in their declared
  // order.
  static constexpr KeyRule kKeys = KeyRule::kStrict;
  // An absent host, port or sha256 is omitted on writing instead of appearing as null.
  // include_children has no such mark, so it is written even when false.
  static constexpr FieldDef<T> kFields[] = {
      field<&T::host>("host").left_out_when_absent(),
      field<&T::port>("port").left_out_when_absent(),
      field<&T::include_children>("include_children").defaulted(),
      field<&T::sha256>("sha256").left_out_when_absent(),
  };
};

template <>
struct RecordCodec<Program> {
  using T = Program;
  static constexpr std::string_view kName = "BlockedProgram";
  // The two optional fields differ on purpose in the output: an absent rule_id is written as null,
  // while an absent scope leaves no key at all.
  static constexpr FieldDef<T> kFields[] = {
      field<&T::executable_path>("executable_path"),
      field<&T::rule_id>("rule_id"),
      field<&T::blocked_at_unix_ms>("blocked_at_unix_ms"),
      field<&T::scope>("scope").left_out_when_absent().defaulted(),
  };
};

template <>
struct RecordCodec<Finding> {
  using T = Finding;
  static constexpr std::string_view kName = "SecurityFinding";
  // related_flow_count is defaulted but stands before the required evidence. An array that stops
  // early can therefore pass over the count and still fail at evidence, which RecordRuleMessages
  // checks.
  static constexpr FieldDef<T> kFields[] = {
      field<&T::id>("id"),
      field<&T::application_id>("application_id"),
      field<&T::related_flow_ids>("related_flow_ids"),
      field<&T::related_flow_count>("related_flow_count").defaulted(),
      field<&T::evidence>("evidence"),
      field<&T::confidence>("confidence"),
      field<&T::trust_subject>("trust_subject").defaulted(),
  };
};

}  // namespace nolt_store::json

namespace nolt_store::json {
namespace {

using namespace test_records;

// Record members follow kFields, but map entries follow std::map order. "A" comes out before "b"
// although it was inserted second, because uppercase letters sort lower by byte value.
TEST(RecordCodec, WritesFieldsInDeclarationOrderWithNullForAbsent) {
  Settings s;
  s.rules["b"] = Setting{false, Severity::kHigh, true};
  s.rules["A"] = Setting{true, std::nullopt, false};
  EXPECT_EQ(write_stored(s), R"({"rules":{"A":{"enabled":true,"severity_override":null,"auto_block":false},)"
                             R"("b":{"enabled":false,"severity_override":"high","auto_block":true}}})");
}

// With host and port left out, the first member written is the third field. The output must still
// start without a comma, so separators have to depend on what was written and not on the field's
// index.
TEST(RecordCodec, LeavesOutMarkedFields) {
  EXPECT_EQ(write_stored(Scope{}), R"({"include_children":false})");
  Program p{"/bin/x", std::nullopt, -5, std::nullopt};
  EXPECT_EQ(write_stored(p), R"({"executable_path":"/bin/x","rule_id":null,"blocked_at_unix_ms":-5})");
}

// Compares both the value and the second writing of it. The float equality holds because 0.85f is
// written with the shortest digits that give the same float back, and application_id stays unset
// so that null is covered as well.
TEST(RecordCodec, ReadsBackWhatItWrites) {
  Finding f;
  f.id = "RULE-001|app";
  f.related_flow_ids.push_back(nolt_shared::Uuid());
  f.related_flow_count = 3;
  f.evidence.push_back(Subject{"/a", "signed"});
  f.confidence = 0.85f;
  f.trust_subject = Subject{"/b", "unsigned"};
  const std::string text = write_stored(f);
  auto back = read_stored<Finding>(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, f);
  EXPECT_EQ(write_stored(*back), text);
}

// The expected message includes the position, so changing a case's text usually means recounting
// its column.
struct Case {
  const char* name;
  std::string text;
  std::string message;
};

// T cannot be deduced from the arguments and must be named by the caller. ASSERT_FALSE returns
// from this helper only, so a text that wrongly parses ends its own list while the calling test
// goes on to the next one.
template <typename T>
void expect_failures(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_stored<T>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.message);
  }
}

TEST(RecordCodec, RecordRuleMessages) {
  // Columns count from 1 and point at the last character consumed or at the offending one. The
  // repeated key is reported at column 25, the closing quote of the second "enabled", before its
  // value is read. In the long array, column 18 is the extra 1 itself, since the three fields are
  // already filled by then.
  expect_failures<Setting>({
      {"missing required", "{}", "missing field `enabled` at line 1 column 2"},
      {"repeated key", R"({"enabled":true,"enabled":true})", "duplicate field `enabled` at line 1 column 25"},
      {"empty array", "[]", "invalid length 0, expected struct RuleSetting with 3 elements at line 1 column 2"},
      {"long array", "[true,null,false,1]", "trailing characters at line 1 column 18"},
      {"trailing comma in array", "[true,null,false,]", "trailing comma at line 1 column 18"},
      {"not a record", "5", "invalid type: integer `5`, expected struct RuleSetting at line 1 column 1"},
      {"unknown spelling", R"({"enabled":true,"severity_override":"Low"})",
       "unknown variant `Low`, expected one of `low`, `medium`, `high`, `critical` at line 1 column 41"},
      {"number as enum", R"({"enabled":true,"severity_override":3})", "expected value at line 1 column 37"},
      {"second value", R"({"enabled":true} {})", "trailing characters at line 1 column 18"},
      {"trailing comma", R"({"enabled":true,})", "trailing comma at line 1 column 17"},
  });
  // 70000 is a valid integer but exceeds the u16 maximum of 65535, so it is reported as an invalid
  // value and not as an invalid type. The digest is counted when its array closes, at column 15.
  expect_failures<Scope>({
      {"strict unknown key", R"({"ttl":1})",
       "unknown field `ttl`, expected one of `host`, `port`, `include_children`, `sha256` at line 1 column 6"},
      {"port range", R"({"port":70000})", "invalid value: integer `70000`, expected u16 at line 1 column 13"},
      {"short digest", R"({"sha256":[1,2]})", "invalid length 2, expected an array of length 32 at line 1 column 15"},
  });
  // Three elements are present, the count at index 3 takes its default, and evidence at index 4 is
  // the first that cannot be filled, hence "length 4" for a three-element array. A default covers
  // only a missing field: an explicit null is still checked against the type and refused.
  expect_failures<Finding>({
      {"defaulted before missing", R"(["i",null,[]])",
       "invalid length 4, expected struct SecurityFinding with 7 elements at line 1 column 13"},
      {"null for defaulted", R"({"related_flow_count":null})", "invalid type: null, expected u64 at line 1 column 26"},
  });
}

TEST(RecordCodec, ArrayFormAndDefaults) {
  // One element fills enabled, and the two defaulted fields supply the rest.
  auto s = read_stored<Setting>("[true]");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(*s, Setting{});
  auto e = read_stored<Settings>("[]");
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->rules.empty());
  // clang-format off
  auto o = read_stored<Setting>(R"( {"x":[[[{}]]],"enabled":false,"severity_override":{"critical":null}} )" "\n");
  // clang-format on
  ASSERT_TRUE(o) << o.error().text();
  // One text covers several allowances: whitespace around the value, an unknown key with a nested
  // value, and an enum spelled as an object whose single key is the variant and whose value is
  // null.
  EXPECT_EQ(o->severity_override, Severity::kCritical);
  // Map keys follow another rule than record fields: a repeated map key is accepted and the later
  // entry replaces the earlier one, whereas a repeated record field is an error.
  auto later = read_stored<Settings>(R"({"rules":{"r":{"enabled":false},"r":{"enabled":true}}})");
  ASSERT_TRUE(later);
  EXPECT_TRUE(later->rules.at("r").enabled);
}

// The key rule belongs to each codec and is not inherited from the enclosing record. Scope refuses
// "ttl" even though Program declares no strict rule. message() gives the wording without the
// position that text() adds.
TEST(RecordCodec, StrictNestedInLenient) {
  auto r = read_stored<Program>(
      R"({"executable_path":"/x","rule_id":null,"blocked_at_unix_ms":1,"scope":{"ttl":1},"other":2})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unknown field `ttl`, expected one of `host`, `port`, `include_children`, `sha256`");
}

// Once the input is buffered, positions are gone, so even text() ends without a line and column.
// Array lengths are also counted in full: five elements for four fields report "length 5", where
// reading straight from text stops at the extra element with "trailing characters".
TEST(RecordCodec, BufferedReadingDiffers) {
  auto c = parse_content(R"(["/x",null,1,{},5])");
  ASSERT_TRUE(c);
  auto p = value_from_content<Program>(*c);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(), "invalid length 5, expected 4 elements in sequence");
  auto d = parse_content(R"({"sha256":[)" +
                         std::string("0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0") + "]}");
  ASSERT_TRUE(d);
  auto scope = value_from_content<Scope>(*d);
  ASSERT_FALSE(scope);
  EXPECT_EQ(scope.error().text(), "invalid length 31, expected an array of length 32");
}

}  // namespace
}  // namespace nolt_store::json

namespace nolt_store::json {
namespace {

// Skipping an unknown value must not use call stack for each nesting level, since a million levels
// of recursion would be likely to exhaust it.
TEST(RecordCodec, UnknownKeyHoldsAMillionNestedBrackets) {
  constexpr std::size_t kMillion = 1'000'000;
  const std::string deep = std::string(kMillion, '[') + std::string(kMillion, ']');
  auto r = read_stored<test_records::Setting>("{\"deep\":" + deep + ",\"enabled\":false}");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(r->enabled);
  // The first brace opens an object, and the next one stands where a key is due, so this fails at
  // the second brace instead of running to the end of the input.
  auto unclosed = read_stored<test_records::Setting>("{\"deep\":" + std::string(kMillion, '{'));
  ASSERT_FALSE(unclosed);
  EXPECT_EQ(unclosed.error().message(), "key must be a string");
  // A strict record fails on the key itself. Column 7 is the closing quote of "deep", so the
  // nested value is never entered.
  auto strict = read_stored<test_records::Scope>("{\"deep\":" + deep + "}");
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().text(),
            "unknown field `deep`, expected one of `host`, `port`, `include_children`, `sha256` at "
            "line 1 column 7");
}

}  // namespace
}  // namespace nolt_store::json

namespace test_records {

// major_version sits between required fields, so the array form must hold its place with null when
// it is absent.
struct AppProfile {
  std::string bundle;
  std::string team;
  std::optional<std::uint32_t> major_version;
  std::string category;
  bool operator==(const AppProfile&) const = default;
};
struct DomainProfile {
  std::string registrable_domain;
  std::optional<std::string> purpose;
  bool operator==(const DomainProfile&) const = default;
};
using Profile = std::variant<AppProfile, DomainProfile>;

// Shaped like host inventory data: a list of subjects or one setting.
using Data = std::variant<std::vector<Subject>, Setting>;

}  // namespace test_records

namespace nolt_store::json {

template <>
struct RecordCodec<test_records::AppProfile> {
  using T = test_records::AppProfile;
  static constexpr std::string_view kName = "Application";
  // Replaces the usual "struct" plus kName wording in messages, giving "expected struct variant
  // Profile::Application with 4 elements".
  static constexpr std::string_view kExpecting = "struct variant Profile::Application";
  static constexpr KeyRule kKeys = KeyRule::kStrict;
  static constexpr FieldDef<T> kFields[] = {
      field<&T::bundle>("bundle"),
      field<&T::team>("team"),
      field<&T::major_version>("major_version"),
      field<&T::category>("category"),
  };
};
template <>
struct RecordCodec<test_records::DomainProfile> {
  using T = test_records::DomainProfile;
  static constexpr std::string_view kName = "Domain";
  static constexpr std::string_view kExpecting = "struct variant Profile::Domain";
  static constexpr KeyRule kKeys = KeyRule::kStrict;
  // purpose is not marked defaulted, yet an object without it reads as nullopt, as InternalTag
  // shows.
  static constexpr FieldDef<T> kFields[] = {
      field<&T::registrable_domain>("registrable_domain"),
      field<&T::purpose>("purpose"),
  };
};

namespace {

using namespace test_records;

// The position in this list is the variant index that read_profile compares with 0, so the order
// must stay in step with its branches.
constexpr std::string_view kProfileKinds[] = {"application", "domain"};
constexpr InternalTagging kProfileTagging{"internally tagged enum Profile", "kind", kProfileKinds};

// The tag may follow the other members, so these are collected as Content and decoded once the
// variant is known. Errors in the tag therefore carry a position, while errors in the record's own
// fields do not.
JsonResult<Profile> read_profile(std::string_view text) {
  auto r = Reader::open(text);
  if (!r) return err(std::move(r).error());
  auto tagged = read_internally_tagged(*r, kProfileTagging);
  if (!tagged) return err(std::move(tagged).error());
  // The end of the input is checked before the fields are decoded, so trailing text is reported
  // ahead of a bad field.
  if (auto s = r->finish(); !s) return err(std::move(s).error());
  if (tagged->variant == 0) {
    auto v = value_from_content<AppProfile>(tagged->rest);
    if (!v) return err(std::move(v).error());
    return Profile(*v);
  }
  // Index 1 is the only other possibility, as an unknown kind has already failed in
  // read_internally_tagged.
  auto v = value_from_content<DomainProfile>(tagged->rest);
  if (!v) return err(std::move(v).error());
  return Profile(*v);
}

// The same record must result whether the tag comes first or last, and whether purpose is missing
// or null.
TEST(TaggedVariants, InternalTag) {
  const DomainProfile domain{"example.com", std::nullopt};
  for (const char* text : {R"({"kind":"domain","registrable_domain":"example.com"})",
                           R"({"registrable_domain":"example.com","purpose":null,"kind":"domain"})"}) {
    SCOPED_TRACE(text);
    auto p = read_profile(text);
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(std::get<DomainProfile>(*p), domain);
  }
  // In the array form the tag is the first element and the remaining ones fill the fields in
  // order.
  auto app = read_profile(R"(["application","a","b",null,"c"])");
  ASSERT_TRUE(app) << app.error().text();
  EXPECT_EQ(std::get<AppProfile>(*app), (AppProfile{"a", "b", std::nullopt, "c"}));

  struct Case {
    const char* text;
    const char* message;
  };
  // Lengths in the array cases exclude the tag: ["application","a","b",null] has four elements,
  // leaving 3 for a record of 4 fields. The cases without a position are those that fail while
  // decoding the buffered remainder.
  const Case cases[] = {
      {R"({"kind":"domain","kind":"domain","registrable_domain":"x"})", "duplicate field `kind` at line 1 column 23"},
      {R"({"registrable_domain":"x"})", "missing field `kind` at line 1 column 26"},
      {R"({"kind":"app"})", "unknown variant `app`, expected `application` or `domain` at line 1 column 13"},
      {R"({"kind":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
      {R"("domain")", "invalid type: string \"domain\", expected internally tagged enum Profile at line 1 column 8"},
      {R"([])", "missing field `kind` at line 1 column 2"},
      {R"(["application","a","b",null])",
       "invalid length 3, expected struct variant Profile::Application with 4 elements"},
      {R"(["domain","a",null,1])", "invalid length 3, expected 2 elements in sequence"},
      {R"({"kind":"domain","registrable_domain":"x","ttl":1})",
       "unknown field `ttl`, expected `registrable_domain` or `purpose`"},
      {R"({"kind":"domain","registrable_domain":1})", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = read_profile(c.text);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().text(), c.message);
  }
}

// Index 0 selects the subject list and index 1 the setting; the callbacks below rely on this
// order.
constexpr std::string_view kDataKinds[] = {"subjects", "setting"};
constexpr AdjacentTagging kDataTagging{"adjacently tagged enum Data", "type", "value", kDataKinds};

// Two callbacks decode the same payloads from different sources: one from the reader, the other
// from a buffered Content, as is needed when the value precedes its type. Both must fill out
// alike, or the result would depend on member order.
JsonResult<Data> read_data(std::string_view text) {
  auto r = Reader::open(text);
  if (!r) return err(std::move(r).error());
  // Starts as an empty subject list, the first alternative. It is returned only after both the
  // tagged read and finish succeed, so that initial value cannot pass for a result.
  Data out;
  auto s = read_adjacently_tagged(
      *r, kDataTagging,
      [&](std::size_t variant, Reader& rr) -> JsonStatus {
        if (variant == 0) {
          auto v = read_value<std::vector<Subject>>(rr);
          if (!v) return err(std::move(v).error());
          out = *v;
          return {};
        }
        auto v = read_value<Setting>(rr);
        if (!v) return err(std::move(v).error());
        out = *v;
        return {};
      },
      [&](std::size_t variant, Content& c) -> JsonStatus {
        if (variant == 0) {
          auto v = value_from_content<std::vector<Subject>>(c);
          if (!v) return err(std::move(v).error());
          out = *v;
          return {};
        }
        auto v = value_from_content<Setting>(c);
        if (!v) return err(std::move(v).error());
        out = *v;
        return {};
      });
  if (!s) return err(std::move(s).error());
  if (auto f = r->finish(); !f) return err(std::move(f).error());
  return out;
}

// Buffers the whole document first, so malformed JSON fails before any tag is examined, and one
// callback is enough because the value is always Content here.
JsonResult<Data> data_from_content(std::string_view text) {
  auto c = parse_content(text);
  if (!c) return err(std::move(c).error());
  Data out;
  auto s = adjacently_tagged_from_content(*c, kDataTagging, [&](std::size_t variant, Content& v) -> JsonStatus {
    if (variant == 0) {
      auto subjects = value_from_content<std::vector<Subject>>(v);
      if (!subjects) return err(std::move(subjects).error());
      out = *subjects;
      return {};
    }
    auto setting = value_from_content<Setting>(v);
    if (!setting) return err(std::move(setting).error());
    out = *setting;
    return {};
  });
  if (!s) return err(std::move(s).error());
  return out;
}

// Compares message() and not text(), since only the straight route knows positions. Several texts
// hold two faults, such as an unknown type followed by a repeated type, so a route that judged
// members in another order would give a different message.
TEST(TaggedVariants, BufferedAdjacentTagFailsAsStraightReadingDoes) {
  // Members are judged in text order either way: the first failure met wins.
  const char* const texts[] = {
      R"({"type":"settings"})",
      R"({"type":"settings","type":"setting"})",
      R"({"type":"setting","value":1,"type":"setting"})",
      R"({"value":1,"type":"setting","value":[]})",
      R"({"value":[],"type":"settings"})",
      R"({"type":"setting","value":[false],"value":[]})",
      R"({"note":1,"type":"setting","type":"setting"})",
      R"({"value":[],"value":[]})",
      R"({"type":"setting"})",
      R"({"value":[]})",
      R"({})",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    auto straight = read_data(text);
    auto buffered = data_from_content(text);
    ASSERT_FALSE(straight);
    ASSERT_FALSE(buffered);
    EXPECT_EQ(buffered.error().message(), straight.error().message());
  }
  // The value precedes the type and an unknown "note" lies between them. The two-element array
  // leaves auto_block to its default.
  auto d = data_from_content(R"({"value":[false,"low"],"note":{},"type":"setting"})");
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(*d, Data(Setting{false, Severity::kLow, false}));
}

TEST(TaggedVariants, AdjacentTag) {
  const Data expected = Setting{false, Severity::kLow, false};
  // Four spellings of one value: type first, value first with an unknown member, a two-element
  // array, and a tag written as an object with a null payload.
  for (const char* text : {R"({"type":"setting","value":{"enabled":false,"severity_override":"low"}})",
                           R"({"note":[1],"value":{"enabled":false,"severity_override":"low"},"type":"setting"})",
                           R"(["setting",[false,"low"]])", R"({"type":{"setting":null},"value":[false,"low"]})"}) {
    SCOPED_TRACE(text);
    auto d = read_data(text);
    ASSERT_TRUE(d) << d.error().text();
    EXPECT_EQ(*d, expected);
  }
  std::string out;
  RecordWriter w(out);
  // The index only picks the tag's spelling. The callback supplies the payload and must write
  // exactly one JSON value; here that is a single object, not a list.
  write_adjacently_tagged(w, kDataTagging, 0, [](RecordWriter& ww) { Record<Subject>::write(ww, Subject{"/a", "s"}); });
  EXPECT_EQ(out, R"({"type":"subjects","value":{"executable_path":"/a","signer":"s"}})");

  struct Case {
    const char* text;
    const char* message;
  };
  // A missing member is noticed at the closing brace, so {"type":"setting"} reports column 18.
  // When both are missing, type is named first. A repeated key fails at its closing quote, before
  // its value.
  const Case cases[] = {
      {R"({"type":"setting"})", "missing field `value` at line 1 column 18"},
      {R"({"value":[]})", "missing field `type` at line 1 column 12"},
      {R"({})", "missing field `type` at line 1 column 2"},
      {R"({"type":"setting","type":"setting"})", "duplicate field `type` at line 1 column 24"},
      {R"({"type":"subjects","value":[],"value":[]})", "duplicate field `value` at line 1 column 37"},
      {R"({"value":[],"value":[]})", "duplicate field `value` at line 1 column 19"},
      {R"(["setting"])", "invalid length 1, expected adjacently tagged enum Data at line 1 column 11"},
      {R"(1)", "invalid type: integer `1`, expected adjacently tagged enum Data at line 1 column 1"},
      {R"({"type":"settings","value":[]})",
       "unknown variant `settings`, expected `subjects` or `setting` at line 1 column 18"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = read_data(c.text);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().text(), c.message);
  }
}

}  // namespace
}  // namespace nolt_store::json
