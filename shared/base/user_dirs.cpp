/*
 * Reads user-dirs text line by line and turns each matching assignment into a name and an optional
 * folder. parse_user_dirs picks the lines and splits them at the first equals sign, while
 * folder_of judges the value alone. A line with an unusable value still yields an entry, without a
 * path.
 */
#include "shared/base/user_dirs.h"

namespace nolt_shared {
namespace {

constexpr std::string_view kHomeVariable = "$HOME";

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::optional<std::string> folder_of(std::string_view value, std::string_view home) {
  // The size test comes first because a lone quote would match as both front and back, and size()
  // - 2 would then wrap.
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
  value = value.substr(1, value.size() - 2);
  // The format allows no escapes but these; a value using others is not read.
  if (value.find_first_of("\\\"`") != std::string_view::npos) return std::nullopt;
  std::string path;
  // The character after the variable must end its name: "$HOMEX/docs" has an X there, does not
  // start with a slash either, and so gives nullopt.
  if (value.starts_with(kHomeVariable) &&
      (value.size() == kHomeVariable.size() || value[kHomeVariable.size()] == '/')) {
    path = std::string(home) + std::string(value.substr(kHomeVariable.size()));
  } else if (value.starts_with('/')) {
    path = std::string(value);
  } else {
    return std::nullopt;
  }
  if (path.find('\0') != std::string::npos) return std::nullopt;
  return path;
}

}  // namespace

std::vector<UserDir> parse_user_dirs(std::string_view text, std::string_view home) {
  std::vector<UserDir> dirs;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = trimmed(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (!line.starts_with("XDG_")) continue;
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view name = trimmed(line.substr(0, equals));
    if (!name.ends_with("_DIR")) continue;
    // Repeated names are kept as separate entries, in order.
    dirs.push_back({std::string(name), folder_of(trimmed(line.substr(equals + 1)), home)});
  }
  return dirs;
}

}  // namespace nolt_shared
