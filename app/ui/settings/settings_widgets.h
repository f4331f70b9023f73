#pragma once

// The small building blocks the settings sections share. Every text they
// are given is shown as plain text. Main thread.

#include <QComboBox>
#include <QHBoxLayout>
#include <QString>
#include <QUrl>
#include <string>
#include <string_view>

#include "app/ui/design/controls.h"

namespace nolt_app::ui::settings {

inline QString q(const std::string& text) { return QString::fromStdString(text); }
QString looked(std::string_view chinese);

// A wrapping plain-text label.
ToneLabel* tone(const std::string& text, NoltFont font, const ColorToken& color, QWidget* parent);
// The explanation under a control: caption, secondary colour.
ToneLabel* caption(const std::string& text, QWidget* parent);
NoltLabel* warningLabel(const std::string& text, QWidget* parent, const char* objectName);
// A design-system button with a looked-up title.
NoltButton* button(std::string_view chinese, ButtonKind kind, const char* objectName, QWidget* parent);
// A small menu picker as wide as its longest entry.
QComboBox* menuPicker(const char* objectName, QWidget* parent);
// The text, a flexible space and the control.
QHBoxLayout* pickerRow(const QString& text, QWidget* control);

// An underlined accent link that opens its address through the platform;
// its help text is the address.
class LinkLabel final : public ToneLabel {
 public:
  LinkLabel(const QString& text, QUrl url, QWidget* parent);
  const QUrl& url() const { return url_; }

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  QUrl url_;
};

}  // namespace nolt_app::ui::settings
