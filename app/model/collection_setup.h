#pragma once

// The four steps of the collection set-up checklist and their states.

#include <string_view>
#include <vector>

namespace nolt_app {

enum class CollectionSetupPhase {
  stopped,
  activatingExtension,
  awaitingExtensionApproval,
  enablingFilter,
  connecting,
  running
};
enum class CollectionSetupStepID { installLocation, approveExtension, allowFilter, connect };
enum class CollectionSetupStepState { done, pending, inProgress, needsAction, failed };

const std::vector<CollectionSetupStepID>& allCollectionSetupStepIDs();

struct CollectionSetupStep {
  CollectionSetupStepID id = CollectionSetupStepID::installLocation;
  CollectionSetupStepState state = CollectionSetupStepState::pending;

  // True exactly when the running program is the installed one: the path the
  // network filter's peer check trusts, the install prefix's bin/nolt.
  static bool isInstalledInApplications(std::string_view programPath);
  // The installed program's path that isInstalledInApplications accepts.
  static std::string_view installedApplicationPath();

  // Returns the four steps in checklist order for the set-up phase, whether
  // collection is unavailable and whether the program is installed.
  static std::vector<CollectionSetupStep> steps(CollectionSetupPhase phase, bool unavailable, bool installed);

  friend bool operator==(const CollectionSetupStep&, const CollectionSetupStep&) = default;
};

}  // namespace nolt_app
