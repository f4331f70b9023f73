#include "app/viewmodel/replace_if_changed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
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
      {"", "", false},      {"abc", "abc", false}, {"abc", "xbc", true},   {"abc", "axc", true},
      {"abc", "abx", true}, {"abc", "cba", true},  {"abc", "ab", true},    {"ab", "abc", true},
      {"", "a", true},      {"a", "", true},       {"aaaa", "aaab", true}, {"abab", "abab", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.shown) + " <- " + c.incoming);
    std::vector<std::string> shown = items(c.shown);
    EXPECT_EQ(replaceIfChanged(shown, items(c.incoming)), c.changed);
    EXPECT_EQ(shown, items(c.incoming));
  }
}

// "a1 b2": elements keyed by their letter, valued by the rest; heap-long too.
std::vector<std::string> keyed(const std::string& words) {
  std::vector<std::string> list;
  std::size_t at = 0;
  while (at < words.size()) {
    const std::size_t end = std::min(words.find(' ', at), words.size());
    list.push_back(words.substr(at, end - at) + std::string(40, '.'));
    at = end + 1;
  }
  return list;
}

char keyOf(const std::string& element) { return element.front(); }

// Lands `shown`, then `incoming`; `kept` says per incoming element whether it
// kept a stamp ('k') or got a new one ('n').
TEST(ReplaceStampedIfChanged, KeepsTheStampOfEveryUnchangedElementOnly) {
  struct Case {
    const char* shown;
    const char* incoming;
    bool changed;
    const char* kept;
  };
  const Case cases[] = {
      {"", "", false, ""},
      {"a1 b1 c1", "a1 b1 c1", false, "kkk"},
      {"a1 b1 c1", "a1 b2 c1", true, "knk"},      // one changes in place
      {"a1 b1 c1", "a1 b1 c2", true, "kkn"},      // the last one changes
      {"a1 b1 c1", "a1 b1 c1 d1", true, "kkkn"},  // one arrives at the end
      {"a1 b1 c1", "a1 b1", true, "kk"},          // the last one leaves
      {"a1 b1 c1", "b1 c1 d1", true, "kkn"},      // one leaves in front, one arrives
      {"a1 b1 c1", "a1 x1 b1 c1", true, "knkk"},  // one arrives inside
      {"a1 b1 c1", "a1 c1", true, "kk"},          // one leaves inside
      {"a1 b1 c1", "c1 b1 a1", true, "knn"},      // moved back: taken as new
      {"a1 b1", "a1 a1 b1", true, "knk"},         // a repeated key is an element of its own
      {"a1 a1", "a1 a2", true, "kn"},
      {"a1 b1", "", true, ""},
      {"", "a1", true, "n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.shown) + " <- " + c.incoming);
    std::vector<std::string> member;
    std::vector<std::uint64_t> stamps;
    std::uint64_t last = 0;
    replaceStampedIfChanged(member, stamps, last, keyed(c.shown), keyOf);
    const std::vector<std::string> before = member;
    const std::vector<std::uint64_t> beforeStamps = stamps;
    const std::uint64_t lastBefore = last;

    EXPECT_EQ(replaceStampedIfChanged(member, stamps, last, keyed(c.incoming), keyOf), c.changed);
    EXPECT_EQ(member, keyed(c.incoming));
    ASSERT_EQ(stamps.size(), member.size());
    std::string kept;
    for (std::size_t i = 0; i < stamps.size(); ++i) {
      const auto at = std::find(beforeStamps.begin(), beforeStamps.end(), stamps[i]);
      if (at == beforeStamps.end()) {
        EXPECT_GT(stamps[i], lastBefore);  // never given before
        kept += 'n';
      } else {
        EXPECT_EQ(before[static_cast<std::size_t>(at - beforeStamps.begin())], member[i]);  // same stamp, same value
        kept += 'k';
      }
    }
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(std::set<std::uint64_t>(stamps.begin(), stamps.end()).size(), stamps.size());
  }
}

// Many leaving in front (more than the look-ahead spans) or many arriving
// before the rest: the others are still found and keep their stamps.
TEST(ReplaceStampedIfChanged, ElementsFarFromTheirPlaceAreStillFound) {
  std::vector<std::string> shown;
  for (int i = 0; i < 300; ++i) shown.push_back("element " + std::to_string(i) + std::string(30, '.'));
  const auto key = [](const std::string& s) { return s.substr(0, s.find(' ', 8)); };
  std::vector<std::string> leaving(shown.begin() + kStampLookAhead + 10, shown.end());
  std::vector<std::string> arriving;
  for (int i = 0; i < 150; ++i) arriving.push_back("newcomer " + std::to_string(i) + std::string(30, '.'));
  arriving.insert(arriving.end(), shown.begin(), shown.end());
  for (const auto& incoming : {leaving, arriving}) {
    std::vector<std::string> member;
    std::vector<std::uint64_t> stamps;
    std::uint64_t last = 0;
    replaceStampedIfChanged(member, stamps, last, std::vector<std::string>(shown), key);
    const std::vector<std::uint64_t> before = stamps;
    EXPECT_TRUE(replaceStampedIfChanged(member, stamps, last, std::vector<std::string>(incoming), key));
    EXPECT_EQ(member, incoming);
    std::size_t kept = 0;
    for (std::uint64_t stamp : stamps) kept += std::count(before.begin(), before.end(), stamp);
    EXPECT_EQ(kept, incoming.size() - (incoming.size() > shown.size() ? 150 : 0));
  }
}

TEST(ReplaceIfChanged, OnlyVectorsTakeTheConsumingPath) {
  static_assert(kIsVector<std::vector<int>>);
  static_assert(!kIsVector<std::string>);
  static_assert(!kIsVector<bool>);
}

}  // namespace
}  // namespace nolt_app
