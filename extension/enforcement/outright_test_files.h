#pragma once

// Test helpers for the outright verdicts: a folder of program files made for
// one test, and code identities by path over the real files' stamps.

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "extension/enforcement/outright_verdicts.h"
#include "platform/content_filter/filter_host.h"

namespace nolt_extension {

class FakeExecutableFiles final : public ExecutableFiles {
 public:
  std::optional<Identity> identify(const std::string& path) override {
    const auto file = statExecutable(path);
    if (!file) return std::nullopt;
    ++reads[path];
    auto it = subjects.find(path);
    FilterSubject subject = it == subjects.end() ? FilterSubject{path, "", "", "", false} : it->second;
    if (beforeAnswer) beforeAnswer();
    return Identity{subject, file->stamp};
  }
  std::optional<std::pair<std::uint64_t, std::uint64_t>> ownProgram() override { return own; }
  std::uint64_t identityGeneration() override { return generation; }

  // Signed as a package's file, with a code hash: first connections are asked about.
  void sign(const std::string& path) {
    subjects[path] = FilterSubject{path, "pkg", "team", std::string(32, 'h'), true};
  }

  std::map<std::string, FilterSubject> subjects;  // others read as unsigned
  std::map<std::string, int> reads;               // identify() calls that found a file
  std::optional<std::pair<std::uint64_t, std::uint64_t>> own;
  std::function<void()> beforeAnswer;
  std::uint64_t generation = 0;  // a new one: the package database changed
};

class ProgramFolder {
 public:
  ProgramFolder() {
    char pattern[] = "/tmp/outright-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) ADD_FAILURE() << "mkdtemp";
    // Canonical, as the kernel and /proc name it.
    dir_ = std::filesystem::canonical(pattern).string();
  }
  ~ProgramFolder() { std::filesystem::remove_all(dir_); }
  ProgramFolder(const ProgramFolder&) = delete;
  ProgramFolder& operator=(const ProgramFolder&) = delete;

  const std::string& dir() const { return dir_; }
  // Returns the path of a new file `name` in the folder.
  std::string file(const std::string& name, const std::string& content = "program") const {
    const std::string path = dir_ + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << content;
    return path;
  }
  // Puts a new file in the place of `path`, as an upgrade does.
  static void replace(const std::string& path) {
    std::ofstream(path + ".new") << "new program";
    std::filesystem::rename(path + ".new", path);
  }
  static std::pair<std::uint64_t, std::uint64_t> inodeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return {st.st_dev, st.st_ino};
  }

 private:
  std::string dir_;
};

// A driver that can answer flows itself: keeps each set of outright verdicts
// it is handed, and takes every other call without a word.
class OutrightRecordingHost final : public nolt_platform::FilterHost {
 public:
  nolt_shared::Result<void, nolt_platform::FilterError> applySettings(const nolt_platform::FilterSettings&) override {
    return {};
  }
  void resumeFlow(const nolt_platform::SocketFlowRef&, const nolt_platform::FlowVerdict&) override {}
  void dropFlow(const nolt_platform::SocketFlowRef&) override {}
  void setOutrightVerdicts(std::vector<nolt_platform::OutrightVerdict> verdicts) override {
    sets.push_back(std::move(verdicts));
  }
  std::vector<std::vector<nolt_platform::OutrightVerdict>> sets;
};

}  // namespace nolt_extension
