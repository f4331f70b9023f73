// The rule catalog over the shared rule list: each listed rule shows its own
// texts, in both languages, and anything else the neutral ones.

#include "app/bridge/rule_catalog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "app/model/text_table.h"
#include "app/model/ui_language.h"
#include "shared/rules/rule_table.h"

namespace nolt_app {
namespace {

class RuleCatalog : public ::testing::Test {
 protected:
  void TearDown() override { setCurrentUILanguage(UILanguage::simplifiedChinese); }
};

TEST_F(RuleCatalog, MatchesWholeIdentifiersExactly) {
  setCurrentUILanguage(UILanguage::english);
  EXPECT_EQ(ruleCatalogEntry("NET-BEACON-001").title, "Possible beaconing");
  const auto generic = ruleCatalogEntry("");
  EXPECT_EQ(generic.title, "Network behavior needs attention");
  for (const char* id : {"net-beacon-001", "NET-BEACON-001 ", "APP-SIGN-003"}) {
    EXPECT_EQ(ruleCatalogEntry(id), generic) << id;
  }
  EXPECT_NE(ruleCatalogEntry("APP-SIGN-001"), ruleCatalogEntry("APP-SIGN-002"));
  EXPECT_NE(ruleCatalogEntry("APP-SIGN-001"), generic);
}

// A listed text without its English pair would show Chinese in the English
// interface; a row the lookup misses would show the neutral texts.
TEST_F(RuleCatalog, EveryListedRuleShowsItsOwnTextsInBothLanguages) {
  const auto genericChinese = ruleCatalogEntry("");
  setCurrentUILanguage(UILanguage::english);
  const auto generic = ruleCatalogEntry("");
  std::set<std::string> titles;
  for (const auto& row : nolt_shared::rules::rule_rows()) {
    SCOPED_TRACE(std::string(row.id));
    setCurrentUILanguage(UILanguage::simplifiedChinese);
    EXPECT_NE(ruleCatalogEntry(row.id), genericChinese);
    setCurrentUILanguage(UILanguage::english);
    const auto english = ruleCatalogEntry(row.id);
    EXPECT_NE(english, generic);
    EXPECT_TRUE(titles.insert(english.title).second) << "title shared with another rule: " << english.title;
    for (const auto& text : {row.title, row.summary, row.advice}) EXPECT_TRUE(englishText(text)) << text;
    for (const auto& text : {english.title, english.summary, english.advice}) {
      const bool ascii = std::all_of(text.begin(), text.end(), [](char ch) {
        return static_cast<unsigned char>(ch) < 0x80 || static_cast<unsigned char>(ch) == 0xE2;
      });
      EXPECT_TRUE(ascii) << text;
    }
  }
}

}  // namespace
}  // namespace nolt_app
