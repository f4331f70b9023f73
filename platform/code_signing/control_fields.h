#pragma once

// What dpkg's and apt's files share: stanzas of "Name: value" lines, split
// by blank lines, in files small enough to read whole.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace nolt_platform::control {

// Returns the value of `line` when it is the field `name` (letter case
// counts), without surrounding blanks; empty for any other line.
inline std::string_view fieldValue(std::string_view line, std::string_view name) {
  if (!line.starts_with(name) || line.size() <= name.size() || line[name.size()] != ':') return {};
  auto value = line.substr(name.size() + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
    value.remove_suffix(1);
  return value;
}

// True for the line that ends a stanza.
inline bool isBlank(std::string_view line) { return line.empty() || line == "\r"; }

// Takes the first line off `text` (without its '\n').
inline std::string_view takeLine(std::string_view& text) {
  const auto end = text.find('\n');
  const auto line = text.substr(0, end);
  text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  return line;
}

// Returns the whole content of the file at `path`, or nothing when it cannot
// be read or is bigger than `maxBytes`.
inline std::optional<std::string> readWhole(const std::filesystem::path& path, std::uintmax_t maxBytes) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size > maxBytes) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace nolt_platform::control
