/*
 * Tests the inventory answers, the kernel module table, the bounded file read and the choice of
 * listening sockets. The module and file tests run against a temporary folder that stands in for
 * the proc root, so they do not depend on the host's modules. The socket test needs no system
 * state at all: it passes in the socket lists, the owners and both lookups as plain values and
 * lambdas.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/inspector/bounded_file.h"
#include "platform/inspector/inventory_results.h"
#include "platform/inspector/listening_sockets.h"
#include "platform/inspector/system_extensions.h"

namespace nolt_inspector {
namespace {

namespace fs = std::filesystem;
using nolt::v1::HostInventory;

// The section has to be selected even with no sockets in it, since the receiver learns from it
// which kind failed.
TEST(InventoryResults, UnavailableStillNamesItsKind) {
  const auto u = unavailableInventory(HostInventory::kListeningSockets, "netstat_failed");
  EXPECT_EQ(u.status(), nolt::v1::INVENTORY_STATUS_UNAVAILABLE);
  EXPECT_EQ(u.status_detail(), "netstat_failed");
  EXPECT_EQ(u.inventory_case(), HostInventory::kListeningSockets);
  EXPECT_EQ(u.listening_sockets().sockets_size(), 0);
  const auto c = completeInventory(emptySection(HostInventory::kSystemExtensions));
  EXPECT_EQ(c.status(), nolt::v1::INVENTORY_STATUS_COMPLETE);
  EXPECT_FALSE(c.has_status_detail());
  EXPECT_EQ(c.inventory_case(), HostInventory::kSystemExtensions);
}

// Gives each test its own folder, named from the process id and the test name, so that tests
// running at the same time do not overwrite each other's files. TearDown removes it with all its
// contents.
class ProcRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("nolt-inv-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  // Replaces the whole file, so a test can write "modules" again and see only the new table.
  void write(const std::string& rel, const std::string& content) {
    std::ofstream(root_ / rel, std::ios::binary | std::ios::trunc) << content;
  }
  fs::path root_;
};

TEST_F(ProcRoot, ModulesBecomeSystemExtensions) {
  // No modules table: a kernel without modules, complete and empty.
  auto inv = systemExtensionInventory(root_.string());
  EXPECT_EQ(inv.status(), nolt::v1::INVENTORY_STATUS_COMPLETE);
  EXPECT_EQ(inv.system_extensions().extensions_size(), 0);

  // The kernel's own modules (nf_tables, a staging driver) are the system's;
  // modules built outside it, unsigned or proprietary are extensions.
  write("modules",
        "nf_tables 356352 4 nft_chain_nat, Live 0x0000000000000000\n"
        "r8188eu 430080 0 - Live 0x0000000000000000 (C)\n"
        "vboxnetflt 98304 0 - Live 0x0000000000000000 (OE)\n"
        "\n"
        "nvidia 56000512 10 - Live 0x0000000000000000 (P)\n"
        "vboxdrv 696320 2 vboxnetadp, Loading 0xffffffffc0a00000 (OE)\r\n");
  inv = systemExtensionInventory(root_.string());
  ASSERT_EQ(inv.status(), nolt::v1::INVENTORY_STATUS_COMPLETE);
  // Five modules are listed and three are kept: those flagged (OE), (P) and (OE). A lone (C) flag
  // does not make an extension. The blank line and the carriage return at the end must not spoil
  // the table.
  ASSERT_EQ(inv.system_extensions().extensions_size(), 3);
  EXPECT_EQ(inv.system_extensions().extensions(0).identifier(), "vboxnetflt");
  EXPECT_EQ(inv.system_extensions().extensions(0).state(), nolt::v1::SYSTEM_EXTENSION_STATE_ENABLED);
  EXPECT_FALSE(inv.system_extensions().extensions(0).has_team_identifier());
  EXPECT_EQ(inv.system_extensions().extensions(1).identifier(), "nvidia");
  EXPECT_EQ(inv.system_extensions().extensions(2).identifier(), "vboxdrv");
  // Loading is reported as OTHER; only the Live modules above count as enabled.
  EXPECT_EQ(inv.system_extensions().extensions(2).state(), nolt::v1::SYSTEM_EXTENSION_STATE_OTHER);

  // One line cut off after its third field makes the whole answer unavailable, instead of a
  // shorter list that would look complete.
  write("modules", "nf_tables 356352 4\n");
  inv = systemExtensionInventory(root_.string());
  EXPECT_EQ(inv.status(), nolt::v1::INVENTORY_STATUS_UNAVAILABLE);
  EXPECT_EQ(inv.status_detail(), "systemextensionsctl_output_unparsable");
  EXPECT_EQ(inv.inventory_case(), HostInventory::kSystemExtensions);

  // A folder in place of the table exists but cannot be read as a file. That has to be told apart
  // from a missing table, which is a complete and empty answer.
  fs::remove(root_ / "modules");
  fs::create_directory(root_ / "modules");
  inv = systemExtensionInventory(root_.string());
  EXPECT_EQ(inv.status_detail(), "systemextensionsctl_failed");
}

TEST_F(ProcRoot, BoundedReadRefusesAFileOverTheLimit) {
  write("f", std::string(100, 'a'));
  // The limit is inclusive: 100 bytes pass with a limit of 100 and fail with 99. The error is
  // EFBIG, with no shortened content returned.
  EXPECT_EQ(readBoundedFile((root_ / "f").string(), 100).value(), std::string(100, 'a'));
  const auto over = readBoundedFile((root_ / "f").string(), 99);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), EFBIG);
}

// Builds one socket row. The family follows from the address, where a colon means IPv6, and the
// defaults for the remote end describe an unconnected socket.
nolt_platform::ListedSocket listed(std::uint8_t state, std::string local, std::uint16_t port, std::uint64_t inode,
                                   std::string remote = "0.0.0.0", std::uint16_t remotePort = 0) {
  nolt_platform::ListedSocket s;
  s.family = local.find(':') == std::string::npos ? AF_INET : AF_INET6;
  s.state = state;
  s.localAddress = std::move(local);
  s.localPort = port;
  s.remoteAddress = std::move(remote);
  s.remotePort = remotePort;
  s.inode = inode;
  return s;
}

TEST(ListeningSockets, KeepsListenersAndUnconnectedUdpWithOwners) {
  // The inodes 1 to 8 number the rows. Dropped are 3 and 6, which have a remote end, and 7, whose
  // local port is 0. That leaves 1, 2, 4, 5 and 8.
  const std::vector<nolt_platform::ListedSocket> tcp = {listed(10, "0.0.0.0", 22, 1), listed(10, "::", 22, 2),
                                                        listed(1, "10.0.0.2", 5000, 3, "10.0.0.9", 443),
                                                        listed(10, "127.0.0.1", 631, 4)};
  const std::vector<nolt_platform::ListedSocket> udp = {listed(7, "0.0.0.0", 5353, 5),
                                                        listed(1, "10.0.0.2", 40000, 6, "8.8.8.8", 53),
                                                        listed(7, "0.0.0.0", 0, 7), listed(7, "fe80::1", 546, 8)};
  // Inode 8 is kept but has no owner here, so its socket is expected with process id 0 and no
  // executable.
  const std::unordered_map<std::uint64_t, std::uint32_t> owners = {{1, 100}, {2, 100}, {4, 200}, {5, 300}};
  std::vector<std::uint32_t> asked;
  const auto out = listeningSocketsFrom(
      tcp, udp, owners,
      [&](std::uint32_t pid) -> std::optional<std::string> {
        asked.push_back(pid);
        // The socket must still be listed with its process id, only without an executable.
        if (pid == 200) return std::nullopt;  // exited before the lookup
        return "/usr/sbin/p" + std::to_string(pid);
      },
      [](const std::string& path) {
        nolt::v1::ExecutableFacts f;
        f.set_path(path);
        return f;
      });
  // Has to stop the test on a mismatch, because the loop below indexes want by the socket's
  // position.
  ASSERT_EQ(out.sockets_size(), 5);
  struct Want {
    std::uint32_t pid;
    nolt::v1::TransportProtocol protocol;
    const char* address;
    std::uint32_t port;
    const char* executable;  // nullptr: unset
  };
  // The order matters: TCP rows come first, then UDP, each in the order of the input.
  const Want want[] = {
      {100, nolt::v1::TRANSPORT_PROTOCOL_TCP, "0.0.0.0", 22, "/usr/sbin/p100"},
      {100, nolt::v1::TRANSPORT_PROTOCOL_TCP, "::", 22, "/usr/sbin/p100"},
      {200, nolt::v1::TRANSPORT_PROTOCOL_TCP, "127.0.0.1", 631, nullptr},
      {300, nolt::v1::TRANSPORT_PROTOCOL_UDP, "0.0.0.0", 5353, "/usr/sbin/p300"},
      {0, nolt::v1::TRANSPORT_PROTOCOL_UDP, "fe80::1", 546, nullptr},
  };
  for (int i = 0; i < out.sockets_size(); ++i) {
    const auto& s = out.sockets(i);
    const auto& w = want[i];
    EXPECT_EQ(s.process_id(), w.pid) << i;
    EXPECT_EQ(s.transport_protocol(), w.protocol) << i;
    EXPECT_EQ(s.local_address(), w.address) << i;
    EXPECT_EQ(s.local_port(), w.port) << i;
    EXPECT_EQ(s.has_executable(), w.executable != nullptr) << i;
    // A null pointer must not reach the string comparison.
    if (w.executable) {
      EXPECT_EQ(s.executable().path(), w.executable) << i;
    }
  }
  // One lookup per process however many sockets it holds; none for pid 0.
  EXPECT_EQ(asked, (std::vector<std::uint32_t>{100, 200, 300}));
}

}  // namespace
}  // namespace nolt_inspector
