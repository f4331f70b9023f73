/*
 * Maps a monitoring status to its case name, title and explanation through one table, and opens
 * the desktop's settings for file access. The name, title and explanation lookups share one row
 * search, and the list of all cases is read off the same rows. Titles and explanations are stored
 * as Chinese source texts and looked up on each call, so the result follows the interface language
 * in force at that moment.
 */
#include "app/model/file_monitoring_status.h"

#include "app/model/ui_language.h"

namespace nolt_app {

namespace {

struct StatusTexts {
  FileMonitoringStatus status;
  const char* name;
  const char* title;
  const char* explanation;
};

using S = FileMonitoringStatus;

// Rows keep the enum's declaration order, because allFileMonitoringStatuses() hands them out in
// this order and promises just that.
const StatusTexts kStatusTexts[] = {
    {S::stopped, "stopped", "文件采集已关闭", "开启文件采集并启动网络采集后，Nolt 才会接收文件事件。"},
    {S::starting, "starting", "正在启动文件采集", "正在检查系统扩展的文件访问权限。"},
    {S::running, "running", "正在采集文件活动",
     "只记录当前用户的部分文件操作。以读取权限打开文件，不能证明读取或上传了文件内容。"},
    {S::notEntitled, "notEntitled", "扩展缺少文件采集权限",
     "请安装已签入 Endpoint Security 权限的 Nolt 版本。网络采集可以继续。"},
    {S::fullDiskAccessRequired, "fullDiskAccessRequired", "需要完全磁盘访问权限",
     "在“系统设置 > 隐私与安全性 > 完全磁盘访问权限”中找到“Nolt Network Filter”并打开开关。macOS 可能显示灰色的扩展图标。返回 Nolt 后会自动重试一次。"},
    {S::notPrivileged, "notPrivileged", "系统扩展权限不足", "确认 Nolt 系统扩展已获批准并由系统启动。"},
    {S::tooManyClients, "tooManyClients", "系统安全客户端已达上限", "macOS 暂时无法接受新的客户端，请稍后重试。"},
    {S::failed, "failed", "文件采集失败", "未能建立文件采集会话，请重试。网络采集可以继续。"},
    {S::unsupported, "unsupported", "等待兼容的系统扩展",
     "尚未收到文件采集能力确认。若已升级 Nolt，请确认新版扩展已获批准。"},
};

// A value without a row falls back to the first row and so reads as stopped; callers get a valid
// reference in every case.
const StatusTexts& textsOf(S status) {
  for (const auto& t : kStatusTexts)
    if (t.status == status) return t;
  return kStatusTexts[0];
}

// Neither exists on Linux; the desktop layer answers no to both, which keeps
// them from reaching a generic opener that reports success for nothing.
constexpr std::string_view kFullDiskAccessUrl =
    "x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension?Privacy_AllFiles";
constexpr std::string_view kSettingsApplication = "com.apple.systempreferences";

}  // namespace

const std::vector<FileMonitoringStatus>& allFileMonitoringStatuses() {
  // Built once on the first call; later calls return the same vector.
  static const std::vector<FileMonitoringStatus> all = [] {
    std::vector<FileMonitoringStatus> v;
    for (const auto& t : kStatusTexts) v.push_back(t.status);
    return v;
  }();
  return all;
}

std::string_view toText(FileMonitoringStatus status) { return textsOf(status).name; }
std::string title(FileMonitoringStatus status) { return localizedText(textsOf(status).title); }
std::string explanation(FileMonitoringStatus status) { return localizedText(textsOf(status).explanation); }

std::string_view toText(FileAccessGuide guide) {
  switch (guide) {
    case FileAccessGuide::idle: return "idle";
    case FileAccessGuide::checkingAfterEnable: return "checkingAfterEnable";
    case FileAccessGuide::waitingForReturn: return "waitingForReturn";
  }
  return "idle";
}

// Calling an empty std::function throws, so each member is tested before use. If openUrl is unset
// but applicationUrlFor is set, the application is still looked up and the answer is false.
bool openFullDiskAccessSettings(const DesktopWorkspace& workspace) {
  if (workspace.openUrl && workspace.openUrl(kFullDiskAccessUrl)) return true;
  if (!workspace.applicationUrlFor) return false;
  const std::string app = workspace.applicationUrlFor(kSettingsApplication);
  if (app.empty() || !workspace.openUrl) return false;
  return workspace.openUrl(app);
}

}  // namespace nolt_app
