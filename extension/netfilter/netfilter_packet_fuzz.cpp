// Queued packets as the kernel hands them over: the header reader, and the DNS
// answer reader over whatever payload a port-53 packet carries.
#include <cstddef>
#include <cstdint>
#include <span>

#include "extension/netfilter/dns_answer.h"
#include "extension/netfilter/packet_headers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  if (const auto h = nolt_extension::parsePacketHeaders(bytes)) {
    (void)nolt_extension::parseDnsAnswer(h->payload);
    (void)nolt_extension::parseDnsTcpAnswer(h->payload);
  }
  (void)nolt_extension::parseDnsAnswer(bytes);
  return 0;
}
