/*
 * Pins the label and name rules from both sides: the longest accepted length beside the first
 * refused one, and misplaced hyphens, dots and foreign characters as separate cases.
 */
#include "shared/base/host_label.h"

#include <gtest/gtest.h>

#include <string>

namespace nolt_shared {
namespace {

TEST(HostLabel, AcceptsLettersDigitsAndInnerHyphensUpTo63Bytes) {
  EXPECT_TRUE(is_host_label("a"));
  EXPECT_TRUE(is_host_label("Xn--Bcher-Kva"));
  EXPECT_TRUE(is_host_label("r1---sn-abc"));
  EXPECT_TRUE(is_host_label(std::string(63, 'a')));
  // The explicit length 3 keeps the zero byte inside the last string; without it the string would
  // end at "a" and be accepted.
  for (const std::string& bad :
       {std::string(), std::string(64, 'a'), std::string("-a"), std::string("a-"), std::string("a_b"),
        std::string("a b"), std::string("\xc3\xa9"), std::string("a.b"), std::string("a\0b", 3)}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(is_host_label(bad));
  }
}

TEST(HostLabel, NameShapeNeedsEveryLabelAndAtMost253Bytes) {
  const std::string label63(63, 'a');
  // Three labels of 63, three dots and a label of 61: 189 + 3 + 61 = 253.
  const std::string longest = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  ASSERT_EQ(longest.size(), 253u);
  EXPECT_TRUE(has_host_label_shape(longest));
  // The last label grows to 62 bytes, still a legal label, so only the total length can refuse
  // this name.
  EXPECT_FALSE(has_host_label_shape(longest + "b"));
  EXPECT_TRUE(has_host_label_shape("WWW.Example.com"));
  EXPECT_TRUE(has_host_label_shape("localhost"));
  for (const char* bad : {"", ".", "a.", ".a", "a..b", "a.-b.c", "a_b.com", "a.b c"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(has_host_label_shape(bad));
  }
}

TEST(HostLabel, AnAllDigitLastLabelReadsAsAnAddress) {
  EXPECT_TRUE(has_numeric_last_label("a.1"));
  EXPECT_TRUE(has_numeric_last_label("1.2.3.4"));
  EXPECT_TRUE(has_numeric_last_label("123"));
  EXPECT_FALSE(has_numeric_last_label("1.2.3.a4"));
  EXPECT_FALSE(has_numeric_last_label("example.com"));
  EXPECT_FALSE(has_numeric_last_label("a.1."));
  EXPECT_FALSE(has_numeric_last_label(""));
}

}  // namespace
}  // namespace nolt_shared
