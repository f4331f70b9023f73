/*
 * Builds the network filter's parts in the order of their members, ties the store to its report
 * sink and executable files, and starts a thread that reads the package database ahead of need.
 */
#include "extension/flows/network_filter_core.h"

#include <chrono>

#include "platform/log/log.h"
#include "shared/identity/peer_requirement.h"

namespace nolt_extension {
namespace {

// The product's own application, recognised among the processes behind flows.
std::optional<nolt_shared::PeerRequirement> ownRequirement() {
  const auto text = nolt_shared::peerCodeSigningRequirement(nolt_shared::kAppIdentifier);
  if (!text) return std::nullopt;
  return nolt_shared::parsePeerRequirement(*text);
}

// Without a state folder there is no path, and the store is given none.
std::optional<std::string> policyFileIn(const std::optional<std::string>& stateDir) {
  if (!stateDir) return std::nullopt;
  return *stateDir + "/" + kPolicyFileName;
}

}  // namespace

NetworkFilterCore::NetworkFilterCore(const Config& config, FlowEventSink& events, EnforcementReportSink& reports)
    : signing_(config.packageDb),
      identities_(processes_, signing_, ownRequirement()),
      files_(signing_, ownRequirement()),
      resolver_(identities_),
      store_(
          {queue_, storage_, nolt_shared::SystemClock::shared(), resolver_, ancestry_, policyFileIn(config.stateDir)}),
      provider_(std::make_shared<FilterDataProvider>(store_, resolver_, nolt_shared::SystemClock::shared(), events)) {
  // Both are set before the constructor returns, so before provider() can hand out the provider
  // that calls the store.
  store_.setReportSink(&reports);
  store_.setExecutableFiles(&files_);
  preload_ = std::jthread([this](const std::stop_token& stop) {
    const auto start = std::chrono::steady_clock::now();
    const std::size_t files = signing_.preload(stop);
    // A stopped read may have covered only part of the database, so its count is not logged.
    if (stop.stop_requested()) return;
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    nolt_platform::log(
        nolt_platform::LogLevel::info, "org.nolt.network-filter", "Enforcement",
        std::string(kPackageDatabaseRead) + std::to_string(files) + " files in " + std::to_string(ms) + " ms");
  });
}

}  // namespace nolt_extension
