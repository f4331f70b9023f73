// The store's limit as the files on disk count it: one maintenance pass
// brings a store filled past its limit back within it, whatever filled it.

#include <algorithm>
#include <limits>
#include <string>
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

  bool stored(std::uint64_t flow) {
    auto ages = core().store().flow_ages();
    const std::string id = uuid_text(flow, 0xc);
    return std::any_of(ages->begin(), ages->end(), [&](const auto& age) { return age.id == id; });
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
    ASSERT_TRUE(core().store().clear().ok());
    ASSERT_TRUE(core().set_database_limit(kMinDatabaseLimitBytes, kNow).ok());
    auto& connection = core().store().database().connection();
    ASSERT_TRUE(connection.execute_script("BEGIN").ok());
    for (std::uint64_t i = 0; i < kFlows; ++i) ASSERT_TRUE(core().store().upsert_flow(large_flow(i)).ok());
    ASSERT_TRUE(connection.execute_script("COMMIT").ok());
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
    ASSERT_GT(disk().total(), kMinDatabaseLimitBytes + kAllowedOverLimit);

    ASSERT_TRUE(core().maintain(kNow + 1).ok());
    const auto after = disk();
    EXPECT_LE(after.total(), kMinDatabaseLimitBytes + kAllowedOverLimit)
        << "database " << after.database_file << " + log " << after.log_file << ", flows "
        << core().store().flow_ages()->size() << ", used " << *core().store().used_bytes();
    EXPECT_LE(after.log_file, nolt_store::kJournalSizeLimitBytes);
    EXPECT_TRUE(stored(kFlows - 1));  // the newest flow stays
    if (c.findings_hold_every_flow) {
      // Each finding keeps its newest flow.
      for (std::uint64_t last = kFlowsPerFinding - 1; last < kFlows; last += kFlowsPerFinding) {
        EXPECT_TRUE(stored(last)) << last;
      }
    }
    EXPECT_EQ(*core().store().database().connection().query_row("PRAGMA integrity_check",
                                                                [](auto& s) { return s.column_string(0); }),
              "ok");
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
