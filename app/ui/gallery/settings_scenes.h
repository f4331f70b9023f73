#pragma once

// The settings screen, the AI sheets and the AI cards for the gallery, in
// both languages and appearances: settings-*.png at the window's size,
// ai-*.png at each sheet's or card's own size. Returns false when any picture fails.

#include <QDir>

namespace nolt_app::ui::gallery {

bool renderSettingsScenes(const QDir& out);

}  // namespace nolt_app::ui::gallery
