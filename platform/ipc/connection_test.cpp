#include "platform/ipc/connection.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <thread>
#include <mutex>
#include <vector>

#include "platform/ipc/frame.h"
#include "platform/ipc/ipc_test_support.h"
#include "platform/ipc/listener.h"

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
  IpcRuntime runtime;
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
      {"both invalidate", [](Connection& near, Connection& far) {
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
  EXPECT_GE(sent, 15);
  EXPECT_EQ(sender->sendOneWay(16, std::string(kMaxPayloadBytes + 1, 'x')).error().code,
            IpcError::Code::tooLarge);
  silent->invalidate();
}

class RealSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make root-owned files and other users";
    peer_ = prefix_.install(NOLT_IPC_TEST_PEER, "bin/nolt");
    ::mkdir((prefix_.path() + "/run").c_str(), 0755);
    socketPath_ = prefix_.path() + "/run/nolt/filter.sock";
  }

  std::unique_ptr<Listener> listen(std::uint32_t owner = 0) {
    ListenerConfig config{socketPath_, owner, {{0}, {"org.nolt", peer_}, "/proc"}};
    auto listener = Listener::listen(runtime_, config, [this](std::shared_ptr<Connection> c) {
      c->start({[](const std::shared_ptr<Connection>& from, std::uint8_t method, std::string payload,
                   Reply reply) {
                  reply.send("m" + std::to_string(method) + " pid" + std::to_string(from->peer().pid) + " " +
                             payload);
                },
                nullptr, nullptr});
      std::lock_guard l(mutex_);
      accepted_.push_back(std::move(c));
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
  struct stat folder {}, socket {};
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
  EXPECT_FALSE(Listener::listen(runtime_, {socketPath_, 0, {}}, [](auto) {}));
  ::chmod((prefix_.path() + "/run/nolt").c_str(), 0755);
  { std::ofstream(socketPath_) << "x"; }
  EXPECT_FALSE(Listener::listen(runtime_, {socketPath_, 0, {}}, [](auto) {}));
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

}  // namespace
}  // namespace nolt_platform::ipc
