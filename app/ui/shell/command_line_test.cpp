#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <thread>

#include "app/ui/shell/command_line.h"
#include "app/ui/shell/single_instance.h"

namespace nolt_app::ui {
namespace {

using Action = CommandLine::Action;

TEST(CommandLine, OptionsAnsweredBeforeAnyWindow) {
  struct Case {
    std::vector<std::string> arguments;
    Action action;
    bool startMonitoring;
    std::string error;
  };
  const Case cases[] = {
      {{}, Action::run, false, ""},
      {{"--start-monitoring"}, Action::run, true, ""},
      {{"--help"}, Action::help, false, ""},
      {{"-h"}, Action::help, false, ""},
      {{"--version"}, Action::version, false, ""},
      // The first request wins, even after a bad option would come.
      {{"--start-monitoring", "--version", "--bogus"}, Action::version, true, ""},
      {{"--bogus"}, Action::error, false, "nolt: unknown option: --bogus"},
      {{"-x", "--help"}, Action::error, false, "nolt: unknown option: -x"},
      {{"file.txt"}, Action::error, false, "nolt: unexpected argument: file.txt"},
      // A prefix of a known option is not that option.
      {{"--start"}, Action::error, false, "nolt: unknown option: --start"},
      // Qt's own options, as a session manager passes them.
      {{"-session", "1234abcd", "--start-monitoring"}, Action::run, true, ""},
      {{"-platform=offscreen"}, Action::run, false, ""},
      {{"--style", "Fusion", "-reverse"}, Action::run, false, ""},
      {{"-display"}, Action::error, false, "nolt: option -display needs a value"},
  };
  for (const Case& c : cases) {
    const CommandLine got = parseCommandLine(c.arguments);
    const std::string where = c.arguments.empty() ? "(none)" : c.arguments.front();
    EXPECT_EQ(got.action, c.action) << where;
    EXPECT_EQ(got.startMonitoring, c.startMonitoring) << where;
    EXPECT_EQ(got.error, c.error) << where;
  }
  EXPECT_NE(usageText().find("--help"), std::string::npos);
  EXPECT_EQ(versionText().rfind("Nolt ", 0), 0u);
}

// Runs a later start on a thread of its own while this thread serves the
// first one's socket, as two processes would.
SingleInstance::Outcome claimElsewhere(const QString& directory, bool startMonitoring = false) {
  auto later = std::async(std::launch::async,
                          [directory, startMonitoring] { return SingleInstance(directory).claim(startMonitoring); });
  while (later.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) QCoreApplication::processEvents();
  return later.get();
}

TEST(SingleInstance, ASecondStartRaisesTheFirstAndLeaves) {
  QTemporaryDir dir;
  const QString folder = dir.path() + "/nolt";
  SingleInstance first(folder);
  std::vector<bool> raised;
  first.onActivate = [&](bool start) { raised.push_back(start); };
  ASSERT_EQ(first.claim(), SingleInstance::Outcome::first);
  EXPECT_EQ(QFile::permissions(folder) & (QFileDevice::ReadOther | QFileDevice::ReadGroup), 0);
  EXPECT_EQ(claimElsewhere(folder, false), SingleInstance::Outcome::handedOver);
  // The later start's --start-monitoring goes with it.
  EXPECT_EQ(claimElsewhere(folder, true), SingleInstance::Outcome::handedOver);
  EXPECT_EQ(raised, (std::vector<bool>{false, true}));
}

TEST(SingleInstance, EachDisplayHasItsWindow) {
  QTemporaryDir dir;
  const QString folder = dir.path() + "/nolt";
  SingleInstance first(folder, "_0");
  ASSERT_EQ(first.claim(), SingleInstance::Outcome::first);
  SingleInstance other(folder, "_1");
  EXPECT_EQ(other.claim(), SingleInstance::Outcome::first);
  EXPECT_NE(first.socketPath(), other.socketPath());
  const QByteArray wayland = qgetenv("WAYLAND_DISPLAY");
  const QByteArray display = qgetenv("DISPLAY");
  qputenv("WAYLAND_DISPLAY", "wayland-0");
  EXPECT_EQ(sessionName(), "wayland-0");
  qunsetenv("WAYLAND_DISPLAY");
  qputenv("DISPLAY", "host/x:10.0");
  EXPECT_EQ(sessionName(), "host_x_10.0");
  qunsetenv("DISPLAY");
  EXPECT_EQ(sessionName(), "");
  if (!wayland.isEmpty()) qputenv("WAYLAND_DISPLAY", wayland);
  if (!display.isEmpty()) qputenv("DISPLAY", display);
}

TEST(SingleInstance, WhatACrashedWindowLeftNeverBlocksTheNext) {
  QTemporaryDir dir;
  const QString folder = dir.path() + "/nolt";
  SingleInstance probe(folder);
  // A window killed with its lock file and socket file in place: the socket
  // still bound in the file system, nobody listening, the lock free.
  ASSERT_TRUE(QDir().mkpath(folder));
  QFile lockFile(probe.lockPath());
  ASSERT_TRUE(lockFile.open(QIODevice::WriteOnly));
  lockFile.write("4242\n");
  lockFile.close();
  const QByteArray socketPath = QFile::encodeName(probe.socketPath());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socketPath.constData(), static_cast<std::size_t>(socketPath.size()));
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(fd);

  SingleInstance next(folder);
  int raised = 0;
  next.onActivate = [&](bool) { ++raised; };
  ASSERT_EQ(next.claim(), SingleInstance::Outcome::first);
  EXPECT_EQ(claimElsewhere(folder), SingleInstance::Outcome::handedOver);
  EXPECT_EQ(raised, 1);
}

TEST(SingleInstance, AHolderThatNeverAnswersFailsTheLaterStartInTime) {
  QTemporaryDir dir;
  const QString folder = dir.path() + "/nolt";
  SingleInstance probe(folder);
  ASSERT_TRUE(QDir().mkpath(folder));
  // The lock held as a hung window holds it, with no socket to answer on.
  const int held = ::open(QFile::encodeName(probe.lockPath()).constData(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(SingleInstance(folder).claim(), SingleInstance::Outcome::failed);
  EXPECT_LT(std::chrono::steady_clock::now() - begun,
            std::chrono::milliseconds(SingleInstance::kHandOverWaitMs + 2 * SingleInstance::kAttemptWaitMs));
  // Once that process is gone its lock is too.
  ::close(held);
  EXPECT_EQ(SingleInstance(folder).claim(), SingleInstance::Outcome::first);
}

}  // namespace
}  // namespace nolt_app::ui
