#include "platform/fanotify/fanotify_event_service.h"

#include <fcntl.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/capability.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>
#include <list>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "platform/fanotify/fanotify_records.h"
#include "platform/process/process_table.h"

namespace nolt_platform {
namespace {

constexpr std::uint64_t kMarkMask =
    FAN_ACCESS | FAN_MODIFY | FAN_CLOSE_WRITE | FAN_CLOSE_NOWRITE | FAN_CREATE | FAN_RENAME;
constexpr std::uint32_t kMessageVersion = 4;
constexpr std::size_t kProcConnectorBuffer = 4096;
constexpr std::size_t kMaxProcEventsPerDrain = 256;
// Every process on the machine posts here; a build or a test run starts
// thousands a second, and the default buffer loses starts within a burst.
constexpr int kProcConnectorReceiveBytes = 8 << 20;

EsTime wallNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return {ts.tv_sec, ts.tv_nsec};
}

std::uint64_t monotonicNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
}

EsAuditToken tokenArray(const nolt_shared::AuditToken& token) {
  EsAuditToken out{};
  const std::string bytes = token.bytes();
  std::memcpy(out.data(), bytes.data(), out.size());
  return out;
}

std::string fdPath(int fd) {
  char link[4096];
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof link) return {};
  return std::string(link, static_cast<std::size_t>(n));
}

// A descriptor of a watched folder, and the mount it was opened through: a
// file handle names a folder of the file system, and the path it resolves
// to is the one seen through the mount of the descriptor given with it.
struct PlaceMount {
  std::uint64_t fsid = 0;
  std::uint64_t mount_id = 0;
  int fd = -1;
};

// Whether `path`, looked up afresh, is the folder `fd` holds: through a
// mount whose root is not the file system's (a bind mount), a folder
// outside it resolves to a path that is not its own; a removed one has none.
bool reachedAs(int fd, const std::string& path) {
  struct stat held {};
  struct stat named {};
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

// The name the kernel gives a file made without one: "#" and its inode.
bool unnamed(const std::string& name) {
  return name.size() > 1 && name[0] == '#' &&
         std::all_of(name.begin() + 1, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string joined(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

class FanotifyEventClient final : public FileEventClient {
 public:
  FanotifyEventClient(int fan_fd, std::vector<PlaceMount> mounts, std::vector<std::string> places,
                      const FanotifyConfig& config, EsMessageHandler handler)
      : fan_fd_(fan_fd),
        wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        mounts_(std::move(mounts)),
        places_(std::move(places)),
        processes_(config.proc_root),
        handler_(std::move(handler)) {}

  ~FanotifyEventClient() override { close(); }

  bool subscribe(std::span<const EsEventType> events) override {
    std::uint64_t mask = 0;
    for (const auto e : events) mask |= bitOf(e);
    subscribed_ = mask;
    if (!thread_.joinable() && !closed_) {
      if (mask & (bitOf(EsEventType::exec) | bitOf(EsEventType::exit))) proc_fd_ = openProcConnector();
      thread_ = std::thread([this] { run(); });
    }
    return true;
  }

  bool unsubscribeAll() override {
    subscribed_ = 0;
    return true;
  }

  bool close() override {
    if (closed_.exchange(true)) return true;
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    for (const auto& mount : mounts_) ::close(mount.fd);
    mounts_.clear();
    bool ok = ::close(fan_fd_) == 0;
    if (proc_fd_ >= 0) ::close(proc_fd_);
    ::close(wake_fd_);
    return ok;
  }

  std::string leaveOut(const std::string& place) override {
    if (closed_) return "the file event client is closed";
    std::string folder = place;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    // An ignore mark on the folder for its children's events: the kernel then
    // neither builds nor queues them. Not followed, and only a folder, so a
    // link put in its place covers nothing else.
    if (::fanotify_mark(fan_fd_, FAN_MARK_ADD | FAN_MARK_IGNORE_SURV | FAN_MARK_DONT_FOLLOW | FAN_MARK_ONLYDIR,
                        kMarkMask | FAN_EVENT_ON_CHILD, AT_FDCWD, folder.c_str()) != 0)
      return "fanotify_mark " + folder + ": " + std::strerror(errno);
    return {};
  }

 private:
  static std::uint64_t bitOf(EsEventType e) { return std::uint64_t{1} << static_cast<std::uint32_t>(e); }
  bool wants(EsEventType e) const { return (subscribed_.load() & bitOf(e)) != 0; }

  void run() {
    std::vector<std::uint8_t> buffer(kFanotifyReadBytes);
    // Ends when close() wakes it; every pass handles what one read returned.
    while (!closed_) {
      pollfd fds[3] = {{wake_fd_, POLLIN, 0}, {fan_fd_, POLLIN, 0}, {proc_fd_, POLLIN, 0}};
      const nfds_t count = proc_fd_ >= 0 ? 3 : 2;
      if (::poll(fds, count, -1) < 0 && errno != EINTR) return;
      if (closed_ || (fds[0].revents & POLLIN)) return;
      // Program starts first: their facts must be read while the process
      // still runs, and a busy filesystem would otherwise keep them waiting.
      if (count == 3 && (fds[2].revents & POLLIN)) drainProcConnector();
      if (fds[1].revents & POLLIN) {
        const ssize_t n = ::read(fan_fd_, buffer.data(), buffer.size());
        if (n > 0) {
          for (auto& record : parseFanotifyBuffer({buffer.data(), static_cast<std::size_t>(n)})) {
            handleFile(record);
            if (record.pidfd && *record.pidfd >= 0) ::close(*record.pidfd);
            if (proc_fd_ >= 0) drainProcConnector();
          }
        }
      }
    }
  }

  // Handles every process event already waiting (bounded per call).
  void drainProcConnector() {
    std::uint8_t datagram[kProcConnectorBuffer];
    for (std::size_t i = 0; i < kMaxProcEventsPerDrain; ++i) {
      const ssize_t n = ::recv(proc_fd_, datagram, sizeof datagram, MSG_DONTWAIT);
      // An overflow is reported once; what arrived after it is still queued.
      if (n < 0 && errno == ENOBUFS) continue;
      if (n <= 0) return;
      if (auto e = parseProcConnectorDatagram({datagram, static_cast<std::size_t>(n)})) handleProcess(*e);
    }
  }

  bool monitored(const std::string& path) const {
    for (const auto& place : places_)
      if (path.compare(0, place.size(), place) == 0) return true;
    return false;
  }

  std::optional<EsProcess> processOf(pid_t pid) const {
    const auto token = processes_.tokenOf(pid);
    if (!token) return std::nullopt;
    EsProcess p;
    p.auditToken = tokenArray(*token);
    if (const auto ppid = processes_.ppid(pid))
      if (const auto parent = processes_.tokenOf(*ppid)) p.parentAuditToken = tokenArray(*parent);
    p.isEsClient = pid == ::getpid();
    if (const auto exe = processes_.exe(pid)) {
      p.executable.path = *exe;
      struct stat st {};
      if (::stat(exe->c_str(), &st) == 0) {
        p.executable.mode = st.st_mode;
        p.executable.size = st.st_size;
      }
    }
    return p;
  }

  void deliver(EsMessage message) {
    message.version = kMessageVersion;
    message.time = wallNow();
    message.machTime = monotonicNs();
    message.actionType = EsActionType::notify;
    if (!closed_) handler_(message);
  }

  struct Located {
    std::string dir;
    std::string name;
    EsFile file;  // the entry, with its mode and size when it still exists
  };

  // A filesystem mark reports the whole filesystem: a build or an update
  // elsewhere floods the reader, so a folder found outside the places is
  // passed over without opening it again for a short while (a folder moved
  // into a place is seen once that has passed).
  bool knownOutside(const std::string& key) {
    const auto it = outside_.find(key);
    if (it == outside_.end()) return false;
    if (coarseMs() - it->second < kOutsideFolderMs) return true;
    outside_.erase(it);
    return false;
  }
  void rememberOutside(std::string key) {
    if (outside_.size() >= kMaxOutsideFolders) outside_.clear();
    outside_[std::move(key)] = coarseMs();
  }
  static std::int64_t coarseMs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
  }

  std::optional<Located> locate(const FanFid& fid) {
    if (fid.name.empty()) return std::nullopt;
    std::string key = std::to_string(fid.fsid) + ":" + fid.handle;
    if (knownOutside(key)) return std::nullopt;
    std::string handle = fid.handle;  // open_by_handle_at wants a mutable, aligned struct
    std::vector<std::uint64_t> aligned((handle.size() + 7) / 8);
    std::memcpy(aligned.data(), handle.data(), handle.size());
    // Through each mount of the file system that holds a place, until one
    // shows the folder where it is, in a place.
    Located where;
    int dirfd = -1;
    bool opened = false;
    for (const auto& mount : mounts_) {
      if (mount.fsid != fid.fsid) continue;
      const int fd = static_cast<int>(::syscall(SYS_open_by_handle_at, mount.fd,
                                                reinterpret_cast<file_handle*>(aligned.data()), O_PATH | O_CLOEXEC));
      if (fd < 0) continue;
      opened = true;
      std::string dir = fdPath(fd);
      if (!dir.empty() && monitored(dir + "/") && reachedAs(fd, dir)) {
        dirfd = fd;
        where.dir = std::move(dir);
        break;
      }
      ::close(fd);
    }
    if (dirfd < 0) {
      if (opened) rememberOutside(std::move(key));
      return std::nullopt;
    }
    where.name = fid.name;
    where.file.path = joined(where.dir, where.name);
    where.file.size = -1;  // not known unless the entry is still there
    struct stat st {};
    if (::fstatat(dirfd, fid.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      where.file.mode = st.st_mode;
      where.file.size = st.st_size;
    }
    ::close(dirfd);
    if (where.dir.empty() || !monitored(*where.file.path)) return std::nullopt;
    return where;
  }

  const FanFid* fidOf(const FanRecord& r, std::uint8_t type) const {
    for (const auto& f : r.fids)
      if (f.type == type) return &f;
    return nullptr;
  }

  // The pidfd keeps the facts honest: read them, then check that the process
  // is still the one that acted. A pidfd turns readable once its process has
  // exited; polling it needs no right to signal another user's process. A
  // process that ended, or is ending, before its event was read (cat, mv, a
  // download's curl) is known by what was learned at its start.
  std::optional<EsProcess> actor(const FanRecord& r) {
    if (r.pid <= 0) return std::nullopt;
    auto p = processOf(r.pid);
    bool ended = r.pidfd && *r.pidfd == FAN_NOPIDFD;
    if (r.pidfd && *r.pidfd >= 0) {
      pollfd exited{*r.pidfd, POLLIN, 0};
      ended = ::poll(&exited, 1, 0) != 0;
    }
    const auto known = known_.find(r.pid);
    return actingProcess(std::move(p), ended, r.pidfd.has_value(),
                         known != known_.end() ? &known->second.process : nullptr);
  }

  struct FileState {
    bool accessed = false;
    bool modified = false;
    std::int64_t wroteMs = 0;  // when its last write was told
    std::list<std::string>::iterator order;
  };

  FileState& stateOf(const std::string& key) {
    if (auto it = states_.find(key); it != states_.end()) return it->second;
    if (states_.size() >= kMaxTrackedFileStates) {
      states_.erase(order_.front());
      order_.pop_front();
    }
    order_.push_back(key);
    auto& s = states_[key];
    s.order = std::prev(order_.end());
    return s;
  }
  void forgetState(const std::string& key) {
    if (auto it = states_.find(key); it != states_.end()) {
      order_.erase(it->second.order);
      states_.erase(it);
    }
  }

  void handleFile(const FanRecord& r) {
    if (r.mask & FAN_RENAME) return handleRename(r);
    const FanFid* fid = fidOf(r, FAN_EVENT_INFO_TYPE_DFID_NAME);
    if (fid == nullptr || (r.mask & FAN_ONDIR)) return;
    auto where = locate(*fid);
    if (!where) return;
    // Gone before its event was read, as a temporary file written and
    // removed at once is: an entry that is no folder and was read or
    // opened for writing is a file, of a size not known. A file made
    // without a name (O_TMPFILE) is named "#" and its inode: no path.
    if (where->file.mode == 0 && (r.mask & (FAN_ACCESS | FAN_MODIFY | FAN_CLOSE_WRITE)) != 0 && !unnamed(where->name))
      where->file.mode = S_IFREG;
    const auto process = actor(r);
    if (!process) return;
    const std::string key = std::to_string(r.pid) + ":" + *where->file.path;
    EsMessage m;
    m.process = *process;
    if (r.mask & FAN_CREATE) {
      if (wants(EsEventType::create)) {
        EsCreateEvent e;
        e.destinationType = EsDestinationType::newPath;
        e.newPath.dir.path = where->dir;
        e.newPath.dir.mode = S_IFDIR;
        e.newPath.filename = where->name;
        e.newPath.mode = where->file.mode;
        m.event = e;
        deliver(m);
      }
    }
    if (r.mask & FAN_ACCESS) {
      FileState& s = stateOf(key);
      if (!s.accessed && wants(EsEventType::open)) {
        m.event = EsOpenEvent{where->file, kEsOpenRead};
        deliver(m);
      }
      s.accessed = true;
    }
    if (r.mask & FAN_MODIFY) {
      FileState& s = stateOf(key);
      if (!s.modified && wants(EsEventType::open)) {
        m.event = EsOpenEvent{where->file, kEsOpenWrite};
        deliver(m);
      }
      // A program writing in small pieces would post one event per piece:
      // the session's buffer then holds nothing but its writes, and every
      // other program's file work is dropped until it stops.
      const std::int64_t now = coarseMs();
      if ((!s.modified || now - s.wroteMs >= kWriteReportMs) && wants(EsEventType::write)) {
        s.wroteMs = now;
        m.event = EsWriteEvent{where->file};
        deliver(m);
      }
      s.modified = true;
    }
    if (r.mask & FAN_CLOSE_WRITE) {
      const auto it = states_.find(key);
      if (it != states_.end() && it->second.modified && wants(EsEventType::close)) {
        m.event = EsCloseEvent{true, where->file};
        deliver(m);
      }
    }
    if (r.mask & (FAN_CLOSE_WRITE | FAN_CLOSE_NOWRITE)) forgetState(key);
  }

  void handleRename(const FanRecord& r) {
    if (!wants(EsEventType::rename) || (r.mask & FAN_ONDIR)) return;
    const FanFid* from = fidOf(r, FAN_EVENT_INFO_TYPE_OLD_DFID_NAME);
    const FanFid* to = fidOf(r, FAN_EVENT_INFO_TYPE_NEW_DFID_NAME);
    if (from == nullptr || to == nullptr) return;
    const auto source = locate(*from);
    const auto destination = locate(*to);
    if (!source || !destination) return;
    const auto process = actor(r);
    if (!process) return;
    EsRenameEvent e;
    e.source = source->file;
    e.source.mode = destination->file.mode;  // the entry now lives at its new name
    e.source.size = destination->file.size;
    e.destinationType = EsDestinationType::newPath;
    e.newPath.dir.path = destination->dir;
    e.newPath.dir.mode = S_IFDIR;
    e.newPath.filename = destination->name;
    e.newPath.mode = destination->file.mode;
    EsMessage m;
    m.process = *process;
    m.event = e;
    deliver(m);
  }

  void handleProcess(const ProcEvent& e) {
    if (e.kind == ProcEvent::Kind::exit) {
      const auto it = known_.find(e.pid);
      if (it == known_.end() || it->second.ended) return;
      EsMessage m;
      m.process.auditToken = it->second.process.auditToken;
      m.event = EsExitEvent{e.exit_code};
      // Kept a while for the file events it left unread; the oldest ended go first.
      it->second.ended = true;
      ended_.push_back(e.pid);
      while (ended_.size() > kMaxRememberedEnds) {
        const auto old = known_.find(ended_.front());
        if (old != known_.end() && old->second.ended) known_.erase(old);
        ended_.pop_front();
      }
      if (wants(EsEventType::exit)) deliver(m);
      return;
    }
    const auto target = processOf(e.pid);
    if (!target) return;
    if (known_.size() >= kMaxTrackedProcesses) {
      known_.clear();
      ended_.clear();
    }
    known_[e.pid] = Known{*target, false};
    if (!wants(EsEventType::exec)) return;
    EsMessage m;
    m.process = *target;
    m.event = EsExecEvent{*target};
    deliver(m);
  }

  const int fan_fd_;
  const int wake_fd_;
  int proc_fd_ = -1;
  std::vector<PlaceMount> mounts_;  // one per mount that holds a place
  const std::vector<std::string> places_;
  const ProcessTable processes_;
  const EsMessageHandler handler_;
  std::atomic<std::uint64_t> subscribed_{0};
  std::atomic<bool> closed_{false};
  std::thread thread_;
  // Touched only by the delivery thread.
  std::unordered_map<std::string, FileState> states_;
  std::list<std::string> order_;
  // Processes seen starting: their facts, and whether they ended since.
  struct Known {
    EsProcess process;
    bool ended = false;
  };
  std::unordered_map<pid_t, Known> known_;
  std::unordered_map<std::string, std::int64_t> outside_;  // folder handle → when found outside the places
  std::deque<pid_t> ended_;                                // pids of ended entries, oldest first
};

std::uint32_t code(EsNewClientResult r) { return static_cast<std::uint32_t>(r); }

}  // namespace

std::optional<EsProcess> actingProcess(std::optional<EsProcess> read, bool ended, bool pidfd,
                                       const EsProcess* started) {
  if (!ended && read) {
    // An ending process lets go of its image before its pidfd says it ended:
    // read as it went, its token may have read and its executable not.
    if (!read->executable.path && started && started->auditToken == read->auditToken) return *started;
    return read;
  }
  if (!ended && !pidfd) return std::nullopt;
  // Its end need not have been told yet: an ending process closes its files
  // (the event that woke this reader) and lets go of its memory, so its
  // facts can no longer be read, before the kernel posts its exit. Told or
  // not, the last process seen starting with its pid is the one.
  if (started) return *started;
  return std::nullopt;
}

int openProcConnector() {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR);
  if (fd < 0) return -1;
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = CN_IDX_PROC;
  addr.nl_pid = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // Past the system's cap when privileged; a smaller buffer still works.
  const int bytes = kProcConnectorReceiveBytes;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  // nlmsghdr, cn_msg, then the operation.
  alignas(nlmsghdr) std::uint8_t request[NLMSG_HDRLEN + sizeof(cn_msg) + sizeof(std::uint32_t)] = {};
  nlmsghdr nlh{};
  nlh.nlmsg_len = sizeof request;
  nlh.nlmsg_type = NLMSG_DONE;
  cn_msg cn{};
  cn.id = {CN_IDX_PROC, CN_VAL_PROC};
  cn.len = sizeof(std::uint32_t);
  const std::uint32_t op = PROC_CN_MCAST_LISTEN;
  std::memcpy(request, &nlh, sizeof nlh);
  std::memcpy(request + NLMSG_HDRLEN, &cn, sizeof cn);
  std::memcpy(request + NLMSG_HDRLEN + sizeof cn, &op, sizeof op);
  if (::send(fd, &request, sizeof request, 0) < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

FanotifyEventService::FanotifyEventService(FanotifyConfig config) : config_(std::move(config)) {}

bool FanotifyEventService::entitled() {
  cap_t caps = cap_get_proc();
  if (caps == nullptr) return false;
  cap_flag_value_t value = CAP_CLEAR;
  const bool ok = cap_get_flag(caps, CAP_SYS_ADMIN, CAP_EFFECTIVE, &value) == 0 && value == CAP_SET;
  cap_free(caps);
  return ok;
}

FileEventService::NewClient FanotifyEventService::newClient(const std::vector<std::string>& places,
                                                            EsMessageHandler handler) {
  NewClient answer;
  const int fd = ::fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_DFID_NAME | FAN_REPORT_PIDFD | FAN_CLOEXEC | FAN_NONBLOCK,
                                 O_RDONLY | O_LARGEFILE | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    answer.result = code(e == EPERM                   ? EsNewClientResult::errNotPrivileged
                         : e == EMFILE || e == ENFILE ? EsNewClientResult::errTooManyClients
                                                      : EsNewClientResult::errInternal);
    answer.why = std::string("fanotify_init: ") + std::strerror(e) +
                 (e == EINVAL || e == ENOSYS ? " (the kernel lacks fanotify's folder, name or pidfd reports)" : "");
    return answer;
  }
  std::vector<PlaceMount> mounts;
  std::set<std::uint64_t> marked;  // file systems: one mark sees all of one
  const auto fail = [&](EsNewClientResult r, std::string why) {
    for (const auto& m : mounts) ::close(m.fd);
    ::close(fd);
    answer.result = code(r);
    answer.why = std::move(why);
    return std::move(answer);
  };
  std::string passedOver;
  for (const auto& place : places) {
    // Not O_PATH: open_by_handle_at wants a real descriptor inside the filesystem.
    const int dir = ::open(place.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) continue;  // a place this machine does not have
    struct statfs fs {};
    std::uint64_t fsid = 0;
    if (::fstatfs(dir, &fs) != 0) {
      ::close(dir);
      continue;
    }
    std::memcpy(&fsid, &fs.f_fsid, sizeof fsid);
    struct statx sx {};
    const std::uint64_t mountId =
        ::statx(dir, "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) == 0 && (sx.stx_mask & STATX_MNT_ID) != 0
            ? sx.stx_mnt_id
            : (std::uint64_t{1} << 63) | mounts.size();  // not told: each place is a mount of its own
    const bool seen = std::any_of(mounts.begin(), mounts.end(),
                                  [&](const PlaceMount& m) { return m.fsid == fsid && m.mount_id == mountId; });
    if (seen) {
      ::close(dir);
      continue;
    }
    if (marked.count(fsid) != 0) {
      mounts.push_back({fsid, mountId, dir});
      continue;
    }
    if (::fanotify_mark(fd, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, kMarkMask, AT_FDCWD, place.c_str()) != 0) {
      const int e = errno;
      ::close(dir);
      const std::string why = "fanotify_mark " + place + ": " + std::strerror(e);
      if (e == EPERM) return fail(EsNewClientResult::errNotPrivileged, why);
      if (e == ENOSPC) return fail(EsNewClientResult::errTooManyClients, why);
      if (e == EACCES) return fail(EsNewClientResult::errNotPermitted, why);
      // A filesystem that cannot report file handles (EXDEV, ENODEV, EOPNOTSUPP).
      if (passedOver.empty()) passedOver = why;
      continue;
    }
    marked.insert(fsid);
    mounts.push_back({fsid, mountId, dir});
  }
  if (mounts.empty()) {
    return fail(EsNewClientResult::errNotPermitted,
                passedOver.empty() ? "none of the watched folders exists" : passedOver);
  }
  answer.result = code(EsNewClientResult::success);
  answer.why = passedOver;
  answer.client = std::make_unique<FanotifyEventClient>(fd, std::move(mounts), places, config_, std::move(handler));
  return answer;
}

}  // namespace nolt_platform
