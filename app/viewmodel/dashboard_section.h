#pragma once

// The eight sections of the main window, in sidebar order, with their stored
// raw values. Titles and icons belong to the window.

#include <optional>
#include <string_view>
#include <vector>

namespace nolt_app {

enum class DashboardSection { overview, applications, connections, files, findings, rules, blocking, settings };

std::string_view rawValue(DashboardSection section);
// Exactly the eight raw values, case-sensitive; nothing for any other text.
std::optional<DashboardSection> dashboardSectionFromRawValue(std::string_view raw);
const std::vector<DashboardSection>& allDashboardSections();

}  // namespace nolt_app
