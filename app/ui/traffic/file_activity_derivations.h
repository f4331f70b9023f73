#pragma once

// What the file-activity section derives: the status section's title and
// controls, the empty state and the access guide's transitions. Free
// functions over plain values, without widgets.

#include <optional>
#include <string>

#include "app/model/file_monitoring_status.h"

namespace nolt_app::ui {

// The looked-up section title: "文件采集已暂停" for stopped with the switch
// on, else the status's own title.
std::string fileStatusTitle(FileMonitoringStatus status, bool switchOn);
// Whether the switch row offers its retry: the failures the user can only retry.
bool offersDirectRetry(FileMonitoringStatus status);
// The looked-up "当前会话的缓冲区已丢弃 %@ 条文件事件，记录不完整。"; none for 0 or less.
std::optional<std::string> droppedFileEventsText(std::int64_t dropped);
// The empty list's looked-up title.
std::string emptyFileListTitle(FileMonitoringStatus status);

// One move of the access guide: where it goes, and whether the settings are
// to be opened (which sends it to idle when they cannot be) or file
// monitoring retried.
struct GuideStep {
  FileAccessGuide guide = FileAccessGuide::idle;
  bool openSettings = false;
  bool guidedRetry = false;
  friend bool operator==(const GuideStep&, const GuideStep&) = default;
};
GuideStep guideAfterSwitch(bool on, bool isMonitoring);
GuideStep guideAfterStatus(FileAccessGuide guide, FileMonitoringStatus status);
GuideStep guideOnReturn(FileAccessGuide guide, FileMonitoringStatus status);
// Whether the guided retry reaches the extension.
bool guidedRetrySends(bool switchOn, bool isMonitoring);

}  // namespace nolt_app::ui
