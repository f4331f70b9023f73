// Drives two host rule engines through the same sequence of inventories of
// every kind, interleaved with prunes, rule settings, clears and restores
// (also from a damaged state). The two must never differ, and neither may
// keep a finding of a disabled rule.

#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "core/risk/host_rule_engine.h"

namespace {

namespace host = nolt_risk::host;
namespace schema = nolt_schema::host;
using nolt_schema::domain::SigningStatus;

// Bounds the operations of one run; the loop in the entry point ends earlier when the input bytes
// run out.
constexpr int kMaxSteps = 48;
// Upper end, inclusive, of the length that list() draws.
constexpr int kMaxItems = 12;

// Small pools, so that identifiers, paths and teams meet again.
constexpr std::array<const char*, 8> kPaths = {
    "/tmp/a",           "/usr/bin/sudo", "/Users/ann/Library/x", "/opt/x",
    "/usr/local/bin/x", "/System/x",     "/Applications/.h/x",   "/x/Finder"};
constexpr std::array<const char*, 6> kNames = {"Finder", "sh", "python3", "bash", "curl", "app"};
// OURTEAM001 is the one team the engines are told to trust, and AAAAAAAAAA is the team of the
// catalog's application, so a drawn signature can agree or disagree with either.
constexpr std::array<const char*, 4> kTeams = {"AAAAAAAAAA", "BBBBBBBBBB", "OURTEAM001", ""};
constexpr std::array<const char*, 5> kTexts = {"com.apple.x", "com.example.agent", "com.microsoft.Word", "p", "en0"};
// Each entry must parse, because address() dereferences the parse result unchecked.
constexpr std::array<const char*, 6> kAddresses = {"9.9.9.9", "192.168.1.1", "::1",
                                                   "fd00::1", "127.5.5.5",   "::ffff:10.0.0.1"};

// The launch label prefix "com.example." covers "com.example.agent" from kTexts, so drawn launch
// items can fall under this entry with its own team, another one or none.
constexpr std::string_view kCatalog = R"({"version":"f","public_domains":[],"applications":[
 {"bundle_id":"com.example.App","team_id":"AAAAAAAAAA","label":"E","sensitive":false,"category":"unknown",
  "launch_label_prefixes":["com.example."]}],
 "sensitive_domains":[],"domain_categories":{},"sensitive_patterns":[]})";

// The drawn range includes both ends, hence N - 1; a pool must have at least one entry, or that
// bound would wrap around.
template <std::size_t N>
std::string pick(FuzzedDataProvider& in, const std::array<const char*, N>& pool) {
  return pool[in.ConsumeIntegralInRange<std::size_t>(0, N - 1)];
}

// The value is an argument, so its bytes are drawn before the coin toss and are used up even when
// the result is nullopt.
template <typename T>
std::optional<T> maybe(FuzzedDataProvider& in, T value) {
  return in.ConsumeBool() ? std::optional<T>(std::move(value)) : std::nullopt;
}

nolt_shared::IpAddress address(FuzzedDataProvider& in) { return *nolt_shared::IpAddress::parse(pick(in, kAddresses)); }

schema::CodeSignature signature(FuzzedDataProvider& in) {
  schema::CodeSignature s;
  // The cast checks nothing, so the drawn range alone decides which values occur; the other enum
  // casts below work the same way.
  s.status = static_cast<SigningStatus>(in.ConsumeIntegralInRange<int>(0, 3));
  s.team_identifier = maybe(in, pick(in, kTeams));
  s.signing_identifier = maybe(in, pick(in, kTexts));
  s.is_platform_binary = in.ConsumeBool();
  if (in.ConsumeBool()) s.entitlement_keys.push_back("com.apple.security.cs.disable-library-validation");
  return s;
}

schema::ExecutableFacts executable(FuzzedDataProvider& in) {
  schema::ExecutableFacts e;
  e.path = pick(in, kPaths);
  if (in.ConsumeBool()) e.signature = signature(in);
  // Two draws give three states: unknown, false and true. The difference between unknown and false
  // matters, since a rule's has_facts can depend on a flag being known at all.
  if (in.ConsumeBool()) e.quarantined = in.ConsumeBool();
  if (in.ConsumeBool()) e.set_user_id = in.ConsumeBool();
  return e;
}

// Unlike maybe(), this tosses first and draws nothing for an absent executable, which leaves more
// input for later steps.
std::optional<schema::ExecutableFacts> maybe_executable(FuzzedDataProvider& in) {
  if (!in.ConsumeBool()) return std::nullopt;
  return executable(in);
}

// The decltype operand is never evaluated, so naming the element type uses no input. The vector
// gets its drawn length, 0 to 12, first and each element is then overwritten in order; once the
// input is exhausted the length comes out as 0.
template <typename F>
auto list(FuzzedDataProvider& in, F make) {
  std::vector<decltype(make())> out(in.ConsumeIntegralInRange<std::size_t>(0, kMaxItems));
  for (auto& item : out) item = make();
  return out;
}

schema::HostInventoryData data(FuzzedDataProvider& in) {
  // Five values for process, parent and user numbers make matches likely: children find parents, a
  // process can name itself as parent, and numbers repeat within one list.
  const auto u32 = [&] { return in.ConsumeIntegralInRange<std::uint32_t>(0, 4); };
  switch (static_cast<schema::InventoryKind>(in.ConsumeIntegralInRange<int>(0, 8))) {
    case schema::InventoryKind::launch_items:
      return list(in, [&] {
        schema::LaunchItem l;
        l.kind = static_cast<schema::LaunchItemKind>(in.ConsumeIntegralInRange<int>(0, 3));
        l.identifier = pick(in, kTexts);
        l.label = maybe(in, pick(in, kTexts));
        l.program = maybe_executable(in);
        l.run_at_load = in.ConsumeBool();
        l.keep_alive = in.ConsumeBool();
        l.disabled = in.ConsumeBool();
        l.start_interval_seconds = maybe(in, in.ConsumeIntegralInRange<std::uint32_t>(0, 301));
        return l;
      });
    case schema::InventoryKind::applications:
      return list(in, [&] {
        schema::InstalledApplication a;
        a.bundle_path = pick(in, kPaths);
        a.bundle_id = maybe(in, pick(in, kTexts));
        if (in.ConsumeBool()) a.signature = signature(in);
        return a;
      });
    case schema::InventoryKind::processes:
      return list(in, [&] {
        schema::ProcessRecord p;
        p.process_id = u32();
        p.parent_process_id = maybe(in, u32());
        p.effective_user_id = u32();
        p.real_user_id = u32();
        p.name = pick(in, kNames);
        p.executable = maybe_executable(in);
        p.bundle_id = maybe(in, pick(in, kTexts));
        // The narrow range lets one process number return in a later inventory with the same start
        // time or with another.
        p.start_unix_ms = in.ConsumeIntegralInRange<std::int64_t>(0, 3);
        return p;
      });
    case schema::InventoryKind::listening_sockets:
      return list(in, [&] {
        schema::ListeningSocket s;
        s.transport_protocol = in.ConsumeBool() ? nolt_schema::domain::TransportProtocol::tcp
                                                : nolt_schema::domain::TransportProtocol::udp;
        s.local_address = address(in);
        s.local_port = in.ConsumeIntegral<std::uint16_t>();
        s.executable = maybe_executable(in);
        return s;
      });
    case schema::InventoryKind::process_traffic:
      return list(in, [&] {
        schema::ProcessTraffic t;
        t.process_id = u32();
        // Five process numbers and two start times make ten pairs, so a list of 11 or 12 samples
        // must repeat at least one pair.
        t.process_start_unix_ms = in.ConsumeIntegralInRange<std::int64_t>(0, 1);
        // Drawn over the full 64 bits, so a counter may fall between two samples or rise by almost
        // the whole range.
        t.bytes_sent = in.ConsumeIntegral<std::uint64_t>();
        t.executable = maybe_executable(in);
        return t;
      });
    case schema::InventoryKind::network_configuration: {
      schema::NetworkConfiguration c;
      c.primary_interface = maybe(in, pick(in, kTexts));
      c.dns_servers = list(in, [&] { return address(in); });
      c.router = maybe(in, address(in));
      c.proxy_auto_config_enabled = in.ConsumeBool();
      return c;
    }
    case schema::InventoryKind::security_posture:
      return list(in, [&] {
        // Braced initialisers are evaluated left to right, so the kind takes its bytes before the
        // state and an input replays identically.
        return schema::SecurityControl{static_cast<schema::SecurityControlKind>(in.ConsumeIntegralInRange<int>(0, 2)),
                                       static_cast<schema::SecurityControlState>(in.ConsumeIntegralInRange<int>(0, 2))};
      });
    case schema::InventoryKind::system_extensions:
      return list(in, [&] {
        return schema::SystemExtension{pick(in, kTexts), maybe(in, pick(in, kTeams)),
                                       static_cast<schema::SystemExtensionState>(in.ConsumeIntegralInRange<int>(0, 3))};
      });
    // Leaves the switch for the code below it, which also gives the function a return on every
    // path.
    case schema::InventoryKind::device_management: break;
  }
  schema::DeviceManagement d;
  if (in.ConsumeBool()) d.mdm_enrolled = in.ConsumeBool();
  d.profile_identifiers = list(in, [&] { return pick(in, kTexts); });
  return d;
}

schema::HostInventory inventory(FuzzedDataProvider& in) {
  schema::HostInventory i;
  // Status, detail and data are drawn independently, so any drawn status can meet filled or empty
  // data.
  i.status = static_cast<schema::InventoryStatus>(in.ConsumeIntegralInRange<int>(0, 3));
  i.status_detail = maybe(in, pick(in, kTexts));
  i.data = data(in);
  return i;
}

// A restored state as a damaged store might hand it over: an inventory filed
// under another kind, or a finding record repeated.
schema::HostState damaged(FuzzedDataProvider& in, schema::HostState state) {
  if (in.ConsumeBool() && !state.inventories.empty()) {
    // This is a copy: the original entry stays under its own kind, so the same inventory can end
    // up filed twice. If the drawn kind is the first one's own, the state is unchanged.
    auto moved = state.inventories.begin()->second;
    state.inventories[static_cast<schema::InventoryKind>(in.ConsumeIntegralInRange<int>(0, 8))] = std::move(moved);
  }
  if (in.ConsumeBool() && !state.findings.empty()) {
    // The repeat goes to the front with its severity set to critical, so two records of one
    // finding can disagree and the altered one is met first.
    auto copy = state.findings.back();
    copy.finding.severity = nolt_schema::domain::Severity::critical;
    state.findings.insert(state.findings.begin(), std::move(copy));
  }
  return state;
}

// Traps instead of returning a result, so the fuzzer stops on the input that led here. Findings of
// one engine suffice for the disabled-rule test, as both lists have just been found equal.
void check(const host::HostRuleEngine& a, const host::HostRuleEngine& b, const std::set<std::string>& disabled) {
  if (!(a.persistent_state() == b.persistent_state())) __builtin_trap();
  const auto ea = a.evaluation();
  const auto eb = b.evaluation();
  if (!(ea.findings == eb.findings) || !(ea.skipped_rules == eb.skipped_rules)) __builtin_trap();
  for (const auto& finding : ea.findings) {
    if (disabled.contains(finding.rule_id)) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  // Parsed once per process and kept for all inputs, so the pointer handed to the engines outlives
  // them. If parsing failed, both engines would run without a catalog.
  static const auto catalog = nolt_catalog::PublicCatalog::parse(kCatalog, "com\n");
  const nolt_catalog::PublicCatalog* catalog_pointer = catalog.ok() ? &*catalog : nullptr;
  const host::TrustedTeams teams{"OURTEAM001"};
  FuzzedDataProvider in(bytes, size);
  host::HostRuleEngine a({}, teams, catalog_pointer);
  host::HostRuleEngine b({}, teams, catalog_pointer);
  const auto ids = a.rule_ids();
  std::set<std::string> disabled;
  std::int64_t now = 1'000'000;
  for (int step = 0; step < kMaxSteps && in.remaining_bytes() > 0; ++step) {
    // Values 0 to 3 choose one operation each and 4 to 9 all observe, so about six steps in ten
    // feed an inventory.
    switch (in.ConsumeIntegralInRange<int>(0, 9)) {
      case 0: {
        // The cutoff lies between now and 2,000,000 before it; at the starting time of 1,000,000
        // it can therefore be as low as -1,000,000.
        const std::int64_t cutoff = now - in.ConsumeIntegralInRange<std::int64_t>(0, 2'000'000);
        if (a.prune_before(cutoff) != b.prune_before(cutoff)) __builtin_trap();
        break;
      }
      case 1:
        disabled.clear();
        for (const auto& id : ids) {
          // Each rule is disabled on one value in eight. An exhausted input yields 0, which
          // disables every rule still to be drawn.
          if (in.ConsumeIntegralInRange<int>(0, 7) == 0) disabled.insert(id);
        }
        a.set_disabled_rules(disabled);
        b.set_disabled_rules(disabled);
        break;
      case 2: {
        // Taken once from the first engine and given to both. That is fair because the check after
        // the previous step proved their states equal.
        const auto state = in.ConsumeBool() ? damaged(in, a.persistent_state()) : a.persistent_state();
        a = host::HostRuleEngine(state, teams, catalog_pointer);
        b = host::HostRuleEngine(state, teams, catalog_pointer);
        // The constructor is not given the disabled set, so it must be applied again before the
        // check, which still expects no finding of those rules.
        a.set_disabled_rules(disabled);
        b.set_disabled_rules(disabled);
        break;
      }
      case 3:
        // The local disabled set is kept across a clear, so later checks go on holding both
        // engines to it.
        a.clear();
        b.clear();
        break;
      default: {
        // Mostly forward in time, sometimes the same instant or backwards.
        now += in.ConsumeIntegralInRange<std::int64_t>(-1000, 1'000'000);
        const bool exact = in.ConsumeBool();
        // Built once and shared: a second call would consume different bytes and give the engines
        // different inventories.
        const auto next = inventory(in);
        a.observe(next, now, exact);
        b.observe(next, now, exact);
        break;
      }
    }
    // Runs after every step, so a difference is caught at the operation that caused it, before a
    // later clear or restore could hide it.
    check(a, b, disabled);
  }
  return 0;
}
