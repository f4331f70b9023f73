#pragma once

// The threads that read the flow queue. Idle ones all sleep in the kernel in
// a receive on the queue (no wait beside it: one call a datagram, not two);
// the kernel wakes one per datagram, which reads it (a batch of packets) and
// hands each packet to the handler itself, so one slow handler holds only its
// own thread and a packet needs no hand-over. The verdicts the handler
// gathers in the reader's VerdictBatch go out at the latest once the
// datagram is handled. A stop wakes each with an empty datagram. The first failure of the queue is logged once and stops every
// reader (the others at their next datagram or receive time-out).
// Lock rule: it takes no lock. The handler runs on every reader at once and
// must be thread-safe; start(), stop() and join() come from one thread, in turn.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "extension/netfilter/nf_queue.h"

namespace nolt_extension {

class QueueReaderPool {
 public:
  using PacketHandler = std::function<void(const QueuedPacket&, VerdictBatch&)>;

  QueueReaderPool() = default;
  ~QueueReaderPool() { join(); }
  QueueReaderPool(const QueueReaderPool&) = delete;
  QueueReaderPool& operator=(const QueueReaderPool&) = delete;

  // Starts `threads` readers (at least one) of `queue`. The queue and the
  // handler outlive join().
  void start(NfQueue& queue, std::size_t threads, PacketHandler handler);
  // Readers take no datagram after the one they are handling.
  void stop();
  // Stops the readers and waits for every one to end.
  void join();

  // Messages of the queue that could not be read, over every start.
  std::uint64_t malformed() const { return malformed_.load(); }

 private:
  void read();

  NfQueue* queue_ = nullptr;
  PacketHandler handler_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> failed_{false};
  std::atomic<std::uint64_t> malformed_{0};
  std::vector<std::thread> threads_;
};

}  // namespace nolt_extension
