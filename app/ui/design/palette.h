#pragma once

// The colour tokens and swatches of the design system. A colour is resolved
// against the window's appearance each time it is painted; nothing keeps a
// resolved colour, so a switch between light and dark re-colours everything.
// Main thread only.

#include <QColor>
#include <QObject>
#include <cstdint>

namespace nolt_app::ui {

enum class Appearance { light, dark };

// Returns the colour of one appearance: dark values only for dark, the light
// ones otherwise. Only the low 24 bits of a value are read.
QColor resolvedColor(Appearance appearance, std::uint32_t dark, std::uint32_t light, double darkOpacity,
                     double lightOpacity);

// A light/dark pair of 0xRRGGBB values named by a caller.
struct NoltSwatch {
  std::uint32_t light = 0;
  std::uint32_t dark = 0;
  QColor color(Appearance appearance, double lightOpacity = 1, double darkOpacity = 1) const {
    return resolvedColor(appearance, dark, light, darkOpacity, lightOpacity);
  }
  // The tint of badge capsules and rings: 12 % light, 20 % dark.
  QColor tint(Appearance appearance) const { return color(appearance, kTintLight, kTintDark); }
  static constexpr double kTintLight = 0.12;
  static constexpr double kTintDark = 0.20;
  friend bool operator==(const NoltSwatch&, const NoltSwatch&) = default;
};

// One colour token: a swatch and its opacity in each appearance.
struct ColorToken {
  NoltSwatch swatch;
  double lightOpacity = 1;
  double darkOpacity = 1;
  QColor color(Appearance appearance) const { return swatch.color(appearance, lightOpacity, darkOpacity); }
};

namespace NoltPalette {
inline constexpr ColorToken textPrimary{{0x1D1D1F, 0xF5F5F7}};
inline constexpr ColorToken textSecondary{{0x6E6E73, 0xAEAEB2}};
inline constexpr ColorToken textTertiary{{0xAEAEB2, 0x6E6E73}};
inline constexpr ColorToken surface{{0xFFFFFF, 0x2C2C30}};
inline constexpr ColorToken separator{{0xE3E3E8, 0x3A3A3F}};
inline constexpr ColorToken windowBackground{{0xF5F5F7, 0x1E1E20}};
inline constexpr ColorToken sidebarBackground{{0xEDEDF0, 0x252528}};
inline constexpr ColorToken controlBackground{{0xFFFFFF, 0x3A3A3F}};
inline constexpr ColorToken controlBorder{{0xD2D2D7, 0x6E6E73}};
// The outline of a control that is seen only by it (a check box, an off
// switch, a field): 3:1 or more against the window, the cards and the
// controls' own background in both appearances.
inline constexpr ColorToken controlOutline{{0x86868B, 0x8E8E93}};
inline constexpr ColorToken accent{{0x007AFF, 0x0A84FF}};
inline constexpr ColorToken selectionFill{{0x007AFF, 0x0A84FF}, NoltSwatch::kTintLight, NoltSwatch::kTintDark};
inline constexpr ColorToken success{{0x28A745, 0x30D158}};
inline constexpr ColorToken info{{0x30B0C7, 0x40C8E0}};
inline constexpr ColorToken warning{{0xFF9500, 0xFF9F0A}};
inline constexpr ColorToken danger{{0xFF3B30, 0xFF453A}};
}  // namespace NoltPalette

// The two pairs the screens pass that no token has.
namespace NoltSwatches {
inline constexpr NoltSwatch indigo{0x5856D6, 0x5E5CE6};
inline constexpr NoltSwatch purple{0xAF52DE, 0xBF5AF2};
}  // namespace NoltSwatches

// The appearance the window is drawn in, process-wide. Setting a new one
// emits changed() on the notifier so that widgets repaint and restyle.
Appearance currentAppearance();
void setCurrentAppearance(Appearance appearance);

class AppearanceNotifier : public QObject {
  Q_OBJECT
 public:
  static AppearanceNotifier& instance();
 signals:
  void changed();
};

// A token resolved against the current appearance; call at paint time.
inline QColor tokenColor(const ColorToken& token) { return token.color(currentAppearance()); }

}  // namespace nolt_app::ui
