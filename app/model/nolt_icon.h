#pragma once

// The 32 line icons of the design system, each one text of SVG path data on
// a 24 by 24 square, origin top left, y downwards.

#include <optional>
#include <string_view>
#include <vector>

namespace nolt_app {

enum class NoltIcon {
  grid,
  app,
  connections,
  fileSearch,
  shield,
  shieldAlert,
  shieldCheck,
  shieldBolt,
  sliders,
  hand,
  gear,
  info,
  alert,
  checkCircle,
  xCircle,
  minusCircle,
  seal,
  chevron,
  chevronDown,
  globe,
  up,
  down,
  play,
  pause,
  bulb,
  scope,
  laptop,
  no,
  checklist,
  link,
  search,
  x
};

// All cases in declaration order.
const std::vector<NoltIcon>& allNoltIcons();
// The raw value: the case name.
std::string_view rawValue(NoltIcon icon);
std::optional<NoltIcon> noltIconFromRawValue(std::string_view text);
std::string_view pathData(NoltIcon icon);

}  // namespace nolt_app
