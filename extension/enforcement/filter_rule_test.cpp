/*
 * Runs FilterRule through two tables, one for isValid and one for matches, then checks the display
 * text of a FilterDestination and the parsers for addresses and host names. A table row starts
 * from a rule that holds only a path, and its edit function applies what is special about the row.
 * The match rows are asked twice, of the plain rule and of a PreparedRule whose destination
 * already carries its parsed address, and both must give the same answer.
 */
#include "extension/enforcement/filter_rule.h"

#include <gtest/gtest.h>

namespace nolt_extension {
namespace {

// A fixed clock handed to matches, so the expiry rows do not depend on when the tests run.
constexpr std::int64_t kNow = 1'700'000'000'000;

// A valid rule with a full identity pin. Its path, signing ID, empty team and 32 bytes of 0x11
// agree with the `curl` subject of MatchTable, so it matches there until a row changes something.
FilterRule pinned() {
  FilterRule rule;
  rule.path = "/usr/bin/curl";
  rule.signingID = "curl";
  rule.teamID = "";
  rule.codeHash = std::string(32, '\x11');
  rule.sha256 = std::string(32, '\x22');
  return rule;
}

// Rows sit on both sides of a limit where there is one. Three labels of 63, three dots and a last
// label of 61 make 253 bytes, which is valid; a last label of 62 makes 254, which is not. Code
// hashes of 20 and 32 bytes pass, 19 and 33 fail. The zero-byte row gives its length, 14, because
// a plain literal would end at "/usr/bin/c" and test an ordinary path.
TEST(FilterRule, ValidityTable) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the rows cannot capture; each value they need is
    // a literal, a namespace constant or comes from pinned().
    void (*edit)(FilterRule&);
    bool valid;
  };
  // clang-format off
  const Case cases[] = {
      {"bare path", [](FilterRule&) {}, true},
      {"relative path", [](FilterRule& r) { r.path = "usr/bin/curl"; }, false},
      {"dot-dot", [](FilterRule& r) { r.path = "/usr/../bin/curl"; }, false},
      {"zero byte", [](FilterRule& r) { r.path = std::string("/usr/bin/c\0url", 14); }, false},
      {"port 65535", [](FilterRule& r) { r.port = 65535; }, true},
      {"port 70000", [](FilterRule& r) { r.port = 70000; }, false},
      {"transport TCP", [](FilterRule& r) { r.transport = "TCP"; }, false},
      {"transport udp", [](FilterRule& r) { r.transport = "udp"; }, true},
      {"negative expiry", [](FilterRule& r) { r.expiresAtUnixMs = -1; }, false},
      {"host name", [](FilterRule& r) { r.host = "Example.COM"; }, true},
      {"host ipv6", [](FilterRule& r) { r.host = "2001:db8::1"; }, true},
      {"host trailing dot", [](FilterRule& r) { r.host = "example.com."; }, false},
      {"host empty label", [](FilterRule& r) { r.host = "example..com"; }, false},
      {"host 64-char label", [](FilterRule& r) { r.host = std::string(64, 'a') + ".com"; }, false},
      {"host label starts with -", [](FilterRule& r) { r.host = "-a.com"; }, false},
      {"host label ends with -", [](FilterRule& r) { r.host = "a-.com"; }, false},
      {"host 254 bytes", [](FilterRule& r) { r.host = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(62, 'd'); }, false},
      {"host 253 bytes", [](FilterRule& r) { r.host = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(61, 'd'); }, true},
      {"host in brackets", [](FilterRule& r) { r.host = "[2001:db8::1]"; }, false},
      {"host all-digit last label", [](FilterRule& r) { r.host = "1.2.3.999"; }, false},
      {"pin complete", [](FilterRule& r) { r = pinned(); }, true},
      {"pin 20-byte hash", [](FilterRule& r) { r = pinned(); r.codeHash.resize(20); }, true},
      {"pin 19-byte hash", [](FilterRule& r) { r = pinned(); r.codeHash.resize(19); }, false},
      {"pin 33-byte hash", [](FilterRule& r) { r = pinned(); r.codeHash.resize(33); }, false},
      {"pin 31-byte sha256", [](FilterRule& r) { r = pinned(); r.codeHash.resize(20); r.sha256.resize(31); }, false},
      {"team without signing id", [](FilterRule& r) { r.teamID = "TEAM"; }, false},
      {"hash without signing id", [](FilterRule& r) { r.codeHash = std::string(20, 'x'); }, false},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rule for each row, so that no edit carries over to the next. The path is set before
    // the edit, which may replace it or the whole rule.
    FilterRule rule;
    rule.path = "/usr/bin/curl";
    c.edit(rule);
    // EXPECT rather than ASSERT: a failing row is reported under its traced name and the remaining
    // rows still run.
    EXPECT_EQ(rule.isValid(), c.valid);
  }
}

// Covers path, ancestry, expiry, port, transport, host and pin. The expiry rows fix the boundary:
// a rule that expires at kNow no longer matches at kNow, one that expires at kNow + 1 still does.
// An IPv4 rule does not match the same address in its IPv6-mapped form.
TEST(FilterRule, MatchTable) {
  const FilterSubject curl{"/usr/bin/curl", "curl", "", std::string(32, '\x11'), true};
  // The mixed case and the trailing dot are deliberate: a rule for "download.example.COM" must
  // still match, while one for the parent "example.com" must not.
  const FilterDestination v4{"192.0.2.7", std::string("Download.Example.com."), 443, "tcp"};
  // The same address as 2001:db8::1 with zeros and capitals written out, so comparing the text
  // would miss it. It has no host name, so a rule that names a host cannot match.
  const FilterDestination v6{"2001:0DB8:0000::0001", std::nullopt, 53, "udp"};
  struct Case {
    const char* name;
    void (*edit)(FilterRule&);
    FilterSubject subject;
    FilterDestination destination;
    // True asks about the subject as an ancestor, which matches only if the rule has
    // includeChildren.
    bool viaAncestor;
    bool want;
  };
  // This path extends the rule's path as text and the next one lies below it as a directory.
  // Neither may match, so a prefix comparison would fail these rows.
  FilterSubject longer = curl;
  longer.path = "/usr/bin/curl2";
  FilterSubject under = curl;
  under.path = "/usr/bin/curl/x";
  // Same identity as `curl` but not verified; a pinned rule must refuse it even though the hash
  // agrees.
  FilterSubject unverified = curl;
  unverified.verified = false;
  const Case cases[] = {
      {"bare rule", [](FilterRule&) {}, curl, v4, false, true},
      {"longer path", [](FilterRule&) {}, longer, v4, false, false},
      {"path below", [](FilterRule&) {}, under, v4, false, false},
      {"via ancestor without children", [](FilterRule&) {}, curl, v4, true, false},
      {"via ancestor with children", [](FilterRule& r) { r.includeChildren = true; }, curl, v4, true, true},
      {"expired at now", [](FilterRule& r) { r.expiresAtUnixMs = kNow; }, curl, v4, false, false},
      {"expires later", [](FilterRule& r) { r.expiresAtUnixMs = kNow + 1; }, curl, v4, false, true},
      {"other port", [](FilterRule& r) { r.port = 80; }, curl, v4, false, false},
      {"same port", [](FilterRule& r) { r.port = 443; }, curl, v4, false, true},
      {"other transport", [](FilterRule& r) { r.transport = "udp"; }, curl, v4, false, false},
      {"ipv4 literal", [](FilterRule& r) { r.host = "192.0.2.7"; }, curl, v4, false, true},
      {"ipv4 vs mapped ipv6", [](FilterRule& r) { r.host = "192.0.2.7"; }, curl,
       FilterDestination{"::ffff:192.0.2.7", std::nullopt, 443, "tcp"}, false, false},
      {"ipv6 spelled otherwise", [](FilterRule& r) { r.host = "2001:db8::1"; }, curl, v6, false, true},
      {"name, case and trailing dot", [](FilterRule& r) { r.host = "download.example.COM"; }, curl, v4, false, true},
      {"name vs no host name", [](FilterRule& r) { r.host = "example.com"; }, curl, v6, false, false},
      {"parent name never matches", [](FilterRule& r) { r.host = "example.com"; }, curl, v4, false, false},
      {"pin matches", [](FilterRule& r) { r = pinned(); }, curl, v4, false, true},
      {"pin, unverified subject", [](FilterRule& r) { r = pinned(); }, unverified, v4, false, false},
      {"pin, other hash",
       [](FilterRule& r) {
         r = pinned();
         // Changes one byte and keeps the length at 32, so the rule stays valid and the miss comes
         // from the comparison.
         r.codeHash[0] = 'x';
       },
       curl, v4, false, false},
      {"pin, sha256 ignored",
       [](FilterRule& r) {
         r = pinned();
         // Still 32 bytes, so still valid; the match must hold because the code hash agrees,
         // whatever sha256 says.
         r.sha256 = std::string(32, 'z');
       },
       curl, v4, false, true},
      {"invalid rule", [](FilterRule& r) { r.port = 70000; }, curl, v4, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FilterRule rule;
    rule.path = "/usr/bin/curl";
    c.edit(rule);
    EXPECT_EQ(rule.matches(c.subject, c.destination, c.viaAncestor, kNow), c.want);
    // The same answer with the address already read, as the packet queue gives it.
    FilterDestination read = c.destination;
    // Filled in only if the text parses, and on a copy, so the table's own destination stays as
    // written.
    if (const auto address = nolt_shared::IpAddress::parse(read.address)) read.parsedAddress = *address;
    EXPECT_EQ(PreparedRule(rule).matches(c.subject, read, c.viaAncestor, kNow), c.want);
  }
}

TEST(FilterDestination, DisplayText) {
  // The extra parentheses are needed because the preprocessor would split the macro's arguments at
  // the commas inside the braces. IPv6 is shown in brackets to keep its colons apart from the
  // port.
  EXPECT_EQ((FilterDestination{"2001:db8::1", std::nullopt, 443, "tcp"}.displayText()), "[2001:db8::1]:443/tcp");
  EXPECT_EQ((FilterDestination{"192.0.2.1", std::string("WWW.Example.com."), 80, "udp"}.displayText()),
            "www.example.com (192.0.2.1):80/udp");
  // Text that is no valid host name is left out and only the address is shown; port 0 and an empty
  // transport are printed as they are.
  EXPECT_EQ((FilterDestination{"192.0.2.1", std::string("not a name"), 0, ""}.displayText()), "192.0.2.1:0/");
}

TEST(HostText, ParsesAddressesAndNames) {
  // The size tells the family: 4 bytes for IPv4, 16 for IPv6.
  EXPECT_EQ(parseIPAddress("192.0.2.1")->size(), 4u);
  EXPECT_EQ(parseIPAddress("::1")->size(), 16u);
  for (const char* bad : {"192.0.2", "[::1]", "192.0.2.1:80", "fe80::1%eth0", "", "01.2.3.4x"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseIPAddress(bad));
  }
  // Eight bytes, the last one zero. A parser that stops at the zero would accept this as 1.2.3.4.
  EXPECT_FALSE(parseIPAddress(std::string("1.2.3.4\0", 8)));
  // Lower-cases the name and drops one trailing dot; "a.b.." below has two and is refused.
  EXPECT_EQ(normalizeHostname("A.B-c.example."), "a.b-c.example");
  EXPECT_EQ(normalizeHostname("localhost"), "localhost");
  for (const char* bad : {".", "", "a..b", "a.1", "é.com", "a_b.com", "a.b.."}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(normalizeHostname(bad));
  }
  EXPECT_TRUE(isHostnameLabel(std::string(63, 'a')));
  EXPECT_FALSE(isHostnameLabel(std::string(64, 'a')));
}

}  // namespace
}  // namespace nolt_extension
