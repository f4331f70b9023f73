/*
 * Builds the small widgets, layouts and painted buttons that screens assemble into pages. The
 * layout helpers nest: scrollingPage installs a columnLayout on its owner and returns a second
 * column inside the scrolled content, which the caller then fills. errorSlot makes a note that
 * starts hidden, and showError later switches both its text and its visibility. Ownership follows
 * Qt parents, so callers hold plain pointers.
 */
#include "app/ui/risk/risk_widgets.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/ui/design/components.h"

namespace nolt_app::risk {

using namespace nolt_app::ui;

ToneLabel* wrappingLabel(const QString& text, const QFont& font, const ColorToken& tone, QWidget* parent,
                         bool selectable) {
  auto* label = new ToneLabel(text, font, tone, parent);
  label->setWordWrap(true);
  if (selectable) label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return label;
}

ToneLabel* wrappingLabel(const QString& text, NoltFont font, const ColorToken& tone, QWidget* parent, bool selectable) {
  return wrappingLabel(text, noltFont(font), tone, parent, selectable);
}

// The constructor installs the layout on owner, so owner must not have a layout yet.
QVBoxLayout* columnLayout(QWidget* owner, int spacing) {
  auto* column = new QVBoxLayout(owner);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(spacing);
  return column;
}

// The content widget is resized to the viewport, so wrapping labels reflow to the page width; that
// matters because there is no horizontal bar to reach wider content.
QVBoxLayout* scrollingPage(QWidget* owner, int spacing, int margin) {
  auto* outer = columnLayout(owner, 0);
  auto* scroll = new QScrollArea(owner);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setStyleSheet(
      "QScrollArea { background: transparent; } QScrollArea > QWidget#qt_scrollarea_viewport > QWidget { background: transparent; }");
  auto* content = new QWidget(scroll);
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(margin, margin, margin, margin);
  column->setSpacing(spacing);
  scroll->setWidget(content);
  outer->addWidget(scroll);
  return column;
}

QWidget* sectionTitleRow(NoltIcon icon, const QString& title, QWidget* parent) {
  auto* row = new QWidget(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(6);
  layout->addWidget(new NoltIconView(icon, 16, NoltPalette::accent, row));
  layout->addWidget(new ToneLabel(title, NoltFont::heading, NoltPalette::textPrimary, row));
  layout->addStretch(1);
  return row;
}

// takeAt detaches the first item on each pass and returns null once the layout is empty. Deleting
// a layout item does not delete the widgets it places, so the widget goes first and nested layouts
// are emptied recursively before the item itself is deleted.
void clearLayout(QLayout* layout) {
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* w = item->widget()) delete w;
    if (QLayout* inner = item->layout()) clearLayout(inner);
    delete item;
  }
}

ErrorNote* errorSlot(QWidget* parent, const char* objectName) {
  auto* note = new ErrorNote(QString(), parent);
  note->setObjectName(objectName);
  note->textLabel()->setWordWrap(true);
  note->hide();
  return note;
}

// Presence decides visibility, not length: an optional holding an empty string still shows the
// note.
void showError(ErrorNote* note, const std::optional<std::string>& text) {
  note->textLabel()->setText(text ? q(*text) : QString());
  note->setVisible(text.has_value());
}

const ColorToken& statusToneColor(StatusTone tone) {
  switch (tone) {
    case StatusTone::success: return NoltPalette::success;
    case StatusTone::warning: return NoltPalette::warning;
    case StatusTone::danger: return NoltPalette::danger;
    case StatusTone::secondary: return NoltPalette::textSecondary;
  }
  // Reached only by a value outside the four enumerators.
  return NoltPalette::textSecondary;
}

// The icon depends on state alone, while text and tone also take hasBlocks into account. A state
// other than applied or filterOff gets the alert icon.
NoltLabel* enforcementStatusRow(EnforcementState state, bool hasBlocks, QWidget* parent) {
  const EnforcementStatus status = enforcementStatus(state, hasBlocks);
  const NoltIcon icon = state == EnforcementState::applied     ? NoltIcon::shieldCheck
                        : state == EnforcementState::filterOff ? NoltIcon::minusCircle
                                                               : NoltIcon::alert;
  auto* row = new NoltLabel(q(status.text), icon, 14, 6, NoltFont::caption, statusToneColor(status.tone), parent);
  row->setObjectName("enforcementStatus");
  row->textLabel()->setWordWrap(true);
  return row;
}

QSize paintedButtonSize(const QString& title, ButtonKind kind) { return NoltButton(title, kind).sizeHint(); }

// Renders a temporary button that is never shown. It is resized first so that it fills rect, and
// DrawChildren without DrawWindowBackground leaves what is already painted behind it visible. The
// translation is undone by restore, so the caller's painter keeps its origin.
void paintButton(QPainter& painter, const QRect& rect, const QString& title, ButtonKind kind) {
  NoltButton button(title, kind);
  button.resize(rect.size());
  button.setAttribute(Qt::WA_DontShowOnScreen);
  painter.save();
  painter.translate(rect.topLeft());
  button.render(&painter, QPoint(), QRegion(), QWidget::DrawChildren);
  painter.restore();
}

MiddleElidedLabel::MiddleElidedLabel(const QString& text, const QFont& font, const ColorToken& tone, QWidget* parent)
    : ToneLabel(text, font, tone, parent), full_(text) {
  setTextInteractionFlags(Qt::TextSelectableByMouse);
  setToolTip(text);
  // Ignoring the width hint lets the layout squeeze the label below its text width; otherwise a
  // long text would hold the row open and never be shortened.
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

void MiddleElidedLabel::resizeEvent(QResizeEvent* event) {
  ToneLabel::resizeEvent(event);
  // Shortens from full_ rather than the current text, so characters dropped at a narrow width come
  // back when the label widens.
  setText(fontMetrics().elidedText(full_, Qt::ElideMiddle, width()));
}

}  // namespace nolt_app::risk
