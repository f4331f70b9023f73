#include "extension/daemon/daemon_scene.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <utility>

namespace nolt_extension::testing {
namespace {

using namespace std::chrono_literals;
using nolt_platform::ipc::testing::runProgram;

constexpr int kSocketWaitSteps = 500;  // 5 s
constexpr const char* kPackageName = "nolt-scene-client";

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

int exitCodeOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

std::optional<ChildProcess> ChildProcess::start(const std::vector<std::string>& argv, uid_t uid,
                                                const std::string& netns, const std::string& stderrPath) {
  // Everything the child needs is made before fork: after it only system calls.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int netnsFd = netns.empty() ? -1 : ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
  if (!netns.empty() && netnsFd < 0) return std::nullopt;
  const int errFd = stderrPath.empty() ? -1 : ::open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return std::nullopt;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return std::nullopt;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    if (errFd >= 0) ::dup2(errFd, STDERR_FILENO);
    if (netnsFd >= 0 && ::setns(netnsFd, CLONE_NEWNET) != 0) ::_exit(126);
    if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(126);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  if (netnsFd >= 0) ::close(netnsFd);
  if (errFd >= 0) ::close(errFd);
  if (pid < 0) {
    ::close(in[1]);
    ::close(out[0]);
    return std::nullopt;
  }
  return ChildProcess(pid, in[1], out[0]);
}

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

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (const auto end = buffered_.find('\n'); end != std::string::npos) {
      std::string line = buffered_.substr(0, end);
      buffered_.erase(0, end + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (out_ < 0 || left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
    char chunk[65536];
    const ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n <= 0) {
      closeFd(out_);
      return std::nullopt;
    }
    buffered_.append(chunk, static_cast<std::size_t>(n));
  }
}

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

int ChildProcess::wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  ::waitpid(std::exchange(pid_, -1), &status, 0);
  return exitCodeOf(status);
}

std::unique_ptr<DaemonScene> DaemonScene::make(const std::string& tag, const Programs& programs, std::string& why) {
  if (::geteuid() != 0) {
    why = "needs root: the daemon trusts only root-owned installs";
    return nullptr;
  }
  std::unique_ptr<DaemonScene> scene(new DaemonScene());
  scene->netns_ = NetnsPair::make(tag, why);
  if (!scene->netns_) return nullptr;
  scene->programs_ = programs;
  const auto& prefix = scene->prefix_;
  scene->daemon_ = prefix.install(programs.daemon, "libexec/nolt/nolt-network-filter");
  scene->app_ = prefix.install(programs.peer, "bin/nolt");
  ::mkdir((prefix.path() + "/run").c_str(), 0755);
  scene->socket_ = prefix.path() + "/run/nolt/filter.sock";
  scene->config_ = prefix.path() + "/filter.conf";
  scene->state_ = prefix.path() + "/state";
  scene->listInPackageDatabase({});
  return scene;
}

DaemonScene::~DaemonScene() {
  if (pid_ > 0) stop(SIGTERM);
}

std::string DaemonScene::installClient(const std::string& name) const {
  return prefix_.install(programs_.client, "bin/" + name);
}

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
    md5sums << line.substr(0, 32) << "  " << path.substr(1) << "\n";
  }
}

std::string DaemonScene::standardSettings() const {
  return "socket_path = " + socket_ + "\nsocket_user = " + std::to_string(kDesktopUid) + "\nstate_dir = " + state_ +
         "\npackage_db = " + prefix_.path() + "/dpkg\n";
}

void DaemonScene::writeConfig(const std::string& settings) const {
  std::ofstream(config_) << "filter_netns = /run/netns/" << netns_->client()
                         << "\nqueue = " << 7406 + ::getpid() % 20000 << "\n"
                         << settings;
  ::chmod(config_.c_str(), 0644);
}

pid_t DaemonScene::start(const std::string& stderrPath) {
  const int errFd = stderrPath.empty() ? -1 : ::open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (errFd >= 0) ::dup2(errFd, STDERR_FILENO);
    ::execl(daemon_.c_str(), daemon_.c_str(), "--config", config_.c_str(), "--log-stderr", nullptr);
    ::_exit(127);
  }
  if (errFd >= 0) ::close(errFd);
  if (pid_ <= 0) pid_ = pid;
  return pid;
}

bool DaemonScene::startAndWait() {
  start();
  return waitForSocket();
}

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
  return ChildProcess::start(argv, kDesktopUid, netns_->client());
}

std::string DaemonScene::clientRules() const {
  return NetnsPair::exec(netns_->client(), {"iptables-save"}).value_or("");
}

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

}  // namespace nolt_extension::testing
