#pragma once

// The threads that read the flow queue. Idle ones all sleep in the kernel on
// the queue; the kernel wakes one per datagram, which reads it (a batch of
// packets) and hands each packet to the handler itself, so one slow handler
// holds only its own thread and a packet needs no hand-over. The first
// failure of the queue is logged once and stops every reader.
// Lock rule: it takes no lock. The handler runs on every reader at once and
// must be thread-safe; start() and join() come from one thread, in turn.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "extension/netfilter/nf_queue.h"
#include "extension/netfilter/reader_wake.h"

namespace nolt_extension {

class QueueReaderPool {
 public:
  using PacketHandler = std::function<void(const QueuedPacket&)>;

  QueueReaderPool() = default;
  ~QueueReaderPool() { join(); }
  QueueReaderPool(const QueueReaderPool&) = delete;
  QueueReaderPool& operator=(const QueueReaderPool&) = delete;

  // Starts `threads` readers (at least one) of `queue`; they end when `stop`
  // is raised. The queue, the signal and the handler outlive join().
  void start(NfQueue& queue, const StopSignal& stop, std::size_t threads, PacketHandler handler);
  // Waits for every reader to end (after the stop signal or a failure).
  void join();

  // Messages of the queue that could not be read, over every start.
  std::uint64_t malformed() const { return malformed_.load(); }

 private:
  void read();
  // One datagram's packets; nothing ends the reader (another failed first).
  nolt_shared::Result<ReaderStep, std::string> readBatch(std::vector<std::uint8_t>& buffer);

  NfQueue* queue_ = nullptr;
  const StopSignal* stop_ = nullptr;
  PacketHandler handler_;
  std::atomic<bool> failed_{false};
  std::atomic<std::uint64_t> malformed_{0};
  std::vector<std::thread> threads_;
};

}  // namespace nolt_extension
