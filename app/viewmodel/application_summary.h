#pragma once

// One application's activity in the last snapshot, and how the applications
// screen orders them. Plain values; main thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/model/application_identity.h"
#include "app/model/decisions.h"
#include "app/model/network_flow.h"
#include "app/model/security_finding.h"

namespace nolt_app {

struct ApplicationSummary {
  std::string id;  // the application identity's id
  ApplicationIdentity application;
  std::int64_t connectionCount = 0;
  std::int64_t activeConnectionCount = 0;
  std::int64_t uniqueDestinationCount = 0;
  std::int64_t totalBytesSent = 0;
  std::int64_t totalBytesReceived = 0;
  Timestamp lastSeenAt;
  std::optional<RiskLevel> riskLevel;
  std::int64_t findingCount = 0;
  std::int64_t acknowledgedFindingCount = 0;

  friend bool operator==(const ApplicationSummary&, const ApplicationSummary&) = default;
};

std::size_t hashValue(const ApplicationSummary& summary);

// True for the states that count as an active connection.
bool isActiveConnection(ConnectionState state);

// Returns one summary per application of `flows`, in display order.
std::vector<ApplicationSummary> buildApplicationSummaries(const FlowList& flows,
                                                          const std::vector<SecurityFinding>& findings,
                                                          const std::vector<TrustedBehavior>& trustedBehaviors);

// The display order, a total order: severity from critical down, then
// acknowledged, then the rest; then the name as the file manager orders
// names; then the id.
bool summaryPrecedes(const ApplicationSummary& a, const ApplicationSummary& b);

}  // namespace nolt_app
