/*
 * Converts the main window's sections to and from their stored raw values and lists them in order,
 * all from one table.
 */
#include "app/viewmodel/dashboard_section.h"

#include <array>
#include <utility>

namespace nolt_app {

namespace {

// A new section needs a row here and a larger size. Raising the size alone would add a row of
// overview with an empty text, and an empty raw value would then be read as overview.
constexpr std::array<std::pair<DashboardSection, std::string_view>, 8> kSections = {{
    {DashboardSection::overview, "overview"},
    {DashboardSection::applications, "applications"},
    {DashboardSection::connections, "connections"},
    {DashboardSection::files, "files"},
    {DashboardSection::findings, "findings"},
    {DashboardSection::rules, "rules"},
    {DashboardSection::blocking, "blocking"},
    {DashboardSection::settings, "settings"},
}};

}  // namespace

std::string_view rawValue(DashboardSection section) {
  for (const auto& [value, raw] : kSections) {
    if (value == section) return raw;
  }
  return {};
}

std::optional<DashboardSection> dashboardSectionFromRawValue(std::string_view raw) {
  for (const auto& [value, text] : kSections) {
    if (text == raw) return value;
  }
  return std::nullopt;
}

const std::vector<DashboardSection>& allDashboardSections() {
  // Built once from the table, so the returned reference stays valid and the order is that of the
  // rows.
  static const std::vector<DashboardSection> all = [] {
    std::vector<DashboardSection> sections;
    for (const auto& entry : kSections) sections.push_back(entry.first);
    return sections;
  }();
  return all;
}

}  // namespace nolt_app
