/*
 * Gathers facts about the host from the proc and sys trees, the desktop entries and the launch
 * folders, and packs each group into one HostInventory message. Each collector ends in one of
 * three ways: complete, partial with a detail code, or unavailable with a detail code, so callers
 * get a message and not an error. Processes and traffic work on a process snapshot the caller
 * took, while the others read their sources anew on each call. Paths on disk go through the
 * configured roots, but the paths of applications are reported without the root prefix. The helper
 * route stands apart: it returns nothing on failure and shares a flag with its caller to stop
 * further attempts after a time-out.
 */
#include "app/clients/host_inventory/host_inventory_collector.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <unordered_map>

#include "platform/applications/desktop_entries.h"
#include "platform/log/log.h"
#include "platform/netconfig/netconfig.h"
#include "platform/sockets/socket_list.h"
#include "shared/base/ip_address.h"
#include "shared/base/utf8.h"
#include "platform/inspector/bounded_file.h"
#include "platform/inspector/inventory_results.h"
#include "platform/inspector/text_fields.h"

namespace nolt_app {

namespace {

using nolt::v1::HostInventory;
using nolt_inspector::completeInventory;
using nolt_inspector::partialInventory;
using nolt_inspector::unavailableInventory;

constexpr std::size_t kMaxSmallFileBytes = 64 * 1024;
// Folders searched for a desktop entry's program given without a path.
constexpr const char* kProgramFolders[] = {"/usr/local/bin", "/usr/bin", "/bin"};

// A failed read of whatever cause becomes nothing, which the probes below turn into an unknown
// state or a step to the next source.
std::optional<std::string> readSmall(const std::string& path) {
  auto r = nolt_inspector::readBoundedFile(path, kMaxSmallFileBytes);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// Kernel parameter files end in a newline, so "Y\n" has to become "Y" before it is compared. Empty
// text gives an empty string, which matches no expected value.
std::string firstLine(std::string_view text) {
  const auto lines = nolt_inspector::splitLines(text);
  return lines.empty() ? std::string() : std::string(nolt_inspector::trimSpace(lines[0]));
}

nolt::v1::SecurityControlState stateOf(HostControlState s) {
  switch (s) {
    case HostControlState::enabled: return nolt::v1::SECURITY_CONTROL_STATE_ENABLED;
    case HostControlState::disabled: return nolt::v1::SECURITY_CONTROL_STATE_DISABLED;
    case HostControlState::unknown: break;
  }
  return nolt::v1::SECURITY_CONTROL_STATE_UNKNOWN;
}

// Looks up the real user id, not the effective one. The record's strings lie in the local buffer,
// so the folder is copied into a string before returning. An empty home field counts as none,
// since a path built on it would start at the root.
std::optional<std::string> userHome() {
  std::vector<char> buffer(16384);
  passwd record{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &record, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
    return std::nullopt;
  }
  return std::string(found->pw_dir);
}

}  // namespace

// The zone is cut before parsing: "fe80::1%en0" gives "fe80::1", while "%en0" leaves empty text,
// which does not parse. The address keeps its spelling and is not rewritten into a canonical form,
// so two spellings of one address stay different.
std::optional<std::string> normalizedIPAddress(std::string_view text) {
  text = nolt_inspector::trimSpace(text);
  const auto zone = text.find('%');
  const std::string_view address = zone == std::string_view::npos ? text : text.substr(0, zone);
  if (!nolt_shared::IpAddress::parse(address)) return std::nullopt;
  return std::string(address);
}

// In "none [integrity] confidentiality" the brackets are at 5 and 15, so 9 characters from 6 on
// give "integrity". The closing bracket is sought from the opening one, so the length cannot turn
// negative; the 0 merely keeps that search valid until the check below rejects the text.
std::optional<std::string> parseLockdown(std::string_view text) {
  const auto open = text.find('[');
  const auto close = text.find(']', open == std::string_view::npos ? 0 : open);
  if (open == std::string_view::npos || close == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(open + 1, close - open - 1));
}

std::optional<DesktopApplication> parseDesktopApplication(std::string_view text, std::string_view fileName) {
  auto entry = nolt_platform::parseDesktopEntry(text, fileName);
  if (!entry || entry->hidden) return std::nullopt;
  return DesktopApplication{std::move(entry->program), std::move(entry->desktopId)};
}

// Members are initialised in the order of their declaration, not of this list. inspector_ is
// declared before roots_ and so reads roots.procRoot before roots is moved from; declaring roots_
// first would break that.
HostInventoryCollector::HostInventoryCollector(nolt_platform::CodeSigning& signing, InventoryHelperClient* helper,
                                               CollectorRoots roots)
    : inspector_(signing, roots.procRoot), helper_(helper), roots_(std::move(roots)) {}

// The root "/" becomes an empty prefix, so "/usr" does not turn into "//usr". The path must begin
// with a slash, as none is added.
std::string HostInventoryCollector::under(const std::string& path) const {
  return (roots_.fsRoot == "/" ? std::string() : roots_.fsRoot) + path;
}

HostInventory HostInventoryCollector::collectProcesses(const std::optional<std::vector<HostProcess>>& processes) {
  // No snapshot is a failure, but an empty one is not: it gives a complete inventory with an empty
  // section.
  if (!processes) return unavailableInventory(HostInventory::kProcesses, "sysctl_kern_proc_failed");
  HostInventory out;
  auto* section = out.mutable_processes();
  for (const auto& p : *processes) {
    auto* r = section->add_processes();
    r->set_process_id(p.processID);
    r->set_parent_process_id(p.parentProcessID);
    r->set_effective_user_id(p.effectiveUserID);
    r->set_real_user_id(p.realUserID);
    r->set_name(p.name);
    r->set_start_unix_ms(p.startUnixMs);
    if (p.path) *r->mutable_executable() = inspector_.facts(*p.path);
  }
  return completeInventory(std::move(out));
}

HostInventory HostInventoryCollector::collectProcessTraffic(const std::optional<std::vector<HostProcess>>& processes) {
  constexpr auto kKind = HostInventory::kProcessTraffic;
  if (!processes) return unavailableInventory(kKind, "sysctl_kern_proc_failed");
  // Listening sockets are masked out, since they carry no traffic of their own.
  auto live = nolt_platform::listSockets(nolt_platform::SocketProtocol::tcp,
                                         nolt_platform::kAllStatesMask & ~nolt_platform::kTcpListenMask, true);
  if (!live) return unavailableInventory(kKind, "nettop_failed");
  const auto owners = nolt_platform::socketOwners(roots_.procRoot);
  struct Counters {
    std::uint64_t received = 0, sent = 0;
  };
  std::map<std::uint32_t, Counters> perProcess;
  for (const auto& s : *live) {
    const auto owner = owners.find(s.inode);
    // A socket without a known owner, or lacking either counter, is left out whole, so a process
    // never gets one direction of a connection without the other.
    if (owner == owners.end() || !s.bytesAcked || !s.bytesReceived) continue;
    auto& c = perProcess[owner->second];
    c.received += *s.bytesReceived;
    // Sent means acknowledged by the peer; bytes still under way are not in the figure. The bytes
    // are added to the one owner found for the inode, so a socket shared by several processes is
    // counted once.
    c.sent += *s.bytesAcked;
  }
  // The pointers lead into the caller's vector, which must not change while the index is in use.
  std::unordered_map<std::uint32_t, const HostProcess*> index;
  for (const auto& p : *processes) index.emplace(p.processID, &p);
  HostInventory out;
  auto* section = out.mutable_process_traffic();
  for (const auto& [pid, c] : perProcess) {
    const auto it = index.find(pid);
    // A process that is in the socket list but not in the snapshot has no start time to report,
    // and a pid alone may be reused, so its traffic is dropped. The ordered map makes the output
    // run by ascending pid.
    if (it == index.end()) continue;
    auto* t = section->add_processes();
    t->set_process_id(pid);
    t->set_process_start_unix_ms(it->second->startUnixMs);
    t->set_bytes_received(c.received);
    t->set_bytes_sent(c.sent);
    if (it->second->path) *t->mutable_executable() = inspector_.facts(*it->second->path);
  }
  // Datagram sockets keep no byte counters here.
  return partialInventory(std::move(out), "udp_not_counted");
}

HostInventory HostInventoryCollector::collectNetworkConfiguration() {
  const auto state = nolt_platform::readNetworkState(roots_.fsRoot);
  if (!state) return unavailableInventory(HostInventory::kNetworkConfiguration, "scdynamicstore_unavailable");
  HostInventory out;
  auto* config = out.mutable_network_configuration();
  if (state->route) {
    // Interface names are raw bytes to the kernel, whereas a protobuf string field must hold valid
    // UTF-8.
    if (!state->route->interface.empty() && nolt_shared::is_valid_utf8(state->route->interface)) {
      config->set_primary_interface(state->route->interface);
    }
    if (state->route->gateway) {
      if (const auto router = normalizedIPAddress(*state->route->gateway)) config->set_router(*router);
    }
  }
  // Duplicates are judged after normalization, so "fe80::2%eth0" and "fe80::2%eth1" count as one.
  // The first occurrence stays, which keeps the resolver's order.
  std::vector<std::string> seen;
  for (const auto& server : state->nameservers) {
    const auto address = normalizedIPAddress(server);
    if (!address || std::find(seen.begin(), seen.end(), *address) != seen.end()) continue;
    seen.push_back(*address);
    config->add_dns_servers(*address);
  }
  config->set_proxy_auto_config_enabled(false);
  return completeInventory(std::move(out));
}

HostControlState HostInventoryCollector::kernelLockdown() const {
  const auto text = readSmall(roots_.sysRoot + "/kernel/security/lockdown");
  if (!text) return HostControlState::unknown;
  const auto mode = parseLockdown(*text);
  if (!mode) return HostControlState::unknown;
  // Any mode but "none" counts as enabled, so "integrity" and "confidentiality" are reported
  // alike. A missing file gave unknown above, not disabled.
  return *mode == "none" ? HostControlState::disabled : HostControlState::enabled;
}

// SELinux is asked first and a clear answer ends the probe: "0" there, permissive mode, gives
// disabled even if AppArmor is on. A missing file or another value moves on to AppArmor.
HostControlState HostInventoryCollector::mandatoryAccessControl() const {
  if (const auto enforce = readSmall(roots_.sysRoot + "/fs/selinux/enforce")) {
    const auto v = firstLine(*enforce);
    if (v == "1") return HostControlState::enabled;
    if (v == "0") return HostControlState::disabled;
  }
  if (const auto apparmor = readSmall(roots_.sysRoot + "/module/apparmor/parameters/enabled")) {
    const auto v = firstLine(*apparmor);
    if (v == "Y") return HostControlState::enabled;
    if (v == "N") return HostControlState::disabled;
  }
  return HostControlState::unknown;
}

// Finds the device mounted at /, then looks for an encrypted mapping at that device or directly
// below it. Disabled is returned only once the device is known to exist in the sys tree.
HostControlState HostInventoryCollector::rootEncryption() const {
  const auto mountinfo = readSmall(roots_.procRoot + "/self/mountinfo");
  if (!mountinfo) return HostControlState::unknown;
  // id parent major:minor root mountpoint …
  std::optional<std::string> device;
  for (const auto line : nolt_inspector::splitLines(*mountinfo)) {
    const auto f = nolt_inspector::splitFields(line);
    // For "22 1 253:1 / / rw" the device is field 2, "253:1", and the mount point field 4; field 3
    // is the root within the file system and is not compared. A later line for / replaces an
    // earlier one, so the last listed root mount counts.
    if (f.size() >= 5 && f[4] == "/") device = std::string(f[2]);
  }
  if (!device) return HostControlState::unknown;
  const std::string block = roots_.sysRoot + "/dev/block/" + *device;
  // Device-mapper exposes a uuid that begins with CRYPT- for mappings set up by cryptsetup. A
  // plain partition has no dm folder, so the read fails and the answer is false.
  const auto isCrypt = [](const std::string& dm) {
    const auto uuid = readSmall(dm + "/dm/uuid");
    return uuid && uuid->starts_with("CRYPT-");
  };
  if (isCrypt(block)) return HostControlState::enabled;
  // A volume group or similar on top of an encrypted device.
  if (const auto slaves = nolt_inspector::ExecutableInspector::listDirectory(block + "/slaves")) {
    // One encrypted lower device is enough, and only the first level is looked at; an encrypted
    // device two layers down is not found here.
    for (const auto& s : *slaves)
      if (isCrypt(roots_.sysRoot + "/class/block/" + s)) return HostControlState::enabled;
  }
  struct stat st {};
  // Tells an unencrypted device from one that cannot be looked up. File systems such as btrfs and
  // overlayfs report device numbers with major 0, which have no block device entry, and then the
  // answer must stay unknown.
  if (::stat(block.c_str(), &st) != 0) return HostControlState::unknown;
  return HostControlState::disabled;
}

HostInventory HostInventoryCollector::collectSecurityPosture() {
  const std::pair<nolt::v1::SecurityControlKind, HostControlState> controls[] = {
      {nolt::v1::SECURITY_CONTROL_KIND_SYSTEM_INTEGRITY_PROTECTION, kernelLockdown()},
      {nolt::v1::SECURITY_CONTROL_KIND_GATEKEEPER, mandatoryAccessControl()},
      {nolt::v1::SECURITY_CONTROL_KIND_FILEVAULT, rootEncryption()},
  };
  const auto unknown = std::count_if(std::begin(controls), std::end(controls),
                                     [](const auto& c) { return c.second == HostControlState::unknown; });
  // The 3 is the length of the array above and must change with it. With one or two unknown states
  // the three controls are still listed and the result is partial.
  if (unknown == 3) return unavailableInventory(HostInventory::kSecurityPosture, "posture_commands_failed");
  HostInventory out;
  for (const auto& [kind, state] : controls) {
    auto* c = out.mutable_security_posture()->add_controls();
    c->set_kind(kind);
    c->set_state(stateOf(state));
  }
  if (unknown > 0) return partialInventory(std::move(out), "controls_unknown");
  return completeInventory(std::move(out));
}

HostInventory HostInventoryCollector::collectDeviceManagement() {
  // No device management service exists here to ask.
  return unavailableInventory(HostInventory::kDeviceManagement, "profiles_status_failed");
}

HostInventory HostInventoryCollector::collectApplications() {
  constexpr auto kKind = HostInventory::kApplications;
  HostInventory out;
  auto* section = out.mutable_applications();
  // Returns false only when the folder cannot be listed. An entry that is unreadable, hidden or
  // without a findable program is skipped and does not spoil the rest.
  const auto addFolder = [&](const std::string& folder) -> bool {
    const auto names = nolt_inspector::ExecutableInspector::listDirectory(folder);
    if (!names) return false;
    for (const auto& name : *names) {
      if (!nolt_shared::is_valid_utf8(name)) continue;
      const auto text = nolt_inspector::readBoundedFile(folder + "/" + name, nolt_inspector::kMaxLaunchFileBytes);
      if (!text) continue;
      const auto app = parseDesktopApplication(*text, name);
      if (!app) continue;
      std::optional<std::string> program;
      // An absolute program is taken as written, without a check that it exists. One with a slash
      // further in, such as "bin/x", fits neither branch and is skipped, as there is no folder to
      // resolve it against.
      if (app->program.starts_with('/')) {
        program = app->program;
      } else if (app->program.find('/') == std::string::npos) {
        for (const char* dir : kProgramFolders) {
          const std::string candidate = std::string(dir) + "/" + app->program;
          struct stat st {};
          // Tested under the configured root but reported without it: "editor" may be found at
          // <root>/usr/bin/editor and is reported as /usr/bin/editor. stat follows links, so a
          // link to a regular file counts, and the first folder that has the name wins.
          if (::stat(under(candidate).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            program = candidate;
            break;
          }
        }
      }
      if (!program) continue;
      auto* a = section->add_applications();
      a->set_bundle_path(*program);
      a->set_bundle_id(app->desktopId);
      if (auto signature = inspector_.codeSignature(under(*program), std::nullopt)) {
        *a->mutable_signature() = std::move(*signature);
      }
    }
    return true;
  };
  // Either system folder failing gives up the whole inventory, including entries already gathered.
  if (!addFolder(under("/usr/share/applications")) || !addFolder(under("/usr/local/share/applications"))) {
    return unavailableInventory(kKind, "directory_unreadable");
  }
  const auto home = roots_.home ? roots_.home : userHome();
  bool complete = false;
  if (home) {
    const std::string folder = under(*home + "/.local/share/applications");
    switch (nolt_inspector::ExecutableInspector::directoryAccess(folder)) {
      case nolt_inspector::DirectoryAccess::readable: complete = addFolder(folder); break;
      // No folder means the user has no entries of their own, so the result can still be complete.
      // Failed access, or no known home, leaves it partial.
      case nolt_inspector::DirectoryAccess::missing: complete = true; break;
      case nolt_inspector::DirectoryAccess::failed: break;
    }
  }
  if (!complete) return partialInventory(std::move(out), "user_applications_sandboxed");
  return completeInventory(std::move(out));
}

HostInventory HostInventoryCollector::collectSystemLaunchItems() {
  std::vector<nolt_inspector::LaunchFolder> folders;
  for (auto& f : nolt_inspector::launchFolders(roots_.fsRoot, "/")) {
    // The system-wide folders this platform has: autostart entries and units.
    if (f.type != nolt_inspector::LaunchFileType::propertyList && f.kind != nolt::v1::LAUNCH_ITEM_KIND_USER_AGENT) {
      folders.push_back(std::move(f));
    }
  }
  std::size_t unreadable = 0;
  auto items = nolt_inspector::launchItems(inspector_, folders, unreadable);
  if (!items) return unavailableInventory(HostInventory::kLaunchItems, "directory_unreadable");
  HostInventory out;
  // Selects the launch item section even when no item follows, so an empty result still tells its
  // kind.
  out.mutable_launch_items();
  for (auto& item : *items) *out.mutable_launch_items()->add_items() = std::move(item);
  // Partial even when each folder was read, because the users' own folders were filtered out
  // above.
  return partialInventory(std::move(out), "user_launch_agents_sandboxed");
}

// A time-out clears the caller's flag, so later calls with the same flag return at once instead of
// waiting as long again. Other failures leave it set, and the next kind is tried. Nothing here
// sets it back to true; the caller does that by passing a fresh one.
std::optional<HostInventory> HostInventoryCollector::collectViaHelper(nolt_inspector::InventoryKind kind,
                                                                      bool& helperUsable) {
  if (!helperUsable || helper_ == nullptr) return std::nullopt;
  auto r = helper_->collectInventory(kind);
  if (r) return std::move(*r);
  if (r.error() == HelperFailure::timedOut) helperUsable = false;
  nolt_platform::log(nolt_platform::LogLevel::error, "org.nolt", "HostInventory",
                     "Inventory helper failed: " + std::string(rawValue(r.error())));
  return std::nullopt;
}

}  // namespace nolt_app
