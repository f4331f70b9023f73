/*
 * Turns findings, rules, blocks and filter reports into the lists, labels and settings that the
 * risk screens show or send. Functions take their input as arguments and return new values or
 * views into those arguments; the only data that outlives a call is constant tables. The longest
 * path is the block sheet: a draft's raw text is normalized, validated, summarized and turned into
 * a stored scope, which a second summary later describes again. Display text is keyed by its
 * Chinese wording through localizedText, with values put in by fillPlaceholders. A result of
 * nullopt mostly means that a line or section is left out.
 */
#include "app/ui/risk/risk_derivations.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <variant>

#include <QString>

#include "app/model/ui_language.h"
#include "app/ui/design/formatting.h"
#include "shared/base/hex.h"
#include "shared/base/ip_address.h"
#include "shared/base/utf8.h"

namespace nolt_app::risk {
namespace {

// The separator depends on the text built so far, not on the position, so an empty first part
// leaves no leading dot.
std::string joinParts(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += " \u00B7 ";
    out += part;
  }
  return out;
}

// Only a to z change, whatever the locale; the bytes of multi-byte UTF-8 characters lie outside
// that range and stay intact.
std::string asciiUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// Checks length and hyphens only; isValidBlockDestination has already limited the characters. The
// empty test has to come first, because front() and back() are undefined on an empty view.
bool isValidLabel(std::string_view label) {
  return !label.empty() && label.size() <= kMaxBlockLabelLength && label.front() != '-' && label.back() != '-';
}

// Empty pieces are kept so that callers can see misplaced dots: "a..b" gives "a", "", "b" and "a."
// gives "a", "". Even an empty text gives one piece, so back() on the result is valid. The pieces
// are views into the text, which has to outlive them.
std::vector<std::string_view> splitAtDots(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const auto dot = text.find('.', start);
    pieces.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return pieces;
}

// A default Timestamp is its clock's epoch, so the milliseconds are added to that. The explicit
// cast also allows a tick coarser than a millisecond, to which the value is then truncated.
Timestamp fromUnixMs(std::int64_t ms) {
  return Timestamp{} + std::chrono::duration_cast<Timestamp::duration>(std::chrono::milliseconds(ms));
}

}  // namespace

std::string severityTitle(RiskLevel level) {
  switch (level) {
    case RiskLevel::low: return localizedText("低");
    case RiskLevel::medium: return localizedText("中");
    case RiskLevel::high: return localizedText("高");
    case RiskLevel::critical: return localizedText("严重");
  }
  // Reached only for a value outside the four levels, which gets an empty title.
  return {};
}

std::vector<SeverityOption> severityOptions(const std::vector<SecurityFinding>& findings) {
  // The enum's numeric value is the index, so levels have to stay within 0 to 3; a fifth level
  // needs a larger array as well as an entry in the list below.
  std::array<std::size_t, 4> counts{};
  for (const auto& finding : findings) ++counts[static_cast<std::size_t>(finding.severity)];
  std::vector<SeverityOption> options;
  // The total comes from the list itself, not from the four counters. Two high findings and one
  // low one give "全部 3", "严重 0", "高 2", "中 0", "低 1" before translation.
  options.push_back({std::nullopt, fillPlaceholders(localizedText("全部 %@"), {findings.size()})});
  for (const auto level : {RiskLevel::critical, RiskLevel::high, RiskLevel::medium, RiskLevel::low}) {
    options.push_back({level, severityTitle(level) + " " + std::to_string(counts[static_cast<std::size_t>(level)])});
  }
  return options;
}

bool isShownAtLevel(const SecurityFinding& finding, std::optional<RiskLevel> filter) {
  return !filter || finding.severity == *filter;
}

std::vector<SecurityFinding> filteredFindings(const std::vector<SecurityFinding>& findings,
                                              std::optional<RiskLevel> filter) {
  std::vector<SecurityFinding> out;
  for (const auto& finding : findings) {
    if (isShownAtLevel(finding, filter)) out.push_back(finding);
  }
  return out;
}

// Only the application's name is compared, not the rest of the application. A field newly drawn on
// the card has to be added here too, or two findings that differ only in it count as the same.
bool drawsSameCard(const SecurityFinding& a, const SecurityFinding& b) {
  return a.id == b.id && a.severity == b.severity && a.detectedAt == b.detectedAt && a.ruleID == b.ruleID &&
         a.title == b.title && a.summary == b.summary && a.recommendation == b.recommendation &&
         a.subject == b.subject && a.application.name == b.application.name;
}

std::int64_t approvedFindingCount(const std::vector<TrustedBehavior>& behaviours) {
  std::int64_t total = 0;
  for (const auto& behaviour : behaviours) total += behaviour.suppressedFindings;
  return total;
}

// Comparing the two list sizes avoids a fixed number here, so an inventory added to items() is
// taken into account without a change.
bool isCoverageComplete(const CoreCapabilitySummary& capabilities) {
  const auto& inventories = capabilities.hostInventories;
  return capabilities.networkMetadata && inventories.coveredItems().size() == inventories.items().size();
}

std::vector<HostInventoryCoverage::Item> coverageItems(const CoreCapabilitySummary& capabilities) {
  // Network metadata is a flag outside the host inventories, so it gets an item of its own;
  // coverageTitle then counts it in both numbers.
  std::vector<HostInventoryCoverage::Item> items{{localizedText("网络连接"), capabilities.networkMetadata}};
  for (auto& item : capabilities.hostInventories.items()) items.push_back(std::move(item));
  return items;
}

// With ten items of which network connections and seven inventories are available, the title ends
// in 8/10.
std::string coverageTitle(const CoreCapabilitySummary& capabilities) {
  const auto items = coverageItems(capabilities);
  std::size_t available = 0;
  for (const auto& item : items) available += item.available ? 1 : 0;
  return fillPlaceholders(localizedText("检测覆盖范围 %@/%@"), {available, items.size()});
}

// Title and detail are chosen independently: the title by whether other levels have findings, the
// detail by coverage. With incomplete coverage the detail says that unavailable data was not
// checked, so that an empty list is not read as an absence of risk.
EmptyStateText findingsEmptyState(bool anyFindings, const CoreCapabilitySummary& capabilities) {
  return {localizedText(anyFindings ? "这个等级没有发现" : "已覆盖范围内没有发现"),
          localizedText(isCoverageComplete(capabilities) ? "Nolt Core 会持续分析新的采集数据。"
                                                         : "上方标为不可用的数据没有被检查，不能视为没有风险。")};
}

std::vector<DetectionRule> filteredRules(const std::vector<DetectionRule>& rules, std::string_view search) {
  if (search.empty()) return rules;
  // Matching goes through QString because its case-insensitive search works on Unicode characters,
  // where a byte comparison would handle ASCII at best. The needle is converted once and shared by
  // every rule.
  const auto needle = QString::fromUtf8(search.data(), static_cast<qsizetype>(search.size()));
  const auto holds = [&needle](const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).contains(needle, Qt::CaseInsensitive);
  };
  std::vector<DetectionRule> out;
  for (const auto& rule : rules) {
    if (holds(rule.title) || holds(rule.id)) out.push_back(rule);
  }
  return out;
}

std::string capabilityName(std::string_view identifier) {
  struct Entry {
    std::string_view identifier;
    std::string_view name;
  };
  // The table holds lookup keys, not finished texts; localizedText runs on each call. An
  // identifier absent from it falls through to the end and is shown raw, so a new capability stays
  // visible before it has a name.
  static constexpr Entry kNames[] = {
      {"network_metadata", "网络连接"},
      {"application_attribution", "应用归属"},
      {"exact_byte_counters", "精确字节计数"},
      {"domain_attribution", "域名归属"},
      {"application_signature", "应用签名"},
      {"executable_path", "可执行文件路径"},
      {"process_events", "进程事件"},
      {"file_events", "文件活动"},
      {"inbound_flows", "入站连接"},
      {"enforcement", "阻断能力"},
      {"destination_enrichment", "IP 位置数据库"},
      {"launch_item_inventory", "启动项"},
      {"application_inventory", "已安装应用"},
      {"process_inventory", "进程"},
      {"listening_socket_inventory", "监听端口"},
      {"process_traffic_counters", "进程流量"},
      {"network_configuration", "网络配置"},
      {"security_posture", "系统安全设置"},
      {"system_extension_inventory", "系统扩展"},
      {"device_management", "设备管理"},
  };
  for (const auto& entry : kNames) {
    if (entry.identifier == identifier) return localizedText(entry.name);
  }
  return std::string(identifier);
}

RuleStateLabel stateLabel(const DetectionRule& rule) {
  if (std::holds_alternative<DetectionRule::Active>(rule.state)) {
    return {RuleStateKind::running, localizedText("运行中")};
  }
  if (std::holds_alternative<DetectionRule::Disabled>(rule.state)) {
    return {RuleStateKind::turnedOff, localizedText("已停用")};
  }
  // After the two tests above, Skipped is the alternative left. A further state needs its own test
  // before this line, since std::get throws when the variant holds something else.
  const auto& missing = std::get<DetectionRule::Skipped>(rule.state).missingCapabilities;
  if (missing.empty()) return {RuleStateKind::skipped, localizedText("已跳过：缺少所需数据")};
  // The separator is looked up as well, because list punctuation differs between languages.
  // Missing network_metadata and process_inventory read "已跳过：缺少网络连接、进程" before translation.
  const auto separator = localizedText("、");
  std::string names;
  for (const auto& identifier : missing) {
    if (!names.empty()) names += separator;
    names += capabilityName(identifier);
  }
  return {RuleStateKind::skipped, fillPlaceholders(localizedText("已跳过：缺少%@"), {names})};
}

bool isRuleEnabled(const DetectionRule& rule) { return !std::holds_alternative<DetectionRule::Disabled>(rule.state); }

// An update carries all three values, so the functions below start from this copy and change one,
// which leaves the other two as they were. A skipped rule comes out as enabled, so editing its
// severity does not turn it off.
RuleSettings currentSettings(const DetectionRule& rule) {
  return {isRuleEnabled(rule), rule.severityOverride, rule.autoBlock};
}

RuleSettings withEnabled(const DetectionRule& rule, bool enabled) {
  auto settings = currentSettings(rule);
  settings.enabled = enabled;
  return settings;
}

// Passing nullopt removes the override, which is the "按证据" choice of the picker.
RuleSettings withSeverity(const DetectionRule& rule, std::optional<RiskLevel> severityOverride) {
  auto settings = currentSettings(rule);
  settings.severityOverride = severityOverride;
  return settings;
}

// Only switching off gives settings at once. For switching on, the empty result tells the caller
// to ask, and withAutoBlockConfirmed builds the settings after the answer.
std::optional<RuleSettings> withAutoBlockSwitched(const DetectionRule& rule, bool on) {
  if (on) return std::nullopt;
  auto settings = currentSettings(rule);
  settings.autoBlock = false;
  return settings;
}

RuleSettings withAutoBlockConfirmed(const DetectionRule& rule) {
  auto settings = currentSettings(rule);
  settings.autoBlock = true;
  return settings;
}

std::vector<SeverityOption> severityOverrideOptions() {
  std::vector<SeverityOption> options{{std::nullopt, localizedText("按证据")}};
  for (const auto level : {RiskLevel::low, RiskLevel::medium, RiskLevel::high, RiskLevel::critical}) {
    options.push_back({level, severityTitle(level)});
  }
  return options;
}

// The list is built on the first call and lives until the program ends, so the reference stays
// valid. blockExpirationFromText searches it, so a new choice has to be added here as well as to
// the switches.
const std::vector<BlockExpiration>& allBlockExpirations() {
  static const std::vector<BlockExpiration> all{BlockExpiration::fiveMinutes, BlockExpiration::oneHour,
                                                BlockExpiration::permanent};
  return all;
}

// These are fixed identifiers, not display text, and are never translated. Renaming one makes
// blockExpirationFromText reject text produced under the former name.
std::string_view toText(BlockExpiration expiration) {
  switch (expiration) {
    case BlockExpiration::fiveMinutes: return "fiveMinutes";
    case BlockExpiration::oneHour: return "oneHour";
    case BlockExpiration::permanent: return "permanent";
  }
  return {};
}

// Searching through toText keeps the two directions in step without a second table. The match is
// exact, including case; anything else gives nullopt.
std::optional<BlockExpiration> blockExpirationFromText(std::string_view raw) {
  for (const auto expiration : allBlockExpirations()) {
    if (toText(expiration) == raw) return expiration;
  }
  return std::nullopt;
}

std::string blockExpirationTitle(BlockExpiration expiration) {
  switch (expiration) {
    case BlockExpiration::fiveMinutes: return localizedText("5 分钟");
    case BlockExpiration::oneHour: return localizedText("1 小时");
    case BlockExpiration::permanent: return localizedText("永久");
  }
  return {};
}

// An action at 1'000'000 with five minutes expires at 1'300'000. The 0 for permanent is a marker
// rather than a time, and blockExpirationText reads it back as such.
std::int64_t expiryUnixMs(BlockExpiration expiration, std::int64_t actionUnixMs) {
  switch (expiration) {
    case BlockExpiration::fiveMinutes: return actionUnixMs + 300'000;
    case BlockExpiration::oneHour: return actionUnixMs + 3'600'000;
    case BlockExpiration::permanent: return 0;
  }
  return 0;
}

std::optional<std::uint32_t> parseBlockPort(std::string_view text) {
  const auto trimmed = nolt_shared::trim_white_space(text);
  // Non-ASCII digits are numeric but never a port; ten digits already pass 2^32.
  if (trimmed.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : trimmed) {
    if (!isAsciiDigit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps the value small: it is at most 65535 before the next step,
    // so text of any length cannot overflow it. "65536" passes through 6553 and is refused at its
    // last digit, while "0080" gives 80.
    if (value > kMaxBlockPort) return std::nullopt;
  }
  // Zero is refused as a typed port because a stored port of 0 means that there is no port limit.
  if (value == 0) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// parseBlockPort returns nullopt for blank and for bad text alike, so the blank case is tested
// separately here.
bool isValidBlockPort(std::string_view text) {
  return nolt_shared::trim_white_space(text).empty() || parseBlockPort(text).has_value();
}

bool isValidBlockDestination(std::string_view text) {
  if (text.empty()) return true;
  // The limit counts bytes, not characters.
  if (text.size() > kMaxBlockDestinationLength) return false;
  // The text is read by code point so that white space outside ASCII is found too. It has to
  // happen before the colon branch, which returns without reaching the character check further
  // down.
  for (std::size_t at = 0; at < text.size();) {
    const auto [c, length] = nolt_shared::decode_utf8_char(text.substr(at));
    if (c == U'*' || nolt_shared::is_white_space(c)) return false;
    at += length;
  }
  // A colon can appear in neither a host name nor an IPv4 address, so such text has to be an IPv6
  // address as a whole; "example.com:443" is refused here. A zone suffix such as "fe80::1%en0" is
  // turned away before parsing.
  if (text.find(':') != std::string_view::npos) {
    if (text.find('%') != std::string_view::npos) return false;
    const auto address = nolt_shared::IpAddress::parse(text);
    return address.ok() && address.value().is_v6();
  }
  bool digitsAndDots = true;
  for (const char c : text) {
    // Upper-case letters fail, which is why callers normalize first. A name with non-ASCII letters
    // passes only in its "xn--" form.
    const bool allowed = (c >= 'a' && c <= 'z') || isAsciiDigit(c) || c == '.' || c == '-';
    if (!allowed) return false;
    if (!isAsciiDigit(c) && c != '.') digitsAndDots = false;
  }
  const auto labels = splitAtDots(text);
  // Text made only of digits and dots is treated as an IPv4 address and never as a name, and the
  // count of four refuses short forms such as "10.1". Empty pieces are not counted, so "1.2.3.4."
  // also reaches four and is left to the parser.
  if (digitsAndDots) {
    std::size_t pieces = 0;
    for (const auto label : labels) pieces += label.empty() ? 0 : 1;
    const auto address = nolt_shared::IpAddress::parse(text);
    return pieces == 4 && address.ok() && address.value().is_v4();
  }
  // The last label must exist and hold a non-digit: "example.com." ends in an empty label and
  // "host.123" in a numeric one, so both are refused. A single label such as "localhost" can pass.
  const auto last = labels.back();
  bool lastAllDigits = true;
  for (const char c : last) lastAllDigits = lastAllDigits && isAsciiDigit(c);
  if (last.empty() || lastAllDigits) return false;
  for (const auto label : labels) {
    if (!isValidLabel(label)) return false;
  }
  return true;
}

std::string normalizedBlockDestination(std::string_view text) {
  std::string out(nolt_shared::trim_white_space(text));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Port text that does not parse counts as no port here, and scope() stores 0 for it. isValid()
// therefore has to be asked first, as it is what tells "abc" from a blank field.
bool BlockScopeDraft::isUnrestricted() const {
  return normalizedBlockDestination(host).empty() && !parseBlockPort(port) && transport.empty() &&
         expiration == BlockExpiration::permanent && !includeChildren;
}

std::optional<BlockScope> BlockScopeDraft::scope(std::int64_t actionUnixMs) const {
  if (isUnrestricted()) return std::nullopt;
  BlockScope scope;
  scope.host = normalizedBlockDestination(host);
  scope.port = parseBlockPort(port).value_or(0);
  scope.transport = transport;
  // The time runs from the action passed in, not from when the draft was filled in.
  scope.expiresAtUnixMs = expiryUnixMs(expiration, actionUnixMs);
  scope.includeChildren = includeChildren;
  return scope;
}

// Destination, port, protocol and duration are always named, even when unlimited. Host "
// Example.com ", port "443", transport "tcp" and one hour give "仅 example.com · 端口 443 · TCP · 1
// 小时".
std::string BlockScopeDraft::summary() const {
  std::vector<std::string> parts;
  const auto destination = normalizedBlockDestination(host);
  parts.push_back(destination.empty() ? localizedText("所有目标")
                                      : fillPlaceholders(localizedText("仅 %@"), {destination}));
  const auto trimmedPort = nolt_shared::trim_white_space(port);
  if (const auto number = parseBlockPort(port)) {
    parts.push_back(fillPlaceholders(localizedText("端口 %@"), {*number}));
  } else if (!trimmedPort.empty()) {
    // Text that is no valid port, such as "70000", is shown as typed; falling through to "所有端口"
    // would describe a wider block than the user entered.
    parts.push_back(fillPlaceholders(localizedText("端口 %@"), {trimmedPort}));
  } else {
    parts.push_back(localizedText("所有端口"));
  }
  parts.push_back(transport.empty() ? localizedText("所有协议") : asciiUpper(transport));
  parts.push_back(blockExpirationTitle(expiration));
  if (includeChildren) parts.push_back(localizedText("覆盖可归属的子进程（不保证全部）"));
  return joinParts(parts);
}

bool BlockScopeDraft::isValid() const {
  // The host is normalized here because its validator expects that form; the port check trims for
  // itself.
  return isValidBlockDestination(normalizedBlockDestination(host)) && isValidBlockPort(port);
}

std::string blockExpirationText(std::int64_t expiresAtUnixMs, Timestamp now) {
  // Negative values count as permanent along with 0.
  if (expiresAtUnixMs < 1) return localizedText("永久");
  const auto at = fromUnixMs(expiresAtUnixMs);
  const auto formatted = formattedDate(at, DateStyle::abbreviated, TimeStyle::shortened);
  // The comparison is strict, so a block expiring exactly at now still reads as upcoming.
  return fillPlaceholders(localizedText(at < now ? "已于 %@ 到期" : "%@ 到期"), {formatted});
}

// Unlike the draft's summary, this leaves out an unlimited port or protocol and shows the expiry
// as a date, since a stored scope holds a moment and not the chosen duration.
std::optional<std::string> blockScopeSummary(const std::optional<BlockScope>& scope, Timestamp now) {
  if (!scope) return std::nullopt;
  std::vector<std::string> parts;
  parts.push_back(scope->host.empty() ? localizedText("所有目标")
                                      : fillPlaceholders(localizedText("仅 %@"), {scope->host}));
  if (scope->port != 0) parts.push_back(fillPlaceholders(localizedText("端口 %@"), {scope->port}));
  if (!scope->transport.empty()) parts.push_back(asciiUpper(scope->transport));
  parts.push_back(blockExpirationText(scope->expiresAtUnixMs, now));
  if (scope->includeChildren) parts.push_back(localizedText("同时覆盖可归属的子进程（不保证全部）"));
  if (!scope->signingID.empty()) {
    parts.push_back(fillPlaceholders(localizedText("固定签名 %@"), {scope->signingID}));
  }
  // The code hash here is the file's own SHA-256 digest.
  if (!scope->codeHash.empty()) parts.push_back("SHA-256 " + hexPairs(scope->codeHash));
  return joinParts(parts);
}

std::string hexPairs(std::string_view bytes) { return nolt_shared::to_hex(bytes); }

std::string_view lastPathComponent(std::string_view path) {
  const auto slash = path.find_last_of('/');
  // A slash at the very end is fine: substr at the text's length gives an empty view. So "/a/b"
  // gives "b", "/a/" gives "" and "b" stays "b". The result points into the path and must not
  // outlive it.
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view fileNameOrPath(std::string_view path) {
  const auto last = lastPathComponent(path);
  return last.empty() ? path : last;
}

std::string blockSheetTitle(std::string_view path) {
  return fillPlaceholders(localizedText("阻断“%@”联网？"), {fileNameOrPath(path)});
}

// A missing report and a report without this path get different texts, so that "not known yet" is
// not shown as "nothing blocked". The lookup needs the exact path under which the filter reported
// the program.
std::string blockedAttemptsText(const std::optional<BlockedFlowReport>& report, const std::string& path) {
  if (!report) return localizedText("拦截次数：网络过滤器尚未上报");
  const auto start = formattedDate(report->since, DateStyle::abbreviated, TimeStyle::shortened);
  const auto entry = report->programs.find(path);
  if (entry == report->programs.end()) {
    return fillPlaceholders(localizedText("自 %@ 起没有拦截到新连接"), {start});
  }
  const auto last = formattedDate(entry->second.lastDroppedAt, DateStyle::omitted, TimeStyle::standard);
  return fillPlaceholders(localizedText("自 %@ 起已拦截 %@ 次新连接，最近一次 %@"),
                          {start, entry->second.droppedFlows, last});
}

EnforcementStatus enforcementStatus(EnforcementState state, bool hasBlocks) {
  switch (state) {
    case EnforcementState::applied: return {StatusTone::success, localizedText("网络过滤器正在执行当前阻断名单")};
    case EnforcementState::suspendedPin:
      return {StatusTone::warning, localizedText("有规则因程序指纹已更改或无法核验而暂停。请查看“我的决定”。")};
    case EnforcementState::notSynced:
      return {
          StatusTone::danger,
          localizedText(
              "阻断名单没有同步到网络过滤器，它可能仍在执行上一份名单。请暂停后重新开始采集；若名单超过上限，请先解除一些阻断。")};
    case EnforcementState::unconfirmed:
      return {StatusTone::warning,
              localizedText("无法确认阻断状态：网络扩展没有连接，过滤器可能仍在执行上一次收到的名单。")};
    // The only state where hasBlocks matters: a filter that is off is a danger when blocks are
    // waiting to be enforced, and mere information when there are none.
    case EnforcementState::filterOff:
      if (hasBlocks) {
        return {StatusTone::danger, localizedText("阻断未生效：网络过滤器已关闭。开始真实采集后才会执行阻断。")};
      }
      return {StatusTone::secondary, localizedText("网络过滤器已关闭，阻断需要先开始真实采集。")};
  }
  return {StatusTone::secondary, {}};
}

// The button's title tests the same isBinaryApproval(), so both have to change together for the
// wording to match what is revoked.
RevokeChoice revokeChoice(const TrustedBehavior& behaviour) {
  return behaviour.isBinaryApproval() ? RevokeChoice::binaryTrust : RevokeChoice::ruleTrust;
}

std::string revokeButtonTitle(const TrustedBehavior& behaviour) {
  return localizedText(behaviour.isBinaryApproval() ? "撤销信任" : "撤销认可");
}

// The digest holds raw bytes, so a 32-byte SHA-256 becomes 64 hexadecimal digits.
std::optional<std::string> trustedDigestLine(const TrustedBehavior& behaviour) {
  if (!behaviour.binaryDigest) return std::nullopt;
  return "SHA-256 " + hexPairs(*behaviour.binaryDigest);
}

std::string trustedBehaviourDetail(const TrustedBehavior& behaviour) {
  return fillPlaceholders(
      localizedText("%@ · %@ 认可 · 当前隐藏 %@ 条发现"),
      {TrustSubject::signerDescription(behaviour.subject.signer),
       formattedDate(behaviour.trustedAt, DateStyle::abbreviated, TimeStyle::shortened), behaviour.suppressedFindings});
}

// The flows are taken by value because they are sorted and cut in place; the caller's list is not
// changed by this.
std::optional<RelatedConnectionsPlan> relatedConnections(std::int64_t connectionCount,
                                                         std::vector<NetworkFlow> relatedFlows) {
  if (relatedFlows.empty()) return std::nullopt;
  RelatedConnectionsPlan plan;
  // Has to be taken before the list is cut. A count of 120 with 80 flows gives a title of 120, 50
  // rows and a note; a count of 3 with 5 flows gives 5, 5 rows and no note.
  plan.titleCount = std::max(connectionCount, static_cast<std::int64_t>(relatedFlows.size()));
  // Sorting comes before the cut, or the rows kept would not be the newest.
  ui::sortNewestFirst(relatedFlows, &NetworkFlow::timestamp);
  if (relatedFlows.size() > kMaxRelatedConnectionRows) relatedFlows.resize(kMaxRelatedConnectionRows);
  plan.shown = std::move(relatedFlows);
  if (static_cast<std::int64_t>(plan.shown.size()) < plan.titleCount) {
    plan.note = fillPlaceholders(localizedText("只显示最近 %@ 条。全部连接可在“连接”页查看。"), {plan.shown.size()});
  }
  return plan;
}

std::string evidenceNote(bool hasFileActivity) {
  return localizedText(
      hasFileActivity ? "证据只来自 Nolt 记录的连接和文件活动（谁、何时、连到哪、多少流量），不包含网络内容或文件正文。"
                      : "证据只来自 Nolt 记录的连接（谁、何时、连到哪、多少流量），不包含网络内容。");
}

// True for any signer other than these two forms, an empty one included. "team_signed:" is matched
// as a prefix, but "platform" only as the whole text.
bool needsPathOnlyWarning(std::string_view signer) {
  return !(signer.starts_with("team_signed:") || signer == "platform");
}

bool closesOnTrustChange(bool wasTrusted, bool isTrusted) { return !wasTrusted && isTrusted; }

std::string bannerTitle(const SecurityFinding& finding) {
  return fillPlaceholders(localizedText("新的%@风险：%@"), {severityTitle(finding.severity), finding.title});
}

// The finding's own subject wins, even when it is an empty string; the application's name is used
// only when no subject is set.
std::string findingSubjectLine(const SecurityFinding& finding) {
  return finding.subject.value_or(finding.application.name);
}

std::string trustConfirmationTitle(const TrustSubject& subject) {
  return fillPlaceholders(localizedText("信任 %@ 的所有行为？"), {fileNameOrPath(subject.executablePath)});
}

std::string trustConfirmationMessage(const TrustSubject& subject, std::string_view digest) {
  // The title shows just the file name, so the full path here is what tells apart two programs
  // with the same name.
  const auto detail = subject.executablePath + "\n\nSHA-256 " + hexPairs(digest);
  return fillPlaceholders(
      localizedText("Nolt 将在本机记录以下可执行文件的 SHA-256 指纹，停止该程序的所有规则提醒，包括高风险提醒。"
                    "文件变化或无法核验时会自动撤销信任。已有联网阻断保持不变。\n\n%@"),
      {detail});
}

std::vector<PendingConnection> pendingConnections(const std::optional<BlockedFlowReport>& report) {
  return report ? report->pending : std::vector<PendingConnection>{};
}

// Unlike fileNameOrPath, this does not fall back to the path: "/tmp/" gives the unknown-program
// text.
std::string promptProgramName(std::string_view path) {
  const auto last = lastPathComponent(path);
  return last.empty() ? localizedText("未知程序") : std::string(last);
}

std::string promptDestinationLine(std::string_view destination) {
  return fillPlaceholders(localizedText("连接到 %@"), {destination});
}

std::string promptDeadlineLine(Timestamp deadline) {
  return fillPlaceholders(localizedText("截止 %@"), {formattedDate(deadline, DateStyle::omitted, TimeStyle::standard)});
}

ActionHistory actionHistory(const std::optional<BlockedFlowReport>& report) {
  ActionHistory history;
  if (report) {
    // Taking entries from the front keeps the latest ones only because the report lists the newest
    // first; nothing is sorted here.
    const auto count = std::min(report->actions.size(), kMaxShownNetworkActions);
    history.shown.assign(report->actions.begin(), report->actions.begin() + static_cast<std::ptrdiff_t>(count));
  }
  // Exactly 20 actions are not cut; 25 are, leaving 20 rows. The footnote spells out the number
  // 20, so it has to change together with kMaxShownNetworkActions.
  const bool cut = report && history.shown.size() < report->actions.size();
  history.footnote = localizedText(cut ? "最多显示最近 20 条。" : "这里只显示最近的网络操作记录。");
  history.canClear = !history.shown.empty();
  return history;
}

std::optional<std::string> actionDestinationLine(std::string_view destination) {
  if (destination.empty()) return std::nullopt;
  return fillPlaceholders(localizedText("目标：%@"), {destination});
}

std::string actionTimeLine(const NetworkAction& action) {
  return formattedDate(action.time, DateStyle::abbreviated, TimeStyle::standard) + " \u00B7 " + action.outcome;
}

std::string detectionTimeText(Timestamp detectedAt) {
  return formattedDate(detectedAt, DateStyle::long_, TimeStyle::standard);
}

std::optional<std::string> waitingConnectionsText(const std::optional<BlockedFlowReport>& report) {
  if (!report || report->pending.empty()) return std::nullopt;
  return fillPlaceholders(localizedText("当前有 %@ 个等待回答的连接，请在弹出的提示中处理。"),
                          {report->pending.size()});
}

std::optional<std::string> evictedNote(const std::optional<BlockedFlowReport>& report) {
  if (!report || report->evicted == 0) return std::nullopt;
  return fillPlaceholders(localizedText("跟踪上限已达到，%@ 条旧连接已移出，无法请求中断。"), {report->evicted});
}

std::optional<std::string> ancestryNote(const std::optional<BlockedFlowReport>& report,
                                        const std::vector<BlockedProgram>& blocked) {
  if (!report || report->ancestry) return std::nullopt;
  // A block without a scope cannot ask for children. A draft that includes them is never
  // unrestricted, so scope() always gives it a scope and it is found here.
  const bool anyChildScope = std::any_of(blocked.begin(), blocked.end(), [](const BlockedProgram& program) {
    return program.scope && program.scope->includeChildren;
  });
  if (!anyChildScope) return std::nullopt;
  return localizedText("子进程归属不可用。请检查文件活动权限，当前只按直接来源匹配。");
}

std::string blockSourceLine(const BlockedProgram& program) {
  const auto date = formattedDate(program.blockedAt, DateStyle::abbreviated, TimeStyle::shortened);
  // Source and rule are independent: a manual block may also carry a rule ID, which is then shown
  // beside the date.
  const bool manual = program.source == BlockedProgram::Source::manual;
  if (program.ruleID) {
    return manual ? fillPlaceholders(localizedText("手动阻断 · %@ · %@"), {*program.ruleID, date})
                  : fillPlaceholders(localizedText("规则 %@ 自动阻断 · %@"), {*program.ruleID, date});
  }
  return fillPlaceholders(localizedText(manual ? "手动阻断 · %@" : "自动阻断 · %@"), {date});
}

std::optional<std::string> blockedScopeLine(const BlockedProgram& program, Timestamp now) {
  const auto summary = blockScopeSummary(program.scope, now);
  if (!summary) return std::nullopt;
  return fillPlaceholders(localizedText("阻断范围：%@"), {*summary});
}

std::string unblockConfirmationTitle(std::string_view path) {
  return fillPlaceholders(localizedText("允许“%@”重新联网？"), {lastPathComponent(path)});
}

std::string trustedGroupTitle(std::size_t count) {
  return fillPlaceholders(localizedText("信任的应用和认可的行为（%@）"), {count});
}

}  // namespace nolt_app::risk
