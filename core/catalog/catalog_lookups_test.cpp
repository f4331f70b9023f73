/*
 * Runs the catalog's lookups against one small document and suffix list written in this file, so
 * each expected value can be worked out from the text here. The tests share a single parsed
 * catalog from fixture() and only read it, so they can run in any order. AlwaysMask is first
 * tested alone and then passed into the app and host lookups, where a match must turn a known
 * answer into none. The table-driven tests trace the input of each row, which tells a failing row
 * from the others.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/catalog/always_mask.h"
#include "core/catalog/public_catalog.h"

namespace nolt_catalog {
namespace {

// Short names for the two sides of an optional keep the expectation tables readable; some() also
// builds a std::string, so values are compared by content and not by pointer.
constexpr std::nullopt_t none = std::nullopt;
std::optional<std::string> some(const char* s) { return std::string(s); }

// Top-level labels chosen so that every one-edit variant of example.com at the
// first and the last byte still has a registrable domain.
constexpr std::string_view kSuffixes = "com\nnet\norg\nco\ncon\ncomm\ncmo\nco.uk\n";

// The rows overlap on purpose: one bundle id under two teams, one label on both a sensitive and a
// non-sensitive row, and the category key eu.pastebin.com below the key pastebin.com. The rows
// leave out vendor and launch_label_prefixes, which the reader fills with defaults.
constexpr std::string_view kDocument = R"({
 "version": "test",
 "public_domains": ["example.com", "github.com", "bbc.co.uk", "pastebin.com", "shared.org"],
 "applications": [
  {"bundle_id": "com.example.Browser", "team_id": "ABCDE12345", "label": "Example Browser", "sensitive": false, "category": "browser", "usual_ports": [443, 8443, 443]},
  {"bundle_id": "com.example.Clinic", "team_id": "ABCDE12345", "label": "Private Clinic", "sensitive": true, "category": "unknown"},
  {"bundle_id": "com.example.Shared", "team_id": "ABCDE12345", "label": "Shared Label", "sensitive": true, "category": "unknown"},
  {"bundle_id": "com.example.Shared2", "team_id": "ABCDE12345", "label": "Shared Label", "sensitive": false, "category": "unknown"},
  {"bundle_id": "com.example.Browser", "team_id": "ZZZZZ99999", "label": "Other Team Browser", "sensitive": false, "category": "browser"}
 ],
 "sensitive_domains": ["secret.org"],
 "domain_categories": {"pastebin.com": "paste", "eu.pastebin.com": "file_transfer", "hook.net": "webhook"},
 "sensitive_patterns": ["porn", "health"]
})";

// Parsed on the first call and kept for the rest of the run, so references and row pointers taken
// from it stay valid in every test.
const PublicCatalog& fixture() {
  static const auto catalog = PublicCatalog::parse(kDocument, kSuffixes);
  EXPECT_TRUE(catalog.ok());
  return *catalog;
}

// Matching is a substring search on the lower-cased value, and lower-casing reaches beyond ASCII.
// Entries are used as given, so they have to be supplied in lower case to have an effect.
TEST(AlwaysMask, LowerCasesTheValueButNotTheEntries) {
  // clang-format off
  const AlwaysMask mask({"corp", "Upper", "\xC3\xA4" "b"});
  // clang-format on
  EXPECT_TRUE(mask.matches("intranet.CORP.example"));
  EXPECT_TRUE(mask.matches("mycorporate.com"));  // inside a label
  EXPECT_TRUE(mask.matches("corp"));
  EXPECT_FALSE(mask.matches("upper.com"));  // an upper-case entry never matches
  // clang-format off
  EXPECT_TRUE(mask.matches("\xC3\x84" "BC"));     // "ÄBC" lower-cases to "äbc"
  // clang-format on
  EXPECT_FALSE(mask.matches("example.com"));
  // A mask without entries matches nothing, which is why the later tests can pass an empty one to
  // mean "no masking".
  EXPECT_FALSE(AlwaysMask().matches("anything"));
}

TEST(CatalogLookups, PublicApp) {
  const PublicCatalog& c = fixture();
  const AlwaysMask empty;
  EXPECT_EQ(c.public_app("com.example.Browser", "ABCDE12345", empty), some("Example Browser"));
  EXPECT_EQ(c.public_app("com.example.Browser", "ZZZZZ99999", empty), some("Other Team Browser"));
  // Without a team id the bundle id alone is not enough, even though two rows carry it.
  EXPECT_EQ(c.public_app("com.example.Browser", std::nullopt, empty), none);
  EXPECT_EQ(c.public_app("com.example.Browser", "QQQQQ11111", empty), none);
  EXPECT_EQ(c.public_app("com.example.Clinic", "ABCDE12345", empty), none);   // sensitive row
  EXPECT_EQ(c.public_app("com.example.browser", "ABCDE12345", empty), none);  // byte for byte
  // The mask is tried against label, bundle id and team id in turn on these three lines. "abcde"
  // hits because ABCDE12345 is lower-cased before the search.
  EXPECT_EQ(c.public_app("com.example.Browser", "ABCDE12345", AlwaysMask({"example browser"})), none);
  EXPECT_EQ(c.public_app("com.example.Browser", "ABCDE12345", AlwaysMask({"com.example"})), none);
  EXPECT_EQ(c.public_app("com.example.Browser", "ABCDE12345", AlwaysMask({"abcde"})), none);
  // Five rows less the two sensitive ones, Private Clinic and the first Shared Label, leave three.
  EXPECT_EQ(c.public_app_count(), 3u);
}

// known_app takes no mask and ignores the sensitive flag, unlike public_app, which gives none for
// the same Clinic row.
TEST(CatalogLookups, KnownAppFindsSensitiveRows) {
  const PublicCatalog& c = fixture();
  const PublicApp* clinic = c.known_app("com.example.Clinic", "ABCDE12345");
  ASSERT_NE(clinic, nullptr);
  EXPECT_EQ(clinic->label, "Private Clinic");
  const PublicApp* browser = c.known_app("com.example.Browser", "ABCDE12345");
  ASSERT_NE(browser, nullptr);
  // Ports keep their order and their repeats: 443 is listed twice in the document and is still
  // there twice after parsing.
  EXPECT_EQ(browser->usual_ports, (std::vector<std::uint16_t>{443, 8443, 443}));
  EXPECT_EQ(c.known_app("com.example.Browser", "QQQQQ11111"), nullptr);
}

TEST(CatalogLookups, PermitsLabels) {
  const PublicCatalog& c = fixture();
  EXPECT_TRUE(c.permits_app_label("Example Browser"));
  EXPECT_FALSE(c.permits_app_label("Private Clinic"));
  EXPECT_TRUE(c.permits_app_label("Shared Label"));  // a non-sensitive row has it too
  EXPECT_FALSE(c.permits_app_label("example browser"));
  // permits_host_label compares the text as it stands. It neither lower-cases nor cuts a host down
  // to its registrable domain, so only the exact stored form passes.
  EXPECT_TRUE(c.permits_host_label("example.com"));
  EXPECT_FALSE(c.permits_host_label("EXAMPLE.COM"));
  EXPECT_FALSE(c.permits_host_label("www.example.com"));
  EXPECT_FALSE(c.permits_host_label("other.com"));
}

// The answer is the registrable domain and never the full host: api.eu.example.com gives
// example.com. The host news.bbc.co.uk gives bbc.co.uk because co.uk is itself a listed suffix.
// The name secret.org is both sensitive and absent from public_domains, so either check alone
// would give none.
TEST(CatalogLookups, PublicHost) {
  const PublicCatalog& c = fixture();
  const AlwaysMask empty;
  struct Case {
    const char* host;
    AlwaysMask mask;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"example.com", empty, some("example.com")},
      {"api.eu.example.com", empty, some("example.com")},
      {"API.Example.COM.", empty, some("example.com")},
      {"news.bbc.co.uk", empty, some("bbc.co.uk")},
      {"other.com", empty, none},
      {"www.secret.org", empty, none},
      {"example", empty, none},
      {"com", empty, none},
      {"api.example.com", AlwaysMask({"api.example"}), none},  // mask covers the host
      {"api.example.com", AlwaysMask({"example.com"}), none},  // … or the domain
      {"", empty, none},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.host);
    EXPECT_EQ(c.public_host(k.host, k.mask), k.expected);
  }
}

// A key has to start at the beginning of the name or right after a dot. That is why
// notpastebin.com finds nothing, and why pastebin.com.evil.net, whose shorter parts are
// com.evil.net, evil.net and net, finds nothing either.
TEST(CatalogLookups, ClassifiedDomainTakesTheLongestKeyAtALabelBoundary) {
  const PublicCatalog& c = fixture();
  struct Case {
    const char* host;
    const char* domain;
    const char* category;
  };
  const Case cases[] = {
      {"pastebin.com", "pastebin.com", "paste"},
      {"raw.pastebin.com", "pastebin.com", "paste"},
      {"eu.pastebin.com", "eu.pastebin.com", "file_transfer"},
      {"a.eu.pastebin.com", "eu.pastebin.com", "file_transfer"},
      {"PasteBin.com.", "pastebin.com", "paste"},
      {"x.hook.net", "hook.net", "webhook"},
      {"notpastebin.com", nullptr, nullptr},
      {"pastebin.com.evil.net", nullptr, nullptr},
      {"bad host", nullptr, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.host);
    const auto found = c.classified_domain(k.host);
    // A null domain marks a row that expects no classification; category() must then be none as
    // well, since it is built on the same lookup.
    if (k.domain == nullptr) {
      EXPECT_FALSE(found.has_value());
      EXPECT_EQ(c.category(k.host), none);
      continue;
    }
    // The assertion stops the test here, because the lines below dereference the optional.
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->domain, k.domain);
    EXPECT_EQ(found->category, k.category);
    EXPECT_EQ(c.category(k.host), some(k.category));
  }
}

TEST(CatalogLookups, LookAlikeIsOneEditFromAPublicDomain) {
  const PublicCatalog& c = fixture();
  struct Case {
    const char* host;
    bool expected;
  };
  const Case cases[] = {
      // example.com: substitution, swap, insertion, deletion at the first and the last byte
      {"fxample.com", true},
      {"example.con", true},
      {"xeample.com", true},
      {"example.cmo", true},
      {"aexample.com", true},
      {"example.comm", true},
      {"xample.com", true},
      {"example.co", true},
      // inside, and below the registrable domain
      {"www.examp1e.com", true},
      {"gihtub.com", true},
      {"bbc.co.uk", false},
      {"bcc.co.uk", true},
      // not look-alikes
      {"example.com", false},      // the public domain itself
      {"www.example.com", false},  // its own registrable domain is public
      {"exmaple.cmo", false},      // two edits
      {"examplexx.com", false},    // two insertions
      {"xx.com", false},
      {"example.zz", false},  // no registrable domain
      {"com", false},
      {"", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.host);
    EXPECT_EQ(c.resembles_public_domain(k.host), k.expected);
  }
}

}  // namespace
}  // namespace nolt_catalog
