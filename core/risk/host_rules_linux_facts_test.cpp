// The host rules over Linux facts, through the engine: a packaged program
// raises nothing, the same program copied into a user-writable place does.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "core/risk/host_rule_engine.h"
#include "core/risk/host_test_support.h"

namespace nolt_risk::host {
namespace {

using namespace testing;
using nolt_schema::host::LaunchItem;
using nolt_schema::host::LaunchItemKind;
using nolt_schema::host::ListeningSocket;
using nolt_schema::host::ProcessRecord;
using nolt_schema::host::ProcessTraffic;

// The team the code-identity layer gives a Debian package; not a trusted team.
constexpr const char* kPackageTeam = "DEBIANPKG1";

ExecutableFacts packaged(const char* path) { return executable(path, trusted(kPackageTeam)); }
ExecutableFacts copied(const char* path) { return executable(path, unsigned_signature()); }

HostInventory launch_items(std::optional<LaunchItem> added) {
  LaunchItem base;
  base.identifier = "/usr/lib/systemd/user/base.service";
  base.run_at_load = true;
  base.program = packaged("/usr/bin/base");
  std::vector<LaunchItem> items{base};
  if (added) items.push_back(std::move(*added));
  return inventory(std::move(items));
}

LaunchItem item(LaunchItemKind kind, const char* identifier, ExecutableFacts program) {
  LaunchItem i;
  i.kind = kind;
  i.identifier = identifier;
  i.program = std::move(program);
  return i;
}

ProcessRecord process(const char* name, ExecutableFacts exe) {
  ProcessRecord p;
  p.process_id = 4242;
  p.effective_user_id = p.real_user_id = 1000;
  p.name = name;
  p.executable = std::move(exe);
  return p;
}

ProcessTraffic traffic(ExecutableFacts exe, std::uint64_t sent) {
  ProcessTraffic t;
  t.process_id = 4242;
  t.process_start_unix_ms = 500;
  t.bytes_sent = sent;
  t.executable = std::move(exe);
  return t;
}

// The inventories that make one rule judge a program, observed in order.
using Scenario = std::function<std::vector<HostInventory>(ExecutableFacts)>;

Scenario new_launch_item(LaunchItemKind kind, bool run_at_load, std::optional<std::uint32_t> interval) {
  return [=](ExecutableFacts program) {
    auto added = item(kind, "/home/u/.config/systemd/user/tool.service", std::move(program));
    added.run_at_load = run_at_load;
    added.start_interval_seconds = interval;
    return std::vector<HostInventory>{launch_items(std::nullopt), launch_items(std::move(added))};
  };
}

// Returns the rule's finding about the program, if any.
std::optional<nolt_schema::domain::SecurityFinding> finding_of(const char* rule_id, const Scenario& scenario,
                                                               ExecutableFacts program) {
  HostRuleEngine engine(nolt_schema::host::HostState{}, TrustedTeams{kOurTeam}, nullptr);
  std::int64_t at = 1000;
  for (auto& i : scenario(std::move(program))) {
    engine.observe(std::move(i), at, false);
    at += 60'000;
  }
  for (auto& f : engine.findings()) {
    if (f.rule_id == rule_id) return f;
  }
  return std::nullopt;
}

// The finding's own word on the place, where it has one.
bool says_not_user_writable(const nolt_schema::domain::SecurityFinding& finding) {
  return std::any_of(finding.evidence.begin(), finding.evidence.end(),
                     [](const FindingEvidence& e) { return e.key.ends_with("_user_writable") && e.value != "true"; });
}

TEST(LinuxFacts, PackagedProgramsPassAndTheirCopiesInUserFoldersAreFound) {
  struct Case {
    const char* rule_id;
    Scenario scenario;
    const char* packaged_path;
    const char* copy_path;
  };
  const Case cases[] = {
      {"PERSIST-LAUNCHD-001", new_launch_item(LaunchItemKind::user_agent, true, std::nullopt), "/usr/bin/tool",
       "/home/u/Downloads/tool"},
      {"PERSIST-LOGIN-001", new_launch_item(LaunchItemKind::login_item, false, std::nullopt), "/usr/bin/tool",
       "/home/u/下载/tool"},
      {"PERSIST-SCHED-001", new_launch_item(LaunchItemKind::user_agent, false, 60), "/usr/bin/tool", "/var/tmp/tool"},
      {"NET-LISTEN-001",
       [](ExecutableFacts exe) {
         ListeningSocket s;
         s.process_id = 4242;
         s.local_address = ip("0.0.0.0");
         s.local_port = 8080;
         s.executable = std::move(exe);
         return std::vector<HostInventory>{inventory(std::vector<ListeningSocket>{s})};
       },
       "/usr/bin/python3.11", "/dev/shm/python3.11"},
      {"NET-PROCBYTES-001",
       [](ExecutableFacts exe) {
         return std::vector<HostInventory>{inventory(std::vector<ProcessTraffic>{traffic(exe, 0)}),
                                           inventory(std::vector<ProcessTraffic>{traffic(exe, 6'000'000)})};
       },
       "/usr/bin/curl", "/home/u/Downloads/curl"},
      {"PROC-SETUID-001",
       [](ExecutableFacts exe) {
         exe.set_user_id = true;
         return std::vector<HostInventory>{inventory(std::vector<ProcessRecord>{process("mount", std::move(exe))})};
       },
       "/usr/bin/mount", "/root/Downloads/mount"},
      {"APP-MASQ-001",
       [](ExecutableFacts exe) {
         return std::vector<HostInventory>{inventory(std::vector<ProcessRecord>{process("sshd", std::move(exe))})};
       },
       "/usr/sbin/sshd", "/home/u/.cache/sshd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule_id);
    EXPECT_FALSE(finding_of(c.rule_id, c.scenario, packaged(c.packaged_path))) << c.packaged_path;
    const auto found = finding_of(c.rule_id, c.scenario, copied(c.copy_path));
    ASSERT_TRUE(found) << c.copy_path;
    EXPECT_FALSE(says_not_user_writable(*found)) << c.copy_path;
  }
}

TEST(LinuxFacts, QuarantineRuleIsSkippedWithoutQuarantineFacts) {
  const auto skipped_for_data = [](const HostRuleEngine& engine) {
    const auto skipped = engine.evaluation().skipped_rules;
    return std::find(skipped.begin(), skipped.end(), SkippedRule{"APP-QUAR-001", {}}) != skipped.end();
  };
  HostRuleEngine engine(nolt_schema::host::HostState{}, TrustedTeams{kOurTeam}, nullptr);
  engine.observe(inventory(std::vector<ProcessRecord>{process("tool", copied("/home/u/Downloads/tool"))}), 1000, false);
  EXPECT_TRUE(skipped_for_data(engine));
  EXPECT_TRUE(engine.findings().empty());

  auto marked = copied("/home/u/Downloads/tool");
  marked.quarantined = false;
  engine.observe(inventory(std::vector<ProcessRecord>{process("tool", std::move(marked))}), 2000, false);
  EXPECT_FALSE(skipped_for_data(engine)) << "a collector that gives the flag lets the rule run";
  ASSERT_EQ(engine.findings().size(), 1u);
  EXPECT_EQ(engine.findings()[0].rule_id, "APP-QUAR-001");
}

// One inventory of each kind, shaped as the Linux collectors give it: systemd
// units and autostart entries, desktop entries, processes without quarantine
// flags or entitlements, sockets, per-process counters, the resolver setup,
// kernel lockdown / access control / disk encryption, the kernel modules not
// from the kernel's package (none loaded), and no device management at all.
std::vector<HostInventory> linux_inventories() {
  using namespace nolt_schema::host;
  std::vector<HostInventory> out;
  out.push_back(launch_items(std::nullopt));
  InstalledApplication app;
  app.bundle_path = "/usr/share/applications/firefox-esr.desktop";
  app.bundle_id = "firefox-esr";
  app.signature = trusted(kPackageTeam);
  out.push_back(inventory(std::vector<InstalledApplication>{app}));
  out.push_back(inventory(std::vector<ProcessRecord>{process("tool", copied("/home/u/Downloads/tool")),
                                                     process("curl", packaged("/usr/bin/curl"))}));
  ListeningSocket socket;
  socket.local_address = ip("127.0.0.1");
  socket.local_port = 5432;
  socket.executable = packaged("/usr/lib/postgresql/15/bin/postgres");
  out.push_back(inventory(std::vector<ListeningSocket>{socket}));
  out.push_back(inventory(std::vector<ProcessTraffic>{traffic(packaged("/usr/bin/curl"), 10)}));
  NetworkConfiguration network;
  network.primary_interface = "eth0";
  network.dns_servers = {ip("127.0.0.53")};
  network.router = ip("192.168.1.1");
  out.push_back(inventory(network));
  out.push_back(inventory(
      std::vector<SecurityControl>{{SecurityControlKind::system_integrity_protection, SecurityControlState::enabled},
                                   {SecurityControlKind::gatekeeper, SecurityControlState::enabled},
                                   {SecurityControlKind::filevault, SecurityControlState::enabled}}));
  out.push_back(inventory(std::vector<SystemExtension>{}));
  out.push_back(inventory(DeviceManagement{}, InventoryStatus::unavailable, "profiles_status_failed"));
  return out;
}

// What the rules screen shows follows from the skipped list: a rule not in it
// runs, one in it with no capability named is skipped for missing data.
std::map<std::string, std::string> shown_states(const HostRuleEngine& engine) {
  std::map<std::string, std::string> states;
  for (const auto& id : engine.rule_ids()) states[std::string(id)] = "running";
  for (const auto& skipped : engine.evaluation().skipped_rules) {
    states[skipped.rule_id] = skipped.missing_capabilities.empty() ? "skipped: no such fact" : "skipped: not collected";
  }
  return states;
}

TEST(LinuxFacts, EachHostRuleRunsOnlyOnAFactWithItsMeaning) {
  HostRuleEngine engine{nolt_schema::host::HostState{}};
  std::int64_t at = 1000;
  for (auto& i : linux_inventories()) engine.observe(std::move(i), at += 1000, true);
  const std::map<std::string, std::string> expected = {
      {"PERSIST-LAUNCHD-001", "running"},              // systemd units
      {"PERSIST-LOGIN-001", "skipped: no such fact"},  // autostart entries are agents here
      {"PERSIST-SCHED-001", "running"},                // systemd timers
      {"APP-MASQ-001", "running"},                     // process name against its program's place
      {"APP-SIGN-002", "running"},                     // desktop entries' package state
      {"APP-QUAR-001", "skipped: no such fact"},       // Linux keeps no quarantine mark
      {"APP-ENT-001", "skipped: no such fact"},        // Linux programs declare no entitlements
      {"PROC-TREE-001", "running"},                    // parent and child processes
      {"PROC-SETUID-001", "running"},                  // real and effective user, set-user-ID bit
      {"NET-LISTEN-001", "running"},                   // listening sockets
      {"NET-PROCBYTES-001", "running"},                // per-process TCP counters
      {"NET-DNSCFG-001", "running"},                   // resolver and proxy setup
      {"SYS-POSTURE-001", "running"},                  // lockdown, access control, disk encryption
      {"SYS-EXT-001", "running"},                      // kernel modules not from the kernel's package
      {"SYS-PROFILE-001", "skipped: not collected"},   // no device management exists
      {"APP-LABEL-001", "running"},                    // unit and autostart names against the catalog
  };
  EXPECT_EQ(shown_states(engine), expected);
  EXPECT_TRUE(engine.findings().empty()) << engine.findings().front().id;

  // Device management answered, but knowing neither an enrolment nor a
  // profile, is still no fact; two such answers raise nothing.
  engine.observe(inventory(nolt_schema::host::DeviceManagement{}), at += 1000, true);
  engine.observe(inventory(nolt_schema::host::DeviceManagement{}), at += 1000, true);
  EXPECT_EQ(shown_states(engine).at("SYS-PROFILE-001"), "skipped: no such fact");

  // A module from outside the kernel loaded between two checks is found.
  nolt_schema::host::SystemExtension module{"vboxdrv", std::nullopt, nolt_schema::host::SystemExtensionState::enabled};
  engine.observe(inventory(std::vector<nolt_schema::host::SystemExtension>{module}), at += 1000, true);
  ASSERT_EQ(engine.findings().size(), 1u);
  EXPECT_EQ(engine.findings()[0].id, "SYS-EXT-001|vboxdrv");
}

TEST(LinuxFacts, EntitlementRuleRunsOnlyWhereEntitlementsAreDeclared) {
  HostRuleEngine engine{nolt_schema::host::HostState{}};
  auto declared = copied("/home/u/Downloads/tool");
  engine.observe(inventory(std::vector<ProcessRecord>{process("tool", declared)}), 1000, false);
  EXPECT_EQ(shown_states(engine).at("APP-ENT-001"), "skipped: no such fact");
  EXPECT_TRUE(engine.findings().empty());

  declared.signature->entitlement_keys = {"com.apple.security.cs.disable-library-validation"};
  engine.observe(inventory(std::vector<ProcessRecord>{process("tool", declared)}), 2000, false);
  EXPECT_EQ(shown_states(engine).at("APP-ENT-001"), "running") << "a collector that gives them lets the rule run";
  ASSERT_EQ(engine.findings().size(), 1u);
  EXPECT_EQ(engine.findings()[0].rule_id, "APP-ENT-001");
}

}  // namespace
}  // namespace nolt_risk::host
