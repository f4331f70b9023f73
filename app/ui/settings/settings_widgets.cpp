#include "app/ui/settings/settings_widgets.h"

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
    : NoltLink(
          text, std::move(url),
          [](const QUrl& u) {
            if (settingsPlatform().openUrl) settingsPlatform().openUrl(u);
          },
          parent) {}

}  // namespace nolt_app::ui::settings
