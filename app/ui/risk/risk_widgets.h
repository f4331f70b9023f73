#pragma once

// Small pieces the risk and decision views share. Main thread.

#include <QString>
#include <QWidget>
#include <optional>
#include <string>
#include <string_view>

#include "app/model/nolt_icon.h"
#include "app/model/ui_language.h"
#include "app/ui/design/controls.h"
#include "app/ui/design/fonts.h"
#include "app/ui/design/palette.h"
#include "app/ui/risk/risk_derivations.h"

class QPainter;
class QVBoxLayout;

namespace nolt_app::risk {

inline QString q(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }
inline QString localizedQ(std::string_view chinese) { return q(localizedText(chinese)); }

// A label that wraps, optionally selectable.
ui::ToneLabel* wrappingLabel(const QString& text, const QFont& font, const ui::ColorToken& tone, QWidget* parent,
                             bool selectable = false);
ui::ToneLabel* wrappingLabel(const QString& text, ui::NoltFont font, const ui::ColorToken& tone, QWidget* parent,
                             bool selectable = false);

// A column of `spacing` with no margins, for building sections.
QVBoxLayout* columnLayout(QWidget* owner, int spacing);

// A section's title row: the icon at 16 in the accent colour, 6 from the heading.
QWidget* sectionTitleRow(NoltIcon icon, const QString& title, QWidget* parent);

// Removes and deletes every item of a layout, widgets included.
void clearLayout(QLayout* layout);

}  // namespace nolt_app::risk

namespace nolt_app::ui {
class ErrorNote;
}
namespace nolt_app::risk {
// An error note that shows one optional text, hidden while there is none.
ui::ErrorNote* errorSlot(QWidget* parent, const char* objectName);
void showError(ui::ErrorNote* note, const std::optional<std::string>& text);
}  // namespace nolt_app::risk

namespace nolt_app::risk {
const ui::ColorToken& statusToneColor(StatusTone tone);
// The one-line state of enforcement, icon 14, in the colour of its state.
ui::NoltLabel* enforcementStatusRow(EnforcementState state, bool hasBlocks, QWidget* parent);
}  // namespace nolt_app::risk

namespace nolt_app::risk {
using ui::NoltSwitch;
}  // namespace nolt_app::risk

namespace nolt_app::risk {
// A button's look painted into a row, for lists that have no widget per row.
QSize paintedButtonSize(const QString& title, ui::ButtonKind kind);
void paintButton(QPainter& painter, const QRect& rect, const QString& title, ui::ButtonKind kind);
}  // namespace nolt_app::risk

namespace nolt_app::risk {
// One line that shortens its text in the middle to the width it gets; the
// whole text stays selectable through copy and shows as the tooltip.
class MiddleElidedLabel : public ui::ToneLabel {
 public:
  MiddleElidedLabel(const QString& text, const QFont& font, const ui::ColorToken& tone, QWidget* parent = nullptr);
  const QString& fullText() const { return full_; }
  QSize minimumSizeHint() const override { return {40, ToneLabel::minimumSizeHint().height()}; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  QString full_;
};
}  // namespace nolt_app::risk

class QScrollArea;
namespace nolt_app::risk {
// A page that scrolls vertically (indicators shown) filling `owner`; returns
// the column inside, with 20 of margin and `spacing` between items.
QVBoxLayout* scrollingPage(QWidget* owner, int spacing, int margin = 20);
}  // namespace nolt_app::risk
