/*
 * Builds a map from a program's real path to the icon its desktop entry names. The constructor
 * walks the given folders in order, and each file passes through readEntry, parseDesktopEntry and
 * resolvedProgram before it may add a pair. An entry that fails a step is skipped and the walk
 * goes on. The map's keys and the paths asked of iconFor both go through realOrOwnPath or
 * realProgram, which is what lets a link and its target meet at one key. The map is filled only
 * during construction, so files changed later are not noticed.
 */
#include "platform/applications/desktop_entries.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "shared/base/utf8.h"

namespace nolt_platform {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxEntryBytes = 64 * 1024;
// Counts names ending in ".desktop" under one given folder, its sub-folders included, whether or
// not they parse.
constexpr std::size_t kMaxEntriesPerFolder = 4096;
constexpr std::size_t kMaxIconBytes = 4096;

// Compares fixed ASCII blanks, so the locale plays no part and no byte of a multi-byte UTF-8
// character matches.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// The result is a view into the caller's text and lives no longer than that text.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

// The program of an Exec= line: its first field, which quotes may hold
// together across blanks.
std::string_view firstField(std::string_view line) {
  line = trimmed(line);
  if (!line.empty() && (line.front() == '"' || line.front() == '\'')) {
    // The search starts after the opening quote and wants the same kind of quote. For "/opt/My
    // App/run" --x the close is at index 16, and the 15 characters between are the program.
    // Without a closing quote the field ends at the first blank.
    const std::size_t close = line.find(line.front(), 1);
    if (close != std::string_view::npos) return line.substr(1, close - 1);
  }
  std::size_t end = 0;
  while (end < line.size() && !isSpace(line[end])) ++end;
  return line.substr(0, end);
}

std::optional<std::string> readEntry(const fs::path& path) {
  std::error_code error;
  // The size check spares reading large files; a failed size query sets error and also ends here.
  if (!fs::is_regular_file(path, error) || fs::file_size(path, error) > kMaxEntryBytes || error) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // One byte more than the limit is asked for, so a file that grew after the size check shows
  // itself by filling the buffer.
  std::string text(kMaxEntryBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  const auto got = static_cast<std::size_t>(in.gcount());
  if (got > kMaxEntryBytes) return std::nullopt;
  text.resize(got);
  return text;
}

// The real path of a program; nothing when it names no regular file.
std::optional<std::string> realProgram(const std::string& program) {
  std::error_code error;
  const fs::path real = fs::canonical(program, error);
  if (error || !fs::is_regular_file(real, error)) return std::nullopt;
  return real.string();
}

// An absolute path that names no file now still names the program a process
// was seen running from (since replaced or removed): it keeps its own path.
std::string realOrOwnPath(const std::string& absolutePath) {
  // Used for stored programs and for lookups alike, so a missing file gives the same key both
  // times: /opt/gone/../gone/run becomes /opt/gone/run.
  return realProgram(absolutePath).value_or(fs::path(absolutePath).lexically_normal().string());
}

std::optional<std::string> resolvedProgram(const std::string& program, const std::vector<std::string>& programFolders) {
  if (program.starts_with('/')) return realOrOwnPath(program);
  // A relative path with a slash, such as bin/tool, has no folder here to start from.
  if (program.find('/') != std::string::npos) return std::nullopt;
  // The first folder holding a regular file of that name wins, and its links are followed.
  for (const auto& folder : programFolders)
    if (auto real = realProgram(folder + "/" + program)) return real;
  return std::nullopt;
}

std::string envOr(const char* name, std::string fallback) {
  const char* value = std::getenv(name);
  // A variable set to nothing counts as unset.
  return value && *value ? std::string(value) : std::move(fallback);
}

}  // namespace

std::optional<DesktopEntry> parseDesktopEntry(std::string_view text, std::string_view fileName) {
  if (!fileName.ends_with(".desktop")) return std::nullopt;
  bool inEntry = false;
  // The first Exec= line is kept even when its value is empty, and later ones are ignored.
  std::optional<std::string_view> exec;
  DesktopEntry entry;
  std::size_t start = 0;
  while (start <= text.size()) {
    // Without a further newline the end is the text's size. For "a\nb" the lines end at 1 and 3,
    // then start becomes 4 and the loop stops.
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = trimmed(text.substr(start, end - start));
    start = end + 1;
    if (line.starts_with('[')) {
      // Any other group header switches reading off, so an action's own Exec= and Icon= do not
      // count.
      inEntry = line == "[Desktop Entry]";
      continue;
    }
    if (!inEntry) continue;
    if (line.starts_with("Exec=") && !exec) exec = line.substr(5);
    if (line.starts_with("Icon=") && !entry.icon) {
      const std::string_view icon = trimmed(line.substr(5));
      // An unfit icon leaves the field unset, so a later Icon= line can still fill it.
      if (!icon.empty() && icon.size() <= kMaxIconBytes && nolt_shared::is_valid_utf8(icon))
        entry.icon = std::string(icon);
    }
    if (line == "Hidden=true") entry.hidden = true;
  }
  if (!exec) return std::nullopt;
  const std::string_view program = firstField(*exec);
  if (program.empty() || !nolt_shared::is_valid_utf8(program)) return std::nullopt;
  entry.program = std::string(program);
  // The 8 is the length of ".desktop", which the first check has made sure is there.
  entry.desktopId = std::string(fileName.substr(0, fileName.size() - 8));
  return entry;
}

std::vector<std::string> desktopEntryFolders() {
  std::vector<std::string> folders;
  const char* home = std::getenv("HOME");
  // Without HOME the fallback is empty and fails the absolute-path test below, so no user folder
  // is listed.
  const std::string dataHome = envOr("XDG_DATA_HOME", home && *home ? std::string(home) + "/.local/share" : "");
  if (dataHome.starts_with('/')) folders.push_back(dataHome + "/applications");
  const std::string dataDirs = envOr("XDG_DATA_DIRS", "/usr/local/share:/usr/share");
  std::size_t start = 0;
  while (start <= dataDirs.size()) {
    const std::size_t end = std::min(dataDirs.find(':', start), dataDirs.size());
    const std::string dir = dataDirs.substr(start, end - start);
    // Empty and relative parts are dropped: "/a::b" gives only /a/applications.
    if (dir.starts_with('/')) folders.push_back(dir + "/applications");
    start = end + 1;
  }
  return folders;
}

std::vector<std::string> defaultProgramFolders() { return {"/usr/local/bin", "/usr/bin", "/bin"}; }

DesktopEntryIcons::DesktopEntryIcons(const std::vector<std::string>& folders,
                                     const std::vector<std::string>& programFolders) {
  std::set<std::string> seenIds;
  for (const auto& folder : folders) {
    std::error_code error;
    // A folder that cannot be opened sets error, so the loop is passed over and the next folder is
    // tried.
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error);
    std::size_t read = 0;
    for (; !error && it != fs::recursive_directory_iterator() && read < kMaxEntriesPerFolder; it.increment(error)) {
      // Must come before the iterator advances: it stops the descent below the first level.
      if (it.depth() >= 1) it.disable_recursion_pending();
      const fs::path& path = it->path();
      const std::string name = path.filename().string();
      if (!name.ends_with(".desktop")) continue;
      ++read;
      // A sub-folder's entries have ids with a dash for the slash (kde4/a.desktop is kde4-a).
      const std::string id = it.depth() == 0 ? name : path.parent_path().filename().string() + "-" + name;
      // The id is claimed before the file is read, so even a hidden, iconless or unreadable entry
      // blocks later ones of the same id.
      if (!seenIds.insert(id).second) continue;
      const auto text = readEntry(path);
      if (!text) continue;
      const auto entry = parseDesktopEntry(*text, id);
      if (!entry || entry->hidden || !entry->icon) continue;
      // emplace leaves an existing key alone, which keeps the icon of the entry met first.
      if (const auto program = resolvedProgram(entry->program, programFolders)) icons_.emplace(*program, *entry->icon);
    }
  }
}

std::optional<std::string> DesktopEntryIcons::iconFor(const std::string& executablePath) const {
  // With no icons there is no need to touch the file system.
  if (icons_.empty() || !executablePath.starts_with('/')) return std::nullopt;
  const auto found = icons_.find(realOrOwnPath(executablePath));
  if (found == icons_.end()) return std::nullopt;
  return found->second;
}

}  // namespace nolt_platform
