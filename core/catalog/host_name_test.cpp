/*
 * Checks host name normalisation and the suffix rules built on it, first with hand-written cases
 * and then with the Public Suffix List that is compiled into the library. The embedded list is
 * compared with the file in the source tree, and its rules are counted a second time by a simple
 * reader in the test. The lookup tests then run on that parsed list, which is shared through
 * shipped_rules(), while the parser's line handling and error positions are tested on short texts.
 */
#include "core/catalog/host_name.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "core/catalog/embedded_texts.h"
#include "core/catalog/suffix_rules.h"
#include "shared/base/utf8.h"

namespace nolt_catalog {
namespace {

std::optional<std::string> some(const char* s) { return std::string(s); }
constexpr std::nullopt_t none = std::nullopt;

// Builds a label of exactly n bytes, for the cases on either side of the 63-byte label limit.
std::string label_of(std::size_t n) { return std::string(n, 'a'); }

TEST(HostNameNormalisation, MapsOrRefuses) {
  // Three labels of 63, one of 61 and three dots make 253 bytes, the longest name allowed. Adding
  // one letter gives 254 bytes while the last label grows only to 62, so that case is refused for
  // its total length and not for a label.
  const std::string name253 = label_of(63) + "." + label_of(63) + "." + label_of(63) + "." + label_of(61);
  struct Case {
    std::string input;
    std::optional<std::string> expected;
  };
  // clang-format off
  const Case cases[] = {
      {"Example.COM", some("example.com")},
      {"example.com.", some("example.com")},
      {"example.com...", some("example.com")},
      {".example.com", none},
      {"a..example.com", none},
      {"", none},
      {"...", none},
      {"exa mple.com", none},
      {"a_b.example.com", none},
      {"-a.example.com", none},
      {"a-.example.com", none},
      {"r1---sn-abc.example", some("r1---sn-abc.example")},
      {"B\xC3\xBC" "cher.de", some("xn--bcher-kva.de")},
      {"xn--bcher-kva.de", some("xn--bcher-kva.de")},
      {"\xEF\xBD\x85\xEF\xBD\x98.com", some("ex.com")},          // full-width letters
      {"example\xE3\x80\x82" "com", some("example.com")},         // ideographic full stop
      {"\xE5\x85\xAC\xE5\x8F\xB8.cn", some("xn--55qx5d.cn")},
      {"a\xD7\x90.com", none},                                   // bidi rule
      {"\xFF.com", none},                                        // not UTF-8
      {"xn--a.com", none},                                       // not Punycode
      {"1.2.3.4", none},
      {"1.2.3.4.", none},
      {"::1", none},
      {"1.2.3.4.5", some("1.2.3.4.5")},
      {"1.2.3.256", some("1.2.3.256")},
      {name253, name253},
      {name253 + "a", none},
      {label_of(63) + ".com", label_of(63) + ".com"},
      {label_of(64) + ".com", none},
      {"localhost", some("localhost")},
  };
  // clang-format on
  for (const Case& c : cases) {
    // Some inputs hold bytes that are not UTF-8, such as \xFF, so the trace text is converted
    // before it is printed.
    SCOPED_TRACE(nolt_shared::to_utf8_lossy(c.input));
    EXPECT_EQ(normalize_host_name(c.input), c.expected);
  }
}

// Parses the embedded list once for all tests. If parsing fails, the expectation records it and an
// empty rule set is returned, so the callers fail on their own checks instead of dereferencing an
// error.
const SuffixRules& shipped_rules() {
  static const SuffixRules rules = [] {
    auto parsed = SuffixRules::parse(embedded::suffix_list());
    EXPECT_TRUE(parsed.ok());
    return parsed.ok() ? std::move(*parsed) : SuffixRules{};
  }();
  return rules;
}

// Opened in binary mode so that line endings arrive untouched, as the byte-for-byte comparison
// needs. A file that cannot be opened yields an empty string, which the caller asserts against.
std::string shipped_list_file() {
  std::ifstream in(std::string(NOLT_SOURCE_DIR) + "/core/catalog/data/public_suffix_list.dat", std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(SuffixRules, ShippedCopyIsEmbeddedUnchangedAndFullyParsed) {
  const std::string file = shipped_list_file();
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(embedded::suffix_list(), file);

  // Count the rules of the copy independently: distinct rule lines by kind.
  std::set<std::string> normal, wildcard, exception;
  std::istringstream lines(file);
  for (std::string line; std::getline(lines, line);) {
    const std::string_view t = nolt_shared::trim_white_space(line);
    // The same lines carry no rule for the parser: blank ones, once white space is trimmed, and
    // those that start with "//".
    if (t.empty() || t.starts_with("//")) continue;
    if (t.starts_with("!")) {
      // The "!" and "*." markers are cut off because the parsed sets hold the bare names. Using
      // sets drops repeated lines, so the sizes can be compared with the parsed sets; this holds
      // as long as no two different lines share one normal form.
      exception.emplace(t.substr(1));
    } else if (t.starts_with("*.")) {
      wildcard.emplace(t.substr(2));
    } else {
      normal.emplace(t);
    }
  }
  const SuffixRules& rules = shipped_rules();
  EXPECT_EQ(rules.suffix_rules.size(), normal.size());
  EXPECT_EQ(rules.wildcard_rules.size(), wildcard.size());
  EXPECT_EQ(rules.exception_rules.size(), exception.size());
  // Rules are stored in their normal form, so a name with non-ASCII letters is found under its
  // "xn--" spelling.
  EXPECT_TRUE(rules.suffix_rules.contains("xn--55qx5d.cn"));
}

TEST(SuffixRules, RegistrableDomainAndTopLevelDomainOfTheShippedList) {
  struct Case {
    const char* host;
    std::optional<std::string> registrable;
    std::optional<std::string> tld;
  };
  // clang-format off
  const Case cases[] = {
      {"example.com", some("example.com"), some("com")},
      {"www.example.com", some("example.com"), some("com")},
      {"a.b.example.co.uk", some("example.co.uk"), some("uk")},
      {"WWW.Example.COM...", some("example.com"), some("com")},
      {"com", none, some("com")},
      {"co.uk", none, some("uk")},
      // *.ck with !www.ck
      {"foo.ck", none, none},
      {"bar.foo.ck", some("bar.foo.ck"), none},
      {"www.ck", some("www.ck"), none},
      {"a.www.ck", some("www.ck"), none},
      // *.kawasaki.jp with !city.kawasaki.jp
      {"kawasaki.jp", some("kawasaki.jp"), some("jp")},  // the wildcard is not consulted for the whole name
      {"x.kawasaki.jp", none, some("jp")},
      {"y.x.kawasaki.jp", some("y.x.kawasaki.jp"), some("jp")},
      {"city.kawasaki.jp", some("city.kawasaki.jp"), some("jp")},
      {"www.city.kawasaki.jp", some("city.kawasaki.jp"), some("jp")},
      // no implicit rule for an unlisted top-level label
      {"example.notatld", none, none},
      {"localhost", none, none},
      // IDNA names
      {"www.b\xC3\xBC" "cher.de", some("xn--bcher-kva.de"), some("de")},
      {"shop.\xE5\x85\xAC\xE5\x8F\xB8.cn", some("shop.xn--55qx5d.cn"), some("cn")},
      {"\xE5\x85\xAC\xE5\x8F\xB8.cn", none, some("cn")},
      {"1.2.3.4", none, none},
      {"", none, none},
  };
  // clang-format on
  const SuffixRules& rules = shipped_rules();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    // Both functions take the host as typed and normalise it themselves, which the rows with
    // capitals, trailing dots and non-ASCII letters depend on.
    EXPECT_EQ(rules.registrable_domain(c.host), c.registrable);
    EXPECT_EQ(rules.tld(c.host), c.tld);
  }
}

TEST(SuffixRules, ParsesLinesAndRefusesRulesWithoutNormalForm) {
  // One text covers the line handling: surrounding spaces, a CR before the line feed, a repeated
  // rule, a capital letter, and a last line with no line feed. The ===END=== line is a plain
  // comment and does not end the list, since "last" after it is still read.
  auto parsed = SuffixRules::parse("// comment\n\n  com  \r\n*.wild\n!ok.wild\ncom\nNet\n// ===END===\nlast");
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->suffix_rules, (TextSet{"com", "net", "last"}));
  EXPECT_EQ(parsed->wildcard_rules, (TextSet{"wild"}));
  EXPECT_EQ(parsed->exception_rules, (TextSet{"ok.wild"}));
  // With *.wild, a.wild is a suffix and only b.a.wild is registrable. The exception ok.wild
  // overrides the wildcard, so it is registrable itself and is also the answer for x.ok.wild.
  EXPECT_EQ(parsed->registrable_domain("a.wild"), none);
  EXPECT_EQ(parsed->registrable_domain("b.a.wild"), some("b.a.wild"));
  EXPECT_EQ(parsed->registrable_domain("ok.wild"), some("ok.wild"));
  EXPECT_EQ(parsed->registrable_domain("x.ok.wild"), some("ok.wild"));
  EXPECT_EQ(parsed->tld("a.wild"), none);
  EXPECT_EQ(parsed->tld("x.last"), some("last"));

  struct Bad {
    const char* text;
    std::size_t line;
  };
  // A marker with no name after it is refused, and so is a "*" anywhere but in a leading "*.". One
  // bad rule fails the whole list and is not skipped.
  const Bad bad[] = {
      {"com\n!\n", 2},  {"com\na b\n", 2}, {"foo.*.bar", 1}, {"*", 1},
      {"com\n*.\n", 2}, {"a..b", 1},       {"1.2.3.4", 1},   {"ok\n\xFF\n", 0},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.text);
    auto r = SuffixRules::parse(b.text);
    // Stops here if parsing succeeded, because error() is read next.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().line, b.line);
  }
}

}  // namespace
}  // namespace nolt_catalog
