#pragma once

// A program's own icon: the one its desktop entry names, from the icon theme
// or the file the entry gives. Main thread.

#include <QIcon>
#include <optional>
#include <string>
#include <vector>

namespace nolt_app::ui {

// The icon of the desktop entry that starts the program; a null icon when
// there is no such entry, it names no icon, or the icon cannot be found. The
// entries are read once, on first use, and each program's icon is kept.
QIcon programIcon(const std::optional<std::string>& executablePath);

// Reads the desktop entries from these folders, resolving programs given
// without a path in programFolders, from the next programIcon on.
void useDesktopEntryFolders(std::vector<std::string> folders, std::vector<std::string> programFolders);

}  // namespace nolt_app::ui
