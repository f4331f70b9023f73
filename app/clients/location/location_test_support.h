/*
 * Folders builds a private directory tree and stands in for the real database operations with
 * small text files; Updater adds an HTTP server that runs on its own thread. A test publishes
 * months into `answers`, calls run, and then checks the outcome, the requested paths and the files
 * left in the folder. The server thread and the test share `requests` under `mu`. The fake
 * operations keep a pointer to the fixture, so an updater or folder made here must be gone before
 * the fixture is.
 */
#pragma once

// Test fixtures of the IP-location files: a download folder and a resource
// folder with fake database operations, and a loopback download service.

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "app/clients/location/location_database_updater.h"

namespace nolt_app::location::testing {

namespace fs = std::filesystem;
using Kind = LocationDatabaseKind;

// A database is a file whose content names its kind and, after a blank, its
// build time in Unix seconds.
struct Folders : ::testing::Test {
  fs::path root, downloads, resources;
  std::vector<std::string> opened;

  void SetUp() override {
    // The process id and the test name keep test processes that run side by side apart; remove_all
    // then clears what an earlier run with the same id may have left.
    root = fs::temp_directory_path() / ("nolt-location-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    downloads = root / "Nolt" / "GeoIP";
    resources = root / "resources";
    // Only the resource folder is made. The download folder is missing until a test writes to it
    // or a download creates it.
    fs::create_directories(resources);
  }
  void TearDown() override { fs::remove_all(root); }

  static void write(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << content;
  }
  static std::string kindText(Kind k) { return k == Kind::city ? "city" : "asn"; }
  void database(const fs::path& p, Kind k, std::uint64_t epoch) { write(p, kindText(k) + " " + std::to_string(epoch)); }
  void downloaded(Kind k, const std::string& month, std::uint64_t epoch = 1) {
    database(downloads / downloadedFileName(k, month), k, epoch);
  }
  void shipped(std::uint64_t epoch) {
    database(resources / "dbip-city-lite.mmdb", Kind::city, epoch);
    database(resources / "dbip-asn-lite.mmdb", Kind::asn, epoch);
  }

  LocationDatabaseFileOperations operations() {
    LocationDatabaseFileOperations ops;
    ops.buildEpoch = [this](const std::string& path, Kind k) -> nolt_shared::Result<std::uint64_t, std::string> {
      // Recorded before the file is read, so `opened` also lists paths that turn out missing or of
      // the wrong kind.
      opened.push_back(path);
      std::ifstream in(path);
      std::string kind;
      std::uint64_t epoch = 0;
      // "city 5" read as city gives 5; the same file read as ASN, or one without a number, is an
      // error.
      if (!(in >> kind >> epoch) || kind != kindText(k)) return nolt_shared::err(std::string("geoip.open_failed: x"));
      return epoch;
    };
    // Nothing is unpacked: the served body is copied as it is once its first word matches the
    // kind. The result is 1 whatever build time the file names.
    ops.install = [](const std::string& gz, const std::string& dest,
                     Kind k) -> nolt_shared::Result<std::uint64_t, std::string> {
      std::ifstream in(gz);
      std::string kind;
      if (!(in >> kind) || kind != kindText(k)) return nolt_shared::err(std::string("geoip.invalid_archive: bad"));
      std::error_code ec;
      fs::copy_file(gz, dest, fs::copy_options::overwrite_existing, ec);
      if (ec) return nolt_shared::err(std::string("geoip.install_failed: ") + ec.message());
      return std::uint64_t{1};
    };
    return ops;
  }
  LocationDatabaseFolder folder(bool withResources = true) {
    return LocationDatabaseFolder(downloads.string(), withResources ? std::optional(resources.string()) : std::nullopt,
                                  operations());
  }
  std::set<std::string> names() const {
    std::set<std::string> out;
    // Iterating over a missing directory would throw, and the download folder may not exist yet.
    if (fs::exists(downloads))
      for (const auto& e : fs::directory_iterator(downloads)) out.insert(e.path().filename().string());
    return out;
  }
};

// The download service on loopback: each path answers as the test says.
struct Updater : Folders {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::mutex mu;
  std::vector<std::string> requests;
  std::map<std::string, std::pair<int, std::string>> answers;  // path → (status, body)

  void SetUp() override {
    Folders::SetUp();
    // The handler runs on the server's threads. A path without an entry in `answers` gets 404,
    // which the updater takes for an unpublished month, so a test only lists the months that
    // exist.
    server.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      requests.push_back(req.path + " " + req.get_header_value("User-Agent"));
      auto it = answers.find(req.path);
      if (it == answers.end()) {
        res.status = 404;
        return;
      }
      res.status = it->second.first;
      res.set_content(it->second.second, "application/gzip");
    });
    // Binding to a free port before the thread starts makes `port` known to updater() without
    // waiting for the server.
    port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    thread = std::thread([this] { server.listen_after_bind(); });
    // Gives the server about a second, 500 waits of 2 ms, to start accepting requests.
    for (int i = 0; i < 500 && !server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  void TearDown() override {
    // listen_after_bind returns only once the server is stopped, so stop has to come before join.
    server.stop();
    thread.join();
    Folders::TearDown();
  }

  std::unique_ptr<LocationDatabaseUpdater> updater(std::uint64_t cap = LocationDatabaseUpdater::kMaxDownloadBytes) {
    // Plain http is accepted here because the host is a loopback address.
    return std::make_unique<LocationDatabaseUpdater>(downloads.string(), resources.string(), operations(),
                                                     "http://127.0.0.1:" + std::to_string(port), cap);
  }
  void publish(const std::string& month, int cityStatus = 200, int asnStatus = 200) {
    // The bodies have the form the fake install expects. With another status, such as 500 for ASN,
    // the city file is still installed before the update fails.
    answers["/free/dbip-city-lite-" + month + ".mmdb.gz"] = {cityStatus, "city 1"};
    answers["/free/dbip-asn-lite-" + month + ".mmdb.gz"] = {asnStatus, "asn 1"};
  }
  std::variant<LocationUpdateOutcome, LocationUpdateError> run(LocationDatabaseUpdater& u,
                                                               std::optional<std::string> inUse) {
    std::promise<std::variant<LocationUpdateOutcome, LocationUpdateError>> p;
    // The fixed time makes "2025-03" and "2025-02" the candidate months, whatever the real date.
    u.update(std::move(inUse), 1741000000 /* 2025-03 */, [&](auto r) { p.set_value(std::move(r)); });
    auto f = p.get_future();
    // A timeout only records a test failure. get() goes on waiting, which keeps `p` alive for the
    // callback that refers to it.
    EXPECT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    return f.get();
  }
  std::vector<std::string> paths() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    // A record is the path, a blank and the user agent, so the text up to the first blank is the
    // path.
    for (const auto& r : requests) out.push_back(r.substr(0, r.find(' ')));
    return out;
  }
  bool noDownloadLeft() const {
    for (const auto& n : names())
      if (n.ends_with(".download")) return false;
    return true;
  }
};

}  // namespace nolt_app::location::testing
