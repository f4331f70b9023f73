#include "extension/netfilter/queue_reader_pool.h"

#include <algorithm>

#include "extension/netfilter/filter_log.h"

namespace nolt_extension {

void QueueReaderPool::start(NfQueue& queue, const StopSignal& stop, std::size_t threads, PacketHandler handler) {
  queue_ = &queue;
  stop_ = &stop;
  handler_ = std::move(handler);
  failed_ = false;
  for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) threads_.emplace_back([this] { read(); });
}

void QueueReaderPool::join() {
  for (auto& t : threads_) t.join();
  threads_.clear();
}

void QueueReaderPool::read() {
  std::vector<std::uint8_t> buffer(kHeadersDatagramBytes);
  const auto ended = runReader(queue_->fd(), *stop_, true, [&] { return readBatch(buffer); });
  if (ended) return;
  if (ended.error().at_setup) {
    logFilter(nolt_platform::LogLevel::error, "Packet queue reader failed: " + ended.error().message);
    return;
  }
  if (!failed_.exchange(true))
    logFilter(nolt_platform::LogLevel::error, "Packet queue failed: " + ended.error().message);
}

nolt_shared::Result<ReaderStep, std::string> QueueReaderPool::readBatch(std::vector<std::uint8_t>& buffer) {
  if (failed_) return ReaderStep::done;
  // Not blocking: another woken thread may have taken the datagram.
  auto batch = queue_->receiveInto(buffer, false);
  if (!batch) return nolt_shared::err(batch.error());
  malformed_ += batch->malformed;
  for (const auto& packet : batch->packets) handler_(packet);
  return ReaderStep::more;
}

}  // namespace nolt_extension
