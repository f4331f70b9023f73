#pragma once

// Desktop entries (freedesktop .desktop files): the program each one starts
// and the icon it names. The host inventory lists installed applications
// from them; the window shows a program with its entry's icon.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace nolt_platform {

struct DesktopEntry {
  std::string program;              // the Exec= program as written, unquoted
  std::string desktopId;            // the file name without ".desktop"
  std::optional<std::string> icon;  // the Icon= value: an absolute file or a theme icon name
  bool hidden = false;              // Hidden=true: the entry is deleted, and hides others of its id
};

// The [Desktop Entry] group of one file; nothing without an Exec= program in
// UTF-8 or for a name not ending in ".desktop". An icon not in UTF-8 is left out.
std::optional<DesktopEntry> parseDesktopEntry(std::string_view text, std::string_view fileName);

// The folders that hold desktop entries, most preferred first: the
// applications folder of $XDG_DATA_HOME (else ~/.local/share), then of each
// of $XDG_DATA_DIRS (else /usr/local/share and /usr/share).
std::vector<std::string> desktopEntryFolders();

// Folders searched for an Exec= program given without a path.
std::vector<std::string> defaultProgramFolders();

// The icon of the desktop entry that starts each program, read once from the
// given folders (and one level of sub-folders). An entry earlier in the
// folder order hides later ones of the same id; of two entries starting the
// same program, the earlier one counts. Programs compare by their real path,
// so an entry that starts /usr/bin/firefox names the icon of the file that
// link points to.
class DesktopEntryIcons {
 public:
  explicit DesktopEntryIcons(const std::vector<std::string>& folders,
                             const std::vector<std::string>& programFolders = defaultProgramFolders());
  std::optional<std::string> iconFor(const std::string& executablePath) const;
  std::size_t size() const { return icons_.size(); }

 private:
  std::unordered_map<std::string, std::string> icons_;  // real program path → icon
};

}  // namespace nolt_platform
