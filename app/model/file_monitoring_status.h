#pragma once

// The state of the network filter's file-event client as the application
// shows it, and the small state the file activity screen keeps while it
// guides the user to grant file access.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/model/value_hash.h"

namespace nolt_app {

enum class FileMonitoringStatus {
  stopped,
  starting,
  running,
  notEntitled,
  fullDiskAccessRequired,
  notPrivileged,
  tooManyClients,
  failed,
  unsupported
};

// All cases in declaration order.
const std::vector<FileMonitoringStatus>& allFileMonitoringStatuses();
std::string_view toText(FileMonitoringStatus status);
inline std::size_t hashValue(FileMonitoringStatus s) { return hashValue(toText(s)); }

// The looked-up title and explanation.
std::string title(FileMonitoringStatus status);
std::string explanation(FileMonitoringStatus status);

enum class FileAccessGuide { idle, checkingAfterEnable, waitingForReturn };

std::string_view toText(FileAccessGuide guide);
inline std::size_t hashValue(FileAccessGuide g) { return hashValue(toText(g)); }

// What the guide asks of the desktop: open a URL, find an application by its
// identifier (empty when none) and open it. Each open answers whether
// something opened.
struct DesktopWorkspace {
  std::function<bool(std::string_view url)> openUrl;
  std::function<std::string(std::string_view bundleIdentifier)> applicationUrlFor;
};

// Opens the settings list where file access is granted; returns whether
// something was opened. Falls back to the settings application's start page.
bool openFullDiskAccessSettings(const DesktopWorkspace& workspace);

}  // namespace nolt_app
