#include "platform/process/process_table.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <deque>
#include <mutex>
#include <span>
#include <string_view>
#include <unordered_map>

namespace nolt_platform {
namespace {

// Linux paths are at most PATH_MAX bytes; comm is at most 16.
constexpr std::size_t kMaxPathBytes = 4096;
constexpr std::size_t kMaxStatBytes = 4096;
constexpr std::size_t kMaxCommBytes = 64;
// The Uid line comes early in status; the rest is never read.
constexpr std::size_t kStatusPrefixBytes = 4096;
// Process directories kept open for the next questions about the same pid.
constexpr std::size_t kCachedDirectories = 64;
constexpr std::string_view kDeletedSuffix = " (deleted)";
// Fields of /proc/<pid>/stat after the parenthesised name: state is field 3.
constexpr int kPpidField = 4;
constexpr int kStartTimeField = 22;

// Reads `leaf` of the directory `dir` into `buffer`; returns what was read,
// or nothing when it cannot be opened. `whole`: a file that does not fit is
// refused; otherwise its beginning is returned.
std::optional<std::string_view> readAt(int dir, const char* leaf, std::span<char> buffer, bool whole) {
  OwnedFd fd(::openat(dir, leaf, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::size_t n = 0;
  while (n < buffer.size()) {
    const ssize_t got = ::read(fd.get(), buffer.data() + n, buffer.size() - n);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return std::string_view(buffer.data(), n);
    n += static_cast<std::size_t>(got);
  }
  if (!whole) return std::string_view(buffer.data(), n);
  char extra;
  if (::read(fd.get(), &extra, 1) != 0) return std::nullopt;
  return std::string_view(buffer.data(), n);
}

template <typename T>
std::optional<T> parseNumber(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Returns field `n` (1-based, as proc(5) numbers them; n >= 3) of a stat
// line. The name (field 2) may hold blanks and parentheses, so fields are
// counted from the last ")".
std::optional<std::string_view> statField(std::string_view stat, int n) {
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  int field = 3;
  for (;;) {
    const auto begin = rest.find_first_not_of(" \n");
    if (begin == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(begin);
    auto end = rest.find_first_of(" \n");
    if (end == std::string_view::npos) end = rest.size();
    if (field == n) return rest.substr(0, end);
    rest.remove_prefix(end);
    ++field;
  }
}

// Returns the second number of the status line "Uid:\treal\teffective…".
// `whole`: the text is the whole file, not its beginning, so its last line
// is not cut off.
std::optional<std::uint32_t> effectiveUid(std::string_view status, bool whole) {
  while (!status.empty()) {
    auto eol = status.find('\n');
    if (eol == std::string_view::npos && !whole) return std::nullopt;
    eol = std::min(eol, status.size());
    std::string_view line = status.substr(0, eol);
    status.remove_prefix(std::min(eol + 1, status.size()));
    if (!line.starts_with("Uid:")) continue;
    line.remove_prefix(4);
    std::optional<std::uint32_t> numbers[2];
    for (auto& number : numbers) {
      const auto begin = line.find_first_not_of(" \t");
      if (begin == std::string_view::npos) return std::nullopt;
      line.remove_prefix(begin);
      const auto end = std::min(line.find_first_of(" \t"), line.size());
      number = parseNumber<std::uint32_t>(line.substr(0, end));
      if (!number) return std::nullopt;
      line.remove_prefix(end);
    }
    return numbers[1];
  }
  return std::nullopt;
}

std::string_view withoutDeletedSuffix(std::string_view path) {
  if (path.ends_with(kDeletedSuffix)) path.remove_suffix(kDeletedSuffix.size());
  return path;
}

}  // namespace

// Open process directories by pid, the latest kCachedDirectories. A user
// keeps its directory open while it reads, even when it is dropped here.
class ProcessTable::Directories {
 public:
  using Dir = std::shared_ptr<const ProcessDirectory>;

  explicit Directories(const std::string& root) {
    struct statfs fs {};
    procfs_ = ::statfs(root.c_str(), &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
  }

  Dir cached(pid_t pid) {
    std::lock_guard lock(mutex_);
    const auto it = open_.find(pid);
    return it == open_.end() ? nullptr : it->second;
  }

  Dir open(const std::string& root, pid_t pid) {
    char path[64];
    const int n = std::snprintf(path, sizeof path, "/%d", static_cast<int>(pid));
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof path) return nullptr;
    auto dir = std::make_shared<ProcessDirectory>();
    dir->fd = OwnedFd(::open((root + path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir->fd) return nullptr;
    // An open folder of the real proc file system names one process for its
    // whole life (a reused pid gets another folder): its start stays.
    if (procfs_) {
      char buffer[kMaxStatBytes];
      if (const auto stat = readAt(dir->fd.get(), "stat", buffer, true)) {
        if (const auto start = statField(*stat, kStartTimeField)) dir->startTime = parseNumber<std::uint64_t>(*start);
      }
    }
    std::lock_guard lock(mutex_);
    if (open_.insert_or_assign(pid, dir).second) order_.push_back(pid);
    while (order_.size() > kCachedDirectories) {
      open_.erase(order_.front());
      order_.pop_front();
    }
    return dir;
  }

  void forget(pid_t pid, const Dir& dir) {
    std::lock_guard lock(mutex_);
    const auto it = open_.find(pid);
    if (it == open_.end() || it->second != dir) return;
    open_.erase(it);
    order_.erase(std::find(order_.begin(), order_.end(), pid));
  }

 private:
  bool procfs_ = false;
  std::mutex mutex_;
  std::unordered_map<pid_t, Dir> open_;
  std::deque<pid_t> order_;  // oldest first
};

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

OwnedFd::~OwnedFd() {
  if (fd_ >= 0) ::close(fd_);
}

ProcessTable::ProcessTable(std::string root)
    : root_(std::move(root)), directories_(std::make_shared<Directories>(root_)) {}

template <typename T, typename Read>
std::optional<T> ProcessTable::inDirectory(pid_t pid, Read read) const {
  if (pid <= 0) return std::nullopt;
  if (const auto dir = directories_->cached(pid)) {
    if (auto answer = read(*dir)) return answer;
    directories_->forget(pid, dir);
  }
  const auto dir = directories_->open(root_, pid);
  if (!dir) return std::nullopt;
  return read(*dir);
}

std::optional<nolt_shared::AuditToken> ProcessTable::tokenOf(pid_t pid) const {
  return inDirectory<nolt_shared::AuditToken>(
      pid, [pid](const ProcessDirectory& dir) -> std::optional<nolt_shared::AuditToken> {
        std::optional<std::uint64_t> startTime = dir.startTime;
        std::optional<std::uint32_t> euid;
        if (startTime) {
          // The proc file system owns a process's folder by its effective
          // uid, the one status names, and answers that without formatting it.
          struct stat self {};
          if (::fstat(dir.fd.get(), &self) != 0) return std::nullopt;
          euid = self.st_uid;
        } else {
          char statBuffer[kMaxStatBytes];
          char statusBuffer[kStatusPrefixBytes];
          const auto stat = readAt(dir.fd.get(), "stat", statBuffer, true);
          const auto status = stat ? readAt(dir.fd.get(), "status", statusBuffer, false) : std::nullopt;
          if (!stat || !status) return std::nullopt;
          const auto start = statField(*stat, kStartTimeField);
          euid = effectiveUid(*status, status->size() < sizeof statusBuffer);
          if (start) startTime = parseNumber<std::uint64_t>(*start);
        }
        if (!startTime || !euid) return std::nullopt;
        struct stat image {};
        if (::fstatat(dir.fd.get(), "exe", &image, 0) != 0) return std::nullopt;
        nolt_shared::AuditToken token;
        token.euid = *euid;
        token.pid = static_cast<std::uint32_t>(pid);
        token.startTime = *startTime;
        token.device = static_cast<std::uint64_t>(image.st_dev);
        token.inode = static_cast<std::uint64_t>(image.st_ino);
        return token;
      });
}

std::optional<std::string> ProcessTable::exe(pid_t pid) const {
  return inDirectory<std::string>(pid, [](const ProcessDirectory& dir) -> std::optional<std::string> {
    char buffer[kMaxPathBytes + 1];
    const ssize_t n = ::readlinkat(dir.fd.get(), "exe", buffer, sizeof buffer);
    if (n <= 0 || static_cast<std::size_t>(n) > kMaxPathBytes) return std::nullopt;
    return std::string(withoutDeletedSuffix({buffer, static_cast<std::size_t>(n)}));
  });
}

std::optional<std::string> ProcessTable::comm(pid_t pid) const {
  return inDirectory<std::string>(pid, [](const ProcessDirectory& dir) -> std::optional<std::string> {
    char buffer[kMaxCommBytes];
    auto text = readAt(dir.fd.get(), "comm", buffer, true);
    if (!text) return std::nullopt;
    if (text->ends_with('\n')) text->remove_suffix(1);
    return std::string(*text);
  });
}

std::optional<pid_t> ProcessTable::ppid(pid_t pid) const {
  return inDirectory<pid_t>(pid, [](const ProcessDirectory& dir) -> std::optional<pid_t> {
    char buffer[kMaxStatBytes];
    const auto stat = readAt(dir.fd.get(), "stat", buffer, true);
    if (!stat) return std::nullopt;
    const auto field = statField(*stat, kPpidField);
    if (!field) return std::nullopt;
    return parseNumber<pid_t>(*field);
  });
}

bool ProcessTable::stillNames(const nolt_shared::AuditToken& token) const {
  const auto now = tokenOf(static_cast<pid_t>(token.pid));
  return now && *now == token;
}

std::optional<OpenedExecutable> ProcessTable::openExecutable(const nolt_shared::AuditToken& token) const {
  if (token.pid == 0 || token.pid > static_cast<std::uint32_t>(INT32_MAX)) return std::nullopt;
  const auto pid = static_cast<pid_t>(token.pid);
  auto fd = inDirectory<OwnedFd>(pid, [](const ProcessDirectory& dir) -> std::optional<OwnedFd> {
    OwnedFd image(::openat(dir.fd.get(), "exe", O_RDONLY | O_CLOEXEC));
    if (!image) return std::nullopt;
    return image;
  });
  if (!fd) return std::nullopt;
  struct stat opened {};
  if (::fstat(fd->get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return std::nullopt;
  // The file we hold must be the image the token names, and the token must
  // still name the process (else the pid was reused meanwhile).
  if (static_cast<std::uint64_t>(opened.st_dev) != token.device ||
      static_cast<std::uint64_t>(opened.st_ino) != token.inode || !stillNames(token)) {
    return std::nullopt;
  }
  auto path = exe(pid);
  if (!path || !stillNames(token)) return std::nullopt;
  return OpenedExecutable{std::move(*fd), std::move(*path)};
}

std::optional<std::string> ProcessTable::exeOf(const nolt_shared::AuditToken& token) const {
  if (token.pid == 0 || token.pid > static_cast<std::uint32_t>(INT32_MAX) || !stillNames(token)) return std::nullopt;
  auto path = exe(static_cast<pid_t>(token.pid));
  if (!path || !stillNames(token)) return std::nullopt;
  return path;
}

std::optional<std::string> ProcessTable::commOf(const nolt_shared::AuditToken& token) const {
  if (token.pid == 0 || token.pid > static_cast<std::uint32_t>(INT32_MAX) || !stillNames(token)) return std::nullopt;
  auto name = comm(static_cast<pid_t>(token.pid));
  if (!name || !stillNames(token)) return std::nullopt;
  return name;
}

}  // namespace nolt_platform
