/*
 * Turns the model's flows, findings and applications into what the traffic views show: texts,
 * colours, filtered rows, the selection and column widths. Results depend on the arguments and the
 * text table, and no view state is kept here. For the connection list, filteredFlows gathers the
 * risky IDs when they are needed and tests the flows one by one; its rows then go to
 * selectionUpdate, whose decision applySelectionUpdate carries out. Rows and lookups are returned
 * as pointers into the caller's lists, so they must not outlive the entries there.
 */
#include "app/ui/traffic/traffic_derivations.h"

#include <algorithm>

#include "app/model/text_table.h"
#include "app/model/ui_language.h"
#include "app/ui/design/components.h"

namespace nolt_app::ui {

// An empty needle matches everything, which is what lets an empty search field show the full list.
// The length is passed along because a string_view need not end in a null.
bool containsIgnoringCase(std::string_view haystack, const QString& needle) {
  if (needle.isEmpty()) return true;
  return QString::fromUtf8(haystack.data(), static_cast<qsizetype>(haystack.size()))
      .contains(needle, Qt::CaseInsensitive);
}

std::string applicationNameText(const ApplicationIdentity& application) {
  if (application.bundleIdentifier) return *application.bundleIdentifier;
  // The signing identifier stands in for a missing bundle identifier only under these two
  // statuses; under another status it is passed over even when present.
  const bool packaged =
      application.signingStatus == SigningStatus::trusted || application.signingStatus == SigningStatus::invalid;
  if (packaged && application.signingIdentifier) return *application.signingIdentifier;
  return localizedText("未识别 Bundle ID");
}

bool applicationMatchesSearch(const ApplicationIdentity& application, const QString& search) {
  if (containsIgnoringCase(application.name, search)) return true;
  if (application.bundleIdentifier && containsIgnoringCase(*application.bundleIdentifier, search)) return true;
  return application.executablePath && containsIgnoringCase(*application.executablePath, search);
}

// A risk level outranks acknowledgements: high with 2 acknowledged gives the high severity, no
// level with 2 gives acknowledged, no level with 0 gives nothing.
std::optional<RiskStanding> standingOf(const std::optional<RiskLevel>& riskLevel,
                                       std::int64_t acknowledgedFindingCount) {
  if (riskLevel) return RiskStanding::severity(*riskLevel);
  if (acknowledgedFindingCount > 0) return RiskStanding::acknowledged();
  return std::nullopt;
}

ColorToken severityColor(RiskLevel level) {
  switch (level) {
    case RiskLevel::low: return NoltPalette::accent;
    case RiskLevel::medium: return NoltPalette::warning;
    case RiskLevel::high: return NoltPalette::danger;
    case RiskLevel::critical: return ColorToken{NoltSwatches::purple};
  }
  // Reached only by a value outside the four named levels.
  return NoltPalette::accent;
}

// Follows the precedence of standingOf, but has a colour for the case where that returns nothing:
// accent.
ColorToken standingColor(const std::optional<RiskLevel>& riskLevel, std::int64_t acknowledgedFindingCount) {
  if (riskLevel) return severityColor(*riskLevel);
  return acknowledgedFindingCount > 0 ? NoltPalette::success : NoltPalette::accent;
}

std::string applicationCountsText(std::int64_t active, std::int64_t observed, std::int64_t destinations) {
  return fillPlaceholders(localizedText("%@ 活动 · %@ 已观察 · %@ 目标"), {active, observed, destinations});
}

const std::vector<ConnectionFilter>& allConnectionFilters() {
  static const std::vector<ConnectionFilter> filters{ConnectionFilter::all, ConnectionFilter::outbound,
                                                     ConnectionFilter::inbound, ConnectionFilter::risky};
  return filters;
}

// Returns the untranslated text, without the localizedText call the other texts here go through.
// The views point at literals and stay valid.
std::string_view filterTitle(ConnectionFilter filter) {
  switch (filter) {
    case ConnectionFilter::all: return "全部";
    case ConnectionFilter::outbound: return "出站";
    case ConnectionFilter::inbound: return "入站";
    case ConnectionFilter::risky: return "有风险";
  }
  return "全部";
}

// A flow cited by several findings is in the set once.
FlowIDSet riskyFlowIDs(const std::vector<SecurityFinding>& findings) {
  FlowIDSet ids;
  for (const SecurityFinding& f : findings) ids.insert(f.connectionIDs.begin(), f.connectionIDs.end());
  return ids;
}

namespace {
bool passesFilter(const NetworkFlow& flow, ConnectionFilter filter, const FlowIDSet& risky) {
  switch (filter) {
    case ConnectionFilter::all: return true;
    case ConnectionFilter::outbound: return flow.direction == FlowDirection::outbound;
    case ConnectionFilter::inbound: return flow.direction == FlowDirection::inbound;
    case ConnectionFilter::risky: return risky.contains(flow.id);
  }
  return true;
}
}  // namespace

bool flowMatches(const NetworkFlow& flow, ConnectionFilter filter, const FlowIDSet& risky, const QString& search) {
  if (!passesFilter(flow, filter, risky)) return false;
  if (search.isEmpty()) return true;
  const Destination& d = flow.destination;
  if (containsIgnoringCase(flow.application->name, search)) return true;
  if (containsIgnoringCase(d.domain.value_or(d.ipAddress), search)) return true;
  // Tested separately because the line above looks at the address only when there is no domain; a
  // flow with a domain is thus found by its address too.
  if (containsIgnoringCase(d.ipAddress, search)) return true;
  const auto location = d.locationSummary();
  return location && containsIgnoringCase(*location, search);
}

// Keeps the order of the list, which matters to selectionUpdate: it falls back to the first row.
std::vector<const NetworkFlow*> filteredFlows(const FlowList& flows, const std::vector<SecurityFinding>& findings,
                                              ConnectionFilter filter, const QString& search) {
  // The set stays empty for the other filters, since passesFilter reads it for risky alone.
  const FlowIDSet risky = filter == ConnectionFilter::risky ? riskyFlowIDs(findings) : FlowIDSet{};
  std::vector<const NetworkFlow*> shown;
  shown.reserve(flows.size());
  for (const NetworkFlow& f : flows)
    if (flowMatches(f, filter, risky, search)) shown.push_back(&f);
  return shown;
}

const NetworkFlow* selectedFlow(const FlowList& flows, const std::optional<nolt_shared::Uuid>& id) {
  if (!id) return nullptr;
  for (const NetworkFlow& f : flows)
    if (f.id == *id) return &f;
  return nullptr;
}

// Keeps a selection that is still shown and otherwise moves to the first row. With B selected and
// A, C shown, the result is select A; with no rows it is clear. Having no selection also leads to
// the first row.
SelectionUpdate selectionUpdate(const std::vector<const NetworkFlow*>& shown,
                                const std::optional<nolt_shared::Uuid>& selected) {
  if (selected) {
    for (const NetworkFlow* f : shown)
      if (f->id == *selected) return {SelectionUpdate::Kind::keep, {}};
  }
  if (shown.empty()) return {SelectionUpdate::Kind::clear, {}};
  return {SelectionUpdate::Kind::select, shown.front()->id};
}

void applySelectionUpdate(const SelectionUpdate& update, std::optional<nolt_shared::Uuid>& selected) {
  switch (update.kind) {
    case SelectionUpdate::Kind::select: selected = update.id; break;
    case SelectionUpdate::Kind::keep: break;
    case SelectionUpdate::Kind::clear: selected.reset(); break;
  }
}

ConnectionColumns ConnectionColumns::forTableWidth(double width, double timeWidth, double protocolWidth,
                                                   double trafficWidth, double applicationFloor,
                                                   double destinationFloor) {
  ConnectionColumns columns;
  columns.time = std::max(kTimeWidth, timeWidth);
  columns.protocol = std::max(kProtocolWidth, protocolWidth);
  columns.traffic = std::max(kTrafficWidth, trafficWidth);
  // Shares out the room using the base widths, not the measured ones. With 540 available the
  // application gets 540 * 1.1 / 2.7 = 220 and the destination 320, unless a minimum is larger.
  // What the measured widths add is taken back below.
  const double available = std::max(0.0, width - kProtocolWidth - kTrafficWidth - kTimeWidth);
  columns.application = std::max(kMinApplication, available * 1.1 / 2.7);
  columns.destination = std::max(kMinDestination, available - columns.application);
  const double total = columns.application + columns.destination + columns.protocol + columns.traffic + columns.time;
  const double extra =
      (columns.time - kTimeWidth) + (columns.protocol - kProtocolWidth) + (columns.traffic - kTrafficWidth);
  // Takes back no more than the measured widths added. If the minima alone overrun the table by 50
  // and the extra is 30, the total is 80 over, 30 is squeezed out and the columns stay 50 wider
  // than the table.
  const double squeeze = std::min(std::max(0.0, total - width), extra);
  // The destination gives down to its minimum; what is still missing the two
  // text columns share in proportion, so that neither is squeezed to a few
  // letters while the other keeps its room.
  const double fromDestination = std::min(squeeze, std::max(0.0, columns.destination - kMinDestination));
  columns.destination -= fromDestination;
  const double rest = squeeze - fromDestination;
  // Nonzero only once the destination is down to its minimum. With 220 and 300 left and 10 still
  // to find, the application gives 10 * 220 / 520, about 4.2, and the destination the other 5.8,
  // which takes it below that minimum.
  const double fromApplication = rest * columns.application / (columns.application + columns.destination);
  columns.application -= fromApplication;
  columns.destination -= rest - fromApplication;
  // A badge that ran into the destination would hide both; the destination
  // shortens its host in the middle and wraps its explanation instead, down
  // to the width its title needs.
  if (columns.application < applicationFloor) {
    // Moves the smaller of what the application lacks and what the destination can spare. At 200
    // with a floor of 230, beside 310 with a floor of 290, 20 moves and they end at 220 and 290.
    // The inner max stops a destination already under its floor from making the move negative.
    const double move =
        std::min(applicationFloor - columns.application, std::max(0.0, columns.destination - destinationFloor));
    columns.application += move;
    columns.destination -= move;
  }
  return columns;
}

std::string endpointText(const Destination& destination) {
  return destination.domain.value_or(destination.ipAddress) + ":" + std::to_string(destination.port);
}

// Breaks text into lines without losing a character: joined again, they give the text. Were each
// character one unit wide and maxWidth 10, "api.example.org:443" would become "api.", "example."
// and "org:443". Empty text gives no lines.
std::vector<QString> wholeLines(const QString& text, int maxWidth, const std::function<int(const QString&)>& width) {
  std::vector<QString> lines;
  QString rest = text;
  while (!rest.isEmpty()) {
    if (width(rest) <= maxWidth) {
      lines.push_back(rest);
      break;
    }
    // The longest prefix that fits, whole characters (surrogate pairs kept).
    qsizetype fits = 0;
    for (qsizetype n = 1; n <= rest.size(); ++n) {
      // Ending here would cut a surrogate pair in two, so this length is never a candidate.
      if (n < rest.size() && rest.at(n).isLowSurrogate()) continue;
      if (width(rest.left(n)) > maxWidth) break;
      fits = n;
    }
    // Even when nothing fits, one character is taken, two units for a surrogate pair. The line is
    // then too wide, but rest gets shorter; a cut of 0 would loop forever.
    if (fits == 0) fits = rest.size() > 1 && rest.at(1).isLowSurrogate() ? 2 : 1;
    qsizetype cut = fits;
    // Looks back for the last colon or dot in the part that fits and breaks after it, so the mark
    // stays at the line's end. Without one, the line is cut where the room ends.
    for (qsizetype i = fits; i > 0; --i) {
      const QChar c = rest.at(i - 1);
      if (c == ':' || c == '.') {
        cut = i;
        break;
      }
    }
    lines.push_back(rest.left(cut));
    rest = rest.mid(cut);
  }
  return lines;
}

std::optional<std::string> locationNotice(bool databaseAvailable) {
  if (!databaseAvailable) return std::nullopt;
  return localizedText(described_text::kLocationToolbarNote);
}

// The first finding in list order wins when several cite the flow; nullptr means none does.
const SecurityFinding* relatedFinding(const std::vector<SecurityFinding>& findings, const nolt_shared::Uuid& flowID) {
  for (const SecurityFinding& f : findings)
    if (std::find(f.connectionIDs.begin(), f.connectionIDs.end(), flowID) != f.connectionIDs.end()) return &f;
  return nullptr;
}

std::string connectionLocationText(const Destination& destination, const LocationDatabaseState& database) {
  // A location already found is shown whatever state the database is in now.
  if (const auto summary = destination.locationSummary()) return *summary;
  switch (database.kind) {
    case LocationDatabaseState::Kind::opening: return localizedText("正在打开 IP 位置数据库");
    case LocationDatabaseState::Kind::missing: return localizedText("没有 IP 位置数据库");
    case LocationDatabaseState::Kind::failed: return localizedText("IP 位置数据库打开失败");
    case LocationDatabaseState::Kind::available: break;
  }
  // Only with the database available does the address decide: a public one has no result yet,
  // another kind has no location to find.
  return localizedText(isPublicAddress(destination.ipAddress) ? "暂无结果" : "非公网地址，没有位置");
}

std::string connectionHeaderLine(const NetworkFlow& flow) {
  const char* direction = flow.direction == FlowDirection::outbound ? "出站" : "入站";
  const char* transport = flow.transportProtocol == NetworkTransportProtocol::tcp ? "TCP" : "UDP";
  return localizedText(direction) + std::string(kSummarySeparator) + transport + std::string(kSummarySeparator) +
         localizedText(connectionStateText(flow.state));
}

// Uses the application's name, where applicationNameText would give an identifier.
std::string openApplicationText(const ApplicationIdentity& application) {
  return fillPlaceholders(localizedText("在“应用”中查看 %@"), {application.name});
}

// The flag concerns the list before filtering: if there are flows but no rows, the search or
// filter hid them, and the hint says to change those.
EmptyTexts connectionsEmptyTexts(bool haveAnyFlows) {
  if (haveAnyFlows) return {"没有匹配的连接", "换个关键词或筛选条件试试。"};
  return {"暂无连接", "开始采集后，真实连接会显示在这里。"};
}

EmptyTexts applicationsEmptyTexts(bool haveAnySummaries) {
  // The hint names the three fields applicationMatchesSearch looks in, so the two have to change
  // together.
  if (haveAnySummaries) return {"没有匹配的应用", "尝试搜索应用名称、Bundle ID 或路径。"};
  return {"暂无应用", "开始采集后，联网的应用会出现在这里。"};
}

}  // namespace nolt_app::ui
