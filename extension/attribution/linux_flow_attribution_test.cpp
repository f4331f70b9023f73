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
  attribution.useRecords(nullptr, &records);

  const KernelSocketOwner self = thisProcess();
  records.sender = KernelFlowOwner{77, self, false};
  nolt_platform::SocketFlow named;
  std::uint64_t cookie = 0;
  ASSERT_TRUE(attribution.nameHolders(key, std::nullopt, 0, named, cookie));
  ASSERT_TRUE(named.sourceProcessAuditToken);
  const auto token = nolt_shared::AuditToken::fromBytes(*named.sourceProcessAuditToken);
  ASSERT_TRUE(token);
  EXPECT_EQ(token->pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(token->startTime, self.startTicks);
  EXPECT_EQ(token->inode, self.inode);
  EXPECT_TRUE(named.otherHolderAuditTokens.empty());

  records.sender = KernelFlowOwner{78, self, true};
  nolt_platform::SocketFlow ambiguous;
  EXPECT_FALSE(attribution.nameHolders(key, std::nullopt, 0, ambiguous, cookie));
  EXPECT_FALSE(ambiguous.sourceProcessAuditToken);
  EXPECT_EQ(records.taken, 2);
}

// A pid no process can have: past the kernel's largest.
constexpr std::uint32_t kNoProcess = 4'194'305;

// A decided flow's sender is the instance /proc shows while that pid is the
// one the kernel recorded; a pid that runs another instance names nobody, and
// one gone already is named as the kernel saw it.
TEST(LinuxFlowAttribution, NamesADecidedFlowsSenderFromTheKernelsRecordAndProc) {
  LinuxFlowAttribution attribution("/proc");
  const KernelSocketOwner self = thisProcess();
  const auto kernelFlow = [&](std::uint32_t tgid, std::uint64_t startTicks, bool unjudged) {
    KernelFlow k;
    k.tgid = tgid;
    k.uid = self.uid;
    k.startTicks = startTicks;
    k.device = self.device;
    k.inode = self.inode;
    k.unjudged = unjudged;
    return k;
  };
  const auto me = nolt_platform::ProcessTable("/proc").tokenOf(::getpid());
  ASSERT_TRUE(me);
  const KernelFlow gone = kernelFlow(kNoProcess, 4242, false);

  struct Case {
    const char* name;
    KernelFlow flow;
    std::optional<std::string> token;
  };
  const Case cases[] = {
      {"decided, this instance", kernelFlow(self.tgid, self.startTicks, false), me->bytes()},
      // The same instance again: from what was learnt, the same token.
      {"decided, this instance again", kernelFlow(self.tgid, self.startTicks, false), me->bytes()},
      {"unjudged, this instance", kernelFlow(self.tgid, self.startTicks, true), me->bytes()},
      {"decided, the pid started another instance", kernelFlow(self.tgid, self.startTicks + 1, false), std::nullopt},
      {"unjudged, the pid started another instance", kernelFlow(self.tgid, self.startTicks + 1, true), std::nullopt},
      {"gone already", gone, recordedToken(gone).bytes()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(attribution.kernelFlowSender(c.flow), c.token);
  }
}

// A judged sender still sends while the process runs the file it was judged
// for (without the kernel's records, nothing else is known of the socket);
// an exec, or a process gone, is another sender.
TEST(LinuxFlowAttribution, AJudgedSenderStillSendsWhileItRunsTheSameFile) {
  LinuxFlowAttribution attribution("/proc");
  const FlowKey key{kProtoUdp, Endpoint{ip("10.0.0.2"), 40001}, Endpoint{ip("192.0.2.8"), 53}, false};
  const KernelSocketOwner self = thisProcess();
  struct Case {
    const char* name;
    JudgedSender judged;
    bool sends;
  };
  const Case cases[] = {
      {"the same file", {self.tgid, self.device, self.inode}, true},
      {"another file since", {self.tgid, self.device, self.inode + 1}, false},
      {"gone", {kNoProcess, self.device, self.inode}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint64_t cookie = 1;
    EXPECT_EQ(attribution.stillSends(key, c.judged, 0, cookie), c.sends);
    EXPECT_EQ(cookie, 0u);
  }
}

}  // namespace
}  // namespace nolt_extension
