/*
 * Looks up the keys of a DestinationContext in fixed tables and joins the texts into a one-line
 * summary or a list of detail lines. The tables hold source texts; localizedText runs at each
 * lookup, not when a table is built. summary() and portSummary() put a port part before the scope
 * label, while detailLines() adds the purpose, the basis of each statement and the caveats. In all
 * of them the port role is tested before the service key, so the peer's source port is not
 * presented as a service.
 */
#include "app/model/destination_context_presentation.h"

#include <unordered_map>

#include "app/model/ui_language.h"

namespace nolt_app::DestinationContextPresentation {

namespace {

using Scope = DestinationContext::AddressScope;
using Confidence = DestinationContext::Confidence;
using PortRole = DestinationContext::PortRole;
using KeyMap = std::unordered_map<std::string_view, const char*>;

// Both members point at string literals in the table below, so they stay valid for the whole run
// and need no owner.
struct ServiceEntry {
  // Shown alone in the summaries, and before the purpose in the detail lines.
  const char* name;
  // Ends without a full stop, because the detail line's template adds one.
  const char* purpose;
};

// Built on the first call and reused after that. Keys may share a name: dhcp_server and
// dhcp_client both read "DHCP", so the summaries show them alike and only the purpose in the
// detail line tells them apart.
const std::unordered_map<std::string_view, ServiceEntry>& serviceTable() {
  static const std::unordered_map<std::string_view, ServiceEntry> table{
      {"ftp_data", {"FTP 数据通道", "文件传输协议的数据连接，通常不加密"}},
      {"ftp", {"FTP", "文件传输协议的控制连接，通常不加密"}},
      {"ssh", {"SSH", "加密远程登录与文件传输"}},
      {"telnet", {"Telnet", "明文远程登录"}},
      {"smtp", {"SMTP", "邮件服务器之间投递邮件"}},
      {"dns", {"DNS", "域名解析"}},
      {"dhcp_server", {"DHCP", "向 DHCP 服务器申请或续租网络地址"}},
      {"dhcp_client", {"DHCP", "DHCP 服务器回复客户端"}},
      {"http", {"HTTP", "未加密的网页/API 通信"}},
      {"pop3", {"POP3", "收取邮件，通常不加密"}},
      {"ntp", {"NTP", "网络时间同步"}},
      {"netbios_name", {"NetBIOS 名称服务", "Windows 局域网名称解析"}},
      {"netbios_datagram", {"NetBIOS 数据报", "Windows 局域网广播通信"}},
      {"netbios_session", {"NetBIOS 会话", "旧式 Windows 文件共享"}},
      {"imap", {"IMAP", "收取和同步邮件，通常不加密"}},
      {"https", {"HTTPS", "加密的网页/API 通信"}},
      {"quic", {"QUIC/HTTP/3", "基于 UDP 的加密网页/API 通信"}},
      {"smb", {"SMB", "文件共享"}},
      {"smtp_submission_tls", {"SMTPS 提交", "邮件客户端经 TLS 发送邮件"}},
      {"ike", {"IKE", "IPsec VPN 密钥协商"}},
      {"smtp_submission", {"SMTP 提交", "邮件客户端发送邮件"}},
      {"dns_over_tls", {"DNS over TLS", "加密域名解析"}},
      {"dns_over_quic", {"DNS over QUIC", "加密域名解析"}},
      {"imaps", {"IMAPS", "加密收取和同步邮件"}},
      {"pop3s", {"POP3S", "加密收取邮件"}},
      {"socks", {"SOCKS 代理", "代理服务；该端口也常被其他程序使用"}},
      {"mssql", {"SQL Server", "Microsoft SQL Server 数据库"}},
      {"ssdp", {"SSDP/UPnP", "局域网设备发现"}},
      {"mysql", {"MySQL", "MySQL 数据库"}},
      {"rdp", {"远程桌面", "Windows 远程桌面（RDP）"}},
      {"stun", {"STUN/TURN", "音视频通话的 NAT 穿透"}},
      {"ipsec_nat_traversal", {"IPsec NAT-T", "穿越 NAT 的 IPsec VPN 流量"}},
      {"apple_push", {"Apple 推送", "Apple 推送通知服务（APNs）"}},
      {"mdns", {"mDNS/Bonjour", "本地名称解析与服务发现"}},
      {"llmnr", {"LLMNR", "局域网名称解析"}},
      {"postgresql", {"PostgreSQL", "PostgreSQL 数据库"}},
      {"vnc", {"VNC", "屏幕共享/远程桌面"}},
      {"http_alternate", {"HTTP 备用端口", "开发服务器、代理或管理页面等，用途分散"}},
      {"https_alternate", {"HTTPS 备用端口", "加密管理页面或备用 Web 服务等，用途分散"}},
  };
  return table;
}

// These texts are set into a template that closes with its own full stop, so they end without one.
const KeyMap& addressBlockTable() {
  static const KeyMap table{
      {"global_unicast", "公网单播地址"},
      {"private", "RFC 1918 私有地址，只在局域网或内部网络内有效"},
      {"unique_local", "IPv6 唯一本地地址，只在内部网络内有效"},
      {"shared", "运营商级 NAT 共享地址段"},
      {"loopback", "本机回环地址，连接不离开本机"},
      {"link_local", "链路本地地址，作用域为本地链路"},
      {"local_network_multicast", "本地网络控制组播，例如 mDNS 和 SSDP"},
      {"link_local_multicast", "链路本地组播，例如 mDNS"},
      {"multicast", "组播地址"},
      {"this_network", "“本网络”地址，不是普通目的地址"},
      {"ietf_protocol_assignments", "IETF 协议分配地址段"},
      {"documentation", "文档示例专用地址段，不应出现在真实流量中"},
      {"deprecated_6to4_relay", "已废弃的 6to4 中继地址段"},
      {"benchmarking", "基准测试专用地址段，不是普通公网目的地址"},
      {"reserved", "保留地址段"},
      {"limited_broadcast", "受限广播地址"},
      {"unspecified", "未指定地址"},
      {"nat64", "NAT64 转换地址段"},
      {"discard_only", "仅丢弃地址段"},
      {"teredo", "Teredo 隧道地址段"},
      {"6to4", "6to4 隧道地址段"},
      {"srv6_sid", "SRv6 段标识地址段"},
  };
  return table;
}

// Unlike the other tables, these are whole sentences with their own punctuation: detailLines()
// puts nothing but a line break between them.
const KeyMap& caveatTable() {
  static const KeyMap table{
      {"port.convention_not_protocol", "服务说明依据端口惯例推断，并非已确认的协议，也不说明连接安全或存在风险。"},
      {"port.peer_source_port", "入站连接中该端口是对端的源端口，不能当作服务端口解读。"},
      {"address.holder_not_operator", "地址持有者不一定是实际服务运营者；IP 位置也不等于服务器的精确物理位置。"},
      {"address.no_public_attribution", "非公网地址没有公网归属或地理位置。"},
      {"address.possible_local_proxy", "目标在本机，可能是本机代理或 VPN 客户端；实际外网目标无法从这条连接看出。"},
      {"address.carrier_nat_or_vpn", "该地址段用于运营商级 NAT，也常被部分 VPN 使用。"},
      {"address.possible_fake_ip",
       "在部分代理环境中可能是 Fake-IP 映射，但需要另外的证据才能确认；真实服务器无法从该地址得知。"},
      {"address.ipv4_mapped", "这是 IPv4 映射的 IPv6 地址，按其中的 IPv4 地址分类。"},
      {"address.nat64_embeds_ipv4", "经 NAT64 转换，实际目标是地址中嵌入的 IPv4 地址。"},
  };
  return table;
}

// Serves both the port line and the address line, which name their sources inside brackets; hence
// bare titles without punctuation.
const KeyMap& sourceTable() {
  static const KeyMap table{
      {"iana.ipv4_special_registry", "IANA IPv4 特殊用途地址登记表"},
      {"iana.ipv6_special_registry", "IANA IPv6 特殊用途地址登记表"},
      {"iana.service_names_port_numbers", "IANA 服务名与端口号登记表"},
      {"apple.support_ports", "Apple 软件产品所用 TCP 和 UDP 端口说明"},
  };
  return table;
}

// A key's looked-up text, or the key itself when the table does not know it.
std::string tableText(const KeyMap& table, std::string_view key) {
  const auto it = table.find(key);
  return it == table.end() ? std::string(key) : localizedText(it->second);
}

// The port is printed as given, without a range check: "TCP" and 443 give "TCP 443".
std::string portAndTransport(std::string_view transportLabel, std::int64_t port) {
  return std::string(transportLabel) + " " + std::to_string(port);
}

}  // namespace

Service service(std::string_view key) {
  const auto& table = serviceTable();
  const auto it = table.find(key);
  // The raw key becomes the name, so a key without an entry still shows up in the summaries and
  // fills the name slot of the detail line.
  if (it == table.end()) return {std::string(key), localizedText("未收录的服务")};
  return {localizedText(it->second.name), localizedText(it->second.purpose)};
}

std::string scopeLabel(Scope scope) {
  switch (scope) {
    case Scope::publicAddress: return localizedText("公网地址");
    case Scope::privateNetwork: return localizedText("局域网/内部地址");
    case Scope::shared: return localizedText("运营商 NAT 共享地址");
    case Scope::loopback: return localizedText("本机地址");
    case Scope::linkLocal: return localizedText("链路本地地址");
    case Scope::multicast: return localizedText("组播地址");
    case Scope::specialPurpose: return localizedText("特殊用途地址");
    // Unspecified leaves the switch and shares the label below with any value that has no case
    // here.
    case Scope::unspecified: break;
  }
  return localizedText("地址类型未知");
}

std::string confidenceLabel(Confidence confidence) {
  switch (confidence) {
    case Confidence::low: return localizedText("低");
    case Confidence::medium: return localizedText("中");
    case Confidence::high: return localizedText("高");
    // As in scopeLabel, an unspecified or unlisted value ends at the fallback label. The labels
    // are short because they are set into the bracket of the port line.
    case Confidence::unspecified: break;
  }
  return localizedText("未标注");
}

std::string portText(const DestinationContext& context) {
  // This test has to come first: a context may carry a service key as well, and for the peer's
  // source port that key would name a service the peer need not run.
  if (context.portRole == PortRole::remoteClient) return localizedText("对端源端口，不代表服务");
  if (context.serviceKey) return fillPlaceholders(localizedText("常用于 %@"), {service(*context.serviceKey).name});
  return localizedText("用途未知/自定义服务");
}

// For "TCP", 443, the key "https" and a public address, the parts are "TCP 443", "常用于 HTTPS" and
// "公网地址", with kSummarySeparator between them. Without a context the first part stands alone and
// no separator is added.
std::string summary(std::string_view transportLabel, std::int64_t port,
                    const std::optional<DestinationContext>& context) {
  std::string line = portAndTransport(transportLabel, port);
  if (!context) return line;
  return line + std::string(kSummarySeparator) + portText(*context) + std::string(kSummarySeparator) +
         scopeLabel(context->addressScope);
}

// With a context the transport and number are left out: the "https" case above shrinks to "HTTPS"
// and "公网地址". Without one they are all there is to show, so the result equals that of summary().
std::string portSummary(std::string_view transportLabel, std::int64_t port,
                        const std::optional<DestinationContext>& context) {
  if (!context) return portAndTransport(transportLabel, port);
  std::string head;
  // Same order of cases as portText, but with the bare service name instead of the "常用于" phrase. A
  // new port role has to be handled in both.
  if (context->portRole == PortRole::remoteClient) head = localizedText("对端源端口");
  else if (context->serviceKey) head = service(*context->serviceKey).name;
  else head = localizedText("用途未知端口");
  return head + std::string(kSummarySeparator) + scopeLabel(context->addressScope);
}

// Returns two lines, or three when there are caveats, in a fixed order: port, address, caveats.
std::vector<DetailLine> detailLines(std::string_view transportLabel, std::int64_t port,
                                    const DestinationContext& context) {
  std::vector<DetailLine> lines;
  // The text starts empty, and exactly one of the three branches below fills it.
  DetailLine portLine{fillPlaceholders(localizedText("端口 %@ %@"), {transportLabel, port}), {}};
  if (context.portRole == PortRole::remoteClient) {
    portLine.text = localizedText("入站连接的对端源端口，通常是临时分配的，不代表对方运行的服务。");
  } else if (context.serviceKey) {
    const Service s = service(*context.serviceKey);
    // The second template opens a bracket that the third one closes, so a change or translation of
    // one must fit the other. For "https" with high confidence the source text begins "常用于
    // HTTPS：加密的网页/API 通信。" and goes on "依据：端口惯例推断（置信度高，" before the source is named.
    portLine.text = fillPlaceholders(localizedText("常用于 %@：%@。"), {s.name, s.purpose}) +
                    fillPlaceholders(localizedText("依据：端口惯例推断（置信度%@，"),
                                     {confidenceLabel(context.serviceConfidence)}) +
                    fillPlaceholders(localizedText("来源 %@）。"), {tableText(sourceTable(), context.serviceSource)});
  } else {
    portLine.text = localizedText("用途未知/自定义服务。Nolt 不根据未登记或用途分散的端口猜测服务。");
  }
  lines.push_back(std::move(portLine));

  const std::string block =
      context.addressBlock ? fillPlaceholders(localizedText("（%@）"), {*context.addressBlock}) : std::string();
  lines.push_back(
      {localizedText("地址类型"),
       fillPlaceholders(localizedText("%@%@：%@。"), {scopeLabel(context.addressScope), block,
                                                      tableText(addressBlockTable(), context.addressBlockKey)}) +
           fillPlaceholders(localizedText("依据：地址段计算（确定，来源 %@）。"),
                            {tableText(sourceTable(), context.addressSource)})});

  // Without this test a context that has no caveats would get a titled line with no text.
  if (!context.caveatKeys.empty()) {
    std::string text;
    for (std::size_t i = 0; i < context.caveatKeys.size(); ++i) {
      // Adding the break before every caveat but the first leaves none at the end.
      if (i > 0) text += "\n";
      text += tableText(caveatTable(), context.caveatKeys[i]);
    }
    lines.push_back({localizedText("证据边界"), std::move(text)});
  }
  return lines;
}

}  // namespace nolt_app::DestinationContextPresentation
