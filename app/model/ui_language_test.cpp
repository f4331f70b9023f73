// Language resolution, the lookup, placeholder filling, dates and the
// public-address test.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <thread>

#include "app/model/text_table.h"
#include "app/model/ui_language.h"

namespace nolt_app {
namespace {

class LanguageTest : public ::testing::Test {
 protected:
  // The language cell outlives each test, so the default is restored here for tests that share the
  // process.
  void TearDown() override { setCurrentUILanguage(UILanguage::simplifiedChinese); }
};

TEST_F(LanguageTest, ChineseReturnsTextsUnchangedWithoutBuildingTheTable) {
  // CTest runs each test in its own process; run alone, nothing has looked up
  // English yet.
  if (isTextTableBuilt()) GTEST_SKIP() << "needs a fresh process";
  // The Chinese lookups must come before the switch to English: they show that the table stays
  // unbuilt, and the first English lookup then builds it.
  EXPECT_EQ(currentUILanguage(), UILanguage::simplifiedChinese);
  EXPECT_EQ(localizedText("出站"), "出站");
  EXPECT_EQ(localizedText("anything"), "anything");
  EXPECT_FALSE(isTextTableBuilt());
  setCurrentUILanguage(UILanguage::english);
  EXPECT_EQ(localizedText("出站"), "Outbound");
  EXPECT_TRUE(isTextTableBuilt());
}

TEST_F(LanguageTest, EnglishMissesComeBackUnchanged) {
  setCurrentUILanguage(UILanguage::english);
  // The two variants of 未签名 with a space at one end show that keys match exactly and are not
  // trimmed, since the bare text does have an entry.
  for (const char* text : {"curl", "192.0.2.7", "DNS", "(%@)", "未签名 ", " 未签名", "", "store.unsupported_version"})
    EXPECT_EQ(localizedText(text), text);
  EXPECT_EQ(localizedText("出站"), "Outbound");
  // The full-width brackets gain a leading space in English, while the ASCII "(%@)" above is a
  // miss and comes back as it is.
  EXPECT_EQ(localizedText("（%@）"), " (%@)");
  EXPECT_EQ(localizedText("、"), ", ");
  EXPECT_EQ(localizedText("，"), ", ");
  EXPECT_EQ(localizedText("；"), "; ");
}

TEST_F(LanguageTest, ResolvesTheChoice) {
  using Prefs = std::vector<std::string>;
  struct Case {
    AppLanguage choice;
    Prefs preferred;
    UILanguage expected;
  };
  // The system cases cover list order, upper-case identifiers, an underscore locale form, and the
  // English fallback for an unmatched or empty list. The last two show that an explicit choice
  // overrides the preferred languages.
  const Case cases[] = {
      {AppLanguage::system, {"fr-FR", "en-GB", "zh-Hans-CN"}, UILanguage::english},
      {AppLanguage::system, {"ZH-Hant-TW"}, UILanguage::simplifiedChinese},
      {AppLanguage::system, {"fr-FR"}, UILanguage::english},
      {AppLanguage::system, {}, UILanguage::english},
      {AppLanguage::system, {"de", "zh_CN.UTF-8"}, UILanguage::simplifiedChinese},
      {AppLanguage::simplifiedChinese, {"en-US"}, UILanguage::simplifiedChinese},
      {AppLanguage::english, {"zh-Hans"}, UILanguage::english},
  };
  for (const auto& c : cases) EXPECT_EQ(resolvedUILanguage(c.choice, c.preferred), c.expected);

  EXPECT_EQ(appLanguageFromStored("zh-Hans"), AppLanguage::simplifiedChinese);
  EXPECT_EQ(appLanguageFromStored("en"), AppLanguage::english);
  EXPECT_EQ(appLanguageFromStored("system"), AppLanguage::system);
  // Stored values are compared case-sensitively, unlike the preferred identifiers above.
  EXPECT_EQ(appLanguageFromStored("EN"), AppLanguage::system);
  EXPECT_EQ(appLanguageFromStored(std::nullopt), AppLanguage::system);
  EXPECT_EQ(toText(AppLanguage::simplifiedChinese), "zh-Hans");
  EXPECT_EQ(allAppLanguages().size(), 3u);
}

TEST(FillPlaceholders, SequentialAndPositional) {
  struct Case {
    const char* templ;
    std::vector<TextArg> args;
    const char* expected;
  };
  // Besides ordinary filling, the cases pin down what stays literal: a lone or trailing "%", "%d",
  // digits with no "$@", position zero and an overflowing position. A valid position past the
  // arguments, as in "[%3$@]" with two, is removed instead and leaves "[]".
  const Case cases[] = {
      {"%@ / %@", {"a"}, "a / "},
      {"%2$@ %1$@", {"a", "b"}, "b a"},
      {"%1$@ %@", {"a", "b"}, "a a"},
      {"置信度：%@%", {"80"}, "置信度：80%"},
      {"100%", {}, "100%"},
      {"%%@", {"a"}, "%a"},
      {"%0$@", {"a"}, "%0$@"},
      {"%99999999999999999999$@", {"a"}, "%99999999999999999999$@"},
      {"[%3$@]", {"a", "b"}, "[]"},
      {"%d %", {"a"}, "%d %"},
      {"%12", {"a"}, "%12"},
      {"%@ 次", {std::int64_t{-42}}, "-42 次"},
      {"Blocked %2$@ new connections since %1$@, most recently %3$@",
       {"Monday", 7, "noon"},
       "Blocked 7 new connections since Monday, most recently noon"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.templ);
    EXPECT_EQ(fillPlaceholders(c.templ, c.args), c.expected);
  }
}

TEST_F(LanguageTest, FormatsDatesInTheInterfaceLanguage) {
  // formattedDate converts to the local zone, so the zone is fixed first and tzset makes the C
  // library pick it up. Without this the expected hours would depend on the machine.
  setenv("TZ", "UTC", 1);
  tzset();
  // 2026-03-04 15:06:07 UTC
  const Timestamp t = std::chrono::system_clock::time_point(std::chrono::seconds(1772636767));
  setCurrentUILanguage(UILanguage::english);
  EXPECT_EQ(formattedDate(t, DateStyle::numeric, TimeStyle::omitted), "3/4/2026");
  EXPECT_EQ(formattedDate(t, DateStyle::omitted, TimeStyle::shortened), "3:06 PM");
  EXPECT_EQ(formattedDate(t, DateStyle::omitted, TimeStyle::standard), "3:06:07 PM");
  EXPECT_EQ(formattedDate(t, DateStyle::numeric, TimeStyle::shortened), "3/4/2026, 3:06 PM");
  EXPECT_EQ(formattedDate(t, DateStyle::abbreviated, TimeStyle::standard), "Mar 4, 2026, 3:06:07 PM");
  // Only the long style joins with " at "; the abbreviated style above uses a comma.
  EXPECT_EQ(formattedDate(t, DateStyle::long_, TimeStyle::standard), "March 4, 2026 at 3:06:07 PM");
  EXPECT_EQ(formattedDate(t, DateStyle::long_, TimeStyle::omitted), "March 4, 2026");
  EXPECT_EQ(interfaceLocaleIdentifier(), "en");
  setCurrentUILanguage(UILanguage::simplifiedChinese);
  EXPECT_EQ(formattedDate(t, DateStyle::numeric, TimeStyle::omitted), "2026/3/4");
  EXPECT_EQ(formattedDate(t, DateStyle::omitted, TimeStyle::shortened), "15:06");
  EXPECT_EQ(formattedDate(t, DateStyle::numeric, TimeStyle::standard), "2026/3/4 15:06:07");
  EXPECT_EQ(formattedDate(t, DateStyle::abbreviated, TimeStyle::standard), "2026年3月4日 15:06:07");
  // In Chinese the long and abbreviated styles share one date pattern, and the joint is a space
  // for both.
  EXPECT_EQ(formattedDate(t, DateStyle::long_, TimeStyle::shortened), "2026年3月4日 15:06");
  EXPECT_EQ(interfaceLocaleIdentifier(), "zh-Hans");
}

TEST(PublicAddress, JudgesAddressTexts) {
  struct Case {
    const char* address;
    bool isPublic;
  };
  const Case cases[] = {
      {"100.64.0.1", false},      {"100.128.0.1", true},     {"192.0.1.1", true},    {"192.0.2.1", false},
      {"::ffff:10.0.0.1", false}, {"::ffff:5.6.7.8", true},  {"2001:db8::1", false}, {"3fff:fff::1", false},
      {"3fff:1000::1", true},     {"fe80::1", false},        {"fd00::1", false},     {"example.com", false},
      {"8.8.8.8", true},          {"0.1.2.3", false},        {"10.1.1.1", false},    {"127.0.0.1", false},
      {"224.0.0.1", false},       {"169.254.1.1", false},    {"172.16.0.1", false},  {"172.32.0.1", true},
      {"192.168.1.1", false},     {"192.0.0.9", false},      {"198.18.0.1", false},  {"198.20.0.1", true},
      {"198.51.100.1", false},    {"203.0.113.1", false},    {"::", false},          {"::1", false},
      {"ff02::1", false},         {"2606:4700::1111", true}, {"4000::1", false},     {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isPublicAddress(c.address), c.isPublic) << c.address;
  // The first four bytes alone would be public, so this fails only because of the length.
  const std::uint8_t five[] = {8, 8, 8, 8, 8};
  EXPECT_FALSE(isPublicIPv4(five));
  const std::uint8_t four[] = {8, 8, 8, 8};
  EXPECT_TRUE(isPublicIPv4(four));
}

// Four threads make 200 lookups each; when the test runs in its own process, they may also compete
// to make the first English lookup, which builds the table.
TEST_F(LanguageTest, LookupIsSafeAcrossThreads) {
  setCurrentUILanguage(UILanguage::english);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([] {
      for (int j = 0; j < 200; ++j) EXPECT_EQ(localizedText("未签名"), "Not from a package");
    });
  // Joining comes before the vector is destroyed, since destroying a joinable thread ends the
  // process, and before TearDown changes the language the threads are reading.
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace nolt_app
