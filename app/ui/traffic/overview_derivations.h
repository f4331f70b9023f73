#pragma once

// What the overview derives from the view model's published state: the
// figures of its cards, the local-data and missing-data notices, how many
// recent risks its panel shows and its empty states. Free functions over
// plain values, without widgets; texts are looked up in the interface
// language.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/model/monitoring_status.h"
#include "app/model/nolt_icon.h"
#include "app/model/security_finding.h"
#include "app/model/storage_status.h"

namespace nolt_app::ui {

inline constexpr std::size_t kOverviewRiskRows = 15;
inline constexpr std::size_t kOverviewShortestRiskRows = 4;
inline constexpr std::size_t kOverviewFlowRows = 5;
inline constexpr std::uint64_t kBytesPerMegabyte = 1'048'576;

// The larger of the published flows and the store's flow count.
std::uint64_t connectionTotal(std::size_t publishedFlows, const std::optional<StorageStatus>& storage);
// "—" without rules, else active "/" all in plain digits.
std::string ruleCountText(const std::vector<DetectionRule>& rules);
// The looked-up skipped and turned-off counts, "全部运行中", or "规则不可用".
std::string ruleStatusText(const std::vector<DetectionRule>& rules);

struct LocalDataFacts {
  bool storageLimitError = false;
  std::optional<StorageStatus> storage;
  std::int64_t storageLimitMB = 0;
  IngestDiagnostics diagnostics;
  std::int64_t droppedFlowEvents = 0;
};
// The looked-up notice of lost or refused local data; none when all is well.
std::optional<std::string> localDataNotice(const LocalDataFacts& facts);
// The looked-up "暂缺的数据：…" for the missing names; none without any.
std::optional<std::string> missingDataNotice(const std::vector<std::string>& missing);

// How many of the published findings the recent-risks panel lists when
// `fitting` rows fit in its height: as many as fit, at most 15 and at least
// the first four (all of them when fewer).
std::size_t recentRiskRowCount(std::size_t published, std::size_t fitting);
// Whether the panel ends with "查看全部 %@ 条风险" under `shown` rows.
bool showsAllFindingsLink(std::size_t shown, std::size_t published);

struct OverviewEmptyState {
  NoltIcon icon;
  std::string title;   // looked up
  std::string detail;  // looked up, or the failure text unchanged
  friend bool operator==(const OverviewEmptyState&, const OverviewEmptyState&) = default;
};
// The recent-risks panel without findings.
OverviewEmptyState noRisksState(const std::optional<std::string>& coreFailure, const MonitoringStatus& status);

}  // namespace nolt_app::ui
