#pragma once

// The settings screen and the AI sheets for the gallery, in both languages
// and appearances: settings-*.png at the window's size, ai-*.png at each
// sheet's own size. Returns false when any picture fails.

#include <QDir>

namespace nolt_app::ui::gallery {

bool renderSettingsScenes(const QDir& out);

}  // namespace nolt_app::ui::gallery
