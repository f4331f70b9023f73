#pragma once

// Every detection rule, once: its identifier, which engine runs it and the
// function of the core that makes it, what the screens show of it (a title,
// a one-sentence summary and one piece of advice, as Chinese source texts
// that the application's text table puts into English), and whether its
// findings may go into an AI case. The engines build their rules from this
// list, in its order; the application's rule catalog and the AI case gate
// read it. Data only: the core alone reads the factory column.

#include <span>
#include <string_view>

namespace nolt_shared::rules {

enum class AiCases {
  allowed,   // findings may be described to the AI service
  withheld,  // findings never leave the machine in a case
};

enum class RuleEngine {
  network,       // a network rule object, in the network engine's table
  file_network,  // the network engine's file-to-network pass, after its table
  host,          // a host rule object, in the host engine's table
};

struct RuleRow {
  std::string_view id;
  RuleEngine engine;
  std::string_view title;
  std::string_view summary;
  std::string_view advice;
  AiCases ai_cases;
};

// ROW(id, engine, factory, ai_cases, title, summary, advice) for each rule.
// `factory` names the function in nolt_risk::rules, defined beside the rule,
// that makes its object (a row without it fails to link). Each engine runs
// its rules in this order.
// clang-format off
#define NOLT_RULE_ROWS(ROW) \
  ROW("APP-SIGN-001", network, make_untrusted_signature_rule, allowed, \
      "应用签名不可信", \
      "没有可信代码签名的应用正在产生网络连接。", \
      "确认应用来源；无法验证时暂停应用并隔离文件。") \
  ROW("APP-PATH-001", network, make_suspicious_path_rule, allowed, \
      "可疑目录中的程序正在联网", \
      "程序从下载、临时或其他用户可写目录启动并建立连接。", \
      "核实文件来源并进行恶意软件检查。") \
  ROW("NET-PORT-001", network, make_uncommon_port_rule, allowed, \
      "非常用端口外联", \
      "应用正在通过非常用端口访问外部网络。", \
      "确认端口是否符合该应用的预期用途。") \
  ROW("NET-UPLOAD-001", network, make_large_upload_rule, allowed, \
      "异常大流量上传", \
      "检测到较大的出站数据量，值得确认是否为预期操作。", \
      "核对目标服务和当时的用户操作。") \
  ROW("NET-BEACON-001", network, make_beaconing_rule, allowed, \
      "疑似周期性回连", \
      "应用以近似固定间隔重复连接同一目的地。", \
      "检查目标信誉、应用来源和后台常驻原因。") \
  ROW("NET-INBOUND-001", network, make_inbound_connection_rule, allowed, \
      "检测到外部入站连接", \
      "应用接收了来自公网地址的入站连接。", \
      "确认该应用是否预期提供远程访问或监听服务。") \
  ROW("NET-COUNTRY-001", network, make_country_first_seen_rule, allowed, \
      "首次连接到新的国家或地区", \
      "在已有足够连接历史后，应用首次连接到此前没有出现过的国家或地区。需要 App 内置的 IP 位置数据库。", \
      "确认该应用是否应当访问这个地区的服务。") \
  ROW("NET-ASN-001", network, make_asn_first_seen_rule, allowed, \
      "首次连接到新的网络运营商", \
      "在已有足够连接历史后，应用首次连接到此前没有出现过的自治系统（ASN）。需要 App 内置的 IP 位置数据库。", \
      "确认目标服务是否属于该应用的正常供应商。") \
  ROW("NET-SERVICE-001", network, make_service_purpose_rule, allowed, \
      "目标域名对应中转或转发服务", \
      "连接目标使用了已知的文件中转、paste、隧道或 webhook 域名；这不能证明最终连接到了该服务，也不能证明上传了文件内容。", \
      "核对目标服务及当时的操作，确认是否符合预期。") \
  ROW("FILE-NET-001", file_network, make_file_network_pass, allowed, \
      "文件访问与较大累计外联相关", \
      "文件以读取权限打开后，相关公网连接报告了较大的累计发送量。这不能证明程序读过文件或上传了文件内容。", \
      "核对用户操作与目标服务；不符合预期时检查文件、进程签名和目标信誉。") \
  ROW("PERSIST-LAUNCHD-001", host, make_launchd_persistence_rule, allowed, \
      "新增可疑的自启动项", \
      "新增或修改的 LaunchAgent/LaunchDaemon 会自动启动，其程序位于用户可写目录或签名较弱。", \
      "确认是否为自己安装的软件；无法确认时停用该启动项并检查程序文件。") \
  ROW("PERSIST-LOGIN-001", host, make_login_item_rule, allowed, \
      "新增可疑的登录项", \
      "新增的登录项或后台任务指向用户可写目录或签名较弱的程序。全局登录项列表需要更高权限，可能未完整覆盖。", \
      "在系统设置的登录项中核对来源，不认识时将其关闭。") \
  ROW("PERSIST-SCHED-001", host, make_frequent_schedule_rule, allowed, \
      "新增高频定时任务", \
      "新增的定时任务至少每五分钟运行一次，其程序位于用户可写目录或签名较弱。", \
      "确认该任务是否属于已安装的同步或备份软件；否则停用并检查程序文件。") \
  ROW("APP-MASQ-001", host, make_apple_masquerade_rule, allowed, \
      "疑似冒充系统程序", \
      "进程声称是 Apple 程序但没有 Apple 签名，或使用系统进程名却不在系统目录中运行。", \
      "结束该进程并检查程序文件来源。") \
  ROW("APP-SIGN-002", host, make_signature_change_rule, allowed, \
      "已安装应用的签名发生变化", \
      "与上次检查相比，同一路径应用的签名失效或签名身份发生变化。正常更新只会改变内容哈希，不会更换签名团队。", \
      "从官方渠道重新安装该应用，并检查是否有其他程序修改过它。") \
  ROW("APP-QUAR-001", host, make_quarantine_removed_rule, allowed, \
      "下载目录中的程序缺少隔离标记", \
      "签名较弱的程序从下载或其他用户可写目录运行，且没有 Gatekeeper 依赖的隔离标记。", \
      "确认程序来源；无法确认时结束进程并删除文件。") \
  ROW("APP-ENT-001", host, make_risky_entitlement_rule, allowed, \
      "签名较弱的程序带有危险权限", \
      "未签名或临时签名的程序声明了允许加载未验证代码的 entitlement。", \
      "确认是否为自己构建的开发程序；否则结束进程并检查来源。") \
  ROW("PROC-TREE-001", host, make_script_child_rule, allowed, \
      "文档或聊天应用启动了脚本程序", \
      "办公、PDF、邮件或聊天应用直接启动了 shell、脚本解释器或下载工具。快照可能漏掉运行时间很短的子进程。", \
      "回想是否刚打开了附件或文档；不符合预期时结束进程并检查该文档来源。") \
  ROW("PROC-SETUID-001", host, make_set_user_id_rule, allowed, \
      "非系统程序以提升的权限运行", \
      "进程的有效用户与真实用户不同且程序不在系统目录，或用户可写目录中存在 setuid 程序。只覆盖当前可见的进程。", \
      "确认是否为已知的 VPN 或管理工具；否则结束进程并检查程序文件。") \
  ROW("NET-LISTEN-001", host, make_listening_socket_rule, allowed, \
      "可疑程序在监听网络端口", \
      "位于用户可写目录或签名较弱的程序在非本机地址上监听端口，可能接受外部连接。只覆盖当前用户可见的 socket。", \
      "确认是否为自己启动的开发服务；否则结束进程并检查防火墙设置。") \
  ROW("NET-PROCBYTES-001", host, make_process_upload_rule, allowed, \
      "可疑程序短时间内发送了较多数据", \
      "在没有逐连接字节统计时，按进程累计计数推断：位于用户可写目录或签名较弱的程序在两次采样之间至少发送了 5 MB。", \
      "核对该程序当时的用途和目标服务。") \
  ROW("NET-DNSCFG-001", host, make_dns_configuration_rule, allowed, \
      "DNS 或代理配置发生变化", \
      "在同一网络中，DNS 服务器改为从未见过的公网地址，或启用了代理自动配置。", \
      "确认是否为自己或 VPN、安全软件所做的修改；否则恢复网络设置。") \
  ROW("SYS-POSTURE-001", host, make_security_posture_rule, allowed, \
      "系统安全防护处于关闭状态", \
      "系统完整性保护、Gatekeeper 或 FileVault 已关闭。如果是在两次检查之间被关闭，严重程度更高。", \
      "如非有意关闭，请在系统设置或恢复模式中重新开启。") \
  ROW("SYS-EXT-001", host, make_system_extension_rule, allowed, \
      "新启用的系统扩展", \
      "一个来自未信任团队的系统扩展在两次检查之间被启用。系统扩展可以过滤网络或监控系统活动。", \
      "在系统设置中核对该扩展所属的应用，不认识时将其停用。") \
  ROW("SYS-PROFILE-001", host, make_device_management_rule, allowed, \
      "设备管理或描述文件发生变化", \
      "MDM 注册状态改变，或新增了配置描述文件。Nolt 不读取描述文件内容，无法判断其具体配置。", \
      "在系统设置的描述文件中确认来源，不认识时将其移除。") \
  ROW("APP-LABEL-001", host, make_launch_label_rule, allowed, \
      "启动项名称与签名团队不一致", \
      "启动项使用了已知厂商的名称前缀，但程序的签名团队与本地目录记录不一致。", \
      "核实该启动项及程序来源；名称相似不能证明属于该厂商。")
// clang-format on

#define NOLT_RULE_ROW_DATA(id, engine, factory, ai_cases, title, summary, advice) \
  RuleRow{id, RuleEngine::engine, title, summary, advice, AiCases::ai_cases},
inline constexpr RuleRow kRuleRows[] = {NOLT_RULE_ROWS(NOLT_RULE_ROW_DATA)};
#undef NOLT_RULE_ROW_DATA

inline constexpr std::span<const RuleRow> rule_rows() { return kRuleRows; }

// Returns the row of `id`, matched exactly, or null.
constexpr const RuleRow* find_rule(std::string_view id) {
  for (const RuleRow& row : kRuleRows) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

}  // namespace nolt_shared::rules
