#include "platform/process/mount_devices.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <vector>

namespace nolt_platform {
namespace {

// The next blank-separated field of `rest`, which moves past it.
std::string_view nextField(std::string_view& rest) {
  const auto start = rest.find_first_not_of(' ');
  if (start == std::string_view::npos) return rest = {}, std::string_view{};
  rest.remove_prefix(start);
  const auto end = std::min(rest.find(' '), rest.size());
  const auto field = rest.substr(0, end);
  rest.remove_prefix(end);
  return field;
}

template <typename T>
bool number(std::string_view text, T& value) {
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc{} && end == text.data() + text.size();
}

// The mount namespace of the calling thread; 0 when unknown.
std::uint64_t mountNamespace() {
  struct stat st {};
  return ::stat("/proc/thread-self/ns/mnt", &st) == 0 ? static_cast<std::uint64_t>(st.st_ino) : 0;
}

// The whole of the open file, or nothing when it cannot be read or is larger than the bound.
std::optional<std::string> readBounded(int fd) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return std::nullopt;
  std::string text;
  std::vector<char> chunk(64 * 1024);
  bool ok = true;
  while (true) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    if (text.size() + static_cast<std::size_t>(n) > kMaxMountInfoBytes) {
      ok = false;
      break;
    }
    text.append(chunk.data(), static_cast<std::size_t>(n));
  }
  if (!ok) return std::nullopt;
  return text;
}

}  // namespace

std::optional<MountInfoLine> parseMountInfoLine(std::string_view line) {
  // id parent major:minor root mount-point options [optional...] - type source super-options
  std::string_view rest = line;
  MountInfoLine parsed;
  std::uint64_t parent = 0;
  if (!number(nextField(rest), parsed.mountId) || !number(nextField(rest), parent)) return std::nullopt;
  const auto device = nextField(rest);
  const auto colon = device.find(':');
  unsigned major = 0, minor = 0;
  if (colon == std::string_view::npos || !number(device.substr(0, colon), major) ||
      !number(device.substr(colon + 1), minor)) {
    return std::nullopt;
  }
  // Root, mount point and options; paths carry their blanks escaped.
  for (int i = 0; i < 3; ++i) {
    if (nextField(rest).empty()) return std::nullopt;
  }
  // A line cut short has no separator, or nothing after it.
  for (auto field = nextField(rest); field != "-"; field = nextField(rest)) {
    if (field.empty()) return std::nullopt;
  }
  parsed.type = nextField(rest);
  if (parsed.type.empty() || nextField(rest).empty() || nextField(rest).empty()) return std::nullopt;
  parsed.device = makedev(major, minor);
  return parsed;
}

MountDevices::MountDevices(std::string mountInfoPath) : path_(std::move(mountInfoPath)) {}

MountDevices::~MountDevices() {
  if (fd_ >= 0) ::close(fd_);
}

MountDevices& MountDevices::processWide() {
  static MountDevices devices;
  return devices;
}

std::optional<std::uint64_t> MountDevices::superblockDevice(std::uint64_t mountId) {
  std::lock_guard lock(mutex_);
  if (stale() && !reload()) return std::nullopt;
  auto it = devices_.find(mountId);
  // Mounted since the table was read: read it again, once.
  if (it == devices_.end()) {
    if (!reload()) return std::nullopt;
    it = devices_.find(mountId);
    if (it == devices_.end()) return std::nullopt;
  }
  return it->second;
}

bool MountDevices::stale() {
  if (fd_ < 0 || mountNamespace() != namespace_) return true;
  pollfd changed{fd_, POLLPRI, 0};
  return ::poll(&changed, 1, 0) != 0;
}

bool MountDevices::reload() {
  devices_.clear();
  // Opened anew: the thread may be in another mount namespace, whose table /proc shows it.
  if (fd_ >= 0) ::close(fd_);
  namespace_ = mountNamespace();
  fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return false;
  // Polled first: a change while reading is then a change still to come.
  pollfd changed{fd_, POLLPRI, 0};
  (void)::poll(&changed, 1, 0);
  const auto text = readBounded(fd_);
  if (!text) {
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  std::unordered_map<std::uint64_t, std::uint64_t> devices;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto end = std::min(rest.find('\n'), rest.size());
    if (const auto line = parseMountInfoLine(rest.substr(0, end)))
      devices[line->mountId] = line->type == "btrfs" ? 0 : line->device;
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  devices_ = std::move(devices);
  return true;
}

std::optional<struct ::statx> statRegularWithMount(const std::string& path) {
  struct statx file {};
  if (path.empty() || path.find('\0') != std::string::npos ||
      ::statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS | STATX_MNT_ID, &file) != 0 || !S_ISREG(file.stx_mode)) {
    return std::nullopt;
  }
  return file;
}

std::uint64_t superblockDeviceOf(const struct ::statx& file) {
  if (!(file.stx_mask & STATX_MNT_ID)) return 0;
  const auto device = MountDevices::processWide().superblockDevice(file.stx_mnt_id);
  const std::uint64_t statDevice = makedev(file.stx_dev_major, file.stx_dev_minor);
  return device && *device != 0 && *device != statDevice ? *device : 0;
}

}  // namespace nolt_platform
