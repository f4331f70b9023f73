/*
 * Checks lookups through a rebuild with repeated ids, a long run of appends that makes the table
 * grow, and a clear. Each expected position follows from the order in which the records were
 * pushed.
 */
#include "core/risk/host_finding_index.h"

#include <gtest/gtest.h>

#include <string>

namespace nolt_risk::host {
namespace {

using nolt_schema::host::HostFindingRecord;

HostFindingRecord record(std::string id) {
  HostFindingRecord r;
  r.finding.id = std::move(id);
  return r;
}

TEST(FindingIndex, FindsTheFirstRecordOfEachIdAcrossGrowth) {
  std::vector<HostFindingRecord> findings;
  // Each of the 1000 ids occurs three times, at i, i + 1000 and i + 2000; only the first position
  // may be returned.
  for (int i = 0; i < 3000; ++i) findings.push_back(record("R|" + std::to_string(i % 1000)));
  FindingIndex index;
  EXPECT_FALSE(index.find(findings, "R|1").has_value());  // nothing indexed yet
  index.rebuild(findings);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(index.find(findings, "R|" + std::to_string(i)), std::size_t(i));
  EXPECT_FALSE(index.find(findings, "R|1000").has_value());
  EXPECT_FALSE(index.find(findings, "").has_value());

  // Appended ids are found beside the rebuilt ones, past several growths.
  for (int i = 0; i < 5000; ++i) {
    findings.push_back(record("N|" + std::to_string(i)));
    index.add(findings, findings.size() - 1);
  }
  // The appended records start at 3000, after the repeats, which take up positions though they are
  // not indexed.
  EXPECT_EQ(index.find(findings, "N|0"), std::size_t(3000));
  EXPECT_EQ(index.find(findings, "N|4999"), std::size_t(7999));
  EXPECT_EQ(index.find(findings, "R|999"), std::size_t(999));

  index.clear();
  EXPECT_FALSE(index.find(findings, "R|0").has_value());
  // Rebuilding from no findings must leave an index that can still be searched.
  index.rebuild({});
  EXPECT_FALSE(index.find(findings, "R|0").has_value());
}

}  // namespace
}  // namespace nolt_risk::host
