#pragma once

// The runtime's Asio state, shared by the files of this folder only.

#include <optional>
#include <thread>
#include <vector>

#include <asio.hpp>

#include "platform/ipc/connection.h"

namespace nolt_platform::ipc {

struct IpcRuntime::Impl {
  // A runtime of one thread tells Asio so: the thread that waits for the
  // sockets then runs what they bring itself, with no other thread to wake.
  explicit Impl(int threads) : io(threads == 1 ? 1 : ASIO_CONCURRENCY_HINT_DEFAULT) {}

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  std::vector<std::thread> threads;
};

}  // namespace nolt_platform::ipc
