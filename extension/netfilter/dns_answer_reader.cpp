#include "extension/netfilter/dns_answer_reader.h"

#include "extension/netfilter/dns_answer.h"
#include "extension/netfilter/filter_log.h"
#include "extension/netfilter/packet_headers.h"

namespace nolt_extension {

void DnsAnswerReader::start(NfQueue& queue, SocketDiag& diag, const StopSignal& stop) {
  queue_ = &queue;
  diag_ = &diag;
  thread_ = std::thread([this, &stop] { read(stop); });
}

void DnsAnswerReader::join() {
  if (thread_.joinable()) thread_.join();
}

void DnsAnswerReader::read(const StopSignal& stop) {
  std::vector<std::uint8_t> buffer(kWholePacketCopyBytes + kHeadersDatagramBytes);
  const auto ended = runReader(queue_->fd(), stop, false, [&] { return readBatch(buffer); });
  if (!ended) logFilter(nolt_platform::LogLevel::error, "DNS answer queue failed: " + ended.error().message);
}

nolt_shared::Result<ReaderStep, std::string> DnsAnswerReader::readBatch(std::vector<std::uint8_t>& buffer) {
  auto batch = queue_->receiveInto(buffer, false);
  if (!batch) return nolt_shared::err(batch.error());
  for (const auto& packet : batch->packets) take(packet);
  return ReaderStep::more;
}

void DnsAnswerReader::take(const QueuedPacket& packet) {
  if (packet.hook != kHookLocalIn) {
    queue_->verdict(packet.packet_id, Verdict::accept);  // a local resolver's answer, seen again on its way in
    return;
  }
  const auto headers = parsePacketHeaders(packet.payload);
  // A name serves only flows of the user it answered. Over loopback the
  // kernel names no receiving socket yet: it is looked up while the answer
  // waits (once it is read, the socket may be gone).
  std::optional<std::uint32_t> uid = packet.uid;
  if (!uid && headers) {
    if (const auto key = flowKeyOf(*headers, true))
      if (const auto socket = diag_->find(*key)) uid = socket->uid;
  }
  // Not delayed further: the answer goes on before it is read.
  queue_->verdict(packet.packet_id, Verdict::accept);
  if (!headers || headers->payload.empty()) return;
  auto answer = headers->protocol == kProtoTcp ? parseDnsTcpAnswer(headers->payload) : parseDnsAnswer(headers->payload);
  if (!answer) {
    ++malformed_;
    return;
  }
  ++answers_;
  const auto now = std::chrono::steady_clock::now();
  for (auto& a : *answer) names_.insert(uid, a.address, std::move(a.name), a.ttl_seconds, now);
}

}  // namespace nolt_extension
