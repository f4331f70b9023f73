/*
 * Resolves a program's path to an icon through a process-wide cache: first the icons already
 * found, then the desktop entries, whose icon value is loaded from a file or from the theme. Null
 * results are kept as well, so a program without an icon is not searched for again. Naming other
 * folders drops both the entries and the icons, as either could stem from the old folders.
 */
#include "app/ui/design/program_icon.h"

#include <QFileInfo>
#include <memory>
#include <unordered_map>

#include "platform/applications/desktop_entries.h"

namespace nolt_app::ui {

namespace {

struct ProgramIcons {
  std::optional<std::vector<std::string>> folders, programFolders;
  std::unique_ptr<nolt_platform::DesktopEntryIcons> entries;
  std::unordered_map<std::string, QIcon> icons;
};

ProgramIcons& programIcons() {
  static ProgramIcons icons;
  return icons;
}

// An Icon= value: an absolute file, or a theme name (some entries add the
// file's extension to the name).
QIcon loadIcon(const std::string& value) {
  const QString name = QString::fromStdString(value);
  if (name.startsWith('/')) return QFileInfo(name).isFile() ? QIcon(name) : QIcon();
  if (name.contains('/')) return {};
  QString theme = name;
  // All three extensions are four characters long, hence chop(4). The tests run in turn on the
  // shortened name, so "a.svg.png" ends as "a".
  for (const char* extension : {".png", ".svg", ".xpm"})
    if (theme.endsWith(extension)) theme.chop(4);
  return QIcon::fromTheme(theme);
}

}  // namespace

QIcon programIcon(const std::optional<std::string>& executablePath) {
  if (!executablePath || executablePath->empty()) return {};
  ProgramIcons& cache = programIcons();
  if (const auto found = cache.icons.find(*executablePath); found != cache.icons.end()) return found->second;
  if (!cache.entries)
    cache.entries = std::make_unique<nolt_platform::DesktopEntryIcons>(
        cache.folders.value_or(nolt_platform::desktopEntryFolders()),
        cache.programFolders.value_or(nolt_platform::defaultProgramFolders()));
  const auto value = cache.entries->iconFor(*executablePath);
  QIcon icon = value ? loadIcon(*value) : QIcon();
  // QIcon accepts a file name without decoding the file, so only asking for a pixmap shows whether
  // it can be drawn.
  if (!icon.isNull() && icon.pixmap(16).isNull()) icon = QIcon();  // a file that is no image
  return cache.icons.emplace(*executablePath, std::move(icon)).first->second;
}

void useDesktopEntryFolders(std::vector<std::string> folders, std::vector<std::string> programFolders) {
  ProgramIcons& cache = programIcons();
  cache.folders = std::move(folders);
  cache.programFolders = std::move(programFolders);
  cache.entries.reset();
  cache.icons.clear();
}

}  // namespace nolt_app::ui
