// Records of the kernel program's flow buffer, whatever their bytes: only a
// whole record of a known kind is read, and it reads as one kind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "extension/kernel_filter/kernel_flow_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto flow = nolt_extension::decodeFlowRecord(std::span<const std::uint8_t>(data, size));
  if (!flow) {
    (void)nolt_extension::describeFlowRecordFault(flow.error());
    return 0;
  }
  if (size < nolt_extension::KernelVerdicts::kFlowRecordBytes) std::abort();
  if (flow->ended && flow->unjudged) std::abort();
  return 0;
}
