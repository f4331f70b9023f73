/*
 * Turns the settings screen's state into finished strings, icons and colours, with no widget code.
 * A typical function picks a Chinese template, looks it up with localizedText for the current
 * interface language and fills its %@ marks in order. That language is shared state read at call
 * time, so strings built before a language change have to be built again. The Chinese literals
 * double as lookup keys, so rewording one can also break its lookup. diagnosticsText reuses
 * several of the smaller functions, so a wording change in those shows up in the report too.
 */
#include "app/ui/settings/settings_derivations.h"

#include <QCoreApplication>
#include <QLocale>
#include <QString>
#include <QUrl>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <limits>

#include "app/model/text_table.h"
#include "app/ui/design/components.h"
#include "app/ui/design/formatting.h"

namespace nolt_app::ui::settings {

namespace {
// The same table feeds the picker and the check in isStorageLimitOption. The default below has to
// stay one of these values, or no picker entry carries the default mark.
constexpr std::int64_t kStorageLimitOptions[] = {20, 50, 100, 200, 500};
constexpr std::int64_t kDefaultStorageLimitMB = 50;
// 1024 × 1024 bytes. The picker's estimate and the over-limit check share this value, so they
// agree on what a limit means.
constexpr std::uint64_t kBytesPerMB = 1'048'576;
constexpr double kSecondsPerHour = 3600;

constexpr std::string_view kChatCompletionsPath = "/chat/completions";
// Endpoints carry no slash at the end, because presetID matches them with a path that starts with
// one. They must also differ, since the first match wins. A new row needs its own branch in
// presetTitle, or it shows the generic title.
constexpr AiProviderPreset kPresets[] = {
    {"openai", "https://api.openai.com/v1", ""},
    {"ark", "https://ark.cn-beijing.volces.com/api/v3", "kimi-k3"},
    {"deepseek", "https://api.deepseek.com/v1", ""},
    {"ollama", "http://localhost:11434/v1", "qwen3:14b"},
};

// Counts above the signed 64-bit maximum show as that maximum; a plain cast would turn them
// negative.
std::string grouped(std::uint64_t count) {
  const auto clamped = static_cast<qlonglong>(std::min<std::uint64_t>(count, std::numeric_limits<qlonglong>::max()));
  return interfaceLocale().toString(clamped).toStdString();
}

// The separator follows the interface language. One part comes back without a separator, and no
// parts give an empty string.
std::string joined(const std::vector<std::string>& parts, std::string_view chineseSeparator,
                   std::string_view englishSeparator) {
  const std::string_view separator = currentUILanguage() == UILanguage::english ? englishSeparator : chineseSeparator;
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// Takes the word from the risk badge, so a level reads the same here and there.
std::string levelName(RiskLevel level) { return localizedText(riskBadgeLook(level).text); }
}  // namespace

RiskLevel alertLevelFromStored(const std::optional<std::string>& stored) {
  // The comparison is exact, so "High" falls through to medium just as an absent value does.
  for (RiskLevel level : {RiskLevel::low, RiskLevel::medium, RiskLevel::high, RiskLevel::critical})
    if (stored && *stored == toText(level)) return level;
  return RiskLevel::medium;
}

std::string alertLevelTitle(RiskLevel level) { return fillPlaceholders(localizedText("%@及以上"), {levelName(level)}); }

StatusLook notificationStatusLook(std::optional<bool> allowed) {
  // The unset case has to come first, because *allowed may only be read once there is a value.
  if (!allowed) return {localizedText("正在读取系统通知状态"), NoltIcon::minusCircle, NoltPalette::textSecondary};
  if (*allowed) return {localizedText("系统通知未关闭"), NoltIcon::checkCircle, NoltPalette::textSecondary};
  // The literal is a lookup key, and the text shown can differ from it even in Chinese: the tests
  // expect the Chinese result not to contain "系统设置".
  return {localizedText("系统通知权限已关闭，只能在窗口内提醒。可在“系统设置 > 通知”中为 Nolt 开启。"), NoltIcon::alert,
          NoltPalette::warning};
}

std::string testNotificationResultText(bool sent) {
  return localizedText(sent ? "测试提醒已提交给系统，请检查横幅左侧是否显示 Nolt 图标。"
                            : "未能发送测试提醒，请检查系统通知权限。");
}

std::vector<RecordedItem> recordedItems(const std::optional<StorageStatus>& storage) {
  std::vector<RecordedItem> items{
      {localizedText("连接记录"), localizedText("哪个程序、何时、连到哪个地址和端口、协议、上传和下载的字节数"), true},
      {localizedText("系统统计"), localizedText("进程、自启动项、监听端口、系统扩展等状态"), true},
  };
  // An unknown status and a zero count both leave this row out. When present it goes in before the
  // closing "不记录" row, as the third of four.
  if (storage && storage->fileActivityCount != 0)
    items.push_back({localizedText("文件访问记录"),
                     fillPlaceholders(localizedText("已保存 %@ 条文件访问记录，可在本地数据与诊断中清除。"),
                                      {storage->fileActivityCount}),
                     true});
  items.push_back({localizedText("不记录"),
                   localizedText("网页和网络内容、文件正文、密码、Cookie、登录令牌。不解密加密连接。"), false});
  return items;
}

std::string languageChoiceTitle(AppLanguage choice, const std::vector<std::string>& preferredLanguages) {
  switch (choice) {
    case AppLanguage::system: {
      // Resolves the system choice whatever language is in use now, so a Chinese interface can
      // read "当前：English".
      const bool english = resolvedUILanguage(AppLanguage::system, preferredLanguages) == UILanguage::english;
      return fillPlaceholders(localizedText("跟随系统（当前：%@）"), {english ? "English" : "简体中文"});
    }
    case AppLanguage::simplifiedChinese: return "简体中文";
    case AppLanguage::english: return "English";
  }
  // Reached only by a value outside the enumerators.
  return {};
}

// The span refers to a constant that lives for the whole run, so callers may keep it.
std::span<const std::int64_t> storageLimitOptions() { return kStorageLimitOptions; }

bool isStorageLimitOption(std::int64_t megabytes) {
  return std::find(std::begin(kStorageLimitOptions), std::end(kStorageLimitOptions), megabytes) !=
         std::end(kStorageLimitOptions);
}

std::string limitOptionTitle(std::int64_t megabytes) {
  // Rounds down to whole thousands: 50 MB is 52,428,800 bytes, divided by 2,300,000 gives 22,
  // shown as 22,000. Multiplying by 1000 has to come last, after the integer division.
  const std::int64_t estimate =
      static_cast<std::int64_t>(static_cast<std::uint64_t>(megabytes) * kBytesPerMB / kBytesPerThousandFlows) * 1000;
  // The suffix brings its own comma, so the other sizes pass an empty string and no stray
  // punctuation remains.
  const std::string suffix = megabytes == kDefaultStorageLimitMB ? localizedText("，默认") : std::string();
  return fillPlaceholders(localizedText("%@ MB（约 %@ 条连接%@）"),
                          {megabytes, grouped(static_cast<std::uint64_t>(estimate)), suffix});
}

// Only a strictly lower limit asks first: 20 against 50 does, 50 against 50 applies directly.
LimitChoice limitChoice(std::int64_t chosen, std::int64_t current) {
  return chosen < current ? LimitChoice::confirmLower : LimitChoice::apply;
}

std::string databaseLineText(const StorageStatus& storage, std::int64_t limitMB) {
  // Clamped before the cast, so a huge unsigned size cannot become a negative one.
  const auto bytes = static_cast<std::int64_t>(
      std::min<std::uint64_t>(storage.databaseBytes, std::numeric_limits<std::int64_t>::max()));
  return fillPlaceholders(
      localizedText("数据库 %@ / 上限 %@ MB · 连接 %@ 条 · 风险发现 %@ 条"),
      {byteCountText(bytes).toStdString(), limitMB, grouped(storage.flowCount), grouped(storage.findingCount)});
}

std::string retentionText(const StorageStatus& storage) {
  // The cast drops the fraction: 5,400 seconds read as 1 hour and 3,599 as 0.
  const auto hours = static_cast<std::int64_t>(storage.retention / kSecondsPerHour);
  return fillPlaceholders(
      localizedText("最多保留最近 %@ 小时。数据达到上限时，删除不作为证据保留的较早一半连接（以及文件访问记录）；"
                    "每条风险发现保留最近的 %@ 条相关连接作为证据。"),
      {hours, kEvidenceFlowsPerFinding});
}

bool isOverLimit(const StorageStatus& storage, std::int64_t limitMB) {
  // Must precede the unsigned cast, which would turn a negative limit into a huge one that is
  // never exceeded.
  if (limitMB < 0) return true;
  const auto limit = static_cast<std::uint64_t>(limitMB);
  // Keeps the multiplication below from overflowing. Beyond 17,592,186,044,415 MB the limit in
  // bytes is larger than any 64-bit size, so false is the exact answer.
  if (limit > std::numeric_limits<std::uint64_t>::max() / kBytesPerMB) return false;
  return storage.databaseBytes > limit * kBytesPerMB;
}

std::string overLimitText() {
  return fillPlaceholders(localizedText("数据库文件超过上限。删除记录后空出的空间会在压缩后归还；每条风险发现最近的 %@ "
                                        "条相关连接不会因上限删除，只剩这些数据时文件仍可能超过上限。"),
                          {kEvidenceFlowsPerFinding});
}

std::optional<std::string> evictionText(const StorageStatus& storage) {
  if (storage.evictedFlows == 0 && storage.evictedFileActivities == 0) return std::nullopt;
  // The connection count opens the sentence and stays even at zero: no connections and 7 file
  // activities give "因上限已提前删除 0 条连接、7 条文件活动。"
  std::vector<std::string> parts{fillPlaceholders(localizedText("因上限已提前删除 %@ 条连接"), {storage.evictedFlows})};
  if (storage.evictedFileActivities != 0)
    parts.push_back(fillPlaceholders(localizedText("%@ 条文件活动"), {storage.evictedFileActivities}));
  std::string text = joined(parts, "、", ", ");
  // This clause brings its own semicolon, and the full stop is added after it, so the sentence
  // closes properly with or without the date.
  if (storage.oldestFlowAt)
    text += fillPlaceholders(localizedText("；现存最早的连接记录于 %@，更早的活动不再可查"),
                             {formattedDate(*storage.oldestFlowAt, DateStyle::abbreviated, TimeStyle::shortened)});
  return text + localizedText("。");
}

// Looks at the three counters only; entries in rejections produce no text here.
std::optional<std::string> droppedDataText(const IngestDiagnostics& d) {
  std::vector<std::string> parts;
  if (d.rejectedObservations != 0)
    parts.push_back(fillPlaceholders(localizedText("%@ 条格式异常的记录"), {d.rejectedObservations}));
  if (d.rejectedInventoryItems != 0)
    parts.push_back(fillPlaceholders(localizedText("%@ 个主机清单条目"), {d.rejectedInventoryItems}));
  if (d.unreadableStoredRecords != 0)
    parts.push_back(fillPlaceholders(localizedText("%@ 条无法读取的已存记录"), {d.unreadableStoredRecords}));
  if (parts.empty()) return std::nullopt;
  std::string text = localizedText("本次运行已丢弃") + joined(parts, "、", ", ") +
                     localizedText("，采集继续进行；这些数据没有参与分析");
  if (d.lastRejectedAt)
    text += fillPlaceholders(localizedText("（最近一次 %@）"),
                             {formattedDate(*d.lastRejectedAt, DateStyle::omitted, TimeStyle::standard)});
  return text + localizedText("。");
}

// Keeps the order of the list and does not merge equal codes. The codes themselves are not
// translated.
std::string rejectionCodesText(const std::vector<IngestDiagnostics::Rejection>& rejections) {
  std::vector<std::string> parts;
  for (const auto& r : rejections) parts.push_back(r.code + " × " + std::to_string(r.count));
  return joined(parts, "，", ", ");
}

// The four states share one colour, so a failure stands out by its icon and by the reason taken
// from state.text.
StatusLook locationStateLook(const LocationDatabaseState& state) {
  using Kind = LocationDatabaseState::Kind;
  switch (state.kind) {
    case Kind::opening: return {localizedText("正在打开"), NoltIcon::minusCircle, NoltPalette::textPrimary};
    case Kind::available: return {localizedText("已启用"), NoltIcon::checkCircle, NoltPalette::textPrimary};
    case Kind::missing:
      return {localizedText("没有 IP 位置数据库，位置和依赖它的规则不可用。可以立即检查更新来下载。"),
              NoltIcon::minusCircle, NoltPalette::textPrimary};
    case Kind::failed:
      return {fillPlaceholders(localizedText("IP 位置数据库打开失败：%@"), {state.text}), NoltIcon::alert,
              NoltPalette::textPrimary};
  }
  return {};
}

std::optional<std::string> locationVersionText(const std::optional<LocationDatabasePair>& data) {
  if (!data) return std::nullopt;
  return fillPlaceholders(localizedText(data->bundled ? "数据版本 %@（App 内置）" : "数据版本 %@（已更新）"),
                          {data->month});
}

// Only the idle state looks at lastChecked. Idle without an earlier check gives none, so there is
// no line to show.
std::optional<std::string> locationUpdateStatusText(const LocationUpdateStatus& status,
                                                    const std::optional<Timestamp>& lastChecked) {
  using Kind = LocationUpdateStatus::Kind;
  switch (status.kind) {
    case Kind::updated: return fillPlaceholders(localizedText("已更新到 %@ 的数据"), {status.text});
    case Kind::failed: return fillPlaceholders(localizedText("更新失败：%@"), {status.text});
    case Kind::checking: return localizedText("正在检查更新…");
    case Kind::upToDate: return localizedText("已是最新数据");
    case Kind::idle:
      if (!lastChecked) return std::nullopt;
      return fillPlaceholders(localizedText("上次检查：%@"),
                              {formattedDate(*lastChecked, DateStyle::abbreviated, TimeStyle::shortened)});
  }
  return std::nullopt;
}

// The macro has to expand to a string literal, since the pieces are joined at compile time.
std::string_view locationAttributionURL() { return "https://" NOLT_LOCATION_PROVIDER_DOMAIN "/"; }

std::string aboutVersionText(const std::optional<std::string>& shortVersion, const std::optional<std::string>& build) {
  // An empty short version counts as missing, and a build number is not shown on its own.
  if (!shortVersion || shortVersion->empty()) return localizedText("未知");
  if (build && !build->empty() && *build != *shortVersion) return *shortVersion + " (" + *build + ")";
  return *shortVersion;
}

std::string ruleCountText(const std::vector<DetectionRule>& rules) {
  if (rules.empty()) return localizedText("规则不可用");
  // Rules in another state, such as disabled or skipped, still count in the total.
  const auto running = std::count_if(rules.begin(), rules.end(), [](const DetectionRule& r) {
    return std::holds_alternative<DetectionRule::Active>(r.state);
  });
  return fillPlaceholders(localizedText("%@ 条（运行 %@ 条）"), {rules.size(), running});
}

// diagnosticsText calls title() directly, so the wording for running here does not reach the
// report.
std::string collectionText(const MonitoringStatus& status) {
  if (status.kind() == MonitoringStatus::Kind::running) return localizedText("已启用");
  return status.title();
}

// Fixed identifiers, left untranslated so that reports in either language name the state alike.
std::string_view enforcementStateName(EnforcementState state) {
  switch (state) {
    case EnforcementState::applied: return "applied";
    case EnforcementState::suspendedPin: return "suspendedPin";
    case EnforcementState::notSynced: return "notSynced";
    case EnforcementState::unconfirmed: return "unconfirmed";
    case EnforcementState::filterOff: return "filterOff";
  }
  return {};
}

std::string licenseFile(std::string_view programFolder) {
  const std::string folder(programFolder);
  // lexically_normal folds ".." by text alone: /opt/x/bin leads to
  // /opt/x/share/nolt/product-license.html. It does not touch the disk or follow symbolic links.
  const std::string installed =
      std::filesystem::path(folder + "/../share/nolt/product-license.html").lexically_normal().string();
  const std::string beside = folder + "/product-license.html";
  // With an error code, a failed lookup returns false instead of throwing, which is all the test
  // below needs.
  std::error_code error;
  if (!std::filesystem::is_regular_file(installed, error) && std::filesystem::is_regular_file(beside, error))
    return beside;
  return installed;
}

// The static owns the text behind the returned view and is filled on the first call, so files that
// appear later do not change the result. Qt needs its application object for applicationDirPath,
// so that call has to come after the object is made.
std::string_view licenseURL() {
  static const std::string url =
      QUrl::fromLocalFile(QString::fromStdString(licenseFile(QCoreApplication::applicationDirPath().toStdString())))
          .toString()
          .toStdString();
  return url;
}

std::string kernelVersionLine(std::string_view release) {
  std::int64_t parts[3] = {0, 0, 0};
  const char* at = release.data();
  const char* end = release.data() + release.size();
  // An empty release never enters the loop and gives 0.0.0.
  for (int i = 0; i < 3 && at < end; ++i) {
    // from_chars needs no terminator, so it can read the view in place. "6.1.0-18-amd64" gives 6,
    // 1 and 0, and "-18" is not reached.
    auto [next, ec] = std::from_chars(at, end, parts[i]);
    // A part without a number, or one too large for 64 bits, reads 0 and ends the parsing, so
    // "x.y" gives 0.0.0.
    if (ec != std::errc()) {
      parts[i] = 0;
      break;
    }
    // Testing for the end first keeps *next inside the view. "5.15" leaves here with the patch
    // still 0.
    if (next == end || *next != '.') break;
    at = next + 1;
  }
  return "Linux " + std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]);
}

std::string diagnosticsText(const DiagnosticsInput& in) {
  // Fills in for empty lists, so their labels are not left without a value.
  const std::string none = localizedText("无");
  std::vector<std::string> lines{
      "Nolt " + in.version,
      in.systemLine,
      fillPlaceholders(localizedText("采集：%@"), {in.monitoring.title()}),
      fillPlaceholders(localizedText("阻断：%@"), {enforcementStateName(in.enforcement)}),
      fillPlaceholders(localizedText("检测规则：%@"), {ruleCountText(in.rules)}),
      fillPlaceholders(localizedText("Core 已停止采集：%@"), {localizedText(in.coreFailed ? "是" : "否")}),
      fillPlaceholders(localizedText("暂缺的数据：%@"),
                       {in.missingItems.empty() ? none : joined(in.missingItems, "、", ", ")}),
  };
  // Goes between the fixed lines, as the eighth, and gives the size as a plain byte count, unlike
  // databaseLineText.
  if (in.storage)
    lines.push_back(fillPlaceholders(
        localizedText("数据库：%@ 字节 / 上限 %@ MB，连接 %@ 条，发现 %@ 条"),
        {in.storage->databaseBytes, in.storageLimitMB, in.storage->flowCount, in.storage->findingCount}));
  const std::string codes = rejectionCodesText(in.ingest.rejections);
  lines.push_back(fillPlaceholders(localizedText("丢弃的数据：%@"), {codes.empty() ? none : codes}));
  lines.push_back(fillPlaceholders(localizedText("App 繁忙时丢弃的连接事件：%@"), {in.droppedFlowEvents}));
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

std::span<const AiProviderPreset> aiProviderPresets() { return kPresets; }

std::string_view presetID(std::string_view endpoint) {
  for (const AiProviderPreset& p : kPresets) {
    if (endpoint == p.endpoint) return p.id;
    // With the length fixed, prefix and suffix can neither overlap nor leave a gap. The first
    // preset needs 25 + 17 = 42 characters; a slash at the end makes 43 and fails.
    if (endpoint.size() == p.endpoint.size() + kChatCompletionsPath.size() && endpoint.starts_with(p.endpoint) &&
        endpoint.ends_with(kChatCompletionsPath))
      return p.id;
  }
  return kCustomPresetID;
}

// Null for an id without a row, "custom" included, so callers have to check. The pointer refers to
// the static table and is not theirs to free.
const AiProviderPreset* findPreset(std::string_view id) {
  for (const AiProviderPreset& p : kPresets)
    if (p.id == id) return &p;
  return nullptr;
}

std::string presetTitle(std::string_view id) {
  if (id == "openai") return "OpenAI";
  if (id == "ark") return localizedText("火山方舟");
  if (id == "deepseek") return "DeepSeek";
  if (id == "ollama") return localizedText("本机模型（Ollama）");
  return localizedText("其他 OpenAI 兼容服务");
}

std::vector<std::string> maskEntries(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    // The last line may lack a line feed; find then returns npos, which is cut to the text's size.
    // "a\n\n  b  \n" gives the ranges 0–1, 2–2, 3–8 and 9–9, and the two empty ones are skipped.
    const std::size_t end = std::min(text.find('\n', start), text.size());
    if (end > start) out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Blank lines dropped by maskEntries do not come back, and an entry that holds a line feed would
// be read back as two.
std::string maskText(const std::vector<std::string>& entries) {
  std::string out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += '\n';
    out += entries[i];
  }
  return out;
}

// Prints the number as given; it is not held to kMinDailyCases and kMaxDailyCases here.
std::string dailyCaseLimitText(std::int64_t limit) {
  return fillPlaceholders(localizedText("每天最多分析 %@ 项新的可疑行为"), {limit});
}

// The 24 hours are part of the wording, so the count passed in has to cover that same window.
std::string sendRecordCountText(std::int64_t count) {
  return fillPlaceholders(localizedText("最近 24 小时共 %@ 条发送记录"), {count});
}

}  // namespace nolt_app::ui::settings
