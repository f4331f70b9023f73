// Netlink datagrams the filter reads: packet-queue messages, conntrack events
// and replies, socket-diagnostics replies and notices of destroyed TCP
// sockets; the ping-socket tables and the
// conntrack count.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include <sys/socket.h>

#include "extension/netfilter/conntrack.h"
#include "extension/netfilter/nf_queue.h"
#include "extension/attribution/socket_diag.h"
#include "extension/netfilter/tcp_end_notices.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  (void)nolt_extension::parseQueueDatagram(bytes);
  (void)nolt_extension::parseConntrackDatagram(bytes);
  (void)nolt_extension::parseDiagDatagram(bytes);
  (void)nolt_extension::parseDiagDatagram(bytes, 1);  // through the sequence filter too
  (void)nolt_extension::parseTcpEndNotices(bytes);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)nolt_extension::parseIcmpSocketTable(text, AF_INET);
  (void)nolt_extension::parseIcmpSocketTable(text, AF_INET6);
  (void)nolt_extension::parseConntrackCount(text);
  return 0;
}
