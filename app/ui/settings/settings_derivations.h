#pragma once

// What the settings screen shows, as plain values worked out from the view
// model's state: every text already looked up in the interface language.
// The widgets only lay these out.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/model/decisions.h"
#include "app/model/monitoring_status.h"
#include "app/model/nolt_icon.h"
#include "app/model/security_finding.h"
#include "app/model/storage_status.h"
#include "app/model/ui_language.h"
#include "app/ui/design/palette.h"
#include "app/viewmodel/location_state.h"
#include "app/viewmodel/location_updating.h"

namespace nolt_app::ui::settings {

// User-default keys the screen writes.
inline constexpr std::string_view kAlertLevelKey = "alerts.minimumLevel";
inline constexpr std::string_view kAppLanguageKey = "appLanguage";

// A line of text with its icon and colour.
struct StatusLook {
  std::string text;
  NoltIcon icon = NoltIcon::info;
  ColorToken tone = NoltPalette::textSecondary;
};

// Alerts ---------------------------------------------------------------

// The stored level: one of the four raw values, medium otherwise.
RiskLevel alertLevelFromStored(const std::optional<std::string>& stored);
// "中及以上" / "Medium and above".
std::string alertLevelTitle(RiskLevel level);
// The notification permission line; none means not reported yet.
StatusLook notificationStatusLook(std::optional<bool> allowed);
std::string testNotificationResultText(bool sent);

struct RecordedItem {
  std::string title;
  std::string detail;
  bool recorded = true;
  friend bool operator==(const RecordedItem&, const RecordedItem&) = default;
};
// The rows of what is and is not recorded; the file row only with file activities.
std::vector<RecordedItem> recordedItems(const std::optional<StorageStatus>& storage);

// Language -------------------------------------------------------------

// The picker entry of a choice; the system entry names what following the
// system gives now.
std::string languageChoiceTitle(AppLanguage choice, const std::vector<std::string>& preferredLanguages);

// Local data -----------------------------------------------------------

// The database-limit choices in megabytes, in picker order, and the default.
std::span<const std::int64_t> storageLimitOptions();
bool isStorageLimitOption(std::int64_t megabytes);
// Bytes allowed per thousand connections, for the picker's estimate.
inline constexpr std::int64_t kBytesPerThousandFlows = 2'300'000;
// Connections behind each finding kept whatever the limit.
inline constexpr int kEvidenceFlowsPerFinding = 50;
// "50 MB（约 22,000 条连接，默认）".
std::string limitOptionTitle(std::int64_t megabytes);

// What choosing a limit in the picker does.
enum class LimitChoice { apply, confirmLower };
LimitChoice limitChoice(std::int64_t chosen, std::int64_t current);

std::string databaseLineText(const StorageStatus& storage, std::int64_t limitMB);
std::string retentionText(const StorageStatus& storage);
bool isOverLimit(const StorageStatus& storage, std::int64_t limitMB);
std::string overLimitText();
// None when nothing was evicted.
std::optional<std::string> evictionText(const StorageStatus& storage);
// None when no counter is set.
std::optional<std::string> droppedDataText(const IngestDiagnostics& diagnostics);
// "code × 3，other × 1"; empty for none.
std::string rejectionCodesText(const std::vector<IngestDiagnostics::Rejection>& rejections);

// IP location ----------------------------------------------------------

StatusLook locationStateLook(const LocationDatabaseState& state);
std::optional<std::string> locationVersionText(const std::optional<LocationDatabasePair>& data);
std::optional<std::string> locationUpdateStatusText(const LocationUpdateStatus& status,
                                                    const std::optional<Timestamp>& lastChecked);
// The publisher's page, and the link's label.
std::string_view locationAttributionURL();

// About ----------------------------------------------------------------

// The version row: short version, with the build in parentheses when it
// differs; "未知" without a short version.
std::string aboutVersionText(const std::optional<std::string>& shortVersion, const std::optional<std::string>& build);
std::string ruleCountText(const std::vector<DetectionRule>& rules);
std::string collectionText(const MonitoringStatus& status);
std::string_view enforcementStateName(EnforcementState state);
// The licence page the install ships: <prefix>/share/nolt/product-license.html
// for a program in <prefix>/bin, else the copy beside the program (a build
// tree); the installed place when neither is there.
std::string licenseFile(std::string_view programFolder);
// A file URL of licenseFile for the running program, made once.
std::string_view licenseURL();
// "Linux " and major.minor.patch of a kernel release such as "6.1.0-18-amd64";
// missing parts read 0.
std::string kernelVersionLine(std::string_view release);

struct DiagnosticsInput {
  std::string version;     // aboutVersionText
  std::string systemLine;  // kernelVersionLine
  MonitoringStatus monitoring = MonitoringStatus::of(MonitoringStatus::Kind::stopped);
  EnforcementState enforcement = EnforcementState::filterOff;
  std::vector<DetectionRule> rules;
  bool coreFailed = false;
  std::vector<std::string> missingItems;  // already looked up
  std::optional<StorageStatus> storage;
  std::int64_t storageLimitMB = 0;
  IngestDiagnostics ingest;
  std::int64_t droppedFlowEvents = 0;
};
// Nine lines without a storage status, ten with one, joined by line feeds.
std::string diagnosticsText(const DiagnosticsInput& input);

// AI settings ----------------------------------------------------------

struct AiProviderPreset {
  std::string_view id;
  std::string_view endpoint;
  std::string_view model;
};
// The well-known OpenAI-compatible services, in picker order.
std::span<const AiProviderPreset> aiProviderPresets();
inline constexpr std::string_view kCustomPresetID = "custom";
// The preset whose endpoint is `endpoint` or that endpoint with
// "/chat/completions"; "custom" for anything else.
std::string_view presetID(std::string_view endpoint);
const AiProviderPreset* findPreset(std::string_view id);
// The picker's entry text of a preset id (or "custom").
std::string presetTitle(std::string_view id);

// One entry per non-empty line, spaces kept.
std::vector<std::string> maskEntries(std::string_view text);
std::string maskText(const std::vector<std::string>& entries);
inline constexpr int kMinDailyCases = 1;
inline constexpr int kMaxDailyCases = 200;
std::string dailyCaseLimitText(std::int64_t limit);
std::string sendRecordCountText(std::int64_t count);

}  // namespace nolt_app::ui::settings
