/*
 * Runs runReader against a socket pair and a StopSignal, and checks from the handler's calls and
 * the returned result why the loop ended. A stop and ReaderStep::done both come back as success. A
 * bad descriptor and a handler's error come back as failures, told apart by at_setup.
 */
#include "extension/netfilter/reader_wake.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace nolt_extension {
namespace {

// A datagram pair: what is written to one end makes the other readable.
struct Pair {
  // Stays -1 when socketpair fails, so the destructor then closes nothing.
  int fds[2] = {-1, -1};
  Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds), 0); }
  ~Pair() {
    for (const int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  void send() const { ASSERT_EQ(::write(fds[1], "x", 1), 1); }
  // Reads without blocking, so a handler called with no datagram waiting fails its expectation
  // instead of hanging the test.
  bool take() const {
    char c;
    return ::recv(fds[0], &c, 1, MSG_DONTWAIT) == 1;
  }
};

TEST(ReaderLoop, CallsItsHandlerForEachDatagramUntilTheHandlerIsDone) {
  Pair pair;
  auto stop = StopSignal::make();
  ASSERT_TRUE(stop);
  for (int i = 0; i < 3; ++i) pair.send();
  int calls = 0;
  const auto ended = runReader(pair.fds[0], *stop, false, [&]() -> nolt_shared::Result<ReaderStep, std::string> {
    EXPECT_TRUE(pair.take());
    // The stop is never raised here and the third call empties the socket, so a loop that ignored
    // `done` would go on waiting.
    return ++calls == 3 ? ReaderStep::done : ReaderStep::more;
  });
  EXPECT_TRUE(ended);
  EXPECT_EQ(calls, 3);
}

TEST(ReaderLoop, AStopEndsItEvenWithADatagramWaiting) {
  Pair pair;
  auto stop = StopSignal::make();
  ASSERT_TRUE(stop);
  pair.send();
  // Datagram and stop are both ready before the first wait, so zero calls shows that the stop
  // wins.
  stop->raise();
  int calls = 0;
  const auto ended = runReader(pair.fds[0], *stop, true, [&]() -> nolt_shared::Result<ReaderStep, std::string> {
    ++calls;
    return ReaderStep::more;
  });
  EXPECT_TRUE(ended);
  EXPECT_EQ(calls, 0);
}

// A handler that reads on without a wait (while records stream) looks at
// the stop itself, and the loop ends at its next wait.
TEST(ReaderLoop, AHandlerThatReadsOnWithoutWaitingSeesTheStop) {
  Pair pair;
  auto stop = StopSignal::make();
  ASSERT_TRUE(stop);
  EXPECT_FALSE(stop->raised());
  pair.send();
  std::thread raiser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop->raise();
  });
  // Caps the handler at 10,000 sleeps of at least 1 ms, ten seconds or more, against a stop raised
  // after about 20 ms. Ending below the cap therefore means the stop was seen.
  constexpr int kMaxRounds = 10'000;
  int rounds = 0;
  const auto ended = runReader(pair.fds[0], *stop, false, [&]() -> nolt_shared::Result<ReaderStep, std::string> {
    for (; rounds < kMaxRounds; ++rounds) {
      if (stop->raised()) return ReaderStep::more;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return ReaderStep::done;
  });
  raiser.join();
  EXPECT_TRUE(ended);
  EXPECT_LT(rounds, kMaxRounds);
  EXPECT_TRUE(stop->raised());
}

TEST(ReaderLoop, AStopWakesAReaderAsleepOnAQuietSocket) {
  Pair pair;
  auto stop = StopSignal::make();
  ASSERT_TRUE(stop);
  std::thread raiser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop->raise();
  });
  const auto ended = runReader(pair.fds[0], *stop, false,
                               [] { return nolt_shared::Result<ReaderStep, std::string>(ReaderStep::more); });
  raiser.join();
  EXPECT_TRUE(ended);
}

TEST(ReaderLoop, SaysWhetherItFailedAtItsSetupOrWhileReading) {
  auto stop = StopSignal::make();
  ASSERT_TRUE(stop);
  const auto never = [] { return nolt_shared::Result<ReaderStep, std::string>(ReaderStep::more); };
  // A descriptor of -1 cannot be waited on, so this fails with at_setup true; the handler's own
  // error further down gives false and keeps its text.
  const auto no_socket = runReader(-1, *stop, false, never);
  ASSERT_FALSE(no_socket);
  EXPECT_TRUE(no_socket.error().at_setup);

  Pair pair;
  pair.send();
  const auto failed = runReader(pair.fds[0], *stop, false, [] {
    return nolt_shared::Result<ReaderStep, std::string>(nolt_shared::err(std::string("the queue went away")));
  });
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().at_setup);
  EXPECT_EQ(failed.error().message, "the queue went away");
}

}  // namespace
}  // namespace nolt_extension
