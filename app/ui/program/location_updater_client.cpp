#include "app/ui/program/location_updater_client.h"

#include <chrono>

#include "app/clients/location/location_database_updater.h"
#include "shared/queue/serial_queue.h"

namespace nolt_app {

LocationUpdaterClient::LocationUpdaterClient(std::shared_ptr<location::LocationDatabaseUpdater> updater,
                                             std::shared_ptr<Executor> main)
    : updater_(std::move(updater)),
      main_(std::move(main)),
      files_(std::make_unique<nolt_shared::SerialQueue>("org.nolt.location-files")) {}

LocationUpdaterClient::~LocationUpdaterClient() = default;

void LocationUpdaterClient::currentFiles(std::function<void(std::optional<LocationDatabasePair>)> completion) {
  // The work holds what it uses: it may still run after this client is gone.
  files_->async([updater = updater_, main = main_, completion = std::move(completion)]() mutable {
    auto pair = updater->currentFiles();
    main->post([pair = std::move(pair), completion = std::move(completion)] { completion(pair); });
  });
}

void LocationUpdaterClient::update(std::optional<std::string> currentMonth, Timestamp now,
                                   std::function<void(AppResult<LocationCheckOutcome>)> completion) {
  const std::int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // Started from the folder queue, so that a prune asked for before the check
  // is done before its downloads begin and never removes what it installs.
  // The completion comes on the updater's queue; the texts are looked up on
  // the main thread, in the language the interface shows then.
  files_->async([updater = updater_, main = main_, currentMonth = std::move(currentMonth), seconds,
                 completion = std::move(completion)]() mutable {
    updater->update(std::move(currentMonth), seconds,
                    [main, completion = std::move(completion)](
                        std::variant<location::LocationUpdateOutcome, location::LocationUpdateError> r) mutable {
                      main->post([r = std::move(r), completion = std::move(completion)] {
                        if (const auto* error = std::get_if<location::LocationUpdateError>(&r)) {
                          return completion(nolt_shared::err(appError(*error)));
                        }
                        const auto& outcome = std::get<location::LocationUpdateOutcome>(r);
                        if (!outcome.installed) return completion(LocationCheckOutcome(LocationCheckUpToDate{}));
                        completion(LocationCheckOutcome(LocationCheckInstalled{*outcome.installed}));
                      });
                    });
  });
}

void LocationUpdaterClient::removeStaleFiles(std::optional<LocationDatabasePair> keeping) {
  files_->async([updater = updater_, keeping = std::move(keeping)] { updater->removeStaleFiles(keeping); });
}

AppError LocationUpdaterClient::appError(const location::LocationUpdateError& error) {
  const std::int64_t code = error.kind == location::LocationUpdateError::Kind::httpStatus
                                ? static_cast<std::int64_t>(error.status)
                                : static_cast<std::int64_t>(error.kind);
  return PlatformError{kErrorDomain, code, error.description()};
}

}  // namespace nolt_app
