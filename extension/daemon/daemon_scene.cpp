/*
 * Builds a throwaway installation of the daemon for tests, runs it and its clients in network
 * namespaces, and reads back what they did. DaemonScene::make prepares everything a run needs; a
 * test then writes a config, starts the daemon and waits until its socket appears. On the kernel
 * path the scene also owns a cgroup and a bpf file system, and DaemonPathSetup moves the forked
 * daemon into both before exec. On either path, whatever needs memory is prepared before fork, so
 * that the child makes little more than system calls. Each owner object undoes its part in its
 * destructor, which also cleans up after a make() that fails halfway.
 */
#include "extension/daemon/daemon_scene.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <utility>

#include "extension/kernel_filter/cgroup_root.h"
#include "extension/kernel_filter/cgroup_testing.h"
#include "extension/kernel_filter/kernel_verdicts.h"
#include "extension/netfilter/filter_rules.h"

namespace nolt_extension::testing {
namespace {

using namespace std::chrono_literals;
using nolt_platform::ipc::testing::runProgram;

// 30 s: under a sanitizer on a busy machine a daemon takes seconds to start.
constexpr int kSocketWaitSteps = 3000;
// Serves as the package's name in the status file and as the base name of its md5sums file; the
// two must agree for the listed files to belong to the package.
constexpr const char* kPackageName = "nolt-scene-client";

// Sets the descriptor to -1, so closing twice does nothing and a number the system has since
// reused is not closed by mistake.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A process ended by a signal has no exit code and gives -1: exit(126) yields 126, a SIGKILL
// yields -1.
int exitCodeOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// How long a cgroup's last processes may take to leave it once killed.
constexpr int kCgroupEmptySteps = 200;  // 2 s

// In a forked child: says why it cannot go on, on standard error, and ends.
[[noreturn]] void refuse(const char* step) {
  // Saved first, because the writes below may change errno.
  const int why = errno;
  static constexpr char kPrefix[] = "scene: the daemon cannot take its path: ";
  (void)!::write(STDERR_FILENO, kPrefix, sizeof kPrefix - 1);
  (void)!::write(STDERR_FILENO, step, std::strlen(step));
  // Unlike strerror, this neither allocates nor translates, so it can be used between fork and
  // exec; it returns null for an unknown number.
  const char* reason = ::strerrordesc_np(why);
  if (reason == nullptr) reason = "unknown error";
  (void)!::write(STDERR_FILENO, ": ", 2);
  (void)!::write(STDERR_FILENO, reason, std::strlen(reason));
  (void)!::write(STDERR_FILENO, "\n", 1);
  ::_exit(126);
}

}  // namespace

// Only the exact value "kernel" selects the kernel path; an unset variable or any other spelling
// means the queue.
FilterPath filterPathOfRun() {
  const char* path = std::getenv("NOLT_FILTER_PATH");
  return path && std::strcmp(path, "kernel") == 0 ? FilterPath::kernel : FilterPath::queue;
}

// Returns null with the reason in `why`. The members are filled in only as each step succeeds, so
// the destructor run on a failure undoes just what was done.
std::unique_ptr<SceneCgroup> SceneCgroup::make(const std::string& tag, std::string& why) {
  std::unique_ptr<SceneCgroup> cgroup(new SceneCgroup());
  cgroup->hierarchy_ = cgroupV2Mount();
  if (cgroup->hierarchy_.empty()) {
    // Only this thread (and what it starts) sees the hierarchy mounted.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      why = std::string("no private mount namespace for a cgroup v2 hierarchy: ") + std::strerror(errno);
      return nullptr;
    }
    // mkdtemp replaces the X's in place, so after it this array holds the real folder name.
    char scratch[] = "/tmp/nolt-scene-cgroup-XXXXXX";
    if (::mkdtemp(scratch) == nullptr || ::mount("cgroup2", scratch, "cgroup2", 0, nullptr) != 0) {
      // The message is built before rmdir, which could overwrite errno.
      why = std::string("no cgroup v2 hierarchy could be mounted: ") + std::strerror(errno);
      if (scratch[0] != '\0') ::rmdir(scratch);
      return nullptr;
    }
    // `mounted_` is set only for a hierarchy mounted here; one that the machine already had is
    // used but not unmounted at the end.
    cgroup->hierarchy_ = cgroup->mounted_ = scratch;
  }
  // The pid keeps test programs running at the same time apart: tag "a" in process 4242 gives
  // ".../nolt-scene-a-4242".
  const std::string path = cgroup->hierarchy_ + "/nolt-scene-" + tag + "-" + std::to_string(::getpid());
  if (::mkdir(path.c_str(), 0755) != 0) {
    why = "no cgroup could be made under " + cgroup->hierarchy_ + ": " + std::strerror(errno);
    return nullptr;
  }
  cgroup->path_ = path;
  return cgroup;
}

// The cgroup goes before the hierarchy, since its path lies inside that mount. Removal is tried up
// to 200 times, 10 ms apart, and only while the kernel answers EBUSY; any other error ends the
// loop at once.
SceneCgroup::~SceneCgroup() {
  if (!path_.empty()) {
    // A process left behind (an orphan of a killed client) would keep the cgroup.
    for (int i = 0; i < kCgroupEmptySteps && ::rmdir(path_.c_str()) != 0 && errno == EBUSY; ++i) {
      // Read anew on each round, so a process forked while the others were being killed is caught
      // by the next one.
      std::ifstream procs(path_ + "/cgroup.procs");
      for (pid_t pid = 0; procs >> pid;) ::kill(pid, SIGKILL);
      std::this_thread::sleep_for(10ms);
    }
  }
  if (!mounted_.empty()) {
    ::umount2(mounted_.c_str(), MNT_DETACH);
    ::rmdir(mounted_.c_str());
  }
}

// Opened ahead of the fork: the child can then join through the descriptor without building a
// path, and O_CLOEXEC keeps it out of the program it executes.
int SceneCgroup::openProcs() const { return ::open((path_ + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC); }

// To cgroup.procs, "0" stands for the writing process itself, so the child needs no pid of its own
// as text.
bool SceneCgroup::join(int procsFd) { return ::write(procsFd, "0", 1) == 1; }

// Forks a holder process that mounts a bpf file system in a mount namespace of its own and then
// stays alive. `ready` carries its one-byte report; the holder blocks on `hold`. Its pid gives the
// scene two ways in: the namespace descriptor for daemons, and /proc/<pid>/root for namesIn().
std::unique_ptr<PinFileSystem> PinFileSystem::make(std::string& why) {
  int ready[2], hold[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return why = "no pipe", nullptr;
  if (::pipe2(hold, O_CLOEXEC) != 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    return why = "no pipe", nullptr;
  }
  const pid_t holder = ::fork();
  if (holder == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    char byte = 0;
    const bool mounted = ::unshare(CLONE_NEWNS) == 0 &&
                         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                         ::mount("bpf", "/sys/fs/bpf", "bpf", 0, "mode=0700") == 0;
    // Both outcomes are reported, so the parent need not guess from silence; a holder that failed
    // then exits.
    byte = mounted ? 1 : 0;
    if (::write(ready[1], &byte, 1) != 1 || !mounted) ::_exit(1);
    // Till the scene closes its end.
    while (::read(hold[0], &byte, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  std::unique_ptr<PinFileSystem> fs(new PinFileSystem());
  fs->holder_ = holder;
  fs->hold_ = hold[1];
  char byte = 0;
  // The parent has closed its own writing end by now, so a holder that dies before reporting gives
  // end of file here instead of a wait without end.
  const bool mounted = holder > 0 && ::read(ready[0], &byte, 1) == 1 && byte == 1;
  ::close(ready[0]);
  if (mounted) fs->namespace_ = ::open(("/proc/" + std::to_string(holder) + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC);
  // Returning null destroys `fs`, which kills and reaps the holder and closes the pipe.
  if (fs->namespace_ < 0) return why = "no bpf file system of the scene's own could be mounted", nullptr;
  return fs;
}

// The holder is killed and then reaped, so no zombie is left. The check above zero matters after a
// failed fork: kill(-1) would signal every process it may.
PinFileSystem::~PinFileSystem() {
  if (namespace_ >= 0) ::close(namespace_);
  if (hold_ >= 0) ::close(hold_);
  if (holder_ > 0) {
    ::kill(holder_, SIGKILL);
    ::waitpid(holder_, nullptr, 0);
  }
}

// Looks through the holder's root, so the caller sees the scene's pins without entering that
// namespace. A missing folder gives an empty list, and sorting gives a stable order to compare
// with.
std::vector<std::string> PinFileSystem::namesIn(const std::string& folder) const {
  std::vector<std::string> names;
  std::error_code error;
  const std::string path = "/proc/" + std::to_string(holder_) + "/root/sys/fs/bpf/" + folder;
  for (const auto& entry : std::filesystem::directory_iterator(path, error))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Runs in the parent, before fork: it finds the paths and opens the descriptors that enter() will
// use. The queue path needs work in the child only when the test itself runs in its own cgroup
// namespace, in which case the hierarchy is hidden from the daemon.
DaemonPathSetup::DaemonPathSetup(FilterPath path, const SceneCgroup* cgroup, const PinFileSystem* pins) : path_(path) {
  if (path == FilterPath::kernel) {
    procsFd_ = cgroup ? cgroup->openProcs() : -1;
    hierarchy_ = cgroup ? cgroup->hierarchy() : "";
    pinNamespace_ = pins ? pins->namespaceFd() : -1;
    return;
  }
  hide_ = inOwnCgroupNamespace();
  if (hide_) hierarchy_ = cgroupV2Mount();
}

// Only the cgroup descriptor was opened here; the namespace descriptor is borrowed from
// PinFileSystem, which must outlive this object and closes it itself.
DaemonPathSetup::~DaemonPathSetup() {
  if (procsFd_ >= 0) ::close(procsFd_);
}

// Called in the forked child only, as it changes the calling process for good. It either returns
// true or ends the process through refuse() with code 126, so the caller need not test the result.
bool DaemonPathSetup::enter() const {
  if (path_ == FilterPath::queue && !hide_) return true;
  if (path_ == FilterPath::kernel) {
    if (procsFd_ < 0 || hierarchy_.empty()) refuse("the scene has no cgroup");
    if (!SceneCgroup::join(procsFd_)) refuse("joining the scene's cgroup");
    // Must follow the join: a new cgroup namespace takes the cgroup its creator is in at that
    // moment as its root.
    if (::unshare(CLONE_NEWCGROUP) != 0) refuse("a cgroup namespace");
    // A copy of its namespace below: the same bpf file system. A sanitizer's
    // thread started in the child may share its file-system view, which
    // setns refuses to move: this one gets its own first.
    if (pinNamespace_ >= 0 && (::unshare(CLONE_FS) != 0 || ::setns(pinNamespace_, CLONE_NEWNS) != 0))
      refuse("entering the scene's pins");
  }
  // Comes after setns, so the daemon gets a copy of the holder's mounts and the unmounting below
  // does not alter the holder's own view.
  if (::unshare(CLONE_NEWNS) != 0) refuse("a mount namespace");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) refuse("private mounts");
  // The machine's view of the hierarchy goes; on the kernel path the
  // namespace's own comes in its place, its root the scene's cgroup.
  if (!hierarchy_.empty() && ::umount2(hierarchy_.c_str(), MNT_DETACH) != 0) refuse("unmounting the hierarchy");
  if (path_ == FilterPath::kernel && ::mount("cgroup2", hierarchy_.c_str(), "cgroup2", 0, nullptr) != 0)
    refuse("mounting the cgroup namespace's hierarchy");
  // The daemon pins its verdicts there (or removes what it finds): in a bpf
  // file system of its own, never the machine's.
  if (pinNamespace_ < 0 && ::mount("bpf", "/sys/fs/bpf", "bpf", 0, "mode=0700") != 0)
    refuse("mounting a bpf file system of the daemon's own");
  return true;
}

// Tries a real attach to the scene's cgroup; an empty string means that the kernel accepted the
// program.
std::string kernelRefusal(const SceneCgroup& cgroup) {
  auto probe = KernelVerdicts::attach(cgroup.path(), kAllowMarkBit);
  return probe ? "" : "the kernel refuses the kernel verdicts' program: " + probe.error();
}

// The last match wins, because restarts append to the same log and only the latest daemon's
// statement counts. Empty when no line says either.
std::string kernelVerdictsLine(const std::string& log) {
  std::istringstream lines(log);
  std::string found;
  for (std::string line; std::getline(lines, line);) {
    if (line.find(kKernelVerdictsOn) != std::string::npos || line.find(kKernelVerdictsOff) != std::string::npos) {
      found = line;
    }
  }
  return found;
}

// A file that cannot be opened reads as empty, the same as one with nothing in it.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Starts `argv` with its input and output on pipes, optionally in a named network namespace, a
// cgroup and another user. Returns nothing when a descriptor, a pipe or the fork fails; a failure
// inside the child shows only later, as exit code 126 for the setup or 127 for exec.
std::optional<ChildProcess> ChildProcess::start(const std::vector<std::string>& argv, uid_t uid,
                                                const std::string& netns, const std::string& stderrPath,
                                                const SceneCgroup* cgroup) {
  // Everything the child needs is made before fork: after it only system calls.
  std::vector<char*> args;
  // The pointers refer to the caller's strings, which live past the fork; execv takes non-const
  // pointers but does not write through them.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int netnsFd = netns.empty() ? -1 : ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
  if (!netns.empty() && netnsFd < 0) return std::nullopt;
  const int errFd =
      stderrPath.empty() ? -1 : ::open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int procsFd = cgroup ? cgroup->openProcs() : -1;
  const auto closeOwn = [&] {
    for (const int fd : {netnsFd, errFd, procsFd})
      if (fd >= 0) ::close(fd);
  };
  int in[2], out[2];
  if ((cgroup && procsFd < 0) || ::pipe2(in, O_CLOEXEC) != 0) {
    closeOwn();
    return std::nullopt;
  }
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    closeOwn();
    return std::nullopt;
  }
  const pid_t pid = ::fork();
  // dup2 clears close-on-exec on the copies, so the standard descriptors reach the program while
  // the pipe ends and the other files opened here close at exec.
  if (pid == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    if (errFd >= 0) ::dup2(errFd, STDERR_FILENO);
    if (netnsFd >= 0 && ::setns(netnsFd, CLONE_NEWNET) != 0) ::_exit(126);
    // Before it connects: its sockets meet the kernel verdicts' hooks.
    if (procsFd >= 0 && !SceneCgroup::join(procsFd)) ::_exit(126);
    // Comes last because entering the namespace and the cgroup needs root. Groups are dropped
    // before the user, as after setuid the process may no longer change them; `uid` serves as the
    // group id too.
    if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(126);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  // The parent has also closed the child's pipe ends by now; had it kept the writing end of `out`,
  // reads would never see end of file.
  closeOwn();
  if (pid < 0) {
    ::close(in[1]);
    ::close(out[0]);
    return std::nullopt;
  }
  return ChildProcess(pid, in[1], out[0]);
}

// The source is left with -1 everywhere, so its destructor neither kills the child nor closes the
// pipes now owned here.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      in_(std::exchange(other.in_, -1)),
      out_(std::exchange(other.out_, -1)),
      buffered_(std::move(other.buffered_)) {}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) stop(SIGKILL);
  closeFd(in_);
  closeFd(out_);
}

// Goes on after a partial write. Once closeInput() was called it returns false, since nothing is
// written and the newline alone makes `bytes` non-empty.
bool ChildProcess::writeLine(const std::string& line) {
  const std::string bytes = line + "\n";
  std::size_t done = 0;
  while (in_ >= 0 && done < bytes.size()) {
    const ssize_t n = ::write(in_, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return done == bytes.size();
}

void ChildProcess::closeInput() { closeFd(in_); }

// `timeout` covers the whole call, not each read. Bytes past the newline stay in `buffered_`: a
// chunk "a\nb" returns "a" and keeps "b" for the next call.
std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Checked before the time and the descriptor, so lines already received are still returned
    // after the child has closed its output or with a timeout of zero.
    if (const auto end = buffered_.find('\n'); end != std::string::npos) {
      std::string line = buffered_.substr(0, end);
      buffered_.erase(0, end + 1);
      return line;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (out_ < 0 || left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
    char chunk[65536];
    const ssize_t n = ::read(out_, chunk, sizeof chunk);
    // An unfinished last line is not returned here; it stays in the buffer for readRest().
    if (n <= 0) {
      closeFd(out_);
      return std::nullopt;
    }
    buffered_.append(chunk, static_cast<std::size_t>(n));
  }
}

// Blocks until every holder of the pipe's writing end has closed it, including processes the child
// started. Returns what readLine() left over followed by the rest, and leaves the buffer empty.
std::string ChildProcess::readRest() {
  char chunk[65536];
  ssize_t n;
  while (out_ >= 0 && (n = ::read(out_, chunk, sizeof chunk)) > 0) buffered_.append(chunk, static_cast<std::size_t>(n));
  closeFd(out_);
  return std::exchange(buffered_, {});
}

int ChildProcess::stop(int signal) {
  if (pid_ > 0) ::kill(pid_, signal);
  return wait();
}

// The pid is cleared as it is reaped, so a second call returns -1 and stop() cannot signal an
// unrelated process that got the same number.
int ChildProcess::wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  ::waitpid(std::exchange(pid_, -1), &status, 0);
  return exitCodeOf(status);
}

// Returns null with the reason in `why`. The cgroup and the kernel's consent come first on the
// kernel path, before the network namespaces and the installs are made for nothing.
std::unique_ptr<DaemonScene> DaemonScene::make(const std::string& tag, const Programs& programs, std::string& why,
                                               FilterPath path) {
  if (::geteuid() != 0) {
    why = "needs root: the daemon trusts only root-owned installs";
    return nullptr;
  }
  std::unique_ptr<DaemonScene> scene(new DaemonScene());
  scene->path_ = path;
  if (path == FilterPath::kernel) {
    scene->cgroup_ = SceneCgroup::make(tag, why);
    if (!scene->cgroup_) return nullptr;
    // Where the kernel refuses the program, the daemon would only say so.
    if (const std::string refused = kernelRefusal(*scene->cgroup_); !refused.empty()) {
      why = refused;
      return nullptr;
    }
  }
  scene->netns_ = NetnsPair::make(tag, why);
  if (!scene->netns_) return nullptr;
  // After the namespaces: the daemons enter a copy of the mounts it sees then.
  if (path == FilterPath::kernel && !(scene->pins_ = PinFileSystem::make(why))) return nullptr;
  scene->programs_ = programs;
  const auto& prefix = scene->prefix_;
  scene->daemon_ = prefix.install(programs.daemon, "libexec/nolt/nolt-network-filter");
  scene->app_ = prefix.install(programs.peer, "bin/nolt");
  ::mkdir((prefix.path() + "/run").c_str(), 0755);
  scene->socket_ = prefix.path() + "/run/nolt/filter.sock";
  scene->config_ = prefix.path() + "/filter.conf";
  scene->state_ = prefix.path() + "/state";
  scene->log_ = prefix.path() + "/daemon.log";
  // Writes a database without files, so the `package_db` path in the settings exists even when a
  // test lists no client.
  scene->listInPackageDatabase({});
  return scene;
}

DaemonScene::~DaemonScene() {
  if (pid_ > 0) stop(SIGTERM);
}

std::string DaemonScene::installClient(const std::string& name) const {
  return prefix_.install(programs_.client, "bin/" + name);
}

// Rewrites both files, so a call replaces the former list rather than adding to it. The paths must
// be absolute.
void DaemonScene::listInPackageDatabase(const std::vector<std::string>& paths) const {
  const std::string db = prefix_.path() + "/dpkg";
  std::filesystem::create_directories(db + "/info");
  std::ofstream(db + "/status") << "Package: " << kPackageName
                                << "\nStatus: install ok installed\nArchitecture: amd64\nVersion: 1.0\n"
                                   "Description: client programs of a test\n";
  std::ofstream md5sums(db + "/info/" + kPackageName + ".md5sums");
  for (const auto& path : paths) {
    // md5sum prints "DIGEST  PATH"; the database names files without the first "/".
    const std::string line = runProgram("md5sum " + path);
    // An MD5 digest is 32 hex digits; "/tmp/x/bin/a" is listed as "tmp/x/bin/a".
    md5sums << line.substr(0, 32) << "  " << path.substr(1) << "\n";
  }
}

std::string DaemonScene::standardSettings() const {
  return "socket_path = " + socket_ + "\nsocket_user = " + std::to_string(kDesktopUid) + "\nstate_dir = " + state_ +
         "\npackage_db = " + prefix_.path() + "/dpkg\n";
}

// Puts the scene's own namespace and queue before the caller's settings and replaces any earlier
// file. Mode 0644 is set explicitly, because the daemon's configuration must not be writable by
// group or others, whatever the umask.
void DaemonScene::writeConfig(const std::string& settings) const {
  std::ofstream(config_) << "filter_netns = /run/netns/" << netns_->client() << "\nqueue = " << queue() << "\n"
                         << settings;
  ::chmod(config_.c_str(), 0644);
}

// Lies between 7406 and 27405, so it fits 16 bits: pid 45000 gives 7406 + 5000 = 12406. It stays
// the same throughout the process, which queuedPackets() relies on to find the queue that
// writeConfig() named.
std::uint16_t DaemonScene::queue() const { return static_cast<std::uint16_t>(7406 + ::getpid() % 20000); }

pid_t DaemonScene::start(const std::string& stderrPath) {
  // A restart adds to the log; a path given is written afresh.
  const int errFd = stderrPath.empty() ? ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)
                                       : ::open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // Built before the fork so that the child finds its descriptors open; the parent's copy closes
  // the cgroup descriptor on return.
  const DaemonPathSetup setup(path_, cgroup_.get(), pins_.get());
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (errFd >= 0) ::dup2(errFd, STDERR_FILENO);
    setup.enter();
    ::execl(daemon_.c_str(), daemon_.c_str(), "--config", config_.c_str(), "--log-stderr", nullptr);
    ::_exit(127);
  }
  if (errFd >= 0) ::close(errFd);
  // A daemon started while another is still tracked does not replace it: stop() and wait() keep
  // acting on the first, and the caller must reap the second by the returned pid.
  if (pid_ <= 0) pid_ = pid;
  return pid;
}

std::string DaemonScene::log() const { return readFile(log_); }

bool DaemonScene::startAndWait() {
  start();
  return waitForSocket();
}

// Polls for up to 3000 steps of 10 ms. A socket left by an earlier daemon would end the wait too
// soon, which is why wait() removes it.
bool DaemonScene::waitForSocket() const {
  for (int i = 0; i < kSocketWaitSteps; ++i) {
    struct stat st {};
    if (::lstat(socket_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

int DaemonScene::stop(int signal) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, signal);
  return wait();
}

// Also forgets the pid, after which start() tracks the next daemon. Returns -1 when none is
// tracked or a signal ended it.
int DaemonScene::wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  ::waitpid(std::exchange(pid_, -1), &status, 0);
  // A restarted daemon makes its socket anew; an old one must not look ready.
  ::unlink(socket_.c_str());
  return exitCodeOf(status);
}

std::string DaemonScene::callOnce(const std::string& calls) const {
  return runProgram(app_ + " " + socket_ + " " + daemon_ + " " + calls);
}

std::optional<ChildProcess> DaemonScene::startClient(const std::vector<std::string>& argv) const {
  return startClientAs(argv, kDesktopUid);
}

// On the queue path the scene has no cgroup, so the null pointer leaves the client in the cgroup
// of the test.
std::optional<ChildProcess> DaemonScene::startClientAs(const std::vector<std::string>& argv, uid_t uid) const {
  return ChildProcess::start(argv, uid, netns_->client(), "", cgroup_.get());
}

std::string DaemonScene::clientRules() const {
  return NetnsPair::exec(netns_->client(), {"iptables-save"}).value_or("");
}

// Nothing is returned when the table cannot be read or has no line for this scene's queue, which
// differs from a bound queue whose id is 0.
std::optional<std::uint64_t> DaemonScene::queuedPackets() const {
  // One line a bound queue: number, peer, waiting, copy mode, copy range,
  // dropped, dropped by the reader, the last packet's id, 1.
  const auto table = NetnsPair::exec(netns_->client(), {"cat", "/proc/net/netfilter/nfnetlink_queue"});
  if (!table) return std::nullopt;
  std::istringstream lines(*table);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::uint64_t number = 0, skipped = 0, id = 0;
    if (!(fields >> number) || number != queue()) continue;
    // Skips the six fields between the number and the id: in "12406 4321 0 2 65531 0 0 57 1" they
    // are 4321 to the second 0 before 57, and 57 is returned.
    for (int i = 0; i < 6; ++i) fields >> skipped;
    if (fields >> id) return id;
  }
  return std::nullopt;
}

// Counts matches that do not overlap: "aa" occurs once in "aaa". `needle` must not be empty, since
// the search moves on by its length.
std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

}  // namespace nolt_extension::testing
