// nolt-network-filter: the network filter daemon. Serves the application over
// its socket, keeps the enforcement policy, runs the file monitor and the
// packet filter; see daemon_config.h for the settings.
//
//   nolt-network-filter [--config FILE] [--log-stderr]

#include <signal.h>
#include <sys/stat.h>
#include <sys/capability.h>
#include <sys/prctl.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include "extension/daemon/core_adapters.h"
#include "shared/daemon_config/daemon_config.h"
#include "extension/files/endpoint_security_monitor.h"
#include "extension/flows/network_filter_core.h"
#include "extension/flows/open_flow_judge.h"
#include "extension/kernel_filter/cgroup_root.h"
#include "extension/log_texts/daemon_log_texts.h"
#include "extension/attribution/linux_flow_attribution.h"
#include "extension/netfilter/netfilter_filter_host.h"
#include "extension/server/flow_ipc_server.h"
#include "platform/fanotify/fanotify_event_service.h"
#include "platform/ipc/connection.h"
#include "platform/log/log.h"
#include "platform/process/heap_reuse.h"
#include "shared/identity/peer_requirement.h"
#include "shared/queue/serial_queue.h"

namespace {

// What the daemon needs: netfilter and sockets (NET_ADMIN, NET_RAW), fanotify
// and namespaces (SYS_ADMIN), other users' /proc (SYS_PTRACE,
// DAC_READ_SEARCH) and handing the socket to the application's user (CHOWN).
constexpr cap_value_t kKeptCapabilities[] = {CAP_NET_ADMIN,  CAP_NET_RAW,         CAP_SYS_ADMIN,
                                             CAP_SYS_PTRACE, CAP_DAC_READ_SEARCH, CAP_CHOWN};

int usage() {
  std::fprintf(stderr, "usage: nolt-network-filter [--config FILE] [--log-stderr]\n");
  return 2;
}

int fail(const std::string& why) {
  std::fprintf(stderr, "nolt-network-filter: %s\n", why.c_str());
  return 1;
}

// Keeps only the capabilities above (of those this process has) and takes
// every other one out of the bounding set, so nothing started later regains it.
nolt_shared::Result<void, std::string> keepOnlyNeededCapabilities() {
  cap_t current = cap_get_proc();
  if (!current) return nolt_shared::err(std::string("cannot read capabilities: ") + std::strerror(errno));
  cap_t wanted = cap_init();
  for (const cap_value_t cap : kKeptCapabilities) {
    cap_flag_value_t permitted = CAP_CLEAR;
    cap_get_flag(current, cap, CAP_PERMITTED, &permitted);
    if (permitted != CAP_SET) continue;
    cap_set_flag(wanted, CAP_PERMITTED, 1, &cap, CAP_SET);
    cap_set_flag(wanted, CAP_EFFECTIVE, 1, &cap, CAP_SET);
  }
  cap_free(current);
  for (cap_value_t cap = 0; cap <= CAP_LAST_CAP; ++cap) {
    bool kept = false;
    for (const cap_value_t k : kKeptCapabilities) kept = kept || k == cap;
    // Needs CAP_SETPCAP, still held here when started as root.
    if (!kept && CAP_IS_SUPPORTED(cap)) cap_drop_bound(cap);
  }
  const int set = cap_set_proc(wanted);
  const int why = errno;
  cap_free(wanted);
  if (set != 0) return nolt_shared::err(std::string("cannot drop capabilities: ") + std::strerror(why));
  return {};
}

// Where the cgroup v2 hierarchy's root is mounted as this process sees it,
// or empty: on a hybrid system /sys/fs/cgroup/unified, on a plain one
// /sys/fs/cgroup. Only a mount of the hierarchy's root counts (a mount of a
// sub-folder would leave programs outside it unjudged in the kernel, which
// is harmless, but not what the filter means).
std::string cgroupV2Root() {
  std::ifstream mounts("/proc/self/mountinfo");
  std::string line;
  // One line: id parent major:minor root mount-point options [optional...] - type source super-options
  while (std::getline(mounts, line)) {
    std::istringstream in(line);
    std::string id, parent, device, root, point, field;
    if (!(in >> id >> parent >> device >> root >> point)) continue;
    while (in >> field && field != "-") {
    }
    std::string type;
    if (!(in >> type) || type != "cgroup2" || root != "/") continue;
    // The kernel writes a space, tab, newline or backslash as an octal escape.
    if (point.empty() || point.front() != '/' || point.find('\\') != std::string::npos) continue;
    return point;
  }
  return {};
}

// The cgroup the kernel verdicts attach to, or empty with `why` set. The
// program judges only the filter's network namespace; still, a daemon
// confined to a namespace of its own (a test's) must not hook every socket of
// the machine, so there it needs a cgroup namespace of its own too.
std::string kernelCgroup(const nolt_extension::DaemonConfig& config, std::string& why) {
  if (!config.filterNetns.empty() && !nolt_extension::inOwnCgroupNamespace()) {
    why = "the filter guards the network namespace " + config.filterNetns +
          " and the daemon has no cgroup namespace of its own";
    return {};
  }
  std::string root = cgroupV2Root();
  if (root.empty()) why = "no cgroup v2 hierarchy is mounted";
  return root;
}

// The saved on/off setting: persisted first, then the rules follow it.
class SavedFilterSwitch final : public nolt_extension::FilterSwitch {
 public:
  SavedFilterSwitch(std::string stateDir, bool enabled, nolt_extension::NetfilterFilterHost& filter)
      : stateDir_(std::move(stateDir)), enabled_(enabled), filter_(filter) {}
  bool filterEnabled() override {
    std::lock_guard guard(mutex_);
    return enabled_;
  }
  bool setFilterEnabled(bool enabled) override {
    std::lock_guard guard(mutex_);
    // Saved even when unchanged: the application's choice then outlives a
    // different `filter` in the configuration.
    if (auto saved = nolt_extension::saveFilterSetting(stateDir_, enabled); !saved) {
      nolt_platform::log(nolt_platform::LogLevel::error, "org.nolt.network-filter", "Filter",
                         "Cannot save the filter setting: " + saved.error());
      return false;
    }
    if (enabled == enabled_) return true;
    if (auto applied = filter_.setRulesEnabled(enabled); !applied) {
      nolt_platform::log(nolt_platform::LogLevel::error, "org.nolt.network-filter", "Filter",
                         "Cannot change the filter rules: " + applied.error());
      (void)nolt_extension::saveFilterSetting(stateDir_, enabled_);
      return false;
    }
    enabled_ = enabled;
    return true;
  }

 private:
  std::mutex mutex_;
  const std::string stateDir_;
  bool enabled_;
  nolt_extension::NetfilterFilterHost& filter_;
};

// Reports are built only while an application is registered for them.
class ReportingEndpoint final : public nolt_extension::EnforcementEndpoint {
 public:
  ReportingEndpoint(nolt_extension::EnforcementEndpoint& inner, nolt_extension::NetfilterFilterHost& filter,
                    nolt_extension::FilterDataProvider& events)
      : inner_(inner), filter_(filter), events_(events) {
    report(false);
  }
  void setUser(std::optional<std::uint32_t> user) override {
    // On before the application hears of anything, off once it is gone.
    if (user) report(true);
    inner_.setUser(user);
    if (!user) report(false);
  }
  bool handleControl(std::string_view bytes) override { return inner_.handleControl(bytes); }
  bool applyEnforcementPolicy(std::string bytes) override {
    const bool applied = inner_.applyEnforcementPolicy(std::move(bytes));
    if (auto* judge = judge_.load(); applied && judge) judge->policyApplied();
    return applied;
  }
  // Set before the server serves, cleared once it no longer does.
  void setOpenFlowJudge(nolt_extension::OpenFlowJudge* judge) { judge_ = judge; }
  void requestReport() override { inner_.requestReport(); }

 private:
  // The events first: the driver's round that follows reporting on builds them.
  void report(bool on) {
    if (on) events_.setReporting(true);
    filter_.setReporting(on);
    if (!on) events_.setReporting(false);
  }

  nolt_extension::EnforcementEndpoint& inner_;
  nolt_extension::NetfilterFilterHost& filter_;
  nolt_extension::FilterDataProvider& events_;
  std::atomic<nolt_extension::OpenFlowJudge*> judge_{nullptr};
};

// The open flows the filter lists, names and cuts, for judging them at start.
class FilterOpenFlows final : public nolt_extension::OpenFlowSource {
 public:
  explicit FilterOpenFlows(nolt_extension::NetfilterFilterHost& filter) : filter_(filter) {}
  nolt_extension::OpenFlowListing list(std::size_t limit) override { return filter_.listOpenFlows(limit); }
  nolt_platform::SocketFlowRef describe(const nolt_extension::OpenFlow& flow) override {
    return filter_.describeOpen(flow);
  }
  void cut(std::span<const nolt_extension::FlowKey> keys) override { filter_.cutOpenFlows(keys); }

 private:
  nolt_extension::NetfilterFilterHost& filter_;
};

}  // namespace

int main(int argc, char** argv) {
  nolt_platform::keepFreedHeapForReuse();
  std::string configPath = nolt_extension::kDefaultConfigPath;
  bool logStderr = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--config") == 0 && i + 1 < argc) {
      configPath = argv[++i];
    } else if (std::strcmp(argv[i], "--log-stderr") == 0) {
      logStderr = true;
    } else {
      return usage();
    }
  }
  if (logStderr) nolt_platform::logToStandardError();
  auto config = nolt_extension::loadDaemonConfig(configPath);
  if (!config) return fail(config.error());
  if (auto caps = keepOnlyNeededCapabilities(); !caps) return fail(caps.error());
  if (auto state = nolt_extension::prepareStateDir(config->stateDir); !state) return fail(state.error());
  auto lock = nolt_extension::StateLock::acquire(config->stateDir);
  if (!lock) return fail(lock.error());
  const bool filterOn = nolt_extension::loadFilterSetting(config->stateDir).value_or(config->filter);

  // Signals are taken by sigwait below; a peer hanging up must not end us.
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  int exitCode = 0;
  {
    nolt_platform::ipc::IpcRuntime runtime;
    nolt_shared::SerialQueue fileQueue("org.nolt.file-session");
    nolt_extension::ServerPublisher publisher;
    nolt_extension::NetworkFilterCore core({config->packageDb, config->stateDir}, publisher, publisher);
    nolt_extension::StoreAncestry ancestry(core.ancestry());
    nolt_platform::FanotifyEventService fileEvents;
    nolt_extension::EndpointSecurityMonitor monitor(fileEvents, ancestry);
    nolt_extension::StoreEndpoint enforcement(core.store());
    nolt_extension::NetfilterHostConfig filterConfig;
    filterConfig.queue = config->queue;
    filterConfig.netns_path = config->filterNetns;
    filterConfig.rules_enabled = filterOn;
    std::string noKernel;
    filterConfig.kernel_cgroup = kernelCgroup(*config, noKernel);
    if (filterConfig.kernel_cgroup.empty()) {
      nolt_platform::log(nolt_platform::LogLevel::notice, "org.nolt.network-filter", "Filter",
                         nolt_extension::kKernelVerdictsOff + noKernel);
    }
    // A daemon confined to a namespace has no business with the machine's
    // pins; any other takes them over, or removes them where it has no
    // kernel verdicts of its own.
    if (config->filterNetns.empty() || nolt_extension::inOwnCgroupNamespace())
      filterConfig.kernel_pins_version = NOLT_DAEMON_VERSION;
    nolt_extension::NetfilterFilterHost filter(filterConfig,
                                               std::make_unique<nolt_extension::LinuxFlowAttribution>("/proc"));
    SavedFilterSwitch filterSwitch(config->stateDir, filterOn, filter);
    ReportingEndpoint reporting(enforcement, filter, *core.provider());
    FilterOpenFlows openFlows(filter);
    std::optional<nolt_extension::OpenFlowJudge> judge;
    auto server = nolt_extension::FlowIPCServer::create({runtime, reporting, monitor, fileQueue, &filterSwitch});
    publisher.attach(server);
    if (auto started = filter.start(*core.provider()); !started) {
      exitCode = fail("cannot start the packet filter: " + started.error());
    } else {
      // Beside the start: a block written while no daemon ran holds for the
      // flows already open too (none is judged while the filter is off).
      if (filterOn) {
        judge.emplace(openFlows, core.store(), core.resolver());
        reporting.setOpenFlowJudge(&*judge);
      }
      server->start({config->socketPath, nolt_shared::peerCodeSigningRequirement(nolt_shared::kAppIdentifier),
                     config->socketUser.value_or(0)});
      int signal = 0;
      sigwait(&stopSignals, &signal);
    }
    // No call may be running when the server and what it uses go; held flows
    // get their verdicts and the rules go before the core does.
    runtime.stop();
    // Done, or told to stop, before the filter stops.
    reporting.setOpenFlowJudge(nullptr);
    judge.reset();
    filter.stop();
    fileQueue.sync([] {});
    monitor.stop();
    server.reset();
  }
  return exitCode;
}
