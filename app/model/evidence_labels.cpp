/*
 * Turns the key and value of an evidence item into text for a person. The key alone decides how a
 * value is treated: signature keys are split into status and team, keys in the translated set go
 * through the value table, and the rest keep their value unchanged. primaryEvidenceSubject() picks
 * one item by a fixed order of keys and formats it through the same path, so a subject reads the
 * same as in the evidence list. The tables are built on first use and not changed afterwards.
 */
#include "app/model/evidence_labels.h"

#include "app/model/archive_names.h"

#include <unordered_map>
#include <unordered_set>

#include "app/model/ui_language.h"

namespace nolt_app {

namespace {

using KeyMap = std::unordered_map<std::string_view, const char*>;
using KeySet = std::unordered_set<std::string_view>;

// Holds labels for keys only; how a key's value is shown is decided by the two key sets below.
// Labels need not be unique: network.destination and network.destinations share one. A label
// therefore cannot be turned back into its key.
const KeyMap& labelTable() {
  static const KeyMap table{
      {"application.bundle_id", "应用 Bundle ID"},
      {"application.bundle_path", "应用路径"},
      {"application.current_signature", "当前签名"},
      {"application.executable_path", "可执行文件"},
      {"application.previous_signature", "上次签名"},
      {"application.signature_change", "签名变化"},
      {"application.signing_status", "签名状态"},
      {"baseline.prior_enriched_flow_count", "此前同类连接数"},
      {"device_management.mdm_enrolled", "MDM 注册"},
      {"device_management.profile_added", "新增描述文件"},
      {"file.read_paths", "以读取权限打开的文件"},
      {"host.inventory_coverage", "采集覆盖"},
      {"launch_item.change", "启动项变化"},
      {"launch_item.identifier", "启动项文件"},
      {"launch_item.kind", "启动项类型"},
      {"launch_item.label", "启动项标签"},
      {"launch_item.program_path", "启动项程序"},
      {"launch_item.program_signature", "启动项程序签名"},
      {"launch_item.program_user_writable", "程序位于用户可写目录"},
      {"launch_item.start_interval_seconds", "运行间隔（秒）"},
      {"network.bytes_sent", "发送字节数"},
      {"network.change", "网络配置变化"},
      {"network.destination", "目的地"},
      {"network.destination_port_count", "目的端口数"},
      {"network.destination_ports", "目的端口"},
      {"network.destinations", "目的地"},
      {"network.dns_server", "DNS 服务器"},
      {"network.inbound_connection_count", "入站连接数"},
      {"network.interval_range_ms", "连接间隔范围（毫秒）"},
      {"network.new_destination_asns", "新出现的 ASN"},
      {"network.new_destination_countries", "新出现的国家或地区"},
      {"network.post_read_bytes_observed", "打开文件后是否观察到发送量增加"},
      {"network.primary_interface", "主网络接口"},
      {"network.router", "默认网关"},
      {"process.bytes_sent_in_window", "采样窗口内发送字节数"},
      {"process.claimed_identity", "声称的身份"},
      {"process.effective_user_id", "有效用户 ID"},
      {"process.executable_path", "进程程序"},
      {"process.executable_quarantined", "带隔离标记"},
      {"process.executable_set_user_id", "setuid 程序"},
      {"process.executable_user_writable", "程序位于用户可写目录"},
      {"process.name", "进程名"},
      {"process.parent_bundle_id", "父进程应用"},
      {"process.real_user_id", "真实用户 ID"},
      {"process.risky_entitlements", "危险 entitlement"},
      {"process.sample_window_ms", "采样窗口（毫秒）"},
      {"process.signature", "进程签名"},
      {"security_control.change", "状态变化"},
      {"security_control.kind", "防护项"},
      {"socket.local_endpoint", "监听地址"},
      {"system_extension.identifier", "系统扩展"},
      {"system_extension.team_identifier", "扩展团队 ID"},
  };
  return table;
}

// One table serves all the keys, so a word has the same text wherever it is translated. An entry
// has no effect by itself: valueLabel() is called just for keys in signatureKeys() or
// translatedValueKeys().
const KeyMap& valueTable() {
  static const KeyMap table{
      {"true", "是"},
      {"false", "否"},
      {"added", "新增"},
      {"modified", "已修改"},
      {"partial", "部分（受权限限制）"},
      {"unsigned", "未签名"},
      {"invalid", "签名无效"},
      {"trusted", "可信"},
      {"unknown", "未知"},
      {"unavailable", "不可用"},
      {"platform", "Apple 系统签名"},
      {"ad_hoc", "临时签名"},
      {"team_signed", "开发者签名"},
      {"user_agent", "用户 LaunchAgent"},
      {"global_agent", "全局 LaunchAgent"},
      {"daemon", "LaunchDaemon"},
      {"login_item", "登录项"},
      {"signature_invalidated", "签名失效"},
      {"signature_removed", "签名被移除"},
      {"team_identifier_changed", "签名团队变更"},
      {"signing_identifier_changed", "签名标识变更"},
      {"dns_server_added", "新增 DNS 服务器"},
      {"proxy_auto_config_enabled", "启用了代理自动配置"},
      {"disabled", "已关闭"},
      {"disabled_since_previous_check", "自上次检查后被关闭"},
      {"system_integrity_protection", "系统完整性保护（SIP）"},
      {"gatekeeper", "Gatekeeper"},
      {"filevault", "FileVault"},
  };
  return table;
}

// Values under these keys have the form "status" or "status:team". A key listed here is split at
// the colon, so a key whose values may hold a colon for another reason, such as a path or an
// endpoint, does not belong here.
const KeySet& signatureKeys() {
  static const KeySet keys{"application.current_signature", "application.previous_signature",
                           "application.signing_status", "launch_item.program_signature", "process.signature"};
  return keys;
}

// Lists keys whose values are words from a fixed set. Free text stays out, because a name or path
// that happens to equal a table word would be replaced: a process.name of "daemon" must remain
// "daemon".
const KeySet& translatedValueKeys() {
  static const KeySet keys{"application.signature_change",
                           "device_management.mdm_enrolled",
                           "host.inventory_coverage",
                           "launch_item.change",
                           "launch_item.kind",
                           "launch_item.program_user_writable",
                           "network.change",
                           "process.executable_quarantined",
                           "process.executable_set_user_id",
                           "process.executable_user_writable",
                           "security_control.change",
                           "security_control.kind"};
  return keys;
}

// In order of preference.
constexpr std::string_view kSubjectKeys[] = {
    "launch_item.label",       "launch_item.program_path",        "application.bundle_path",
    "process.executable_path", "system_extension.identifier",     "socket.local_endpoint",
    "security_control.kind",   "device_management.profile_added", "network.dns_server",
};

// The match is exact and case-sensitive: "true" becomes "是", while "True" comes back unchanged.
std::string valueLabel(std::string_view value) {
  const auto& table = valueTable();
  const auto it = table.find(value);
  return it == table.end() ? std::string(value) : localizedText(it->second);
}

// Splits at most once at ":", dropping empty pieces; a dropped piece does
// not use up the split.
std::vector<std::string_view> signaturePieces(std::string_view value) {
  // The pieces are views into `value` and must not outlive its text. "team_signed:ABC" gives
  // "team_signed" and "ABC", ":platform" gives just "platform", and "team_signed:" gives just
  // "team_signed".
  std::vector<std::string_view> pieces;
  while (!value.empty()) {
    // Once one piece is held, the rest is taken whole, later colons included: "a:b:c" gives "a"
    // and "b:c". Testing this before the next search is what limits the result to two pieces.
    if (pieces.size() == 1) {
      pieces.push_back(value);
      break;
    }
    const auto colon = value.find(':');
    // With no colon left the count is npos, and substr then returns the whole remainder.
    const auto piece = value.substr(0, colon);
    if (!piece.empty()) pieces.push_back(piece);
    if (colon == std::string_view::npos) break;
    // Drops the colon too, so each round shortens the text. If the colon was the last character,
    // nothing is left and the loop ends.
    value.remove_prefix(colon + 1);
  }
  return pieces;
}

}  // namespace

std::string evidenceLabel(std::string_view key) {
  const auto& table = labelTable();
  const auto it = table.find(key);
  return it == table.end() ? std::string(key) : localizedText(it->second);
}

std::string evidenceDisplayValue(std::string_view key, std::string_view value) {
  // The signature test comes first, so a key placed in both sets would be treated as a signature.
  if (signatureKeys().contains(key)) {
    const auto pieces = signaturePieces(value);
    // No pieces means the value was empty or made of colons only; it is then looked up as it
    // stands, which also keeps pieces[0] from being read on an empty list.
    const std::string status = valueLabel(pieces.empty() ? value : pieces[0]);
    // The team is added whenever a second piece exists, whatever the status is. "team_signed:ABC"
    // gives the status "开发者签名" and the name archiveName finds for "ABC", or "ABC" itself.
    if (pieces.size() == 2) return fillPlaceholders(localizedText("%@（团队 %@）"), {status, archiveName(pieces[1])});
    return status;
  }
  if (translatedValueKeys().contains(key)) return valueLabel(value);
  return std::string(value);
}

std::optional<std::string> primaryEvidenceSubject(const std::vector<EvidenceItem>& items) {
  // Keys form the outer loop, so preference beats the order of the items: a launch_item.label wins
  // over a process.executable_path that stands before it. An empty value is passed over and the
  // search goes on, first to later items with the same key and then to the next key.
  for (const auto key : kSubjectKeys)
    for (const auto& item : items)
      if (item.key == key && !item.value.empty()) return evidenceDisplayValue(item.key, item.value);
  return std::nullopt;
}

}  // namespace nolt_app
