/*
 * Builds the Device record for this computer. makeCurrentDevice() reads the start of an os-release
 * file and parseOsRelease() takes the name and version from it. If that gives no name, the kernel
 * release goes through versionFromRelease() instead. Each step has a fallback, so a record comes
 * back even when no file can be read.
 */
#include "app/viewmodel/device_info.h"

#include <sys/utsname.h>

#include <QString>
#include <QSysInfo>

#include <array>
#include <charconv>
#include <fstream>
#include <map>

#include "shared/base/utf8.h"

namespace nolt_app {

std::string versionFromRelease(std::string_view release) {
  std::array<std::int64_t, 3> numbers{};
  std::size_t at = 0;
  for (auto& number : numbers) {
    const char* begin = release.data() + at;
    const char* end = release.data() + release.size();
    auto [next, ec] = std::from_chars(begin, end, number);
    // A missing or overflowing number ends the parse; the numbers before it are kept and the rest
    // stay 0.
    if (ec != std::errc()) {
      number = 0;
      break;
    }
    at = static_cast<std::size_t>(next - release.data());
    // For 6.1.0-18-amd64 this stops at the dash, after 6, 1 and 0.
    if (at >= release.size() || release[at] != '.') break;
    ++at;
  }
  return Device::versionString(numbers[0], numbers[1], numbers[2]);
}

namespace {

// A value as a shell would read it: quoted with " or ', or bare; a
// backslash keeps the next character.
std::string unquote(std::string_view raw) {
  std::string out;
  char quote = 0;
  if (!raw.empty() && (raw.front() == '"' || raw.front() == '\'')) {
    quote = raw.front();
    raw.remove_prefix(1);
  }
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    // Text after the closing quote is ignored. A bare value has no quote to look for and runs to
    // its end.
    if (quote && c == quote) break;
    if (c == '\\' && quote != '\'' && i + 1 < raw.size()) {
      out += raw[++i];
      continue;
    }
    out += c;
  }
  return out;
}

std::optional<std::string> readBounded(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(kMaxOsReleaseBytes, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // Cuts the buffer to the bytes really read; a larger file is cut off at the limit, possibly
  // within a line.
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

}  // namespace

SystemRelease parseOsRelease(std::string_view text) {
  std::map<std::string, std::string, std::less<>> fields;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Without this case npos + 1 would wrap to 0 and the last line would be read forever.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    const std::size_t eq = line.find('=');
    if (line.empty() || line.front() == '#' || eq == std::string_view::npos || eq == 0) continue;
    std::string value = unquote(line.substr(eq + 1));
    if (!nolt_shared::is_valid_utf8(value)) continue;
    // A later assignment of the same key wins, as in a shell.
    fields.insert_or_assign(std::string(line.substr(0, eq)), std::move(value));
  }
  const auto field = [&](std::string_view key) {
    const auto it = fields.find(key);
    return it == fields.end() ? std::string() : it->second;
  };
  SystemRelease out;
  out.name = field("NAME");
  if (out.name.empty()) return SystemRelease{field("PRETTY_NAME"), ""};
  out.version = field("VERSION");
  if (out.version.empty()) out.version = field("VERSION_ID");
  return out;
}

Device makeCurrentDevice(Timestamp now) {
  Device device;
  if (auto id = nolt_shared::Uuid::new_v4(); id) device.id = *id;
  const std::string host = QSysInfo::machineHostName().toStdString();
  device.name = host.empty() ? "This computer" : host;
  // The file systemd names first, then its fallback.
  std::optional<std::string> text = readBounded("/etc/os-release");
  // Tried only if the first file cannot be opened; one that opens but names no system leads to the
  // kernel release.
  if (!text) text = readBounded("/usr/lib/os-release");
  const SystemRelease release = text ? parseOsRelease(*text) : SystemRelease{};
  if (!release.name.empty()) {
    device.platform = release.name;
    device.operatingSystemVersion = release.version;
  } else {
    device.platform = "Linux";
    utsname names{};
    device.operatingSystemVersion = uname(&names) == 0 ? versionFromRelease(names.release) : versionFromRelease("");
  }
  device.lastSeenAt = now;
  return device;
}

}  // namespace nolt_app
