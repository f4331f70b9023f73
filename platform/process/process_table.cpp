#include "platform/process/process_table.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "platform/process/proc_files.h"

namespace nolt_platform {
namespace {

// Process directories kept open for the next questions about the same pid.
constexpr std::size_t kCachedDirectories = 64;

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
      char buffer[kMaxProcStatBytes];
      if (const auto text = readProcFileAt(dir->fd.get(), "stat", buffer, true)) {
        if (const auto stat = ProcStatLine::parse(*text)) dir->startTime = stat->startTicks();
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

namespace {

// The proc file system owns a process's folder by its effective uid, the one
// status names, and answers that without formatting it.
std::optional<std::uint32_t> folderOwner(const OwnedFd& folder) {
  struct stat self {};
  if (::fstat(folder.get(), &self) != 0) return std::nullopt;
  return self.st_uid;
}

nolt_shared::AuditToken tokenFrom(std::uint32_t euid, pid_t pid, std::uint64_t start, std::uint64_t device,
                                  std::uint64_t inode) {
  nolt_shared::AuditToken token;
  token.euid = euid;
  token.pid = static_cast<std::uint32_t>(pid);
  token.startTime = start;
  token.device = device;
  token.inode = inode;
  return token;
}

}  // namespace

std::optional<nolt_shared::AuditToken> ProcessTable::tokenOf(pid_t pid) const {
  struct stat image {};
  return tokenAndImage(pid, image);
}

std::optional<nolt_shared::AuditToken> ProcessTable::tokenAndImage(pid_t pid, struct stat& image) const {
  return inDirectory<nolt_shared::AuditToken>(
      pid, [pid, &image](const ProcessDirectory& dir) -> std::optional<nolt_shared::AuditToken> {
        std::optional<std::uint64_t> startTime = dir.startTime;
        std::optional<std::uint32_t> euid;
        if (startTime) {
          euid = folderOwner(dir.fd);
        } else {
          char statBuffer[kMaxProcStatBytes];
          char statusBuffer[kProcStatusPrefixBytes];
          const auto stat = readProcFileAt(dir.fd.get(), "stat", statBuffer, true);
          const auto status = stat ? readProcFileAt(dir.fd.get(), "status", statusBuffer, false) : std::nullopt;
          if (!stat || !status) return std::nullopt;
          if (const auto uids = parseStatusUids(*status, status->size() < sizeof statusBuffer)) euid = uids->effective;
          if (const auto fields = ProcStatLine::parse(*stat)) startTime = fields->startTicks();
        }
        if (!startTime || !euid) return std::nullopt;
        if (::fstatat(dir.fd.get(), "exe", &image, 0) != 0) return std::nullopt;
        return tokenFrom(*euid, pid, *startTime, static_cast<std::uint64_t>(image.st_dev),
                         static_cast<std::uint64_t>(image.st_ino));
      });
}

std::optional<nolt_shared::AuditToken> ProcessTable::tokenOfInstance(pid_t pid, std::uint64_t startTicks,
                                                                     std::uint64_t device, std::uint64_t inode,
                                                                     std::uint32_t kernelUid) const {
  if (startTicks == 0) return std::nullopt;
  return inDirectory<nolt_shared::AuditToken>(
      pid, [&](const ProcessDirectory& dir) -> std::optional<nolt_shared::AuditToken> {
        // The folder names one instance for its whole life; with the kernel's
        // own image no look at the executable is needed.
        if (dir.startTime != startTicks) return std::nullopt;
        const auto euid = folderOwner(dir.fd);
        // A reaped process's folder still answers fstat(), as root's.
        if (!euid || (*euid == 0 && kernelUid != 0)) return std::nullopt;
        return tokenFrom(*euid, pid, startTicks, device, inode);
      });
}

std::optional<nolt_shared::AuditToken> ProcessTable::tokenOfImage(pid_t pid, std::uint64_t startTicks,
                                                                  const KernelImage& image, std::uint32_t kernelUid,
                                                                  ImageIdentities& known) const {
  if (startTicks == 0) return std::nullopt;
  if (const auto identity = known.find(image))
    if (auto token = tokenOfInstance(pid, startTicks, identity->device, identity->inode, kernelUid)) return token;
  struct stat seen {};
  auto token = tokenAndImage(pid, seen);
  if (!token || token->startTime != startTicks) return std::nullopt;
  // An exec between the kernel's record and this look makes stat() name
  // another file: it must never stand for the kernel's numbers.
  if (static_cast<std::uint64_t>(seen.st_ino) != image.inode ||
      static_cast<std::int64_t>(seen.st_ctim.tv_sec) != image.changeSeconds ||
      static_cast<std::uint32_t>(seen.st_ctim.tv_nsec) != image.changeNanoseconds ||
      static_cast<std::uint64_t>(seen.st_size) != image.size)
    return token;
  // btrfs numbers inodes per subvolume under one device, and a snapshot's
  // copy keeps inode, times and size: there the kernel's numbers name many files.
  if (image.device != token->device) {
    struct statfs fs {};
    if (::statfs((root_ + "/" + std::to_string(pid) + "/exe").c_str(), &fs) != 0 || fs.f_type == BTRFS_SUPER_MAGIC)
      return token;
  }
  known.remember(image, {token->device, token->inode});
  return token;
}

std::optional<std::string> ProcessTable::exe(pid_t pid) const {
  return inDirectory<std::string>(pid, [](const ProcessDirectory& dir) { return readProcExeAt(dir.fd.get()); });
}

std::optional<std::string> ProcessTable::comm(pid_t pid) const {
  return inDirectory<std::string>(pid, [](const ProcessDirectory& dir) { return readProcCommAt(dir.fd.get()); });
}

std::optional<pid_t> ProcessTable::ppid(pid_t pid) const {
  return inDirectory<pid_t>(pid, [](const ProcessDirectory& dir) -> std::optional<pid_t> {
    char buffer[kMaxProcStatBytes];
    const auto text = readProcFileAt(dir.fd.get(), "stat", buffer, true);
    const auto stat = text ? ProcStatLine::parse(*text) : std::nullopt;
    return stat ? stat->parent() : std::nullopt;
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
