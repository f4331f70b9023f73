#pragma once

// Builds the application's view model from the real collaborators: the core
// client in the user's data folder (its failure kept as the initialization
// error), the user defaults file, this computer's record, the network filter
// daemon's client, the finding alerts, the host inventory scheduler, the
// IP-location updater and the AI coordinator. Main thread only.

#include <memory>
#include <mutex>
#include <unordered_map>

#include "app/bridge/binary_fingerprinter.h"
#include "app/bridge/executor.h"
#include "app/clients/host_inventory/inventory_helper_client.h"
#include "app/viewmodel/app_activity.h"
#include "app/viewmodel/dashboard_view_model.h"
#include "app/viewmodel/host_inventory_scheduling.h"
#include "shared/queue/queue.h"

namespace nolt_app {

struct DashboardEnvironment {
  std::shared_ptr<Executor> main;
  std::shared_ptr<AppActivity> activity;
  // The running program (QCoreApplication::applicationFilePath()).
  std::string applicationPath;
  // Null: the user's data folder (XDG data home).
  std::function<std::optional<std::string>()> dataLocation;
  // Null: the user's settings file.
  std::shared_ptr<nolt_platform::UserDefaults> defaults;
  // The network filter daemon's settings file; empty: its installed place.
  std::string daemonConfigPath;
  // D-Bus addresses of the system bus (service activation) and the session
  // bus (notifications); empty: the usual ones.
  std::string systemBusAddress;
  std::string sessionBusAddress;
  // Where IP-location databases are downloaded from (scheme, host, port);
  // empty: the publisher's https service.
  std::string locationDownloadBase;
  // The folder of the shipped IP-location pair; empty: "share/nolt" beside
  // the program's "bin" folder.
  std::string locationResources;
};

std::unique_ptr<DashboardViewModel> makeDashboardViewModel(DashboardEnvironment environment);
// The collaborators the view model is built from.
DashboardCollaborators makeDashboardCollaborators(DashboardEnvironment environment);

// The two owners of inventory-helper calls, each with a client and
// connection of its own, so that the scheduler's stop or an inventory's
// time-out, which drop its connection, never cut a fingerprint call of the
// core client in flight.
struct HelperOwners {
  std::shared_ptr<BinaryFingerprinter> fingerprinter;
  std::shared_ptr<HostInventoryScheduling> inventory;
};
HelperOwners makeHelperOwners(const HelperClientConfig& config);

// The build's version, or nothing when the build has none.
std::optional<std::string> buildClientVersion();

// A serial queue whose work runs on an executor (the main thread), for the
// clients written against queues. Work still queued when it is destroyed is
// dropped; destroy it on the executor's thread.
class ExecutorQueue final : public nolt_shared::Queue {
 public:
  ExecutorQueue(std::shared_ptr<Executor> executor, std::string label);
  ~ExecutorQueue() override;

  void async(Work work) override;
  TimerId after(std::int64_t delayMs, Work work) override;
  TimerId every(std::int64_t intervalMs, Work work) override;
  void cancel(TimerId id) override;
  const std::string& label() const override { return label_; }

 protected:
  void runSync(void (*fn)(void*), void* context) override;

 private:
  struct State;
  void arm(TimerId id, std::int64_t delayMs, std::shared_ptr<Work> work, bool repeats);

  std::shared_ptr<Executor> executor_;
  std::string label_;
  std::shared_ptr<State> state_;
};

}  // namespace nolt_app
