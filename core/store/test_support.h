#pragma once

// Test helpers: a scratch directory removed with its contents when dropped.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace nolt_store::testing {

class ScratchDir {
 public:
  ScratchDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("nolt-store-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  std::string file(const std::string& name) const { return (path_ / name).string(); }
  std::string database() const { return file("nolt-core.sqlite3"); }

 private:
  std::filesystem::path path_;
};

// Forks a child that runs `work` with the write end of a pipe, lets it run
// for `run_ms`, kills it with SIGKILL and returns the numbers it reported
// (each a uint32_t written to the pipe), or nothing when the child ended on
// its own. `work` must never return.
template <typename Work>
std::optional<std::vector<std::uint32_t>> run_until_killed(Work work, int run_ms) {
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  const pid_t child = fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    close(fds[0]);
    work(fds[1]);
    _exit(5);
  }
  close(fds[1]);
  std::this_thread::sleep_for(std::chrono::milliseconds(run_ms));
  kill(child, SIGKILL);
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFSIGNALED(status)) {
    close(fds[0]);
    return std::nullopt;
  }
  std::vector<std::uint32_t> reported;
  std::uint32_t n = 0;
  while (read(fds[0], &n, sizeof n) == static_cast<ssize_t>(sizeof n)) reported.push_back(n);
  close(fds[0]);
  return reported;
}

}  // namespace nolt_store::testing
