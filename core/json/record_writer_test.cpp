/*
 * Pins the exact text RecordWriter appends for floats, integers, strings, addresses, identifiers
 * and nested structures. Each check runs a lambda on a fresh writer through written() and compares
 * the whole output, so one changed digit, escape or separator fails it. Two tests also hand the
 * text to nlohmann::json, which judges it independently of the expected literals.
 */
#include "core/json/record_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace nolt_store::json {
namespace {

// Binds a writer to a new empty string, lets `fn` append to it and returns the text. `out` is
// declared before the writer because the writer keeps a reference to it. No object or array is
// open at the start, so a bare value can be written.
template <typename Fn>
std::string written(Fn&& fn) {
  std::string out;
  RecordWriter w(out);
  fn(w);
  return out;
}

TEST(RecordWriter, FloatLayout) {
  struct Case {
    float value;
    const char* text;
  };
  // 1e12 and 1e13 stand on either side of the switch from plain to exponent layout, as do 1e-6 and
  // 1e-7. Whole numbers keep ".0" and negative zero keeps its sign. The smallest denormal is about
  // 1.4e-45, but "1e-45" is enough to read the same float back.
  const Case cases[] = {
      {0.5f, "0.5"},
      {0.85f, "0.85"},
      {1.0f, "1.0"},
      {12.5f, "12.5"},
      {120.5f, "120.5"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e+13"},
      {1.5e13f, "1.5e+13"},
      {1e-6f, "0.000001"},
      {1e-7f, "1e-7"},
      {1.5e-7f, "1.5e-7"},
      {2.5e-9f, "2.5e-9"},
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {-2.0f, "-2.0"},
      {std::numeric_limits<float>::max(), "3.4028235e+38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(written([&](RecordWriter& w) { w.f32(c.value); }), c.text);
  }
}

TEST(RecordWriter, IntegerExtremes) {
  EXPECT_EQ(written([](RecordWriter& w) { w.u64(0); }), "0");
  EXPECT_EQ(written([](RecordWriter& w) { w.u64(std::numeric_limits<std::uint64_t>::max()); }), "18446744073709551615");
  // The minimum has no positive counterpart in 64 bits, so a conversion that negates first and
  // then prints would overflow here.
  EXPECT_EQ(written([](RecordWriter& w) { w.i64(std::numeric_limits<std::int64_t>::min()); }), "-9223372036854775808");
  EXPECT_EQ(written([](RecordWriter& w) { w.i64(std::numeric_limits<std::int64_t>::max()); }), "9223372036854775807");
  EXPECT_EQ(written([](RecordWriter& w) { w.i64(0); }), "0");
}

TEST(RecordWriter, EscapesEveryClass) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"a\"b\\c\nd\te\x1b", R"("a\"b\\c\nd\te\u001b")"},
      {std::string("\x00\x01\x08\x0c\x0d\x1f", 6), R"("\u0000\u0001\b\f\r\u001f")"},
      {"/ \x7f", "\"/ \x7f\""},
      {"caf\xc3\xa9 \xe4\xb8\xad", "\"caf\xc3\xa9 \xe4\xb8\xad\""},
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    const std::string text = written([&](RecordWriter& w) { w.text(c.in); });
    EXPECT_EQ(text, c.out);
    EXPECT_EQ(nlohmann::json::parse(text).get<std::string>(), c.in);
  }
}

// Long texts are scanned eight bytes at a time: a byte to escape must be
// found at every offset of a block and of the short tail, and the bytes
// just outside the escaped classes must pass as they are.
TEST(RecordWriter, EscapesAtEveryOffsetOfALongText) {
  // The first five are escaped; the others are near misses. '!' and '#' surround the quote 0x22,
  // '[' and ']' surround the backslash 0x5c, and a space follows 0x1f. 0x80, 0xa2 and 0xdc are
  // zero, quote and backslash with the high bit set, which a block test that loses that bit would
  // mistake for them.
  const struct {
    char byte;
    const char* escaped;
  } classes[] = {{'"', "\\\""},    {'\\', "\\\\"},   {'\x00', "\\u0000"}, {'\n', "\\n"},    {'\x1f', "\\u001f"},
                 {' ', " "},       {'!', "!"},       {'#', "#"},          {'[', "["},       {']', "]"},
                 {'\x7f', "\x7f"}, {'\x80', "\x80"}, {'\xa2', "\xa2"},    {'\xdc', "\xdc"}, {'\xff', "\xff"}};
  constexpr std::size_t kLength = 21;  // two blocks and a tail of five
  for (const auto& c : classes) {
    for (std::size_t at = 0; at < kLength; ++at) {
      SCOPED_TRACE(testing::Message() << "byte " << static_cast<int>(static_cast<unsigned char>(c.byte)) << " at "
                                      << at);
      std::string in(kLength, 'a');
      in[at] = c.byte;
      const std::string expected = "\"" + std::string(at, 'a') + c.escaped + std::string(kLength - at - 1, 'a') + "\"";
      EXPECT_EQ(written([&](RecordWriter& w) { w.text(in); }), expected);
    }
  }
  // Ten quotes fill one block and reach into the tail, so the scan must resume correctly right
  // after each escape.
  EXPECT_EQ(written([](RecordWriter& w) { w.text("\"\"\"\"\"\"\"\"\"\""); }), R"("\"\"\"\"\"\"\"\"\"\"")");
}

TEST(RecordWriter, AddressesAndIdentifiers) {
  // Dereferences the parse result unchecked, so each input in the table must be a valid address.
  auto ip = [](const char* s) { return *nolt_shared::IpAddress::parse(s); };
  struct Case {
    const char* in;
    const char* out;
  };
  // In 1:0:0:2:0:0:3:4 two zero runs tie at length two and the first is shortened; a single zero
  // group is written as 0.
  const Case cases[] = {
      {"::1", "\"::1\""},
      {"0:0:0:0:0:0:102:304", "\"::102:304\""},
      {"::ffff:1.2.3.4", "\"::ffff:1.2.3.4\""},
      {"1:0:0:2:0:0:3:4", "\"1::2:0:0:3:4\""},
      {"1:0:2:3:4:5:6:7", "\"1:0:2:3:4:5:6:7\""},
      {"2001:DB8::0:1", "\"2001:db8::1\""},
      {"10.0.0.1", "\"10.0.0.1\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(written([&](RecordWriter& w) { w.ip(ip(c.in)); }), c.out);
  }
  EXPECT_EQ(written([](RecordWriter& w) { w.uuid(nolt_shared::Uuid()); }), "\"00000000-0000-0000-0000-000000000000\"");
  EXPECT_EQ(
      written([](RecordWriter& w) { w.uuid(*nolt_shared::Uuid::parse("{01234567-89AB-CDEF-0123-456789ABCDEF}")); }),
      "\"01234567-89ab-cdef-0123-456789abcdef\"");
}

TEST(RecordWriter, CompactStructure) {
  const std::string text = written([](RecordWriter& w) {
    w.begin_record();
    w.key("a");
    w.begin_array();
    w.end_array();
    w.key("b");
    w.begin_record();
    w.end_record();
    w.key("c");
    // bytes() writes a complete array itself, so no element() calls surround it.
    const std::uint8_t bytes[] = {0, 255, 7};
    w.bytes(bytes);
    w.key("d");
    w.begin_array();
    w.element();
    w.null();
    w.element();
    w.boolean(false);
    w.end_array();
    w.key("e");
    w.bytes({});
    w.end_record();
  });
  EXPECT_EQ(text, R"({"a":[],"b":{},"c":[0,255,7],"d":[null,false],"e":[]})");
  EXPECT_TRUE(nlohmann::json::accept(text));
}

}  // namespace
}  // namespace nolt_store::json
