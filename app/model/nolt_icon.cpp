/*
 * Looks up line icons in one constant table, giving an icon's name and its path text, and an icon
 * from its name. The two lookups by icon use the enumerator's value as an index, while the lookup
 * by name and the list of icons walk the table from the front. All of them therefore rely on the
 * table having one row per enumerator, in the order of the enum. The texts are literals, so the
 * returned views stay valid for the whole run.
 */
#include "app/model/nolt_icon.h"

namespace nolt_app {

namespace {

// One row of the table. The views point at string literals, so a row owns no memory and the table
// can be a compile-time constant.
struct IconEntry {
  NoltIcon icon;
  std::string_view name;
  // Full circles are written as two half arcs, because an SVG arc that ends where it starts draws
  // nothing. In "M3 12a9 9 0 1 0 18 0a9 9 0 1 0 -18 0z" the pen goes from x 3 to 21 and back, a
  // circle of radius 9 around 12,12.
  std::string_view pathData;
};

// Row n must describe the enumerator with value n: shield is 4 and its row has index 4. An icon
// added or moved in the enum needs the same change here, as a swapped pair would still compile and
// give each icon the other's name and drawing.
constexpr IconEntry kIcons[] = {
    {NoltIcon::grid, "grid",
     "M4.5 3h4.5a1.5 1.5 0 0 1 1.5 1.5v4.5a1.5 1.5 0 0 1 -1.5 1.5h-4.5a1.5 1.5 0 0 1 -1.5 -1.5v-4.5a1.5 1.5 0 0 1 1.5 -1.5zM15 3h4.5a1.5 1.5 0 0 1 1.5 1.5v4.5a1.5 1.5 0 0 1 -1.5 1.5h-4.5a1.5 1.5 0 0 1 -1.5 -1.5v-4.5a1.5 1.5 0 0 1 1.5 -1.5zM4.5 13.5h4.5a1.5 1.5 0 0 1 1.5 1.5v4.5a1.5 1.5 0 0 1 -1.5 1.5h-4.5a1.5 1.5 0 0 1 -1.5 -1.5v-4.5a1.5 1.5 0 0 1 1.5 -1.5zM15 13.5h4.5a1.5 1.5 0 0 1 1.5 1.5v4.5a1.5 1.5 0 0 1 -1.5 1.5h-4.5a1.5 1.5 0 0 1 -1.5 -1.5v-4.5a1.5 1.5 0 0 1 1.5 -1.5z"},
    {NoltIcon::app, "app",
     "M8 3h8a5 5 0 0 1 5 5v8a5 5 0 0 1 -5 5h-8a5 5 0 0 1 -5 -5v-8a5 5 0 0 1 5 -5zM8 16l4-8 4 8M9.5 13h5"},
    {NoltIcon::connections, "connections",
     "M2.5 18a2.5 2.5 0 1 0 5 0a2.5 2.5 0 1 0 -5 0zM16.5 18a2.5 2.5 0 1 0 5 0a2.5 2.5 0 1 0 -5 0zM9.5 5a2.5 2.5 0 1 0 5 0a2.5 2.5 0 1 0 -5 0zM7.5 18h9M6.3 15.8l4.4-8.6M17.7 15.8l-4.4-8.6"},
    {NoltIcon::fileSearch, "fileSearch",
     "M14 3H6a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h5M14 3v5h5M19 8v3M13 16a3 3 0 1 0 6 0a3 3 0 1 0 -6 0zM18.2 18.2L21 21"},
    {NoltIcon::shield, "shield", "M12 3l8 3v6c0 5-3.5 8.2-8 9.5C7.5 20.2 4 17 4 12V6z"},
    {NoltIcon::shieldAlert, "shieldAlert", "M12 3l8 3v6c0 5-3.5 8.2-8 9.5C7.5 20.2 4 17 4 12V6zM12 8v5M12 16.5h.01"},
    {NoltIcon::shieldCheck, "shieldCheck", "M12 3l8 3v6c0 5-3.5 8.2-8 9.5C7.5 20.2 4 17 4 12V6zM8.5 12l2.5 2.5 4.5-5"},
    {NoltIcon::shieldBolt, "shieldBolt", "M12 3l8 3v6c0 5-3.5 8.2-8 9.5C7.5 20.2 4 17 4 12V6zM13 7l-3.5 5.5h4L11 17"},
    {NoltIcon::sliders, "sliders",
     "M4 6h10M18 6h2M4 12h4M12 12h8M4 18h12M14 6a2 2 0 1 0 4 0a2 2 0 1 0 -4 0zM8 12a2 2 0 1 0 4 0a2 2 0 1 0 -4 0zM16 18a2 2 0 1 0 4 0a2 2 0 1 0 -4 0z"},
    {NoltIcon::hand, "hand",
     "M8 13V5.5a1.5 1.5 0 0 1 3 0V12M11 11V4a1.5 1.5 0 0 1 3 0v7M14 11V5.5a1.5 1.5 0 0 1 3 0V13M17 9.5a1.5 1.5 0 0 1 3 0V15a6 6 0 0 1-6 6h-1.5a6 6 0 0 1-4.9-2.5L4.3 14.4a1.5 1.5 0 0 1 2.3-1.9L8 14"},
    {NoltIcon::gear, "gear",
     "M9 12a3 3 0 1 0 6 0a3 3 0 1 0 -6 0zM12 2.5v3M12 18.5v3M2.5 12h3M18.5 12h3M5.3 5.3l2.1 2.1M16.6 16.6l2.1 2.1M5.3 18.7l2.1-2.1M16.6 7.4l2.1-2.1"},
    {NoltIcon::info, "info", "M3 12a9 9 0 1 0 18 0a9 9 0 1 0 -18 0zM12 11v5M12 7.5h.01"},
    {NoltIcon::alert, "alert",
     "M10.3 4.2L2.5 18a2 2 0 0 0 1.7 3h15.6a2 2 0 0 0 1.7-3L13.7 4.2a2 2 0 0 0-3.4 0zM12 9.5v4M12 17h.01"},
    {NoltIcon::checkCircle, "checkCircle", "M3 12a9 9 0 1 0 18 0a9 9 0 1 0 -18 0zM8 12l3 3 5-6"},
    {NoltIcon::xCircle, "xCircle", "M3 12a9 9 0 1 0 18 0a9 9 0 1 0 -18 0zM9 9l6 6M15 9l-6 6"},
    {NoltIcon::minusCircle, "minusCircle", "M3 12a9 9 0 1 0 18 0a9 9 0 1 0 -18 0zM8 12h8"},
    {NoltIcon::seal, "seal",
     "M12 2.5l2.3 1.7 2.9-.2.9 2.7 2.4 1.6-.9 2.7.9 2.7-2.4 1.6-.9 2.7-2.9-.2L12 21.5l-2.3-1.7-2.9.2-.9-2.7-2.4-1.6.9-2.7-.9-2.7 2.4-1.6.9-2.7 2.9.2zM8.5 12l2.5 2.5 4.5-5"},
    {NoltIcon::chevron, "chevron", "M9 6l6 6-6 6"},
    {NoltIcon::chevronDown, "chevronDown", "M6 9l6 6 6-6"},
    {NoltIcon::globe, "globe",
     "M3 12a9 9 0 1 0 18 0a9 9 0 1 0 -18 0zM3 12h18M12 3c2.5 2.6 3.8 5.6 3.8 9s-1.3 6.4-3.8 9c-2.5-2.6-3.8-5.6-3.8-9S9.5 5.6 12 3z"},
    {NoltIcon::up, "up", "M3 12a9 9 0 1 0 18 0a9 9 0 1 0 -18 0zM9 15l6-6M10 9h5v5"},
    {NoltIcon::down, "down", "M3 12a9 9 0 1 0 18 0a9 9 0 1 0 -18 0zM15 9l-6 6M14 15H9v-5"},
    {NoltIcon::play, "play", "M7 4.5v15l12-7.5z"},
    {NoltIcon::pause, "pause", "M8 5v14M16 5v14"},
    {NoltIcon::bulb, "bulb",
     "M9 18h6M10 21h4M12 3a6 6 0 0 0-3.5 10.9c.6.5 1 1.2 1 2V16h5v-.1c0-.8.4-1.5 1-2A6 6 0 0 0 12 3z"},
    {NoltIcon::scope, "scope",
     "M5 12a7 7 0 1 0 14 0a7 7 0 1 0 -14 0zM12 2v4M12 18v4M2 12h4M18 12h4M10.5 12a1.5 1.5 0 1 0 3 0a1.5 1.5 0 1 0 -3 0z"},
    {NoltIcon::laptop, "laptop",
     "M5.5 5h13a1.5 1.5 0 0 1 1.5 1.5v8a1.5 1.5 0 0 1 -1.5 1.5h-13a1.5 1.5 0 0 1 -1.5 -1.5v-8a1.5 1.5 0 0 1 1.5 -1.5zM2 19h20"},
    {NoltIcon::no, "no", "M3 12a9 9 0 1 0 18 0a9 9 0 1 0 -18 0zM5.6 5.6l12.8 12.8"},
    {NoltIcon::checklist, "checklist",
     "M4 6l1.5 1.5L8 5M4 12l1.5 1.5L8 11M4 18l1.5 1.5L8 17M11 6.5h9M11 12.5h9M11 18.5h9"},
    {NoltIcon::link, "link",
     "M10 14a4 4 0 0 0 5.7 0l3-3a4 4 0 0 0-5.7-5.7l-1 1M14 10a4 4 0 0 0-5.7 0l-3 3a4 4 0 0 0 5.7 5.7l1-1"},
    {NoltIcon::search, "search", "M4.5 11a6.5 6.5 0 1 0 13 0a6.5 6.5 0 1 0 -13 0zM16 16l4.5 4.5"},
    {NoltIcon::x, "x", "M6 6l12 12M18 6L6 18"},
};

}  // namespace

const std::vector<NoltIcon>& allNoltIcons() {
  // Built on the first call and kept, so callers may hold the reference; the language makes this
  // first initialization thread-safe.
  static const std::vector<NoltIcon> all = [] {
    std::vector<NoltIcon> icons;
    for (const auto& e : kIcons) icons.push_back(e.icon);
    return icons;
  }();
  return all;
}

// Reads by index with no bounds check, so the icon must be a declared enumerator, not a number
// cast to the type.
std::string_view rawValue(NoltIcon icon) { return kIcons[static_cast<std::size_t>(icon)].name; }

// Needs an exact, case-sensitive match: "fileSearch" is found, "filesearch" gives nullopt.
std::optional<NoltIcon> noltIconFromRawValue(std::string_view text) {
  for (const auto& e : kIcons)
    if (e.name == text) return e.icon;
  return std::nullopt;
}

// Same index and same precondition as rawValue.
std::string_view pathData(NoltIcon icon) { return kIcons[static_cast<std::size_t>(icon)].pathData; }

}  // namespace nolt_app
