/*
 * Turns published state into the texts and numbers the overview shows, without keeping any state
 * of its own. The notices collect their parts in a fixed order, look each up in the interface
 * language and join them with that language's separators; an empty optional means there is nothing
 * to show. The row count and the link test work as a pair: the first result is the second's
 * `shown`.
 */
#include "app/ui/traffic/overview_derivations.h"

#include <algorithm>

#include "app/model/ui_language.h"

namespace nolt_app::ui {

namespace {
// The interface language's list separators.
std::string joined(const std::vector<std::string>& parts, const char* chinese, const char* english) {
  const std::string separator = currentUILanguage() == UILanguage::english ? english : chinese;
  std::string text;
  // The separator goes in front of a part, and only once there is text before it, so none trails
  // at the end.
  for (const std::string& part : parts) text += (text.empty() ? "" : separator) + part;
  return text;
}
}  // namespace

std::uint64_t connectionTotal(std::size_t publishedFlows, const std::optional<StorageStatus>& storage) {
  // The explicit type is needed because the two counts may differ in type and std::max deduces
  // just one. Without a storage status the published count wins against 0.
  return std::max<std::uint64_t>(publishedFlows, storage ? storage->flowCount : 0);
}

std::string ruleCountText(const std::vector<DetectionRule>& rules) {
  if (rules.empty()) return "\xE2\x80\x94";
  const auto active = std::count_if(rules.begin(), rules.end(), [](const DetectionRule& r) {
    return std::holds_alternative<DetectionRule::Active>(r.state);
  });
  return std::to_string(active) + "/" + std::to_string(rules.size());
}

std::string ruleStatusText(const std::vector<DetectionRule>& rules) {
  if (rules.empty()) return localizedText("规则不可用");
  std::int64_t skipped = 0, disabled = 0;
  for (const DetectionRule& r : rules) {
    // Each test adds 0 or 1. A rule holds one state at a time, so it is never counted as both
    // skipped and disabled.
    skipped += std::holds_alternative<DetectionRule::Skipped>(r.state);
    disabled += std::holds_alternative<DetectionRule::Disabled>(r.state);
  }
  std::vector<std::string> parts;
  if (skipped > 0) parts.push_back(fillPlaceholders(localizedText("%@ 条缺数据跳过"), {skipped}));
  if (disabled > 0) parts.push_back(fillPlaceholders(localizedText("%@ 条已停用"), {disabled}));
  if (parts.empty()) return localizedText("全部运行中");
  return joined(parts, "，", ", ");
}

std::optional<std::string> localDataNotice(const LocalDataFacts& facts) {
  std::vector<std::string> parts;
  if (facts.storageLimitError) parts.push_back(localizedText("数据库上限设置失败"));
  // A negative limit becomes 0 before the cast; cast directly, -1 would turn into a huge unsigned
  // limit that no database exceeds. A limit of 50 gives 52,428,800 bytes.
  const auto limitBytes =
      static_cast<std::uint64_t>(std::max<std::int64_t>(facts.storageLimitMB, 0)) * kBytesPerMegabyte;
  if (facts.storage && facts.storage->databaseBytes > limitBytes) parts.push_back(localizedText("数据库超过上限"));
  const IngestDiagnostics& d = facts.diagnostics;
  if (d.rejectedObservations != 0 || d.rejectedInventoryItems != 0 || d.unreadableStoredRecords != 0)
    parts.push_back(localizedText("本次运行丢弃了格式异常的数据"));
  if (d.heldWhileDiskFull != 0)
    parts.push_back(
        fillPlaceholders(localizedText("磁盘已满：%@ 条记录等待保存，空间恢复后自动写入"), {d.heldWhileDiskFull}));
  if (d.notKeptWhileDiskFull != 0)
    parts.push_back(fillPlaceholders(localizedText("磁盘已满时有 %@ 条记录未能保存"), {d.notKeptWhileDiskFull}));
  // This counter is signed, so the test is for at least 1 rather than for anything but 0.
  if (facts.droppedFlowEvents >= 1)
    parts.push_back(fillPlaceholders(localizedText("App 繁忙时丢弃了 %@ 条连接事件，连接列表可能不完整"),
                                     {facts.droppedFlowEvents}));
  if (parts.empty()) return std::nullopt;
  return joined(parts, "；", "; ") + (currentUILanguage() == UILanguage::english ? "." : "。");
}

std::optional<std::string> missingDataNotice(const std::vector<std::string>& missing) {
  if (missing.empty()) return std::nullopt;
  return fillPlaceholders(localizedText("暂缺的数据：%@。依赖这些数据的规则被跳过，不能视为没有风险。"),
                          {joined(missing, "、", ", ")});
}

std::size_t recentRiskRowCount(std::size_t published, std::size_t fitting) {
  const std::size_t most = std::min(published, kOverviewRiskRows);
  const std::size_t fewest = std::min(most, kOverviewShortestRiskRows);
  // `fewest` is taken from `most`, so the bounds are never reversed, which std::clamp requires.
  // With 3 published both are 3 and `fitting` has no say; with 40 they are 4 and 15, so 9 fitting
  // rows stay 9.
  return std::clamp(fitting, fewest, most);
}

bool showsAllFindingsLink(std::size_t shown, std::size_t published) { return shown < published; }

OverviewEmptyState noRisksState(const std::optional<std::string>& coreFailure, const MonitoringStatus& status) {
  // The failure is tested first, so a status that still says running cannot produce the reassuring
  // shield.
  if (coreFailure) return {NoltIcon::minusCircle, localizedText("未在检测"), *coreFailure};
  if (status.kind() == MonitoringStatus::Kind::running)
    return {NoltIcon::shieldCheck, localizedText("暂无风险"), localizedText("真实连接进入后会自动分析。")};
  return {NoltIcon::minusCircle, localizedText("未在检测"),
          fillPlaceholders(localizedText("%@，开始采集后才会分析连接。"), {status.title()})};
}

}  // namespace nolt_app::ui
