#pragma once

// Reads the DNS answers the queue rules send up whole and teaches the host
// name cache the names they give, each for the user it answered. An answer
// goes on before it is read: a name never delays the program that asked.
// Lock rule: one thread of its own and no lock of its own; the queue, the
// socket diagnostics and the cache it uses are thread-safe. start() and
// join() come from one thread, in turn.

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "extension/netfilter/host_name_cache.h"
#include "extension/netfilter/nf_queue.h"
#include "extension/netfilter/reader_wake.h"
#include "extension/attribution/socket_diag.h"

namespace nolt_extension {

class DnsAnswerReader {
 public:
  explicit DnsAnswerReader(HostNameCache& names) : names_(names) {}
  ~DnsAnswerReader() { join(); }
  DnsAnswerReader(const DnsAnswerReader&) = delete;
  DnsAnswerReader& operator=(const DnsAnswerReader&) = delete;

  // Starts the reader of `queue`; it ends when `stop` is raised. The queue,
  // the diagnostics socket and the signal outlive join().
  void start(NfQueue& queue, SocketDiag& diag, const StopSignal& stop);
  void join();

  // Answers read, and answers that could not be, over every start.
  std::uint64_t answers() const { return answers_.load(); }
  std::uint64_t malformed() const { return malformed_.load(); }

 private:
  void read(const StopSignal& stop);
  nolt_shared::Result<ReaderStep, std::string> readBatch(std::vector<std::uint8_t>& buffer);
  void take(const QueuedPacket& packet);

  HostNameCache& names_;
  NfQueue* queue_ = nullptr;
  SocketDiag* diag_ = nullptr;
  std::thread thread_;
  std::atomic<std::uint64_t> answers_{0}, malformed_{0};
};

}  // namespace nolt_extension
