// The file-activity rows: icon, program name, time and the expanded lines.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "app/model/ui_language.h"
#include "app/ui/traffic/file_activity_derivations.h"

namespace nolt_app::ui {
namespace {

// Switches the process-wide language for one scope. The destructor sets simplified Chinese rather
// than the language found before, so the tests that expect Chinese texts still hold after an early
// return from an ASSERT.
struct Language {
  explicit Language(UILanguage l) { setCurrentUILanguage(l); }
  ~Language() { setCurrentUILanguage(UILanguage::simplifiedChinese); }
};

}  // namespace

// Stands outside the unnamed namespaces because GoogleTest finds it by argument-dependent lookup,
// which would not search an unnamed namespace inside the type's own.
void PrintTo(const FileDetailRow& row, std::ostream* out) {
  *out << "{" << row.key << ", " << row.value << ", " << (row.monospaced ? "mono" : "prop") << "}";
}

namespace {

// Leaves size and rename target unset, so their lines are absent until a test fills them in. The
// two process numbers show up as "812:3".
FileActivity event(FileOperation op) {
  FileActivity a;
  a.processID = 812;
  a.processVersion = 3;
  a.executablePath = "/usr/bin/rsync";
  a.operation = op;
  a.path = "/home/user/notes.txt";
  return a;
}

TEST(FileActivityRow, IconPerOperation) {
  const struct {
    FileOperation op;
    NoltIcon icon;
  } cases[] = {
      {FileOperation::openedForRead, NoltIcon::fileSearch},
      {FileOperation::openedForWrite, NoltIcon::checklist},
      {FileOperation::created, NoltIcon::checklist},
      {FileOperation::wrote, NoltIcon::checklist},
      {FileOperation::modified, NoltIcon::checklist},
      {FileOperation::renamed, NoltIcon::link},
      {FileOperation::executed, NoltIcon::app},
  };
  // Ties the table to the list of operations: an operation added there fails here until it has an
  // icon row.
  ASSERT_EQ(std::size(cases), allFileOperations().size());
  for (const auto& c : cases) EXPECT_EQ(fileOperationIcon(c.op), c.icon) << toText(c.op);
}

// A trailing slash gives an empty name: "/usr/bin/" yields "", not "bin".
TEST(FileActivityRow, ProgramNameIsTheLastPathComponent) {
  const struct {
    const char* path;
    const char* name;
  } cases[] = {
      {"/usr/bin/rsync", "rsync"}, {"rsync", "rsync"}, {"/opt/My App/bin/my app", "my app"},
      {"/usr/bin/", ""},           {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(programNameOf(c.path), c.name) << c.path;
}

TEST(FileActivityRow, TimeHasTheAbbreviatedDateInEachLanguage) {
  // The expected texts are wall-clock times, so the zone is pinned; without it the hour would
  // depend on the machine.
  setenv("TZ", "UTC", 1);
  tzset();
  const Timestamp t = std::chrono::system_clock::time_point(std::chrono::seconds(1772636767));  // 2026-03-04 15:06:07
  EXPECT_EQ(fileEventTimeText(t), "2026年3月4日 15:06:07");
  // Declared after the Chinese check because its constructor changes the language at once.
  const Language english(UILanguage::english);
  EXPECT_EQ(fileEventTimeText(t), "Mar 4, 2026, 3:06:07 PM");
}

TEST(FileActivityRow, DetailLinesInOrderAndOnlyThoseTheEventHas) {
  FileActivity plain = event(FileOperation::openedForRead);
  // Signing identifier and truncation flag are set to show that neither adds a line: three rows
  // are still expected.
  plain.signingIdentifier = "org.samba.rsync";
  plain.pathWasTruncated = true;
  const std::vector<FileDetailRow> plainRows{{"进程实例", "812:3", true},
                                             {"可执行文件路径", "/usr/bin/rsync", true},
                                             {"文件路径", "/home/user/notes.txt", true}};

  FileActivity renamed = event(FileOperation::renamed);
  renamed.destinationPath = "/home/user/notes-old.txt";
  // Sizes count in decimal units: 2,457,600 bytes are 2.4576 MB, shown as 2.5, where units of
  // 1,048,576 would give 2.3.
  renamed.fileSize = 2'457'600;
  const std::vector<FileDetailRow> renamedRows{{"进程实例", "812:3", true},
                                               {"可执行文件路径", "/usr/bin/rsync", true},
                                               {"文件路径", "/home/user/notes.txt", true},
                                               {"重命名至", "/home/user/notes-old.txt", true},
                                               {"文件大小", "2.5 MB", false}};

  FileActivity empty = event(FileOperation::created);
  empty.fileSize = 0;  // a size of 0 is a size
  std::vector<FileDetailRow> emptyRows = plainRows;
  emptyRows.push_back({"文件大小", "0 字节", false});

  const struct {
    const char* name;
    const FileActivity& activity;
    const std::vector<FileDetailRow>& rows;
  } cases[] = {
      {"plain", plain, plainRows}, {"renamed with size", renamed, renamedRows}, {"empty file", empty, emptyRows}};
  for (const auto& c : cases) EXPECT_EQ(fileDetailRows(c.activity), c.rows) << c.name;
}

TEST(FileActivityRow, DetailShowsLongPathsWholeAndKeysInEnglish) {
  FileActivity a = event(FileOperation::wrote);
  a.processID = 97;
  a.processVersion = 0;
  // 4,020 characters in all, compared in full below, so shortening the value would fail.
  a.path = "/home/user/" + std::string(4000, 'x') + "/file.bin";
  const Language english(UILanguage::english);
  const auto rows = fileDetailRows(a);
  // This write has no size, so the list stops after the path.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (FileDetailRow{"Process instance", "97:0", true}));
  EXPECT_EQ(rows[1].key, "Executable path");
  EXPECT_EQ(rows[2], (FileDetailRow{"File path", a.path, true}));
}

}  // namespace
}  // namespace nolt_app::ui
