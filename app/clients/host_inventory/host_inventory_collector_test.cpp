/*
 * Runs the collector and the process snapshot over small proc, sys and file system trees written
 * for each test, and checks the inventories' status, detail code and content. A test writes its
 * files, calls a collector and often writes more before calling it again, which also shows that
 * the sources are read on each call. The collectors get a null helper, so what they report comes
 * from the fixture alone. The small parsers are checked directly on text.
 */
#include "app/clients/host_inventory/host_inventory_collector.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace nolt_app {
namespace {

namespace fs = std::filesystem;
using nolt::v1::HostInventory;

// Holds one temporary root per test and the code-signing object over it. The collectors refer to
// signing_, so it has to outlive them.
class FixtureRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("nolt-hic-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(root_);
    // No test writes this package database, so no program here belongs to a package; the unsigned
    // status expected for applications rests on that.
    signing_ = std::make_unique<nolt_platform::CodeSigning>((root_ / "dpkg").string(), root_.string());
  }
  void TearDown() override { fs::remove_all(root_); }
  void write(const std::string& rel, const std::string& content) {
    // Parent folders are made on the way, so writing an otherwise meaningless file is a way to
    // create a folder.
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel, std::ios::binary | std::ios::trunc) << content;
  }
  CollectorRoots roots() const {
    // The home is given as seen inside the root, as the collector puts the root in front of it
    // itself.
    return {(root_ / "proc").string(), (root_ / "sys").string(), root_.string(), std::string("/home/u")};
  }
  fs::path root_;
  std::unique_ptr<nolt_platform::CodeSigning> signing_;
};

// Lays out a stat line so that the start time lands in field 22, its place in proc(5); the fixed
// numbers fill fields 5 to 21. Adding or dropping one of them would shift the start time.
std::string statLine(int pid, const std::string& comm, char state, int ppid, int startTicks) {
  return std::to_string(pid) + " (" + comm + ") " + state + " " + std::to_string(ppid) +
         " 1 1 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 " + std::to_string(startTicks) + " 0 0\n";
}

TEST_F(FixtureRoot, ProcessTableSkipsZombiesAndDatesByBootTime) {
  write("proc/stat", "cpu 1 2 3\nbtime 1700000000\n");
  write("proc/1/stat", statLine(1, "init", 'S', 0, 0));
  write("proc/1/status", "Name:\tinit\nUid:\t0\t0\t0\t0\n");
  write("proc/1/comm", "init\n");
  // The name itself holds ") (", so a parser that stopped at the first closing parenthesis would
  // misread the state and the parent.
  write("proc/42/stat", statLine(42, "odd) (name", 'R', 1, 250));
  // The Uid line gives the real id before the effective one: here 1000 and 0, as for a program
  // that runs as root on a user's behalf.
  write("proc/42/status", "Uid:\t1000\t0\t0\t0\n");
  write("proc/42/comm", "odd) (name\n");
  // State Z marks a zombie, which must not reach the snapshot; that leaves processes 1 and 42.
  write("proc/43/stat", statLine(43, "gone", 'Z', 1, 9));
  write("proc/43/status", "Uid:\t0\t0\t0\t0\n");
  // An entry whose name is no number must be passed over.
  write("proc/self", "");
  const auto processes = HostProcess::snapshot((root_ / "proc").string());
  ASSERT_TRUE(processes);
  ASSERT_EQ(processes->size(), 2u);
  const auto& p = (*processes)[1];
  EXPECT_EQ(p.processID, 42u);
  EXPECT_EQ(p.parentProcessID, 1u);
  EXPECT_EQ(p.realUserID, 1000u);
  EXPECT_EQ(p.effectiveUserID, 0u);
  EXPECT_EQ(p.name, "odd) (name");
  // Start times are clock ticks since boot: at 100 ticks a second, 250 ticks are 2500 ms, which
  // gives 1700000002500.
  EXPECT_EQ(p.startUnixMs, 1'700'000'000'000 + 250 * 1000 / ::sysconf(_SC_CLK_TCK));
  // The fixture has no exe link for the process, and it is still listed, just without a path.
  EXPECT_FALSE(p.path);

  HostInventoryCollector collector(*signing_, nullptr, roots());
  EXPECT_EQ(collector.collectProcesses(processes).processes().processes_size(), 2);
  const auto failed = collector.collectProcesses(std::nullopt);
  EXPECT_EQ(failed.status_detail(), "sysctl_kern_proc_failed");
  EXPECT_EQ(failed.inventory_case(), HostInventory::kProcesses);
  EXPECT_EQ(collector.collectProcessTraffic(std::nullopt).status_detail(), "sysctl_kern_proc_failed");

  // Without the boot time no start can be dated, so the whole snapshot fails instead of giving
  // wrong times.
  fs::remove(root_ / "proc/stat");
  EXPECT_FALSE(HostProcess::snapshot((root_ / "proc").string()));
}

TEST(HostInventoryParsers, AddressesAndLockdown) {
  struct Case {
    const char* text;
    std::optional<std::string> want;
  };
  // The first entry spells out Case so that the list's element type can be deduced; the others can
  // then be bare braces.
  for (const Case& c : {Case{"192.168.1.1", "192.168.1.1"},
                        {"  10.0.0.1 ", "10.0.0.1"},
                        {"fe80::1%en0", "fe80::1"},
                        {"%en0", std::nullopt},
                        {"router.lan", std::nullopt},
                        {"", std::nullopt},
                        {"::ffff:1.2.3.4", "::ffff:1.2.3.4"}}) {
    EXPECT_EQ(normalizedIPAddress(c.text), c.want) << c.text;
  }
  EXPECT_EQ(parseLockdown("none [integrity] confidentiality\n"), "integrity");
  EXPECT_EQ(parseLockdown("[none] integrity confidentiality\n"), "none");
  EXPECT_FALSE(parseLockdown("none integrity"));
}

TEST_F(FixtureRoot, NetworkConfigurationFromRouteAndResolver) {
  HostInventoryCollector collector(*signing_, nullptr, roots());
  // With neither a route table nor a resolver file there is no state at all, which is told apart
  // from an empty one.
  EXPECT_EQ(collector.collectNetworkConfiguration().status_detail(), "scdynamicstore_unavailable");
  // The table prints addresses as hex in the machine's byte order: on a little-endian one 0102A8C0
  // is the bytes C0 A8 02 01, or 192.168.2.1. Destination and mask of zero make it the default
  // route.
  write("proc/net/route",
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
        "eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n");
  // Four lines leave two servers: the second repeats the first but for a trailing space, the third
  // is a zone without an address, and the fourth loses its zone.
  write("etc/resolv.conf", "nameserver 10.0.0.1\nnameserver 10.0.0.1 \nnameserver %eth0\nnameserver fe80::2%eth0\n");
  const auto inv = collector.collectNetworkConfiguration();
  ASSERT_EQ(inv.status(), nolt::v1::INVENTORY_STATUS_COMPLETE);
  const auto& c = inv.network_configuration();
  EXPECT_EQ(c.primary_interface(), "eth0");
  EXPECT_EQ(c.router(), "192.168.2.1");
  ASSERT_EQ(c.dns_servers_size(), 2);
  EXPECT_EQ(c.dns_servers(0), "10.0.0.1");
  EXPECT_EQ(c.dns_servers(1), "fe80::2");
  EXPECT_FALSE(c.proxy_auto_config_enabled());
}

TEST_F(FixtureRoot, SecurityPostureFromLockdownMandatoryAccessAndRootDevice) {
  HostInventoryCollector collector(*signing_, nullptr, roots());
  // None of the three probes finds a file, so the inventory is unavailable and lists no controls,
  // not three unknown ones.
  auto inv = collector.collectSecurityPosture();
  EXPECT_EQ(inv.status(), nolt::v1::INVENTORY_STATUS_UNAVAILABLE);
  EXPECT_EQ(inv.status_detail(), "posture_commands_failed");
  EXPECT_EQ(inv.security_posture().controls_size(), 0);

  // "none" is a known answer and counts as disabled. With AppArmor on, just the root device is
  // unknown, which makes the result partial.
  write("sys/kernel/security/lockdown", "[none] integrity confidentiality\n");
  write("sys/module/apparmor/parameters/enabled", "Y\n");
  inv = collector.collectSecurityPosture();
  EXPECT_EQ(inv.status_detail(), "controls_unknown");
  ASSERT_EQ(inv.security_posture().controls_size(), 3);
  EXPECT_EQ(inv.security_posture().controls(0).state(), nolt::v1::SECURITY_CONTROL_STATE_DISABLED);
  EXPECT_EQ(inv.security_posture().controls(1).state(), nolt::v1::SECURITY_CONTROL_STATE_ENABLED);
  EXPECT_EQ(inv.security_posture().controls(2).state(), nolt::v1::SECURITY_CONTROL_STATE_UNKNOWN);

  // Root on a volume whose lower device is an encrypted mapping.
  write("proc/self/mountinfo", "22 1 253:1 / / rw,relatime - ext4 /dev/mapper/vg-root rw\n");
  // The root volume's own uuid lacks the CRYPT- prefix, so the probe has to go on to the devices
  // below it.
  write("sys/dev/block/253:1/dm/uuid", "LVM-abc\n");
  // The file x serves only to create the folder dm-0, whose name is what the probe lists; the uuid
  // is then read through sys/class/block.
  write("sys/dev/block/253:1/slaves/dm-0/x", "");
  write("sys/class/block/dm-0/dm/uuid", "CRYPT-LUKS2-1234\n");
  inv = collector.collectSecurityPosture();
  EXPECT_EQ(inv.status(), nolt::v1::INVENTORY_STATUS_COMPLETE);
  EXPECT_EQ(inv.security_posture().controls(2).state(), nolt::v1::SECURITY_CONTROL_STATE_ENABLED);
  EXPECT_EQ(collector.collectDeviceManagement().status_detail(), "profiles_status_failed");
}

// Of the five entries two survive: gone is hidden, nowhere names a program in none of the searched
// folders, and readme.txt is not a desktop file.
TEST_F(FixtureRoot, ApplicationsFromDesktopEntries) {
  write("usr/bin/editor", "x");
  write("usr/share/applications/editor.desktop", "[Desktop Entry]\nName=Editor\nExec=editor %F\n");
  write("usr/share/applications/gone.desktop", "[Desktop Entry]\nExec=/opt/gone\nHidden=true\n");
  write("usr/share/applications/nowhere.desktop", "[Desktop Entry]\nExec=notinstalled\n");
  write("usr/share/applications/readme.txt", "[Desktop Entry]\nExec=/bin/x\n");
  // Quotes and arguments are stripped from the command. The program itself is not in the fixture,
  // yet it is reported, as absolute paths are not checked.
  write("home/u/.local/share/applications/mine.desktop", "[Desktop Entry]\nExec=\"/home/u/bin/mine\" --x\n");
  HostInventoryCollector collector(*signing_, nullptr, roots());
  auto inv = collector.collectApplications();
  // The fixture has no usr/local/share/applications, so a complete status also shows that an
  // absent system folder passes as empty.
  ASSERT_EQ(inv.status(), nolt::v1::INVENTORY_STATUS_COMPLETE);
  ASSERT_EQ(inv.applications().applications_size(), 2);
  EXPECT_EQ(inv.applications().applications(0).bundle_path(), "/usr/bin/editor");
  EXPECT_EQ(inv.applications().applications(0).bundle_id(), "editor");
  EXPECT_EQ(inv.applications().applications(0).signature().status(), nolt::v1::SIGNING_STATUS_UNSIGNED);
  EXPECT_EQ(inv.applications().applications(1).bundle_path(), "/home/u/bin/mine");

  CollectorRoots noHome = roots();
  noHome.home = "/nonexistent-user";
  // The parent exists and the applications folder does not, so the lookup must answer missing
  // rather than failed.
  fs::create_directories(root_ / "nonexistent-user/.local/share");
  HostInventoryCollector other(*signing_, nullptr, noHome);
  EXPECT_EQ(other.collectApplications().status(), nolt::v1::INVENTORY_STATUS_COMPLETE);  // missing folder
}

TEST_F(FixtureRoot, SystemLaunchItemsFallBackToTheSystemFolders) {
  write("etc/systemd/system/d.service", "[Service]\nExecStart=/usr/sbin/d\n");
  write("etc/xdg/autostart/a.desktop", "[Desktop Entry]\nExec=/usr/bin/a\n");
  // Present to show that a user's own autostart entry is left out: two items are expected, not
  // three.
  write("home/u/.config/autostart/u.desktop", "[Desktop Entry]\nExec=/usr/bin/u\n");
  HostInventoryCollector collector(*signing_, nullptr, roots());
  const auto inv = collector.collectSystemLaunchItems();
  EXPECT_EQ(inv.status(), nolt::v1::INVENTORY_STATUS_PARTIAL);
  EXPECT_EQ(inv.status_detail(), "user_launch_agents_sandboxed");
  ASSERT_EQ(inv.launch_items().items_size(), 2);
  // The order follows the launch folders: the autostart entry comes before the systemd unit,
  // though it was written after it.
  EXPECT_EQ(inv.launch_items().items(0).kind(), nolt::v1::LAUNCH_ITEM_KIND_GLOBAL_AGENT);
  EXPECT_EQ(inv.launch_items().items(1).kind(), nolt::v1::LAUNCH_ITEM_KIND_DAEMON);
  bool usable = true;
  // A null helper gives nothing even while the flag still permits a call.
  EXPECT_FALSE(collector.collectViaHelper(nolt_inspector::InventoryKind::launchItems, usable));
}

}  // namespace
}  // namespace nolt_app
