/*
 * Checks the link parser on plain strings, then the folder scan and the single-link check on a
 * temporary folder of symbolic links. The links dangle, which is enough because the code reads
 * their text and never follows them.
 */
#include "platform/process/socket_descriptors.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

namespace nolt_platform {
namespace {

namespace fs = std::filesystem;

TEST(SocketDescriptors, ReadsOnlySocketLinks) {
  struct Case {
    const char* link;
    std::optional<std::uint64_t> inode;
  };
  // The last case has twenty digits but exceeds 18446744073709551615, the largest 64-bit value, so
  // it is refused rather than wrapped.
  const Case cases[] = {
      {"socket:[12345]", 12345},
      {"socket:[0]", 0},
      {"socket:[]", std::nullopt},
      {"socket:[12a]", std::nullopt},
      {"pipe:[12345]", std::nullopt},
      {"/dev/null", std::nullopt},
      {"socket:[99999999999999999999]", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(socketInodeOfLink(c.link), c.inode) << c.link;
}

class FdFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("nolt-fds-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Leftovers of an earlier run with the same pid would make create_symlink throw.
    fs::remove_all(root_);
    fs::create_directories(root_);
    fs::create_symlink("socket:[4242]", root_ / "3");
    fs::create_symlink("pipe:[100]", root_ / "4");
    fs::create_symlink("socket:[77]", root_ / "9");
    // This text is 8 + 64 + 1 = 73 bytes, more than the buffer holds, so the scan must skip it.
    fs::create_symlink("socket:[" + std::string(kSocketLinkBytes, '1') + "]", root_ / "5");
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(FdFolder, ListsTheSocketsWithTheirDescriptors) {
  std::map<std::uint64_t, int> seen;
  EXPECT_TRUE(forEachSocketDescriptor(root_.c_str(), [&](std::uint64_t inode, int fd) {
    seen.emplace(inode, fd);
    return false;
  }));
  EXPECT_EQ(seen, (std::map<std::uint64_t, int>{{77, 9}, {4242, 3}}));

  int calls = 0;
  // Returning true at the first socket ends the scan, which still counts as a successful read.
  EXPECT_TRUE(forEachSocketDescriptor(root_.c_str(), [&](std::uint64_t, int) { return ++calls == 1; }));
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(forEachSocketDescriptor((root_ / "missing").c_str(), [](std::uint64_t, int) { return false; }));
}

TEST_F(FdFolder, ConfirmsOneLinkRelativeToItsFolder) {
  const int dir = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  EXPECT_TRUE(linkHoldsSocket(dir, "3", 4242));
  EXPECT_FALSE(linkHoldsSocket(dir, "3", 77));
  EXPECT_FALSE(linkHoldsSocket(dir, "4", 100));
  // No entry "8" exists, so a failed read is simply false.
  EXPECT_FALSE(linkHoldsSocket(dir, "8", 4242));
  ::close(dir);
  EXPECT_TRUE(linkHoldsSocket(AT_FDCWD, (root_ / "9").c_str(), 77));
}

}  // namespace
}  // namespace nolt_platform
