#pragma once

// Helpers of the IPC tests: a root-owned temporary prefix, a copy of the test
// peer inside it, and running that peer.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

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

}  // namespace nolt_platform::ipc::testing
