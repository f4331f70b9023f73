// One real round trip through the Secret Service: a private session bus and
// an unlocked gnome-keyring daemon started for this test alone.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "platform/keychain/keychain.h"

namespace nolt_platform {
namespace {

namespace fs = std::filesystem;
namespace ks = keychain_status;

// Starts `argv` with stdin from `input`; stdout is read up to the first
// line. Returns the pid, or -1.
pid_t spawn(std::vector<std::string> argv, const std::string& input, std::string* firstLine) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[1]);
    ::close(out[0]);
    // The pointers refer to argv's own strings, and execvp needs the null at the end. When the
    // exec fails the child exits with 127, while the parent still returns a positive pid.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  if (!input.empty()) (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  // Blocks until a newline or the end of the output. A child that ends without printing leaves
  // firstLine empty, so the caller has to check the text as well as the pid.
  if (firstLine) {
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') firstLine->push_back(c);
  }
  ::close(out[0]);
  return pid;
}

void stop(pid_t pid) {
  // kill() takes 0 as the caller's process group and -1 as every process it may signal, so spawn's
  // -1 must not get through.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

TEST(SecretService, RoundTrip) {
  if (::access("/usr/bin/gnome-keyring-daemon", X_OK) != 0 || ::access("/usr/bin/dbus-daemon", X_OK) != 0)
    GTEST_SKIP() << "gnome-keyring-daemon or dbus-daemon is not installed";
  // The pid keeps runs at the same time apart; a folder left by an earlier run with the same pid
  // is cleared first.
  const fs::path home = fs::temp_directory_path() / ("nolt-keychain-" + std::to_string(::getpid()));
  fs::remove_all(home);
  fs::create_directories(home / "data");
  fs::create_directories(home / "run");
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
  ::setenv("HOME", home.c_str(), 1);

  std::string address;
  // --nofork keeps the daemon under the returned pid, so stop() reaches it. The address goes to
  // stdout, where spawn picks it up as the first line.
  const pid_t bus = spawn({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, "", &address);
  if (bus <= 0 || address.empty()) {
    stop(bus);
    GTEST_SKIP() << "cannot start a session bus";
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  const pid_t keyring =
      spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, "test-password\n", nullptr);

  // QCoreApplication refers to argc and argv for as long as it lives, so they are declared outside
  // its block.
  int argc = 1;
  char name[] = "keychain_test";
  char* argv[] = {name, nullptr};
  {
    QCoreApplication app(argc, argv);
    SecretServiceKeychain keychain;
    // The daemon takes a moment to claim its name on the bus.
    int status = ks::kFailed;
    // kItemNotFound ends the wait too: the service answered, and nothing stored "probe". Fifty
    // tries with 100 ms between them sleep for 5 s at most.
    for (int i = 0; i < 50 && status != ks::kOk && status != ks::kItemNotFound; ++i) {
      status = keychain.read("org.nolt.test", "probe").status;
      if (status == ks::kFailed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (status == ks::kFailed) {
      stop(keyring);
      stop(bus);
      fs::remove_all(home);
      GTEST_SKIP() << "no unlocked Secret Service answered on the private bus";
    }
    // The explicit length 4 keeps the NUL inside the data; a plain literal would stop at "k".
    EXPECT_EQ(keychain.add("org.nolt.test", "a", std::string("k\0ey", 4)), ks::kOk);
    EXPECT_EQ(keychain.add("org.nolt.test", "a", "other"), ks::kDuplicateItem);
    // Still the first data, so the refused add did not overwrite it.
    EXPECT_EQ(keychain.read("org.nolt.test", "a").data, std::string("k\0ey", 4));
    EXPECT_EQ(keychain.update("org.nolt.test", "a", "second"), ks::kOk);
    EXPECT_EQ(keychain.read("org.nolt.test", "a").data, "second");
    EXPECT_EQ(keychain.read("org.nolt.test", "b").status, ks::kItemNotFound);
    // An update of a missing item must report it, not create it.
    EXPECT_EQ(keychain.update("org.nolt.test", "b", "x"), ks::kItemNotFound);
    EXPECT_EQ(keychain.remove("org.nolt.test", "a"), ks::kOk);
    EXPECT_EQ(keychain.read("org.nolt.test", "a").status, ks::kItemNotFound);
  }
  // The block above has ended, so the keychain and the application are gone before the daemons
  // they talk to are stopped.
  stop(keyring);
  stop(bus);
  fs::remove_all(home);
}

}  // namespace
}  // namespace nolt_platform
