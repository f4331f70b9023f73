#pragma once

// Test helpers: a scratch directory removed with its contents when dropped.

#include <filesystem>
#include <random>
#include <string>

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

}  // namespace nolt_store::testing
