/*
 * Feeds small JSON documents, glued together from string helpers, to PublicCatalog::parse and
 * checks which are accepted and what remains of them after filtering. The helpers supply a
 * document that parses, so a test spells out just the part it varies, together with a five-rule
 * suffix list. The later tests use the catalog compiled into the library through bundled(): its
 * contents, the pairing of related application rows, and that concurrent callers share one
 * instance. Those tests depend on the embedded texts, so they can fail after a data change with no
 * change of code.
 */
#include "core/catalog/public_catalog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/catalog/always_mask.h"
#include "core/catalog/embedded_texts.h"

namespace nolt_catalog {
namespace {

// Small on purpose: "uk" and "zz" have no rule of their own, while "*.wild" makes every name one
// label below "wild" a suffix. So "x.wild" is a public suffix and "y.x.wild" is the shortest
// registrable name there.
constexpr std::string_view kSuffixes = "com\nnet\norg\nco.uk\n*.wild\n";

// Fills every field of PublicApp and adds "provenance", a key that has no field there. Its nested
// array, object and null show that the reader can step over a value of any shape.
const std::string kRow = R"({"bundle_id":"com.example.App","team_id":"ABCDE12345","label":"Example","sensitive":false,)"
                         R"("vendor":"Example Inc","category":"browser","launch_label_prefixes":["com.example."],)"
                         R"("usual_ports":[443],"provenance":{"source":["x",{"y":null}]}})";

// `field` must be at least one complete "key":value pair, since the text before it ends in a
// comma. It must not name one of the five keys already written, because a repeated key makes the
// row invalid. The bundle identifier differs from the one in kRow, so both rows fit in one
// document.
std::string row_with(const std::string& field) {
  return R"({"bundle_id":"com.example.Other","team_id":"ABCDE12345","label":"Other","sensitive":false,"category":"unknown",)" +
         field + "}";
}

// The arguments go in as raw JSON: `rows` without the surrounding brackets, `version` with its own
// quotes. That lets a case pass a number or an empty string as the version.
// FiltersPublicDomainsAndCollapsesRepeats searches the result for the exact text of the sensitive
// domains and the categories, so a change of spacing or content here has to be made there too.
std::string doc_with(const std::string& rows, const std::string& version = "\"v1\"",
                     const std::string& domains = R"(["example.com"])") {
  return R"({"version":)" + version + R"(,"public_domains":)" + domains + R"(,"applications":[)" + rows +
         R"(],"sensitive_domains":["secret.org"],"domain_categories":{"pastebin.com":"paste"},)"
         R"("provenance":{"lists":[1,2,{"deep":[[]]}]},"sensitive_patterns":["porn"]})";
}

// Adds the quotes without escaping anything, so `s` must not hold a quote, a backslash or a
// control character.
std::string quoted(std::string s) { return "\"" + s + "\""; }

// Builds a JSON array of n consecutive numbers: ports(3) gives [1,2,3], ports(0) gives [].
// ports(65) runs from 1 to 65, all valid and distinct, so the length is the one thing wrong with
// it.
std::string ports(int n, int first = 1) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + std::to_string(first + i);
  return out + "]";
}

// Repeats the same prefix n times. The case with eight of them is accepted, which also shows that
// repeated prefixes within a row are no error.
std::string prefixes(int n, const std::string& each = "com.example.") {
  std::string out = "[";
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + quoted(each);
  return out + "]";
}

// Each limit is tried from both sides where it has two, such as a label of 253 and of 254 bytes,
// so a shifted comparison shows up at once. A refused case should differ from an accepted one in a
// single respect; with two defects it would still pass after one of the checks was lost.
TEST(PublicCatalogParse, EnforcesDocumentAndRowBounds) {
  struct Case {
    const char* name;
    std::string document;
    bool ok;
  };
  // The inside of a row without braces and without a label, so that the label cases can add their
  // own. Lengths count bytes, and the labels with raw bytes are split into two literals because a
  // hex escape would otherwise swallow a following letter such as the b.
  const std::string plain = R"("bundle_id":"b.c","team_id":"ABCDE12345","sensitive":false,"category":"unknown")";
  // clang-format off
  const Case cases[] = {
      {"shipped form", doc_with(kRow), true},
      {"row without optional keys", doc_with(R"({"bundle_id":"b.c","team_id":"ABCDE12345","label":"L","sensitive":true,"category":"office"})"), true},
      {"row without category", doc_with(R"({"bundle_id":"b.c","team_id":"ABCDE12345","label":"L","sensitive":true})"), false},
      {"row without sensitive", doc_with(R"({"bundle_id":"b.c","team_id":"ABCDE12345","label":"L","category":"office"})"), false},
      {"unknown key with nested value", doc_with(row_with(R"("extra":{"a":[1,{"b":null}]})")), true},
      {"category in other case", doc_with(R"({"bundle_id":"b.c","team_id":"ABCDE12345","label":"L","sensitive":false,"category":"Browser"})"), false},
      {"bundle id empty", doc_with(R"({"bundle_id":"","team_id":"ABCDE12345","label":"L","sensitive":false,"category":"office"})"), false},
      {"bundle id with underscore", doc_with(R"({"bundle_id":"a_b","team_id":"ABCDE12345","label":"L","sensitive":false,"category":"office"})"), false},
      {"bundle id of 1000 bytes", doc_with(R"({"bundle_id":")" + std::string(1000, 'a') + R"(","team_id":"ABCDE12345","label":"L","sensitive":false,"category":"office"})"), true},
      {"team id of 9", doc_with(R"({"bundle_id":"b","team_id":"ABCDE1234","label":"L","sensitive":false,"category":"office"})"), false},
      {"team id of 11", doc_with(R"({"bundle_id":"b","team_id":"ABCDE123456","label":"L","sensitive":false,"category":"office"})"), false},
      {"team id lower case", doc_with(R"({"bundle_id":"b","team_id":"aBCDE12345","label":"L","sensitive":false,"category":"office"})"), false},
      {"label of 253", doc_with("{" + plain + R"(,"label":")" + std::string(253, 'x') + "\"}"), true},
      {"label of 254", doc_with("{" + plain + R"(,"label":")" + std::string(254, 'x') + "\"}"), false},
      {"label empty", doc_with("{" + plain + R"(,"label":""})"), false},
      {"label with tab", doc_with("{" + plain + R"(,"label":"a\tb"})"), false},
      {"label with U+007F", doc_with("{" + plain + ",\"label\":\"a\x7f" "b\"}"), false},
      {"label with U+0085", doc_with("{" + plain + ",\"label\":\"a\xc2\x85" "b\"}"), false},
      {"label with U+00A0", doc_with("{" + plain + ",\"label\":\"a\xc2\xa0" "b\"}"), true},
      {"label with A macron", doc_with("{" + plain + ",\"label\":\"\xc4\x80" "pp\"}"), true},
      {"label with <", doc_with("{" + plain + R"(,"label":"a<b"})"), false},
      {"label with >", doc_with("{" + plain + R"(,"label":"a>b"})"), false},
      {"vendor of 64", doc_with(row_with(R"("vendor":")" + std::string(64, 'v') + "\"")), true},
      {"vendor of 65", doc_with(row_with(R"("vendor":")" + std::string(65, 'v') + "\"")), false},
      {"64 usual ports", doc_with(row_with(R"("usual_ports":)" + ports(64))), true},
      {"65 usual ports", doc_with(row_with(R"("usual_ports":)" + ports(65))), false},
      {"port 0", doc_with(row_with(R"("usual_ports":[443,0])")), false},
      {"port 65535", doc_with(row_with(R"("usual_ports":[65535])")), true},
      {"port 65536", doc_with(row_with(R"("usual_ports":[65536])")), false},
      {"port -1", doc_with(row_with(R"("usual_ports":[-1])")), false},
      {"port 1.5", doc_with(row_with(R"("usual_ports":[1.5])")), false},
      {"8 prefixes", doc_with(row_with(R"("launch_label_prefixes":)" + prefixes(8))), true},
      {"9 prefixes", doc_with(row_with(R"("launch_label_prefixes":)" + prefixes(9))), false},
      {"prefix of 128", doc_with(row_with(R"("launch_label_prefixes":)" + prefixes(1, std::string(127, 'p') + "."))), true},
      {"prefix of 129", doc_with(row_with(R"("launch_label_prefixes":)" + prefixes(1, std::string(128, 'p') + "."))), false},
      {"prefix without dot", doc_with(row_with(R"("launch_label_prefixes":["com.example"])")), false},
      {"prefix with underscore", doc_with(row_with(R"("launch_label_prefixes":["com_x."])")), false},
      {"prefix empty", doc_with(row_with(R"("launch_label_prefixes":[""])")), false},
      {"same bundle, other team", doc_with(kRow + "," + R"({"bundle_id":"com.example.App","team_id":"ZZZZZ99999","label":"Example","sensitive":false,"category":"browser"})"), true},
      {"same pair twice", doc_with(kRow + "," + R"({"bundle_id":"com.example.App","team_id":"ABCDE12345","label":"Again","sensitive":false,"category":"browser"})"), false},
      {"row as array of 4", doc_with(R"(["b.c","ABCDE12345","L",false])"), false},  // empty category
      {"row as array of 6", doc_with(R"(["b.c","ABCDE12345","L",false,"V","office"])"), true},
      {"row as array of 8", doc_with(R"(["b.c","ABCDE12345","L",false,"V","office",[80],["b."]])"), true},
      {"row as array of 3", doc_with(R"(["b.c","ABCDE12345","L"])"), false},
      {"row as array of 9", doc_with(R"(["b.c","ABCDE12345","L",false,"V","office",[80],["b."],1])"), false},
      {"repeated key in a row", doc_with(R"({"bundle_id":"b.c","bundle_id":"b.d","team_id":"ABCDE12345","label":"L","sensitive":false,"category":"office"})"), false},
      {"null label", doc_with("{" + plain + R"(,"label":null})"), false},
      {"version of 64", doc_with(kRow, quoted(std::string(64, 'v'))), true},
      {"version of 65", doc_with(kRow, quoted(std::string(65, 'v'))), false},
      {"version empty", doc_with(kRow, "\"\""), false},
      {"version a number", doc_with(kRow, "1"), false},
      {"repeated key in the document", doc_with(kRow).insert(1, R"("version":"v0",)"), false},
      {"missing key", R"({"version":"v","public_domains":[],"applications":[],"sensitive_domains":[],"sensitive_patterns":[]})", false},
      {"document as array of 6", R"(["v",["example.com"],[],[],["porn"],{"a.com":"paste"}])", true},
      {"document as array of 5", R"(["v",["example.com"],[],[],["porn"]])", false},
      {"document as array of 7", R"(["v",["example.com"],[],[],["porn"],{},{}])", false},
      {"white space after", doc_with(kRow) + " \t\r\n", true},
      {"text after", doc_with(kRow) + " x", false},
      {"second value after", doc_with(kRow) + "{}", false},
      {"not UTF-8", doc_with("{" + plain + ",\"label\":\"a\xff\"}"), false},
      {"deep nesting in provenance", doc_with(kRow).insert(1, R"("provenance":)" + std::string(100, '[') + std::string(100, ']') + ","), true},
  };
  // clang-format on
  for (const Case& c : cases) {
    // Names the case in a failure message; all cases share the one expectation below and could not
    // be told apart otherwise.
    SCOPED_TRACE(c.name);
    // CatalogError carries no reason, so this compares acceptance alone. Which step refuses a text
    // is checked in NamesTheStepThatFailed.
    EXPECT_EQ(PublicCatalog::parse(c.document, kSuffixes).ok(), c.ok);
  }
}

// The second row leaves out vendor, ports and prefixes, which must come back empty instead of
// failing the row or inheriting values from the row before it. Its provenance is an array where
// the first row has an object; neither shape matters.
TEST(PublicCatalogParse, KeepsRowsAsReadAndSkipsProvenance) {
  auto catalog = PublicCatalog::parse(doc_with(kRow + "," + row_with(R"("provenance":[1])")), kSuffixes);
  ASSERT_TRUE(catalog.ok());
  ASSERT_EQ(catalog->applications().size(), 2u);
  // clang-format off
  const PublicApp expected{"com.example.App", "ABCDE12345", "Example", false, "Example Inc", "browser", {443}, {"com.example."}};
  // clang-format on
  EXPECT_EQ(catalog->applications()[0], expected);
  const PublicApp& other = catalog->applications()[1];
  EXPECT_EQ(other.vendor, "");
  EXPECT_TRUE(other.usual_ports.empty());
  EXPECT_TRUE(other.launch_label_prefixes.empty());
  EXPECT_EQ(catalog->version(), "v1");
}

// Of the 13 entries three survive: "example.com" once, "y.x.wild" and "shop.co.uk". The others
// fall out as a repeat, as not written in normalised form, as a public suffix, as a subdomain, as
// sensitive, or because no rule covers "zz". Dropping an entry never fails the document, and 13
// read minus 3 kept gives the 10 dropped.
TEST(PublicCatalogParse, FiltersPublicDomainsAndCollapsesRepeats) {
  const std::string domains =
      R"(["example.com","example.com","EXAMPLE.NET","example.org.","com","co.uk","www.example.com","porno.com",)"
      R"("mail.secret.org","x.wild","y.x.wild","shop.co.uk","notlisted.zz"])";
  std::string document = doc_with(kRow, "\"v\"", domains);
  // The lengths 24 and 14 are the exact sizes of the texts searched for, so they must change along
  // with doc_with. If a text is not found, replace() throws and the test fails instead of quietly
  // running on the unmodified document.
  document.replace(document.find(R"({"pastebin.com":"paste"})"), 24, R"({"a.com":"paste","a.com":"tunnel"})");
  document.replace(document.find(R"(["secret.org"])"), 14, R"(["secret.org","secret.org"])");
  auto catalog = PublicCatalog::parse(document, kSuffixes);
  ASSERT_TRUE(catalog.ok());
  EXPECT_EQ(catalog->data().public_domains, (TextSet{"example.com", "y.x.wild", "shop.co.uk"}));
  EXPECT_EQ(catalog->public_domains_read(), 13u);
  EXPECT_EQ(catalog->public_domains_dropped(), 10u);
  EXPECT_EQ(catalog->data().sensitive_domains, (TextSet{"secret.org"}));
  // Inside this map a repeated key is allowed and the last value wins, unlike the keys of the
  // document or of a row, where a repeat is refused.
  EXPECT_EQ(catalog->data().domain_categories.at("a.com"), "tunnel");
}

// One bad rule is enough to refuse the catalog, even after good lines. "bad rule" contains a
// space, and "!" leaves an empty name once the exception mark is cut off; neither has a normalised
// host-name form.
TEST(PublicCatalogParse, SuffixListRuleWithoutNormalFormFailsTheCatalog) {
  EXPECT_TRUE(PublicCatalog::parse(doc_with(kRow), "com\n").ok());
  EXPECT_FALSE(PublicCatalog::parse(doc_with(kRow), "com\nbad rule\n").ok());
  auto step = PublicCatalog::parse_reporting_step(doc_with(kRow), "com\n!\n");
  ASSERT_FALSE(step.ok());
  EXPECT_EQ(step.error(), CatalogBuildStep::kSuffixList);
}

TEST(PublicCatalogParse, NamesTheStepThatFailed) {
  struct Case {
    const char* name;
    std::string document;
    std::string_view suffixes;
    CatalogBuildStep step;
  };
  // Each entry breaks the input of one step while the steps before it succeed, so the reported
  // step is unambiguous. The suffix text "a b" has no line break, which also covers a last line
  // that ends with the text.
  const Case cases[] = {
      {"reader", "{", kSuffixes, CatalogBuildStep::kReadDocument},
      {"version", doc_with(kRow, "\"\""), kSuffixes, CatalogBuildStep::kVersion},
      {"row", doc_with(row_with(R"("usual_ports":[0])")), kSuffixes, CatalogBuildStep::kApplicationRow},
      {"suffix list", doc_with(kRow), "a b", CatalogBuildStep::kSuffixList},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = PublicCatalog::parse_reporting_step(c.document, c.suffixes);
    // Stops the test when parsing succeeds, since there is no error to read in that case.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.step);
  }
}

// A sensitive domain matches at label boundaries only: "notsecret.org" ends in "secret.org" but
// has no dot before it. A pattern has no such boundary, so "porn" is found in the middle of
// "xporny.com".
TEST(PublicCatalogParse, SensitiveTest) {
  auto catalog = PublicCatalog::parse(doc_with(kRow), kSuffixes);
  ASSERT_TRUE(catalog.ok());
  EXPECT_TRUE(catalog->is_sensitive("secret.org"));
  EXPECT_TRUE(catalog->is_sensitive("www.secret.org"));
  EXPECT_FALSE(catalog->is_sensitive("notsecret.org"));
  EXPECT_TRUE(catalog->is_sensitive("xporny.com"));
  EXPECT_FALSE(catalog->is_sensitive("PORN.com"));  // byte for byte, case-sensitive
  EXPECT_FALSE(catalog->is_sensitive("example.com"));
}

TEST(BundledCatalog, BuildsFromTheEmbeddedTexts) {
  const auto& catalog = PublicCatalog::bundled();
  ASSERT_TRUE(catalog.ok());
  // The version and the number of patterns are pinned to the embedded document. Replacing that
  // document means updating both values here, which keeps a swap from going unnoticed.
  EXPECT_EQ(catalog->version(), "2026-10-22.2");
  EXPECT_EQ(catalog->data().sensitive_patterns.size(), 21u);
  EXPECT_FALSE(catalog->applications().empty());
  EXPECT_GT(catalog->data().public_domains.size(), 0u);
  // Prints the sizes for the test log and checks nothing. The cast is needed because std::uint64_t
  // is not unsigned long long on every platform, and %llu demands exactly that type.
  std::printf(
      "bundled catalog %s: %zu public domains kept, %zu dropped; %zu applications (%llu public); "
      "%zu sensitive domains; %zu domain categories; suffix rules %zu normal, %zu wildcard, %zu exception\n",
      catalog->version().c_str(), catalog->data().public_domains.size(), catalog->public_domains_dropped(),
      catalog->applications().size(), static_cast<unsigned long long>(catalog->public_app_count()),
      catalog->data().sensitive_domains.size(), catalog->data().domain_categories.size(),
      catalog->suffix_rules().suffix_rules.size(), catalog->suffix_rules().wildcard_rules.size(),
      catalog->suffix_rules().exception_rules.size());
  // Holds the embedded data to four category names; a new category has to be added to this set.
  // The map has no fixed order, so the trace names the domain at fault.
  for (const auto& [domain, category] : catalog->data().domain_categories) {
    SCOPED_TRACE(domain);
    EXPECT_TRUE(std::set<std::string>({"paste", "file_transfer", "tunnel", "webhook"}).contains(category));
  }
}

// An application and its package are two rows with different identifiers that describe the same
// program. Whatever a user or a rule sees of them must agree, so an edit to one row has to be
// repeated in the other.
TEST(BundledCatalog, DebianPackagesStandBesideTheirApplications) {
  const auto& catalog = PublicCatalog::bundled();
  ASSERT_TRUE(catalog.ok());
  // The team the code-signing layer gives the archive origin "Debian".
  constexpr std::string_view kDebianTeam = "DA6TWPAD7P";
  struct Case {
    std::string_view application, team, package;
  };
  const Case cases[] = {
      {"org.mozilla.firefox", "43AQ936H96", "firefox-esr"},
      {"org.videolan.vlc", "75GAHG3SZQ", "vlc-bin"},
      {"ru.keepcoder.Telegram", "6N38VWS5BX", "telegram-desktop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.package);
    const PublicApp* mac = catalog->known_app(c.application, c.team);
    const PublicApp* packaged = catalog->known_app(c.package, kDebianTeam);
    ASSERT_NE(mac, nullptr);
    ASSERT_NE(packaged, nullptr);
    // Subtracting the pointers works because both rows are elements of the same applications
    // vector. A difference of 1 means the package row follows directly, so inserting a row between
    // the two fails here.
    EXPECT_EQ(packaged - mac, 1) << "right after its application";
    EXPECT_EQ(packaged->label, mac->label);
    EXPECT_EQ(packaged->vendor, mac->vendor);
    EXPECT_EQ(packaged->category, mac->category);
    EXPECT_EQ(packaged->sensitive, mac->sensitive);
    EXPECT_EQ(packaged->usual_ports, mac->usual_ports);
    // known_app also returns sensitive rows, whereas public_app skips them. This line therefore
    // shows that the package row is not sensitive and that its label can be given out under a
    // default mask.
    EXPECT_TRUE(catalog->public_app(c.package, kDebianTeam, AlwaysMask()).has_value());
  }
}

// The first build falls inside this race only if nothing earlier in the process has called
// bundled(). Run on its own, the test covers the build itself; after the tests above, it covers
// reading the stored outcome.
TEST(BundledCatalog, EveryThreadGetsTheOneInstance) {
  constexpr int kThreads = 8;
  // One slot per thread, sized before any thread starts. No two threads write the same element and
  // the vector never grows, so the writes need no lock.
  std::vector<const void*> seen(kThreads, nullptr);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // `i` is captured by value because the loop changes it while the threads run. The rest is
    // captured by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      seen[static_cast<std::size_t>(i)] = &PublicCatalog::bundled();
    });
  }
  // Releases all threads together once they exist, so that their calls overlap as far as possible.
  go = true;
  // The joins must come before the reads of `seen`: they make each thread's write visible here.
  for (auto& t : threads) t.join();
  for (const void* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(seen[0], &PublicCatalog::bundled());
  ASSERT_TRUE(PublicCatalog::bundled().ok());
  // The lines above compare the address of the stored Result; this one compares the catalog inside
  // it. It dereferences the Result, so the check for ok() has to come first.
  EXPECT_EQ(&*PublicCatalog::bundled(), &*PublicCatalog::bundled());
}

}  // namespace
}  // namespace nolt_catalog
