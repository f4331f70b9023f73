#include "extension/netfilter/payload_counts.h"

#include <algorithm>

namespace nolt_extension {

std::uint64_t datagramPayload(std::uint64_t ip_bytes, std::uint64_t packets, bool v6) {
  const std::uint64_t header = (v6 ? kIpv6HeaderBytes : kIpv4HeaderBytes) + kUdpHeaderBytes;
  // A count past what 64 bits hold is no count of headers.
  if (packets > ip_bytes / header) return 0;
  return ip_bytes - packets * header;
}

PayloadCounts tcpPayload(const nolt_platform::TcpByteCounts& counts, bool accepted, bool peer_fin) {
  // The acknowledged count takes in the SYN of a connecting socket once
  // answered, and our FIN once acknowledged; the sent count takes in
  // neither, but resent data again. Together they name the payload exactly:
  // a FIN acknowledged makes the acknowledged count one more than the data,
  // and data never acknowledged (a reset) makes it less.
  std::uint64_t acked = counts.acked;
  if (!accepted && acked > 0) --acked;
  PayloadCounts p;
  p.sent = acked;
  if (counts.sent) {
    const std::uint64_t once = counts.sent->bytes - std::min(counts.sent->resent, counts.sent->bytes);
    p.sent = std::min(acked, once);
  }
  p.received = counts.received - (peer_fin && counts.received > 0 ? 1 : 0);
  return p;
}

bool peerFinTakenIn(std::uint8_t socket_state) {
  return socket_state == kTcpCloseWait || socket_state == kTcpLastAck || socket_state == kTcpClosing;
}

bool bothFinsPassed(const ConntrackEntry& entry) {
  return entry.protocol == kProtoTcp && entry.tcp_state &&
         (*entry.tcp_state == kCtTcpLastAck || *entry.tcp_state == kCtTcpTimeWait);
}

void countPayload(std::span<const FlowKey> keys, std::vector<std::optional<ConntrackEntry>>& entries, bool statistics,
                  const TcpCountsOf& tcp_counts_of) {
  for (std::size_t i = 0; i < keys.size() && i < entries.size(); ++i) {
    auto& entry = entries[i];
    if (!entry || !entry->has_counters) continue;
    const FlowKey& key = keys[i];
    if (key.protocol == kProtoUdp) {
      const bool v6 = !key.local.address.is_v4();
      entry->orig_bytes = datagramPayload(entry->orig_bytes, entry->orig_packets, v6);
      entry->reply_bytes = datagramPayload(entry->reply_bytes, entry->reply_packets, v6);
      entry->payload = true;
    } else if (key.protocol == kProtoTcp && (statistics || entry->ended()) && tcp_counts_of) {
      // Tracking's counters hold every header, bare acknowledgement and
      // resent segment: they stay only where the socket cannot be asked.
      const auto socket = tcp_counts_of(key);
      if (!socket || !socket->bytes) continue;
      const PayloadCounts p = tcpPayload(*socket->bytes, key.inbound, peerFinTakenIn(socket->state));
      entry->orig_bytes = key.inbound ? p.received : p.sent;
      entry->reply_bytes = key.inbound ? p.sent : p.received;
      entry->payload = true;
    }
  }
}

}  // namespace nolt_extension
