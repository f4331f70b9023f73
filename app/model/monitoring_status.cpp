/*
 * Derives the title, guidance and set-up phase of a collection status from one table, and turns
 * the received capability and inventory flags into display names. Each status lookup finds its row
 * by kind; the flag lists walk tables of member pointers, whose order becomes the order on screen.
 * Texts are looked up when asked for, so a stored status follows a later change of language,
 * except for its reason, which is kept as given.
 */
#include "app/model/monitoring_status.h"

#include "app/model/ui_language.h"

namespace nolt_app {

namespace {

struct StatusTexts {
  MonitoringStatus::Kind kind;
  const char* title;
  const char* guidance;  // null: the reason itself
  std::optional<CollectionSetupPhase> phase;
};

using Kind = MonitoringStatus::Kind;
using Phase = CollectionSetupPhase;

// The unavailable row has no guidance and no phase: its text is the reason carried by the status,
// and it implies no set-up step. As the first row it also answers for a kind that has no row.
const StatusTexts kStatusTexts[] = {
    {Kind::unavailable, "真实采集不可用", nullptr, std::nullopt},
    {Kind::stopped, "采集未开启", "点击“开始采集”，按提示允许 Nolt 网络扩展。", Phase::stopped},
    {Kind::activatingExtension, "正在激活系统扩展", "macOS 正在验证 Nolt 网络扩展。", Phase::activatingExtension},
    {Kind::awaitingUserApproval, "等待系统批准", "请在“系统设置 > 通用 > 登录项与扩展”中打开 Nolt 网络扩展。",
     Phase::awaitingExtensionApproval},
    {Kind::enablingFilter, "正在启用网络过滤器", "macOS 询问“Nolt 想要过滤网络内容”时，请点击“允许”。",
     Phase::enablingFilter},
    {Kind::connectingToProvider, "正在连接采集扩展", "扩展已启用，正在连接网络扩展。", Phase::connecting},
    {Kind::running, "真实采集运行中", "只记录连接的程序、地址、端口和字节数；不读取网络内容，不解密加密连接。",
     Phase::running},
};

const StatusTexts& textsOf(Kind kind) {
  for (const auto& t : kStatusTexts)
    if (t.kind == kind) return t;
  return kStatusTexts[0];
}

// Capability names in list order; process events have none.
constexpr std::pair<bool CoreCapabilitySummary::*, const char*> kCapabilityNames[] = {
    {&CoreCapabilitySummary::networkMetadata, "网络连接"},
    {&CoreCapabilitySummary::applicationAttribution, "应用归属"},
    {&CoreCapabilitySummary::exactByteCounters, "精确字节计数"},
    {&CoreCapabilitySummary::domainAttribution, "域名归属"},
    {&CoreCapabilitySummary::applicationSignature, "应用签名"},
    {&CoreCapabilitySummary::executablePath, "可执行文件路径"},
    {&CoreCapabilitySummary::inboundFlows, "入站连接"},
    {&CoreCapabilitySummary::fileEvents, "文件活动"},
};

// Shared by items() and missingItems(), so a section added here appears in both.
constexpr std::pair<bool HostInventoryCoverage::*, const char*> kSectionNames[] = {
    {&HostInventoryCoverage::launchItems, "启动项"},
    {&HostInventoryCoverage::applications, "已安装应用"},
    {&HostInventoryCoverage::processes, "进程"},
    {&HostInventoryCoverage::listeningSockets, "监听端口"},
    {&HostInventoryCoverage::processTraffic, "进程流量"},
    {&HostInventoryCoverage::networkConfiguration, "网络配置"},
    {&HostInventoryCoverage::securityPosture, "系统安全设置"},
    {&HostInventoryCoverage::systemExtensions, "系统扩展"},
    {&HostInventoryCoverage::deviceManagement, "设备管理"},
};

}  // namespace

// Leaves the reason empty, so of(Kind::unavailable) would show empty guidance.
MonitoringStatus MonitoringStatus::of(Kind kind) { return MonitoringStatus(kind, {}); }
MonitoringStatus MonitoringStatus::unavailable(std::string reason) {
  return MonitoringStatus(Kind::unavailable, std::move(reason));
}
// Shares kind, title and phase with a plain unavailable status; the flag alone sets it apart, and
// equality compares that flag too.
MonitoringStatus MonitoringStatus::protectionLost(std::string reason) {
  return MonitoringStatus(Kind::unavailable, std::move(reason), true);
}
// Passes the flag on, since otherwise replacing the text would turn a lost protection into an
// ordinary unavailable status. For kinds with guidance of their own the new reason is stored but
// not shown by guidance().
MonitoringStatus MonitoringStatus::withReason(std::string reason) const {
  return MonitoringStatus(kind_, std::move(reason), protectionLost_);
}

std::string MonitoringStatus::title() const { return localizedText(textsOf(kind_).title); }

std::string MonitoringStatus::guidance() const {
  const auto* guidance = textsOf(kind_).guidance;
  return guidance ? localizedText(guidance) : reason_;
}

std::optional<CollectionSetupPhase> setupPhaseForStatus(const MonitoringStatus& status) {
  return textsOf(status.kind()).phase;
}

std::vector<HostInventoryCoverage::Item> HostInventoryCoverage::items() const {
  std::vector<Item> list;
  for (const auto& [field, name] : kSectionNames) list.push_back({localizedText(name), this->*field});
  return list;
}

std::vector<HostInventoryCoverage::Item> HostInventoryCoverage::coveredItems() const {
  std::vector<Item> list;
  // The loop keeps the temporary list from items() alive until it ends, so its names can be moved
  // out instead of copied.
  for (auto& item : items())
    if (item.available) list.push_back(std::move(item));
  return list;
}

// A default summary has every flag false and yields 17 names: eight capabilities, then nine
// sections. With all of these set the list is empty, whatever processEvents says.
std::vector<std::string> CoreCapabilitySummary::missingItems() const {
  std::vector<std::string> missing;
  for (const auto& [field, name] : kCapabilityNames)
    if (!(this->*field)) missing.push_back(localizedText(name));
  for (const auto& [field, name] : kSectionNames)
    if (!(hostInventories.*field)) missing.push_back(localizedText(name));
  return missing;
}

std::size_t hashValue(const HostInventoryCoverage::Item& item) { return hashFields(item.name, item.available); }

}  // namespace nolt_app
