// The process trait rules: APP-MASQ-001, APP-QUAR-001, APP-ENT-001,
// PROC-TREE-001 and PROC-SETUID-001. They judge the current processes
// inventory alone, one process at a time.

#include <algorithm>
#include <array>
#include <string>

#include "core/risk/host_evidence.h"
#include "core/risk/host_helpers.h"
#include "core/risk/host_rules.h"
#include "core/risk/host_position_index.h"
#include "core/risk/rule_factories.h"

namespace nolt_risk::host {
namespace {

using nolt_schema::domain::EvidenceQuality;
using nolt_schema::domain::FindingEvidence;
using nolt_schema::domain::Severity;
using nolt_schema::host::ExecutableFacts;
using nolt_schema::host::ProcessRecord;
using nolt_schema::host::SigningStatus;
using Processes = std::vector<ProcessRecord>;

struct ExecutablePath {
  // Called only for processes with executable facts.
  std::string_view operator()(const ProcessRecord& process) const { return process.executable->path; }
};
struct ProcessId {
  std::uint32_t operator()(const ProcessRecord& process) const { return process.process_id; }
};
// Per-call sets of executable paths and the process-id index.
using PathSet = PositionIndex<ProcessRecord, ExecutablePath>;
using ProcessIndex = PositionIndex<ProcessRecord, ProcessId>;

constexpr std::string_view kAppleIdentityPrefix = "com.apple.";

constexpr std::array<std::string_view, 19> kAppleProcessNames = {
    "mds",           "Dock",           "Finder",         "trustd",          "launchd",
    "mdworker",      "cfprefsd",       "XProtect",       "securityd",       "mds_stores",
    "syspolicyd",    "coreaudiod",     "kernel_task",    "loginwindow",     "WindowServer",
    "mDNSResponder", "SystemUIServer", "opendirectoryd", "softwareupdated",
};

// Linux daemons and session programs, each with the folders its packaged
// program lies in, in the merged-/usr form (the unmerged form without "/usr"
// counts too). A name is what a process calls itself, so only these folders
// make a process of that name the system's own.
struct SystemProgram {
  std::string_view name;
  std::array<std::string_view, 2> folders;
};
constexpr SystemProgram kLinuxSystemPrograms[] = {
    {"systemd", {"/usr/lib/systemd/"}},
    {"systemd-journald", {"/usr/lib/systemd/"}},
    {"systemd-logind", {"/usr/lib/systemd/"}},
    {"systemd-udevd", {"/usr/lib/systemd/", "/usr/bin/"}},
    {"systemd-resolved", {"/usr/lib/systemd/"}},
    {"systemd-timesyncd", {"/usr/lib/systemd/"}},
    {"systemd-networkd", {"/usr/lib/systemd/"}},
    {"init", {"/usr/lib/systemd/", "/usr/sbin/"}},
    {"sshd", {"/usr/sbin/"}},
    {"dbus-daemon", {"/usr/bin/"}},
    {"dbus-broker", {"/usr/bin/"}},
    {"cron", {"/usr/sbin/"}},
    {"crond", {"/usr/sbin/"}},
    {"rsyslogd", {"/usr/sbin/"}},
    {"Xorg", {"/usr/lib/xorg/", "/usr/bin/"}},
    {"Xwayland", {"/usr/bin/"}},
    {"polkitd", {"/usr/lib/polkit-1/", "/usr/libexec/"}},
    {"NetworkManager", {"/usr/sbin/"}},
    {"ModemManager", {"/usr/sbin/"}},
    {"wpa_supplicant", {"/usr/sbin/"}},
    {"udisksd", {"/usr/libexec/udisks2/"}},
    {"upowerd", {"/usr/libexec/"}},
    {"accounts-daemon", {"/usr/libexec/"}},
    {"avahi-daemon", {"/usr/sbin/"}},
    {"bluetoothd", {"/usr/libexec/bluetooth/"}},
    {"cupsd", {"/usr/sbin/"}},
    {"gdm", {"/usr/sbin/"}},
    {"gdm3", {"/usr/sbin/"}},
    {"lightdm", {"/usr/sbin/"}},
    {"sddm", {"/usr/bin/"}},
    {"gnome-shell", {"/usr/bin/"}},
    {"pulseaudio", {"/usr/bin/"}},
    {"pipewire", {"/usr/bin/"}},
    {"wireplumber", {"/usr/bin/"}},
    {"agetty", {"/usr/sbin/"}},
    {"login", {"/usr/bin/"}},
};
// Linux keeps at most this many bytes of a process's name.
constexpr std::size_t kLinuxNameBytes = 15;

constexpr std::array<std::string_view, 3> kRiskyEntitlements = {
    "com.apple.security.cs.disable-library-validation",
    "com.apple.security.cs.allow-dyld-environment-variables",
    "com.apple.security.cs.allow-unsigned-executable-memory",
};

// The macOS names, then the Linux ones: a child is named by the image the
// kernel runs, so "nc" is "nc.openbsd" or "nc.traditional" there.
constexpr std::string_view kScriptChildNames[] = {
    "sh",     "nc",      "zsh",  "ksh",     "csh",    "bash",       "dash",           "tcsh",
    "perl",   "ruby",    "curl", "wget",    "python", "python3",    "osascript",      "fish",
    "mksh",   "node",    "pwsh", "busybox", "ncat",   "nc.openbsd", "nc.traditional", "socat",
    "nodejs", "bsd-csh",
};
// Debian's interpreters are files named with their version ("python3.11",
// "perl5.36.0", "ruby3.1", "ksh93") that the plain names link to, so the
// kernel names the child by the versioned file. Only the packaged ones in
// the system's program folders count: elsewhere such a name is anybody's.
constexpr std::string_view kInterpreterFolders[] = {"/usr/bin/", "/bin/"};

// clang-format off
constexpr std::array<std::string_view, 17> kDocumentParentApplications = {
    "com.microsoft.Word",        "com.microsoft.Excel",     "com.microsoft.Powerpoint",
    "com.microsoft.Outlook",     "com.microsoft.onenote.mac", "com.microsoft.teams2",
    "com.tinyspeck.slackmacgap", "us.zoom.xos",             "com.apple.mail",
    "com.apple.iWork.Pages",     "com.apple.iWork.Numbers", "com.apple.iWork.Keynote",
    "com.apple.Preview",         "com.adobe.Reader",        "com.adobe.Acrobat.Pro",
    "com.tencent.xinWeChat",     "com.tencent.qq",
};
// clang-format on

// Their Linux counterparts: office, document viewer, mail and chat programs
// packaged in Debian, by the executable the kernel names. A Linux process has
// no bundle identifier, and a name proves nothing, so the path decides.
constexpr std::string_view kLinuxDocumentPrograms[] = {
    "/usr/lib/libreoffice/program/soffice.bin",
    "/usr/bin/abiword",
    "/usr/bin/evince",
    "/usr/bin/okular",
    "/usr/bin/atril",
    "/usr/bin/xreader",
    "/usr/bin/mupdf-x11",
    "/usr/bin/mupdf-gl",
    "/usr/bin/zathura",
    "/usr/bin/qpdfview",
    "/usr/lib/thunderbird/thunderbird",
    "/usr/bin/evolution",
    "/usr/bin/claws-mail",
    "/usr/bin/geary",
    "/usr/bin/kmail",
    "/usr/bin/pidgin",
    "/usr/bin/telegram-desktop",
};

constexpr float kMasqueradeConfidence = 0.8f;
constexpr float kQuarantineConfidence = 0.7f;
constexpr float kEntitlementConfidence = 0.5f;
constexpr float kScriptChildConfidence = 0.5f;
constexpr float kSetUserIdConfidence = 0.75f;

template <typename List>
bool listed(const List& list, std::string_view text) {
  return std::find(std::begin(list), std::end(list), text) != std::end(list);
}

// True when a process of this name runs a program that is not where the
// Linux system program of that name lies.
bool poses_as_linux_program(std::string_view name, std::string_view path) {
  for (const SystemProgram& program : kLinuxSystemPrograms) {
    const bool same_name = name == program.name || (name.size() == kLinuxNameBytes && program.name.starts_with(name));
    if (!same_name) continue;
    for (std::string_view folder : program.folders) {
      if (folder.empty()) continue;
      if (path.starts_with(folder)) return false;
      // /sbin/sshd on a system whose /usr is not merged.
      if (folder.starts_with("/usr/") && path.starts_with(folder.substr(4))) return false;
    }
    return true;
  }
  return false;
}

// Runs `test` on the first process of each executable path, in inventory
// order, and collects what it reports.
template <typename Test>
std::vector<HostDetection> first_process_per_path(const HostRuleContext& context, Test test) {
  std::vector<HostDetection> detections;
  const auto* processes = section_of<Processes>(context.inventory);
  if (processes == nullptr) return detections;
  PathSet seen;
  seen.reserve(processes->size());
  for (std::size_t i = 0; i < processes->size(); ++i) {
    const ProcessRecord& process = (*processes)[i];
    if (!process.executable || !seen.add(*processes, i)) continue;
    if (auto detection = test(process, *process.executable)) detections.push_back(std::move(*detection));
  }
  return detections;
}

bool has_weak_signature(const ExecutableFacts& executable) {
  return executable.signature && is_weak_signature(*executable.signature);
}

const std::string* apple_identity(const std::optional<std::string>& text) {
  return text && text->starts_with(kAppleIdentityPrefix) ? &*text : nullptr;
}

// Returns the first evidence item of a masquerade, or none.
std::optional<FindingEvidence> masquerade(const ProcessRecord& process, const ExecutableFacts& executable) {
  if (executable.signature) {
    const auto& signature = *executable.signature;
    if (signature.is_platform_binary) return std::nullopt;
    const std::string* claimed = apple_identity(process.bundle_id);
    if (claimed == nullptr) claimed = apple_identity(signature.signing_identifier);
    const bool unproven = signature.status == SigningStatus::unsigned_ || signature.status == SigningStatus::invalid ||
                          (signature.status == SigningStatus::trusted && !signature.team_identifier);
    if (claimed != nullptr && unproven) return host_evidence("process.claimed_identity", *claimed);
  }
  if ((listed(kAppleProcessNames, process.name) && !in_system_location(executable.path)) ||
      poses_as_linux_program(process.name, executable.path)) {
    return host_evidence("process.name", process.name);
  }
  return std::nullopt;
}

// The name PROC-TREE-001 judges a child by: its executable's file name, else
// its process name.
std::string_view child_name(const ProcessRecord& process) {
  if (!process.executable) return process.name;
  const std::string_view path = process.executable->path;
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// True when `name` is a listed name followed by a version: digits and
// single dots, ending in a digit.
bool versioned_script_child_name(std::string_view name) {
  for (std::string_view listed_name : kScriptChildNames) {
    if (!name.starts_with(listed_name) || name.size() == listed_name.size()) continue;
    const std::string_view version = name.substr(listed_name.size());
    const bool digits_and_dots =
        std::all_of(version.begin(), version.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
    if (digits_and_dots && version.back() != '.' && version.find("..") == std::string_view::npos) return true;
  }
  return false;
}

bool is_script_child(const ProcessRecord& child) {
  const std::string_view name = child_name(child);
  if (listed(kScriptChildNames, name)) return true;
  if (!child.executable || !versioned_script_child_name(name)) return false;
  const std::string_view path = child.executable->path;
  return std::any_of(std::begin(kInterpreterFolders), std::end(kInterpreterFolders), [&](std::string_view folder) {
    return path.size() == folder.size() + name.size() && path.starts_with(folder);
  });
}

// The parent's document application: its bundle identifier when listed;
// for a parent without one, its executable path when that is a Linux
// document program; else null.
const std::string* document_application(const ProcessRecord& parent) {
  if (parent.bundle_id) return listed(kDocumentParentApplications, *parent.bundle_id) ? &*parent.bundle_id : nullptr;
  if (parent.executable && listed(kLinuxDocumentPrograms, parent.executable->path)) return &parent.executable->path;
  return nullptr;
}

bool set_user_id_qualifies(const ProcessRecord& process, const ExecutableFacts& executable) {
  const bool set_user_id = executable.set_user_id.value_or(false);
  if (process.effective_user_id == process.real_user_id) {
    return set_user_id && in_user_writable_location(executable.path);
  }
  if (set_user_id) return !in_system_location(executable.path) || in_user_writable_location(executable.path);
  return !in_system_location(executable.path);
}

FindingEvidence set_user_id_evidence(const ExecutableFacts& executable) {
  if (!executable.set_user_id) {
    return host_evidence("process.executable_set_user_id", "unknown", EvidenceQuality::unavailable);
  }
  return host_evidence("process.executable_set_user_id", flag_text(*executable.set_user_id));
}

}  // namespace

std::vector<HostDetection> AppleMasqueradeRule::evaluate(const HostRuleContext& context) const {
  return first_process_per_path(
      context, [](const ProcessRecord& process, const ExecutableFacts& executable) -> std::optional<HostDetection> {
        auto first = masquerade(process, executable);
        if (!first) return std::nullopt;
        return HostDetection{
            executable.path,
            {std::move(*first), process_path_evidence(executable), process_signature_evidence(executable)},
            kMasqueradeConfidence,
            Severity::high};
      });
}

std::vector<HostDetection> QuarantineRemovedRule::evaluate(const HostRuleContext& context) const {
  return first_process_per_path(
      context, [](const ProcessRecord&, const ExecutableFacts& executable) -> std::optional<HostDetection> {
        if (!executable.signature || executable.quarantined != false || !has_weak_signature(executable) ||
            !in_user_writable_location(executable.path)) {
          return std::nullopt;
        }
        return HostDetection{
            executable.path,
            {process_path_evidence(executable), host_evidence("process.executable_quarantined", "false"),
             process_signature_evidence(executable)},
            kQuarantineConfidence,
            Severity::high};
      });
}

bool QuarantineRemovedRule::has_facts(const nolt_schema::host::HostInventory& inventory) const {
  const auto* processes = section_of<Processes>(inventory);
  return processes != nullptr && std::any_of(processes->begin(), processes->end(), [](const ProcessRecord& process) {
           return process.executable && process.executable->quarantined.has_value();
         });
}

bool RiskyEntitlementRule::has_facts(const nolt_schema::host::HostInventory& inventory) const {
  const auto* processes = section_of<Processes>(inventory);
  return processes != nullptr && std::any_of(processes->begin(), processes->end(), [](const ProcessRecord& process) {
           return process.executable && process.executable->signature &&
                  !process.executable->signature->entitlement_keys.empty();
         });
}

std::vector<HostDetection> RiskyEntitlementRule::evaluate(const HostRuleContext& context) const {
  return first_process_per_path(
      context, [](const ProcessRecord&, const ExecutableFacts& executable) -> std::optional<HostDetection> {
        if (!has_weak_signature(executable)) return std::nullopt;
        std::string found;
        for (const std::string& key : executable.signature->entitlement_keys) {
          if (!listed(kRiskyEntitlements, key)) continue;
          if (!found.empty()) found += ',';
          found += key;
        }
        if (found.empty()) return std::nullopt;
        return HostDetection{
            executable.path,
            {process_path_evidence(executable), host_evidence("process.risky_entitlements", std::move(found)),
             process_signature_evidence(executable)},
            kEntitlementConfidence,
            Severity::medium};
      });
}

std::vector<HostDetection> ScriptChildRule::evaluate(const HostRuleContext& context) const {
  std::vector<HostDetection> detections;
  const auto* processes = section_of<Processes>(context.inventory);
  if (processes == nullptr) return detections;
  ProcessIndex by_id;
  by_id.reserve(processes->size());
  // Indexed from the end, so that the later record of a process id is kept.
  for (std::size_t i = processes->size(); i-- > 0;) by_id.add(*processes, i);
  for (const ProcessRecord& child : *processes) {
    if (!is_script_child(child) || !child.parent_process_id) continue;
    const auto found = by_id.find(*processes, *child.parent_process_id);
    if (!found) continue;
    const ProcessRecord& parent = (*processes)[*found];
    if (parent.start_unix_ms > child.start_unix_ms) continue;
    const std::string* parent_application = document_application(parent);
    if (parent_application == nullptr) continue;
    HostDetection detection{
        std::to_string(child.process_id) + ":" + std::to_string(child.start_unix_ms),
        {host_evidence("process.parent_bundle_id", *parent_application), host_evidence("process.name", child.name)},
        kScriptChildConfidence,
        Severity::medium};
    if (child.executable) detection.evidence.push_back(process_path_evidence(*child.executable));
    detections.push_back(std::move(detection));
  }
  return detections;
}

std::vector<HostDetection> SetUserIdRule::evaluate(const HostRuleContext& context) const {
  std::vector<HostDetection> detections;
  const auto* processes = section_of<Processes>(context.inventory);
  if (processes == nullptr) return detections;
  PathSet reported;
  for (std::size_t i = 0; i < processes->size(); ++i) {
    const ProcessRecord& process = (*processes)[i];
    if (!process.executable) continue;
    const ExecutableFacts& executable = *process.executable;
    if (signed_by_trusted_team(executable.signature, context.trusted_teams)) continue;
    if (!set_user_id_qualifies(process, executable) || !reported.add(*processes, i)) continue;
    detections.push_back(
        HostDetection{executable.path,
                      {process_path_evidence(executable),
                       host_evidence("process.effective_user_id", std::to_string(process.effective_user_id)),
                       host_evidence("process.real_user_id", std::to_string(process.real_user_id)),
                       set_user_id_evidence(executable), process_signature_evidence(executable)},
                      kSetUserIdConfidence,
                      Severity::high});
  }
  return detections;
}

}  // namespace nolt_risk::host

namespace nolt_risk::rules {
MadeRule make_apple_masquerade_rule(Catalog) { return std::make_unique<host::AppleMasqueradeRule>(); }
MadeRule make_quarantine_removed_rule(Catalog) { return std::make_unique<host::QuarantineRemovedRule>(); }
MadeRule make_risky_entitlement_rule(Catalog) { return std::make_unique<host::RiskyEntitlementRule>(); }
MadeRule make_script_child_rule(Catalog) { return std::make_unique<host::ScriptChildRule>(); }
MadeRule make_set_user_id_rule(Catalog) { return std::make_unique<host::SetUserIdRule>(); }
}  // namespace nolt_risk::rules
