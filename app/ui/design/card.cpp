#include "app/ui/design/card.h"

#include <QVBoxLayout>

#include "app/ui/design/palette.h"

namespace nolt_app::ui {

void paintCard(QPainter& painter, const QRectF& rect, qreal cornerRadius) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(tokenColor(NoltPalette::surface));
  painter.drawRoundedRect(rect, cornerRadius, cornerRadius);
  // Stroked half a pixel inside so that the line stays within the card.
  painter.setPen(QPen(tokenColor(NoltPalette::separator), 1));
  painter.setBrush(Qt::NoBrush);
  painter.drawRoundedRect(rect.adjusted(0.5, 0.5, -0.5, -0.5), cornerRadius - 0.5, cornerRadius - 0.5);
  painter.restore();
}

NoltCard::NoltCard(const QMargins& insets, QWidget* parent) : QFrame(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(insets);
  layout->setSpacing(0);
  layout->setAlignment(Qt::AlignTop);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void NoltCard::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  paintCard(painter, rect(), cornerRadius_);
}

}  // namespace nolt_app::ui
