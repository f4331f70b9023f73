#pragma once

// The view model's side of the IP-location updater. The updater's folder
// operations wait for their turn on its queue, so they run here on a queue
// of their own ("org.nolt.location-files"), never on the main thread; checks
// start from that queue too, in the order they were asked for. Every
// completion is posted to the main executor. Made and destroyed on the main
// thread; destroying it waits for a folder operation under way.

#include <memory>

#include "app/bridge/executor.h"
#include "app/viewmodel/location_updating.h"

namespace nolt_shared {
class SerialQueue;
}

namespace nolt_app {

namespace location {
class LocationDatabaseUpdater;
struct LocationUpdateError;
}  // namespace location

class LocationUpdaterClient final : public LocationUpdating {
 public:
  // The error domain of an update that failed; its code is the HTTP status
  // for a refused download.
  static constexpr const char* kErrorDomain = "org.nolt.location-update";

  LocationUpdaterClient(std::shared_ptr<location::LocationDatabaseUpdater> updater, std::shared_ptr<Executor> main);
  ~LocationUpdaterClient() override;

  void currentFiles(std::function<void(std::optional<LocationDatabasePair>)> completion) override;
  void update(std::optional<std::string> currentMonth, Timestamp now,
              std::function<void(AppResult<LocationCheckOutcome>)> completion) override;
  void removeStaleFiles(std::optional<LocationDatabasePair> keeping) override;

  // Returns the error the view model shows for a failed update.
  static AppError appError(const location::LocationUpdateError& error);

 private:
  std::shared_ptr<location::LocationDatabaseUpdater> updater_;
  std::shared_ptr<Executor> main_;
  std::unique_ptr<nolt_shared::SerialQueue> files_;
};

}  // namespace nolt_app
