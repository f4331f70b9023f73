// The host network rules: NET-LISTEN-001, NET-PROCBYTES-001 and
// NET-DNSCFG-001.

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "core/risk/host_evidence.h"
#include "core/risk/host_helpers.h"
#include "core/risk/host_rules.h"
#include "core/risk/rule_factories.h"
#include "shared/base/public_address.h"
#include "shared/base/saturating.h"

namespace nolt_risk::host {
namespace {

using nolt_schema::domain::EvidenceQuality;
using nolt_schema::domain::FindingEvidence;
using nolt_schema::domain::Severity;
using nolt_schema::host::ExecutableFacts;
using nolt_schema::host::ListeningSocket;
using nolt_schema::host::NetworkConfiguration;
using nolt_schema::host::ProcessTraffic;
using nolt_shared::IpAddress;

constexpr float kListenConfidence = 0.7f;
constexpr float kUploadConfidence = 0.5f;
// Shared by the DNS server findings and the proxy auto-configuration finding.
constexpr float kNetworkChangeConfidence = 0.5f;

// Joins the endpoints of one program into a single evidence value.
constexpr std::string_view kEndpointSeparator = ", ";

// NET-PROCBYTES-001: bytes sent between two samples, and how far apart they
// may lie.
constexpr std::uint64_t kUploadThresholdBytes = 5'000'000;
// Both limits are inclusive. A minimum of 1 drops samples with equal times and those whose clock
// went backwards, where the window is 0 or negative.
constexpr std::int64_t kMinSampleWindowMs = 1;
constexpr std::int64_t kMaxSampleWindowMs = 900'000;

// A block of addresses that is not public for NET-DNSCFG-001: this rule's own
// list, narrower than is_public_address on purpose (an IPv4-mapped address is
// judged as IPv6 and counts as public).
struct AddressBlock {
  // Compared before the bytes, so an IPv4 address is never matched against an IPv6 network.
  IpAddress::Family family;
  // Most significant byte first. An IPv4 block fills the first four bytes and the rest stay zero.
  std::array<std::uint8_t, 16> network;
  // How many leading bits must agree: at most 32 for IPv4 and 128 for IPv6, because in_block picks
  // the address byte from this count.
  int prefix_bits;
};

// The twelve bytes not given here are zero-filled by aggregate initialization; a prefix of 32 or
// less never reaches them.
constexpr AddressBlock v4_block(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, int bits) {
  return {IpAddress::Family::kV4, {a, b, c, d}, bits};
}
// Only the first two bytes and the last one can be set, which is enough for ::, ::1, fe80::/10 and
// fc00::/7. A network with other non-zero bytes needs a different helper.
constexpr AddressBlock v6_block(std::uint8_t first, std::uint8_t second, std::uint8_t last, int bits) {
  return {IpAddress::Family::kV6, {first, second, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, last}, bits};
}

constexpr std::array<AddressBlock, 12> kNonPublicDnsBlocks = {
    v4_block(0, 0, 0, 0, 32),     v4_block(255, 255, 255, 255, 32), v4_block(10, 0, 0, 0, 8),
    v4_block(127, 0, 0, 0, 8),    v4_block(169, 254, 0, 0, 16),     v4_block(172, 16, 0, 0, 12),
    v4_block(192, 168, 0, 0, 16), v4_block(100, 64, 0, 0, 10),      v6_block(0, 0, 0, 128),
    v6_block(0, 0, 1, 128),       v6_block(0xfe, 0x80, 0, 10),      v6_block(0xfc, 0, 0, 7),
};

bool in_block(const IpAddress& address, const AddressBlock& block) {
  if (address.family() != block.family) return false;
  const auto bytes = address.bytes();
  for (int bit = 0; bit < block.prefix_bits; ++bit) {
    const auto byte = static_cast<std::size_t>(bit / 8);
    // Bit 0 of a byte is its highest one: bit 10 of the address gives byte 1 and mask 0x20.
    const auto mask = static_cast<std::uint8_t>(0x80u >> (bit % 8));
    if ((bytes[byte] & mask) != (block.network[byte] & mask)) return false;
  }
  return true;
}

// A resolver on this computer (a local cache such as systemd-resolved's
// 127.0.0.53, in any of its forms) is no public server.
bool is_public_dns_server(const IpAddress& address) {
  if (nolt_shared::is_loopback_address(address)) return false;
  return std::none_of(kNonPublicDnsBlocks.begin(), kNonPublicDnsBlocks.end(),
                      [&](const AddressBlock& block) { return in_block(address, block); });
}

std::string endpoint_text(const ListeningSocket& socket) {
  std::string text(nolt_schema::domain::spelling(socket.transport_protocol));
  text += ':';
  if (socket.local_address.is_v6()) {
    text += '[' + socket.local_address.to_string() + ']';
  } else {
    text += socket.local_address.to_string();
  }
  text += ':';
  text += std::to_string(socket.local_port);
  return text;
}

// The sockets of one executable path; the first qualifying socket decides
// the signature and the flag.
struct ListeningProgram {
  // Borrowed from the inventory under evaluation; set when the entry is made, so it is not null
  // once a program is reported.
  const ExecutableFacts* executable = nullptr;
  bool user_writable = false;
  // One text per qualifying socket, repeats included, until joined_endpoints drops them.
  std::vector<std::string> endpoints;
};

// Works on its own copy. The sort has to come first because std::unique removes only neighbouring
// equals; it also makes the result independent of the socket order. The order is that of text, so
// port 443 comes before port 80 on the same address.
std::string joined_endpoints(std::vector<std::string> endpoints) {
  std::sort(endpoints.begin(), endpoints.end());
  endpoints.erase(std::unique(endpoints.begin(), endpoints.end()), endpoints.end());
  std::string out;
  for (const auto& endpoint : endpoints) {
    if (!out.empty()) out += kEndpointSeparator;
    out += endpoint;
  }
  return out;
}

// The evidence that NET-LISTEN-001 and NET-PROCBYTES-001 close with.
void append_program_evidence(std::vector<FindingEvidence>& evidence, const ExecutableFacts& executable,
                             bool user_writable) {
  evidence.push_back(process_path_evidence(executable));
  evidence.push_back(host_evidence("process.executable_user_writable", flag_text(user_writable)));
  evidence.push_back(process_signature_evidence(executable));
}

// The network facts NET-DNSCFG-001 closes its evidence with.
void append_network_evidence(std::vector<FindingEvidence>& evidence, const NetworkConfiguration& configuration) {
  // The caller must have made sure that the interface is set; DnsConfigurationRule does so through
  // same_network. A missing router simply leaves its entry out.
  evidence.push_back(host_evidence("network.primary_interface", *configuration.primary_interface));
  if (configuration.router) evidence.push_back(host_evidence("network.router", configuration.router->to_string()));
}

// Both configurations name the same interface and router.
bool same_network(const NetworkConfiguration& before, const NetworkConfiguration& now) {
  // Two absent routers compare equal, but a router that appeared or vanished makes it another
  // network. A missing interface on either side never matches.
  return before.primary_interface && now.primary_interface && *before.primary_interface == *now.primary_interface &&
         before.router == now.router;
}

}  // namespace

// Gathers the qualifying sockets by executable path, then reports each program once with its
// endpoints joined. The ordered map yields the detections in path order, whatever order the
// sockets came in.
std::vector<HostDetection> ListeningSocketRule::evaluate(const HostRuleContext& context) const {
  std::vector<HostDetection> detections;
  const auto* sockets = section_of<std::vector<ListeningSocket>>(context.inventory);
  if (sockets == nullptr) return detections;
  // The keys are views of path strings in the inventory, which therefore has to outlive the map;
  // the detection takes its own copy of the path.
  std::map<std::string_view, ListeningProgram> programs;
  for (const ListeningSocket& socket : *sockets) {
    // Only this computer can reach a loopback socket, the IPv4-mapped form too.
    if (nolt_shared::is_loopback_address(socket.local_address) || !socket.executable) continue;
    // Judged per socket, not per path: a socket whose facts raise no concern adds no endpoint,
    // even if another socket of the same path qualifies.
    const auto concern = executable_concern(*socket.executable, context.trusted_teams);
    if (!concern) continue;
    // try_emplace leaves an existing entry alone, so facts of later sockets of this path only add
    // endpoints.
    auto [entry, made] = programs.try_emplace(socket.executable->path);
    if (made) {
      entry->second.executable = &*socket.executable;
      entry->second.user_writable = concern->user_writable;
    }
    entry->second.endpoints.push_back(endpoint_text(socket));
  }
  for (auto& [path, program] : programs) {
    HostDetection detection{std::string(path),
                            {host_evidence("socket.local_endpoint", joined_endpoints(std::move(program.endpoints)))},
                            kListenConfidence,
                            Severity::high};
    // Comes after the endpoint entry, so the evidence reads endpoint, path, flag, signature.
    append_program_evidence(detection.evidence, *program.executable, program.user_writable);
    detections.push_back(std::move(detection));
  }
  return detections;
}

// Subtracts the earlier counter of the same process from the current one and reports a large
// difference if the program raises a concern. It needs both traffic sections and the earlier time,
// and stays silent when the context says the byte counters are exact.
std::vector<HostDetection> ProcessUploadRule::evaluate(const HostRuleContext& context) const {
  std::vector<HostDetection> detections;
  const auto* traffic = section_of<std::vector<ProcessTraffic>>(context.inventory);
  const auto* previous_traffic = previous_section_of<std::vector<ProcessTraffic>>(context);
  if (context.exact_byte_counters || traffic == nullptr || previous_traffic == nullptr ||
      !context.previous_observed_at_unix_ms) {
    return detections;
  }
  // A plain subtraction of far apart times could overflow, which is undefined for signed integers.
  // The clamped result falls outside the accepted window and ends the evaluation.
  const std::int64_t window =
      nolt_shared::saturating_sub(context.observed_at_unix_ms, *context.previous_observed_at_unix_ms);
  if (window < kMinSampleWindowMs || window > kMaxSampleWindowMs) return detections;
  // The start time is part of the key because the system reuses process ids; a new process with an
  // old id must not be measured against its predecessor's counter.
  std::map<std::pair<std::uint32_t, std::int64_t>, const ProcessTraffic*> previous;
  // If a process is listed twice, the later entry overwrites the earlier one and becomes the base.
  for (const auto& item : *previous_traffic) previous[{item.process_id, item.process_start_unix_ms}] = &item;
  for (const auto& item : *traffic) {
    const auto found = previous.find({item.process_id, item.process_start_unix_ms});
    // A lower counter must be dropped before the subtraction: 999 after 1,000 would wrap around to
    // a huge unsigned number and pass the threshold.
    if (found == previous.end() || item.bytes_sent < found->second->bytes_sent) continue;
    const std::uint64_t sent = item.bytes_sent - found->second->bytes_sent;
    // The threshold itself counts: from 1,000 to 5,001,000 is exactly 5,000,000 and goes on, one
    // byte less does not.
    if (sent < kUploadThresholdBytes || !item.executable) continue;
    const auto concern = executable_concern(*item.executable, context.trusted_teams);
    if (!concern) continue;
    // Identified by process id and start time, such as 4:10, to tell apart processes that shared
    // an id. The byte count is marked inferred because it is calculated from two samples.
    HostDetection detection{
        std::to_string(item.process_id) + ":" + std::to_string(item.process_start_unix_ms),
        {host_evidence("process.bytes_sent_in_window", std::to_string(sent), EvidenceQuality::inferred),
         host_evidence("process.sample_window_ms", std::to_string(window))},
        kUploadConfidence,
        Severity::medium};
    append_program_evidence(detection.evidence, *item.executable, concern->user_writable);
    detections.push_back(std::move(detection));
  }
  return detections;
}

// The earlier configuration serves only to confirm the network and to show whether the proxy
// setting was off. Whether a server is new is decided by known_dns_servers, not by the earlier
// server list.
std::vector<HostDetection> DnsConfigurationRule::evaluate(const HostRuleContext& context) const {
  std::vector<HostDetection> detections;
  const auto* now = section_of<NetworkConfiguration>(context.inventory);
  const auto* before = previous_section_of<NetworkConfiguration>(context);
  // This check also guarantees that the interface name read below is set.
  if (now == nullptr || before == nullptr || !same_network(*before, *now)) return detections;
  const std::string& interface_name = *now->primary_interface;
  // Known servers are kept per network, under a key made from interface and router. With no entry
  // for this network, each public server in the list counts as new.
  const auto known = context.known_dns_servers.find(nolt_schema::host::network_key(interface_name, now->router));
  // There is no deduplication here: a server listed twice is reported twice under the same name.
  for (const IpAddress& server : now->dns_servers) {
    if (!is_public_dns_server(server)) continue;
    if (known != context.known_dns_servers.end() && known->second.contains(server)) continue;
    const std::string text = server.to_string();
    HostDetection detection{
        "dns:" + interface_name + ":" + text,
        {host_evidence("network.change", "dns_server_added"), host_evidence("network.dns_server", text)},
        kNetworkChangeConfidence,
        Severity::medium};
    append_network_evidence(detection.evidence, *now);
    detections.push_back(std::move(detection));
  }
  // Only the switch from off to on is reported; a setting that stays on, or is turned off, gives
  // nothing.
  if (now->proxy_auto_config_enabled && !before->proxy_auto_config_enabled) {
    HostDetection detection{"pac:" + interface_name,
                            {host_evidence("network.change", "proxy_auto_config_enabled")},
                            kNetworkChangeConfidence,
                            Severity::medium};
    append_network_evidence(detection.evidence, *now);
    detections.push_back(std::move(detection));
  }
  return detections;
}

}  // namespace nolt_risk::host

namespace nolt_risk::rules {
// These factories ignore the catalog argument: the rules are built without settings and get their
// input through HostRuleContext.
MadeRule make_listening_socket_rule(Catalog) { return std::make_unique<host::ListeningSocketRule>(); }
MadeRule make_process_upload_rule(Catalog) { return std::make_unique<host::ProcessUploadRule>(); }
MadeRule make_dns_configuration_rule(Catalog) { return std::make_unique<host::DnsConfigurationRule>(); }
}  // namespace nolt_risk::rules
