// Offline IP location: opening the databases, looking up each public remote
// address once, the automatic update loop and updates on demand.

#include <algorithm>

#include "app/model/ui_language.h"
#include "app/viewmodel/dashboard_view_model.h"
#include "platform/log/log.h"

namespace nolt_app {

// One lookup worker: the generation it started in and its batch under way.
struct DashboardViewModel::GeolocationWorker {
  // Copy of geolocationGeneration_ from when the worker was made. Once the two differ, the
  // worker's results are dropped instead of landing in the flows.
  nolt_shared::Uuid generation;
  // Set by resetGeolocationWork, which does not interrupt the lookup under way. The worker reads
  // it at a failed lookup, at the end of a batch and before a new one, so successful lookups run
  // on until the batch ends.
  bool cancelled = false;
  // Addresses taken off pendingIPAddresses_. They remain in requestedIPAddresses_ meanwhile, and a
  // reset reads this list to release them.
  std::vector<std::string> batch;
  std::size_t next = 0;
  // Locations found so far, held back until the batch ends so that flows_ is replaced once per
  // batch and not once per address.
  std::unordered_map<std::string, IPGeolocation> results;
};

namespace {

// Logs only the error's code; a fixed marker stands where the description would go.
void logLocationFailure(std::string_view what, const AppError& error) {
  nolt_platform::log(nolt_platform::LogLevel::error, "org.nolt", "Dashboard",
                     std::string(what) + ": " + errorCode(error) + " <private>");
}

}  // namespace

// Asks the updater for the current pair, has the core open it, and starts the automatic loop only
// after that has succeeded or failed. The order matters: updateLocationDatabasesNow returns at
// once while the state is opening, so a loop started earlier could lose its first check and wait a
// whole loop interval for the next.
void DashboardViewModel::openLocationDatabases() {
  if (!coreClient_ || !locationUpdater_) {
    assign(locationDatabase_, LocationDatabaseState::of(LocationDatabaseState::Kind::missing),
           &DashboardViewModel::locationDatabaseChanged);
    return;
  }
  post([](DashboardViewModel& vm) {
    vm.locationUpdater_->currentFiles(vm.guarded<std::optional<LocationDatabasePair>>(
        [](DashboardViewModel& vm, std::optional<LocationDatabasePair> pair) {
          // Having no pair is a normal outcome. The state leaves opening before the loop is
          // scheduled, so the first check can run and install a pair.
          if (!pair) {
            vm.assign(vm.locationDatabase_, LocationDatabaseState::of(LocationDatabaseState::Kind::missing),
                      &DashboardViewModel::locationDatabaseChanged);
            nolt_platform::log(nolt_platform::LogLevel::notice, "org.nolt", "Dashboard",
                               "No offline IP location databases are bundled or downloaded.");
            vm.scheduleAutomaticLocationUpdates();
            return;
          }
          vm.coreClient_->openGeoip(
              pair->files, vm.guarded<AppResult<void>>([pair = *pair](DashboardViewModel& vm, AppResult<void> r) {
                // The completion takes no view model argument, so it tracks the object itself and
                // does nothing once that is destroyed.
                QPointer<DashboardViewModel> self(&vm);
                vm.applyLocationDatabases(std::move(r), pair, false, [self] {
                  if (self) self->scheduleAutomaticLocationUpdates();
                });
              }));
        }));
  });
}

// Common end of the opening at start and the one after an update. On failure, afterUpdate picks
// who reports it: a failed update changes only locationUpdate_ and leaves locationDatabase_ as it
// was, while a failed first opening marks the database itself failed. The completion may be empty
// and runs on both paths.
void DashboardViewModel::applyLocationDatabases(AppResult<void> result, LocationDatabasePair pair, bool afterUpdate,
                                                std::function<void()> completion) {
  if (!result) {
    logLocationFailure("Opening the offline IP location databases failed", result.error());
    const std::string description = errorDescription(result.error());
    if (afterUpdate) {
      assign(locationUpdate_, LocationUpdateStatus::failed(description), &DashboardViewModel::locationUpdateChanged);
    } else {
      assign(locationDatabase_, LocationDatabaseState::failed(description),
             &DashboardViewModel::locationDatabaseChanged);
    }
    if (completion) completion();
    return;
  }
  // Must come before the flows are queued below, as queueGeolocation ignores them in any other
  // state.
  assign(locationDatabase_, LocationDatabaseState::of(LocationDatabaseState::Kind::available),
         &DashboardViewModel::locationDatabaseChanged);
  assign(locationData_, pair, &DashboardViewModel::locationDataChanged);
  if (afterUpdate) {
    assign(locationUpdate_, LocationUpdateStatus::updated(pair.month), &DashboardViewModel::locationUpdateChanged);
    // Answers from the previous pair no longer count. The reset keeps a batch under way from
    // landing, and clearing the requested set lets addresses that were already answered be queued
    // again.
    resetGeolocationWork();
    requestedIPAddresses_.clear();
    geolocationsByIPAddress_.clear();
    FlowList stripped = flows_;
    // Clears geolocation, the field queueGeolocation tests; with it still set, the flow would be
    // skipped below. Flows without one are not edited.
    for (SharedFlow& flow : stripped.handles()) {
      if (flow->destination.geolocation) flow.edit().destination.geolocation.reset();
    }
    locatedFlows_.clear();
    assign(flows_, std::move(stripped), &DashboardViewModel::flowsChanged);
  }
  for (const auto& flow : flows_) queueGeolocation(flow);
  // Reached only after the pair has opened, so a pair that fails to open never causes other files
  // to be deleted.
  post([pair](DashboardViewModel& vm) {
    if (vm.locationUpdater_) vm.locationUpdater_->removeStaleFiles(pair);
  });
  if (completion) completion();
}

// Queues the flow's remote address unless it is already located, not public or already requested.
// An address stays in requestedIPAddresses_ after its lookup, even one that failed or found
// nothing, so ten flows to one address cost one lookup until an update clears the set.
void DashboardViewModel::queueGeolocation(const NetworkFlow& flow) {
  if (locationDatabase_.kind != LocationDatabaseState::Kind::available) return;
  const Destination& destination = flow.destination;
  if (destination.geolocation) return;
  if (!isPublicAddress(destination.ipAddress)) return;
  // A flow without a context is judged by its address alone.
  if (flow.destinationContext &&
      flow.destinationContext->addressScope != DestinationContext::AddressScope::publicAddress) {
    return;
  }
  if (!requestedIPAddresses_.insert(destination.ipAddress).second) return;
  pendingIPAddresses_.push_back(destination.ipAddress);
  startGeolocationWorker();
}

// Abandons queued and running lookups. Addresses whose batch has already landed stay marked as
// requested.
void DashboardViewModel::resetGeolocationWork() {
  geolocationGeneration_ = newGeneration();
  if (geolocationWorker_) {
    geolocationWorker_->cancelled = true;
    // The batch under way is dropped when it ends; its addresses are released
    // now so that they are looked up again later.
    for (const auto& address : geolocationWorker_->batch) requestedIPAddresses_.erase(address);
    geolocationWorker_.reset();
  }
  // An address dropped from the queue but left marked would be refused by queueGeolocation from
  // then on.
  for (const auto& address : pendingIPAddresses_) requestedIPAddresses_.erase(address);
  pendingIPAddresses_.clear();
}

// Keeps at most one current worker. The batch is taken in a posted step, so addresses queued
// before that step runs join it.
void DashboardViewModel::startGeolocationWorker() {
  if (geolocationWorker_) return;
  auto worker = std::make_shared<GeolocationWorker>();
  worker->generation = geolocationGeneration_;
  geolocationWorker_ = worker;
  post([worker](DashboardViewModel& vm) { vm.runGeolocationBatch(worker); });
}

// Moves up to kGeolocationBatchSize addresses from the front of the queue into the worker; a
// shorter queue is taken whole. An empty queue ends the worker, and the next queued address starts
// a new one.
void DashboardViewModel::runGeolocationBatch(std::shared_ptr<GeolocationWorker> worker) {
  worker->batch.clear();
  worker->results.clear();
  worker->next = 0;
  if (!geolocationService_ || worker->cancelled || pendingIPAddresses_.empty()) {
    finishGeolocationWorker(worker);
    return;
  }
  const std::size_t take = std::min(kGeolocationBatchSize, pendingIPAddresses_.size());
  worker->batch.assign(pendingIPAddresses_.begin(), pendingIPAddresses_.begin() + static_cast<std::ptrdiff_t>(take));
  pendingIPAddresses_.erase(pendingIPAddresses_.begin(),
                            pendingIPAddresses_.begin() + static_cast<std::ptrdiff_t>(take));
  lookupNext(std::move(worker));
}

// Looks up one address at a time, each answer starting the next. For a batch of three, next goes
// through 0, 1 and 2, and at 3 the batch is finished.
void DashboardViewModel::lookupNext(std::shared_ptr<GeolocationWorker> worker) {
  if (worker->next == worker->batch.size()) {
    finishGeolocationBatch(std::move(worker));
    return;
  }
  const std::string address = worker->batch[worker->next];
  geolocationService_->lookup(
      address, guarded<AppResult<std::optional<IPGeolocation>>>(
                   [worker, address](DashboardViewModel& vm, AppResult<std::optional<IPGeolocation>> answer) {
                     // A failure is logged and the batch goes on with the next address. In a
                     // cancelled worker it ends the work without a log entry.
                     if (!answer) {
                       if (worker->cancelled) {
                         vm.finishGeolocationWorker(worker);
                         return;
                       }
                       logLocationFailure("Offline IP location lookup failed", answer.error());
                     } else if (*answer) {
                       worker->results.insert_or_assign(address, std::move(**answer));
                     }
                     ++worker->next;
                     vm.lookupNext(worker);
                   }));
}

void DashboardViewModel::finishGeolocationBatch(std::shared_ptr<GeolocationWorker> worker) {
  // A reset may have come during the lookups; these results then belong to abandoned work.
  if (worker->cancelled || worker->generation != geolocationGeneration_) {
    finishGeolocationWorker(worker);
    return;
  }
  if (!worker->results.empty()) {
    for (auto& [address, location] : worker->results) geolocationsByIPAddress_.insert_or_assign(address, location);
    // Every flow to a found address is filled in, including flows that arrived while the batch
    // ran. The copy is landed with a single assign.
    FlowList located = flows_;
    for (SharedFlow& flow : located.handles()) {
      auto it = worker->results.find(flow->destination.ipAddress);
      if (it == worker->results.end()) continue;
      Destination& destination = flow.edit().destination;
      destination.countryCode = it->second.countryCode;
      destination.autonomousSystemNumber = it->second.autonomousSystemNumber;
      destination.geolocation = it->second;
    }
    assign(flows_, std::move(located), &DashboardViewModel::flowsChanged);
  }
  // These addresses are done. If they stayed in the batch, a reset before the posted step would
  // release them as if unanswered.
  worker->batch.clear();
  post([worker](DashboardViewModel& vm) { vm.runGeolocationBatch(worker); });
}

void DashboardViewModel::finishGeolocationWorker(const std::shared_ptr<GeolocationWorker>& worker) {
  worker->batch.clear();
  // After a reset the slot may already hold a successor, which an older worker must not clear.
  if (worker->generation == geolocationGeneration_ && geolocationWorker_ == worker) geolocationWorker_.reset();
}

// A set automaticLocationUpdates_ means a loop exists, so calls from the end of opening and from
// the setting cannot start two.
void DashboardViewModel::scheduleAutomaticLocationUpdates() {
  if (!locationAutoUpdate_ || automaticLocationUpdates_ || !locationUpdater_) return;
  auto loop = std::make_shared<LocationLoop>();
  automaticLocationUpdates_ = loop;
  post([loop](DashboardViewModel& vm) {
    if (!loop->cancelled) vm.automaticLocationUpdateTick(loop);
  });
}

// Checks if one is due, then arms the next wake in either case.
void DashboardViewModel::automaticLocationUpdateTick(const std::shared_ptr<LocationLoop>& loop) {
  if (locationAutoUpdate_) {
    const Timestamp current = now();
    // Due when never checked, when the interval has passed, or when the clock was set back. With a
    // last check at 1000 and an interval of 100, a check is due at 1100 and at 999 but not at
    // 1050.
    if (!locationLastChecked_ || current >= *locationLastChecked_ + kLocationCheckInterval ||
        current < *locationLastChecked_) {
      updateLocationDatabasesNow();
    }
  }
  loop->wake = main_->after(kLocationLoopInterval, TimeBase::continuous, guarded<>([loop](DashboardViewModel& vm) {
                              // This timer has fired, so endAutomaticLocationUpdates must not try
                              // to cancel it.
                              loop->wake.reset();
                              if (!loop->cancelled) vm.automaticLocationUpdateTick(loop);
                            }));
}

// The flag stops a tick already posted, and the cancel stops an armed wake. A check under way
// still finishes.
void DashboardViewModel::endAutomaticLocationUpdates() {
  if (!automaticLocationUpdates_) return;
  automaticLocationUpdates_->cancelled = true;
  if (automaticLocationUpdates_->wake) main_->cancel(*automaticLocationUpdates_->wake);
  automaticLocationUpdates_.reset();
}

void DashboardViewModel::setLocationAutoUpdate(bool enabled) {
  // Set first, because scheduleAutomaticLocationUpdates reads it.
  assign(locationAutoUpdate_, enabled, &DashboardViewModel::locationAutoUpdateChanged);
  defaults_->setBool(kLocationAutoUpdateKey, enabled);
  if (enabled) {
    scheduleAutomaticLocationUpdates();
    return;
  }
  endAutomaticLocationUpdates();
}

// The checking status serves as the lock against a second check. It is set before the work is
// posted, and each outcome handler must replace it.
void DashboardViewModel::updateLocationDatabasesNow() {
  if (locationUpdate_.kind == LocationUpdateStatus::Kind::checking) return;
  if (locationDatabase_.kind == LocationDatabaseState::Kind::opening || !locationUpdater_) return;
  assign(locationUpdate_, LocationUpdateStatus::of(LocationUpdateStatus::Kind::checking),
         &DashboardViewModel::locationUpdateChanged);
  std::optional<std::string> month;
  if (locationData_) month = locationData_->month;
  // The check runs even when the view model is gone before it starts.
  main_->post(
      [updater = locationUpdater_, month = std::move(month), at = now(),
       done = guarded<AppResult<LocationCheckOutcome>>([](DashboardViewModel& vm, AppResult<LocationCheckOutcome> r) {
         vm.locationUpdateFinished(std::move(r));
       })]() mutable { updater->update(std::move(month), at, std::move(done)); });
}

// Closes the check when it failed or found nothing newer. After an install the status stays
// checking until applyLocationDatabases replaces it.
void DashboardViewModel::locationUpdateFinished(AppResult<LocationCheckOutcome> result) {
  if (!result) {
    // The last-checked time is left alone, so the automatic loop tries again at its next wake if a
    // check was due.
    assign(locationUpdate_, LocationUpdateStatus::failed(errorDescription(result.error())),
           &DashboardViewModel::locationUpdateChanged);
    logLocationFailure("IP location database update failed", result.error());
    return;
  }
  // Recorded before the new pair is opened: a pair that then fails to open still counts as a
  // check.
  const Timestamp checked = now();
  assign(locationLastChecked_, checked, &DashboardViewModel::locationLastCheckedChanged);
  defaults_->setDate(kLocationLastCheckedKey, checked);
  const auto* installed = std::get_if<LocationCheckInstalled>(&*result);
  if (!installed) {
    assign(locationUpdate_, LocationUpdateStatus::of(LocationUpdateStatus::Kind::upToDate),
           &DashboardViewModel::locationUpdateChanged);
    return;
  }
  if (!coreClient_) {
    // Left checking, the status would block every later check.
    assign(locationUpdate_, LocationUpdateStatus::failed(coreUnavailableText()),
           &DashboardViewModel::locationUpdateChanged);
    return;
  }
  coreClient_->openGeoip(installed->pair.files,
                         guarded<AppResult<void>>([pair = installed->pair](DashboardViewModel& vm, AppResult<void> r) {
                           vm.applyLocationDatabases(std::move(r), pair, true, {});
                         }));
}

}  // namespace nolt_app
