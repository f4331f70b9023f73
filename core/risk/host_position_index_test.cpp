/*
 * Checks that the index gives the first position of each key, through growth, duplicates, clearing
 * and number keys. The elements stay in a vector owned by the test and passed to each call.
 */
#include "core/risk/host_position_index.h"

#include <gtest/gtest.h>

#include <string>

namespace nolt_risk::host {
namespace {

struct TextOf {
  std::string_view operator()(const std::string& text) const { return text; }
};
struct NumberOf {
  std::uint32_t operator()(const std::pair<std::uint32_t, int>& element) const { return element.first; }
};

TEST(PositionIndex, FindsTheFirstElementOfEachKeyAcrossGrowth) {
  std::vector<std::string> texts;
  for (int i = 0; i < 3000; ++i) texts.push_back("R|" + std::to_string(i % 1000));
  PositionIndex<std::string, TextOf> index;
  EXPECT_FALSE(index.find(texts, "R|1").has_value());  // nothing indexed yet
  // Keys repeat after 1000 elements, so only the first 1000 adds return true. With 1000 keys the
  // table has grown from 16 to 2048 slots.
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(index.add(texts, i), i < 1000) << i;
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(index.find(texts, "R|" + std::to_string(i)), std::size_t(i));
  EXPECT_FALSE(index.find(texts, "R|1000").has_value());
  EXPECT_FALSE(index.find(texts, "").has_value());

  // The vector may reallocate here; the index survives because it holds positions, not pointers.
  for (int i = 0; i < 5000; ++i) {
    texts.push_back("N|" + std::to_string(i));
    index.add(texts, texts.size() - 1);
  }
  EXPECT_EQ(index.find(texts, "N|0"), std::size_t(3000));
  EXPECT_EQ(index.find(texts, "N|4999"), std::size_t(7999));
  EXPECT_EQ(index.find(texts, "R|999"), std::size_t(999));

  index.clear();
  EXPECT_FALSE(index.find(texts, "R|0").has_value());
}

TEST(PositionIndex, NumberKeys) {
  // UINT32_MAX marks an empty slot as a position, so using it as a key shows that keys and
  // positions are not confused.
  const std::vector<std::pair<std::uint32_t, int>> elements = {{7, 0}, {0, 1}, {7, 2}, {UINT32_MAX, 3}};
  PositionIndex<std::pair<std::uint32_t, int>, NumberOf> index;
  index.reserve(elements.size());
  for (std::size_t i = 0; i < elements.size(); ++i) index.add(elements, i);
  EXPECT_EQ(index.find(elements, 7), std::size_t(0));
  EXPECT_EQ(index.find(elements, 0), std::size_t(1));
  EXPECT_EQ(index.find(elements, UINT32_MAX), std::size_t(3));
  EXPECT_FALSE(index.find(elements, 8).has_value());
}

}  // namespace
}  // namespace nolt_risk::host
