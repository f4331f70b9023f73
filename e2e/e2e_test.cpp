// The whole system at once: the installed daemon filters a namespace of the
// check's own, the application (the real view model, core and clients) runs
// inside that namespace as <prefix>/bin/nolt, and a client program there
// talks to a server in the peer namespace. Nothing leaves the two namespaces.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QImage>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>

#include "extension/daemon/daemon_scene.h"
#include "extension/netfilter/netns_fixture.h"
#include "extension/netfilter/test_sockets.h"
#include "platform/ipc/ipc_test_support.h"

namespace nolt_e2e {
namespace {

using namespace std::chrono_literals;
using nolt_extension::testing::DaemonPathSetup;
using nolt_extension::testing::FilterPath;
using nolt_extension::testing::NetnsPair;
using nolt_extension::testing::SceneCgroup;
using nolt_extension::testing::Socket;
using nolt_platform::ipc::testing::TempPrefix;
using Clock = std::chrono::steady_clock;

constexpr const char* kServer = nolt_extension::testing::kServerAddress;
constexpr std::uint16_t kPort = 8080;
constexpr long kMiB = 1024 * 1024;
// Every wait of a check is bounded; these are the bounds.
constexpr auto kStartWait = 20s;
constexpr auto kSeenWait = 10s;
constexpr auto kPollEvery = 200ms;
// The application finishes a host inventory pass it is in before it ends,
// which takes long on a busy machine.
constexpr auto kQuitWait = 60s;
constexpr auto kSlowQuit = 5s;
constexpr int kConnectMs = 10000;
// The application and the programs it watches run as an ordinary user, as they
// would on a desktop; the daemon's file monitor follows that user's programs.
constexpr uid_t kUser = 65534;
// The daemon's deadline for an unanswered first-connection prompt, and slack.
constexpr int kPromptTimeoutMs = 15000;
constexpr int kPromptSlackMs = 8000;

std::vector<std::string> split(const std::string& line, char by) {
  std::vector<std::string> out;
  std::string part;
  std::istringstream in(line);
  while (std::getline(in, part, by)) out.push_back(part);
  return out;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string tail(const std::string& text, std::size_t n = 4000) {
  return text.size() > n ? text.substr(text.size() - n) : text;
}

// A child process, killed and reaped when it goes out of scope.
class Child {
 public:
  Child() = default;
  explicit Child(pid_t pid, int out = -1) : pid_(pid), out_(out) {}
  Child(Child&& o) noexcept : pid_(std::exchange(o.pid_, -1)), out_(std::exchange(o.out_, -1)) {}
  Child& operator=(Child&& o) noexcept {
    std::swap(pid_, o.pid_);
    std::swap(out_, o.out_);
    return *this;
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  pid_t pid() const { return pid_; }

  // Waits up to `within` for the exit; returns its status, or nothing.
  std::optional<int> wait(std::chrono::milliseconds within) {
    const auto end = Clock::now() + within;
    for (;;) {
      int status = 0;
      if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return status;
      }
      if (Clock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
  }
  // Everything it printed until it closed its output or `within` passed.
  std::string output(std::chrono::milliseconds within) {
    std::string text;
    const auto end = Clock::now() + within;
    while (out_ >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) break;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) != 1) break;
      char buffer[512];
      const ssize_t n = ::read(out_, buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
  }
  void signal(int sig) const {
    if (pid_ > 0) ::kill(pid_, sig);
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

struct Spawn {
  std::vector<std::string> argv;
  std::vector<std::string> env;                 // "NAME=value", over this process's own
  std::string netns;                            // empty: this one
  std::string log;                              // stdout and stderr appended here; empty: piped back
  int channel = -1;                             // becomes descriptor 3
  uid_t user = 0;                               // runs as this user (and its own group) when not root
  const SceneCgroup* cgroup = nullptr;          // joined when given
  const DaemonPathSetup* daemonPath = nullptr;  // taken when given (the daemon's)
};

// Starts a program; everything is prepared before fork, since this process has threads.
Child spawn(const Spawn& s) {
  std::vector<char*> argv;
  for (const auto& a : s.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The given variables replace this process's of the same name.
  std::vector<std::string> envText = s.env;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    const auto name = entry.substr(0, entry.find('=') + 1);
    const bool replaced =
        std::any_of(s.env.begin(), s.env.end(), [&](const std::string& v) { return v.starts_with(name); });
    if (!replaced) envText.emplace_back(entry);
  }
  std::vector<char*> env;
  for (const auto& e : envText) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  const std::string netnsPath = s.netns.empty() ? "" : "/run/netns/" + s.netns;
  int pipeFds[2] = {-1, -1};
  int logFd = -1;
  if (s.log.empty()) {
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return {};
  } else {
    logFd = ::open(s.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  }
  const int procsFd = s.cgroup ? s.cgroup->openProcs() : -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!netnsPath.empty()) {
      const int fd = ::open(netnsPath.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) ::_exit(126);
    }
    // Before it connects: its sockets meet the kernel verdicts' hooks.
    if (s.cgroup && !SceneCgroup::join(procsFd)) ::_exit(126);
    if (s.user != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(s.user) != 0 || ::setuid(s.user) != 0)) ::_exit(126);
    const int out = s.log.empty() ? pipeFds[1] : logFd;
    ::dup2(out, 1);
    ::dup2(out, 2);
    if (s.daemonPath && !s.daemonPath->enter()) ::_exit(126);
    if (s.channel >= 0) ::dup2(s.channel, 3);
    const int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::execve(argv[0], argv.data(), env.data());
    ::_exit(127);
  }
  if (pipeFds[1] >= 0) ::close(pipeFds[1]);
  if (logFd >= 0) ::close(logFd);
  if (procsFd >= 0) ::close(procsFd);
  return Child(pid, pipeFds[0]);
}

// A server in the peer namespace that reads every connection to its end.
class Sink {
 public:
  explicit Sink(const std::string& netns) {
    NetnsPair::runIn(netns, [&] { listener_ = nolt_extension::testing::listenOn(kServer, kPort); });
    worker_ = std::thread([this] { serve(); });
  }
  ~Sink() {
    stop_ = true;
    worker_.join();
  }
  bool listening() const { return listener_.fd >= 0; }

 private:
  void serve() {
    std::vector<Socket> conns;
    while (!stop_) {
      std::vector<pollfd> fds{{listener_.fd, POLLIN, 0}};
      for (const auto& c : conns) fds.push_back({c.fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
      std::vector<Socket> kept;
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) {
          kept.push_back(std::move(conns[i - 1]));
          continue;
        }
        char buffer[64 * 1024];
        if (::read(fds[i].fd, buffer, sizeof buffer) > 0) kept.push_back(std::move(conns[i - 1]));
      }
      conns = std::move(kept);
      if (fds[0].revents & POLLIN) conns.emplace_back(::accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC));
    }
  }

  Socket listener_;
  std::atomic<bool> stop_{false};
  std::thread worker_;
};

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the daemon trusts only root-owned installs";
    std::string why;
    netns_ = NetnsPair::make("e2e", why);
    if (!netns_) GTEST_SKIP() << why;
    if (path_ == FilterPath::kernel) {
      cgroup_ = SceneCgroup::make("e2e", why);
      if (!cgroup_) GTEST_SKIP() << why;
      if (why = nolt_extension::testing::kernelRefusal(*cgroup_); !why.empty()) GTEST_SKIP() << why;
    }
    const std::string p = prefix_.path();
    daemon_ = prefix_.install(NOLT_DAEMON, "libexec/nolt/nolt-network-filter");
    prefix_.install(NOLT_INVENTORY_HELPER, "libexec/nolt/nolt-inventory-helper");
    app_ = prefix_.install(NOLT_E2E_APP, "bin/nolt");
    client_ = prefix_.install(NOLT_E2E_CLIENT, "opt/e2e/nolt-e2e-client");
    other_ = prefix_.install(NOLT_E2E_CLIENT, "opt/e2e/nolt-e2e-other");
    listener_ = prefix_.install(NOLT_E2E_CLIENT, "opt/e2e/nolt-e2e-listener");
    writePackageDatabase(p + "/dpkg", {client_, other_});
    home_ = p + "/home";
    std::filesystem::create_directories(home_ + "/.config");
    std::filesystem::create_directories(home_ + "/.local/share");
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home_)) {
      ::chown(entry.path().c_str(), kUser, kUser);
    }
    ::chown(home_.c_str(), kUser, kUser);
    ::chmod(home_.c_str(), 0700);
    socket_ = p + "/run/filter.sock";
    std::filesystem::create_directories(p + "/run");
    config_ = p + "/filter.conf";
    std::ofstream(config_) << "filter_netns = /run/netns/" << netns_->client()
                           << "\nqueue = " << 7406 + ::getpid() % 20000 << "\nsocket_path = " << socket_
                           << "\nsocket_user = " << kUser << "\nstate_dir = " << p << "/state\npackage_db = " << p
                           << "/dpkg\n";
    ::chmod(config_.c_str(), 0644);
    sink_ = std::make_unique<Sink>(netns_->server());
    ASSERT_TRUE(sink_->listening());
  }

  void TearDown() override {
    if (channel_ >= 0 && HasFailure()) {
      if (const auto report = ask("report")) {
        for (const auto& line : *report) std::cerr << "report: " << line << "\n";
      }
    }
    if (channel_ >= 0) {
      const std::string quit = "quit\n";
      (void)::write(channel_, quit.data(), quit.size());
      const auto asked = Clock::now();
      if (!appChild_.wait(kQuitWait)) ADD_FAILURE() << "the application did not end when asked";
      if (const auto took = Clock::now() - asked; took > kSlowQuit) {
        std::cerr << "the application took " << std::chrono::duration_cast<std::chrono::seconds>(took).count()
                  << " s to end:\n";
        std::istringstream log(readAll(prefix_.path() + "/app.log"));
        for (std::string line; std::getline(log, line);) {
          if (line.starts_with("nolt-e2e-app:")) std::cerr << "  " << line << "\n";
        }
      }
      ::close(channel_);
    }
    if (daemonChild_.pid() > 0) {
      daemonChild_.signal(SIGTERM);
      const auto status = daemonChild_.wait(10s);
      EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "the daemon did not end cleanly";
    }
    appChild_ = Child();
    daemonChild_ = Child();
    sink_.reset();
    if (HasFailure() && !prefix_.path().empty()) {
      std::cerr << "--- daemon log\n"
                << tail(readAll(prefix_.path() + "/daemon.log")) << "\n--- application log\n"
                << tail(readAll(prefix_.path() + "/app.log")) << "\n--- last reply to " << lastReply_;
    }
  }

  // The daemon's package database: `programs` belong to one installed
  // package, so the daemon counts them as signed (prompts need that).
  static void writePackageDatabase(const std::string& dir, const std::vector<std::string>& programs) {
    std::filesystem::create_directories(dir + "/info");
    std::ofstream(dir + "/status") << "Package: nolt-e2e-programs\nStatus: install ok installed\nVersion: 1\n\n";
    std::ofstream sums(dir + "/info/nolt-e2e-programs.md5sums");
    for (const auto& program : programs) {
      const std::string md5 = nolt_platform::ipc::testing::runProgram("md5sum " + program).substr(0, 32);
      sums << md5 << "  " << program.substr(1) << "\n";
    }
  }

  // Starts the daemon on the check's path and waits for its socket.
  void startDaemon() {
    const DaemonPathSetup setup(path_, cgroup_.get());
    Spawn daemon{{daemon_, "--config", config_, "--log-stderr"}, {}, "", prefix_.path() + "/daemon.log"};
    daemon.daemonPath = &setup;
    daemonChild_ = spawn(daemon);
    bool listening = false;
    for (int i = 0; i < 500 && !listening; ++i) {
      struct stat st {};
      listening = ::lstat(socket_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
      if (!listening) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(listening) << "the daemon's socket did not appear";
    const std::string said = nolt_extension::testing::kernelVerdictsLine(readAll(prefix_.path() + "/daemon.log"));
    const bool kernel = path_ == FilterPath::kernel;
    ASSERT_NE(
        said.find(kernel ? nolt_extension::testing::kKernelVerdictsOn : nolt_extension::testing::kKernelVerdictsOff),
        std::string::npos)
        << "the daemon took another path: " << said;
  }

  // Starts the application inside the filtered namespace; `wrapper` runs it
  // (xvfb-run) when given, else it draws offscreen.
  void startApp(std::vector<std::string> wrapper = {}) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    std::vector<std::string> env = {"HOME=" + home_, "XDG_CONFIG_HOME=" + home_ + "/.config",
                                    "XDG_DATA_HOME=" + home_ + "/.local/share", "NOLT_E2E_DAEMON_CONFIG=" + config_,
                                    std::string("LSAN_OPTIONS=suppressions=") + NOLT_LSAN_SUPPRESSIONS};
    if (wrapper.empty()) env.push_back("QT_QPA_PLATFORM=offscreen");
    wrapper.push_back(app_);
    appChild_ = spawn({wrapper, env, netns_->client(), prefix_.path() + "/app.log", pair[1], kUser});
    ::close(pair[1]);
    channel_ = pair[0];
  }

  // Sends one command; returns the reply's lines (nothing after `within`).
  std::optional<std::vector<std::string>> ask(const std::string& command, std::chrono::milliseconds within = 10s) {
    const std::string line = command + "\n";
    if (::write(channel_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return std::nullopt;
    std::string reply;
    const auto end = Clock::now() + within;
    while (reply != "end\n" && !reply.ends_with("\nend\n")) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      pollfd p{channel_, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) != 1) return std::nullopt;
      char buffer[4096];
      const ssize_t n = ::read(channel_, buffer, sizeof buffer);
      if (n <= 0) return std::nullopt;
      reply.append(buffer, static_cast<std::size_t>(n));
    }
    auto lines = split(reply, '\n');
    lines.pop_back();  // "end"
    return lines;
  }

  // Asks `command` every poll period until a reply line meets `want`;
  // returns that line's fields.
  std::optional<std::vector<std::string>> poll(const std::string& command,
                                               const std::function<bool(const std::vector<std::string>&)>& want,
                                               std::chrono::milliseconds within = kSeenWait) {
    const auto end = Clock::now() + within;
    while (Clock::now() < end) {
      const auto reply = ask(command);
      if (!reply) return std::nullopt;  // the application hangs
      lastReply_ = command + ":\n";
      for (const auto& line : *reply) lastReply_ += line + "\n";
      for (const auto& line : *reply) {
        const auto fields = split(line, '\t');
        if (want(fields)) return fields;
      }
      std::this_thread::sleep_for(kPollEvery);
    }
    return std::nullopt;
  }

  // Starts both, starts collection and waits until it runs.
  void startRunning(std::vector<std::string> wrapper = {}) {
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    ASSERT_NO_FATAL_FAILURE(startApp(std::move(wrapper)));
    ASSERT_TRUE(ask("start", kStartWait));
    ASSERT_TRUE(poll(
        "status", [](const auto& f) { return f[0] == "status" && f[1] == "running"; }, kStartWait))
        << "collection never ran";
  }

  // Runs a client program in the filtered namespace.
  Child startClient(const std::string& program, long bytes, int timeoutMs, const std::string& file = "") {
    std::vector<std::string> argv = {program, kServer, std::to_string(kPort), std::to_string(bytes),
                                     std::to_string(timeoutMs)};
    if (!file.empty()) argv.push_back(file);
    return spawn({argv, {}, netns_->client(), "", -1, kUser, cgroup_.get()});
  }
  std::string runClient(const std::string& program, long bytes, int timeoutMs = kConnectMs,
                        const std::string& file = "") {
    Child c = startClient(program, bytes, timeoutMs, file);
    std::string out = c.output(std::chrono::milliseconds(timeoutMs + 5000));
    c.wait(1s);
    return out;
  }

  // The view model's flow of `program` to the server with at least `sent` bytes out.
  std::optional<std::vector<std::string>> seenFlow(const std::string& program, long sent) {
    return poll("flows", [&](const auto& f) {
      return f.size() == 8 && f[0] == "flow" && f[1] == program && f[2] == kServer && f[3] == std::to_string(kPort) &&
             std::stoll(f[4]) >= sent;
    });
  }

  // The daemon's path; on the kernel path the clients' cgroup.
  const FilterPath path_ = nolt_extension::testing::filterPathOfRun();
  std::unique_ptr<SceneCgroup> cgroup_;
  std::optional<NetnsPair> netns_;
  TempPrefix prefix_;
  std::string daemon_, app_, client_, other_, listener_, home_, socket_, config_;
  std::unique_ptr<Sink> sink_;
  Child daemonChild_;
  Child appChild_;
  int channel_ = -1;
  std::string lastReply_;
};

const std::string kSent1MiB = "sent " + std::to_string(kMiB) + "\n";

TEST_F(EndToEnd, AOneMebibyteFlowReachesTheCoreAndTheConnectionsList) {
  ASSERT_NO_FATAL_FAILURE(startRunning());
  ASSERT_EQ(runClient(client_, kMiB), kSent1MiB);
  const auto flow = seenFlow(client_, kMiB);
  ASSERT_TRUE(flow) << "the flow never reached the view model";
  EXPECT_GE(std::stoll((*flow)[4]), kMiB);
  EXPECT_NE((*flow)[6], "-") << "the flow names no process instance";
}

TEST_F(EndToEnd, ADaemonStartedAfterTheWindowIsReachedByRetry) {
  // The window first, with nothing on the socket and no systemd to ask.
  ASSERT_NO_FATAL_FAILURE(startApp());
  ASSERT_TRUE(ask("start", kStartWait));
  const auto failed = poll(
      "status", [](const auto& f) { return f[0] == "status" && f[1] == "unavailable"; }, kStartWait);
  ASSERT_TRUE(failed) << "collection did not fail without a daemon";
  EXPECT_NE((*failed)[2].find("tools/run.sh"), std::string::npos) << (*failed)[2];
  // Then the daemon as the run script starts it without systemd, and Retry.
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  ASSERT_TRUE(ask("retry", kStartWait));
  ASSERT_TRUE(poll(
      "status", [](const auto& f) { return f[0] == "status" && f[1] == "running"; }, kStartWait))
      << "the daemon was not found by Retry";
  ASSERT_EQ(runClient(client_, kMiB), kSent1MiB);
  ASSERT_TRUE(seenFlow(client_, kMiB)) << "the flow never reached the view model";
}

TEST_F(EndToEnd, ABlockFromTheViewModelDropsTheNextConnectOnly) {
  ASSERT_NO_FATAL_FAILURE(startRunning());
  ASSERT_EQ(runClient(client_, 1000), "sent 1000\n");
  ASSERT_TRUE(seenFlow(client_, 1000));
  ASSERT_TRUE(ask("block " + client_));
  // The policy reaches the daemon shortly after; from then on every connect is dropped.
  std::string out;
  const auto end = Clock::now() + kSeenWait;
  do {
    out = runClient(client_, 1000, 1000);
  } while (out.starts_with("sent") && Clock::now() < end);
  EXPECT_TRUE(out.starts_with("failed")) << out;
  EXPECT_TRUE(runClient(client_, 1000, 1000).starts_with("failed"));
  EXPECT_EQ(runClient(other_, 1000), "sent 1000\n");
  // The loop's failing connect may have been one the policy cut while it
  // ran (an interruption, not a drop); the one after it was dropped.
  const auto dropped = poll("report", [&](const auto& f) {
    return f.size() == 3 && f[0] == "dropped" && f[1] == client_ && std::stoll(f[2]) >= 1;
  });
  EXPECT_TRUE(dropped) << "the drops were not counted in the enforcement report";
  const auto otherDropped = ask("report");
  ASSERT_TRUE(otherDropped);
  for (const auto& line : *otherDropped) EXPECT_EQ(line.find("dropped\t" + other_), std::string::npos) << line;
}

TEST_F(EndToEnd, AKilledDaemonLeavesConnectionsWorkingAndTheStatusUnavailable) {
  ASSERT_NO_FATAL_FAILURE(startRunning());
  ASSERT_EQ(runClient(client_, 1000), "sent 1000\n");
  daemonChild_.signal(SIGKILL);
  ASSERT_TRUE(daemonChild_.wait(5s));
  // The queue rule stays behind, but a queue nobody reads lets packets through.
  EXPECT_EQ(runClient(client_, kMiB), kSent1MiB);
  EXPECT_EQ(runClient(other_, 1000), "sent 1000\n");
  const auto status = poll("status", [](const auto& f) { return f[0] == "status" && f[1] != "running"; });
  ASSERT_TRUE(status) << "the application still says it runs, or hangs";
  EXPECT_EQ((*status)[1], "unavailable");
  EXPECT_NE((*status)[2], "-");
}

TEST_F(EndToEnd, AskFirstHoldsAConnectUntilAllowedAndTimesOutToAnAllow) {
  // The application's labels of the outcome and the reason (it speaks Chinese unless told otherwise).
  const std::string kAllowed = "已放行";
  const std::string kAskTimedOut = "询问超时";
  ASSERT_NO_FATAL_FAILURE(startRunning());
  ASSERT_TRUE(ask("ask on"));
  const int held = kPromptTimeoutMs + kPromptSlackMs;
  const auto pendingFor = [&](const std::string& program) {
    return
        [program](const std::vector<std::string>& f) { return f.size() == 4 && f[0] == "pending" && f[2] == program; };
  };
  // Until the switch reaches the daemon a connect goes straight through; then the next one waits.
  Child first;
  std::optional<std::vector<std::string>> prompt;
  for (const auto end = Clock::now() + kSeenWait; !prompt && Clock::now() < end;) {
    first = startClient(client_, 1000, held);
    prompt = poll("report", pendingFor(client_), 2s);
    if (!prompt) {
      ASSERT_EQ(first.output(3s), "sent 1000\n");
    }
  }
  ASSERT_TRUE(prompt) << "no first-connection prompt";
  EXPECT_FALSE(first.wait(1s)) << "the connect went ahead unanswered";
  ASSERT_TRUE(ask("answer " + (*prompt)[1] + " allow"));
  EXPECT_EQ(first.output(std::chrono::milliseconds(kConnectMs)), "sent 1000\n");
  // Answered once: the same program's next connect asks nothing.
  EXPECT_EQ(runClient(client_, 1000), "sent 1000\n");

  // Nobody answers for the other program: it waits until the deadline, then goes ahead.
  const auto asked = Clock::now();
  Child unanswered = startClient(other_, 1000, held);
  ASSERT_TRUE(poll("report", pendingFor(other_)));
  // Meanwhile the answered program is not held up.
  const auto before = Clock::now();
  EXPECT_EQ(runClient(client_, 1000), "sent 1000\n");
  EXPECT_LT(Clock::now() - before, 2s);
  EXPECT_EQ(unanswered.output(std::chrono::milliseconds(held)), "sent 1000\n");
  EXPECT_GE(Clock::now() - asked, std::chrono::milliseconds(kPromptTimeoutMs - 1000));
  EXPECT_TRUE(poll("report", [&](const auto& f) {
    return f.size() == 4 && f[0] == "action" && f[1] == other_ && f[2] == kAllowed && f[3] == kAskTimedOut;
  })) << "the timeout was not reported";
}

TEST_F(EndToEnd, AnSshKeyReadThenAConnectIsCorrelatedWithTheSameProcessToken) {
  const std::string key = home_ + "/.ssh/id_ed25519";
  std::filesystem::create_directories(home_ + "/.ssh");
  std::ofstream(key) << "not a real key\n";
  ::chown((home_ + "/.ssh").c_str(), kUser, kUser);
  ::chown(key.c_str(), kUser, kUser);
  ASSERT_NO_FATAL_FAILURE(startRunning());
  ASSERT_TRUE(ask("files on"));
  // The file monitor's states, as the application numbers them: running, and
  // those where the kernel refused it (not entitled, not privileged, unsupported).
  constexpr const char* kFilesRunning = "2";
  const std::set<std::string> kRefusedByTheKernel = {"3", "5", "8"};
  const auto files = poll("status", [&](const auto& f) {
    return f.size() == 2 && f[0] == "files" && (f[1] == kFilesRunning || kRefusedByTheKernel.count(f[1]));
  });
  ASSERT_TRUE(files) << "file monitoring never ran";
  if ((*files)[1] != kFilesRunning)
    GTEST_SKIP() << "the kernel refused file monitoring here (state " << (*files)[1] << ")";
  // File monitoring starts shortly after the switch; each try is a new process.
  std::optional<std::vector<std::string>> correlation;
  std::optional<std::vector<std::string>> flow;
  for (const auto end = Clock::now() + kSeenWait; !correlation && Clock::now() < end;) {
    Child c = startClient(client_, 1000, kConnectMs, key);
    const std::string pid = std::to_string(c.pid());
    ASSERT_EQ(c.output(std::chrono::milliseconds(kConnectMs + 2000)), "sent 1000\n");
    flow =
        poll("flows", [&](const auto& f) { return f.size() == 8 && f[1] == client_ && f[6].starts_with(pid + ":"); });
    ASSERT_TRUE(flow) << "the flow of process " << pid << " never arrived";
    correlation = poll(
        "correlations", [&](const auto& f) { return f.size() == 5 && f[0] == "corr" && f[1] == (*flow)[7]; }, 3s);
  }
  ASSERT_TRUE(correlation) << "no file-flow correlation";
  EXPECT_EQ((*correlation)[2], (*flow)[6]) << "the correlation names another process instance";
  // The correlated file activity is the key's read by that same process.
  const std::string pid = (*flow)[6].substr(0, (*flow)[6].find(':'));
  constexpr const char* kOpenedForRead = "0";
  const auto read = poll("correlations", [&](const auto& f) {
    return f.size() == 7 && f[0] == "file" && f[1] == key && f[2] == pid && f[4] == kOpenedForRead;
  });
  if (!read) {
    const auto status = ask("status");
    for (const auto& line : status.value_or(std::vector<std::string>{})) std::cerr << line << "\n";
  }
  ASSERT_TRUE(read) << "the key's read is not among the file activities";
  EXPECT_NE((*correlation)[3].find((*read)[6]), std::string::npos) << "the correlation leaves out the key's read";
}

TEST_F(EndToEnd, TheHelperServesInventoriesAndFingerprintsAndTheHostRulesRun) {
  // A program of concern (unsigned, in a folder of the check's own) listening inside the namespace.
  Child listener = spawn({{listener_, "--listen", nolt_extension::testing::kClientAddress, "9090", "60"},
                          {},
                          netns_->client(),
                          "",
                          -1,
                          kUser});
  ASSERT_EQ(listener.output(5s), "listening\n");
  ASSERT_NO_FATAL_FAILURE(startRunning());
  for (const char* section : {"launchItems", "listeningSockets"}) {
    EXPECT_TRUE(poll(
        "coverage", [&](const auto& f) { return f.size() == 2 && f[1] == section; }, kStartWait))
        << section << " never reached the core";
  }
  EXPECT_TRUE(poll(
      "findings", [&](const auto& f) { return f.size() == 3 && f[1] == "NET-LISTEN-001"; }, kStartWait))
      << "the listening-socket rule did not run on the inventory";
  ASSERT_TRUE(ask("measure " + client_));
  const auto digest = poll("measured", [](const auto& f) { return f.size() == 2 && f[0] == "digest"; });
  ASSERT_TRUE(digest) << "the fingerprint request was never answered";
  const std::string sha = nolt_platform::ipc::testing::runProgram("sha256sum " + client_);
  EXPECT_EQ((*digest)[1], sha.substr(0, 64));
}

// Not blank: a picture of one colour, or nearly, is a failed drawing.
std::size_t distinctColours(const QImage& image) {
  std::set<QRgb> colours;
  for (int y = 0; y < image.height(); y += 4) {
    for (int x = 0; x < image.width(); x += 4) colours.insert(image.pixel(x, y));
  }
  return colours.size();
}

TEST_F(EndToEnd, TheWindowListsTheFlowOnConnectionsInBothLanguages) {
  if (std::system("command -v xvfb-run >/dev/null 2>&1") != 0) GTEST_SKIP() << "xvfb-run is not installed";
  ASSERT_NO_FATAL_FAILURE(startRunning({"/usr/bin/xvfb-run", "-a", "-s", "-screen 0 1280x1024x24"}));
  ASSERT_EQ(runClient(client_, kMiB), kSent1MiB);
  ASSERT_TRUE(seenFlow(client_, kMiB));
  std::filesystem::create_directories(NOLT_E2E_ARTIFACTS);
  for (const char* language : {"zh", "en"}) {
    const std::string drawn = home_ + "/connections-" + language + ".png";
    const std::string file = std::string(NOLT_E2E_ARTIFACTS) + "/connections-" + language + ".png";
    const auto reply = ask(std::string("shot ") + drawn + " " + language, 30s);
    ASSERT_TRUE(reply && reply->size() == 1) << language;
    const auto rows = split(reply->front(), '\t');
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_GE(std::stoi(rows[1]), 1) << "the Connections screen lists nothing (" << language << ")";
    std::filesystem::copy_file(drawn, file, std::filesystem::copy_options::overwrite_existing);
    const QImage image(QString::fromStdString(file));
    ASSERT_FALSE(image.isNull()) << file;
    EXPECT_GE(image.width(), 800);
    EXPECT_GT(distinctColours(image), 16u) << file << " is blank";
  }
}

}  // namespace
}  // namespace nolt_e2e
