#pragma once

// The controls every screen is built from. Each paints with the tokens at
// paint time and keeps no state beyond what its owner sets. Texts handed in
// are shown unchanged; callers pass them through localizedText. Main thread.

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QUrl>
#include <QVariant>
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

#include "app/model/nolt_icon.h"
#include "app/ui/design/card.h"
#include "app/ui/design/fonts.h"
#include "app/ui/design/palette.h"

class QGridLayout;
class QVBoxLayout;

namespace nolt_app::ui {

// A text in one font and one colour token, restyled when the appearance changes.
class ToneLabel : public QLabel {
 public:
  ToneLabel(const QString& text, NoltFont font, const ColorToken& tone = NoltPalette::textPrimary,
            QWidget* parent = nullptr);
  ToneLabel(const QString& text, const QFont& font, const ColorToken& tone, QWidget* parent = nullptr);
  void setTone(const ColorToken& tone);

 private:
  void applyTone();
  ColorToken tone_;
};

// One icon in a size × size square; without a colour of its own it takes the
// widget's foreground (palette window text).
class NoltIconView : public QWidget {
 public:
  NoltIconView(NoltIcon icon, int size, std::optional<ColorToken> color = std::nullopt, QWidget* parent = nullptr);
  void setIcon(NoltIcon icon);
  void setColor(std::optional<ColorToken> color);
  NoltIcon icon() const { return icon_; }
  QSize sizeHint() const override { return {size_, size_}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  NoltIcon icon_;
  int size_;
  std::optional<ColorToken> color_;
};

// A text with a leading icon in the same font and colour.
class NoltLabel : public QWidget {
 public:
  NoltLabel(const QString& text, NoltIcon icon, int iconSize, int spacing, NoltFont font, const ColorToken& tone,
            QWidget* parent = nullptr);
  QLabel* textLabel() const { return text_; }

 private:
  ToneLabel* text_;
};

// A 1-pixel separator line as wide as offered.
class NoltDivider : public QWidget {
 public:
  explicit NoltDivider(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// A titled card; content goes into body().
class NoltSection : public NoltCard {
 public:
  NoltSection(const QString& title, bool isList, int spacing, bool fillsHeight, QWidget* parent = nullptr);
  QVBoxLayout* body() const { return body_; }
  void setTitle(const QString& title);

 private:
  ToneLabel* title_;
  QVBoxLayout* body_;
};

enum class ButtonKind { primary, block, trust, secondary, secondaryDestructive };

struct ButtonLook {
  QColor label;
  QColor background;
  std::optional<QColor> border;
  QFont font;
};
ButtonLook buttonLook(ButtonKind kind, Appearance appearance);
// Disabled 0.45; enabled 0.75 while pressed, else 1.
double buttonOpacity(bool enabled, bool pressed);
// Enables or disables a group of controls; a disabled group is drawn at the
// disabled opacity above, as platform controls do not dim by themselves here.
void setGroupEnabled(QWidget* group, bool enabled);

class NoltButton : public QAbstractButton {
 public:
  NoltButton(const QString& text, ButtonKind kind, QWidget* parent = nullptr);
  void setKind(ButtonKind kind);
  ButtonKind kind() const { return kind_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  ButtonKind kind_;
};

// A small on/off switch that shows what its owner sets: a click asks for the
// change (clicked), and the switch stays as it is until the owner sets it.
// With a label, the label leads and a click on it counts too.
class NoltSwitch : public QAbstractButton {
 public:
  explicit NoltSwitch(QWidget* parent = nullptr);
  NoltSwitch(const QString& label, QWidget* parent);
  void setOn(bool on);
  bool isOn() const { return on_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  bool on_ = false;
};

// Returns whether each segment is selected: every option equal to the
// selection is, so none or several may be.
std::vector<bool> selectedSegments(const std::vector<QVariant>& values, const QVariant& selection);

class NoltSegmentedControl : public QWidget {
  Q_OBJECT
 public:
  struct Option {
    QVariant value;
    QString title;
  };
  explicit NoltSegmentedControl(std::vector<Option> options, QWidget* parent = nullptr);
  void setOptions(std::vector<Option> options);
  void setSelection(const QVariant& value);
  const QVariant& selection() const { return selection_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 signals:
  void selectionChanged(const QVariant& value);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  std::vector<QRect> segmentRects() const;
  std::vector<Option> options_;
  QVariant selection_;
};

// A search field: magnifier, borderless line edit, and a clear button while
// the text is not empty.
class NoltSearchField : public QWidget {
  Q_OBJECT
 public:
  explicit NoltSearchField(const QString& prompt, QWidget* parent = nullptr);
  QString text() const;
  void setText(const QString& text);
  void setPrompt(const QString& prompt);
  QAbstractButton* clearButton() const { return clear_; }
  QLineEdit* lineEdit() const { return edit_; }
  // Re-reads the clear button's help text in the current language.
  void refreshTexts();

 signals:
  void textChanged(const QString& text);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QLineEdit* edit_;
  QAbstractButton* clear_;
};

// An icon, a title and a detail, centred; fixed height when given.
class NoltEmptyState : public QWidget {
 public:
  NoltEmptyState(NoltIcon icon, const QString& title, const QString& detail, std::optional<int> height = std::nullopt,
                 QWidget* parent = nullptr);
  void setTexts(const QString& title, const QString& detail);

 private:
  ToneLabel* title_;
  ToneLabel* detail_;
};

// Keys in a fixed-width column, selectable values beside them.
class NoltKeyValueGrid : public QWidget {
 public:
  struct Row {
    QString key;
    QString value;
    bool monospaced = false;
  };
  NoltKeyValueGrid(std::vector<Row> rows, int keyWidth, NoltFont font, QWidget* parent = nullptr);
  // Rows with the same keys as before keep their labels; only changed values are set.
  void setRows(std::vector<Row> rows);

 private:
  QGridLayout* grid_;
  std::vector<Row> rows_;
  int keyWidth_;
  NoltFont font_;
};

// An underlined accent link; its help text is the address. A left click
// released on it hands the address to `open` (the browser when none is given).
class NoltLink : public ToneLabel {
 public:
  using Opener = std::function<void(const QUrl&)>;
  NoltLink(const QString& text, QUrl url, Opener open = {}, QWidget* parent = nullptr);
  const QUrl& url() const { return url_; }

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  QUrl url_;
  Opener open_;
};

// Sets the application palette and the window font from the tokens.
void applyDesignPalette(Appearance appearance);

}  // namespace nolt_app::ui
