/*
 * Derives display texts, icons and detail rows from file monitoring state and recorded activities,
 * and steps the full disk access guide. The guide functions store nothing: each returns the next
 * stage with two flags, computed from its arguments alone. A guide runs from checkingAfterEnable
 * through waitingForReturn back to idle.
 */
#include "app/ui/traffic/file_activity_derivations.h"

#include "app/model/ui_language.h"
#include "app/ui/design/formatting.h"

namespace nolt_app::ui {

std::string fileStatusTitle(FileMonitoringStatus status, bool switchOn) {
  if (status == FileMonitoringStatus::stopped && switchOn) return localizedText("文件采集已暂停");
  return title(status);
}

bool offersDirectRetry(FileMonitoringStatus status) {
  using S = FileMonitoringStatus;
  return status == S::notEntitled || status == S::notPrivileged || status == S::tooManyClients || status == S::failed ||
         status == S::unsupported;
}

std::optional<std::string> droppedFileEventsText(std::int64_t dropped) {
  // Zero and negative counts yield no text at all, rather than a notice about 0 events.
  if (dropped <= 0) return std::nullopt;
  return fillPlaceholders(localizedText("当前会话的缓冲区已丢弃 %@ 条文件事件，记录不完整。"), {dropped});
}

std::string emptyFileListTitle(FileMonitoringStatus status) {
  return localizedText(status == FileMonitoringStatus::running ? "等待文件活动" : "本机没有文件记录");
}

NoltIcon fileOperationIcon(FileOperation operation) {
  switch (operation) {
    case FileOperation::openedForRead: return NoltIcon::fileSearch;
    case FileOperation::openedForWrite:
    case FileOperation::created:
    case FileOperation::wrote:
    case FileOperation::modified: return NoltIcon::checklist;
    case FileOperation::renamed: return NoltIcon::link;
    case FileOperation::executed: return NoltIcon::app;
  }
  return NoltIcon::checklist;
}

std::string_view programNameOf(std::string_view executablePath) {
  const auto slash = executablePath.rfind('/');
  // "/usr/bin/git" gives "git", and a path ending in a slash gives an empty view. The result
  // points into the argument's characters, so they must outlive it.
  return slash == std::string_view::npos ? executablePath : executablePath.substr(slash + 1);
}

std::string fileEventTimeText(Timestamp timestamp) {
  return formattedDate(timestamp, DateStyle::abbreviated, TimeStyle::standard);
}

std::vector<FileDetailRow> fileDetailRows(const FileActivity& a) {
  std::vector<FileDetailRow> rows{
      {localizedText("进程实例"), std::to_string(a.processID) + ":" + std::to_string(a.processVersion), true},
      {localizedText("可执行文件路径"), a.executablePath, true},
      {localizedText("文件路径"), a.path, true},
  };
  // Presence decides, not value: a recorded size of 0 still gets its row.
  if (a.destinationPath) rows.push_back({localizedText("重命名至"), *a.destinationPath, true});
  if (a.fileSize) rows.push_back({localizedText("文件大小"), byteCountText(*a.fileSize).toStdString(), false});
  return rows;
}

GuideStep guideAfterSwitch(bool on, bool isMonitoring) {
  return {on && isMonitoring ? FileAccessGuide::checkingAfterEnable : FileAccessGuide::idle, false, false};
}

GuideStep guideAfterStatus(FileAccessGuide guide, FileMonitoringStatus status) {
  using G = FileAccessGuide;
  switch (status) {
    case FileMonitoringStatus::fullDiskAccessRequired:
      // Only a check begun by switching on raises the first flag. If the same status arrives
      // again, the stage is already waitingForReturn and comes back with both flags false.
      if (guide == G::checkingAfterEnable) return {G::waitingForReturn, true, false};
      return {guide, false, false};
    // Starting keeps a pending check alive, but drops waitingForReturn to idle.
    case FileMonitoringStatus::starting: return {guide == G::checkingAfterEnable ? guide : G::idle, false, false};
    default: return {G::idle, false, false};
  }
}

GuideStep guideOnReturn(FileAccessGuide guide, FileMonitoringStatus status) {
  if (guide != FileAccessGuide::waitingForReturn) return {guide, false, false};
  // The wait ends on the first return whatever the status; the second flag is set only if access
  // is still required.
  return {FileAccessGuide::idle, false, status == FileMonitoringStatus::fullDiskAccessRequired};
}

bool guidedRetrySends(bool switchOn, bool isMonitoring) { return switchOn && isMonitoring; }

}  // namespace nolt_app::ui
