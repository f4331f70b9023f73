// A writer killed at a random moment must leave a database that opens, passes
// SQLite's integrity check and holds every write it saw acknowledged.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <array>
#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <thread>

#include "core/store/sqlite_store.h"
#include "core/store/test_support.h"

namespace nolt_store {
namespace {

constexpr int kRounds = 20;
constexpr int kMaxRunMs = 120;

// Puts the round in byte 0 and n big-endian in the last four bytes, so ids never repeat across
// rounds: n = 258 ends in 01 02. The round must fit in one byte.
nolt_shared::Uuid flow_id(int round, std::uint32_t n) {
  std::array<std::uint8_t, 16> b{};
  b[0] = static_cast<std::uint8_t>(round);
  for (int i = 0; i < 4; ++i) b[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  // Sets the version 4 and variant bits of a well-formed UUID; neither byte overlaps the round or
  // n.
  b[6] = 0x40;
  b[8] = 0x80;
  return nolt_shared::Uuid(b);
}

// The child: upserts flows one per call, as ingest does, and reports each
// acknowledged one by its number through the pipe. Never returns.
[[noreturn]] void write_until_killed(const std::string& path, int round, int report_fd) {
  auto store = SqliteStore::open(path);
  // _exit skips exit handlers and stdio buffers that belong to the parent; the code tells which
  // step failed.
  if (!store) _exit(2);
  nolt_schema::domain::NetworkFlow flow;
  flow.destination.ip_address = *nolt_shared::IpAddress::parse("192.0.2.1");
  flow.destination.port = 443;
  flow.collector_version = std::string(200, 'v');
  for (std::uint32_t n = 0;; ++n) {
    flow.id = flow_id(round, n);
    flow.first_seen_unix_ms = flow.last_seen_unix_ms = n + 1;
    if (!store->upsert_flow(flow)) _exit(3);
    // Reported only after the upsert has returned, so a number in the pipe stands for an
    // acknowledged write. Four bytes are below PIPE_BUF and go out whole.
    if (write(report_fd, &n, sizeof n) != static_cast<ssize_t>(sizeof n)) _exit(4);
  }
}

TEST(StoreCrash, KilledWriterLosesNoAcknowledgedWrite) {
  // Shared by all rounds: each child continues on the database that the previous kill left behind.
  testing::ScratchDir dir;
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> run_ms(1, kMaxRunMs);
  std::size_t total_acknowledged = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const auto reported =
        testing::run_until_killed([&](int fd) { write_until_killed(dir.database(), round, fd); }, run_ms(random));
    ASSERT_TRUE(reported.has_value()) << "the child stopped by itself";
    std::set<std::string> acknowledged;
    for (const std::uint32_t n : *reported) acknowledged.insert(flow_id(round, n).to_string());
    // A child may die before its first acknowledgement, so only the sum over all rounds has to be
    // above zero.
    total_acknowledged += acknowledged.size();

    auto store = SqliteStore::open(dir.database());
    ASSERT_TRUE(store.ok()) << store.error().to_string();
    auto check = store->database().query_texts("PRAGMA integrity_check");
    ASSERT_TRUE(check.ok()) << check.error().to_string();
    EXPECT_EQ(*check, std::vector<std::string>{"ok"});
    auto flows = store->recent_flows_page(std::numeric_limits<std::int64_t>::min(), -1, 0);
    ASSERT_TRUE(flows.ok()) << flows.error().to_string();
    EXPECT_EQ(store->unreadable_records(), 0u);  // no torn record
    std::set<std::string> present;
    for (const auto& f : *flows) present.insert(f.id.to_string());
    // Checked in one direction only: a kill between upsert and report leaves a stored flow that
    // nobody acknowledged, and earlier rounds left theirs.
    for (const auto& id : acknowledged) {
      if (!present.count(id)) {
        ADD_FAILURE() << "acknowledged flow " << id << " is missing";
        break;
      }
    }
  }
  EXPECT_GT(total_acknowledged, 0u);
}

}  // namespace
}  // namespace nolt_store
