/*
 * Runs the same checks against the in-memory and the file-backed defaults through their common
 * interface, so that both keep one contract. writeAll stores one value of each type and
 * expectTypedReads checks what each typed read makes of them; the two must agree on keys and
 * values. SettingsFile gives each test that needs one its own temporary INI path.
 */
#include "platform/defaults/user_defaults.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <QSettings>
#include <QString>

#include <chrono>
#include <filesystem>
#include <memory>

namespace nolt_platform {
namespace {

namespace fs = std::filesystem;

// Declare it before the settings object that uses it: locals are destroyed in reverse order, so
// QSettings flushes its pending changes before the file is removed, not after.
class SettingsFile {
 public:
  // The process id keeps parallel test runs apart, and the counter keeps files within one run
  // apart.
  SettingsFile() {
    path_ = fs::temp_directory_path() /
            ("nolt-defaults-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++) + ".ini");
  }
  ~SettingsFile() { fs::remove(path_); }
  std::string path() const { return path_.string(); }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

using Date = UserDefaults::Date;
// The odd 456 milliseconds make the comparison fail if a store rounds dates to whole seconds.
const Date kDate = Date(std::chrono::milliseconds(1'700'000'123'456));

// Writes each kind under its key and checks that only the matching typed read
// sees it, in both implementations and, for the file, after reopening it.
void expectTypedReads(const UserDefaults& d) {
  EXPECT_EQ(d.boolValue("flag"), true);
  EXPECT_EQ(d.integerValue("limit"), 100);
  EXPECT_EQ(d.dateValue("checked"), kDate);
  EXPECT_EQ(d.stringValue("word"), "high");

  // QVariant could convert some of these, such as 100 to true, so each mismatched read must come
  // back empty. stringValue is not asked about the flag or the limit, because an INI file holds
  // those as text.
  EXPECT_FALSE(d.integerValue("flag").has_value());
  EXPECT_FALSE(d.dateValue("flag").has_value());
  EXPECT_FALSE(d.boolValue("limit").has_value());
  EXPECT_FALSE(d.dateValue("limit").has_value());
  EXPECT_FALSE(d.boolValue("checked").has_value());
  EXPECT_FALSE(d.integerValue("checked").has_value());
  EXPECT_FALSE(d.boolValue("word").has_value());
  EXPECT_FALSE(d.integerValue("word").has_value());
  EXPECT_FALSE(d.dateValue("word").has_value());
  EXPECT_FALSE(d.boolValue("absent").has_value());
}

void writeAll(UserDefaults& d) {
  d.setBool("flag", true);
  d.setInteger("limit", 100);
  d.setDate("checked", kDate);
  d.setString("word", "high");
}

TEST(UserDefaults, ReadOnlyTheTypeThatWasWritten) {
  MemoryUserDefaults memory;
  writeAll(memory);
  expectTypedReads(memory);

  SettingsFile file;
  {
    QSettingsUserDefaults settings(file.path());
    writeAll(settings);
    expectTypedReads(settings);
    settings.sync();
  }
  // The first object is gone by now, so these values come through a second one opened on the same
  // path.
  QSettingsUserDefaults reopened(file.path());
  expectTypedReads(reopened);
}

TEST(UserDefaults, SettingsFileTextThatIsNoValueReadsAsAbsent) {
  SettingsFile file;
  {
    // Writes through plain QSettings to get past the typed setters and leave text that none of the
    // three typed reads accepts.
    QSettings raw(QString::fromStdString(file.path()), QSettings::IniFormat);
    raw.setValue("flag", "yes");
    raw.setValue("limit", "75MB");
    raw.setValue("checked", "2025-01-01");
  }
  QSettingsUserDefaults settings(file.path());
  EXPECT_FALSE(settings.boolValue("flag").has_value());
  EXPECT_FALSE(settings.integerValue("limit").has_value());
  EXPECT_FALSE(settings.dateValue("checked").has_value());
  // The rejected text is left in place and can still be read as a string.
  EXPECT_EQ(settings.stringValue("flag"), "yes");
}

TEST(UserDefaults, RemoveAndOverwrite) {
  MemoryUserDefaults memory;
  SettingsFile file;
  QSettingsUserDefaults settings(file.path());
  for (UserDefaults* d : {static_cast<UserDefaults*>(&memory), static_cast<UserDefaults*>(&settings)}) {
    d->setInteger("limit", 20);
    // Changes the type under the same key; the integer must be replaced, not kept beside the
    // Boolean.
    d->setBool("limit", false);
    EXPECT_EQ(d->boolValue("limit"), false);
    EXPECT_FALSE(d->integerValue("limit").has_value());
    d->remove("limit");
    EXPECT_FALSE(d->boolValue("limit").has_value());
  }
}

TEST(UserDefaults, ObserversHearEveryChangeWithItsKey) {
  MemoryUserDefaults memory;
  SettingsFile file;
  QSettingsUserDefaults settings(file.path());
  for (UserDefaults* d : {static_cast<UserDefaults*>(&memory), static_cast<UserDefaults*>(&settings)}) {
    std::vector<std::string> heard;
    // The observers hold references to locals of this loop body and cannot be taken off again, so
    // nothing may change these defaults once the iteration ends.
    d->addObserver([&](std::string_view key) { heard.emplace_back(key); });
    writeAll(*d);
    d->remove("word");
    // "word" appears twice: once for the set in writeAll and once for the removal.
    EXPECT_EQ(heard, (std::vector<std::string>{"flag", "limit", "checked", "word", "word"}));
    // Each change is written before the observer reads it.
    std::optional<std::string> seen;
    d->addObserver([&](std::string_view) { seen = d->stringValue("appLanguage"); });
    d->setString("appLanguage", "en");
    EXPECT_EQ(seen, "en");
  }
}

}  // namespace
}  // namespace nolt_platform
