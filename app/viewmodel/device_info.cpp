#include "app/viewmodel/device_info.h"

#include <sys/utsname.h>

#include <QString>
#include <QSysInfo>

#include <array>
#include <charconv>

namespace nolt_app {

std::string versionFromRelease(std::string_view release) {
  std::array<std::int64_t, 3> numbers{};
  std::size_t at = 0;
  for (auto& number : numbers) {
    const char* begin = release.data() + at;
    const char* end = release.data() + release.size();
    auto [next, ec] = std::from_chars(begin, end, number);
    if (ec != std::errc()) {
      number = 0;
      break;
    }
    at = static_cast<std::size_t>(next - release.data());
    if (at >= release.size() || release[at] != '.') break;
    ++at;
  }
  return Device::versionString(numbers[0], numbers[1], numbers[2]);
}

Device makeCurrentDevice(Timestamp now) {
  Device device;
  if (auto id = nolt_shared::Uuid::new_v4(); id) device.id = *id;
  const std::string host = QSysInfo::machineHostName().toStdString();
  device.name = host.empty() ? "This computer" : host;
  device.platform = "Linux";
  utsname names{};
  device.operatingSystemVersion = uname(&names) == 0 ? versionFromRelease(names.release) : versionFromRelease("");
  device.lastSeenAt = now;
  return device;
}

}  // namespace nolt_app
