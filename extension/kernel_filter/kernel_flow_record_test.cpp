/*
 * Tests the record decoder and its conversions against records built in memory, so no kernel
 * program has to be loaded. allowedTcp supplies a valid baseline, the table-driven tests change
 * the fields they are about, and bytesOf turns the result into a buffer of the wanted length.
 * Accepted records are compared field by field, and refused ones by their exact fault.
 */
#include "extension/kernel_filter/kernel_flow_record.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "extension/kernel_filter/kernel_filter_record.h"

namespace nolt_extension {
namespace {

using nolt_shared::IpAddress;

// An allowed IPv4 TCP flow as the kernel program posts it at connect.
nolt_flow_record allowedTcp() {
  // Zeroed first, so the epoch, the byte counts and the last twelve bytes of each address are 0
  // unless a test sets them.
  nolt_flow_record r{};
  r.socket_cookie = 0x1122334455667788;
  r.device = (259ull << 20) | 3;  // the kernel's numbering of 259:3
  r.inode = 4242;
  r.tgid = 3100;
  r.uid = 1000;
  r.verdict = NOLT_VERDICT_ALLOW;
  r.family = AF_INET;
  r.protocol = IPPROTO_TCP;
  r.local_port = 40100;
  r.remote_port = 443;
  const std::uint8_t local[4] = {10, 0, 0, 2}, remote[4] = {192, 0, 2, 7};
  std::memcpy(r.local_address, local, 4);
  std::memcpy(r.remote_address, remote, 4);
  // Five whole seconds, which come out as a whole number of ticks at whatever rate the decoder
  // accepts.
  r.start_boottime = 5'000'000'000;
  r.ifindex = 2;
  return r;
}

// A `size` below the struct's cuts the record short, and one above it leaves 0xab after the
// record, so that stray reads past the layout would not find harmless zeros.
std::vector<std::uint8_t> bytesOf(const nolt_flow_record& r, std::size_t size = sizeof(nolt_flow_record)) {
  std::vector<std::uint8_t> bytes(size, 0xab);
  // An empty vector may hand out a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (size > 0) std::memcpy(bytes.data(), &r, std::min(size, sizeof r));
  return bytes;
}

TEST(KernelFlowRecord, AnAllowedFlowNamesItsSenderBothEndsAndItsDevice) {
  const auto flow = decodeFlowRecord(bytesOf(allowedTcp()));
  ASSERT_TRUE(flow);
  EXPECT_EQ(flow->socketCookie, 0x1122334455667788u);
  EXPECT_EQ(flow->tgid, 3100u);
  EXPECT_EQ(flow->uid, 1000u);
  EXPECT_EQ(flow->device, makedev(259, 3));  // stat()'s form
  EXPECT_EQ(flow->inode, 4242u);
  // The expected value follows the machine's own tick rate: 500 where it is 100 a second, 1250
  // where it is 250.
  EXPECT_EQ(flow->startTicks, 5 * static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK)));
  EXPECT_EQ(flow->verdict, KernelVerdict::allow);
  EXPECT_FALSE(flow->udp || flow->unjudged || flow->ended);
  EXPECT_EQ(flow->address, IpAddress::v4({192, 0, 2, 7}));
  EXPECT_EQ(flow->port, 443);
  EXPECT_EQ(flow->localAddress, IpAddress::v4({10, 0, 0, 2}));
  EXPECT_EQ(flow->localPort, 40100);
  EXPECT_EQ(flow->ifindex, 2u);
}

// Verdict, unjudged and ended are checked together for every kind, because three of the four kinds
// share the allow verdict and only the flags tell them apart.
TEST(KernelFlowRecord, EachKindReadsAsItsOwn) {
  struct Case {
    const char* name;
    std::uint32_t verdict;
    std::uint16_t protocol;
    KernelVerdict expected;
    bool udp, unjudged, ended;
  };
  const Case cases[] = {
      {"an allowed datagram flow", NOLT_VERDICT_ALLOW, IPPROTO_UDP, KernelVerdict::allow, true, false, false},
      {"a refused connect", NOLT_VERDICT_BLOCK, IPPROTO_TCP, KernelVerdict::block, false, false, false},
      {"a datagram left to the daemon", NOLT_VERDICT_UNJUDGED, IPPROTO_UDP, KernelVerdict::allow, true, true, false},
      {"a closed TCP socket", NOLT_RECORD_ENDED, IPPROTO_TCP, KernelVerdict::allow, false, false, true},
  };
  for (const auto& c : cases) {
    nolt_flow_record r = allowedTcp();
    r.verdict = c.verdict;
    r.protocol = c.protocol;
    // Epoch and byte counts are nonzero for each kind, not just the ended one, so a decoder that
    // filled them for some kinds only would fail here. The received count, 1048576, would also be
    // lost in a 16-bit field.
    r.epoch = 7;
    r.bytes_sent = 89;
    r.bytes_received = 1 << 20;
    const auto flow = decodeFlowRecord(bytesOf(r));
    ASSERT_TRUE(flow) << c.name;
    EXPECT_EQ(flow->verdict, c.expected) << c.name;
    EXPECT_EQ(flow->udp, c.udp) << c.name;
    EXPECT_EQ(flow->unjudged, c.unjudged) << c.name;
    EXPECT_EQ(flow->ended, c.ended) << c.name;
    EXPECT_EQ(flow->judgedEpoch, 7u) << c.name;
    EXPECT_EQ(flow->bytesSent, 89u) << c.name;
    EXPECT_EQ(flow->bytesReceived, 1u << 20) << c.name;
  }
}

TEST(KernelFlowRecord, AddressesReadAsTheQueuePathNamesThem) {
  struct Case {
    const char* name;
    std::uint16_t family;
    std::vector<std::uint8_t> raw;
    IpAddress expected;
  };
  const std::vector<std::uint8_t> v6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const Case cases[] = {
      {"IPv4, the rest of the field ignored",
       AF_INET,
       {198, 51, 100, 9, 0xff, 0xff, 0xff, 0xff},
       IpAddress::v4({198, 51, 100, 9})},
      {"IPv6", AF_INET6, v6, IpAddress::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})},
      {"a dual-stack socket's IPv4 peer",
       AF_INET6,
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1},
       IpAddress::v4({127, 0, 0, 1})},
  };
  for (const auto& c : cases) {
    nolt_flow_record r = allowedTcp();
    r.family = c.family;
    // Clears the baseline's remote address, since a case may give fewer than sixteen bytes; none
    // may give more, or the copy would overrun the field.
    std::memset(r.remote_address, 0, sizeof r.remote_address);
    std::memcpy(r.remote_address, c.raw.data(), c.raw.size());
    const auto flow = decodeFlowRecord(bytesOf(r));
    ASSERT_TRUE(flow) << c.name;
    EXPECT_EQ(flow->address, c.expected) << c.name;
  }
}

// The sixteen extra bytes are 0xab filler, and the record must decode as if they were absent.
TEST(KernelFlowRecord, ARecordLongerThanItsLayoutIsReadToItsEnd) {
  const auto flow = decodeFlowRecord(bytesOf(allowedTcp(), sizeof(nolt_flow_record) + 16));
  ASSERT_TRUE(flow);
  EXPECT_EQ(flow->ifindex, 2u);
}

// Each case spoils one thing and leaves the rest valid, so the expected fault does not depend on
// the order in which the decoder checks.
TEST(KernelFlowRecord, ABadRecordIsRefusedWhole) {
  struct Case {
    const char* name;
    std::size_t size;
    std::uint32_t verdict;
    std::uint16_t family, protocol;
    FlowRecordFault fault;
  };
  constexpr std::size_t kFull = sizeof(nolt_flow_record);
  // The sizes sit at the edges, nothing at all and one byte too few. Kind 0 is refused too, so a
  // zeroed record never passes for a verdict, and the case past the last kind relies on
  // NOLT_RECORD_ENDED having the highest value.
  const Case cases[] = {
      {"empty", 0, NOLT_VERDICT_ALLOW, AF_INET, IPPROTO_TCP, FlowRecordFault::tooShort},
      {"one byte short", kFull - 1, NOLT_VERDICT_ALLOW, AF_INET, IPPROTO_TCP, FlowRecordFault::tooShort},
      {"no kind", kFull, 0, AF_INET, IPPROTO_TCP, FlowRecordFault::unknownKind},
      {"a kind past the last", kFull, NOLT_RECORD_ENDED + 1, AF_INET, IPPROTO_TCP, FlowRecordFault::unknownKind},
      {"the widest kind", kFull, 0xffffffff, AF_INET, IPPROTO_TCP, FlowRecordFault::unknownKind},
      {"no family", kFull, NOLT_VERDICT_ALLOW, 0, IPPROTO_TCP, FlowRecordFault::unknownFamily},
      {"a local socket", kFull, NOLT_VERDICT_ALLOW, AF_UNIX, IPPROTO_TCP, FlowRecordFault::unknownFamily},
      {"the widest family", kFull, NOLT_VERDICT_ALLOW, 0xffff, IPPROTO_UDP, FlowRecordFault::unknownFamily},
      {"no transport", kFull, NOLT_VERDICT_ALLOW, AF_INET6, 0, FlowRecordFault::unknownProtocol},
      {"an echo flow", kFull, NOLT_VERDICT_BLOCK, AF_INET, IPPROTO_ICMP, FlowRecordFault::unknownProtocol},
      {"the widest transport", kFull, NOLT_RECORD_ENDED, AF_INET, 0xffff, FlowRecordFault::unknownProtocol},
  };
  for (const auto& c : cases) {
    nolt_flow_record r = allowedTcp();
    r.verdict = c.verdict;
    r.family = c.family;
    r.protocol = c.protocol;
    const auto flow = decodeFlowRecord(bytesOf(r, c.size));
    ASSERT_FALSE(flow) << c.name;
    EXPECT_EQ(flow.error(), c.fault) << c.name;
    EXPECT_NE(std::string(describeFlowRecordFault(flow.error())), "") << c.name;
  }
}

TEST(KernelFlowRecord, DeviceNumbersGoBothWays) {
  // The last number is the largest the layout holds: major 4095 in twelve bits and minor 1048575
  // in twenty.
  const std::uint64_t kernelNumbers[] = {0, (8ull << 20) | 1, (259ull << 20) | 3, (0xfffull << 20) | 0xfffff};
  for (const std::uint64_t n : kernelNumbers) EXPECT_EQ(kernelDeviceOf(userDeviceOf(n)), n) << n;
  // Checked against makedev itself, because a round trip alone would also pass if both functions
  // were wrong in matching ways.
  EXPECT_EQ(userDeviceOf((8ull << 20) | 1), makedev(8, 1));
}

// 0 stands for a start that is not known, so it must not be taken for a process that started at
// boot.
TEST(KernelFlowRecord, AnUnknownStartNamesNoInstance) { EXPECT_EQ(startTicksOf(0), 0u); }

}  // namespace
}  // namespace nolt_extension
