/*
 * Assembles everything the dashboard's view model works with and adapts the application's executor
 * to the queue interface its clients expect. makeDashboardCollaborators settles the data folder
 * first, then builds the location updater, the helper owners and the core client, and after them
 * the daemon client, the alerts and the AI coordinator. Clients that need several objects live in
 * owner structs whose field order sets construction and destruction, and the view model gets a
 * pointer to one field that keeps the whole struct alive. A core that fails to open does not end
 * the assembly: its error text is handed on instead. Queue work runs on the executor and is
 * dropped once its ExecutorQueue is gone.
 */
#include "app/ui/program/dashboard_view_model_factory.h"

#include <chrono>
#include <cstdlib>
#include <future>
#include <string_view>

#include "app/ai/ai_continuous_sleep.h"
#include "app/ai/ai_coordinator.h"
#include "app/bridge/flow_conversion.h"
#include "app/bridge/nolt_core_client.h"
#include "app/clients/alerts/finding_alert_center.h"
#include "app/clients/extension/daemon_filter_services.h"
#include "app/clients/extension/real_network_flow_provider.h"
#include "app/clients/extension/system_extension_services.h"
#include "app/clients/extension/system_identity_sources.h"
#include "app/clients/host_inventory/host_inventory_collector.h"
#include "app/clients/host_inventory/host_inventory_scheduler.h"
#include "app/clients/host_inventory/inventory_helper_client.h"
#include "app/clients/location/location_database_updater.h"
#include "app/model/archive_names.h"
#include "app/ui/program/location_updater_client.h"
#include "platform/code_signing/code_signing.h"
#include "platform/ipc/connection.h"
#include "platform/keychain/keychain.h"
#include "platform/notifications/dbus_notification_center.h"
#include "platform/process/process_table.h"
#include "shared/base/uuid.h"
#include "shared/identity/peer_requirement.h"
#include "shared/queue/clock.h"
#include "shared/queue/serial_queue.h"

namespace nolt_app {

// The version is a macro fixed at build time, and an empty one is reported as nothing, so callers
// never get an empty version string.
std::optional<std::string> buildClientVersion() {
  constexpr std::string_view kVersion = NOLT_CLIENT_VERSION;
  if (kVersion.empty()) return std::nullopt;
  return std::string(kVersion);
}

// The queue's timers by our id; the executor's own id changes as a
// repeating timer is armed again.
struct ExecutorQueue::State {
  // Guards both fields below, since timers may be set or cancelled from one thread while the
  // executor fires them on another. Closures hold the State weakly, which also tells them whether
  // the queue still exists.
  std::mutex mu;
  std::unordered_map<TimerId, Executor::TimerId> timers;
  TimerId next = 1;
};

ExecutorQueue::ExecutorQueue(std::shared_ptr<Executor> executor, std::string label)
    : executor_(std::move(executor)), label_(std::move(label)), state_(std::make_shared<State>()) {}

// Timers can be taken back from the executor, but posted work cannot. That work stays queued and
// finds its weak pointer expired, because state_ goes together with the queue.
ExecutorQueue::~ExecutorQueue() {
  std::lock_guard lock(state_->mu);
  for (const auto& [id, timer] : state_->timers) executor_->cancel(timer);
  state_->timers.clear();
}

void ExecutorQueue::async(Work work) {
  // The closure carries a bare this, so the expiry check must come before any use of it. The check
  // holds for the whole run only because the queue is destroyed on the executor's thread, where
  // destruction cannot fall between the check and the work.
  executor_->post([this, alive = std::weak_ptr<State>(state_), work = std::move(work)] {
    if (alive.expired()) return;
    CurrentScope scope(this);
    work();
  });
}

// Puts the executor's timer under our id, replacing the former entry when a repeating timer is
// armed again. The callback takes the same lock, so on another thread it cannot look for the entry
// before it has been stored.
void ExecutorQueue::arm(TimerId id, std::int64_t delayMs, std::shared_ptr<Work> work, bool repeats) {
  // Called with state_->mu held.
  state_->timers[id] = executor_->after(std::chrono::milliseconds(delayMs), TimeBase::monotonic,
                                        [this, alive = std::weak_ptr<State>(state_), id, delayMs, work, repeats] {
                                          // The strong pointer keeps the mutex and the map alive
                                          // until the callback returns, even if the work destroys
                                          // the queue.
                                          const auto state = alive.lock();
                                          if (!state) return;
                                          {
                                            std::lock_guard lock(state->mu);
                                            if (!state->timers.contains(id)) return;  // cancelled meanwhile
                                            // A repeating timer is armed again before its work
                                            // runs. Work that cancels its own id therefore finds
                                            // the new executor timer and stops it; arming
                                            // afterwards would bring the timer back. The next
                                            // interval counts from this moment, not from the end
                                            // of the work.
                                            if (repeats) {
                                              arm(id, delayMs, work, true);
                                            } else {
                                              state->timers.erase(id);
                                            }
                                          }
                                          // The lock is released by now. The mutex is not
                                          // recursive, so work that calls after, every or cancel
                                          // would otherwise block on itself.
                                          CurrentScope scope(this);
                                          (*work)();
                                        });
}

ExecutorQueue::TimerId ExecutorQueue::after(std::int64_t delayMs, Work work) {
  std::lock_guard lock(state_->mu);
  const TimerId id = state_->next++;
  // A negative delay counts as 0. The work is still handed to the executor's timer and is not
  // called from here.
  arm(id, std::max<std::int64_t>(delayMs, 0), std::make_shared<Work>(std::move(work)), false);
  return id;
}

ExecutorQueue::TimerId ExecutorQueue::every(std::int64_t intervalMs, Work work) {
  std::lock_guard lock(state_->mu);
  const TimerId id = state_->next++;
  // The interval is at least 1 ms: every(0) becomes every(1), since a repeat of 0 would be due
  // again as soon as it was armed.
  arm(id, std::max<std::int64_t>(intervalMs, 1), std::make_shared<Work>(std::move(work)), true);
  return id;
}

// An unknown id, a second cancel and a one-shot timer that has already fired all end at the
// missing entry. Erasing the entry matters as much as the executor's cancel: a callback already on
// its way finds its id gone and does nothing.
void ExecutorQueue::cancel(TimerId id) {
  std::lock_guard lock(state_->mu);
  const auto it = state_->timers.find(id);
  if (it == state_->timers.end()) return;
  executor_->cancel(it->second);
  state_->timers.erase(it);
}

void ExecutorQueue::runSync(void (*fn)(void*), void* context) {
  refuseReentry();
  if (executor_->isCurrent()) std::abort();  // the executor could never run it
  // The promise lives in this frame and is captured by reference, which holds because the wait
  // below does not end before the closure has set it. The calling thread stays blocked until the
  // executor gets to the closure, so the executor has to be running on another thread.
  std::promise<void> ran;
  auto done = ran.get_future();
  executor_->post([this, fn, context, &ran] {
    CurrentScope scope(this);
    fn(context);
    ran.set_value();
  });
  done.wait();
}

namespace {

constexpr const char* kMinimumAlertLevelKey = "alerts.minimumLevel";
constexpr const char* kInventoryQueueLabel = "org.nolt.host-inventory";
constexpr const char* kLocationFolder = "GeoIP";

// The daemon client and everything it is built on; the provider goes first.
struct ExtensionClient {
  // Fields are built in the order of their declaration, whatever the order written here.
  // identities needs processes and signing, and provider needs nearly all the others, so a field
  // moved below one that uses it would be handed out unbuilt. The service name is passed as a
  // function and is asked of installation when it is needed.
  ExtensionClient(std::shared_ptr<Executor> main, const std::string& configPath, const std::string& busAddress)
      : mainQueue(std::move(main), "org.nolt.main"),
        installation(configPath.empty() ? DaemonConfigInstallation() : DaemonConfigInstallation(configPath)),
        identities(processes, signing),
        activator([this] { return installation.serviceName(); }, busAddress),
        filter(systemConnector(runtime), [this] { return installation.serviceName(); }),
        provider(RealNetworkFlowProvider::Services{mainQueue, clock, identities, networkFlowFromCapturedEvent,
                                                   activator, filter, installation, systemConnector(runtime)}) {}
  // runtime is the first field and would be destroyed last, after the objects its handlers work
  // with, hence the explicit stop before any field goes.
  ~ExtensionClient() {
    // No handler of a connection runs once the provider starts going.
    runtime.stop();
  }

  // One thread: the daemon's connections' handlers only queue work for the
  // main thread, and a second thread would be woken for each read they bring.
  nolt_platform::ipc::IpcRuntime runtime{1};
  ExecutorQueue mainQueue;
  nolt_shared::SystemClock clock;
  DaemonConfigInstallation installation;
  nolt_platform::ProcessTable processes;
  nolt_platform::CodeSigning signing;
  SystemIdentitySources identities;
  DaemonExtensionActivator activator;
  DaemonFilterManager filter;
  RealNetworkFlowProvider provider;
};

// Keeps the queue and the notification center for as long as the alerts that use them; alerts is
// declared last and so goes first. The minimum level is read from the settings whenever the
// function is called, so a changed setting needs no new client.
struct AlertClient {
  AlertClient(std::shared_ptr<Executor> main, std::shared_ptr<nolt_platform::UserDefaults> defaults,
              const std::string& busAddress)
      : mainQueue(std::move(main), "org.nolt.alerts"),
        center(busAddress),
        alerts(mainQueue, center,
               [defaults = std::move(defaults)] { return defaults->stringValue(kMinimumAlertLevelKey); }) {}
  ExecutorQueue mainQueue;
  nolt_platform::DBusNotificationCenter center;
  FindingAlertCenter alerts;
};

// The helper is the one installed beside this program; without a trusted
// install no requirement is built and every helper call fails.
HelperClientConfig helperConfig() {
  HelperClientConfig config;
  config.requirement = installedHelperRequirement();
  // The path comes from the requirement itself, so the helper that is called and the executable
  // demanded of the peer are one file.
  if (config.requirement) config.helperPath = config.requirement->executable;
  return config;
}

// The core client measures executables through a helper client of its own.
class HelperFingerprinter final : public BinaryFingerprinter {
 public:
  explicit HelperFingerprinter(std::shared_ptr<InventoryHelperClient> helper) : helper_(std::move(helper)) {}
  std::optional<nolt::macos::v1::BinaryFingerprintReply> fingerprintExecutables(const std::vector<std::string>& paths,
                                                                                bool forceRead,
                                                                                bool includeIdentity) override {
    return helper_->fingerprintExecutables(paths, forceRead, includeIdentity);
  }
  bool fingerprint(const std::string& executablePath, nolt::v1::BlockScope& scope) override {
    return helper_->fingerprint(executablePath, scope);
  }

 private:
  std::shared_ptr<InventoryHelperClient> helper_;
};

// Runs the inventory scheduler on a serial queue of its own, away from the main thread, with the
// clock, collector and helper client it needs as fields declared before it.
class InventoryClient final : public HostInventoryScheduling {
 public:
  explicit InventoryClient(std::shared_ptr<InventoryHelperClient> helper)
      : helper_(std::move(helper)),
        collector_(signing_, helper_.get()),
        scheduler_(queue_, clock_, collector_, helper_.get()) {}
  ~InventoryClient() override {
    scheduler_.stop();
    // A pass still running finishes before what it uses goes.
    queue_.sync([] {});
  }
  void start(Sink sink) override { scheduler_.start(std::move(sink)); }
  void stop() override { scheduler_.stop(); }

 private:
  nolt_shared::SerialQueue queue_{kInventoryQueueLabel};
  nolt_shared::SystemClock clock_;
  nolt_platform::CodeSigning signing_;
  // collector_ and scheduler_ get the bare pointer, so this field has to stay above them to
  // outlive both.
  std::shared_ptr<InventoryHelperClient> helper_;
  HostInventoryCollector collector_;
  HostInventoryScheduler scheduler_;
};

// The coordinator with the core and executor it must not outlive; the key
// store is opened at its first use.
struct AiClient {
  struct LazyKeychain {
    std::mutex mu;
    std::unique_ptr<nolt_platform::SecretServiceKeychain> keychain;
    // The lock makes two simultaneous first calls open one keychain between them. The reference
    // stays valid after the lock is released, because the keychain is never replaced while this
    // object lives.
    nolt_platform::Keychain& get() {
      std::lock_guard lock(mu);
      if (!keychain) keychain = std::make_unique<nolt_platform::SecretServiceKeychain>();
      return *keychain;
    }
  };
  // The device key item, through the lazily opened keychain it keeps alive.
  struct DeviceKeys final : AiDeviceKeyStoring {
    std::shared_ptr<LazyKeychain> keys;
    std::string origin;
    // The AiDeviceKeychain is built for each call, so making a DeviceKeys does not open the key
    // store; the first read or add does.
    AiDeviceResult<std::optional<AiDeviceKey>> read() override { return AiDeviceKeychain(keys->get(), origin).read(); }
    AiDeviceResult<AiDeviceKey> add(const std::string& bytes) override {
      return AiDeviceKeychain(keys->get(), origin).add(bytes);
    }
  };

  // coordinator is initialized last, when core, main and keychain already have their values, and
  // is destroyed first. The core pointer is null when the core client could not be created, while
  // main is dereferenced here and must be set. The key closures share the keychain instead of
  // pointing into this object.
  AiClient(std::shared_ptr<NoltCoreClient> coreClient, std::shared_ptr<Executor> mainExecutor)
      : core(std::move(coreClient)),
        main(std::move(mainExecutor)),
        coordinator(
            core.get(), *main, std::make_shared<AiTransport>(),
            [keys = keychain](const std::string& key, const std::string& account) {
              return AiTransport::saveKey(keys->get(), key, account);
            },
            [keys = keychain](const std::string& account) { return AiTransport::readKey(keys->get(), account); },
            buildClientVersion(), true, aiDefaultServiceOrigin(), remote(keychain, *main)) {}

  // Wall-clock time as seconds with a fraction: 1500 ms after the epoch gives 1.5.
  static double now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
  // Static because it is called while the AiClient is still being constructed; all it needs
  // arrives as arguments.
  static AiRemoteCollaborators remote(std::shared_ptr<LazyKeychain> keychain, Executor& main) {
    AiRemoteCollaborators r;
    r.clock = now;
    r.sleep = aiContinuousSleep(main);
    r.makeDefaultService = [keychain](const AiInstallationMetadata& metadata) {
      auto keys = std::make_shared<DeviceKeys>();
      keys->keys = keychain;
      keys->origin = aiDefaultServiceOrigin();
      auto authentication =
          std::make_unique<AiDeviceAuthentication>(metadata, *keys, aiDefaultServiceOrigin(), now, [] {
            // When no UUID can be made the result is an empty string, not an error.
            auto uuid = nolt_shared::Uuid::new_v4();
            return uuid ? uuid->to_string() : std::string();
          });
      // The last argument gives the transport a share in the key store, which authentication
      // received only as *keys.
      return std::make_shared<AiDefaultServiceTransport>(std::move(authentication), aiDefaultServiceOrigin(), now,
                                                         std::nullopt, keys);
    };
    return r;
  }

  std::shared_ptr<NoltCoreClient> core;
  std::shared_ptr<Executor> main;
  std::shared_ptr<LazyKeychain> keychain = std::make_shared<LazyKeychain>();
  AiCoordinator coordinator;
};

// The core's handle-free database calls, their errors as "code: message".
location::LocationDatabaseFileOperations locationFileOperations() {
  const auto text = [](const AppError& error) { return errorCode(error) + ": " + errorDetail(error); };
  location::LocationDatabaseFileOperations files;
  // Both wrappers pass the epoch through and turn only the error into text. They call static
  // functions, so the updater's file work does not depend on a core client having been opened.
  files.buildEpoch = [text](const std::string& path,
                            LocationDatabaseKind kind) -> nolt_shared::Result<std::uint64_t, std::string> {
    auto epoch = NoltCoreClient::geoipBuildEpoch(path, kind);
    if (!epoch) return nolt_shared::err(text(epoch.error()));
    return *epoch;
  };
  files.install = [text](const std::string& gzipPath, const std::string& destination,
                         LocationDatabaseKind kind) -> nolt_shared::Result<std::uint64_t, std::string> {
    auto epoch = NoltCoreClient::installGeoipGzip(gzipPath, destination, kind);
    if (!epoch) return nolt_shared::err(text(epoch.error()));
    return *epoch;
  };
  return files;
}

// The updater downloads into "Nolt/GeoIP" of the data folder; without a data
// folder there is none.
std::shared_ptr<LocationUpdating> makeLocationUpdater(const DashboardEnvironment& environment,
                                                      const std::optional<std::string>& dataLocation) {
  if (!dataLocation) return nullptr;
  const auto directory = std::filesystem::path(*dataLocation) / NoltCoreClient::kDatabaseFolder / kLocationFolder;
  // A folder named in the environment wins. Otherwise it is derived from the program's path by
  // going up two levels: "/opt/x/bin/app" gives "/opt/x/share/nolt". With neither, the updater is
  // told of no shipped pair.
  std::optional<std::string> resources;
  if (!environment.locationResources.empty()) {
    resources = environment.locationResources;
  } else if (!environment.applicationPath.empty()) {
    resources =
        (std::filesystem::path(environment.applicationPath).parent_path().parent_path() / "share" / "nolt").string();
  }
  // Without a download base the shorter constructor is used, which leaves the choice of address to
  // the updater's own default.
  auto updater =
      environment.locationDownloadBase.empty()
          ? std::make_shared<location::LocationDatabaseUpdater>(directory.string(), std::move(resources),
                                                                locationFileOperations())
          : std::make_shared<location::LocationDatabaseUpdater>(
                directory.string(), std::move(resources), locationFileOperations(), environment.locationDownloadBase);
  return std::make_shared<LocationUpdaterClient>(std::move(updater), environment.main);
}

}  // namespace

HelperOwners makeHelperOwners(const HelperClientConfig& config) {
  return {std::make_shared<HelperFingerprinter>(std::make_shared<InventoryHelperClient>(config)),
          std::make_shared<InventoryClient>(std::make_shared<InventoryHelperClient>(config))};
}

std::unique_ptr<DashboardViewModel> makeDashboardViewModel(DashboardEnvironment environment) {
  return std::make_unique<DashboardViewModel>(makeDashboardCollaborators(std::move(environment)));
}

// Takes the environment by value and moves fields out of it along the way, so a field must not be
// read after its move. The executor is copied because several clients share it.
DashboardCollaborators makeDashboardCollaborators(DashboardEnvironment environment) {
  DashboardCollaborators c;
  c.main = environment.main;
  c.defaults =
      environment.defaults ? std::move(environment.defaults) : std::make_shared<nolt_platform::QSettingsUserDefaults>();
  // The folder is worked out once and the result captured, so the location updater and the core
  // client cannot end up with different folders.
  const auto dataLocation =
      environment.dataLocation ? environment.dataLocation() : NoltCoreClient::standardDataLocation();
  // Has to come before applicationPath is moved out below, since the updater may derive its
  // resources folder from it.
  c.locationUpdater = makeLocationUpdater(environment, dataLocation);
  auto helpers = makeHelperOwners(helperConfig());
  NoltCoreClient::Environment core;
  core.main = environment.main;
  core.fingerprinter = std::move(helpers.fingerprinter);
  core.dataLocation = [dataLocation] { return dataLocation; };
  auto client = NoltCoreClient::create(std::move(core));
  // Stays null when the core fails, and the AI client is then built without a core. On success one
  // client serves as core, as geolocation service and as the AI's core.
  std::shared_ptr<NoltCoreClient> aiCore;
  if (client) {
    c.coreClient = *client;
    c.geolocationService = *client;
    aiCore = *client;
  } else {
    c.coreInitializationError = errorDescription(client.error());
  }
  auto extension =
      std::make_shared<ExtensionClient>(environment.main, environment.daemonConfigPath, environment.systemBusAddress);
  // The pointer leads to the provider but shares ownership of the whole ExtensionClient, so
  // releasing the last copy runs its destructor. The alert center and the AI coordinator below are
  // handed out in the same way.
  c.provider = std::shared_ptr<NetworkFlowProviding>(extension, &extension->provider);
  // Programs' archives are named by the package database the flows' identities come from.
  setArchiveNameLookup([weak = std::weak_ptr<ExtensionClient>(extension)](std::string_view team) {
    // The lookup holds the client weakly so that it does not prolong its life. The lock keeps the
    // client for the length of one call; once it is gone, no name is found.
    const auto owner = weak.lock();
    return owner ? owner->signing.voucherOf(team) : std::nullopt;
  });
  // Gets the same settings object as the view model, so both see one minimum level.
  auto alerts = std::make_shared<AlertClient>(environment.main, c.defaults, environment.sessionBusAddress);
  c.alertCenter = std::shared_ptr<FindingAlerting>(alerts, &alerts->alerts);
  c.hostInventory = std::move(helpers.inventory);
  auto ai = std::make_shared<AiClient>(std::move(aiCore), environment.main);
  c.ai = std::shared_ptr<AiCoordinating>(ai, &ai->coordinator);
  c.activity = std::move(environment.activity);
  c.applicationPath = std::move(environment.applicationPath);
  c.clientVersion = buildClientVersion();
  return c;
}

}  // namespace nolt_app
