#pragma once

// The settings screen, the AI sheets and the AI cards for the gallery, in
// both languages and appearances: settings-*.png at the window's size,
// ai-*.png at each sheet's or card's own size. Returns false when any picture fails.

#include <QDir>
#include <string>

#include "nolt/v1/ai.pb.h"

namespace nolt_app::ui::gallery {

bool renderSettingsScenes(const QDir& out);

// AI on, with a stored explanation of `findingID` and a lead: what the
// window's AI scenes show.
nolt::v1::AiStatus galleryAiStatus(const std::string& findingID);

}  // namespace nolt_app::ui::gallery
