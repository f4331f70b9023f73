#pragma once

// One record of the kernel program's flow buffer read into a KernelFlow. The
// buffer is the kernel's, but its records are checked like any input from
// outside: a record that is short or names a kind, family or transport this
// daemon does not know is refused whole, and nothing of it is used.

#include <cstdint>
#include <span>

#include "extension/kernel_filter/kernel_verdicts.h"
#include "shared/base/result.h"

namespace nolt_extension {

enum class FlowRecordFault { tooShort, unknownKind, unknownFamily, unknownProtocol };

// A sentence naming the fault, for logs.
const char* describeFlowRecordFault(FlowRecordFault fault);

// The flow `record` names, its executable's device in user-space form as the
// kernel numbers it (the caller maps a device the verdicts wrote under
// another). Bytes past the record's size are ignored.
nolt_shared::Result<KernelFlow, FlowRecordFault> decodeFlowRecord(std::span<const std::uint8_t> record);

// Device numbers: the kernel's major << 20 | minor, and user space's (glibc's
// makedev). Each undoes the other for every device the kernel can number.
std::uint64_t kernelDeviceOf(std::uint64_t userDevice);
std::uint64_t userDeviceOf(std::uint64_t kernelDevice);

// A process's start as /proc gives it (clock ticks since boot) from the
// kernel's nanoseconds since boot; 0 for 0 or a tick the second does not divide.
std::uint64_t startTicksOf(std::uint64_t bootNs);

}  // namespace nolt_extension
