/*
 * Feeds arbitrary bytes to parseSocketDatagram() and drops the result; a crash is the failure.
 */
#include <cstddef>
#include <cstdint>

#include "platform/sockets/socket_list.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)nolt_platform::parseSocketDatagram({data, size});
  return 0;
}
