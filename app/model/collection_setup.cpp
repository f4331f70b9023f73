/*
 * Derives a state for each step of the checklist from three inputs: the phase, the unavailable
 * flag and the installed flag. steps() keeps nothing between calls, so the same inputs give the
 * same list. The installed flag reaches it as a plain argument; the path check here is a separate
 * function that a caller can use to obtain it.
 */
#include "app/model/collection_setup.h"

#include <optional>

namespace nolt_app {

namespace {
// The macro has to expand to a constant string, since the view is constexpr and only points at it.
constexpr std::string_view kInstalledApplicationPath = NOLT_INSTALLED_APP_PATH;
}  // namespace

const std::vector<CollectionSetupStepID>& allCollectionSetupStepIDs() {
  static const std::vector<CollectionSetupStepID> all{
      CollectionSetupStepID::installLocation, CollectionSetupStepID::approveExtension,
      CollectionSetupStepID::allowFilter, CollectionSetupStepID::connect};
  return all;
}

std::string_view CollectionSetupStep::installedApplicationPath() { return kInstalledApplicationPath; }

// An exact text comparison that does not touch the file system: another spelling of the same path,
// or a link to it, does not match.
bool CollectionSetupStep::isInstalledInApplications(std::string_view programPath) {
  return programPath == kInstalledApplicationPath;
}

std::vector<CollectionSetupStep> CollectionSetupStep::steps(CollectionSetupPhase phase, bool unavailable,
                                                            bool installed) {
  using Id = CollectionSetupStepID;
  using State = CollectionSetupStepState;
  const State location = installed ? State::done : State::needsAction;
  // Running and available marks the install location done too, even when `installed` is false.
  // Running while unavailable falls through to the switch and ends with a failed connect step.
  if (phase == CollectionSetupPhase::running && !unavailable)
    return {{Id::installLocation, State::done},
            {Id::approveExtension, State::done},
            {Id::allowFilter, State::done},
            {Id::connect, State::done}};

  // Unavailable wins over the phase. For example, enablingFilter with unavailable set gives
  // approve done, filter failed and connect pending.
  const State current = unavailable                                                ? State::failed
                        : phase == CollectionSetupPhase::awaitingExtensionApproval ? State::needsAction
                                                                                   : State::inProgress;
  State approve = State::pending, filter = State::pending, connect = State::pending;
  switch (phase) {
    // No step takes `current` here, so a stopped set-up shows three pending steps even when
    // unavailable.
    case CollectionSetupPhase::stopped: break;
    case CollectionSetupPhase::activatingExtension:
    case CollectionSetupPhase::awaitingExtensionApproval: approve = current; break;
    case CollectionSetupPhase::enablingFilter:
      approve = State::done;
      filter = current;
      break;
    case CollectionSetupPhase::connecting:
    case CollectionSetupPhase::running:
      approve = State::done;
      filter = State::done;
      connect = current;
      break;
  }
  // Keep this order, and that of the early return, equal to allCollectionSetupStepIDs().
  return {{Id::installLocation, location},
          {Id::approveExtension, approve},
          {Id::allowFilter, filter},
          {Id::connect, connect}};
}

}  // namespace nolt_app
