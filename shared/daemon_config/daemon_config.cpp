/*
 * Turns configuration text into a DaemonConfig and keeps two small files in the state folder: the
 * saved filter setting and the lock. loadDaemonConfig gets the bytes and their status from one
 * bounded read, checks owner and mode, and only then hands the text to parseDaemonConfig. Failures
 * travel back as strings, with the line number and then the path put in front on the way up. The
 * state folder has to exist before the setting is saved or the lock is taken, since neither step
 * creates it; prepareStateDir does.
 */
#include "shared/daemon_config/daemon_config.h"

#include <fcntl.h>
#include <sys/file.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <set>
#include <vector>

#include "shared/base/bounded_file.h"
#include "shared/base/utf8.h"

namespace nolt_extension {

using nolt_shared::err;
using nolt_shared::Result;

namespace {

constexpr mode_t kStateDirMode = 0700;
constexpr const char* kFilterSettingFile = "/filter-enabled";
constexpr const char* kLockFile = "/nolt-network-filter.lock";

// The whole value is tried as a decimal uid first, so a name made of digits is never looked up if
// it fits 32 bits. For "12x" the number stops before the "x", so the value goes on to the name
// lookup instead.
Result<std::uint32_t, std::string> userOf(std::string_view value) {
  std::uint32_t uid = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), uid);
  if (ec == std::errc() && end == value.data() + value.size()) return uid;
  const std::string name(value);
  // getpwnam_r stores the strings of the entry in this buffer, so it has to live as long as the
  // entry is used; only the uid leaves the function.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // A missing user is reported as success with a null result, so the return code alone does not
  // tell that the name was found.
  if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
    return err("unknown user \"" + name + "\"");
  }
  return static_cast<std::uint32_t>(found->pw_uid);
}

// The value must not be empty, because front() needs a first character; parseDaemonConfig refuses
// empty values before it calls this.
Result<std::string, std::string> absolutePath(std::string_view value) {
  if (value.front() != '/') return err("\"" + std::string(value) + "\" is not an absolute path");
  return std::string(value);
}

}  // namespace

Result<DaemonConfig, std::string> parseDaemonConfig(std::string_view text) {
  if (!nolt_shared::is_valid_utf8(text)) return err(std::string("the configuration is not UTF-8 text"));
  DaemonConfig config;
  std::set<std::string, std::less<>> seen;
  int lineNumber = 0;
  while (!text.empty()) {
    // Counted before blank lines and comments are skipped, so the number in a message matches the
    // line in the file.
    ++lineNumber;
    const auto newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    // A last line without a newline leaves an empty text, which ends the loop after that line is
    // handled.
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    line = nolt_shared::trim_white_space(line);
    if (line.empty() || line.front() == '#') continue;
    const std::string where = "line " + std::to_string(lineNumber) + ": ";
    // The first "=" splits the line, so a value may hold more of them: "state_dir = /a=b" gives
    // "/a=b".
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) return err(where + "expected key = value");
    const std::string_view key = nolt_shared::trim_white_space(line.substr(0, equals));
    const std::string_view value = nolt_shared::trim_white_space(line.substr(equals + 1));
    if (!seen.insert(std::string(key)).second) return err(where + "\"" + std::string(key) + "\" is repeated");
    // An empty value has a meaning for this key alone, so it must be handled before the general
    // refusal of empty values below.
    if (key == "filter_netns" && value.empty()) {
      config.filterNetns.clear();
      continue;
    }
    if (value.empty()) return err(where + "\"" + std::string(key) + "\" has no value");
    if (key == "queue") {
      unsigned number = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
      // The range is checked while the number is still an unsigned int. After the cast to 16 bits
      // 65537 would have become 1 and passed.
      if (ec != std::errc() || end != value.data() + value.size() || number == 0 || number > kMaxFilterQueue) {
        return err(where + "queue must be a number from 1 to " + std::to_string(kMaxFilterQueue));
      }
      config.queue = static_cast<std::uint16_t>(number);
      continue;
    }
    if (key == "filter") {
      if (value != "on" && value != "off") return err(where + "filter must be \"on\" or \"off\"");
      config.filter = value == "on";
      continue;
    }
    if (key == "socket_user") {
      auto uid = userOf(value);
      if (!uid) return err(where + uid.error());
      config.socketUser = *uid;
      continue;
    }
    // A bad path is held back until the key is known to be valid, so "port = 4" is reported as an
    // unknown key and not as a relative path.
    auto path = absolutePath(value);
    if (key != "socket_path" && key != "state_dir" && key != "package_db" && key != "filter_netns") {
      return err(where + "unknown key \"" + std::string(key) + "\"");
    }
    if (!path) return err(where + path.error());
    if (key == "socket_path") config.socketPath = *path;
    if (key == "state_dir") config.stateDir = *path;
    if (key == "package_db") config.packageDb = *path;
    if (key == "filter_netns") config.filterNetns = *path;
  }
  return config;
}

Result<DaemonConfig, std::string> loadDaemonConfig(const std::string& path) {
  // A FIFO or a device in the file's place must not hang the start.
  auto read = nolt_shared::readBoundedRegularFile(path, kMaxConfigBytes);
  if (!read) {
    const int why = read.error();
    if (why == EINVAL) return err(path + ": not a regular file");
    if (why == EFBIG) return err(path + ": larger than 64 KiB");
    if (why == ELOOP) return err(path + ": is a symbolic link");
    return err(path + ": " + std::strerror(why));
  }
  const struct stat& st = read->status;
  // Owner and mode are settled before the parser sees any of the text.
  if (st.st_uid != 0) return err(path + ": not owned by root");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return err(path + ": writable by group or others");
  auto config = parseDaemonConfig(read->bytes);
  if (!config) return err(path + ": " + config.error());
  return config;
}

Result<void, std::string> prepareStateDir(const std::string& folder) {
  // A folder that already exists is no failure here; it has to pass the same checks below as a new
  // one.
  if (::mkdir(folder.c_str(), kStateDirMode) != 0 && errno != EEXIST) {
    return err(folder + ": " + std::strerror(errno));
  }
  struct stat st {};
  // lstat does not follow a link, so a symbolic link in the folder's place fails the directory
  // test below.
  if (::lstat(folder.c_str(), &st) != 0) return err(folder + ": " + std::strerror(errno));
  // The mask 077 covers each permission bit of group and others: 0755 leaves 055 and is refused.
  // The mode of an existing folder is not corrected.
  if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 077) != 0) {
    return err(folder + ": must be a folder of root that nobody else may enter (0700)");
  }
  return {};
}

std::optional<bool> loadFilterSetting(const std::string& stateDir) {
  constexpr std::size_t kMaxSettingBytes = 8;
  // The limit leaves room beyond the longest valid content, "off" and its newline, which is 4
  // bytes. A missing, unreadable or larger file gives the same empty answer.
  auto read = nolt_shared::readBoundedRegularFile(stateDir + kFilterSettingFile, kMaxSettingBytes);
  if (!read) return std::nullopt;
  if (read->bytes == "on\n") return true;
  if (read->bytes == "off\n") return false;
  return std::nullopt;
}

Result<void, std::string> saveFilterSetting(const std::string& stateDir, bool enabled) {
  const std::string path = stateDir + kFilterSettingFile;
  // The temporary file lies in the same folder, so the rename stays within one directory and
  // replaces the old file in a single step.
  const std::string temporary = path + ".new";
  // O_TRUNC clears what an interrupted save may have left behind, and O_NOFOLLOW makes the open
  // fail if the name is a symbolic link.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return err(temporary + ": " + std::strerror(errno));
  const std::string_view text = enabled ? "on\n" : "off\n";
  // A short write counts as a failure. The fsync comes before the rename, so the final name is not
  // given to data that has yet to reach the disk.
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  // Kept now because close may change errno.
  const int savedErrno = errno;
  ::close(fd);
  if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    // The reason is turned into text before unlink can change errno. If the write went well, the
    // rename failed and errno is still its own.
    const std::string why = std::strerror(written ? errno : savedErrno);
    ::unlink(temporary.c_str());
    return err(path + ": " + why);
  }
  return {};
}

// The lock belongs to the open descriptor and not to the file's existence, so a lock file left by
// a daemon that died does not block the next one. LOCK_NB makes a second holder fail at once
// instead of waiting.
Result<StateLock, std::string> StateLock::acquire(const std::string& stateDir) {
  const std::string path = stateDir + kLockFile;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return err(path + ": " + std::strerror(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int why = errno;
    ::close(fd);
    if (why == EWOULDBLOCK) return err("another nolt-network-filter already uses " + stateDir);
    return err(path + ": " + std::strerror(why));
  }
  // From here the StateLock owns the descriptor and closes it.
  return StateLock(fd);
}

StateLock::~StateLock() {
  // A moved-from lock holds -1 and closes nothing, so the lock is released once, by the object
  // that took the descriptor over.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace nolt_extension
