#include "app/ui/design/card.h"

#include <QVBoxLayout>
#include <algorithm>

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

namespace {
// Content at the top of a taller card. A layout aligned to the top would
// do it, but Qt then caps it at its size hint even where wrapped text needs
// more height for the width, and the text is cut off.
class TopLayout : public QVBoxLayout {
 public:
  using QVBoxLayout::QVBoxLayout;
  void setGeometry(const QRect& rect) override {
    if (expandingDirections() & Qt::Vertical) {
      QVBoxLayout::setGeometry(rect);
      return;
    }
    const int needed = hasHeightForWidth() ? heightForWidth(rect.width()) : sizeHint().height();
    QVBoxLayout::setGeometry(QRect(rect.topLeft(), QSize(rect.width(), std::min(rect.height(), needed))));
  }
};
}  // namespace

NoltCard::NoltCard(const QMargins& insets, QWidget* parent) : QFrame(parent) {
  auto* layout = new TopLayout(this);
  layout->setContentsMargins(insets);
  layout->setSpacing(0);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void NoltCard::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  paintCard(painter, rect(), cornerRadius_);
}

}  // namespace nolt_app::ui
