#include "extension/attribution/socket_owner_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/process/proc_files.h"
#include "platform/process/socket_descriptors.h"

namespace nolt_extension {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

std::optional<pid_t> pidOfName(const char* name) {
  pid_t pid = 0;
  const char* end = name + std::char_traits<char>::length(name);
  const auto [p, ec] = std::from_chars(name, end, pid);
  if (ec != std::errc() || p != end || pid <= 0) return std::nullopt;
  return pid;
}

// The boot-time clock in the clock ticks /proc/PID/stat counts process starts in.
std::uint64_t bootTicks() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  static const auto hz = static_cast<std::uint64_t>(std::max(::sysconf(_SC_CLK_TCK), 1L));
  return static_cast<std::uint64_t>(now.tv_sec) * hz + static_cast<std::uint64_t>(now.tv_nsec) * hz / 1'000'000'000;
}

// The boot-time clock ticks of kRelativesRecheck.
std::uint64_t recheckTicks() {
  static const auto hz = static_cast<std::uint64_t>(std::max(::sysconf(_SC_CLK_TCK), 1L));
  return std::max<std::uint64_t>(hz * kRelativesRecheck.count() / 1000, 1);
}

}  // namespace

namespace {

// Whether <proc>/<pid> belongs to `uid`.
bool ofUser(int proc, pid_t pid, std::uint32_t uid) {
  char name[16];
  std::snprintf(name, sizeof name, "%d", static_cast<int>(pid));
  struct stat st {};
  return ::fstatat(proc, name, &st, 0) == 0 && st.st_uid == uid;
}

// Whether `pid` leads its thread group (a thread's id opens a folder too).
bool isProcess(int proc, pid_t pid) {
  char name[48];
  std::snprintf(name, sizeof name, "%d/status", static_cast<int>(pid));
  const int fd = ::openat(proc, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return false;
  const std::string_view text(buf, static_cast<std::size_t>(n));
  return nolt_platform::parseStatusTgid(text, text.size() < sizeof buf) == pid;
}

// The pid the kernel handed out last in this pid namespace, when <proc> tells it.
std::optional<pid_t> lastPid(const std::string& root) {
  const int fd = ::open((root + "/sys/kernel/ns_last_pid").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[32];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  pid_t pid = 0;
  const auto [p, ec] = std::from_chars(buf, buf + n, pid);
  if (ec != std::errc() || pid <= 0) return std::nullopt;
  return pid;
}

}  // namespace

SocketOwnerCache::SocketOwnerCache(std::string proc_root) : root_(std::move(proc_root)) {}

bool SocketOwnerCache::holds(const Holder& holder, std::uint64_t inode) const {
  char path[4200];
  const int length =
      std::snprintf(path, sizeof path, "%s/%d/fd/%d", root_.c_str(), static_cast<int>(holder.pid), holder.fd);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof path) return false;
  return nolt_platform::linkHoldsSocket(AT_FDCWD, path, inode);
}

void SocketOwnerCache::found(std::uint64_t inode, const Holder& holder) {
  const auto remember = [&](std::shared_ptr<const nolt_platform::OwnedFd> fd_dir) {
    if (owners_.size() < kMaxKnownSockets) owners_.insert_or_assign(inode, holder);
    auto it = std::find_if(recent_.begin(), recent_.end(), [&](const Owner& o) { return o.pid == holder.pid; });
    if (it == recent_.end() && !fd_dir) return false;
    Owner owner = it == recent_.end() ? Owner{holder.pid, {}, 0, std::move(fd_dir)} : std::move(*it);
    if (it != recent_.end()) recent_.erase(it);
    const auto end = owner.fds.begin() + static_cast<long>(owner.count);
    const auto at = std::find(owner.fds.begin(), end, holder.fd);
    // Moves the descriptor to the front, the oldest falling off a full list.
    const auto last = at != end ? at : (owner.count < owner.fds.size() ? end : end - 1);
    if (at == end && owner.count < owner.fds.size()) ++owner.count;
    std::move_backward(owner.fds.begin(), last, last + 1);
    owner.fds[0] = holder.fd;
    recent_.insert(recent_.begin(), std::move(owner));
    if (recent_.size() > kRecentOwners) recent_.pop_back();
    return true;
  };
  {
    std::lock_guard lock(mutex_);
    if (remember(nullptr)) return;
  }
  // A new recent owner: its descriptors' folder is opened once, outside the
  // table's lock, and the links of its next sockets are read relative to it
  // (a pid reused meanwhile has another folder: the open one then reads nothing).
  char path[4200];
  const int length = std::snprintf(path, sizeof path, "%s/%d/fd", root_.c_str(), static_cast<int>(holder.pid));
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof path) return;
  auto fd_dir = std::make_shared<const nolt_platform::OwnedFd>(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!*fd_dir) return;
  std::lock_guard lock(mutex_);
  remember(std::move(fd_dir));
}

bool SocketOwnerCache::scanProcess(pid_t pid, std::uint64_t inode) {
  std::vector<std::pair<std::uint64_t, int>> sockets;
  std::optional<int> holder;
  const std::string fd_dir = root_ + "/" + std::to_string(pid) + "/fd";
  const bool listed = nolt_platform::forEachSocketDescriptor(fd_dir.c_str(), [&](std::uint64_t socket, int fd) {
    sockets.emplace_back(socket, fd);
    if (socket == inode) holder = fd;
    return false;
  });
  if (!listed) return false;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [socket, fd] : sockets) {
      if (owners_.size() >= kMaxKnownSockets) break;
      owners_.insert_or_assign(socket, Holder{pid, fd});
    }
  }
  if (holder) found(inode, Holder{pid, *holder});
  return holder.has_value();
}

std::optional<pid_t> SocketOwnerCache::known(std::uint64_t inode, Located& how) {
  std::optional<Holder> cached;
  {
    std::lock_guard lock(mutex_);
    if (const auto it = owners_.find(inode); it != owners_.end()) cached = it->second;
  }
  if (cached) {
    // The holder may have closed it since; confirm before answering.
    if (holds(*cached, inode)) {
      found(inode, *cached);
      how.path = Located::Path::table;
      return cached->pid;
    }
    std::lock_guard lock(mutex_);
    if (const auto it = owners_.find(inode);
        it != owners_.end() && it->second.pid == cached->pid && it->second.fd == cached->fd)
      owners_.erase(it);
  }
  // The recent owners are copied into this thread's own list (its room kept
  // from call to call), so their links are read without the table's lock.
  thread_local std::vector<Owner> recent;
  {
    std::lock_guard lock(mutex_);
    recent.assign(recent_.begin(), recent_.end());
  }
  std::optional<Holder> holder;
  for (const Owner& owner : recent) {
    if (const auto fd = recentDescriptorHolding(owner, inode)) {
      holder = Holder{owner.pid, *fd};
      break;
    }
  }
  recent.clear();  // lets go of the folders
  if (!holder) return std::nullopt;
  found(inode, *holder);
  how.path = Located::Path::recent;
  return holder->pid;
}

std::optional<pid_t> SocketOwnerCache::hinted(std::uint64_t inode, const SocketOwnerHint& hint, Located& how) {
  if (hint.tgid == 0 || hint.tgid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return std::nullopt;
  const auto pid = static_cast<pid_t>(hint.tgid);
  // It held the socket from its making and used it: a holder whatever it
  // did with it since, and no link read can say more.
  if (hint.madeIt) {
    how.path = Located::Path::made;
    return pid;
  }
  // Its own new socket on a descriptor it used lately is a recent owner's.
  std::optional<Owner> owner;
  {
    std::lock_guard lock(mutex_);
    const auto it = std::find_if(recent_.begin(), recent_.end(), [&](const Owner& o) { return o.pid == pid; });
    if (it != recent_.end()) owner = *it;
  }
  if (const auto recentFd = owner ? recentDescriptorHolding(*owner, inode) : std::nullopt) {
    found(inode, Holder{pid, *recentFd});
    how.path = Located::Path::recent;
    return pid;
  }
  const auto fd = descriptorHolding(pid, inode);
  if (!fd) return std::nullopt;
  found(inode, Holder{pid, *fd});
  how.path = Located::Path::hint;
  return pid;
}

std::optional<pid_t> SocketOwnerCache::rescan(std::uint64_t inode, std::optional<std::uint32_t> uid) {
  std::vector<pid_t> recent;
  {
    std::lock_guard lock(mutex_);
    ++rescans_;
    if (owners_.size() >= kMaxKnownSockets) owners_.clear();
    for (const Owner& o : recent_) recent.push_back(o.pid);
  }
  for (std::size_t i = 0; i < recent.size() && i < kRescannedRecentOwners; ++i)
    if (scanProcess(recent[i], inode)) return recent[i];
  // A process started since the last listing has a pid above the one then
  // handed out last: those few are read before all of /proc is listed.
  const auto last = lastPid(root_);
  if (last)
    if (auto pid = probeNewest(inode, uid, *last)) {
      forgetGoneOwners(recent);
      return pid;
    }
  Dir dir(::opendir(root_.c_str()));
  if (!dir) return std::nullopt;
  newest_ = last.value_or(0);
  std::vector<pid_t> fresh, read;
  std::unordered_map<pid_t, std::uint64_t> listed;
  std::size_t seen = 0;
  while (dirent* e = ::readdir(dir.get())) {
    const auto pid = pidOfName(e->d_name);
    if (!pid) continue;
    if (++seen > kMaxScannedProcesses) break;
    const auto known = read_.find(*pid);
    (known == read_.end() || known->second != e->d_ino ? fresh : read).push_back(*pid);
    listed.emplace(*pid, e->d_ino);
  }
  // What is gone is forgotten; a pid reused later is read as new. A recent
  // owner gone would cost a failing link read on every new socket.
  std::erase_if(read_, [&](const auto& entry) { return !listed.contains(entry.first); });
  {
    std::lock_guard lock(mutex_);
    std::erase_if(recent_, [&](const Owner& o) { return !listed.contains(o.pid); });
  }
  // Those not read before first (a new program's first socket), then the
  // rest; each the uid's first, and the newest first: a socket just
  // connected most likely belongs to a process started lately.
  // A process's user is looked up only when its turn comes: the holder is
  // most often among the newest, and each look costs a path walk in /proc.
  for (auto* pids : {&fresh, &read}) {
    std::sort(pids->begin(), pids->end(), std::greater<>());
    std::vector<pid_t> others;
    const auto scan = [&](pid_t pid) {
      const bool holder = scanProcess(pid, inode);
      if (pids == &fresh) read_.insert_or_assign(pid, listed[pid]);
      return holder;
    };
    for (const pid_t pid : *pids) {
      if (uid && !ofUser(::dirfd(dir.get()), pid, *uid)) {
        others.push_back(pid);
        continue;
      }
      if (scan(pid)) return pid;
    }
    for (const pid_t pid : others)
      if (scan(pid)) return pid;
  }
  return std::nullopt;
}

void SocketOwnerCache::forgetGoneOwners(const std::vector<pid_t>& owners) {
  std::vector<pid_t> gone;
  const nolt_platform::OwnedFd proc(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (const pid_t pid : owners) {
    char name[16];
    std::snprintf(name, sizeof name, "%d", static_cast<int>(pid));
    struct stat st {};
    if (proc && ::fstatat(proc.get(), name, &st, 0) != 0 && errno == ENOENT) gone.push_back(pid);
  }
  if (gone.empty()) return;
  std::lock_guard lock(mutex_);
  std::erase_if(recent_, [&](const Owner& o) { return std::find(gone.begin(), gone.end(), o.pid) != gone.end(); });
}

std::optional<pid_t> SocketOwnerCache::probeNewest(std::uint64_t inode, std::optional<std::uint32_t> uid, pid_t last) {
  if (newest_ <= 0 || last <= newest_) return std::nullopt;  // nothing started, or the pids wrapped
  const int proc = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return std::nullopt;
  const nolt_platform::OwnedFd closer(proc);
  const pid_t low = std::max<pid_t>(newest_, last - static_cast<pid_t>(kProbedNewPids));
  for (pid_t pid = last; pid > low; --pid) {
    // A thread's folder is reachable by its id too; it names no process.
    if ((uid && !ofUser(proc, pid, *uid)) || !isProcess(proc, pid)) continue;
    if (scanProcess(pid, inode)) return pid;
  }
  return std::nullopt;
}

std::optional<pid_t> SocketOwnerCache::locate(std::uint64_t inode, std::optional<std::uint32_t> uid,
                                              const std::optional<SocketOwnerHint>& hint, Located& how) {
  if (hint)
    if (auto pid = hinted(inode, *hint, how)) return pid;
  if (auto pid = known(inode, how)) return pid;
  std::lock_guard scan(scan_mutex_);
  // A rescan that ran meanwhile may have read it.
  if (auto pid = known(inode, how)) return pid;
  how.path = Located::Path::rescan;
  return rescan(inode, uid);
}

std::optional<pid_t> SocketOwnerCache::ownerOf(std::uint64_t inode, std::optional<std::uint32_t> uid,
                                               std::optional<SocketOwnerHint> hint) {
  Located how;
  return locate(inode, uid, hint, how);
}

std::optional<int> SocketOwnerCache::recentDescriptorHolding(const Owner& owner, std::uint64_t inode) {
  for (std::size_t i = 0; i < owner.count; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "%d", owner.fds[i]);
    if (nolt_platform::linkHoldsSocket(owner.fd_dir->get(), name, inode)) return owner.fds[i];
  }
  return std::nullopt;
}

std::optional<int> SocketOwnerCache::descriptorHolding(pid_t pid, std::uint64_t inode) const {
  std::optional<int> holder;
  const std::string fd_dir = root_ + "/" + std::to_string(pid) + "/fd";
  nolt_platform::forEachSocketDescriptor(fd_dir.c_str(), [&](std::uint64_t socket, int fd) {
    if (socket == inode) holder = fd;
    return holder.has_value();
  });
  return holder;
}

namespace {

// The stat line of `path`, parsed in `buffer`.
std::optional<nolt_platform::ProcStatLine> readStat(const std::string& path, std::span<char> buffer) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  const ssize_t n = ::read(fd, buffer.data(), buffer.size());
  ::close(fd);
  if (n <= 0) return std::nullopt;
  return nolt_platform::ProcStatLine::parse({buffer.data(), static_cast<std::size_t>(n)});
}

}  // namespace

std::optional<pid_t> SocketOwnerCache::parentOf(pid_t pid) const {
  char buffer[1024];
  const auto stat = readStat(root_ + "/" + std::to_string(pid) + "/stat", buffer);
  const auto parent = stat ? stat->parent() : std::nullopt;
  if (!parent || *parent <= 0) return std::nullopt;
  return parent;
}

std::optional<std::uint64_t> SocketOwnerCache::startOf(pid_t pid) const {
  char buffer[1024];
  const auto stat = readStat(root_ + "/" + std::to_string(pid) + "/stat", buffer);
  return stat ? stat->startTicks() : std::nullopt;
}

std::optional<uid_t> SocketOwnerCache::userOf(pid_t pid) const {
  struct stat st;
  if (::stat((root_ + "/" + std::to_string(pid)).c_str(), &st) != 0) return std::nullopt;
  return st.st_uid;
}

std::vector<pid_t> SocketOwnerCache::childrenOf(pid_t pid) const {
  std::vector<pid_t> children;
  const std::string tasks = root_ + "/" + std::to_string(pid) + "/task";
  Dir dir(::opendir(tasks.c_str()));
  if (!dir) return children;
  std::size_t threads = 0;
  char buf[4096];
  while (dirent* e = ::readdir(dir.get())) {
    if (!pidOfName(e->d_name)) continue;
    if (++threads > kMaxChildThreads) break;
    const int fd = ::open((tasks + "/" + e->d_name + "/children").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    for (std::size_t at = 0; n > 0 && at < static_cast<std::size_t>(n);) {
      pid_t child = 0;
      const auto [p, ec] = std::from_chars(buf + at, buf + n, child);
      if (ec == std::errc() && child > 0) children.push_back(child);
      at = static_cast<std::size_t>(p - buf) + 1;
    }
  }
  return children;
}

std::vector<pid_t> SocketOwnerCache::holdersOf(std::uint64_t inode, std::optional<std::uint32_t> uid,
                                               std::optional<SocketOwnerHint> hint) {
  Located how;
  const auto first = locate(inode, uid, hint, how);
  if (!first) return {};
  const std::uint64_t now = bootTicks();
  std::optional<Walk> last;
  {
    std::lock_guard lock(mutex_);
    if (const auto it = walks_.find(inode); it != walks_.end() && it->second.first == *first) {
      last = it->second;
    } else if (how.path == Located::Path::recent || how.path == Located::Path::made) {
      // Its holder's own new socket (it held another on that descriptor
      // since it started, or the kernel saw it make the socket): a child
      // could only have it if forked between the socket's making and its
      // first packet, and so by a holder that could as well connect for the
      // child itself. Nothing more is read on this, the most common, path;
      // later lookups read the children started since.
      if (walks_.size() >= kMaxWalkedSockets) walks_.clear();
      walks_.insert_or_assign(inode, Walk{*first, {}, now});
      return {*first};
    }
  }
  std::vector<Holder> others;
  std::unordered_set<pid_t> seen{*first};
  // Related processes still to read; `true`: read its children too, whether
  // or not it holds the socket (one that closed its copy may have passed it on).
  std::vector<std::pair<pid_t, bool>> pending;
  // Children started before this cannot have inherited the socket; nothing: any may have.
  std::optional<std::uint64_t> started_after;
  const auto descend = [&](pid_t pid) {
    for (const pid_t child : childrenOf(pid)) {
      if (!seen.insert(child).second) continue;
      if (started_after) {
        // A tick's margin: the clock and the start time count in whole ticks.
        const auto start = startOf(child);
        if (start && *start + 1 < *started_after) continue;
      }
      pending.emplace_back(child, true);
    }
  };
  if (last) {
    for (const Holder& h : last->others) {
      if (!seen.insert(h.pid).second) continue;
      const auto fd = holds(h, inode) ? std::optional(h.fd) : descriptorHolding(h.pid, inode);
      if (fd) others.push_back({h.pid, *fd});
    }
    // A socket with many flows has its children read at most so often; one
    // started meanwhile is found at the next read, which looks back to this one's.
    if (now - last->ticks < recheckTicks()) {
      std::vector<pid_t> holders{*first};
      for (const Holder& h : others) holders.push_back(h.pid);
      std::lock_guard lock(mutex_);
      if (const auto it = walks_.find(inode); it != walks_.end() && it->second.first == *first)
        it->second.others = std::move(others);
      return holders;
    }
    started_after = last->ticks;
  } else {
    const auto user = userOf(*first);
    std::optional<pid_t> up = *first;
    for (int i = 0; user && i < kMaxHolderAncestors; ++i) {
      up = parentOf(*up);
      if (!up || *up <= 1 || userOf(*up) != user || !seen.insert(*up).second) break;
      pending.emplace_back(*up, false);
    }
  }
  descend(*first);
  for (std::size_t i = 0, n = others.size(); i < n; ++i) descend(others[i].pid);
  std::size_t read = 0;
  for (std::size_t next = 0;
       next < pending.size() && read < kMaxHolderRelatives && others.size() + 1 < kMaxSocketHolders; ++next) {
    const auto [pid, children] = pending[next];
    ++read;
    const auto fd = descriptorHolding(pid, inode);
    if (fd) others.push_back({pid, *fd});
    if (fd || children) descend(pid);
  }
  std::vector<pid_t> holders{*first};
  for (const Holder& h : others) holders.push_back(h.pid);
  std::lock_guard lock(mutex_);
  if (walks_.size() >= kMaxWalkedSockets) walks_.clear();
  walks_.insert_or_assign(inode, Walk{*first, std::move(others), now});
  return holders;
}

std::size_t SocketOwnerCache::rescans() const {
  std::lock_guard lock(mutex_);
  return rescans_;
}

}  // namespace nolt_extension
