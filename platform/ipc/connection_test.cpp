#include "platform/ipc/connection.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <thread>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/ipc/frame.h"
#include "platform/ipc/ipc_test_support.h"
#include "platform/ipc/listener.h"
#include "platform/log/log.h"

namespace nolt_platform::ipc {
namespace {

using namespace std::chrono_literals;
using testing::TempPrefix;

// Counts how often a connection ended.
struct EndCounter {
  std::mutex m;
  std::condition_variable cv;
  int ended = 0;
  void hit() {
    std::lock_guard l(m);
    ++ended;
    cv.notify_all();
  }
  bool waitFor(int n) {
    std::unique_lock l(m);
    return cv.wait_for(l, 5s, [&] { return ended >= n; });
  }
};

TEST(Connection, CallsAreAnsweredOnceAndOneWayFramesArrive) {
  // A runtime of one thread serves the same: it then waits for the sockets
  // and runs their handlers itself, with sends from other threads.
  for (const int threads : {4, 1}) {
    SCOPED_TRACE(threads);
    IpcRuntime runtime(threads);
    auto [server, client] = Connection::loopbackPair(runtime, {0, 1, "/srv"}, {1000, 42, "/app"});
    EXPECT_EQ(server->peer().uid, 1000u);
    EXPECT_EQ(server->peer().pid, 42);
    EXPECT_EQ(client->peer().executable, "/srv");

    std::promise<std::string> oneWay;
    server->start({[](const std::shared_ptr<Connection>&, std::uint8_t method, std::string payload, Reply reply) {
                     EXPECT_TRUE(reply.send(std::to_string(method) + ":" + payload));
                     EXPECT_FALSE(reply.send("again"));
                   },
                   [&](const std::shared_ptr<Connection>&, std::uint8_t method, std::string payload) {
                     oneWay.set_value(std::to_string(method) + ":" + payload);
                   },
                   nullptr});
    client->start({});
    std::promise<std::string> answered;
    int replies = 0;
    client->call(3, "hello", [&](nolt_shared::Result<std::string, IpcError> r) {
      ++replies;
      answered.set_value(r ? *r : "error");
    });
    auto f = answered.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(f.get(), "3:hello");
    ASSERT_TRUE(client->sendOneWay(16, "event"));
    auto g = oneWay.get_future();
    ASSERT_EQ(g.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(g.get(), "16:event");
    // A second reply frame would have ended the client with a bad frame.
    EXPECT_TRUE(client->isValid());
    EXPECT_EQ(replies, 1);
  }
}

TEST(Connection, InvalidationEndsBothSidesOnceAndFailsPendingCalls) {
  IpcRuntime runtime;
  auto [server, client] = Connection::loopbackPair(runtime, {}, {});
  EndCounter serverEnds, clientEnds;
  server->start({[](const std::shared_ptr<Connection>&, std::uint8_t, std::string, Reply) {}, nullptr,
                 [&](const std::shared_ptr<Connection>&) { serverEnds.hit(); }});
  client->start({nullptr, nullptr, [&](const std::shared_ptr<Connection>&) { clientEnds.hit(); }});
  std::promise<bool> failed;
  client->call(1, "", [&](nolt_shared::Result<std::string, IpcError> r) {
    failed.set_value(!r && r.error().code == IpcError::Code::invalidated);
  });
  std::this_thread::sleep_for(20ms);
  server->invalidate();
  server->invalidate();
  ASSERT_TRUE(serverEnds.waitFor(1));
  ASSERT_TRUE(clientEnds.waitFor(1));
  auto f = failed.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(f.get());
  EXPECT_FALSE(server->sendOneWay(16, "late"));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(serverEnds.ended, 1);
  EXPECT_EQ(clientEnds.ended, 1);
}

TEST(Connection, AnEndTellsAPeerGoneFromAnEndOfItsOwn) {
  struct Case {
    const char* name;
    std::function<void(Connection& near, Connection& far)> end;
    EndReason nearSees, farSees;
  };
  const Case cases[] = {
      {"the far end invalidates", [](Connection&, Connection& far) { far.invalidate(); }, EndReason::interrupted,
       EndReason::invalidated},
      {"this end invalidates", [](Connection& near, Connection&) { near.invalidate(); }, EndReason::invalidated,
       EndReason::interrupted},
      {"both invalidate",
       [](Connection& near, Connection& far) {
         far.invalidate();
         near.invalidate();
       },
       EndReason::invalidated, EndReason::invalidated},
      // The near end takes frames of at most 8 bytes.
      {"an oversized frame arrives", [](Connection&, Connection& far) { ASSERT_TRUE(far.sendOneWay(16, "123456789")); },
       EndReason::invalidated, EndReason::interrupted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IpcRuntime runtime;
    auto [far, near] = Connection::loopbackPair(runtime, {}, {}, FrameLimits{8, kMaxPayloadBytes});
    EndCounter nearEnds, farEnds;
    std::vector<EndReason> seen;  // as each handler found it
    std::mutex m;
    const auto counting = [&](EndCounter& counter) {
      return ConnectionHandlers{nullptr, nullptr, [&](const std::shared_ptr<Connection>& ended) {
                                  {
                                    std::lock_guard l(m);
                                    seen.push_back(ended->endReason());
                                  }
                                  counter.hit();
                                }};
    };
    near->start(counting(nearEnds));
    far->start(counting(farEnds));
    EXPECT_TRUE(near->isValid());
    c.end(*near, *far);
    ASSERT_TRUE(nearEnds.waitFor(1));
    ASSERT_TRUE(farEnds.waitFor(1));
    EXPECT_EQ(near->endReason(), c.nearSees);
    EXPECT_EQ(far->endReason(), c.farSees);
    std::lock_guard l(m);
    EXPECT_EQ(seen.size(), 2u);
  }
}

TEST(Connection, SendsNeverBlockAndAFullQueueIsADeliveryError) {
  IpcRuntime runtime;
  // The other end never reads, so the socket fills and frames stay queued.
  auto [sender, silent] = Connection::loopbackPair(runtime, {}, {});
  sender->start({});
  const std::string big(kMaxPayloadBytes, 'x');
  int sent = 0;
  nolt_shared::Result<void, IpcError> last;
  for (int i = 0; i < 64 && last; ++i) {
    last = sender->sendOneWay(16, big);
    if (last) ++sent;
  }
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().code, IpcError::Code::queueFull);
  // One-way frames leave the room kept for replies.
  EXPECT_GE(sent,
            static_cast<int>((Connection::kMaxQueuedBytes - Connection::kReplyReserveBytes) / kMaxPayloadBytes) - 1);
  EXPECT_EQ(sender->sendOneWay(16, std::string(kMaxPayloadBytes + 1, 'x')).error().code, IpcError::Code::tooLarge);
  silent->invalidate();
}

// A peer that stops reading for a while, as a window whose reader thread
// is kept from running: a burst of small events, the size of flow events,
// waits in the queue and arrives whole and in order once it reads again; the
// queue ends where its bytes do, each frame counted with its bookkeeping.
TEST(Connection, ABurstOfSmallFramesWaitsForASlowReaderAndArrivesInOrder) {
  IpcRuntime runtime;
  auto [sender, reader] = Connection::loopbackPair(runtime, {}, {});
  sender->start({});
  auto held = std::make_shared<testing::HeldReader>();
  const testing::HeldReader::LetGo letGo{held};
  reader->start({nullptr,
                 [held](const std::shared_ptr<Connection>&, std::uint8_t, std::string payload) {
                   held->receive(std::move(payload));
                 },
                 nullptr});
  // About what a flow event with its program's identity takes.
  constexpr std::size_t kEventBytes = 400;
  const auto event = [](std::size_t i) {
    std::string payload = std::to_string(i) + ":";
    payload.resize(kEventBytes, 'e');
    return payload;
  };
  // Twenty thousand events, tens of seconds of a busy machine's flows.
  constexpr std::size_t kBurst = 20000;
  for (std::size_t i = 0; i < kBurst; ++i) ASSERT_TRUE(sender->sendOneWay(16, event(i))) << "event " << i;

  std::size_t fit = kBurst;
  nolt_shared::Result<void, IpcError> last;
  while (last && fit < 2 * kBurst + Connection::kMaxQueuedBytes / kEventBytes) {
    last = sender->sendOneWay(16, event(fit));
    if (last) ++fit;
  }
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().code, IpcError::Code::queueFull);
  // What fit is the queue's room for one-way frames, and what the socket
  // itself took off it.
  const std::size_t frameCost = kEventBytes + kFrameHeaderBytes + 4 + Connection::kQueuedFrameOverheadBytes;
  const std::size_t room = Connection::kMaxQueuedBytes - Connection::kReplyReserveBytes;
  EXPECT_GE(fit * frameCost, room - frameCost);
  // Beyond the room, only what the sockets' own buffers and the reader's
  // unhandled chunk hold.
  EXPECT_LE(fit * frameCost, room + (2u << 20));

  held->letGo();
  const std::vector<std::string> got = held->waitFor(fit);
  ASSERT_EQ(got.size(), fit);
  for (std::size_t i = 0; i < fit; ++i) ASSERT_EQ(got[i], event(i));
  sender->invalidate();
}

TEST(Connection, AReplyIsQueuedWhenOneWayFramesFilledTheQueue) {
  IpcRuntime runtime;
  auto [server, client] = Connection::loopbackPair(runtime, {}, {});
  std::promise<Reply> call;
  server->start({[&](const std::shared_ptr<Connection>&, std::uint8_t, std::string, Reply reply) {
                   call.set_value(std::move(reply));
                 },
                 nullptr, nullptr});
  // The client stops reading at the first event, as a peer busy with a flood of them.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first{true};
  // Lets the client go on however the test ends.
  const std::unique_ptr<std::promise<void>, void (*)(std::promise<void>*)> go(&release, [](std::promise<void>* p) {
    try {
      p->set_value();
    } catch (const std::future_error&) {
    }
  });
  client->start({nullptr,
                 [&](const std::shared_ptr<Connection>&, std::uint8_t, std::string) {
                   if (first.exchange(false)) released.wait();
                 },
                 nullptr});
  std::promise<std::string> answered;
  client->call(3, "status",
               [&](nolt_shared::Result<std::string, IpcError> r) { answered.set_value(r ? *r : "error"); });
  auto pending = call.get_future();
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  Reply reply = pending.get();

  const std::string big(kMaxPayloadBytes, 'x');
  nolt_shared::Result<void, IpcError> last;
  // Full with large frames, then to the last byte with small ones.
  for (int i = 0; i < 64 && last; ++i) last = server->sendOneWay(16, big);
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().code, IpcError::Code::queueFull);
  last = {};
  for (std::size_t i = 0; i <= Connection::kMaxQueuedBytes / Connection::kQueuedFrameOverheadBytes && last; ++i)
    last = server->sendOneWay(16, "event");
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().code, IpcError::Code::queueFull);
  EXPECT_TRUE(reply.send("answer"));

  release.set_value();
  auto f = answered.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), "answer");
  server->invalidate();
}

class RealSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make root-owned files and other users";
    peer_ = prefix_.install(NOLT_IPC_TEST_PEER, "bin/nolt");
    ::mkdir((prefix_.path() + "/run").c_str(), 0755);
    socketPath_ = prefix_.path() + "/run/nolt/filter.sock";
  }

  std::unique_ptr<Listener> listen(std::uint32_t owner = 0, ServingLimits limits = {}) {
    ListenerConfig config;
    config.socketPath = socketPath_;
    config.socketOwner = owner;
    config.peerPolicy = {{0}, {"org.nolt", peer_}, "/proc"};
    config.limits = limits;
    config.logSubsystem = "org.nolt.test";
    auto listener = Listener::listen(runtime_, config, [this](std::shared_ptr<Connection> c) {
      // Listed before it starts: once started, another IPC thread may end it
      // and the peer may be gone before this callback returns.
      {
        std::lock_guard l(mutex_);
        accepted_.push_back(c);
      }
      c->start({[](const std::shared_ptr<Connection>& from, std::uint8_t method, std::string payload, Reply reply) {
                  reply.send("m" + std::to_string(method) + " pid" + std::to_string(from->peer().pid) + " " + payload);
                },
                nullptr, nullptr});
    });
    EXPECT_TRUE(listener) << (listener ? "" : listener.error().message);
    return listener ? std::move(*listener) : nullptr;
  }

  std::string runPeer(const std::string& exe, const std::string& prefixCommand = "") {
    return testing::runProgram(prefixCommand + exe + " " + socketPath_ + " - 1 6869");
  }

  TempPrefix prefix_;
  std::string peer_;
  std::string socketPath_;
  IpcRuntime runtime_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<Connection>> accepted_;
};

TEST_F(RealSocket, SetsUpTheFolderAndTheSocketFile) {
  auto listener = listen(65534);
  ASSERT_TRUE(listener);
  struct stat folder {
  }, socket{};
  ASSERT_EQ(::stat((prefix_.path() + "/run/nolt").c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 07777, 0755u);
  ASSERT_EQ(::lstat(socketPath_.c_str(), &socket), 0);
  EXPECT_TRUE(S_ISSOCK(socket.st_mode));
  EXPECT_EQ(socket.st_mode & 07777, 0600u);
  EXPECT_EQ(socket.st_uid, 65534u);
  listener.reset();
  EXPECT_NE(::access(socketPath_.c_str(), F_OK), 0);

  // A folder others may write is refused, and so is a path that is not a socket.
  ::chmod((prefix_.path() + "/run/nolt").c_str(), 0777);
  ListenerConfig config;
  config.socketPath = socketPath_;
  EXPECT_FALSE(Listener::listen(runtime_, config, [](auto) {}));
  ::chmod((prefix_.path() + "/run/nolt").c_str(), 0755);
  { std::ofstream(socketPath_) << "x"; }
  EXPECT_FALSE(Listener::listen(runtime_, config, [](auto) {}));
}

TEST_F(RealSocket, ServesTheRequiredExecutableAndClosesOthersUnread) {
  auto listener = listen();
  ASSERT_TRUE(listener);
  EXPECT_EQ(runPeer(peer_).substr(0, 10), "reply 6d31");

  // The same program from another file is not the required one.
  const std::string copy = prefix_.install(NOLT_IPC_TEST_PEER, "bin/other");
  EXPECT_EQ(runPeer(copy), "closed\n");
  // Nor is the required file once a folder above it is writable by others.
  ::chmod((prefix_.path() + "/bin").c_str(), 0777);
  EXPECT_EQ(runPeer(peer_), "closed\n");
  ::chmod((prefix_.path() + "/bin").c_str(), 0755);
  // Nor the required file run by a user that may not call.
  ::chmod(socketPath_.c_str(), 0666);
  ::chmod((prefix_.path() + "/run/nolt").c_str(), 0755);
  EXPECT_EQ(runPeer(peer_, "setpriv --reuid=65534 --regid=65534 --clear-groups "), "closed\n");
  EXPECT_EQ(listener->refusedCount(), 3u);
  EXPECT_EQ(runPeer(peer_).substr(0, 10), "reply 6d31");
}

TEST_F(RealSocket, TheServedEndTellsABadPeerFromOneThatLeft) {
  struct Case {
    const char* name;
    const char* arguments;
    const char* output;  // its first ten characters
    EndReason reason;
  };
  const Case cases[] = {
      {"an oversize length", " - 1 --oversize", "closed\n", EndReason::invalidated},
      {"a peer that exits", " - 1 6869", "reply 6d31", EndReason::interrupted},
  };
  auto listener = listen();
  ASSERT_TRUE(listener);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(testing::runProgram(peer_ + " " + socketPath_ + c.arguments).substr(0, 10), c.output);
    std::shared_ptr<Connection> accepted;
    {
      std::lock_guard l(mutex_);
      ASSERT_FALSE(accepted_.empty());
      accepted = accepted_.back();
      accepted_.clear();
    }
    for (int i = 0; i < 200 && accepted->isValid(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(accepted->isValid());
    EXPECT_EQ(accepted->endReason(), c.reason);
  }
}

// Returns the IPC lines logged so far that contain `part`.
std::vector<std::string> linesWith(const nolt_platform::ScopedLogCapture& logs, const std::string& part) {
  std::vector<std::string> out;
  for (const auto& r : logs.records()) {
    if (r.subsystem == "org.nolt.test" && r.category == "IPC" && r.level == nolt_platform::LogLevel::error &&
        r.message.find(part) != std::string::npos) {
      out.push_back(r.message);
    }
  }
  return out;
}

// Waits (bounded) until `count` IPC lines contain `part`.
void awaitLines(const nolt_platform::ScopedLogCapture& logs, const std::string& part, std::size_t count) {
  for (int i = 0; i < 300 && linesWith(logs, part).size() < count; ++i) std::this_thread::sleep_for(10ms);
}

// Every refused peer and every bad frame is said once, with who the peer is;
// a flood of them is cut to a burst per minute.
TEST_F(RealSocket, LogsEachRefusalAndEachBadFrameOnceWithThePeer) {
  nolt_platform::ScopedLogCapture logs;
  auto listener = listen();
  ASSERT_TRUE(listener);
  const std::string copy = prefix_.install(NOLT_IPC_TEST_PEER, "bin/other");
  const std::string owned = prefix_.install(NOLT_IPC_TEST_PEER, "home/owned");
  ::chown(owned.c_str(), 65534, 65534);
  const std::string library = prefix_.install("/usr/lib/x86_64-linux-gnu/libmnl.so.0", "lib/libcopy.so");
  EXPECT_EQ(runPeer(copy), "closed\n");
  EXPECT_EQ(runPeer(owned), "closed\n");
  // A sanitizer build's peer would stop at a library loaded ahead of its runtime.
  EXPECT_EQ(runPeer(peer_, "env ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD=" + library + " "), "closed\n");
  EXPECT_EQ(testing::runProgram(peer_ + " " + socketPath_ + " - 1 --oversize"), "closed\n");
  awaitLines(logs, "a connection: pid ", 4);

  struct Line {
    std::string lead;
    std::string tail;
  };
  const Line wanted[] = {
      {"Refused a connection: pid ", ", uid 0, executable " + copy + ": the peer does not run " + peer_},
      // A user's own file is not named: its path may name the user's folders.
      {"Refused a connection: pid ", ", uid 0, executable <private>: the peer does not run " + peer_},
      {"Refused a connection: pid ", ", uid 0, executable " + peer_ + ": the peer sets LD_PRELOAD"},
      {"Closed a connection: pid ", ", uid 0, executable " + peer_ + ": frame length 1048593 is over the limit"},
  };
  for (const auto& line : wanted) {
    SCOPED_TRACE(line.tail);
    std::size_t found = 0;
    for (const auto& got : linesWith(logs, line.lead)) found += got.find(line.tail) != std::string::npos;
    EXPECT_EQ(found, 1u);
  }

  // Three refusals so far; a flood gets the rest of the minute's burst.
  for (int i = 0; i < 12; ++i) EXPECT_EQ(runPeer(copy), "closed\n");
  EXPECT_EQ(listener->refusedCount(), 15u);
  awaitLines(logs, "Refused a connection", kPeerLogLinesPerWindow);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(linesWith(logs, "Refused a connection").size(), kPeerLogLinesPerWindow);
}

// Unfinished frames cannot grow the server without bound: connections per
// user and in all, the bytes their unfinished frames hold, and the time a
// frame may take are each bounded, and what a closed connection held is free
// again.
TEST_F(RealSocket, BoundsConnectionsUnfinishedFramesAndSlowFrames) {
  struct Case {
    const char* name;
    ServingLimits limits;
    int peers;
    const char* partial;  // DECLARED SENT WAIT_MS
    int open;
    const char* logged;
  };
  // clang-format off
  const Case cases[] = {
      {"connections of one user", {2, 64, 8u << 20, 16u << 20, 10000}, 3, "100 10 800", 2,
       "user 0 already has 2 connections"},
      {"connections in all", {16, 2, 8u << 20, 16u << 20, 10000}, 3, "100 10 800", 2,
       "already serving 2 connections"},
      {"bytes of one user", {16, 64, 1u << 20, 16u << 20, 10000}, 2, "700000 1000 800", 1,
       "a frame of 700010 bytes is over what unfinished frames may hold now"},
      {"bytes in all", {16, 64, 8u << 20, 1u << 20, 10000}, 2, "700000 1000 800", 1,
       "a frame of 700010 bytes is over what unfinished frames may hold now"},
      {"a slow frame", {16, 64, 8u << 20, 16u << 20, 300}, 1, "100 10 3000", 0,
       "a frame was not finished within 300 ms"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nolt_platform::ScopedLogCapture logs;
    auto listener = listen(0, c.limits);
    ASSERT_TRUE(listener);
    std::vector<FILE*> peers;
    for (int i = 0; i < c.peers; ++i) {
      const std::string command = peer_ + " " + socketPath_ + " - --partial " + c.partial;
      peers.push_back(::popen(command.c_str(), "r"));
    }
    int open = 0;
    for (FILE* p : peers) {
      char line[128];
      std::string out;
      while (std::fgets(line, sizeof line, p)) out += line;
      ::pclose(p);
      open += out.find("open") != std::string::npos;
      if (std::string(c.name) == "a slow frame") {
        const auto at = out.find("closed after ");
        ASSERT_NE(at, std::string::npos) << out;
        const long ms = std::atol(out.c_str() + at + 13);
        EXPECT_GE(ms, 250);
        EXPECT_LT(ms, 2500);
      }
    }
    EXPECT_EQ(open, c.open);
    awaitLines(logs, c.logged, 1);
    EXPECT_EQ(linesWith(logs, c.logged).size(), 1u);
    // What the closed connections held is free again: a whole call is served.
    for (int i = 0; i < 200; ++i) {
      bool live = false;
      {
        std::lock_guard l(mutex_);
        for (const auto& a : accepted_) live = live || a->isValid();
      }
      if (!live) break;
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(runPeer(peer_).substr(0, 10), "reply 6d31");
    listener.reset();
    std::lock_guard l(mutex_);
    accepted_.clear();
  }
}

}  // namespace
}  // namespace nolt_platform::ipc
