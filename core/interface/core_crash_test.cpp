// A core killed at a random moment while it ingests must open again and list
// every flow whose ingest it acknowledged.

#include <unistd.h>

#include <chrono>
#include <random>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "core/engine/core_test_support.h"
#include "core/interface/include/nolt_core.h"
#include "nolt/v1/local_api.pb.h"

namespace {

using namespace nolt_core::testing;

constexpr int kRounds = 12;
// The delay before the kill is drawn from this range, so that it lands at different points of the
// child's work.
constexpr int kMinRunMs = 20;
constexpr int kMaxRunMs = 400;

std::int64_t wall_now() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The child: creates a core and ingests new flows until killed, reporting
// each acknowledged one by its number through the pipe.
[[noreturn]] void ingest_until_killed(const std::string& path, unsigned round, int report_fd) {
  NoltCore* core = nolt_core_create(path.c_str(), nullptr);
  // Each failing step has its own exit status: 2 for create, 3 for ingest, 4 for the pipe. _exit
  // skips destructors and exit handlers.
  if (core == nullptr) _exit(2);
  for (std::uint32_t n = 0;; ++n) {
    // Round 2 with n = 5 gives flow 2000005. Rounds don't overlap while n stays below one million.
    const std::string bytes = bytes_of(network_envelope({.flow = round * 1'000'000ull + n, .wall_ms = wall_now()}));
    if (nolt_core_ingest_protobuf(core, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), nullptr) !=
        1) {
      _exit(3);
    }
    // Reported only after the ingest returned 1. A kill between the two leaves a stored flow that
    // nobody reported, which the test allows. A write this small to a pipe is atomic, so the
    // reader gets no half number.
    if (write(report_fd, &n, sizeof n) != static_cast<ssize_t>(sizeof n)) _exit(4);
  }
}

TEST(CoreCrash, KilledCoreKeepsEveryAcknowledgedFlow) {
  // One directory serves all rounds, so later rounds also reopen a database that has been through
  // earlier kills.
  ScratchDir dir;
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> run_ms(kMinRunMs, kMaxRunMs);
  std::size_t total = 0;
  for (unsigned round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const auto reported = nolt_store::testing::run_until_killed(
        [&](int fd) { ingest_until_killed(dir.database(), round, fd); }, run_ms(random));
    ASSERT_TRUE(reported.has_value()) << "the child stopped by itself";
    std::set<std::string> acknowledged;
    for (const std::uint32_t n : *reported) acknowledged.insert(uuid_text(round * 1'000'000ull + n, 0xf));
    total += acknowledged.size();

    char* err = nullptr;
    NoltCore* core = nolt_core_create(dir.database().c_str(), &err);
    ASSERT_NE(core, nullptr) << err;
    std::uint8_t* out = nullptr;
    std::size_t len = 0;
    ASSERT_TRUE(nolt_core_snapshot_protobuf(core, 0, 1'000'000, 10, &out, &len, &err)) << err;
    nolt::v1::SnapshotResponse snapshot;
    ASSERT_TRUE(snapshot.ParseFromArray(out, static_cast<int>(len)));
    // The parsed message holds its own copy of the data, so the buffer and the core can go before
    // the flows are read. The core must be closed before the next child opens the file.
    nolt_core_bytes_free(out, len);
    nolt_core_destroy(core);
    EXPECT_EQ(snapshot.ingest_diagnostics().unreadable_stored_records(), 0u);
    std::set<std::string> present;
    for (const auto& flow : snapshot.flows()) present.insert(flow.id());
    // Checks one direction only: extra flows are fine, missing ones are not. The first missing
    // flow ends the loop to keep the log short.
    for (const auto& id : acknowledged) {
      if (!present.contains(id)) {
        ADD_FAILURE() << "acknowledged flow " << id << " is missing";
        break;
      }
    }
  }
  // Without this the test would pass with nothing compared if every kill came before the first
  // acknowledgement.
  EXPECT_GT(total, 0u);
}

}  // namespace
