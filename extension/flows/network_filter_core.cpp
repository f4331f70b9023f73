#include "extension/flows/network_filter_core.h"

#include "shared/identity/peer_requirement.h"

namespace nolt_extension {
namespace {

// The product's own application, recognised among the processes behind flows.
std::optional<nolt_shared::PeerRequirement> ownRequirement() {
  const auto text = nolt_shared::peerCodeSigningRequirement(nolt_shared::kAppIdentifier);
  if (!text) return std::nullopt;
  return nolt_shared::parsePeerRequirement(*text);
}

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
  store_.setReportSink(&reports);
  store_.setExecutableFiles(&files_);
}

}  // namespace nolt_extension
