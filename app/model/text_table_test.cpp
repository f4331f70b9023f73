// The interface text table as data: its keys, its placeholders and its Linux
// wording.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <set>
#include <unordered_set>
#include <vector>

#include "app/model/text_table.h"
#include "app/model/ui_language.h"

namespace nolt_app {
namespace {

// Counts "%@" and "%N$@" placeholders.
std::size_t placeholderCount(std::string_view text) {
  // Matches "%@" and the numbered "%2$@" that lets a translation reorder its arguments.
  static const std::regex placeholder("%([0-9]+\\$)?@");
  const std::string s(text);
  return static_cast<std::size_t>(
      std::distance(std::sregex_iterator(s.begin(), s.end(), placeholder), std::sregex_iterator()));
}

TEST(TextTable, HoldsDistinctKeysWithMatchingPlaceholders) {
  const auto pairs = textPairs();
  ASSERT_FALSE(pairs.empty());
  std::unordered_set<std::string_view> keys;
  for (const auto& p : pairs) {
    // The lookup map would silently keep the first of two equal keys, so duplicates have to be
    // caught here.
    EXPECT_TRUE(keys.insert(p.chinese).second) << "duplicate key " << p.chinese;
    EXPECT_FALSE(p.english.empty()) << p.chinese;
    // The count alone is compared; order may differ, since numbered placeholders can swap.
    EXPECT_EQ(placeholderCount(p.chinese), placeholderCount(p.english)) << p.chinese << " / " << p.english;
  }
  std::unordered_set<std::string_view> worded;
  // keys holds the main pairs alone, so a wording for a text found just among the Linux terms
  // fails below.
  for (const auto& w : linuxWordings()) {
    EXPECT_TRUE(keys.contains(w.key)) << "Linux wording for a text that is no key: " << w.key;
    EXPECT_TRUE(worded.insert(w.key).second) << "two Linux wordings for " << w.key;
    // Callers keep using the entry's key, so a rewording must take as many arguments as the key
    // does.
    EXPECT_EQ(placeholderCount(w.chinese), placeholderCount(w.key)) << w.key;
    EXPECT_EQ(placeholderCount(w.english), placeholderCount(w.key)) << w.key;
  }
}

TEST(TextTable, KeepsFragmentBlanksAndSpecialEntries) {
  // The chosen language would carry over into later tests, hence the reset to Chinese on the last
  // line.
  setCurrentUILanguage(UILanguage::english);
  struct Case {
    const char* chinese;
    const char* english;
  };
  // Several of these are fragments to be joined to other text, so blanks at either end matter:
  // "Dropped this run: " has to keep its last one.
  const Case cases[] = {
      {"常用于 %@：%@。", "Commonly used for %@: %@. "},
      {"依据：端口惯例推断（置信度%@，", "Basis: inferred from port conventions (confidence %@, "},
      {"%@%@：%@。", "%@%@: %@. "},
      {"（%@#%@）", " (%@#%@)"},
      {"本次运行已丢弃", "Dropped this run: "},
      {"（最近一次 %@）", " (last at %@)"},
      {"自 %@ 起已拦截 %@ 次新连接，最近一次 %@", "Blocked %2$@ new connections since %1$@, most recently %3$@"},
      {"出站", "Outbound"},
  };
  for (const auto& c : cases) EXPECT_EQ(localizedText(c.chinese), c.english) << c.chinese;
  EXPECT_EQ(localizedText("(%@)"), "(%@)") << "half-width punctuation is another key";

  // One key spanning several paragraphs, checked at both ends, including the line breaks and the
  // placeholder.
  const std::string threeLines =
      "Nolt 将在本机记录以下可执行文件的 SHA-256 指纹，停止该程序的所有规则提醒，包括高风险提醒。"
      "文件变化或无法核验时会自动撤销信任。已有联网阻断保持不变。\n\n%@";
  const std::string english = localizedText(threeLines);
  EXPECT_TRUE(english.starts_with("Nolt will save this executable’s SHA-256 fingerprint")) << english;
  EXPECT_TRUE(english.ends_with("Existing network blocks stay in place.\n\n%@")) << english;
  setCurrentUILanguage(UILanguage::simplifiedChinese);
}

// The macOS terms no shown text may hold, in either language: each names a
// facility or fact this computer does not have, so a person would read it as
// a false claim about their machine (docs/linux-terms.md gives each term's
// Linux word).
const std::regex& macTerms() {
  // icase also matches spellings such as "macos"; the word boundaries keep a short word like SIP
  // from matching inside a longer one such as "gossip".
  static const std::regex terms(
      "macOS|\\bMac\\b|System Settings|系统设置|Full Disk Access|完全磁盘|Applications folder|“应用程序”|"
      "Finder|访达|\\bConsole\\b|控制台|Keychain|钥匙串|Translocation|Endpoint Security|系统安全客户端|"
      "统一日志|unified log|Gatekeeper|LaunchAgent|LaunchDaemon|launchd|System Integrity Protection|\\bSIP\\b|"
      "系统完整性保护|FileVault|\\bMDM\\b|configuration profile|描述文件|Team ID|team identifier|团队 ID|"
      "签名团队|CDHash|code directory|代码目录哈希|bundle ID|Developer signature|开发者签名|[Aa]d hoc|临时签名|"
      "签名较弱|weakly signed|entitlement|system extension|系统扩展|network extension|网络扩展|login item|登录项|"
      "\\bXPC\\b|notari|公证|launch item|已签名程序|Spotlight|Content Filter\\b|\\.app\\b|\\bApple\\b",
      std::regex::icase);
  return terms;
}

// The few shown texts that keep a term because it is a fact of the wider
// world, true on any computer: port 5223 is Apple's push service, and Apple's
// own page documents it.
bool keepsItsTerm(std::string_view key) {
  // Compared with the Chinese key, so an exempt text is skipped in both languages.
  static const std::set<std::string_view> kept = {"Apple 推送", "Apple 推送通知服务（APNs）",
                                                  "Apple 软件产品所用 TCP 和 UDP 端口说明"};
  return kept.contains(key);
}

TEST(TextTable, NoShownTextNamesAMacFacility) {
  // Copies both tables into one list, so the loop covers the main pairs and the Linux terms alike.
  std::vector<TextPair> all(textPairs().begin(), textPairs().end());
  all.insert(all.end(), linuxTermPairs().begin(), linuxTermPairs().end());
  for (const auto language : {UILanguage::simplifiedChinese, UILanguage::english}) {
    setCurrentUILanguage(language);
    for (const auto& p : all) {
      if (keepsItsTerm(p.chinese)) continue;
      // Checks what localizedText returns, not the entry itself: a key may name a macOS facility
      // as long as its Linux wording replaces it.
      const std::string shown = localizedText(p.chinese);
      EXPECT_FALSE(std::regex_search(shown, macTerms())) << shown;
    }
  }
  setCurrentUILanguage(UILanguage::simplifiedChinese);
}

TEST(TextTable, NoScreenShowsAMacTermOutsideTheTable) {
  // A literal that is no table key is shown as it is: it must not name a
  // macOS fact either (a row label "Team ID", a "CDHash" prefix).
  std::unordered_set<std::string_view> keys;
  for (const auto& p : textPairs()) keys.insert(p.chinese);
  for (const auto& p : linuxTermPairs()) keys.insert(p.chinese);
  // Adjacent literals are one text, as the compiler joins them.
  static const std::regex literal("(?:\"(?:[^\"\\\\\\n]|\\\\.)*\"\\s*)+");
  // Takes the text between one pair of quotes; escapes stay as spelled in the source.
  static const std::regex piece("\"((?:[^\"\\\\\\n]|\\\\.)*)\"");
  std::size_t files = 0;
  for (const char* folder : {"/app/model", "/app/bridge", "/app/ui"}) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(NOLT_SOURCE_DIR + std::string(folder))) {
      const std::string name = entry.path().filename().string();
      // Tests, such as this one, spell the terms out, and the table sources hold them as keys.
      if (entry.path().extension() != ".cpp" || name.ends_with("_test.cpp") || name.ends_with("_fuzz.cpp") ||
          name.find("text_table") != std::string::npos || name == "linux_terms_data.cpp")
        continue;
      ++files;
      std::ifstream in(entry.path());
      // The whole source is read at once, because a joined text can run over several lines.
      std::stringstream text;
      text << in.rdbuf();
      const std::string source = text.str();
      for (std::sregex_iterator it(source.begin(), source.end(), literal), end; it != end; ++it) {
        const std::string joined = (*it)[0].str();
        std::string value;
        for (std::sregex_iterator p(joined.begin(), joined.end(), piece), none; p != none; ++p) value += (*p)[1].str();
        // Identifiers, URLs and keys have no blank; what a person reads has.
        if (keys.contains(value) || value.find(' ') == std::string::npos) continue;
        EXPECT_FALSE(std::regex_search(value, macTerms())) << name << ": " << value;
      }
    }
  }
  // Guards against passing on nothing, as a wrong folder or filter would leave no file to check.
  EXPECT_GT(files, 50u);
}

TEST(TextTable, LinuxWordingReplacesTheEntryInBothLanguages) {
  const char* key = "请在“系统设置 > 通用 > 登录项与扩展”中打开 Nolt 网络扩展。";
  setCurrentUILanguage(UILanguage::simplifiedChinese);
  EXPECT_EQ(localizedText(key), "请允许系统启动 Nolt 网络过滤服务。");
  setCurrentUILanguage(UILanguage::english);
  EXPECT_EQ(localizedText(key), "Allow the system to start the Nolt network filter service.");
  EXPECT_EQ(localizedText("本机地址"), "This computer");
  setCurrentUILanguage(UILanguage::simplifiedChinese);
  EXPECT_EQ(localizedText("本机地址"), "本机地址") << "an English-only rewording keeps the Chinese";
}

TEST(TextTable, EveryChineseTextInTheModelIsAKey) {
  // A key with a typo would show Chinese in the English interface.
  std::unordered_set<std::string_view> keys;
  // Linux-only terms are left out, so a model text has to be in the main table.
  for (const auto& p : textPairs()) keys.insert(p.chinese);
  // Lead bytes E4 to E9 begin the UTF-8 forms of U+4000 to U+9FFF, which hold the common Chinese
  // characters; a literal of full-width punctuation alone is not matched.
  static const std::regex literal("\"([^\"\\\\]*[\\xE4-\\xE9][^\"\\\\]*)\"");
  std::size_t checked = 0;
  // Stays in this one folder, without subfolders. Adjacent literals are not joined here, so each
  // piece with Chinese characters has to be a key itself.
  for (const auto& entry : std::filesystem::directory_iterator(NOLT_SOURCE_DIR "/app/model")) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() != ".cpp" || name.ends_with("_test.cpp") || name == "text_table_data.cpp" ||
        name == "linux_terms_data.cpp" || name.ends_with("_fuzz.cpp"))
      continue;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    const std::string source = text.str();
    for (std::sregex_iterator it(source.begin(), source.end(), literal), end; it != end; ++it, ++checked)
      EXPECT_TRUE(keys.contains((*it)[1].str())) << name << ": " << (*it)[1].str();
  }
  // A floor that fails if the scan finds too little, say after a change of folder or pattern.
  EXPECT_GT(checked, 200u);
}

TEST(TextTable, DescribedTextsAreKeysThatQuoteTheDeploymentSettings) {
  setCurrentUILanguage(UILanguage::english);
  // Most of these constants embed build macros, so the table has to be built with the same values
  // to match.
  for (const char* text : {described_text::kAiConsentDefaultService, described_text::kAiRetirementNote,
                           described_text::kBlockDestinationHint, described_text::kLocationAttributionLink,
                           described_text::kLocationAttributionNote, described_text::kLocationToolbarNote,
                           described_text::kLocationUpdateExplanation}) {
    // Asks the map directly: localizedText returns an unknown key unchanged, and the Chinese text
    // quotes the host too, so the checks below could pass without a translation.
    EXPECT_TRUE(englishText(text).has_value()) << text;
  }
  EXPECT_NE(localizedText(described_text::kAiConsentDefaultService).find(NOLT_AI_SERVICE_HOST), std::string::npos);
  EXPECT_NE(localizedText(described_text::kLocationUpdateExplanation).find(NOLT_LOCATION_DOWNLOAD_HOST),
            std::string::npos);
  setCurrentUILanguage(UILanguage::simplifiedChinese);
}

}  // namespace
}  // namespace nolt_app
