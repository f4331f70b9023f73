#pragma once

// Test support: the installed daemon run as a child of the test, from a
// root-owned temporary prefix, its packet filter in namespaces of the scene's
// own; the application's test peer and the client programs run as an
// unprivileged user, as they would on a desktop. Needs root.
//
// A scene runs on one of the daemon's two paths: every flow through the
// packet queue, or the kernel verdicts on for a cgroup of the scene's own
// that the daemon and the client programs run in (the daemon in a cgroup
// namespace whose root that cgroup is, so it hooks nothing else).

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "extension/log_texts/daemon_log_texts.h"
#include "extension/netfilter/netns_fixture.h"
#include "platform/ipc/ipc_test_support.h"

namespace nolt_extension::testing {

// The user the application and the clients run as ("nobody").
inline constexpr uid_t kDesktopUid = 65534;

// How the scene's daemon decides flows.
enum class FilterPath {
  // The kernel verdicts refused: the daemon filters a namespace of the scene's
  // own without a cgroup namespace of its own (nor, where the scene already
  // runs in one, a cgroup v2 hierarchy in sight).
  queue,
  // The kernel verdicts on for the scene's cgroup.
  kernel,
};

// The path this run asks for: NOLT_FILTER_PATH=kernel, else the queue. CTest
// runs the scenes once for each.
FilterPath filterPathOfRun();

// A cgroup of the scene's own under the cgroup v2 hierarchy (mounted in a
// private mount namespace of the calling thread where none is mounted).
// Removed at destruction, after killing what is left in it.
class SceneCgroup {
 public:
  // Returns the cgroup, or nothing with `why` set.
  static std::unique_ptr<SceneCgroup> make(const std::string& tag, std::string& why);
  ~SceneCgroup();
  SceneCgroup(const SceneCgroup&) = delete;
  SceneCgroup& operator=(const SceneCgroup&) = delete;

  const std::string& path() const { return path_; }
  // Where the hierarchy is mounted.
  const std::string& hierarchy() const { return hierarchy_; }
  // Its cgroup.procs, opened for a child to join by (before the fork); -1
  // when refused.
  int openProcs() const;
  // In a forked child: joins the cgroup through `procsFd`.
  static bool join(int procsFd);

 private:
  SceneCgroup() = default;
  std::string hierarchy_, path_, mounted_;
};

// A process of the scene's whose own mount namespace has a bpf file system
// at /sys/fs/bpf, which the scene's daemons pin their verdicts in (never the
// machine's): what a killed daemon pinned there is the next one's to find.
// Killed at destruction, which ends whatever is still pinned.
class PinFileSystem {
 public:
  // Returns it, or nothing with `why` set.
  static std::unique_ptr<PinFileSystem> make(std::string& why);
  ~PinFileSystem();
  PinFileSystem(const PinFileSystem&) = delete;
  PinFileSystem& operator=(const PinFileSystem&) = delete;

  // Its mount namespace, for a forked daemon to enter.
  int namespaceFd() const { return namespace_; }
  // The names under `folder` of that file system (e.g. "nolt"), sorted;
  // empty when there is no such folder.
  std::vector<std::string> namesIn(const std::string& folder) const;

 private:
  PinFileSystem() = default;
  pid_t holder_ = -1;
  int namespace_ = -1;
  int hold_ = -1;
};

// What a forked daemon does to take its path, made before the fork, since the
// child may then only make system calls.
class DaemonPathSetup {
 public:
  // `cgroup` is the scene's cgroup; needed on the kernel path. `pins`, when
  // given, is where the daemon's verdicts are pinned; else a bpf file
  // system of the daemon's own is.
  DaemonPathSetup(FilterPath path, const SceneCgroup* cgroup, const PinFileSystem* pins = nullptr);
  ~DaemonPathSetup();
  DaemonPathSetup(const DaemonPathSetup&) = delete;
  DaemonPathSetup& operator=(const DaemonPathSetup&) = delete;

  // In the child. The kernel path: joins the cgroup, takes a cgroup namespace
  // whose root it is and mounts that root where the hierarchy was, in a
  // private mount namespace, where the daemon looks for the hierarchy, and a
  // bpf file system of its own where it pins its verdicts. The
  // queue path: nothing, unless this process has a cgroup namespace of its
  // own already (a container's); then the hierarchy is hidden from the child
  // in a private mount namespace. On a refusal it writes why to standard
  // error and returns false.
  bool enter() const;

 private:
  FilterPath path_;
  int procsFd_ = -1;
  int pinNamespace_ = -1;
  std::string hierarchy_;
  bool hide_ = false;
};

// Why the kernel refuses the kernel verdicts' program on `cgroup` (no BTF,
// a container that forbids it), or empty when it takes it.
std::string kernelRefusal(const SceneCgroup& cgroup);

// What the daemon's log says of the kernel verdicts and once it has read the
// package database.
using nolt_extension::kKernelVerdictsOff;
using nolt_extension::kKernelVerdictsOn;
using nolt_extension::kPackageDatabaseRead;
// Returns the last line of `log` about the kernel verdicts, or empty.
std::string kernelVerdictsLine(const std::string& log);
// Returns the text of the file at `path`, or empty.
std::string readFile(const std::string& path);

// A child process whose standard input and output are pipes of ours.
class ChildProcess {
 public:
  // Starts `argv` as `uid` (with its group), inside the network namespace
  // `netns` unless it is empty; its standard error goes to `stderrPath`
  // unless that is empty; it joins `cgroup` unless that is null. Returns
  // nothing when fork or the pipes fail.
  static std::optional<ChildProcess> start(const std::vector<std::string>& argv, uid_t uid,
                                           const std::string& netns = "", const std::string& stderrPath = "",
                                           const SceneCgroup* cgroup = nullptr);
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  // Kills a child still running and reaps it.
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // Writes `line` and a newline to the child's input.
  bool writeLine(const std::string& line);
  void closeInput();
  // Returns the next line the child printed, without its newline, or nothing
  // when none came within `timeout` or the output ended.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout);
  // Returns everything left of the output once the child closes it.
  std::string readRest();
  // Returns true once the child's output has ended.
  bool outputEnded() const { return out_ < 0; }
  // Sends `signal`, then waits for the end; returns the exit code, or -1
  // when the child did not exit on its own.
  int stop(int signal);
  // Waits for the end; returns the exit code as above.
  int wait();

 private:
  ChildProcess(pid_t pid, int in, int out) : pid_(pid), in_(in), out_(out) {}
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffered_;
};

class DaemonScene {
 public:
  struct Programs {
    std::string daemon;  // nolt-network-filter
    std::string peer;    // ipc_test_peer, installed as the application
    std::string client;  // filter_test_client
  };

  // Returns the scene (namespaces made, programs installed), or nothing with
  // `why` set when not root, the kernel refuses a namespace, or, on the
  // kernel path, the cgroup or the kernel verdicts' program.
  static std::unique_ptr<DaemonScene> make(const std::string& tag, const Programs& programs, std::string& why,
                                           FilterPath path = filterPathOfRun());
  // Ends a daemon still running with SIGTERM.
  ~DaemonScene();

  const NetnsPair& netns() const { return *netns_; }
  const nolt_platform::ipc::testing::TempPrefix& prefix() const { return prefix_; }
  const std::string& daemon() const { return daemon_; }
  const std::string& app() const { return app_; }
  const std::string& socket() const { return socket_; }
  const std::string& stateDir() const { return state_; }
  pid_t pid() const { return pid_; }
  FilterPath path() const { return path_; }
  // The scene's filter queue number.
  std::uint16_t queue() const;

  // Copies the client program to `<prefix>/bin/<name>`; returns its path.
  std::string installClient(const std::string& name) const;
  // Makes `paths` files of an installed package in the scene's package
  // database, so that they count as signed.
  void listInPackageDatabase(const std::vector<std::string>& paths) const;

  // The settings most scenes use: the socket (owned by kDesktopUid), the
  // state folder and the scene's package database.
  std::string standardSettings() const;
  // Writes the configuration: the scene's namespace and a queue number of its
  // own, then `settings` (lines of "key = value").
  void writeConfig(const std::string& settings) const;

  // Starts the daemon with the configuration on the scene's path; its
  // standard error goes to `stderrPath`, or, when that is empty, is added to
  // the scene's daemon log. Returns the new process.
  pid_t start(const std::string& stderrPath = "");
  // The daemon log: what the daemons started without a `stderrPath` wrote.
  std::string log() const;
  // Starts it and waits for its socket; false when the socket never came.
  bool startAndWait();
  bool waitForSocket() const;
  // Ends the daemon with `signal` and reaps it; returns its exit code (-1:
  // not a plain exit).
  int stop(int signal = SIGTERM);
  // Waits for the daemon to end by itself; returns its exit code as above.
  int wait();

  // Runs the application's peer once (as root) with the calls given as
  // "METHOD HEX …"; returns what it printed.
  std::string callOnce(const std::string& calls) const;
  // Starts a client program as kDesktopUid in the filtered namespace (and,
  // on the kernel path, in the scene's cgroup).
  std::optional<ChildProcess> startClient(const std::vector<std::string>& argv) const;
  // The same as another user `uid`.
  std::optional<ChildProcess> startClientAs(const std::vector<std::string>& argv, uid_t uid) const;
  // Returns iptables-save of the filtered namespace.
  std::string clientRules() const;
  // Returns how many packets the daemon's filter queue has taken so far (the
  // kernel numbers them), or nothing when the queue is not bound.
  std::optional<std::uint64_t> queuedPackets() const;
  // Where the daemons pin their kernel verdicts; null on the queue path.
  const PinFileSystem* pins() const { return pins_.get(); }

 private:
  DaemonScene() = default;

  FilterPath path_ = FilterPath::queue;
  std::unique_ptr<SceneCgroup> cgroup_;
  std::unique_ptr<PinFileSystem> pins_;
  std::optional<NetnsPair> netns_;
  nolt_platform::ipc::testing::TempPrefix prefix_;
  Programs programs_;
  std::string daemon_, app_, socket_, config_, state_, log_;
  pid_t pid_ = -1;
};

// Returns how often `needle` occurs in `text`.
std::size_t occurrences(const std::string& text, const std::string& needle);

}  // namespace nolt_extension::testing
