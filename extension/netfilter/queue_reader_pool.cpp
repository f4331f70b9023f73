#include "extension/netfilter/queue_reader_pool.h"

#include <pthread.h>

#include <algorithm>

#include "extension/netfilter/filter_log.h"

namespace nolt_extension {

void QueueReaderPool::start(NfQueue& queue, std::size_t threads, PacketHandler handler) {
  queue_ = &queue;
  handler_ = std::move(handler);
  stopping_ = false;
  failed_ = false;
  {
    std::lock_guard lock(mutex_);
    ending_ = false;
    receiver_ = nullptr;
    waiting_.clear();
  }
  handling_ = 0;
  latest_ = 0;
  lastStamp_ = 0;
  watcherAsleep_ = false;
  const std::size_t count = std::max<std::size_t>(threads, 1);
  readers_.clear();
  for (std::size_t i = 0; i < count; ++i) readers_.push_back(std::make_unique<Reader>());
  // Named, so that a look at the daemon's threads tells its readers apart.
  for (auto& reader : readers_)
    threads_.emplace_back([this, r = reader.get()] {
      pthread_setname_np(pthread_self(), "nolt-queue");
      read(*r);
    });
  // A lone reader has nobody to hand the receive to.
  if (count > 1)
    watcher_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "nolt-watch");
      watch();
    });
}

void QueueReaderPool::stop() {
  if (threads_.empty() || stopping_.exchange(true)) return;
  {
    std::lock_guard lock(mutex_);
    endAllLocked();
  }
  // The receiving reader sleeps in the kernel: an empty datagram wakes it.
  if (!queue_->wakeReceivers(1))
    logFilter(nolt_platform::LogLevel::notice, "Packet queue readers end at their receive time-out");
}

void QueueReaderPool::join() {
  stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
  if (watcher_.joinable()) watcher_.join();
  readers_.clear();
}

void QueueReaderPool::endAllLocked() {
  ending_ = true;
  for (Reader* r : waiting_) r->turn.notify_one();
  waiting_.clear();
  watcherWake_.notify_one();
}

bool QueueReaderPool::takeTurn(Reader& me, bool kept) {
  // Its handling's end won over any hand-over: the receive is still its own
  // (the caller saw no stop before).
  if (kept) return true;
  std::unique_lock lock(mutex_);
  if (ending_) return false;
  if (receiver_ == &me) return true;
  if (receiver_ == nullptr) {
    receiver_ = &me;
    return true;
  }
  waiting_.push_back(&me);
  me.turn.wait(lock, [&] { return me.handed || ending_; });
  me.handed = false;
  return !ending_;
}

std::uint64_t QueueReaderPool::handlingStarts() {
  // Never a number seen before: a hand-over the watcher meant for an
  // earlier handling cannot claim this one.
  const std::uint64_t stamp = ++lastStamp_;
  latest_.store(stamp, std::memory_order_relaxed);
  handling_.store(stamp);
  // After the store above: a watcher going to sleep either sees this
  // handling or is woken here.
  if (watcherAsleep_.load() && watcherAsleep_.exchange(false)) {
    std::lock_guard lock(mutex_);
    watcherWake_.notify_one();
  }
  return stamp;
}

bool QueueReaderPool::handlingEnded(std::uint64_t stamp) {
  std::uint64_t expected = stamp;
  return handling_.compare_exchange_strong(expected, 0);
}

void QueueReaderPool::read(Reader& me) {
  std::vector<std::uint8_t> buffer(kHeadersDatagramBytes);
  QueueBatch batch;  // its packets' storage serves the next datagrams
  VerdictBatch verdicts(*queue_);
  bool kept = false;
  while (!ended() && takeTurn(me, kept)) {
    if (auto received = queue_->receiveInto(buffer, batch); !received) {
      if (!failed_.exchange(true))
        logFilter(nolt_platform::LogLevel::error, "Packet queue failed: " + received.error());
      std::lock_guard lock(mutex_);
      endAllLocked();
      return;
    }
    const bool watched = readers_.size() > 1;
    const std::uint64_t stamp = watched ? handlingStarts() : 0;
    malformed_ += batch.malformed;
    for (const auto& packet : batch.packets) handler_(packet, verdicts);
    verdicts.flush();
    kept = !watched || handlingEnded(stamp);
  }
}

void QueueReaderPool::watch() {
  using Clock = std::chrono::steady_clock;
  std::uint64_t seen = 0;   // the handling it saw last
  std::uint64_t heard = 0;  // the latest number it saw handed out
  Clock::time_point seenSince = Clock::now(), lastActive = seenSince;
  std::unique_lock lock(mutex_);
  while (!ending_) {
    const auto now = Clock::now();
    std::uint64_t handling = handling_.load();
    // Timed from its first sight: a handling is never taken for slow early.
    if (handling != seen) {
      seen = handling;
      seenSince = now;
    }
    if (const std::uint64_t latest = latest_.load(std::memory_order_relaxed); latest != heard || handling != 0) {
      heard = latest;
      lastActive = now;
    }
    // The hand-over claims the handling first: if its end claimed it
    // already, its reader goes on receiving.
    if (handling != 0 && now - seenSince >= kSlowHandling && !waiting_.empty() &&
        handling_.compare_exchange_strong(handling, 0)) {
      // The reader that waited least takes the receive; the slow one waits
      // its turn once its handling ends.
      Reader* next = waiting_.back();
      waiting_.pop_back();
      receiver_ = next;
      next->handed = true;
      next->turn.notify_one();
      handling = 0;
    }
    if (handling == 0 && now - lastActive >= kWatchIdle) {
      watcherAsleep_ = true;
      // A handling that started before the flag was up would not wake it.
      if (handling_.load() == 0) {
        watcherWake_.wait(lock, [&] { return ending_ || !watcherAsleep_.load(); });
        lastActive = Clock::now();
        continue;
      }
      watcherAsleep_ = false;
    }
    // A handling under way is looked at again once it could be slow, never before.
    if (handling != 0 && now < seenSince + kSlowHandling) watcherWake_.wait_until(lock, seenSince + kSlowHandling);
    else watcherWake_.wait_for(lock, kSlowHandling);
  }
}

void DiscardReader::start(NfQueue& queue, const StopSignal& stop) {
  thread_ = std::thread([this, &queue, &stop] { read(queue, stop); });
}

void DiscardReader::join() {
  if (thread_.joinable()) thread_.join();
}

void DiscardReader::read(NfQueue& queue, const StopSignal& stop) {
  std::vector<std::uint8_t> buffer(kHeadersDatagramBytes);
  QueueBatch batch;
  std::vector<std::uint32_t> ids;
  const auto ended = runReader(queue.fd(), stop, false, [&]() -> nolt_shared::Result<ReaderStep, std::string> {
    if (auto r = queue.receiveInto(buffer, batch, false); !r) return nolt_shared::err(r.error());
    ids.clear();
    for (const auto& packet : batch.packets) ids.push_back(packet.packet_id);
    // A plain drop: never the refusal a judged drop may be sent back for.
    if (!ids.empty()) queue.verdicts(ids, Verdict::discard);
    return ReaderStep::more;
  });
  // The kernel then drops them itself once the queue is full: still lost, never passed.
  if (!ended) logFilter(nolt_platform::LogLevel::error, "Discard queue failed: " + ended.error().message);
}

}  // namespace nolt_extension
