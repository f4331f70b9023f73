#pragma once

// The eight font tokens: the system font at fixed sizes. Sizes are in
// logical pixels, so a layout measures the same on every screen density.
// Each font is made on first use and kept; main thread only.

#include <QFont>

namespace nolt_app::ui {

enum class NoltFont { body, bodyEmphasis, caption, captionEmphasis, footnote, heading, title, metric };

const QFont& noltFont(NoltFont token);
// The height of one line of text in the font, Han fallback glyphs included
// (they stand taller than the Latin face's own metrics).
int textLineHeight(const QFont& font);
// The system font at a size and weight, optionally monospaced.
QFont systemFont(int pixelSize, QFont::Weight weight = QFont::Normal, bool monospaced = false);

}  // namespace nolt_app::ui
