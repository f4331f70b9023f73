#pragma once

// The card frame of sections and panels: a surface-filled rounded rectangle
// with a 1-pixel separator border drawn inside its outline.

#include <QFrame>
#include <QMargins>
#include <QPainter>

namespace nolt_app::ui {

inline constexpr qreal kCardCornerRadius = 10;
inline const QMargins kCardInsets{14, 12, 14, 12};  // left, top, right, bottom
inline const QMargins kListCardInsets{14, 4, 14, 4};
inline const QMargins kFlushListCardInsets{14, 0, 14, 0};
inline const QMargins kSetupCardInsets{18, 18, 18, 18};

// Paints the card into rect; the border never grows it.
void paintCard(QPainter& painter, const QRectF& rect, qreal cornerRadius = kCardCornerRadius);

// A container drawn as a card; its layout's margins are the insets.
class NoltCard : public QFrame {
 public:
  explicit NoltCard(const QMargins& insets = kCardInsets, QWidget* parent = nullptr);
  void setCornerRadius(qreal radius) { cornerRadius_ = radius; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  qreal cornerRadius_ = kCardCornerRadius;
};

}  // namespace nolt_app::ui
