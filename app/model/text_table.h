#pragma once

// The fixed table of interface texts: pairs of a Chinese source text and its
// English text, compiled in, plus the Linux wording of the entries that
// name a macOS facility. Read only through localizedText.

#include <optional>
#include <span>
#include <string_view>

namespace nolt_app {

struct TextPair {
  std::string_view chinese;
  std::string_view english;
};

// What holds on Linux for an entry that names a macOS facility, in both
// languages; callers keep the entry's key.
struct LinuxWording {
  std::string_view key;
  std::string_view chinese;
  std::string_view english;
};

// The pairs in their fixed order.
std::span<const TextPair> textPairs();
// Texts only this platform shows (Linux facts without a counterpart key).
std::span<const TextPair> linuxTermPairs();
// The Linux wording list.
std::span<const LinuxWording> linuxWordings();

// Returns the English text of a whole Chinese key, or nothing. Builds the map
// on first use (thread-safe) and never again.
std::optional<std::string_view> englishText(std::string_view chinese);
// Returns the Linux wording of a key, or null.
const LinuxWording* linuxWording(std::string_view key);
// True once the English map has been built; the Chinese interface never builds it.
bool isTextTableBuilt();

// Texts whose wording quotes a setting of the deployment (a host or domain);
// call sites use these names so that they and the table agree.
namespace described_text {
inline constexpr const char kAiConsentDefaultService[] =
    "开启后，需要分析的风险记录会发送到远程 AI 服务。默认使用 Nolt AI 服务（" NOLT_AI_SERVICE_HOST
    "），也可以选择自己的服务。";
inline constexpr const char kAiRetirementNote[] =
    "先关闭 AI 并取消本机请求，再向 " NOLT_AI_SERVICE_HOST
    " 发送签名删除请求。即使 AI 已关闭也会为本次操作联网；不会注册新密钥或更换安装 UUID。";
inline constexpr const char kBlockDestinationHint[] =
    "只填写一个精确的 IP 地址或域名，例如 203.0.113.5 或 example.com；留空表示所有目标。不支持通配符。";
inline constexpr const char kLocationAttributionLink[] =
    "IP 位置数据来自 " NOLT_LOCATION_PROVIDER_DOMAIN "（CC BY 4.0）↗";
inline constexpr const char kLocationAttributionNote[] = "IP 位置来自内置的 DB-IP（" NOLT_LOCATION_PROVIDER_DOMAIN
                                                         "）离线数据库（CC BY 4.0），在本机查询，仅作近似归属参考。";
inline constexpr const char kLocationToolbarNote[] =
    "IP 位置由内置的 " NOLT_LOCATION_PROVIDER_DOMAIN " 离线数据库在本机查询，不发送 IP 地址；位置为近似值。";
inline constexpr const char kLocationUpdateExplanation[] =
    "每天检查一次，DB-IP 发布新一月的数据时从 " NOLT_LOCATION_DOWNLOAD_HOST
    " 下载（约 65 MB）。只下载数据，不发送连接记录、IP 列表或其他用户数据；DB-IP 能看到你的公网 IP。关闭后可以手动检查更新。";
}  // namespace described_text

}  // namespace nolt_app
