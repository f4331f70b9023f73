/*
 * Maps a dashboard section to its Chinese title and icon, and a monitoring status to the
 * collection button's phase and then its colour, icon and label. The lookups keep no state, so
 * they may be called in any order. Titles and labels are views of string literals and stay valid
 * for the whole run.
 */
#include "app/ui/shell/shell_derivations.h"

namespace nolt_app::ui {

namespace {
struct SectionInfo {
  std::string_view title;
  NoltIcon icon;
};

SectionInfo info(DashboardSection section) {
  switch (section) {
    case DashboardSection::overview: return {"概览", NoltIcon::grid};
    case DashboardSection::applications: return {"应用", NoltIcon::app};
    case DashboardSection::connections: return {"连接", NoltIcon::connections};
    case DashboardSection::files: return {"文件活动", NoltIcon::fileSearch};
    case DashboardSection::findings: return {"风险发现", NoltIcon::shieldAlert};
    case DashboardSection::rules: return {"检测规则", NoltIcon::sliders};
    case DashboardSection::blocking: return {"我的决定", NoltIcon::hand};
    case DashboardSection::settings: return {"设置", NoltIcon::gear};
  }
  // Reached when the value matches no case above, for example one cast from an integer; it then
  // reads as the overview.
  return {"概览", NoltIcon::grid};
}
}  // namespace

std::string_view sectionTitle(DashboardSection section) { return info(section).title; }
NoltIcon sectionIcon(DashboardSection section) { return info(section).icon; }

CollectionPhase collectionPhase(const MonitoringStatus& status) {
  switch (status.kind()) {
    case MonitoringStatus::Kind::unavailable:
    case MonitoringStatus::Kind::stopped: return CollectionPhase::stopped;
    case MonitoringStatus::Kind::running: return CollectionPhase::running;
    // Kinds between stopped and running, such as awaitingUserApproval, land here, and so would a
    // kind added later.
    default: return CollectionPhase::starting;
  }
}

PhaseLook phaseLook(CollectionPhase phase) {
  switch (phase) {
    case CollectionPhase::stopped: return {NoltPalette::accent.swatch, NoltIcon::play, "开始采集"};
    case CollectionPhase::starting: return {NoltPalette::warning.swatch, NoltIcon::pause, "正在启动，点击取消"};
    case CollectionPhase::running: return {NoltPalette::success.swatch, NoltIcon::pause, "暂停采集"};
  }
  return {NoltPalette::accent.swatch, NoltIcon::play, "开始采集"};
}

}  // namespace nolt_app::ui
