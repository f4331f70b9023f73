/*
 * Builds the labels, buttons, pickers and links the settings sections are made of, parenting each
 * new widget to the one its caller names. The label builders force plain text, so markup in a
 * string shows as typed characters. looked() and button() pass their string through
 * localizedText(), while the other builders show theirs as given.
 */
#include "app/ui/settings/settings_widgets.h"

#include <QMouseEvent>

#include "app/model/ui_language.h"
#include "app/ui/settings/settings_platform.h"

namespace nolt_app::ui::settings {

QString looked(std::string_view chinese) { return q(localizedText(chinese)); }

ToneLabel* tone(const std::string& text, NoltFont font, const ColorToken& color, QWidget* parent) {
  auto* label = new ToneLabel(q(text), font, color, parent);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  return label;
}

ToneLabel* caption(const std::string& text, QWidget* parent) {
  return tone(text, NoltFont::caption, NoltPalette::textSecondary, parent);
}

NoltLabel* warningLabel(const std::string& text, QWidget* parent, const char* objectName) {
  auto* label = new NoltLabel(q(text), NoltIcon::alert, 13, 6, NoltFont::caption, NoltPalette::warning, parent);
  label->textLabel()->setTextFormat(Qt::PlainText);
  label->setObjectName(objectName);
  return label;
}

NoltButton* button(std::string_view chinese, ButtonKind kind, const char* objectName, QWidget* parent) {
  auto* b = new NoltButton(looked(chinese), kind, parent);
  b->setObjectName(objectName);
  return b;
}

QComboBox* menuPicker(const char* objectName, QWidget* parent) {
  auto* picker = new QComboBox(parent);
  picker->setObjectName(objectName);
  picker->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  picker->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  picker->setFont(noltFont(NoltFont::caption));
  return picker;
}

// The label takes the control's parent because the row has none yet; the caller must add the
// returned layout to a widget or another layout.
QHBoxLayout* pickerRow(const QString& text, QWidget* control) {
  auto* row = new QHBoxLayout;
  auto* label = new ToneLabel(text, NoltFont::body, NoltPalette::textPrimary, control->parentWidget());
  label->setTextFormat(Qt::PlainText);
  row->addWidget(label);
  row->addStretch(1);
  row->addWidget(control);
  return row;
}

LinkLabel::LinkLabel(const QString& text, QUrl url, QWidget* parent)
    : ToneLabel(text, NoltFont::caption, NoltPalette::accent, parent), url_(std::move(url)) {
  setTextFormat(Qt::PlainText);
  QFont f = font();
  f.setUnderline(true);
  setFont(f);
  setCursor(Qt::PointingHandCursor);
  setToolTip(url_.toString());
  // Fixed width keeps the clickable area from growing when the surrounding layout has room to
  // spare.
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
}

// Only a left-button release still inside the label opens the link, so dragging off it cancels.
// With no openUrl set on the platform, the release just goes on to the base class.
void LinkLabel::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && settingsPlatform().openUrl)
    settingsPlatform().openUrl(url_);
  ToneLabel::mouseReleaseEvent(event);
}

}  // namespace nolt_app::ui::settings
