/*
 * Collects the programs set to start by themselves and reports them as one host inventory. A
 * property list, a systemd unit or a desktop entry is first brought into a property-list
 * dictionary with the same keys, so LaunchItemDefinition::fromDictionary alone interprets them.
 * launchItemInventory finds the user's home, builds the folder list and passes it to launchItems,
 * which adds each program's facts through the inspector. A folder that cannot be listed makes the
 * whole answer unavailable, while a file that cannot be read is counted and makes the answer
 * partial.
 */
#include "platform/inspector/launch_items.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cctype>
#include <cerrno>
#include <climits>
#include <string_view>

#include "shared/base/utf8.h"
#include "platform/inspector/bounded_file.h"
#include "platform/inspector/inventory_results.h"
#include "platform/inspector/text_fields.h"

namespace nolt_inspector {

namespace {

constexpr std::uint64_t kMaxStartInterval = 4'294'967'295ULL;
constexpr std::size_t kMaxUserRecordBytes = 64 * 1024;

// Gives nothing for a missing node, another type or text of nothing but space, so callers can
// treat a blank value like an absent key. The result is a copy and does not depend on the node's
// lifetime.
std::optional<std::string> trimmedText(plist_t node) {
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  std::uint64_t length = 0;
  const char* text = plist_get_string_ptr(node, &length);
  if (text == nullptr) return std::nullopt;
  const auto trimmed = trimSpace(std::string_view(text, static_cast<std::size_t>(length)));
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Accepts real booleans only: an integer 1 gives nothing, and the caller then picks its default.
std::optional<bool> boolean(plist_t node) {
  if (node == nullptr || plist_get_node_type(node) != PLIST_BOOLEAN) return std::nullopt;
  std::uint8_t value = 0;
  plist_get_bool_val(node, &value);
  return value != 0;
}

bool endsWith(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }

// "key=value" lines of one section ("" for any), first value per key.
struct KeyFile {
  std::vector<std::pair<std::string, std::string>> entries;
  // Skips empty values, so a bare "ExecStart=" line does not hide a later line that names a
  // command.
  std::optional<std::string> first(std::string_view key) const {
    for (const auto& [k, v] : entries)
      if (k == key && !v.empty()) return v;
    return std::nullopt;
  }
  // Returns the value of the last line with this key, even an empty one, so a later setting
  // overrides an earlier one.
  std::optional<std::string> last(std::string_view key) const {
    std::optional<std::string> out;
    for (const auto& [k, v] : entries)
      if (k == key) out = v;
    return out;
  }
};

// Keeps the entries in file order with repeated keys, which first() and last() rely on. Lines
// ahead of any header belong to no section and are taken only when `section` is empty.
KeyFile parseKeyFile(std::string_view text, std::string_view section) {
  KeyFile out;
  std::string current;
  for (const auto rawLine : splitLines(text)) {
    const auto line = trimSpace(rawLine);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      // "[Timer]" has its bracket at index 6, so 5 characters from index 1 give "Timer". Without a
      // closing bracket the rest of the line is the name.
      current =
          std::string(line.substr(1, line.find(']') == std::string_view::npos ? line.size() - 1 : line.find(']') - 1));
      continue;
    }
    if (!section.empty() && current != section) continue;
    // Splits at the first '=' only, so a value may contain more of them, as in "ExecStart=/bin/a
    // --x=1".
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    out.entries.emplace_back(std::string(trimSpace(line.substr(0, eq))), std::string(trimSpace(line.substr(eq + 1))));
  }
  return out;
}

// The program a command line starts: its first word, a unit's prefixes dropped.
std::optional<std::string> programOf(std::string_view command, bool unitPrefixes) {
  if (unitPrefixes) {
    // Several prefixes may be stacked: "-+/usr/bin/a --x" is cut to "/usr/bin/a --x", and the
    // first field is then the program.
    while (!command.empty() && std::string_view("@-:+!").find(command.front()) != std::string_view::npos) {
      command.remove_prefix(1);
    }
  }
  const auto fields = splitFields(command);
  if (fields.empty()) return std::nullopt;
  std::string_view word = fields[0];
  if (word.size() >= 2 && (word.front() == '"' || word.front() == '\'') && word.back() == word.front()) {
    word = word.substr(1, word.size() - 2);
  }
  // Text that is not UTF-8 is dropped here, before it can reach a protobuf string field through
  // the program path.
  if (word.empty() || !nolt_shared::is_valid_utf8(word)) return std::nullopt;
  return std::string(word);
}

// An absent key is not false, so an entry without the key stays enabled.
bool isFalse(const std::optional<std::string>& v) { return v && (*v == "false" || *v == "no" || *v == "0"); }

void setString(plist_t dict, const char* key, const std::string& value) {
  plist_dict_set_item(dict, key, plist_new_string(value.c_str()));
}

void setBool(plist_t dict, const char* key, bool value) { plist_dict_set_item(dict, key, plist_new_bool(value)); }

// Uses lstat because the link itself is the mark; stat would follow it and describe the target.
bool isMasked(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
  // A target longer than 63 bytes is cut short, which does no harm: it cannot equal the 9
  // characters of "/dev/null".
  char target[64] = {};
  const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
  return n > 0 && std::string_view(target, static_cast<std::size_t>(n)) == "/dev/null";
}

// A unit counts as enabled when a "*.wants" or "*.requires" folder beside it has an entry of the
// same name, such as "multi-user.target.wants/a.service". A folder that cannot be listed counts as
// no link.
bool linkedFromWants(const std::string& folder, const std::string& name) {
  const auto entries = ExecutableInspector::listDirectory(folder);
  if (!entries) return false;
  for (const auto& entry : *entries) {
    if (!endsWith(entry, ".wants") && !endsWith(entry, ".requires")) continue;
    struct stat st {};
    // With lstat a link counts even when its target is gone.
    if (::lstat((folder + "/" + entry + "/" + name).c_str(), &st) == 0) return true;
  }
  return false;
}

// Reads the home folder from the user database by the real user id, not from the environment.
std::optional<std::string> home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd record{};
  passwd* found = nullptr;
  // ERANGE means the buffer is too small for the record. It doubles from, say, 16384 to 32768 and
  // 65536, and the size check then ends the loop even if the record still does not fit; `found`
  // stays null in that case.
  while (::getpwuid_r(::getuid(), &record, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < kMaxUserRecordBytes) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') return std::nullopt;
  // The record's strings point into `buffer`, so the path must be copied out before returning.
  return std::string(found->pw_dir);
}

}  // namespace

// Turns a dictionary of any of the three sources into a definition. A null or non-dictionary node
// gives the defaults, and a key of an unexpected type is treated as absent, so one odd value does
// not lose the item.
LaunchItemDefinition LaunchItemDefinition::fromDictionary(plist_t dictionary) {
  LaunchItemDefinition d;
  if (dictionary == nullptr || plist_get_node_type(dictionary) != PLIST_DICT) return d;
  d.label = trimmedText(plist_dict_get_item(dictionary, "Label"));
  d.programPath = trimmedText(plist_dict_get_item(dictionary, "Program"));
  // "Program" wins. Only when it is missing or blank does the first argument name the program.
  if (!d.programPath) {
    plist_t args = plist_dict_get_item(dictionary, "ProgramArguments");
    if (args != nullptr && plist_get_node_type(args) == PLIST_ARRAY && plist_array_get_size(args) > 0) {
      d.programPath = trimmedText(plist_array_get_item(args, 0));
    }
  }
  if (plist_t keep = plist_dict_get_item(dictionary, "KeepAlive")) {
    if (const auto b = boolean(keep)) {
      d.keepAlive = *b;
    } else if (plist_get_node_type(keep) == PLIST_DICT) {
      // A dictionary lists conditions for keeping the program alive. They are not evaluated: any
      // condition counts as true, an empty dictionary as false.
      d.keepAlive = plist_dict_get_size(keep) > 0;
    }
  }
  if (plist_t interval = plist_dict_get_item(dictionary, "StartInterval");
      interval != nullptr && plist_get_node_type(interval) == PLIST_UINT) {
    // The library keeps integers as 64-bit patterns: a negative one reads back
    // as its two's complement.
    std::uint64_t raw = 0;
    plist_get_uint_val(interval, &raw);
    const auto value = static_cast<std::int64_t>(raw);
    // The signed view rejects zero and negatives: -5 arrives as a huge `raw` but is below 1 here.
    // Larger values are capped to fit 32 bits, so 5,000,000,000 becomes 4,294,967,295.
    if (value >= 1)
      d.startIntervalSeconds = static_cast<std::uint32_t>(std::min<std::uint64_t>(raw, kMaxStartInterval));
  }
  d.runAtLoad = boolean(plist_dict_get_item(dictionary, "RunAtLoad")).value_or(false);
  d.disabled = boolean(plist_dict_get_item(dictionary, "Disabled")).value_or(false);
  // Only the key's presence counts, which is why unitDictionary may store a plain boolean under
  // it.
  d.hasCalendarSchedule = plist_dict_get_item(dictionary, "StartCalendarInterval") != nullptr;
  return d;
}

PlistDict readPropertyList(const std::string& path, std::size_t maxBytes) {
  const auto bytes = readBoundedFile(path, maxBytes);
  // An empty file is treated like an unreadable one, so launchItems counts it.
  if (!bytes || bytes->empty()) return nullptr;
  plist_t root = nullptr;
  plist_from_memory(bytes->data(), static_cast<std::uint32_t>(bytes->size()), &root);
  PlistDict out(root);
  // A file that parses to an array or a string is no definition. Returning null makes it count as
  // unreadable instead of giving an item without any fields.
  if (!out || plist_get_node_type(out.get()) != PLIST_DICT) return nullptr;
  return out;
}

// Adds up number and unit pairs into seconds. "1h 30min" gives 1 * 3600 + 30 * 60 = 5400, and a
// number without a unit counts as seconds. Any part that does not fit the pattern voids the whole
// span, so no partial sum is returned.
std::optional<std::uint64_t> parseTimeSpan(std::string_view text) {
  struct Unit {
    std::string_view name;
    std::uint64_t seconds;
  };
  static constexpr Unit kUnits[] = {{"", 1},         {"s", 1},       {"sec", 1},       {"second", 1},    {"seconds", 1},
                                    {"m", 60},       {"min", 60},    {"minute", 60},   {"minutes", 60},  {"h", 3600},
                                    {"hr", 3600},    {"hour", 3600}, {"hours", 3600},  {"d", 86400},     {"day", 86400},
                                    {"days", 86400}, {"w", 604800},  {"week", 604800}, {"weeks", 604800}};
  std::uint64_t total = 0;
  bool any = false;
  text = trimSpace(text);
  while (!text.empty()) {
    std::uint64_t number = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    // Also refuses a minus sign and a number too large for 64 bits.
    if (ec != std::errc() || end == text.data()) return std::nullopt;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    std::size_t unitEnd = 0;
    while (unitEnd < text.size() && std::isalpha(static_cast<unsigned char>(text[unitEnd]))) ++unitEnd;
    const auto unitName = text.substr(0, unitEnd);
    text = trimSpace(text.substr(unitEnd));
    const auto unit =
        std::find_if(std::begin(kUnits), std::end(kUnits), [&](const Unit& u) { return u.name == unitName; });
    if (unit == std::end(kUnits)) return std::nullopt;
    // Dividing the room that is left keeps the check itself from overflowing, as multiplying first
    // could. No unit has zero seconds, so the division is defined.
    if (number > (UINT64_MAX - total) / unit->seconds) return std::nullopt;
    total += number * unit->seconds;
    any = true;
  }
  if (!any) return std::nullopt;
  return total;
}

// Describes a systemd unit with launch-item keys. Null means the unit file could not be read; a
// missing command or timer only leaves its keys out.
PlistDict unitDictionary(const std::string& folder, const std::string& name) {
  const std::string path = folder + "/" + name;
  PlistDict dict(plist_new_dict());
  setString(dict.get(), "Label", name);
  // Must come before the read: the link leads to /dev/null, which holds no settings, so the unit
  // would not show up as disabled.
  if (isMasked(path)) {
    setBool(dict.get(), "Disabled", true);
    return dict;
  }
  const auto text = readBoundedFile(path, kMaxLaunchFileBytes);
  if (!text) return nullptr;
  const auto unit = parseKeyFile(*text, "");
  if (const auto exec = unit.first("ExecStart")) {
    if (const auto program = programOf(*exec, true)) setString(dict.get(), "Program", *program);
  }
  setBool(dict.get(), "RunAtLoad", linkedFromWants(folder, name));
  // Any policy other than "no" counts as kept alive, "on-failure" included. Without the key the
  // item defaults to not kept alive.
  if (const auto restart = unit.last("Restart")) setBool(dict.get(), "KeepAlive", *restart != "no");
  // "backup.service" is paired with "backup.timer" in the same folder. Most units have no such
  // file, so failing to read it is not an error.
  const auto stem = name.substr(0, name.rfind('.'));
  if (const auto timer = readBoundedFile(folder + "/" + stem + ".timer", kMaxLaunchFileBytes)) {
    const auto t = parseKeyFile(*timer, "Timer");
    auto interval = t.first("OnUnitActiveSec");
    if (!interval) interval = t.first("OnUnitInactiveSec");
    if (interval) {
      // A span that does not parse leaves the interval out and keeps the rest of the item.
      if (const auto seconds = parseTimeSpan(*interval))
        plist_dict_set_item(dict.get(), "StartInterval", plist_new_uint(*seconds));
    }
    if (t.first("OnCalendar")) setBool(dict.get(), "StartCalendarInterval", true);
  }
  return dict;
}

PlistDict desktopEntryDictionary(const std::string& path) {
  const auto text = readBoundedFile(path, kMaxLaunchFileBytes);
  if (!text) return nullptr;
  const auto entry = parseKeyFile(*text, "Desktop Entry");
  PlistDict dict(plist_new_dict());
  setString(dict.get(), "Label", path.substr(path.rfind('/') + 1));
  if (const auto exec = entry.first("Exec")) {
    if (const auto program = programOf(*exec, false)) setString(dict.get(), "Program", *program);
  }
  // Being in an autostart folder is itself the request to start at login; the entry is turned off
  // through Disabled below.
  setBool(dict.get(), "RunAtLoad", true);
  // Only the exact text "true" hides the entry; an absent key does not.
  const bool hidden = entry.last("Hidden") == std::optional<std::string>("true");
  setBool(dict.get(), "Disabled", hidden || isFalse(entry.last("X-GNOME-Autostart-enabled")));
  return dict;
}

// Returns the items in folder order and by name within each folder, as listDirectory sorts them.
// `unreadable` is reset first and then counts the files that gave no dictionary.
std::optional<std::vector<nolt::v1::LaunchItem>> launchItems(ExecutableInspector& inspector,
                                                             const std::vector<LaunchFolder>& folders,
                                                             std::size_t& unreadable) {
  std::vector<nolt::v1::LaunchItem> items;
  unreadable = 0;
  for (const auto& folder : folders) {
    const auto names = ExecutableInspector::listDirectory(folder.path);
    // One folder that fails to list discards the items gathered so far, since the result could not
    // show that a whole folder is lacking. A missing folder is just empty.
    if (!names) return std::nullopt;
    const char* suffix = folder.type == LaunchFileType::propertyList  ? ".plist"
                         : folder.type == LaunchFileType::systemdUnit ? ".service"
                                                                      : ".desktop";
    for (const auto& name : *names) {
      // Other files are skipped without being counted, among them the ".timer" files, which
      // unitDictionary reads itself.
      if (!endsWith(name, suffix)) continue;
      // A path that is not UTF-8 is dropped, never repaired into another path.
      if (!nolt_shared::is_valid_utf8(name) || !nolt_shared::is_valid_utf8(folder.path)) continue;
      const std::string path = folder.path + "/" + name;
      PlistDict dict = folder.type == LaunchFileType::propertyList  ? readPropertyList(path)
                       : folder.type == LaunchFileType::systemdUnit ? unitDictionary(folder.path, name)
                                                                    : desktopEntryDictionary(path);
      if (!dict) {
        ++unreadable;
        continue;
      }
      const auto d = LaunchItemDefinition::fromDictionary(dict.get());
      nolt::v1::LaunchItem item;
      item.set_kind(folder.kind);
      item.set_identifier(path);
      if (d.label) item.set_label(*d.label);
      // The inspector caches facts by path, so several items that start the same program share the
      // work.
      if (d.programPath) *item.mutable_program() = inspector.facts(*d.programPath);
      item.set_run_at_load(d.runAtLoad);
      item.set_keep_alive(d.keepAlive);
      item.set_disabled(d.disabled);
      if (d.startIntervalSeconds) item.set_start_interval_seconds(*d.startIntervalSeconds);
      item.set_has_calendar_schedule(d.hasCalendarSchedule);
      items.push_back(std::move(item));
    }
  }
  return items;
}

// Lists the folders of both macOS and Linux. Those absent on the running system list as empty, so
// no platform check is needed. `home` must start with a slash because it is appended directly to
// the root.
std::vector<LaunchFolder> launchFolders(const std::string& fsRoot, const std::string& home) {
  // Turns "/" into "" so that paths start with "/Library" and not "//Library".
  const std::string root = fsRoot == "/" ? "" : fsRoot;
  using nolt::v1::LaunchItemKind;
  const auto user = nolt::v1::LAUNCH_ITEM_KIND_USER_AGENT;
  const auto global = nolt::v1::LAUNCH_ITEM_KIND_GLOBAL_AGENT;
  const auto daemon = nolt::v1::LAUNCH_ITEM_KIND_DAEMON;
  return {
      {root + home + "/Library/LaunchAgents", user, LaunchFileType::propertyList},
      {root + "/Library/LaunchAgents", global, LaunchFileType::propertyList},
      {root + "/Library/LaunchDaemons", daemon, LaunchFileType::propertyList},
      {root + home + "/.config/autostart", user, LaunchFileType::desktopEntry},
      {root + home + "/.config/systemd/user", user, LaunchFileType::systemdUnit},
      {root + "/etc/xdg/autostart", global, LaunchFileType::desktopEntry},
      {root + "/etc/systemd/user", global, LaunchFileType::systemdUnit},
      {root + "/etc/systemd/system", daemon, LaunchFileType::systemdUnit},
  };
}

nolt::v1::HostInventory launchItemInventory(ExecutableInspector& inspector, const std::string& fsRoot) {
  constexpr auto kKind = nolt::v1::HostInventory::kLaunchItems;
  const auto userHome = home();
  if (!userHome) return unavailableInventory(kKind, "home_directory_unknown");
  std::size_t unreadable = 0;
  auto items = launchItems(inspector, launchFolders(fsRoot, *userHome), unreadable);
  if (!items) return unavailableInventory(kKind, "directory_unreadable");
  nolt::v1::HostInventory out;
  for (auto& item : *items) *out.mutable_launch_items()->add_items() = std::move(item);
  // With no items the loop never selects the section, and the answer would not say which kind it
  // is.
  if (out.inventory_case() == nolt::v1::HostInventory::INVENTORY_NOT_SET) out.mutable_launch_items();
  if (unreadable > 0) return partialInventory(std::move(out), "launch_item_unreadable");
  return completeInventory(std::move(out));
}

}  // namespace nolt_inspector
