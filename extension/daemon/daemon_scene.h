#pragma once

// Test support: the installed daemon run as a child of the test, from a
// root-owned temporary prefix, its packet filter in namespaces of the scene's
// own; the application's test peer and the client programs run as an
// unprivileged user, as they would on a desktop. Needs root.

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "extension/netfilter/netns_fixture.h"
#include "platform/ipc/ipc_test_support.h"

namespace nolt_extension::testing {

// The user the application and the clients run as ("nobody").
inline constexpr uid_t kDesktopUid = 65534;

// A child process whose standard input and output are pipes of ours.
class ChildProcess {
 public:
  // Starts `argv` as `uid` (with its group), inside the network namespace
  // `netns` unless it is empty; its standard error goes to `stderrPath`
  // unless that is empty. Returns nothing when fork or the pipes fail.
  static std::optional<ChildProcess> start(const std::vector<std::string>& argv, uid_t uid,
                                           const std::string& netns = "", const std::string& stderrPath = "");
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
  // `why` set when not root or the kernel refuses a namespace.
  static std::unique_ptr<DaemonScene> make(const std::string& tag, const Programs& programs, std::string& why);
  // Ends a daemon still running with SIGTERM.
  ~DaemonScene();

  const NetnsPair& netns() const { return *netns_; }
  const nolt_platform::ipc::testing::TempPrefix& prefix() const { return prefix_; }
  const std::string& daemon() const { return daemon_; }
  const std::string& app() const { return app_; }
  const std::string& socket() const { return socket_; }
  const std::string& stateDir() const { return state_; }
  pid_t pid() const { return pid_; }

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

  // Starts the daemon with the configuration; its standard error goes to
  // `stderrPath` unless that is empty. Returns the new process.
  pid_t start(const std::string& stderrPath = "");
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
  // Starts a client program as kDesktopUid in the filtered namespace.
  std::optional<ChildProcess> startClient(const std::vector<std::string>& argv) const;
  // Returns iptables-save of the filtered namespace.
  std::string clientRules() const;

 private:
  DaemonScene() = default;

  std::optional<NetnsPair> netns_;
  nolt_platform::ipc::testing::TempPrefix prefix_;
  Programs programs_;
  std::string daemon_, app_, socket_, config_, state_;
  pid_t pid_ = -1;
};

// Returns how often `needle` occurs in `text`.
std::size_t occurrences(const std::string& text, const std::string& needle);

}  // namespace nolt_extension::testing
