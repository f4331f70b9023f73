#pragma once

// Helpers of the IPC tests: a root-owned temporary prefix, a copy of the test
// peer inside it, running that peer, and a reader kept from reading.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace nolt_platform::ipc::testing {

// A fresh folder under /tmp (0755), removed with everything in it.
class TempPrefix {
 public:
  TempPrefix() {
    char name[] = "/tmp/nolt-ipc-XXXXXX";
    path_ = ::mkdtemp(name);
    ::chmod(path_.c_str(), 0755);
  }
  ~TempPrefix() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

  // Copies `from` to `<prefix>/<relative>` (folders 0755, file 0755).
  std::string install(const std::string& from, const std::string& relative) const {
    const std::filesystem::path to = std::filesystem::path(path_) / relative;
    for (auto p = to.parent_path(); p != path_; p = p.parent_path()) {
      std::filesystem::create_directories(p);
      ::chmod(p.c_str(), 0755);
    }
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    ::chmod(to.c_str(), 0755);
    return to.string();
  }

 private:
  std::string path_;
};

// Returns `bytes` as lower-case hex.
inline std::string toHex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Runs `program` with the arguments and returns what it printed.
inline std::string runProgram(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, p)) out += buffer;
    ::pclose(p);
  }
  return out;
}

// A peer's reader stopped at its first frame until let go, as a window's
// reader thread kept from running, and what it received then. A handler
// holds it shared, so that it outlives a test that ends early; let it go
// before the test ends (LetGo does).
class HeldReader {
 public:
  // In the handler: waits at the first frame, then keeps `payload`.
  void receive(std::string payload) {
    if (first_.exchange(false)) released_.wait();
    std::lock_guard l(m_);
    got_.push_back(std::move(payload));
    cv_.notify_all();
  }
  void letGo() {
    std::call_once(once_, [this] { release_.set_value(); });
  }
  // Waits until `n` frames arrived; returns what arrived.
  std::vector<std::string> waitFor(std::size_t n, std::chrono::seconds timeout = std::chrono::seconds(30)) {
    std::unique_lock l(m_);
    cv_.wait_for(l, timeout, [&] { return got_.size() >= n; });
    return got_;
  }

  struct LetGo {
    std::shared_ptr<HeldReader> reader;
    ~LetGo() { reader->letGo(); }
  };

 private:
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::once_flag once_;
  std::atomic<bool> first_{true};
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> got_;
};

}  // namespace nolt_platform::ipc::testing
