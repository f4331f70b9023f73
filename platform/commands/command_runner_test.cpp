/*
 * Checks the runner's contract against real child processes, most of them a helper program whose
 * first argument picks one behaviour. A table covers how a run's ending maps to output and status;
 * the later tests cover what needs a clock, a second process, a prepared parent or several
 * threads. The timing tests leave slack around kCommandKillGrace, so a change to that constant
 * moves their bounds with it.
 */
#include "platform/commands/command_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <gtest/gtest.h>
#include <thread>

namespace nolt_platform {
namespace {

using std::chrono::milliseconds;

// The 10-second default lies well above what the quick modes need, so a run that times out without
// meaning to points to a hang.
CommandSpec child(std::vector<std::string> args, std::size_t cap = kDefaultCommandOutputCap,
                  milliseconds timeout = milliseconds(10'000)) {
  return CommandSpec{NOLT_COMMAND_TEST_CHILD, std::move(args), {}, cap, timeout};
}

TEST(CommandRunner, AnswersAsTheToolEnded) {
  // An absent output always goes with status 0 here, so a row expecting failure has to be told
  // from success by `output`, not by `status`.
  struct Case {
    const char* name;
    CommandSpec spec;
    std::optional<std::string> output;
    int status;
  };
  // clang-format off
  const Case cases[] = {
      {"exactly the cap", child({"print", "100"}, 100), std::string(100, 'x'), 0},
      {"one byte over the cap", child({"print", "101"}, 100), std::nullopt, 0},
      {"large output under the cap", child({"print", "300000"}), std::string(300000, 'x'), 0},
      {"non-zero status keeps its message", child({"status", "1", "no such table"}), "no such table", 1},
      {"killed by a signal", child({"self-kill"}), std::nullopt, 0},
      {"stderr interleaved with stdout", child({"interleave"}), "out1 err out2", 0},
      {"ill-formed UTF-8 repaired", child({"bad-utf8"}), "a\xEF\xBF\xBD" "b", 0},
      {"time-out", child({"sleep"}, kDefaultCommandOutputCap, milliseconds(200)), std::nullopt, 0},
      {"missing program", CommandSpec{"/nonexistent/tool", {}, {}}, std::nullopt, 0},
      {"relative path is not run", CommandSpec{"true", {}, {}}, std::nullopt, 0},
      {"standard input is passed", CommandSpec{NOLT_COMMAND_TEST_CHILD, {"stdin"}, "*filter\nCOMMIT\n"},
       "*filter\nCOMMIT\n", 0},
      {"no input reads the null device", child({"stdin"}), "", 0},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CommandResult r = runCommand(c.spec);
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.status, c.status);
  }
}

TEST(CommandRunner, KillsAToolThatIgnoresTerminateTwoSecondsLater) {
  const auto start = std::chrono::steady_clock::now();
  const CommandResult r = runCommand(child({"ignore-term"}, kDefaultCommandOutputCap, milliseconds(300)));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(r.output.has_value());
  // The run gets SIGTERM at 300 ms, ignores it and gets SIGKILL 2,000 ms later. The accepted span
  // is therefore 2,250 to 3,800 ms; ending sooner would mean the grace period was cut short.
  EXPECT_GE(elapsed, milliseconds(300) + kCommandKillGrace - milliseconds(50));
  EXPECT_LT(elapsed, milliseconds(300) + kCommandKillGrace + milliseconds(1500));
}

bool processGone(pid_t pid) {
  // A killed orphan may linger as a zombie until its new parent reaps it.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_text, comm, state;
  // A stat file that can't be opened or read means the process has been reaped.
  if (!(stat >> pid_text >> comm >> state)) return true;
  return state == "Z" || state == "X";
}

TEST(CommandRunner, AGrandchildHoldingThePipeEndsWithTheCall) {
  const milliseconds timeout(400);
  const auto start = std::chrono::steady_clock::now();
  const CommandResult r = runCommand(child({"grandchild"}, kDefaultCommandOutputCap, timeout));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The helper exits at once, but its grandchild keeps the pipe open for 30 seconds. Reading
  // therefore stops at 400 + 2,000 ms, and the output survives because the leader had ended by
  // itself before the time-out.
  EXPECT_LT(elapsed, timeout + kCommandKillGrace + milliseconds(1000));
  ASSERT_TRUE(r.output.has_value());
  EXPECT_EQ(r.status, 0);
  const pid_t grandchild = std::stoi(*r.output);
  bool gone = false;
  // SIGKILL takes effect asynchronously, so this polls for up to 100 × 20 ms, about two seconds,
  // before it calls the grandchild a survivor.
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = processGone(grandchild);
    if (!gone) std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_TRUE(gone) << "grandchild " << grandchild << " outlived the call";
}

TEST(CommandRunner, TheChildInheritsNoDescriptorAndNoEnvironment) {
  // Without close-on-exec the descriptor would pass through execve, so just the runner's own sweep
  // can keep it from the child.
  const int leaked = ::open("/dev/null", O_RDONLY);  // deliberately not close-on-exec
  ASSERT_GE(leaked, 0);
  ::setenv("NOLT_RUNNER_SECRET", "x", 1);
  const CommandResult fds = runCommand(child({"fds"}));
  const CommandResult env = runCommand(child({"env"}));
  ::unsetenv("NOLT_RUNNER_SECRET");
  ::close(leaked);
  // The helper counts descriptors above 2, so "0" also shows that the exec report on descriptor 3
  // closed on exec.
  EXPECT_EQ(fds.output, "0");
  EXPECT_EQ(env.output, "LANG=C\nLC_ALL=C\nPATH=/usr/bin:/bin:/usr/sbin:/sbin\n");
}

TEST(CommandRunner, RunsFromManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  // Sized before the threads start and never resized, so each thread writes its own element
  // without a lock.
  std::vector<CommandResult> results(8);
  for (std::size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&, i] { results[i] = runCommand(child({"print", std::to_string(1000 + i)})); });
  for (auto& t : threads) t.join();
  // The lengths run from 1,000 to 1,007, so output that reached the wrong run would show.
  for (std::size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i].output, std::string(1000 + i, 'x'));
}

}  // namespace
}  // namespace nolt_platform
