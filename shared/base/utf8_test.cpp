/*
 * Pins down the UTF-8 helpers with byte strings written as escapes: where a fault lies and how
 * long it is, how many replacements it earns, and where cutting and trimming stop. Many inputs sit
 * on an edge, such as a sequence cut short, a fault beside an eight-byte step, or a stray byte
 * after white space.
 */
#include "shared/base/utf8.h"

#include <gtest/gtest.h>

namespace nolt_shared {
namespace {

TEST(Utf8, ReportsFirstFaultWithItsLength) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;  // nullptr: valid
  };
  // The indexes in the longer cases follow from the bytes before the fault. In the wide character
  // case, two bytes of C3 A9 and eight digits put the second C3 at index 10; the x after it does
  // not fit, so the fault is 1 byte long.
  const Case cases[] = {
      {"ascii", "plain", nullptr},
      {"every width", "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", nullptr},
      {"lone continuation", "ab\x80", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"overlong two-byte lead", "\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"overlong three-byte", "\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"surrogate", "x\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"bad third byte", "\xE4\xB8x", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"bad fourth byte", "\xF0\x9F\x98x", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"cut at the end", "ok\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 2"},
      {"F5 never leads", "\xF5\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      // Long ASCII runs are checked a word at a time: faults within, at and past a word's edge.
      {"long ascii", "0123456789abcdefghijklmnopq", nullptr},
      {"wide after a word",
       "01234567\xC3\xA9"
       "89abcdefgh\xE4\xB8\xAD",
       nullptr},
      {"fault in the second word",
       "0123456789ab\x80"
       "cdef",
       "invalid utf-8 sequence of 1 bytes from index 12"},
      {"fault right after a word", "01234567\xFF", "invalid utf-8 sequence of 1 bytes from index 8"},
      {"fault in the tail after words", "0123456789abcdefg\xE4\xB8", "incomplete utf-8 byte sequence from index 17"},
      {"fault after a wide char and a word",
       "\xC3\xA9"
       "01234567\xC3x",
       "invalid utf-8 sequence of 1 bytes from index 10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = validate_utf8(c.bytes);
    if (c.message == nullptr) {
      EXPECT_TRUE(r.ok());
    } else {
      ASSERT_FALSE(r.ok());
      // Comparing the message checks both fields at once, as the index and the length, or the lack
      // of one, shape its text.
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

TEST(Utf8, LossyReplacesEachMaximalSubpartOnce) {
  // clang-format off
  EXPECT_EQ(to_utf8_lossy("a\xF0\x9F\x98" "b"), "a\xEF\xBF\xBD" "b");
  // clang-format on
  EXPECT_EQ(to_utf8_lossy("\x80\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  // Two bytes of a three-byte character are missing only their end, so they become one
  // replacement, whereas the two stray continuations above become two.
  EXPECT_EQ(to_utf8_lossy("end\xE4\xB8"), "end\xEF\xBF\xBD");
  EXPECT_EQ(to_utf8_lossy("fine \xC3\xA9"), "fine \xC3\xA9");
}

TEST(Utf8, TruncatesOnCharacterBoundary) {
  const std::string s = "a\xE4\xB8\xAD";  // 'a' + one 3-byte character
  // A limit of 3 falls inside the wide character, which is dropped whole; 4 is the exact length
  // and keeps it.
  EXPECT_EQ(truncate_utf8(s, 3), "a");
  EXPECT_EQ(truncate_utf8(s, 4), s);
  EXPECT_EQ(truncate_utf8(s, 0), "");
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
  // U+3000 in front and U+0085 near the end are multi-byte white space mixed with ASCII. The space
  // between x and y must survive.
  EXPECT_EQ(trim_white_space("\xE3\x80\x80 \t x y\xC2\x85\n"), "x y");
  // clang-format off
  EXPECT_EQ(trim_white_space("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");  // U+200B is not White_Space
  // clang-format on
  EXPECT_EQ(trim_white_space("   "), "");
  EXPECT_TRUE(is_white_space(0x205F));
  EXPECT_FALSE(is_white_space(0x180E));
  // Cut-off or bad sequences are kept, and nothing is read past the end.
  EXPECT_EQ(trim_white_space("\xF0"), "\xF0");
  // E3 80 could begin U+3000 but is cut off, so it does not count as white space.
  EXPECT_EQ(trim_white_space(" x\xE3\x80"), "x\xE3\x80");
  // The trailing space goes, and the stray byte then stops the trimming from both sides.
  EXPECT_EQ(trim_white_space("\x80 "), "\x80");
  EXPECT_EQ(trim_white_space("x\xE3\x80\x80\x80"), "x\xE3\x80\x80\x80");
}

}  // namespace
}  // namespace nolt_shared
