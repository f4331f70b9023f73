#pragma once

// What the applications and connections screens derive from the view
// model's lists: filters, selection rules, standings and column widths. Free
// functions over plain values, without widgets; the summary functions are
// templates over the summary type, which needs `application` (an
// ApplicationIdentity), `riskLevel` (optional RiskLevel) and
// `acknowledgedFindingCount`.

#include <QString>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/model/application_risk_standing.h"
#include "app/model/network_flow.h"
#include "app/model/security_finding.h"
#include "app/ui/design/palette.h"
#include "app/viewmodel/location_state.h"
#include "shared/base/uuid.h"

namespace nolt_app::ui {

// Whether needle occurs in haystack ignoring case; an empty needle always does.
bool containsIgnoringCase(std::string_view haystack, const QString& needle);

// Name, then bundle identifier, then executable path.
bool applicationMatchesSearch(const ApplicationIdentity& application, const QString& search);

// Returns the name a person knows the application by besides its title: its
// bundle identifier, else the package its program belongs to (the signing
// identifier of a package's file), else the localized "none identified".
std::string applicationNameText(const ApplicationIdentity& application);

// The standing of a summary: its severity, else acknowledged with approved
// findings, else none.
std::optional<RiskStanding> standingOf(const std::optional<RiskLevel>& riskLevel,
                                       std::int64_t acknowledgedFindingCount);
// The colour of an application's icon by its standing.
ColorToken standingColor(const std::optional<RiskLevel>& riskLevel, std::int64_t acknowledgedFindingCount);
// The colour of a finding's severity.
ColorToken severityColor(RiskLevel level);

// The shown summaries, in the given order; an empty search keeps all.
template <typename Summary>
std::vector<const Summary*> filteredApplications(const std::vector<Summary>& summaries, const QString& search) {
  std::vector<const Summary*> shown;
  for (const Summary& s : summaries)
    if (search.isEmpty() || applicationMatchesSearch(s.application, search)) shown.push_back(&s);
  return shown;
}

// The summary of the whole list with the selected identifier, or null.
template <typename Summary>
const Summary* selectedSummary(const std::vector<Summary>& summaries, const std::optional<std::string>& selectedID) {
  if (!selectedID) return nullptr;
  for (const Summary& s : summaries)
    if (s.application.id() == *selectedID) return &s;
  return nullptr;
}

// The selection after a change of the shown list: kept while any summary has
// it (even one the search hides), else the first shown, else none.
template <typename Summary>
std::optional<std::string> ensuredSelection(const std::vector<Summary>& summaries,
                                            const std::vector<const Summary*>& shown,
                                            const std::optional<std::string>& selectedID) {
  if (selectedSummary(summaries, selectedID)) return selectedID;
  if (shown.empty()) return std::nullopt;
  return shown.front()->application.id();
}

// Standings by application identifier; summaries without one are left out,
// a later summary replaces an earlier one.
template <typename Summary>
std::unordered_map<std::string, RiskStanding> applicationStandings(const std::vector<Summary>& summaries) {
  std::unordered_map<std::string, RiskStanding> standings;
  for (const Summary& s : summaries) {
    auto standing = standingOf(s.riskLevel, s.acknowledgedFindingCount);
    if (standing) standings.insert_or_assign(s.application.id(), *standing);
  }
  return standings;
}

// "%@ 活动 · %@ 已观察 · %@ 目标" with plain decimal numbers, looked up first.
std::string applicationCountsText(std::int64_t active, std::int64_t observed, std::int64_t destinations);

enum class ConnectionFilter { all, outbound, inbound, risky };
const std::vector<ConnectionFilter>& allConnectionFilters();
// The segment's Chinese source title.
std::string_view filterTitle(ConnectionFilter filter);

using FlowIDSet = std::set<nolt_shared::Uuid>;
// Every connection some finding names.
FlowIDSet riskyFlowIDs(const std::vector<SecurityFinding>& findings);

// The filter, then the search over the app's name, the endpoint host, the
// address and the location summary.
bool flowMatches(const NetworkFlow& flow, ConnectionFilter filter, const FlowIDSet& risky, const QString& search);
// The shown flows in the given order; the risky set is built only for the risky filter.
std::vector<const NetworkFlow*> filteredFlows(const FlowList& flows, const std::vector<SecurityFinding>& findings,
                                              ConnectionFilter filter, const QString& search);
// The flow of the whole list with the selected identifier, or null.
const NetworkFlow* selectedFlow(const FlowList& flows, const std::optional<nolt_shared::Uuid>& id);
// Both point into the list: one made for the call would be gone by the time they are read.
std::vector<const NetworkFlow*> filteredFlows(FlowList&&, const std::vector<SecurityFinding>&, ConnectionFilter,
                                              const QString&) = delete;
const NetworkFlow* selectedFlow(FlowList&&, const std::optional<nolt_shared::Uuid>&) = delete;

struct SelectionUpdate {
  enum class Kind { select, keep, clear };
  Kind kind = Kind::keep;
  nolt_shared::Uuid id;  // select only
  friend bool operator==(const SelectionUpdate& a, const SelectionUpdate& b) {
    return a.kind == b.kind && (a.kind != Kind::select || a.id == b.id);
  }
};
SelectionUpdate selectionUpdate(const std::vector<const NetworkFlow*>& shown,
                                const std::optional<nolt_shared::Uuid>& selected);
void applySelectionUpdate(const SelectionUpdate& update, std::optional<nolt_shared::Uuid>& selected);

// The two measured columns of the connections table and the time column.
struct ConnectionColumns {
  static constexpr double kProtocolWidth = 92;
  static constexpr double kTrafficWidth = 120;
  static constexpr double kTimeWidth = 64;
  static constexpr double kMinApplication = 150;
  static constexpr double kMinDestination = 200;
  double application = kMinApplication;
  double destination = kMinDestination;
  double time = kTimeWidth;
  double protocol = kProtocolWidth;
  double traffic = kTrafficWidth;
  // timeWidth, protocolWidth and trafficWidth are the widths the time text
  // and the column titles need, when more than the fixed widths (a title
  // that does not fit would be cut). The extra comes out of the destination
  // down to its minimum, then out of both text columns in proportion, so the
  // table overflows no more than it would at the fixed widths.
  // applicationFloor is the room the application cell's widest badge needs:
  // the destination gives what the application lacks of it, down to
  // destinationFloor, the room of its own title.
  static ConnectionColumns forTableWidth(double width, double timeWidth = kTimeWidth,
                                         double protocolWidth = kProtocolWidth, double trafficWidth = kTrafficWidth,
                                         double applicationFloor = 0, double destinationFloor = 0);
};

// "TCP" or "UDP" and the endpoint line: host (or address), ":" and the port.
std::string endpointText(const Destination& destination);

// `text` in lines no wider than `maxWidth` as `width` measures them, never
// cut: a line ends after the last ":" or "." that fits, else after the last
// character that does. An address and its port are read whole this way at
// any column width. A line always holds at least one character.
std::vector<QString> wholeLines(const QString& text, int maxWidth, const std::function<int(const QString&)>& width);

// The location notice above the table, shown only while the database is available.
std::optional<std::string> locationNotice(bool databaseAvailable);

// The first finding, in the given order, that names the flow; null for none.
const SecurityFinding* relatedFinding(const std::vector<SecurityFinding>& findings, const nolt_shared::Uuid& flowID);
// The looked-up location row of a connection: the destination's location
// summary, else what the database's state says about the address.
std::string connectionLocationText(const Destination& destination, const LocationDatabaseState& database);
// The looked-up direction, the transport and the looked-up state, joined by " · ".
std::string connectionHeaderLine(const NetworkFlow& flow);
// The looked-up "在“应用”中查看 %@" with the application's name.
std::string openApplicationText(const ApplicationIdentity& application);

// The empty states' Chinese titles and details: filtered against nothing at all.
struct EmptyTexts {
  const char* title;
  const char* detail;
};
EmptyTexts connectionsEmptyTexts(bool haveAnyFlows);
EmptyTexts applicationsEmptyTexts(bool haveAnySummaries);

}  // namespace nolt_app::ui
