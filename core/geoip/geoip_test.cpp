/*
 * Checks lookups, opening, build epochs and gzip installs against real files on disk. The inputs
 * are either fixture databases from the source tree or small ones composed in memory with
 * write_mmdb, optionally compressed by gzip(). They are opened through GeoIpDatabase::open and
 * queried with locate, or passed to install_gzip, after which the files left behind are inspected.
 * Tests of the GeoIpFiles fixture share one scratch directory between their steps and reuse names
 * such as city.mmdb and city.mmdb.partial, the path an install unpacks to, so the order of steps
 * within a test matters.
 */
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/geoip/geoip_database.h"
#include "core/geoip/gzip_install.h"
#include "core/geoip/mmdb_test_writer.h"

namespace nolt_geoip {
namespace {

namespace fs = std::filesystem;
using test_support::MmdbNetwork;
using test_support::MmdbValue;
using test_support::write_mmdb;

// NOLT_SOURCE_DIR must expand to a string literal, because it is joined to the path by literal
// concatenation. The two paths below are built from this constant during start-up, so it has to
// stay above them.
const std::string kFixtures = NOLT_SOURCE_DIR "/core/geoip/testdata/mmdb";
const std::string kCityFixture = kFixtures + "/GeoIP2-City-Test.mmdb";
const std::string kAsnFixture = kFixtures + "/GeoLite2-ASN-Test.mmdb";

// Takes well-formed addresses only: the parse result is dereferenced without a check.
nolt_shared::IpAddress ip(const char* text) { return *nolt_shared::IpAddress::parse(text); }

// A file that cannot be opened reads as an empty string, so comparing with non-empty expected
// content also proves that the file exists.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the whole content, and follows a symbolic link at the path. A failed open goes
// unreported, so the path must be writable.
void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Compresses in memory. The header carries no timestamp, so equal input gives equal output, and
// tests may call this again to get the expected bytes.
std::string gzip(const std::string& bytes) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // format. The check is EXPECT because the ASSERT macros cannot be used in a function that
  // returns a value.
  EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound gives the worst-case size for this stream, which lets the single Z_FINISH call
  // below complete without growing the buffer.
  std::string out(deflateBound(&z, bytes.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  // Cuts off the unused part of the worst-case buffer; trailing zero bytes would otherwise become
  // part of the download.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Wraps the entries in the "names" map that Reader::name descends into. The country records are
// written out by hand instead, since they need "iso_code" beside "names".
MmdbValue names(std::vector<std::pair<std::string, MmdbValue>> entries) {
  return MmdbValue::map({{"names", MmdbValue::map(std::move(entries))}});
}

// A DB-IP style city database: one record with only Chinese names and no
// subdivisions, one with only English names.
std::string dbip_city(std::uint64_t epoch = 1700000000) {
  // The type contains "City", so the file passes as a city database. The first record also has no
  // "location", which leaves its coordinates absent.
  return write_mmdb(
      "DBIP-City-Lite", epoch,
      {
          {"198.51.100.0/24",
           MmdbValue::map({
               {"country", MmdbValue::map({{"iso_code", MmdbValue::text("CN")},
                                           {"names", MmdbValue::map({{"zh-CN", MmdbValue::text("中国")}})}})},
               {"city", names({{"zh-CN", MmdbValue::text("北京")}})},
           })},
          {"2001:db8::/32",
           MmdbValue::map({
               {"country", MmdbValue::map({{"iso_code", MmdbValue::text("DE")},
                                           {"names", MmdbValue::map({{"en", MmdbValue::text("Germany")}})}})},
               {"subdivisions", MmdbValue::array({names({{"en", MmdbValue::text("Berlin")}})})},
               {"city", names({{"en", MmdbValue::text("Berlin")}})},
               {"location",
                MmdbValue::map({{"latitude", MmdbValue::float64(52.5)}, {"longitude", MmdbValue::float64(13.4)}})},
           })},
          // The country is a text where a map belongs: the record is unreadable.
          {"203.0.113.0/24", MmdbValue::map({{"country", MmdbValue::text("XX")}})},
      });
}

std::string dbip_asn() {
  // The epoch is one higher than the default of dbip_city, so the two files cannot be confused by
  // it. The single network is IPv4, so the IPv6 record of dbip_city has no counterpart here.
  return write_mmdb(
      "DBIP-ASN-Lite", 1700000001,
      {{"198.51.100.0/24", MmdbValue::map({{"autonomous_system_number", MmdbValue::uint32(64500)},
                                           {"autonomous_system_organization", MmdbValue::text("Example Net")}})}});
}

class GeoIpFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep test processes that run at the same time apart, as in
    // "nolt-geoip-4321-BuildEpochOfEachKind".
    dir_ = fs::temp_directory_path() / ("nolt-geoip-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A process id can come round again, so a directory left by a crashed run may already exist
    // under this name.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed clean-up from throwing and failing a test that has
    // passed.
    fs::remove_all(dir_, ec);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  // Returns the full path, so that a file can be created right inside the call that opens it.
  std::string put(const std::string& name, const std::string& bytes) const {
    write_file(dir_ / name, bytes);
    return path(name);
  }

  fs::path dir_;
};

TEST(GeoIpLocate, ChineseNamesFallBackToEnglish) {
  auto db = GeoIpDatabase::open(kCityFixture, kAsnFixture);
  ASSERT_TRUE(db) << db.error().to_string();

  auto chinese = db->locate(ip("89.160.20.112"), NameLanguage::chinese);
  ASSERT_TRUE(chinese);
  EXPECT_EQ(chinese->country_code, "SE");
  EXPECT_EQ(chinese->country_name, "瑞典");
  EXPECT_EQ(chinese->region, "Östergötland County");  // no Chinese name in the record
  EXPECT_EQ(chinese->city, "林雪平");
  // Exact comparison of doubles holds because the stored value reaches the field without any
  // arithmetic.
  EXPECT_EQ(chinese->latitude, 58.4167);
  EXPECT_EQ(chinese->longitude, 15.6167);
  EXPECT_EQ(chinese->autonomous_system_number, 29518u);
  EXPECT_EQ(chinese->organization, "Bredband2 AB");

  auto english = db->locate(ip("89.160.20.112"), NameLanguage::english);
  ASSERT_TRUE(english);
  EXPECT_EQ(english->country_name, "Sweden");
  EXPECT_EQ(english->city, "Linköping");
}

TEST_F(GeoIpFiles, EnglishNeverFallsBackToChinese) {
  auto db = GeoIpDatabase::open(put("city.mmdb", dbip_city()), put("asn.mmdb", dbip_asn()));
  ASSERT_TRUE(db) << db.error().to_string();

  auto english = db->locate(ip("198.51.100.7"), NameLanguage::english);
  ASSERT_TRUE(english);
  EXPECT_EQ(english->country_code, "CN");
  // The record has only a "zh-CN" name, so the lookup of "en" finds no key. A missing key does not
  // fail the Reader, which is why country_code above is still filled.
  EXPECT_EQ(english->country_name, std::nullopt);
  EXPECT_EQ(english->city, std::nullopt);
  EXPECT_EQ(english->region, std::nullopt);  // no subdivisions
  EXPECT_EQ(english->autonomous_system_number, 64500u);

  auto chinese = db->locate(ip("198.51.100.7"), NameLanguage::chinese);
  ASSERT_TRUE(chinese);
  EXPECT_EQ(chinese->country_name, "中国");
  EXPECT_EQ(chinese->city, "北京");

  // Chinese is requested but the record has only English names, so the region "Berlin" comes from
  // the fallback, read from the first element of "subdivisions".
  auto v6 = db->locate(ip("2001:db8::1"), NameLanguage::chinese);
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->region, "Berlin");
  EXPECT_EQ(v6->latitude, 52.5);
  // The ASN file has no network for this address; the city fields alone are enough for locate to
  // return a result.
  EXPECT_EQ(v6->autonomous_system_number, std::nullopt);
}

TEST_F(GeoIpFiles, UnreadableOrMissingRecordsGiveNothing) {
  auto fixtures = GeoIpDatabase::open(kCityFixture, kAsnFixture);
  ASSERT_TRUE(fixtures);
  // Found only in the ASN database.
  auto asn_only = fixtures->locate(ip("1.0.0.1"), NameLanguage::english);
  ASSERT_TRUE(asn_only);
  // Comparing the whole struct also proves that every city field stayed absent.
  GeoIpLocation expected;
  expected.autonomous_system_number = 15169;
  expected.organization = "Google Inc.";
  EXPECT_EQ(*asn_only, expected);
  // In neither database, so all fields stay empty and locate returns nothing rather than an empty
  // location.
  EXPECT_EQ(fixtures->locate(ip("10.0.0.1"), NameLanguage::english), std::nullopt);
  EXPECT_EQ(fixtures->locate(ip("::1"), NameLanguage::chinese), std::nullopt);

  auto built = GeoIpDatabase::open(put("city.mmdb", dbip_city()), put("asn.mmdb", dbip_asn()));
  ASSERT_TRUE(built);
  EXPECT_EQ(built->locate(ip("203.0.113.9"), NameLanguage::english), std::nullopt);
}

TEST_F(GeoIpFiles, OpenRefusesWrongAndMissingFiles) {
  // The database is well formed apart from the letter case of its type, so the refusal can only
  // come from the marker check.
  const std::string lower_case = put("lower.mmdb", write_mmdb("dbip-city-lite", 1, {}));
  const std::string missing = path("missing.mmdb");
  struct Case {
    const char* name;
    std::string city;
    std::string asn;
    const char* code;
    std::string message;
  };
  // The city file is opened first, so the cases about the ASN file need a valid city file to get
  // that far. Where both files are the same, the message shows which of the two was refused.
  const Case cases[] = {
      {"ASN file as city", kAsnFixture, kAsnFixture, "geoip.wrong_database_type",
       "city database has type GeoLite2-ASN, expected one containing City"},
      {"city file as ASN", kCityFixture, kCityFixture, "geoip.wrong_database_type",
       "ASN database has type GeoIP2-City, expected one containing ASN"},
      {"marker in lower case", lower_case, kAsnFixture, "geoip.wrong_database_type",
       "city database has type dbip-city-lite, expected one containing City"},
      {"missing ASN file", kCityFixture, missing, "geoip.open_failed",
       "failed to open ASN database: Error opening the specified MaxMind DB file: No such file or directory"},
      {"not a database", put("text.mmdb", "hello"), kAsnFixture, "geoip.open_failed",
       "failed to open city database: The MaxMind DB file contains invalid metadata"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = GeoIpDatabase::open(c.city, c.asn);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().code(), c.code);
    EXPECT_EQ(db.error().message(), c.message);
  }
  // build_epoch opens the file before it reads anything, so damaged metadata shows up as an open
  // failure and not as a wrong epoch.
  auto damaged = build_epoch(kFixtures + "/GeoIP2-City-Test-Invalid-Node-Count.mmdb", GeoIpKind::city);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().code(), "geoip.open_failed");
}

TEST_F(GeoIpFiles, BuildEpochOfEachKind) {
  // value_or(0) turns a failed open into a plain mismatch instead of an access to a missing value.
  EXPECT_EQ(build_epoch(put("city.mmdb", dbip_city(1234567890)), GeoIpKind::city).value_or(0), 1234567890u);
  EXPECT_EQ(build_epoch(put("asn.mmdb", dbip_asn()), GeoIpKind::asn).value_or(0), 1700000001u);
  // Relies on asn.mmdb written by the line above: the file is there and readable, but of the wrong
  // kind.
  EXPECT_FALSE(build_epoch(path("asn.mmdb"), GeoIpKind::city));
}

TEST_F(GeoIpFiles, InstallReplacesTheDestinationReadOnly) {
  const std::string destination = put("city.mmdb", "old database");
  // A leftover from an interrupted run, longer than the new file, is reused.
  put("city.mmdb.partial", std::string(100000, 'x'));
  // An epoch other than the default shows that the returned number comes from the downloaded file.
  const std::string source = put("download.gz", gzip(dbip_city(1111)));

  auto epoch = install_gzip(source, destination, GeoIpKind::city);
  ASSERT_TRUE(epoch) << epoch.error().to_string();
  EXPECT_EQ(*epoch, 1111u);
  // Comparing all bytes would reveal any of the leftover's 'x' bytes remaining behind the shorter
  // new content.
  EXPECT_EQ(read_file(destination), dbip_city(1111));
  EXPECT_FALSE(fs::exists(path("city.mmdb.partial")));
  struct stat st {};
  ASSERT_EQ(::stat(destination.c_str(), &st), 0);
  // Write permission must be gone for owner, group and others alike.
  EXPECT_EQ(st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH), 0u);
  EXPECT_EQ(build_epoch(destination, GeoIpKind::city).value_or(0), 1111u);
  EXPECT_TRUE(fs::exists(source));
}

TEST_F(GeoIpFiles, FailedInstallLeavesTheDestinationAlone) {
  const std::string database = dbip_city();
  std::string damaged = gzip(database);
  // Inverts the bytes from one third to one half of the stream, for example 100 to 149 of 300. The
  // gzip header at the start and the trailer at the end stay intact, so the damage is met only
  // while unpacking.
  for (std::size_t i = damaged.size() / 3; i < damaged.size() / 2; ++i) damaged[i] = static_cast<char>(~damaged[i]);
  const std::string full = gzip(database);
  struct Case {
    const char* name;
    std::string download;
    GeoIpKind kind;
    const char* code;
    const char* message_start;
  };
  // The first four downloads fail during unpacking. The last two unpack cleanly and are refused
  // when the result is opened as a database, which therefore has to happen before the destination
  // is replaced. Cutting 10 bytes removes the 8-byte gzip trailer and the last 2 bytes of
  // compressed data.
  const Case cases[] = {
      {"damaged gzip", damaged, GeoIpKind::city, "geoip.invalid_archive",
       "failed to unpack the downloaded city database: "},
      {"truncated gzip", full.substr(0, full.size() - 10), GeoIpKind::city, "geoip.invalid_archive",
       "failed to unpack the downloaded city database: unexpected end of the gzip data"},
      {"plain database, not gzip", database, GeoIpKind::city, "geoip.invalid_archive",
       "failed to unpack the downloaded city database: invalid gzip data: incorrect header check"},
      {"empty download", "", GeoIpKind::asn, "geoip.invalid_archive",
       "failed to unpack the downloaded ASN database: unexpected end of the gzip data"},
      {"gzip of a text file", gzip("not a database\n"), GeoIpKind::city, "geoip.open_failed",
       "failed to open city database: "},
      {"gzip of the wrong kind", gzip(dbip_asn()), GeoIpKind::city, "geoip.wrong_database_type",
       "city database has type DBIP-ASN-Lite, expected one containing City"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string destination = put("current.mmdb", "current database");
    const std::string source = put("download.gz", c.download);
    auto r = install_gzip(source, destination, c.kind);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), c.code);
    // rfind with position 0 can match only at the start, so this tests for a prefix. The rest of
    // the message may depend on where zlib or the reader stopped.
    EXPECT_EQ(r.error().message().rfind(c.message_start, 0), 0u) << r.error().message();
    EXPECT_EQ(read_file(destination), "current database");
    EXPECT_FALSE(fs::exists(path("current.mmdb.partial")));
    EXPECT_EQ(read_file(source), c.download);
  }
}

TEST_F(GeoIpFiles, InstallCapsTheUnpackedSize) {
  const std::string database = dbip_city();
  const std::string source = put("download.gz", gzip(database));
  const std::string destination = put("city.mmdb", "current database");

  // One byte below the real size must fail, while a limit equal to the size passes further down:
  // the limit itself is still allowed.
  auto over = install_gzip(source, destination, GeoIpKind::city, database.size() - 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code(), "geoip.too_large");
  EXPECT_EQ(over.error().message(),
            "the downloaded city database unpacks to more than " + std::to_string(database.size() - 1) + " bytes");
  EXPECT_EQ(read_file(destination), "current database");
  EXPECT_FALSE(fs::exists(path("city.mmdb.partial")));

  EXPECT_TRUE(install_gzip(source, destination, GeoIpKind::city, database.size()));
  // Called without a limit, the message shows the default, kMaxUnpackedBytes.
  EXPECT_EQ(GeoIpError::too_large(GeoIpKind::asn).message(),
            "the downloaded ASN database unpacks to more than 1073741824 bytes");
}

TEST_F(GeoIpFiles, InstallNeverWritesThroughOddPartialPaths) {
  const std::string destination = put("city.mmdb", "current database");
  const std::string source = put("download.gz", gzip(dbip_city()));

  // A link at the partial path would make the install overwrite its target.
  const std::string victim = put("victim", "keep me");
  fs::create_symlink(victim, path("city.mmdb.partial"));
  auto linked = install_gzip(source, destination, GeoIpKind::city);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().code(), "geoip.invalid_archive");
  EXPECT_EQ(read_file(victim), "keep me");
  EXPECT_EQ(read_file(destination), "current database");
  // The link has to go before the next put, which would follow it and write into the victim file.
  fs::remove(path("city.mmdb.partial"));

  // The download itself under the partial name is neither truncated nor removed.
  const std::string self = put("city.mmdb.partial", gzip(dbip_city()));
  auto same = install_gzip(self, destination, GeoIpKind::city);
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().code(), "geoip.invalid_archive");
  EXPECT_EQ(read_file(self), gzip(dbip_city()));
  EXPECT_EQ(read_file(destination), "current database");
}

// A link or special file left at the partial path is removed by the failed
// install, so the next install can succeed; what a link points at is untouched.
TEST_F(GeoIpFiles, FailedInstallRemovesOddLeftovers) {
  const std::string source = put("download.gz", gzip(dbip_city(2222)));
  const std::string partial = path("city.mmdb.partial");
  const std::string victim = path("victim");
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing; both paths are
    // passed in.
    void (*make)(const std::string& partial, const std::string& victim);
  };
  // The dangling link covers a target that does not exist and must not be created through the
  // link. The fifo covers a file whose opening for writing can block until a reader appears.
  const Case cases[] = {
      {"link to a file", [](const std::string& p, const std::string& v) { fs::create_symlink(v, p); }},
      {"dangling link", [](const std::string& p, const std::string&) { fs::create_symlink("nowhere", p); }},
      {"fifo", [](const std::string& p, const std::string&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string destination = put("city.mmdb", "current database");
    put("victim", "keep me");
    c.make(partial, victim);
    auto failed = install_gzip(source, destination, GeoIpKind::city);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code(), "geoip.invalid_archive");
    // symlink_status looks at the link itself. A plain exists(partial) follows links and would
    // report a dangling one as gone even if it were still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(partial)));
    EXPECT_EQ(read_file(victim), "keep me");
    EXPECT_EQ(read_file(destination), "current database");
    // Same source and destination as the failed attempt: only the removal of the leftover makes
    // the difference.
    auto retried = install_gzip(source, destination, GeoIpKind::city);
    ASSERT_TRUE(retried) << retried.error().to_string();
    EXPECT_EQ(*retried, 2222u);
    // The installed file is read-only, so the put of the next round, or the one after the loop,
    // could not overwrite it as an ordinary user.
    fs::remove(destination);
  }

  // The download reached through a link at the partial name keeps that link.
  fs::create_symlink(source, partial);
  const std::string destination = put("city.mmdb", "current database");
  auto linked_source = install_gzip(partial, destination, GeoIpKind::city);
  ASSERT_FALSE(linked_source);
  EXPECT_EQ(linked_source.error().code(), "geoip.invalid_archive");
  EXPECT_TRUE(fs::is_symlink(partial));
  EXPECT_EQ(read_file(source), gzip(dbip_city(2222)));
  EXPECT_EQ(read_file(destination), "current database");
}

}  // namespace
}  // namespace nolt_geoip
