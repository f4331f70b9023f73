// Netlink datagrams the filter reads: packet-queue messages, conntrack events
// and replies, socket-diagnostics replies.
#include <cstddef>
#include <cstdint>
#include <span>

#include "extension/netfilter/conntrack.h"
#include "extension/netfilter/nf_queue.h"
#include "extension/netfilter/socket_diag.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  (void)nolt_extension::parseQueueDatagram(bytes);
  (void)nolt_extension::parseConntrackDatagram(bytes);
  (void)nolt_extension::parseDiagDatagram(bytes);
  return 0;
}
