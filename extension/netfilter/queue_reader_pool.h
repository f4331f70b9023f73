#pragma once

// The threads that read the flow queue. One reader at a time sleeps in the
// kernel in a receive on the queue (no wait beside it: one call a datagram,
// not two) and hands each packet of what it reads (a batch of packets) to the
// handler itself, so a packet needs no hand-over; the others wait their turn.
// The one that read last reads next, while its caches are warm: readers that
// the kernel woke in turn, each on a core of its own, cost each flow more than
// its judgement. A reader whose handling takes longer than kSlowHandling hands
// the receive to the reader that waited least, so one slow handler holds only
// its own thread; a watcher, awake only while datagrams come, sees to that.
// The verdicts the handler gathers in the reader's VerdictBatch go out at the
// latest once the datagram is handled. A stop wakes the receiving reader with
// an empty datagram and the waiting ones directly. The first failure of the
// queue is logged once and stops every reader.
// Lock rule: mutex_ is held for no call out, neither the handler nor the
// queue. A datagram's handling takes no lock and reads no clock: its number
// is one atomic word, which its end and the watcher's hand-over each claim by
// a compare-exchange, so exactly one of them wins. The handler runs on every
// reader at once and must be thread-safe; start(), stop() and join() come
// from one thread, in turn.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "extension/netfilter/nf_queue.h"
#include "extension/netfilter/reader_wake.h"

namespace nolt_extension {

// The packets the discard queue holds at most: a user's datagrams past its
// share of the flow queue wait there only to be dropped. Past it the kernel
// drops them itself, as silently (and says so in its own log).
inline constexpr std::uint32_t kDiscardQueueLength = 256;

class QueueReaderPool {
 public:
  using PacketHandler = std::function<void(const QueuedPacket&, VerdictBatch&)>;
  // How long one datagram's handling may keep the other packets waiting.
  static constexpr std::chrono::milliseconds kSlowHandling{2};
  // The watcher sleeps until the next datagram after this long without one:
  // its looks cost the sparse flows of a desktop little.
  static constexpr std::chrono::milliseconds kWatchIdle{50};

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
  struct Reader {
    std::condition_variable turn;
    bool handed = false;  // under mutex_: its turn to receive
  };

  void read(Reader& me);
  // Waits until `me` is the receiving reader; false once the readers end.
  // `kept`: `me` received last and nobody took the receive from it since.
  bool takeTurn(Reader& me, bool kept);
  // The receiving reader starts handling a datagram; returns the handling's
  // number for handlingEnded().
  std::uint64_t handlingStarts();
  // The receiver is done with the datagram numbered `stamp`; false when the
  // watcher handed the receive to another reader meanwhile.
  bool handlingEnded(std::uint64_t stamp);
  void watch();
  // Under mutex_: every reader and the watcher are to end.
  void endAllLocked();
  bool ended() const { return stopping_ || failed_; }

  NfQueue* queue_ = nullptr;
  PacketHandler handler_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> failed_{false};
  std::atomic<std::uint64_t> malformed_{0};
  std::vector<std::unique_ptr<Reader>> readers_;
  std::vector<std::thread> threads_;
  std::thread watcher_;

  std::mutex mutex_;
  bool ending_ = false;           // under mutex_
  Reader* receiver_ = nullptr;    // under mutex_: the reader that receives now
  std::vector<Reader*> waiting_;  // under mutex_: the others, the latest to wait last
  // The number of the datagram the receiver handles, each above the last; 0:
  // none is being handled. The watcher times a handling by its own clock
  // from when it first saw the number, so a reader reads no clock.
  std::atomic<std::uint64_t> handling_{0};
  std::atomic<std::uint64_t> latest_{0};  // the last number handed out
  std::uint64_t lastStamp_ = 0;           // the receiver's alone: receivers change under mutex_
  // Set by the watcher before it sleeps (under mutex_); a datagram's start clears it.
  std::atomic<bool> watcherAsleep_{false};
  std::condition_variable watcherWake_;
};

// Drops what the rules send to the discard queue (a user's datagrams past
// its share of the flow queue): a queued packet's sender has its call back
// already, so the datagram is lost as one on the network is, never refused
// aloud, and never passes. One thread of its own, woken by the queue;
// start() and join() come from one thread, in turn.
class DiscardReader {
 public:
  DiscardReader() = default;
  ~DiscardReader() { join(); }
  DiscardReader(const DiscardReader&) = delete;
  DiscardReader& operator=(const DiscardReader&) = delete;

  // Starts the reader of `queue`; it ends when `stop` is raised. Both outlive join().
  void start(NfQueue& queue, const StopSignal& stop);
  void join();

 private:
  void read(NfQueue& queue, const StopSignal& stop);

  std::thread thread_;
};

}  // namespace nolt_extension
