// What a fanotify descriptor and the proc connector hand over, as raw bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/fanotify/fanotify_records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  (void)nolt_platform::parseFanotifyBuffer(bytes);  // pidfd numbers here are made up: never closed
  (void)nolt_platform::parseProcConnectorDatagram(bytes);
  return 0;
}
