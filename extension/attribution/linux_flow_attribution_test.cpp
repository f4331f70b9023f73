#include "extension/attribution/linux_flow_attribution.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>

namespace nolt_extension {
namespace {

nolt_shared::IpAddress ip(const char* text) { return *nolt_shared::IpAddress::parse(text); }

// The kernel program's records as a test writes them.
class ScriptedRecords final : public KernelSocketRecords {
 public:
  std::optional<KernelFlowOwner> sender;
  int taken = 0;

  bool attached() const override { return true; }
  std::optional<KernelFlowOwner> takeSender(const FlowKey&) override {
    ++taken;
    return std::exchange(sender, std::nullopt);
  }
  std::optional<KernelSocketOwner> ownerOf(std::uint64_t) const override { return std::nullopt; }
};

// This process as the kernel's record names it: its start and its image.
KernelSocketOwner thisProcess() {
  std::ifstream statFile("/proc/self/stat");
  const std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  // The start is the 22nd field; the state, the 3rd, is the first after the name.
  for (int i = 3; i <= 22 && fields >> field; ++i) {
  }
  struct stat image {};
  EXPECT_EQ(::stat("/proc/self/exe", &image), 0);
  KernelSocketOwner owner;
  owner.tgid = static_cast<std::uint32_t>(::getpid());
  owner.uid = ::getuid();
  owner.startTicks = std::stoull(field);
  owner.device = image.st_dev;
  owner.inode = image.st_ino;
  owner.madeIt = true;
  owner.changeSeconds = image.st_ctim.tv_sec;
  owner.changeNanoseconds = static_cast<std::uint32_t>(image.st_ctim.tv_nsec);
  owner.size = static_cast<std::uint64_t>(image.st_size);
  return owner;
}

// The kernel's record comes first: a TCP socket its connector made is named
// from it with no socket look-up (the test gives the attribution none), and a
// record two sockets left names nobody.
TEST(LinuxFlowAttribution, TheKernelsRecordNamesATcpSenderBeforeAnyLookUp) {
  const FlowKey key{kProtoTcp, Endpoint{ip("10.0.0.2"), 40000}, Endpoint{ip("192.0.2.7"), 443}, false};
  ScriptedRecords records;
  LinuxFlowAttribution attribution("/proc");
  attribution.useSources(nullptr, &records);

  const KernelSocketOwner self = thisProcess();
  records.sender = KernelFlowOwner{77, self, false};
  nolt_platform::SocketFlow named;
  ASSERT_TRUE(attribution.nameHolders(key, std::nullopt, 0, named));
  ASSERT_TRUE(named.sourceProcessAuditToken);
  const auto token = nolt_shared::AuditToken::fromBytes(*named.sourceProcessAuditToken);
  ASSERT_TRUE(token);
  EXPECT_EQ(token->pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(token->startTime, self.startTicks);
  EXPECT_EQ(token->inode, self.inode);
  EXPECT_TRUE(named.otherHolderAuditTokens.empty());

  records.sender = KernelFlowOwner{78, self, true};
  nolt_platform::SocketFlow ambiguous;
  EXPECT_FALSE(attribution.nameHolders(key, std::nullopt, 0, ambiguous));
  EXPECT_FALSE(ambiguous.sourceProcessAuditToken);
  EXPECT_EQ(records.taken, 2);
}

}  // namespace
}  // namespace nolt_extension
