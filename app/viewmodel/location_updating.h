#pragma once

// What the view model needs of the IP-location database updater: which pair
// to open, checking for a newer month, and pruning old files. Operations run
// one at a time on the updater's own executor; completions come back on the
// main thread.

#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "app/bridge/app_error.h"
#include "app/bridge/core_client_api.h"
#include "app/model/location_database.h"
#include "app/model/value_hash.h"

namespace nolt_app {

struct LocationCheckInstalled {
  LocationDatabasePair pair;
};
struct LocationCheckUpToDate {};
using LocationCheckOutcome = std::variant<LocationCheckInstalled, LocationCheckUpToDate>;

class LocationUpdating {
 public:
  virtual ~LocationUpdating() = default;
  // The newer of the newest complete downloaded pair and the shipped pair.
  virtual void currentFiles(std::function<void(std::optional<LocationDatabasePair>)> completion) = 0;
  // Installs the first published month later than `currentMonth`.
  virtual void update(std::optional<std::string> currentMonth, Timestamp now,
                      std::function<void(AppResult<LocationCheckOutcome>)> completion) = 0;
  // Deletes every database file of the download folder but the kept pair's.
  virtual void removeStaleFiles(std::optional<LocationDatabasePair> keeping) = 0;
};

}  // namespace nolt_app
