#include "app/ui/traffic/file_activity_derivations.h"

#include "app/model/ui_language.h"

namespace nolt_app::ui {

std::string fileStatusTitle(FileMonitoringStatus status, bool switchOn) {
  if (status == FileMonitoringStatus::stopped && switchOn) return localizedText("文件采集已暂停");
  return title(status);
}

bool offersDirectRetry(FileMonitoringStatus status) {
  using S = FileMonitoringStatus;
  return status == S::notEntitled || status == S::notPrivileged || status == S::tooManyClients ||
         status == S::failed || status == S::unsupported;
}

std::optional<std::string> droppedFileEventsText(std::int64_t dropped) {
  if (dropped <= 0) return std::nullopt;
  return fillPlaceholders(localizedText("当前会话的缓冲区已丢弃 %@ 条文件事件，记录不完整。"), {dropped});
}

std::string emptyFileListTitle(FileMonitoringStatus status) {
  return localizedText(status == FileMonitoringStatus::running ? "等待文件活动" : "本机没有文件记录");
}

GuideStep guideAfterSwitch(bool on, bool isMonitoring) {
  return {on && isMonitoring ? FileAccessGuide::checkingAfterEnable : FileAccessGuide::idle, false, false};
}

GuideStep guideAfterStatus(FileAccessGuide guide, FileMonitoringStatus status) {
  using G = FileAccessGuide;
  switch (status) {
    case FileMonitoringStatus::fullDiskAccessRequired:
      if (guide == G::checkingAfterEnable) return {G::waitingForReturn, true, false};
      return {guide, false, false};
    case FileMonitoringStatus::starting:
      return {guide == G::checkingAfterEnable ? guide : G::idle, false, false};
    default: return {G::idle, false, false};
  }
}

GuideStep guideOnReturn(FileAccessGuide guide, FileMonitoringStatus status) {
  if (guide != FileAccessGuide::waitingForReturn) return {guide, false, false};
  return {FileAccessGuide::idle, false, status == FileMonitoringStatus::fullDiskAccessRequired};
}

bool guidedRetrySends(bool switchOn, bool isMonitoring) { return switchOn && isMonitoring; }

}  // namespace nolt_app::ui
