/*
 * Turns the raw bytes of one flow record into a KernelFlow, and converts device numbers and start
 * times between their kernel and user-space forms. decodeFlowRecord checks size, kind, family and
 * transport in that order and returns at the first fault, so the conversions below those checks
 * meet only values they can handle.
 */
#include "extension/kernel_filter/kernel_flow_record.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "extension/kernel_filter/kernel_filter_record.h"

namespace nolt_extension {

using nolt_shared::err;

// A change to the record's layout that alters its size stops the build here until the constant is
// changed with it.
static_assert(sizeof(nolt_flow_record) == KernelVerdicts::kFlowRecordBytes);

namespace {

// The first twelve bytes of an IPv4-mapped IPv6 address.
constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// The family must already be checked: whatever is not AF_INET6 is read as IPv4 from the first four
// bytes.
nolt_shared::IpAddress addressOf(nolt_u16 family, const nolt_u8 (&raw)[16]) {
  // A dual-stack socket's IPv4 peer reads as the queue path names it.
  if (family == AF_INET6 && std::memcmp(raw, kMapped, sizeof kMapped) != 0) {
    std::array<std::uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), raw, bytes.size());
    return nolt_shared::IpAddress::v6(bytes);
  }
  const nolt_u8* v4 = family == AF_INET6 ? raw + 12 : raw;
  return nolt_shared::IpAddress::v4({v4[0], v4[1], v4[2], v4[3]});
}

}  // namespace

const char* describeFlowRecordFault(FlowRecordFault fault) {
  switch (fault) {
    case FlowRecordFault::tooShort: return "a flow record shorter than its layout";
    case FlowRecordFault::unknownKind: return "a flow record of an unknown kind";
    case FlowRecordFault::unknownFamily: return "a flow record of an unknown address family";
    case FlowRecordFault::unknownProtocol: return "a flow record of an unknown transport";
  }
  return "a flow record that cannot be read";
}

std::uint64_t kernelDeviceOf(std::uint64_t userDevice) {
  return (static_cast<std::uint64_t>(major(userDevice)) << 20) | (minor(userDevice) & 0xfffff);
}

std::uint64_t userDeviceOf(std::uint64_t kernelDevice) {
  return makedev(static_cast<unsigned>(kernelDevice >> 20), static_cast<unsigned>(kernelDevice & 0xfffff));
}

std::uint64_t startTicksOf(std::uint64_t bootNs) {
  static const long ticks = ::sysconf(_SC_CLK_TCK);
  // The test for ticks <= 0 must come before the remainder, which would otherwise divide by zero.
  if (bootNs == 0 || ticks <= 0 || 1'000'000'000 % ticks != 0) return 0;
  // At 100 ticks a second a tick is 10,000,000 ns, so 5,000,000,000 ns gives 500; a part of a tick
  // is dropped.
  return bootNs / static_cast<std::uint64_t>(1'000'000'000 / ticks);
}

nolt_shared::Result<KernelFlow, FlowRecordFault> decodeFlowRecord(std::span<const std::uint8_t> record) {
  if (record.size() < sizeof(nolt_flow_record)) return err(FlowRecordFault::tooShort);
  nolt_flow_record r;
  // Copied out because a byte span promises no alignment for the struct.
  std::memcpy(&r, record.data(), sizeof r);
  switch (r.verdict) {
    case NOLT_VERDICT_ALLOW:
    case NOLT_VERDICT_BLOCK:
    case NOLT_VERDICT_UNJUDGED:
    case NOLT_RECORD_ENDED: break;
    default: return err(FlowRecordFault::unknownKind);
  }
  if (r.family != AF_INET && r.family != AF_INET6) return err(FlowRecordFault::unknownFamily);
  if (r.protocol != IPPROTO_TCP && r.protocol != IPPROTO_UDP) return err(FlowRecordFault::unknownProtocol);
  KernelFlow flow;
  flow.socketCookie = r.socket_cookie;
  flow.tgid = r.tgid;
  flow.uid = r.uid;
  flow.device = userDeviceOf(r.device);
  flow.inode = r.inode;
  flow.startTicks = startTicksOf(r.start_boottime);
  // Unjudged and ended records also read as allow, so a caller must look at those two flags before
  // taking this as a decision.
  flow.verdict = r.verdict == NOLT_VERDICT_BLOCK ? KernelVerdict::block : KernelVerdict::allow;
  flow.unjudged = r.verdict == NOLT_VERDICT_UNJUDGED;
  flow.judgedEpoch = r.epoch;
  flow.udp = r.protocol == IPPROTO_UDP;
  flow.port = r.remote_port;
  flow.localPort = r.local_port;
  flow.address = addressOf(r.family, r.remote_address);
  flow.localAddress = addressOf(r.family, r.local_address);
  flow.ended = r.verdict == NOLT_RECORD_ENDED;
  flow.bytesSent = r.bytes_sent;
  flow.bytesReceived = r.bytes_received;
  flow.ifindex = r.ifindex;
  return flow;
}

}  // namespace nolt_extension
