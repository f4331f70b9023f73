// The store's limit as the files on disk count it: one maintenance pass
// brings a store filled past its limit back within it, whatever filled it.

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/engine/core.h"
#include "core/engine/core_fixture.h"

namespace nolt_core {
namespace {

namespace domain = nolt_schema::domain;
using namespace nolt_core::testing;

constexpr std::uint64_t kFlows = 4'000;  // about 17 MiB of records
constexpr std::uint64_t kFlowsPerFinding = 50;
constexpr std::uint64_t kAllowedOverLimit = kMinDatabaseLimitBytes / 10;
// What the log may hold during a pass on top of the compacted copy it
// writes: the copy's frame headers, and room for one chunk of deletions.
constexpr std::uint64_t kAllowedLogDuringPass = 1024 * 1024;

// Watches the database and its log from another thread for as long as it
// lives and keeps the largest total it saw.
class PeakSampler {
 public:
  explicit PeakSampler(std::string database) : database_(std::move(database)), thread_([this] { run(); }) {}
  PeakSampler(const PeakSampler&) = delete;
  PeakSampler& operator=(const PeakSampler&) = delete;
  ~PeakSampler() { stop(); }

  std::uint64_t stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_;
  }

 private:
  void run() {
    const auto size_of = [](const std::string& path) -> std::uint64_t {
      std::error_code ec;
      const auto bytes = std::filesystem::file_size(path, ec);
      return ec ? 0 : static_cast<std::uint64_t>(bytes);
    };
    do {
      peak_ = std::max(peak_, size_of(database_) + size_of(database_ + "-wal"));
      std::this_thread::yield();
    } while (!stopping_);
  }

  std::string database_;
  std::atomic<bool> stopping_{false};
  std::uint64_t peak_ = 0;  // read only after the join
  std::thread thread_;
};

domain::NetworkFlow large_flow(std::uint64_t i) {
  domain::NetworkFlow flow;
  flow.id = *nolt_shared::Uuid::parse(uuid_text(i, 0xc));
  flow.first_seen_unix_ms = flow.last_seen_unix_ms =
      kNow - static_cast<std::int64_t>(kFlows) + static_cast<std::int64_t>(i);
  flow.destination.ip_address = *nolt_shared::IpAddress::parse("192.0.2.1");
  flow.destination.port = 443;
  flow.collector_version = std::string(4'000, 'v');
  return flow;
}

// The file work of flow i's process, linked to it by a correlation.
domain::FileActivityRecord file_activity(std::uint64_t i) {
  domain::FileActivityRecord record;
  record.id = *nolt_shared::Uuid::parse(uuid_text(i, 0xd));
  record.timestamp_unix_ms = large_flow(i).first_seen_unix_ms;
  record.process_instance_id = "process-" + std::to_string(i);
  record.path = "/home/user/Documents/report-" + std::to_string(i) + ".txt";
  record.executable_path = "/usr/bin/uploader";
  return record;
}

std::vector<domain::FileFlowCorrelation> correlations_of_every_flow() {
  std::vector<domain::FileFlowCorrelation> correlations(kFlows);
  for (std::uint64_t i = 0; i < kFlows; ++i) {
    correlations[i].flow_id = large_flow(i).id;
    correlations[i].file_event_ids = {file_activity(i).id};
    correlations[i].file_event_kinds = {domain::FileEventKind::opened_for_read};
    correlations[i].paths = {file_activity(i).path};
    correlations[i].explanation_key = "file_then_network";
  }
  return correlations;
}

// Findings that together hold every flow, kFlowsPerFinding each.
std::vector<domain::SecurityFinding> findings_holding_every_flow() {
  std::vector<domain::SecurityFinding> findings;
  for (std::uint64_t i = 0; i < kFlows; ++i) {
    if (i % kFlowsPerFinding == 0) {
      auto& finding = findings.emplace_back();
      finding.id = "f-" + std::to_string(i);
      finding.rule_id = "NET-PORT-001";
      finding.detected_at_unix_ms = kNow;
    }
    findings.back().related_flow_ids.push_back(large_flow(i).id);
  }
  return findings;
}

class StorageLimitTest : public CoreTest {
 protected:
  nolt_store::DiskSize disk() {
    auto size = core().store().disk_size();
    EXPECT_TRUE(size.ok());
    return size.ok() ? *size : nolt_store::DiskSize{};
  }

  bool stored(std::uint64_t flow) { return stored_flow_text(uuid_text(flow, 0xc)); }

  bool stored_flow_text(const std::string& id) {
    auto ages = core().store().flow_ages();
    return std::any_of(ages->begin(), ages->end(), [&](const auto& age) { return age.id == id; });
  }

  bool file_activity_stored(std::uint64_t i) { return file_activity_text_stored(uuid_text(i, 0xd)); }

  bool file_activity_text_stored(const std::string& id) {
    auto ages = core().store().file_activity_ages();
    return std::any_of(ages->begin(), ages->end(), [&](const auto& age) { return age.id == id; });
  }

  // An empty store at the smallest limit, then `count` large flows and a
  // file activity each in one transaction, and every flow's correlation.
  void fill(std::uint64_t count) {
    ASSERT_TRUE(core().store().clear().ok());
    ASSERT_TRUE(core().set_database_limit(kMinDatabaseLimitBytes, kNow).ok());
    auto& connection = core().store().database().connection();
    ASSERT_TRUE(connection.execute_script("BEGIN").ok());
    for (std::uint64_t i = 0; i < count; ++i) {
      ASSERT_TRUE(core().store().upsert_flow(large_flow(i)).ok());
      ASSERT_TRUE(core().store().upsert_file_activity(file_activity(i)).ok());
    }
    ASSERT_TRUE(connection.execute_script("COMMIT").ok());
    ASSERT_TRUE(core().store().replace_correlations(correlations_of_every_flow()).ok());
  }
};

TEST_F(StorageLimitTest, OnePassBringsTheFilesOnDiskWithinTheLimit) {
  struct Case {
    const char* name;
    bool findings_hold_every_flow;
    bool written_by_an_older_version;  // no bound on the log, free pages left behind
  };
  const Case cases[] = {
      {"flows nothing holds", false, false},
      {"flows that findings hold", true, false},
      {"a store an older version left over its limit", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(fill(kFlows));
    domain::TrustState trust;
    trust.behaviors.push_back({"NET-PORT-001", {"/usr/bin/uploader", "Developer ID"}, kNow});
    ASSERT_TRUE(core().store().save_trust_state(trust).ok());
    if (c.findings_hold_every_flow) {
      ASSERT_TRUE(core().store().replace_findings(findings_holding_every_flow()).ok());
    }
    if (c.written_by_an_older_version) {
      // A second connection, as the older version's was: its log never
      // shrinks, and what it dropped stays in the file as free pages.
      auto writer = nolt_store::sqlite::Connection::open(dir_.database());
      ASSERT_TRUE(writer.ok());
      ASSERT_TRUE(writer
                      ->execute_script("PRAGMA journal_size_limit=-1; CREATE TABLE scratch(x); "
                                       "INSERT INTO scratch SELECT record_json FROM network_flows; DROP TABLE scratch;")
                      .ok());
    }
    const auto before = disk();
    ASSERT_GT(before.total(), kMinDatabaseLimitBytes + kAllowedOverLimit);

    PeakSampler sampler(dir_.database());
    ASSERT_TRUE(core().maintain(kNow + 1).ok());
    const std::uint64_t peak = sampler.stop();
    const auto after = disk();
    // Deletions must not pile up in the log, and compaction needs room only
    // for one copy of what is left: a nearly full disk has to run the pass.
    EXPECT_LE(peak, before.total() + after.database_file + kAllowedLogDuringPass)
        << "before " << before.total() << ", after " << after.database_file;
    EXPECT_LE(after.total(), kMinDatabaseLimitBytes + kAllowedOverLimit)
        << "database " << after.database_file << " + log " << after.log_file << ", flows "
        << core().store().flow_ages()->size() << ", used " << *core().store().used_bytes();
    EXPECT_LE(after.log_file, nolt_store::kJournalSizeLimitBytes);
    EXPECT_TRUE(stored(kFlows - 1));  // the newest flow stays
    if (c.findings_hold_every_flow) {
      // Each finding keeps its newest flow, and with it the file work the
      // flow's process did before it.
      for (std::uint64_t last = kFlowsPerFinding - 1; last < kFlows; last += kFlowsPerFinding) {
        EXPECT_TRUE(stored(last)) << last;
        EXPECT_TRUE(file_activity_stored(last)) << last;
      }
    }
    // Eviction takes flows and file activities only: the user's decisions stay.
    EXPECT_EQ(*core().store().load_trust_state(), trust);
    EXPECT_EQ(*core().store().database().connection().query_row("PRAGMA integrity_check",
                                                                [](auto& s) { return s.column_string(0); }),
              "ok");
  }
}

// A pass over the byte limit takes the oldest half of what nothing holds,
// of flows and of file activities alike, and exactly that: the rows that
// survive are named by case, as ranges of flow numbers (file activity i
// belongs to flow i's process).
TEST_F(StorageLimitTest, APassOverTheLimitKeepsExactlyTheRowsItMust) {
  constexpr std::uint64_t kStored = 1'200;  // about 8 MiB of rows: one round brings them under the budget
  struct Range {
    std::uint64_t first, end;
  };
  struct Case {
    const char* name;
    std::vector<Range> held;  // the flows one finding relates
    std::vector<Range> survivors;
  };
  const Case cases[] = {
      {"nothing held", {}, {{600, kStored}}},
      {"a finding holds the oldest 50", {{0, 50}}, {{0, 50}, {625, kStored}}},
      {"a finding of 60 holds its newest 50", {{500, 560}}, {{510, 560}, {625, kStored}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(fill(kStored));
    std::vector<domain::SecurityFinding> findings;
    if (!c.held.empty()) {
      auto& finding = findings.emplace_back();
      finding.id = "held";
      finding.rule_id = "NET-PORT-001";
      finding.detected_at_unix_ms = kNow;
      for (const auto& range : c.held) {
        for (std::uint64_t i = range.first; i < range.end; ++i) finding.related_flow_ids.push_back(large_flow(i).id);
      }
    }
    ASSERT_TRUE(core().store().replace_findings(findings).ok());

    ASSERT_TRUE(core().maintain(kNow + 1).ok());
    std::vector<std::uint64_t> expected, flows_left, files_left;
    for (const auto& range : c.survivors) {
      for (std::uint64_t i = range.first; i < range.end; ++i) expected.push_back(i);
    }
    for (std::uint64_t i = 0; i < kStored; ++i) {
      if (stored(i)) flows_left.push_back(i);
      if (file_activity_stored(i)) files_left.push_back(i);
    }
    EXPECT_EQ(flows_left, expected);
    EXPECT_EQ(files_left, expected);
    EXPECT_LE(disk().total(), kMinDatabaseLimitBytes + kAllowedOverLimit);
  }
}

// Sustained intake through the roads the window drives, at the shape of heavy
// use: 50 programs, each run a short-lived process that creates, writes and
// reads a file in /tmp and then makes ten connections, 300 connections a
// second. That fills the limit several times within one regular maintenance
// interval, so the limit has to hold between the regular passes too.
TEST_F(StorageLimitTest, ShortLivedProcessesWithFileWorkKeepTheFilesWithinTheLimit) {
  constexpr std::uint64_t kPrograms = 50;
  constexpr std::uint64_t kConnectionsPerRun = 10;
  constexpr std::uint64_t kRuns = 1'000;  // 10,000 connections, about 20 MiB of rows
  constexpr std::int64_t kRunEveryMs = 33;
  ASSERT_TRUE(core().set_database_limit(kMinDatabaseLimitBytes, kNow).ok());
  std::uint64_t flow = 0;
  std::uint64_t event = 0;
  std::uint64_t largest = 0;
  std::int64_t clock = kNow;
  for (std::uint64_t run = 0; run < kRuns; ++run) {
    clock += kRunEveryMs;
    const std::string instance = "instance-" + std::to_string(run);
    const auto pid = static_cast<std::uint32_t>(1000 + run);
    const std::string path = "/tmp/soak/files/f" + std::to_string(run % 1000) + "-" + std::to_string(run);
    for (const auto kind : {nolt::v1::FILE_EVENT_KIND_CREATED, nolt::v1::FILE_EVENT_KIND_WROTE,
                            nolt::v1::FILE_EVENT_KIND_OPENED_FOR_READ}) {
      const FileSpec spec{.event = ++event,
                          .wall_ms = clock,
                          .path = path,
                          .process_instance_id = instance,
                          .process_id = pid,
                          .kind = kind};
      ASSERT_TRUE(ingest(file_envelope(spec), clock).ok());
    }
    for (std::uint64_t c = 0; c < kConnectionsPerRun; ++c) {
      FlowSpec spec{.flow = ++flow,
                    .wall_ms = clock,
                    .address = "127.0.0.1",
                    .port = 9400,
                    .process_instance_id = instance,
                    .process_id = pid,
                    .executable_path = "/tmp/soak/bin/program-" + std::to_string(run % kPrograms)};
      ASSERT_TRUE(ingest(network_envelope(spec), clock).ok());
      spec.event = nolt::v1::FLOW_EVENT_KIND_CLOSED;
      spec.bytes_sent = 64;
      ASSERT_TRUE(ingest(network_envelope(spec), clock).ok());
    }
    ASSERT_TRUE(core().tick(clock).ok());
    largest = std::max(largest, disk().total());
  }
  EXPECT_LE(largest, kMinDatabaseLimitBytes + kAllowedOverLimit);
  EXPECT_GT(snap().storage.evicted_flows, 0u);
  EXPECT_GT(snap().storage.evicted_file_activities, 0u);
  // The newest run's connections and file work stay.
  EXPECT_TRUE(stored_flow_text(uuid_text(flow, 0xf)));
  EXPECT_TRUE(file_activity_text_stored(uuid_text(event, 0xa)));
  EXPECT_EQ(*core().store().database().connection().query_row("PRAGMA integrity_check",
                                                              [](auto& s) { return s.column_string(0); }),
            "ok");
}

// Between regular passes a tick runs one only when the files need it: rows
// past their budget get one a second after the last pass; a store within
// its limit waits for the regular interval, however full its log or file.
TEST_F(StorageLimitTest, ATickRunsAnEarlyPassOnlyWhenTheRowsPassTheirBudget) {
  struct Case {
    const char* name;
    std::uint64_t flows;
    bool early_pass;
  };
  const Case cases[] = {
      {"rows past their budget", kFlows, true},
      {"rows within their budget", 100, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(fill(c.flows));
    const std::int64_t last = *core().last_maintenance();
    ASSERT_TRUE(core().tick(last + kPressedMaintenanceIntervalMs - 1).ok());
    EXPECT_EQ(core().last_maintenance(), last) << "sooner than the pressed interval";
    ASSERT_TRUE(core().tick(last + kPressedMaintenanceIntervalMs).ok());
    EXPECT_EQ(core().last_maintenance() != last, c.early_pass);
    if (c.early_pass) {
      EXPECT_LE(disk().total(), kMinDatabaseLimitBytes + kAllowedOverLimit);
      EXPECT_TRUE(stored(c.flows - 1));
    } else {
      EXPECT_EQ(core().store().flow_ages()->size(), c.flows);
      ASSERT_TRUE(core().tick(last + kMaintenanceIntervalMs).ok());
      EXPECT_EQ(core().last_maintenance(), last + kMaintenanceIntervalMs);
    }
    ASSERT_NO_FATAL_FAILURE(reopen(*core().last_maintenance()));
  }
}

TEST_F(StorageLimitTest, AStoreWithinItsLimitKeepsEveryRowAndLeavesNoLog) {
  for (std::uint64_t i = 0; i < 200; ++i) ASSERT_TRUE(core().store().upsert_flow(large_flow(i)).ok());
  ASSERT_GT(disk().log_file, 0u);
  ASSERT_TRUE(core().maintain(kNow + 1).ok());
  EXPECT_EQ(disk().log_file, 0u);
  EXPECT_EQ(core().store().flow_ages()->size(), 200u);
  EXPECT_EQ(snap().storage.evicted_flows, 0u);
}

}  // namespace
}  // namespace nolt_core
