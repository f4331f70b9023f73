/*
 * Checks the parsers on literal text and the readers on a temporary folder that stands in for a
 * process's own, so no live process is needed. The parser tests run tables of cases in which each
 * value is expected separately, since one bad field must not spoil the others on its line. The
 * folder tests add files step by step and look before and after, so their statements depend on
 * order.
 */
#include "platform/process/proc_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/process/process_table.h"

namespace nolt_platform {
namespace {

namespace fs = std::filesystem;

// What follows the state letter, from the parent (field 4, 42) through the start time (field 22,
// 123456) and two fields beyond it.
constexpr const char* kFullTail = " 42 77 77 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 123456 1000 10\n";

TEST(ProcStatLine, FieldsCountFromTheLastParenthesis) {
  struct Case {
    const char* name;
    // Owns its text because the parsed line holds views into it, and those are used until the end
    // of the loop body.
    std::string line;
    std::optional<char> state;
    std::optional<pid_t> parent;
    std::optional<std::uint64_t> start;
  };
  const Case cases[] = {
      {"plain", std::string("7 (sh) S") + kFullTail, 'S', 42, 123456},
      {"name with blanks and parentheses", std::string("7 (we ird) (name) Z") + kFullTail, 'Z', 42, 123456},
      {"name of only a parenthesis", std::string("7 ()) R") + kFullTail, 'R', 42, 123456},
      {"short line keeps its early fields", "7 (a) b) S 42 1 1 0\n", 'S', 42, std::nullopt},
      {"state and nothing else", "7 (a) S", 'S', std::nullopt, std::nullopt},
      {"nothing after the name", "7 (a)", std::nullopt, std::nullopt, std::nullopt},
      {"state of two letters", std::string("7 (a) SS") + kFullTail, std::nullopt, 42, 123456},
      {"parent not a number", "7 (a) S 4x2 1\n", 'S', std::nullopt, std::nullopt},
      {"start time negative", "7 (a) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 -5\n", 'S', 1, std::nullopt},
      {"start time last, no newline", "7 (a) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 99", 'S', 1, 99},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto stat = ProcStatLine::parse(c.line);
    ASSERT_TRUE(stat);
    EXPECT_EQ(stat->state(), c.state);
    EXPECT_EQ(stat->parent(), c.parent);
    EXPECT_EQ(stat->startTicks(), c.start);
  }
  // Without a ")" there is no place to count from, so parsing itself fails. "7 (a)" above does
  // parse, but has no fields.
  EXPECT_FALSE(ProcStatLine::parse("1 (x S 1"));
  EXPECT_FALSE(ProcStatLine::parse(""));
  // Kept in a named string: views into a temporary would dangle by the time field() is asked.
  const std::string line = std::string("7 (a) S") + kFullTail;
  const auto stat = ProcStatLine::parse(line);
  EXPECT_EQ(stat->field(ProcStatLine::kState - 1), std::nullopt);
  // The line does hold a field 23, with the value 1000, but it lies past the range that is kept.
  EXPECT_EQ(stat->field(ProcStatLine::kStartTime + 1), std::nullopt);
  EXPECT_EQ(stat->field(5), "77");
}

TEST(ProcStatus, UidsAndThreadGroupFromTheirLines) {
  struct Case {
    const char* name;
    const char* status;
    // False means that the text is only the beginning of the file, so its last line counts only if
    // it ends in a newline.
    bool whole;
    std::optional<std::uint32_t> real, effective;
    std::optional<pid_t> tgid;
  };
  const Case cases[] = {
      {"tabs", "Name:\tx\nTgid:\t12\nUid:\t1000\t1001\t1001\t1001\n", true, 1000, 1001, 12},
      {"blanks", "Uid:  7  8  8  8\nGid:\t5\n", true, 7, 8, std::nullopt},
      {"no Uid line", "Name:\tx\nGid:\t5\t5\t5\t5\n", true, std::nullopt, std::nullopt, std::nullopt},
      {"one number", "Uid:\t1000\n", true, std::nullopt, std::nullopt, std::nullopt},
      {"not a number", "Uid:\t1000\tx\t1\t1\nTgid:\t-\n", true, std::nullopt, std::nullopt, std::nullopt},
      {"last line of the whole file", "Name:\tx\nUid:\t1000\t1001", true, 1000, 1001, std::nullopt},
      {"last line of a beginning may be cut", "Name:\tx\nTgid:\t12", false, std::nullopt, std::nullopt, std::nullopt},
      {"line before the cut", "Tgid:\t12\nUid:\t1000\t10", false, std::nullopt, std::nullopt, 12},
      {"a longer key is another line", "Uids:\t1\t2\nTgidx:\t3\n", true, std::nullopt, std::nullopt, std::nullopt},
      {"empty", "", true, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto uids = parseStatusUids(c.status, c.whole);
    // Both uids come together or not at all, so "one number" expects neither, although its real
    // uid is readable.
    EXPECT_EQ(uids ? std::optional(uids->real) : std::nullopt, c.real);
    EXPECT_EQ(uids ? std::optional(uids->effective) : std::nullopt, c.effective);
    EXPECT_EQ(parseStatusTgid(c.status, c.whole), c.tgid);
  }
}

class ProcFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and the test's name keep runs side by side out of each other's folders.
    root_ = fs::temp_directory_path() / ("nolt-proc-files-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(root_);
    // The readers take an open folder and a file name, so files made later are seen through this
    // same descriptor.
    dir_ = OwnedFd(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir_);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
  OwnedFd dir_;
};

TEST_F(ProcFolder, ReadsWithinTheBufferOrRefuses) {
  std::ofstream(root_ / "f") << "0123456789";
  // One buffer is shorter than the 10-byte file and one is exactly its size. The exact one fills
  // up before the end of the file is seen, so accepting it depends on the extra one-byte read.
  char small[4], fits[10];
  EXPECT_EQ(readProcFileAt(dir_.get(), "f", fits, true), "0123456789");
  EXPECT_EQ(readProcFileAt(dir_.get(), "f", small, false), "0123");
  EXPECT_EQ(readProcFileAt(dir_.get(), "f", small, true), std::nullopt);
  EXPECT_EQ(readProcFileAt(dir_.get(), "missing", fits, true), std::nullopt);

  EXPECT_EQ(readProcCommAt(dir_.get()), std::nullopt);
  std::ofstream(root_ / "comm") << "we ird) (name\n";
  EXPECT_EQ(readProcCommAt(dir_.get()), "we ird) (name");
  // 65 bytes against a buffer of 64: the name is refused, not shortened.
  std::ofstream(root_ / "comm", std::ios::trunc) << std::string(kMaxProcCommBytes + 1, 'x');
  EXPECT_EQ(readProcCommAt(dir_.get()), std::nullopt);

  EXPECT_EQ(readProcExeAt(dir_.get()), std::nullopt);
  // The target need not exist, because the link is read and not followed.
  fs::create_symlink("/usr/bin/gone (deleted)", root_ / "exe");
  EXPECT_EQ(readProcExeAt(dir_.get()), "/usr/bin/gone");
}

}  // namespace
}  // namespace nolt_platform
