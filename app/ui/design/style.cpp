/*
 * Lets Fusion draw and measure first and then corrects the result: outlines are painted over its
 * frames, and push buttons are widened. Check indicators are the exception, painted here from
 * start to end. Colours are looked up from the tokens during each paint, so a repaint is enough to
 * follow a change of appearance.
 */
#include "app/ui/design/style.h"

#include <QApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QStyleOption>
#include <QTextEdit>

#include "app/ui/design/controls.h"
#include "app/ui/design/palette.h"

namespace nolt_app::ui {

namespace {
// Fusion's corner radius for fields and pickers.
constexpr qreal kFieldRadius = 2;
constexpr qreal kCheckRadius = 3;

// A square centred in rect, on pixel centres so that a 1-pixel outline is crisp.
QRectF indicatorBox(const QRect& rect) {
  // A 20 × 16 rect at the origin gives side 16 and left 2, so the box is (2.5, 0.5, 15, 15). Its
  // 1-pixel outline then fills whole pixels and stays inside the rect.
  const int side = std::min(rect.width(), rect.height());
  const int left = rect.x() + (rect.width() - side) / 2;
  const int top = rect.y() + (rect.height() - side) / 2;
  return {left + 0.5, top + 0.5, side - 1.0, side - 1.0};
}

void paintCheckIndicator(QPainter* painter, const QStyleOption* option) {
  // The partly checked state counts as on: it gets the accent fill too, and differs only in its
  // mark, a bar in place of a tick.
  const bool on = option->state & (QStyle::State_On | QStyle::State_NoChange);
  const QRectF box = indicatorBox(option->rect);
  painter->save();
  painter->setRenderHint(QPainter::Antialiasing);
  painter->setOpacity(buttonOpacity(option->state & QStyle::State_Enabled, option->state & QStyle::State_Sunken));
  const QColor accent = tokenColor(NoltPalette::accent);
  painter->setPen(QPen(on ? accent : tokenColor(NoltPalette::controlOutline), 1));
  painter->setBrush(on ? accent : tokenColor(NoltPalette::controlBackground));
  painter->drawRoundedRect(box, kCheckRadius, kCheckRadius);
  if (on) {
    const qreal s = box.width();
    const QPointF o = box.topLeft();
    // The mark's points are fractions of the box, so it scales with the indicator. The stroke does
    // so only above a side of 12: a side of 15 gives 1.875, and smaller boxes keep 1.5.
    painter->setPen(QPen(Qt::white, std::max<qreal>(1.5, s / 8), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    if (option->state & QStyle::State_NoChange) {
      painter->drawLine(o + QPointF(s * 0.28, s * 0.5), o + QPointF(s * 0.72, s * 0.5));
    } else {
      QPainterPath check;
      check.moveTo(o + QPointF(s * 0.26, s * 0.52));
      check.lineTo(o + QPointF(s * 0.43, s * 0.70));
      check.lineTo(o + QPointF(s * 0.75, s * 0.31));
      // drawPath also fills, and the accent brush of the box is still set.
      painter->setBrush(Qt::NoBrush);
      painter->drawPath(check);
    }
  }
  painter->restore();
}

// Fusion draws these outlines a shade darker than the window, which all but
// vanishes on a card in the dark appearance: drawn over again here.
void paintOutline(QPainter* painter, const QStyleOption* option) {
  painter->save();
  painter->setRenderHint(QPainter::Antialiasing);
  if (!(option->state & QStyle::State_Enabled)) painter->setOpacity(buttonOpacity(false, false));
  const bool focused = option->state & QStyle::State_HasFocus;
  painter->setPen(QPen(tokenColor(focused ? NoltPalette::accent : NoltPalette::controlOutline), 1));
  painter->setBrush(Qt::NoBrush);
  // The half-pixel inset keeps the whole stroke within the rect; on the bare edge, half of it
  // would fall outside.
  painter->drawRoundedRect(QRectF(option->rect).adjusted(0.5, 0.5, -0.5, -0.5), kFieldRadius, kFieldRadius);
  painter->restore();
}
}  // namespace

// QProxyStyle creates the named style as its base, and what is not overridden goes there.
NoltStyle::NoltStyle() : QProxyStyle("Fusion") {}

void NoltStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                              const QWidget* widget) const {
  switch (element) {
    case PE_IndicatorCheckBox:
    case PE_IndicatorItemViewItemCheck: paintCheckIndicator(painter, option); return;
    case PE_FrameLineEdit:
      // The base has to come first, or its own frame would cover the outline.
      QProxyStyle::drawPrimitive(element, option, painter, widget);
      paintOutline(painter, option);
      return;
    case PE_Frame:
      QProxyStyle::drawPrimitive(element, option, painter, widget);
      // Only text fields of several lines: lists and pages keep their own frames.
      if (qobject_cast<const QPlainTextEdit*>(widget) || qobject_cast<const QTextEdit*>(widget))
        paintOutline(painter, option);
      return;
    default: QProxyStyle::drawPrimitive(element, option, painter, widget);
  }
}

void NoltStyle::drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                                   const QWidget* widget) const {
  QProxyStyle::drawComplexControl(control, option, painter, widget);
  if (control == CC_SpinBox || control == CC_ComboBox) {
    // qstyleoption_cast gives null for an option of another type, so one of the two is set at
    // most. A spin box or picker with its frame turned off, as inside a table cell, gets no
    // outline.
    const auto* frame = qstyleoption_cast<const QStyleOptionSpinBox*>(option);
    const auto* combo = qstyleoption_cast<const QStyleOptionComboBox*>(option);
    if ((frame && frame->frame) || (combo && combo->frame)) paintOutline(painter, option);
  }
}

QSize NoltStyle::sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& contents,
                                  const QWidget* widget) const {
  QSize size = QProxyStyle::sizeFromContents(type, option, contents, widget);
  // Only ever widens: contents 100 wide need at least 124, and a larger size from Fusion stands.
  if (type == CT_PushButton) size.setWidth(std::max(size.width(), contents.width() + 2 * kButtonPaddingX));
  return size;
}

void installDesignStyle() {
  // NoltStyle declares no Q_OBJECT, so qobject_cast could not name it. The application takes
  // ownership of the new style.
  if (!dynamic_cast<NoltStyle*>(QApplication::style())) QApplication::setStyle(new NoltStyle);
}

}  // namespace nolt_app::ui
