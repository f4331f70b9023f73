#pragma once

// Launch items: the property lists of the launch folders and, on this
// platform, systemd units and autostart desktop entries, each read into the
// dictionary a property list would give and described by the same rules.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <plist/plist.h>

#include "nolt/v1/observation.pb.h"
#include "platform/inspector/executable_inspector.h"

namespace nolt_inspector {

inline constexpr std::size_t kMaxLaunchFileBytes = 1024 * 1024;

struct PlistFree {
  void operator()(plist_t p) const { plist_free(p); }
};
using PlistDict = std::unique_ptr<void, PlistFree>;

struct LaunchItemDefinition {
  std::optional<std::string> label{};
  std::optional<std::string> programPath{};
  bool runAtLoad = false;
  bool keepAlive = false;
  bool disabled = false;
  std::optional<std::uint32_t> startIntervalSeconds{};
  bool hasCalendarSchedule = false;
  bool operator==(const LaunchItemDefinition&) const = default;

  // Never fails: a missing key or a value of the wrong type gives the default.
  static LaunchItemDefinition fromDictionary(plist_t dictionary);
};

// Reads a property list (XML or binary) of at most `maxBytes` whose top level
// is a dictionary; nothing otherwise.
PlistDict readPropertyList(const std::string& path, std::size_t maxBytes = kMaxLaunchFileBytes);

// The dictionary of a systemd unit `name` in `folder` (its timer and the
// *.wants/ and *.requires/ links beside it included), or of a desktop entry.
// Nothing when the file cannot be read.
PlistDict unitDictionary(const std::string& folder, const std::string& name);
PlistDict desktopEntryDictionary(const std::string& path);

// A systemd time span ("300", "5min", "1h 30s") in whole seconds.
std::optional<std::uint64_t> parseTimeSpan(std::string_view text);

enum class LaunchFileType { propertyList, systemdUnit, desktopEntry };

struct LaunchFolder {
  std::string path;
  nolt::v1::LaunchItemKind kind;
  LaunchFileType type;
};

// Items folder by folder, by ascending file name; nothing when a folder that
// exists cannot be listed. `unreadable` counts item files that could not be read.
std::optional<std::vector<nolt::v1::LaunchItem>> launchItems(ExecutableInspector& inspector,
                                                             const std::vector<LaunchFolder>& folders,
                                                             std::size_t& unreadable);

// The folders read for the user whose home is `home`, under `fsRoot`.
std::vector<LaunchFolder> launchFolders(const std::string& fsRoot, const std::string& home);

// The launch-item inventory of the process's real user (home from the user
// database, never from the environment), folders under `fsRoot`.
nolt::v1::HostInventory launchItemInventory(ExecutableInspector& inspector, const std::string& fsRoot = "/");

}  // namespace nolt_inspector
