#include "app/viewmodel/replace_if_changed.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nolt_app {
namespace {

// Long enough to live on the heap, so a released or half-moved element shows
// under the sanitizers.
std::string item(char c) { return std::string(40, c); }

std::vector<std::string> items(const std::string& letters) {
  std::vector<std::string> list;
  for (char c : letters) list.push_back(item(c));
  return list;
}

TEST(ReplaceIfChanged, EndsEqualToTheIncomingListAndSaysWhetherItChanged) {
  struct Case {
    const char* shown;
    const char* incoming;
    bool changed;
  };
  const Case cases[] = {
      {"", "", false},          {"abc", "abc", false},  {"abc", "xbc", true},  {"abc", "axc", true},
      {"abc", "abx", true},     {"abc", "cba", true},   {"abc", "ab", true},   {"ab", "abc", true},
      {"", "a", true},          {"a", "", true},        {"aaaa", "aaab", true}, {"abab", "abab", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.shown) + " <- " + c.incoming);
    std::vector<std::string> shown = items(c.shown);
    EXPECT_EQ(replaceIfChanged(shown, items(c.incoming)), c.changed);
    EXPECT_EQ(shown, items(c.incoming));
  }
}

TEST(ReplaceIfChanged, OnlyVectorsTakeTheConsumingPath) {
  static_assert(kIsVector<std::vector<int>>);
  static_assert(!kIsVector<std::string>);
  static_assert(!kIsVector<bool>);
}

}  // namespace
}  // namespace nolt_app
