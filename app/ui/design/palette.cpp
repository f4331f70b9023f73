/*
 * Holds the process-wide appearance and turns a light/dark pair of 24-bit values into the colour
 * for one of them. A real change is stored first and announced second, so a slot of changed() that
 * reads currentAppearance() already gets the new value.
 */
#include "app/ui/design/palette.h"

namespace nolt_app::ui {

namespace {
Appearance gAppearance = Appearance::light;

int channel(std::uint32_t value, int shift) { return static_cast<int>((value >> shift) & 0xFFu); }
}  // namespace

QColor resolvedColor(Appearance appearance, std::uint32_t dark, std::uint32_t light, double darkOpacity,
                     double lightOpacity) {
  const bool isDark = appearance == Appearance::dark;
  const std::uint32_t value = isDark ? dark : light;
  // For 0x007AFF the three shifts give 0x00, 0x7A and 0xFF.
  QColor color(channel(value, 16), channel(value, 8), channel(value, 0));
  color.setAlphaF(static_cast<float>(isDark ? darkOpacity : lightOpacity));
  return color;
}

Appearance currentAppearance() { return gAppearance; }

void setCurrentAppearance(Appearance appearance) {
  if (appearance == gAppearance) return;
  gAppearance = appearance;
  emit AppearanceNotifier::instance().changed();
}

AppearanceNotifier& AppearanceNotifier::instance() {
  static AppearanceNotifier notifier;
  return notifier;
}

}  // namespace nolt_app::ui
