#pragma once

// What the window shell derives without widgets: section titles and icons,
// and the collection button's phase and look.

#include <string_view>

#include "app/model/monitoring_status.h"
#include "app/model/nolt_icon.h"
#include "app/ui/design/palette.h"
#include "app/viewmodel/dashboard_section.h"

namespace nolt_app::ui {

// The Chinese source title; callers look it up at every redraw.
std::string_view sectionTitle(DashboardSection section);
NoltIcon sectionIcon(DashboardSection section);

enum class CollectionPhase { stopped, starting, running };
CollectionPhase collectionPhase(const MonitoringStatus& status);

struct PhaseLook {
  NoltSwatch fill;
  NoltIcon icon;
  std::string_view label;  // Chinese source text: help text and accessible name
};
PhaseLook phaseLook(CollectionPhase phase);

}  // namespace nolt_app::ui
