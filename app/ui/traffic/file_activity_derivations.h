#pragma once

// What the file-activity section derives: the status section's title and
// controls, the empty state, the rows and the access guide's transitions.
// Free functions over plain values, without widgets.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/model/file_activity.h"
#include "app/model/file_monitoring_status.h"
#include "app/model/nolt_icon.h"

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

// The icon of an event's row.
NoltIcon fileOperationIcon(FileOperation operation);
// The program's name on the row: the last component of its path.
std::string_view programNameOf(std::string_view executablePath);
// The row's time: abbreviated date and standard time in the interface language.
std::string fileEventTimeText(Timestamp timestamp);

// One line of an expanded row; the key is looked up, the value shown whole.
struct FileDetailRow {
  std::string key;
  std::string value;
  bool monospaced = true;
  friend bool operator==(const FileDetailRow&, const FileDetailRow&) = default;
};
// The lines of an expanded row, in order: process instance, program, path,
// the rename's target and the size where the event has them.
std::vector<FileDetailRow> fileDetailRows(const FileActivity& activity);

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
