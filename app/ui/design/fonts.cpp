#include "app/ui/design/fonts.h"

#include <QFontDatabase>
#include <QFontMetrics>
#include <algorithm>
#include <array>

namespace nolt_app::ui {

namespace {
struct FontSpec {
  int size;
  QFont::Weight weight;
};

constexpr std::array<FontSpec, 8> kFontSpecs = {{
    {13, QFont::Normal},    // body
    {13, QFont::DemiBold},  // bodyEmphasis
    {11, QFont::Normal},    // caption
    {11, QFont::DemiBold},  // captionEmphasis
    {10, QFont::Normal},    // footnote
    {14, QFont::DemiBold},  // heading
    {20, QFont::Bold},      // title
    {30, QFont::Bold},      // metric
}};
}  // namespace

int textLineHeight(const QFont& font) {
  const QFontMetrics metrics(font);
  return std::max(metrics.height(), metrics.boundingRect(QStringLiteral("国Ag")).height() + 2);
}

QFont systemFont(int pixelSize, QFont::Weight weight, bool monospaced) {
  QFont font = monospaced ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : QFont();
  font.setPixelSize(pixelSize);
  font.setWeight(weight);
  return font;
}

const QFont& noltFont(NoltFont token) {
  static const std::array<QFont, 8> fonts = [] {
    std::array<QFont, 8> made;
    // The system sans faces here have tabular digits by default, which is
    // what the metric token asks for.
    for (std::size_t i = 0; i < kFontSpecs.size(); ++i) made[i] = systemFont(kFontSpecs[i].size, kFontSpecs[i].weight);
    return made;
  }();
  return fonts[static_cast<std::size_t>(token)];
}

}  // namespace nolt_app::ui
