#pragma once

// The window's widget style: Fusion, with the outlines and indicators of the
// platform's own controls (check boxes, text fields and areas, pickers,
// steppers) drawn in the design's colours, so that each stands out from what
// it sits on in both appearances, and push buttons with room around a long
// title. Main thread.

#include <QProxyStyle>

namespace nolt_app::ui {

// Room either side of a push button's title, for the design's own buttons and
// for the platform's, which would leave a long title only a few pixels.
inline constexpr int kButtonPaddingX = 12;

class NoltStyle : public QProxyStyle {
 public:
  NoltStyle();
  void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget = nullptr) const override;
  void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                          const QWidget* widget = nullptr) const override;
  QSize sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& contents,
                         const QWidget* widget = nullptr) const override;
};

// Makes NoltStyle the application's style unless it already is.
void installDesignStyle();

}  // namespace nolt_app::ui
