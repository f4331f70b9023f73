/*
 * Pins down what the JSON reader accepts and the exact text of its errors. Most failures run as
 * tables through expect_failures, which sends each text through read_stored with one chosen form
 * and compares the whole message. Others go through parse_content into a Content tree, with
 * value_from_content turning that into a typed value. Deep nesting and skipping drive a Reader
 * directly with skip_value and finish. Positions are part of the expected text, so a change in
 * when a byte is consumed fails these tests even if the wording stays the same.
 */
#include "core/json/json_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/record_codec.h"
#include "core/json/tagged.h"

namespace nolt_store::json {
namespace {

enum class Status { kComplete, kPartial, kUnavailable, kPermissionDenied };
enum class Sev { kLow, kMedium, kHigh, kCritical };

}  // namespace

// The unnamed namespace is closed around these specializations because a template can only be
// specialized in a namespace that encloses it. They also have to stand before the first use of
// Enum<Status> or Enum<Sev>.
template <>
struct EnumSpellings<Status> {
  static constexpr std::string_view kNames[] = {"complete", "partial", "unavailable", "permission_denied"};
};
template <>
struct EnumSpellings<Sev> {
  // Spellings follow the order of the enumerators: "critical" is the fourth name and kCritical the
  // fourth value. Error messages list the names in this order too, so reordering them breaks the
  // expected texts.
  static constexpr std::string_view kNames[] = {"low", "medium", "high", "critical"};
};

namespace {

using U8s = List<UInt<std::uint8_t>>;
using Map = TextMap<UInt<std::uint64_t>>;

struct Case {
  const char* name;
  // An owned string rather than a pointer, since the digest cases assemble their text at run time.
  std::string text;
  std::string message;  // with its position
};

// The form is given explicitly and supplies both the value type and the reading rules.
// ASSERT_FALSE returns from this function only: a text that unexpectedly reads ends its own table,
// and the test goes on with the next one.
template <typename Form>
void expect_failures(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reads the whole text, so characters left over after a complete value are reported as
    // failures as well.
    auto r = read_stored<typename Form::value_type, Form>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.message);
  }
}

TEST(JsonReader, SyntaxMessagesCarryTheirPosition) {
  expect_failures<U8s>({
      {"end inside list", "[1", "EOF while parsing a list at line 1 column 2"},
      {"end after comma", "[1,", "EOF while parsing a value at line 1 column 3"},
      {"no comma", "[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"trailing comma", "[1,]", "trailing comma at line 1 column 4"},
      {"nothing", "", "EOF while parsing a value at line 1 column 0"},
      {"bad minus", "[-x]", "invalid number at line 1 column 3"},
      {"leading zero", "[01]", "invalid number at line 1 column 3"},
      {"no fraction digit", "[1.]", "invalid number at line 1 column 4"},
      {"no exponent digit", "[1e]", "invalid number at line 1 column 4"},
      {"trailing characters", "[1] x", "trailing characters at line 1 column 5"},
      {"form feed after", "[1]\f", "trailing characters at line 1 column 4"},
      {"second line", "[1,\n2,\n x]", "expected value at line 3 column 2"},
  });
  // The space in {"a" 1} is passed over before the colon is looked for, so the error lands on the
  // 1 at column 6 and not on the space at column 5.
  expect_failures<Map>({
      {"end inside object", R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {"no colon", R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"no comma", R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"key not string", "{1:2}", "key must be a string at line 1 column 2"},
      {"trailing comma", R"({"a":1,})", "trailing comma at line 1 column 8"},
  });
  // clang-format off
  expect_failures<Text>({
      {"end inside string", "\"abc", "EOF while parsing a string at line 1 column 4"},
      {"bad escape", R"("\x")", "invalid escape at line 1 column 3"},
      {"bad hex", R"("\u12g4")", "invalid escape at line 1 column 7"},
      {"raw control", "\"a\tb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"raw last control", "\"a\x1f" "b\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"lone trailing surrogate", R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {"unpaired leading surrogate", R"("\ud800\u0041")",
       "lone leading surrogate in hex escape at line 1 column 13"},
      {"surrogate cut short", R"("\ud800x")", "unexpected end of hex escape at line 1 column 8"},
      {"misspelled null", "nul1", "expected ident at line 1 column 4"},
      {"no value", "x", "expected value at line 1 column 1"},
  });
  // clang-format on
  expect_failures<Optional<Text>>({
      {"null cut short", "nul", "EOF while parsing a value at line 1 column 3"},
      {"null misspelled", "nuLl", "expected ident at line 1 column 3"},
  });
  // The text is well-formed JSON, but 1e400 is beyond the largest double (about 1.8e308), so it
  // fails as a number before any narrowing to float.
  expect_failures<Float32>({{"too large", "1e400", "number out of range at line 1 column 5"}});
}

TEST(JsonReader, RefusesInvalidUtf8) {
  // This message gives a zero-based byte index instead of a line and column: the quote is 0, the a
  // is 1 and the byte 0xff is 2.
  auto r = read_stored<std::string>("\"a\xff\"");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid utf-8 sequence of 1 bytes from index 2");
}

TEST(JsonReader, DataMessagesCarryTheirPosition) {
  // A whole number outside 0 to 255 is an "invalid value", while anything that is not a whole
  // number is an "invalid type". Scalars are consumed before they are refused, so "256" reports
  // column 3; an array is refused at its bracket, before that byte is taken, hence column 0.
  expect_failures<UInt<std::uint8_t>>({
      {"above range", "256", "invalid value: integer `256`, expected u8 at line 1 column 3"},
      {"negative", "-1", "invalid value: integer `-1`, expected u8 at line 1 column 2"},
      {"fraction", "1.5", "invalid type: floating point `1.5`, expected u8 at line 1 column 3"},
      {"string", R"("1")", "invalid type: string \"1\", expected u8 at line 1 column 3"},
      {"null", "null", "invalid type: null, expected u8 at line 1 column 4"},
      {"array", "[]", "invalid type: sequence, expected u8 at line 1 column 0"},
  });
  // The two range cases differ in wording because of how numbers are held. 9223372036854775808
  // still fits an unsigned 64-bit integer and is reported as one, whereas -9223372036854775809
  // fits no 64-bit integer and has become a double. A number written with a fraction or exponent
  // stays floating point even when it is whole, so 1.0 and 1e2 are refused.
  expect_failures<Int64>({
      {"above range", "9223372036854775808",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
      {"below range", "-9223372036854775809",
       "invalid type: floating point `-9.223372036854776e+18`, expected i64 at line 1 column 20"},
      {"whole float", "1.0", "invalid type: floating point `1.0`, expected i64 at line 1 column 3"},
      {"exponent", "1e2", "invalid type: floating point `100.0`, expected i64 at line 1 column 3"},
      {"boolean", "true", "invalid type: boolean `true`, expected i64 at line 1 column 4"},
  });
  expect_failures<Text>({
      {"map", R"({"a":1})", "invalid type: map, expected a string at line 1 column 0"},
      {"integer", "12", "invalid type: integer `12`, expected a string at line 1 column 2"},
  });
  // Leading white space counts towards the column: one space and four letters make 5.
  expect_failures<Boolean>({{"null", " null", "invalid type: null, expected a boolean at line 1 column 5"}});
  expect_failures<Float32>({{"string", R"("1")", "invalid type: string \"1\", expected f32 at line 1 column 3"}});
  expect_failures<U8s>({{"null", "null", "invalid type: null, expected a sequence at line 1 column 4"}});
  expect_failures<Map>({{"array", "[]", "invalid type: sequence, expected a map at line 1 column 0"}});
  // The short text is "[", thirty times "0,", then "0]", which is 31 elements in 1 + 60 + 2 = 63
  // bytes. The missing element is noticed at the closing bracket, so the column is 63.
  expect_failures<Digest32>({
      {"short",
       "[" + std::string(30 * 2, ',').replace(0, 60, "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,") +
           "0]",
       "invalid length 31, expected an array of length 32 at line 1 column 63"},
      {"hex text", R"("00ff")", "invalid type: string \"00ff\", expected an array of length 32 at line 1 column 6"},
      {"element range", "[256]", "invalid value: integer `256`, expected u8 at line 1 column 4"},
  });
  // Builds 33 elements of one digit each. Element k sits at column 2k, so the first surplus one,
  // the 33rd, is at column 66. Too many elements are reported as trailing characters and not as a
  // wrong length.
  std::string long_digest = "[";
  for (int i = 0; i < 33; ++i) long_digest += i ? ",7" : "7";
  long_digest += "]";
  expect_failures<Digest32>({{"long", long_digest, "trailing characters at line 1 column 66"}});
  using StatusPair = Pair<Enum<Status>, Optional<Text>>;
  // Pairs follow the same rule as digests: too few elements is a length error at the closing
  // bracket, too many is trailing characters at the first extra element, here the 1 at column 18.
  expect_failures<StatusPair>({
      {"one element", R"(["complete"])", "invalid length 1, expected a tuple of size 2 at line 1 column 12"},
      {"three elements", R"(["complete",null,1])", "trailing characters at line 1 column 18"},
      {"not a tuple", "{}", "invalid type: map, expected a tuple of size 2 at line 1 column 0"},
  });
  // The reason is taken from Uuid::parse itself, so this table fixes only the prefix and the
  // position around it.
  expect_failures<UuidText>({
      {"number", "1", "invalid type: integer `1`, expected a formatted UUID string at line 1 column 1"},
      {"bad text", R"("abc")",
       "UUID parsing failed: " + nolt_shared::Uuid::parse("abc").error() + " at line 1 column 5"},
  });
  // The address is checked after the whole string has been read, so the column is that of the
  // closing quote: 7 for the seven bytes of "[::1]" with its quotes.
  expect_failures<IpText>({
      {"bracketed", R"("[::1]")", "invalid IP address syntax at line 1 column 7"},
      {"leading zero", R"("1.2.3.04")", "invalid IP address syntax at line 1 column 10"},
      {"zone", R"("fe80::1%en0")", "invalid IP address syntax at line 1 column 13"},
      {"number", "1", "invalid type: integer `1`, expected IP address at line 1 column 1"},
  });
}

TEST(JsonReader, UnitVariantForms) {
  // A unit variant may be written as a string or as an object with one member whose value is null.
  // Read straight from text, a second member is refused at the comma, column 17, and an empty
  // object at its closing brace.
  expect_failures<Enum<Sev>>({
      {"case matters", R"("Low")",
       "unknown variant `Low`, expected one of `low`, `medium`, `high`, `critical` at line 1 column 5"},
      {"number", "3", "expected value at line 1 column 1"},
      {"null", "null", "expected value at line 1 column 1"},
      {"value not unit", R"({"critical":1})", "invalid type: integer `1`, expected unit at line 1 column 13"},
      {"map value", R"({"critical":{}})", "invalid type: map, expected unit at line 1 column 12"},
      {"second member", R"({"critical":null,"low":null})", "expected value at line 1 column 17"},
      {"empty object", "{}", "expected value at line 1 column 2"},
      {"key not string", "{1:null}", "key must be a string at line 1 column 2"},
      {"no colon", R"({"critical" null})", "expected `:` at line 1 column 13"},
      {"end inside", R"({"critical":null)", "EOF while parsing an object at line 1 column 16"},
  });
  EXPECT_EQ(*read_stored<Sev>(R"({"critical":null})"), Sev::kCritical);
  EXPECT_EQ(*read_stored<Sev>(R"("\u0068igh")"), Sev::kHigh);
  Content c = *parse_content(R"({"critical":{}})");
  // Buffered content accepts an empty object as the unit value, while the same text read directly
  // is refused in the table above. Keep the two paths apart when changing either.
  EXPECT_EQ(*value_from_content<Sev>(c), Sev::kCritical);
  struct ContentCase {
    const char* text;
    const char* message;
  };
  // Errors from buffered content carry no position. The member count is checked on the finished
  // object, so zero and two members give the same message.
  const ContentCase content_cases[] = {
      {"1", "invalid type: integer `1`, expected string or map"},
      {"{}", "invalid value: map, expected map with a single key"},
      {R"({"low":null,"high":null})", "invalid value: map, expected map with a single key"},
      {R"({"low":1})", "invalid type: integer `1`, expected unit"},
      {R"("lo")", "unknown variant `lo`, expected one of `low`, `medium`, `high`, `critical`"},
  };
  for (const auto& cc : content_cases) {
    SCOPED_TRACE(cc.text);
    Content v = *parse_content(cc.text);
    auto r = value_from_content<Sev>(v);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), cc.message);
  }
}

TEST(JsonReader, ContainersMergeRepeats) {
  auto set = read_stored<std::set<std::string>>(R"(["b","a","b"])");
  ASSERT_TRUE(set);
  EXPECT_EQ(*set, (std::set<std::string>{"a", "b"}));
  auto map = read_stored<std::map<std::string, std::uint64_t>>(R"({"r":1,"r":2})");
  ASSERT_TRUE(map);
  // The later of two equal keys wins, so r ends as 2; the set above simply drops the second b.
  EXPECT_EQ(map->at("r"), 2u);
  auto kinds = read_stored<std::map<Status, std::uint64_t>>(R"({"partial":1})");
  ASSERT_TRUE(kinds);
  EXPECT_EQ(kinds->at(Status::kPartial), 1u);
  // Map keys go through the enumeration's own reading, and an unknown one is reported at the end
  // of the key, column 10.
  auto bad = read_stored<std::map<Status, std::uint64_t>>(R"({"process":1})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(),
            "unknown variant `process`, expected one of `complete`, `partial`, `unavailable`, "
            "`permission_denied` at line 1 column 10");
  auto ws = read_stored<std::vector<std::uint8_t>>(" [ \t\r\n ] ");
  ASSERT_TRUE(ws);
  EXPECT_TRUE(ws->empty());
  auto null_text = read_stored<std::optional<std::string>>(R"("null")");
  ASSERT_TRUE(null_text);
  // A quoted null is ordinary text; only the bare word makes an optional absent.
  EXPECT_EQ(*null_text, "null");
}

TEST(JsonReader, BufferedContentKeepsTextOrderAndSplitsNumbers) {
  auto c = parse_content(R"({"b":1,"a":-2,"b":1.5,"c":18446744073709551616,"d":"\u00e9","e":[null,true]})");
  ASSERT_TRUE(c) << c.error().text();
  const auto& m = c->as_object();
  // All six members are kept, including both named b, because repeats are left for the consumer of
  // the content to settle.
  ASSERT_EQ(m.size(), 6u);
  EXPECT_EQ(m[0].key, "b");
  EXPECT_EQ(m[0].value.kind(), Content::Kind::kUnsigned);
  EXPECT_EQ(m[1].value.kind(), Content::Kind::kNegative);
  EXPECT_EQ(m[1].value.as_negative(), -2);
  EXPECT_EQ(m[2].key, "b");
  EXPECT_EQ(m[2].value.kind(), Content::Kind::kFloat);
  // 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer can hold, so it is kept
  // as a double.
  EXPECT_EQ(m[3].value.kind(), Content::Kind::kFloat);
  EXPECT_EQ(m[4].value.as_string(), "\xc3\xa9");
  EXPECT_EQ(m[5].value.as_array().size(), 2u);
}

// Builds `levels` nested arrays around one number.
std::string nested(std::size_t levels, const std::string& inner = "1") {
  return std::string(levels, '[') + inner + std::string(levels, ']');
}

// Arrays of arrays of any depth, read into a type (so each level uses the
// allowance), with one number at the bottom.
struct Tree {
  std::vector<Tree> kids;
};
struct TreeForm {
  using value_type = Tree;
  static void write(RecordWriter&, const Tree&) {}
  static JsonStatus read(Reader& r, Tree& out) {
    // A failed peek skips this branch and falls through to read_array, which leaves the reporting
    // of the error to the reader.
    if (auto c = r.peek(); c && *c != '[') {
      std::uint8_t leaf = 0;
      return UInt<std::uint8_t>::read(r, leaf);
    }
    return read_array(r, "a sequence", [&](Reader& rr) {
      // The child is added first and filled in place. The reference from back() stays valid during
      // the nested read, since that read only grows the child's own list.
      out.kids.emplace_back();
      return read(rr, out.kids.back());
    });
  }
  static JsonStatus from_content(Content&, Tree&) { return {}; }
};

// Both paths, buffered and typed, must share one limit: 127 levels pass, and the 128th opening
// bracket fails at its own column.
TEST(JsonReader, NestingAllowance) {
  EXPECT_TRUE(parse_content(nested(127)));
  auto deep = parse_content(nested(128));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().text(), "recursion limit exceeded at line 1 column 128");

  EXPECT_TRUE((read_stored<Tree, TreeForm>(nested(127))));
  auto typed = read_stored<Tree, TreeForm>(nested(128));
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().text(), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonReader, MillionNestedBracketsNeverCrash) {
  constexpr std::size_t kMillion = 1'000'000;
  // As a value: refused at the 128th level.
  auto as_value = parse_content(nested(kMillion));
  ASSERT_FALSE(as_value);
  EXPECT_EQ(as_value.error().message(), "recursion limit exceeded");
  // The elements are numbers, so the second bracket already ends this read with a type error, long
  // before the nesting limit matters.
  auto typed = read_stored<std::vector<std::uint8_t>>(nested(kMillion));
  ASSERT_FALSE(typed);

  // Under an unknown key of a lenient record: read over without recursion.
  const std::string map_text = "{\"skip\":" + nested(kMillion) + "}";
  auto reader = Reader::open(map_text);
  ASSERT_TRUE(reader);
  auto skipped = read_value<std::map<std::string, std::uint64_t>, TextMap<UInt<std::uint64_t>>>(*reader);
  ASSERT_FALSE(skipped);  // a map's values are read into its type
  EXPECT_EQ(skipped.error().text(), "invalid type: sequence, expected u64 at line 1 column 8");
  const std::string deep = nested(kMillion);
  auto s = Reader::open(deep);
  ASSERT_TRUE(s);
  // Skipping is not held to the 127-level limit, so a million levels must pass without using stack
  // for each one. finish then confirms that the skip stopped exactly at the end of the text.
  EXPECT_TRUE(s->skip_value());
  EXPECT_TRUE(s->finish());
  const std::string brackets(kMillion, '[');
  auto open = Reader::open(brackets);
  ASSERT_TRUE(open);
  auto unclosed = open->skip_value();
  ASSERT_FALSE(unclosed);
  EXPECT_EQ(unclosed.error().message(), "EOF while parsing a list");
  std::string objects;
  // Objects are tried as well as arrays, 100,000 levels deep, since closing an object needs a
  // different bracket.
  for (std::size_t i = 0; i < kMillion / 10; ++i) objects += "{\"a\":";
  objects += "1";
  objects += std::string(kMillion / 10, '}');
  auto o = Reader::open(objects);
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->skip_value());
}

}  // namespace
}  // namespace nolt_store::json

namespace nolt_store::json {
namespace {

TEST(JsonReader, StringsReadBackWhatTheWriterWrote) {
  std::string all;
  for (int b = 1; b < 0x80; ++b) all += static_cast<char>(b);
  // The zero byte is added with an explicit length because a plain literal would end at it. The
  // characters after it take two, three and four bytes in UTF-8.
  all += std::string("\0", 1) + "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80";
  const std::string text = write_stored<std::string>(all);
  auto back = read_stored<std::string>(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, all);
  auto escaped = read_stored<std::string>(R"( "\t\u0001\"\/\u00e9\ud83d\ude00" )");
  ASSERT_TRUE(escaped) << escaped.error().text();
  EXPECT_EQ(*escaped, "\t\x01\"/\xc3\xa9\xf0\x9f\x98\x80");
}

}  // namespace
}  // namespace nolt_store::json

namespace nolt_store::json {
namespace {

TEST(JsonReader, SkippingChecksSyntaxOnly) {
  const std::string text = R"({"a":1e400,"b":[-0.5e-999,{"c":"\u00e9"}]})";
  auto r = Reader::open(text);
  ASSERT_TRUE(r);
  // Skipping never converts numbers, so 1e400 passes here. Buffering the same text does convert it
  // and fails at column 10, the last byte of that number.
  EXPECT_TRUE(r->skip_value());
  auto buffered = parse_content(text);
  ASSERT_FALSE(buffered);
  EXPECT_EQ(buffered.error().text(), "number out of range at line 1 column 10");
}

}  // namespace
}  // namespace nolt_store::json
