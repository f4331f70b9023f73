#include "extension/netfilter/queue_reader_pool.h"

#include <algorithm>

#include "extension/netfilter/filter_log.h"

namespace nolt_extension {

void QueueReaderPool::start(NfQueue& queue, std::size_t threads, PacketHandler handler) {
  queue_ = &queue;
  handler_ = std::move(handler);
  stopping_ = false;
  failed_ = false;
  for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) threads_.emplace_back([this] { read(); });
}

void QueueReaderPool::stop() {
  if (threads_.empty() || stopping_.exchange(true)) return;
  // One wake a reader: each takes one datagram at most before it sees the stop.
  if (!queue_->wakeReceivers(threads_.size()))
    logFilter(nolt_platform::LogLevel::notice, "Packet queue readers end at their receive time-out");
}

void QueueReaderPool::join() {
  stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
}

void QueueReaderPool::read() {
  std::vector<std::uint8_t> buffer(kHeadersDatagramBytes);
  QueueBatch batch;  // its packets' storage serves the next datagrams
  VerdictBatch verdicts(*queue_);
  while (!stopping_ && !failed_) {
    if (auto received = queue_->receiveInto(buffer, batch); !received) {
      if (!failed_.exchange(true))
        logFilter(nolt_platform::LogLevel::error, "Packet queue failed: " + received.error());
      return;
    }
    malformed_ += batch.malformed;
    for (const auto& packet : batch.packets) handler_(packet, verdicts);
    verdicts.flush();
  }
}

}  // namespace nolt_extension
