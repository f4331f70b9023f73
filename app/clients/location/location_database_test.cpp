// IP-location database files: names, months, the choice of a pair, pruning,
// and the updater against a loopback server with fake database operations.

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "app/clients/location/location_database_updater.h"
#include "app/clients/location/location_test_support.h"
#include "app/model/ui_language.h"

namespace nolt_app::location {
namespace {

using testing::Folders;
using testing::Updater;

namespace fs = std::filesystem;
using Kind = LocationDatabaseKind;

TEST(LocationFileNames, ParseFileName) {
  struct Case {
    const char* name;
    Kind kind;
    std::optional<std::string> month;
  };
  // The table pins the exact shape of the month: seven bytes, a hyphen in fifth place, and
  // otherwise digits or hyphens. That is why "2024--1" passes while "24-0101" fails, although both
  // have seven characters. The last two names hold digits of other scripts in UTF-8; their middles
  // are seven bytes long with the hyphen in place, so only the digit check can refuse them.
  const Case cases[] = {
      {"dbip-city-lite-2025-02.mmdb", Kind::city, "2025-02"},
      {"dbip-asn-lite-2025-02.mmdb", Kind::asn, "2025-02"},
      {"dbip-asn-lite-2025-02.mmdb", Kind::city, std::nullopt},
      {"dbip-city-lite-2024-13.mmdb", Kind::city, "2024-13"},  // no range check
      {"dbip-city-lite-2024--1.mmdb", Kind::city, "2024--1"},
      {"dbip-city-lite-2024-1a.mmdb", Kind::city, std::nullopt},
      {"dbip-city-lite-24-0101.mmdb", Kind::city, std::nullopt},
      {"dbip-city-lite-2025-3.mmdb", Kind::city, std::nullopt},
      {"dbip-city-lite-2025-02.mmdb.gz", Kind::city, std::nullopt},
      {"dbip-city-lite-.mmdb", Kind::city, std::nullopt},
      {"dbip-city-lite.mmdb", Kind::city, std::nullopt},
      {"dbip-city-lite-202\xD9\xA3-1.mmdb", Kind::city, std::nullopt},  // an Arabic-Indic digit
      {"dbip-city-lite-\xEF\xBC\x92\xEF\xBC\x90-1.mmdb", Kind::city, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseFileName(c.name, c.kind), c.month) << c.name;
}

TEST(LocationFileNames, MonthsInUtc) {
  EXPECT_EQ(monthString(0), "1970-01");
  // One second apart, on either side of midnight UTC; a conversion in local time would fail one of
  // these two in most time zones.
  EXPECT_EQ(monthString(1738367999), "2025-01");  // 2025-01-31T23:59:59Z
  EXPECT_EQ(monthString(1738368000), "2025-02");
  // 1736000000 lies on 4 January 2025, so the month before must also step back a year. 1741000000
  // lies on 3 March 2025.
  EXPECT_EQ(candidateMonths(1736000000), (std::pair<std::string, std::string>{"2025-01", "2024-12"}));
  EXPECT_EQ(candidateMonths(1741000000), (std::pair<std::string, std::string>{"2025-03", "2025-02"}));
}

constexpr std::uint64_t kJan2025 = 1736000000;

// Builds each folder state on disk and checks which pair currentFiles picks. In "newest without
// ASN twin" the city files offer 2025-03 and 2025-02; March has no ASN file, the ASN file of April
// has no city file, and so February is chosen.
TEST_F(Folders, ChoiceOfThePair) {
  struct Case {
    const char* name;
    bool resources;
    std::optional<std::uint64_t> shippedEpoch;
    std::vector<std::pair<Kind, std::string>> files;
    std::optional<std::string> month;
    bool bundled;
  };
  // clang-format off
  const Case cases[] = {
      {"same month: shipped", true, kJan2025, {{Kind::city, "2025-01"}, {Kind::asn, "2025-01"}}, "2025-01", true},
      {"newer download", true, kJan2025, {{Kind::city, "2025-02"}, {Kind::asn, "2025-02"}}, "2025-02", false},
      {"older download", true, kJan2025, {{Kind::city, "2024-11"}, {Kind::asn, "2024-11"}}, "2025-01", true},
      {"newest without ASN twin", true, std::nullopt,
       {{Kind::city, "2025-03"}, {Kind::city, "2025-02"}, {Kind::asn, "2025-02"}, {Kind::asn, "2025-04"}}, "2025-02",
       false},
      {"short month ignored", false, std::nullopt, {{Kind::city, "2025-3"}, {Kind::asn, "2025-3"}}, std::nullopt,
       false},
      {"nothing at all", false, std::nullopt, {}, std::nullopt, false},
      {"shipped only", true, kJan2025, {}, "2025-01", true},
  };
  // clang-format on
  for (const auto& c : cases) {
    // Each case starts from an empty tree, since a file left by an earlier case could win the
    // choice.
    fs::remove_all(root);
    fs::create_directories(resources);
    if (c.shippedEpoch) shipped(*c.shippedEpoch);
    for (const auto& [k, m] : c.files) downloaded(k, m);
    const auto pair = folder(c.resources).currentFiles();
    // Both must be present or both absent; the assertion also guards the dereference of c.month
    // below.
    ASSERT_EQ(pair.has_value(), c.month.has_value()) << c.name;
    if (!pair) continue;
    EXPECT_EQ(pair->month, *c.month) << c.name;
    EXPECT_EQ(pair->bundled, c.bundled) << c.name;
    if (!c.bundled) {
      EXPECT_EQ(pair->files.asn, downloads / downloadedFileName(Kind::asn, *c.month)) << c.name;
    }
  }
}

TEST_F(Folders, DamagedShippedAsnMakesTheShippedPairUnusable) {
  shipped(kJan2025);
  // Puts city content in place of the ASN database. The city file still opens, so this shows that
  // one bad half is enough to reject the pair.
  write(resources / "dbip-asn-lite.mmdb", "city 5");
  EXPECT_FALSE(folder().bundledFiles());
}

TEST_F(Folders, RemoveStaleFilesKeepsOnlyTheOpenPair) {
  for (const char* m : {"2025-01", "2025-02"}) {
    downloaded(Kind::city, m);
    downloaded(Kind::asn, m);
  }
  // A city file with no ASN twin: newer than the open pair, yet never chosen, and so removed with
  // the others.
  downloaded(Kind::city, "2025-03");
  write(downloads / "6F9619FF-8B86-D011-B42D-00CF4FC964FF.download", "x");
  write(downloads / "notes.txt", "mine");
  auto f = folder();
  // The pair must be chosen before pruning, as its two file names are what removeStaleFiles keeps.
  const auto open = f.downloadedFiles();
  ASSERT_TRUE(open);
  EXPECT_EQ(open->month, "2025-02");
  f.removeStaleFiles(open);
  EXPECT_EQ(names(), (std::set<std::string>{"dbip-city-lite-2025-02.mmdb", "dbip-asn-lite-2025-02.mmdb", "notes.txt"}));

  // With the shipped pair open every downloaded database goes.
  shipped(kJan2025);
  // Pruning lists only the download folder, so the shipped files stay although they carry the same
  // stems.
  f.removeStaleFiles(f.bundledFiles());
  EXPECT_EQ(names(), std::set<std::string>{"notes.txt"});
  EXPECT_TRUE(fs::exists(resources / "dbip-city-lite.mmdb"));
  f.removeStaleFiles(std::nullopt);  // never fails, touches nothing else
  fs::remove_all(downloads);
  // With the folder gone the listing fails and the call returns without doing anything.
  f.removeStaleFiles(std::nullopt);
}

// Gives nothing both for an error and for an update that installed no files. Callers that need to
// tell these apart check the variant as well.
std::optional<std::string> installedMonth(const std::variant<LocationUpdateOutcome, LocationUpdateError>& r) {
  const auto* o = std::get_if<LocationUpdateOutcome>(&r);
  if (!o || !o->installed) return std::nullopt;
  return o->installed->month;
}

TEST_F(Updater, CandidateMonthsAndRequests) {
  struct Case {
    const char* name;
    std::optional<std::string> inUse;
    std::vector<std::string> published;
    std::optional<std::string> installed;
    std::vector<std::string> requested;
  };
  const std::string city3 = "/free/dbip-city-lite-2025-03.mmdb.gz", asn3 = "/free/dbip-asn-lite-2025-03.mmdb.gz";
  const std::string city2 = "/free/dbip-city-lite-2025-02.mmdb.gz", asn2 = "/free/dbip-asn-lite-2025-02.mmdb.gz";
  // The expected requests fix the order of an update in March 2025: this month first, then the one
  // before, and the ASN file only once the city file has arrived. So "neither out" asks for two
  // city files and no ASN file. A month already in use is not fetched again: with February in use,
  // only the March city file is tried.
  const Case cases[] = {
      {"in use of this month", "2025-03", {"2025-03"}, std::nullopt, {}},
      {"this month not yet out", "2025-02", {"2025-02"}, std::nullopt, {city3}},
      {"neither out", std::nullopt, {}, std::nullopt, {city3, city2}},
      {"two months old", "2025-01", {"2025-02"}, "2025-02", {city3, city2, asn2}},
      {"this month out", std::nullopt, {"2025-03", "2025-02"}, "2025-03", {city3, asn3}},
  };
  for (const auto& c : cases) {
    {
      // Clears what the previous case recorded, so that paths() lists the requests of this case
      // alone.
      std::lock_guard lock(mu);
      requests.clear();
      answers.clear();
    }
    for (const auto& m : c.published) publish(m);
    auto u = updater();
    const auto r = run(*u, c.inUse);
    ASSERT_TRUE(std::holds_alternative<LocationUpdateOutcome>(r)) << c.name;
    EXPECT_EQ(installedMonth(r), c.installed) << c.name;
    EXPECT_EQ(paths(), c.requested) << c.name;
    EXPECT_TRUE(noDownloadLeft()) << c.name;
    if (c.installed) {
      // The loop itself does not empty the download folder, so pairs of earlier cases may still be
      // there. The table installs February before March, which keeps the newest pair on disk the
      // one just installed; a new case should respect that order.
      EXPECT_EQ(u->downloadedFiles(), std::get<LocationUpdateOutcome>(r).installed) << c.name;
    }
  }
  std::lock_guard lock(mu);
  // Looks at the last case only, because the list is cleared for each one. That case must make at
  // least one request, or front() has nothing to return.
  EXPECT_NE(requests.front().find("Nolt/1.0 IP-Location-Update"), std::string::npos);
}

TEST_F(Updater, AsnNotPublishedFallsBackAndLeavesTheLoneCityFile) {
  // The city file of March is served and its ASN file answers 404. The update then falls back to
  // February instead of failing, and the March city file stays on disk until the next pruning.
  publish("2025-03", 200, 404);
  publish("2025-02");
  auto u = updater();
  const auto r = run(*u, std::nullopt);
  EXPECT_EQ(installedMonth(r), "2025-02");
  EXPECT_TRUE(names().contains("dbip-city-lite-2025-03.mmdb"));
  // The lone March file is newer but does not make a pair, so it does not hide February.
  EXPECT_EQ(u->currentFiles()->month, "2025-02");
  u->removeStaleFiles(u->currentFiles());
  EXPECT_FALSE(names().contains("dbip-city-lite-2025-03.mmdb"));
  EXPECT_TRUE(noDownloadLeft());
}

TEST_F(Updater, FailuresEndTheUpdateAndLeaveNoDownload) {
  setCurrentUILanguage(UILanguage::english);
  // Unlike a 404, a 500 ends the update at once: the single request counted below shows that
  // neither the ASN file nor the month before was tried.
  publish("2025-03", 500);
  auto u = updater();
  auto r = run(*u, std::nullopt);
  ASSERT_TRUE(std::holds_alternative<LocationUpdateError>(r));
  auto e = std::get<LocationUpdateError>(r);
  EXPECT_EQ(e.kind, LocationUpdateError::Kind::httpStatus);
  EXPECT_EQ(e.status, 500);
  EXPECT_EQ(e.description(), "DB-IP returned HTTP 500.");
  // The same error object is described again, so the language is looked up when the text is asked
  // for, not when the error arises.
  setCurrentUILanguage(UILanguage::simplifiedChinese);
  EXPECT_EQ(e.description(), "DB-IP 返回 HTTP 500。");
  EXPECT_EQ(paths().size(), 1u);
  EXPECT_TRUE(noDownloadLeft());

  // A body past the cap fails as the core's install would.
  answers.clear();
  publish("2025-03");
  // The body is 5,005 bytes long, against the limit of 1,000 given to the updater below.
  answers["/free/dbip-city-lite-2025-03.mmdb.gz"] = {200, "city " + std::string(5000, '1')};
  auto small = updater(1000);
  r = run(*small, std::nullopt);
  ASSERT_TRUE(std::holds_alternative<LocationUpdateError>(r));
  EXPECT_TRUE(std::get<LocationUpdateError>(r).message.starts_with("geoip.too_large"))
      << std::get<LocationUpdateError>(r).message;
  EXPECT_TRUE(noDownloadLeft());
  EXPECT_FALSE(names().contains("dbip-city-lite-2025-03.mmdb"));

  // A file the installer refuses fails the download; the temporary goes.
  answers["/free/dbip-city-lite-2025-03.mmdb.gz"] = {200, "asn 1"};
  r = run(*u, std::nullopt);
  ASSERT_TRUE(std::holds_alternative<LocationUpdateError>(r));
  EXPECT_TRUE(std::get<LocationUpdateError>(r).message.starts_with("geoip.invalid_archive"));
  EXPECT_TRUE(noDownloadLeft());
}

TEST_F(Updater, PlainHttpOnlyForLoopback) {
  // A plain http address of another host gives no URL at all, while https is accepted for any host
  // and keeps its port.
  LocationDatabaseUpdater remote(downloads.string(), std::nullopt, operations(), "http://download.example");
  EXPECT_FALSE(remote.downloadURL(Kind::city, "2025-03"));
  LocationDatabaseUpdater secure(downloads.string(), std::nullopt, operations(), "https://download.example:8443");
  EXPECT_EQ(secure.downloadURL(Kind::asn, "2025-03"),
            "https://download.example:8443/free/dbip-asn-lite-2025-03.mmdb.gz");
  // A base with its own path and query is refused, since the file path appended to it would end up
  // inside the query.
  LocationDatabaseUpdater odd(downloads.string(), std::nullopt, operations(), "https://host/evil?x=");
  EXPECT_FALSE(odd.downloadURL(Kind::city, "2025-03"));
  // The result arrives through a callback, so the promise makes the test wait for it. With no
  // usable address the update must still call back, with an error; otherwise get() would block
  // forever.
  std::promise<std::variant<LocationUpdateOutcome, LocationUpdateError>> p;
  remote.update(std::nullopt, 1741000000, [&](auto r) { p.set_value(std::move(r)); });
  EXPECT_TRUE(std::holds_alternative<LocationUpdateError>(p.get_future().get()));
}

}  // namespace
}  // namespace nolt_app::location
