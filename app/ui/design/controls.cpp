/*
 * Draws and measures the basic controls of the screens, from labels, buttons and switches to the
 * search field, the key and value grid and links, and sets the application's palette and font.
 * Painted controls look their colours up while painting, whereas a ToneLabel stores its colour in
 * its palette and so has to be told when the appearance changes. Measuring and painting share the
 * same fonts, paddings and rectangles, so a change to one has to reach the other. Setters that
 * alter what is painted ask for a repaint, and those that can alter the size also call
 * updateGeometry. State set from outside is shown without a signal, except for the search field,
 * which reports every change of its text.
 */
#include "app/ui/design/controls.h"

#include <algorithm>
#include <cmath>

#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QDesktopServices>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QTextDocument>
#include <QVBoxLayout>

#include "app/model/ui_language.h"
#include "app/ui/design/icon_shape.h"
#include "app/ui/design/style.h"

namespace nolt_app::ui {

namespace {
constexpr qreal kButtonRadius = 6;
constexpr int kButtonPadY = 5;
constexpr qreal kSegmentRadius = 8;
constexpr int kSegmentPadX = 10;
constexpr int kSegmentPadY = 4;
constexpr int kSegmentFontSize = 12;
constexpr int kSearchFontSize = 12;
constexpr int kSearchIconSize = 13;
constexpr int kClearIconSize = 11;
constexpr int kEmptyIconSize = 34;
constexpr int kGridMonospacedSize = 12;
// The narrowest a grid value may get, in average characters of its font.
constexpr int kValueLeastChars = 8;
constexpr QSize kSwitchSize{32, 18};
constexpr int kSwitchLabelGap = 8;

QString localized(const char* chinese) { return QString::fromStdString(localizedText(chinese)); }

QFont secondaryButtonFont() {
  QFont font = noltFont(NoltFont::body);
  font.setWeight(QFont::Medium);
  return font;
}

// Fills the whole rectangle, then strokes the border inside it when there is one. The painter's
// opacity applies to both; its pen and brush are left changed, so callers set their own before
// drawing more.
void paintRoundedControl(QPainter& painter, const QRectF& rect, qreal radius, const QColor& fill,
                         const std::optional<QColor>& border) {
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(fill);
  painter.drawRoundedRect(rect, radius, radius);
  if (!border) return;
  painter.setPen(QPen(*border, 1));
  painter.setBrush(Qt::NoBrush);
  // A 1 px pen is centred on its path, so the path is moved in by half a pixel to keep the stroke
  // inside. In a rectangle 100 wide it runs from 0.5 to 99.5 and colours exactly the first and the
  // last pixel; the radius shrinks equally to stay parallel to the fill.
  painter.drawRoundedRect(rect.adjusted(0.5, 0.5, -0.5, -0.5), radius - 0.5, radius - 0.5);
}
}  // namespace

ToneLabel::ToneLabel(const QString& text, NoltFont font, const ColorToken& tone, QWidget* parent)
    : ToneLabel(text, noltFont(font), tone, parent) {}

ToneLabel::ToneLabel(const QString& text, const QFont& font, const ColorToken& tone, QWidget* parent)
    : QLabel(text, parent), tone_(tone) {
  setFont(font);
  applyTone();
  // The label is the connection's context object, so the connection ends when the label is
  // destroyed.
  connect(&AppearanceNotifier::instance(), &AppearanceNotifier::changed, this, [this] { applyTone(); });
}

void ToneLabel::setTone(const ColorToken& tone) {
  tone_ = tone;
  applyTone();
}

void ToneLabel::applyTone() {
  // Starts from the current palette, so roles not set below keep their colours. The token is
  // resolved to a plain colour here, which is why this has to run again after each change of
  // appearance.
  QPalette p = palette();
  p.setColor(QPalette::WindowText, tokenColor(tone_));
  p.setColor(QPalette::Text, tokenColor(tone_));
  // Inside a button (a clickable row) a label draws in the button's text role.
  p.setColor(QPalette::ButtonText, tokenColor(tone_));
  setPalette(p);
}

NoltIconView::NoltIconView(NoltIcon icon, int size, std::optional<ColorToken> color, QWidget* parent)
    : QWidget(parent), icon_(icon), size_(size), color_(color) {
  setFixedSize(size, size);
  // Clicks pass through to the widget beneath, so an icon inside a clickable row does not swallow
  // them.
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void NoltIconView::setIcon(NoltIcon icon) {
  if (icon == icon_) return;
  icon_ = icon;
  update();
}

void NoltIconView::setColor(std::optional<ColorToken> color) {
  color_ = color;
  update();
}

void NoltIconView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // Without a colour of its own the icon takes the palette's text colour, which it can inherit
  // from its parent.
  const QColor color = color_ ? tokenColor(*color_) : palette().color(QPalette::WindowText);
  paintNoltIcon(painter, icon_, QPointF(0, 0), size_, color);
}

NoltLabel::NoltLabel(const QString& text, NoltIcon icon, int iconSize, int spacing, NoltFont font,
                     const ColorToken& tone, QWidget* parent)
    : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(spacing);
  auto* iconView = new NoltIconView(icon, iconSize, tone, this);
  iconView->setObjectName("noltLabel.icon");
  text_ = new ToneLabel(text, font, tone, this);
  text_->setWordWrap(true);
  text_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  // The first line's baseline meets the icon at 80 % of its height.
  const int shift = QFontMetrics(noltFont(font)).ascent() - static_cast<int>(std::lround(0.8 * iconSize));
  auto* iconColumn = new QVBoxLayout;
  // At most one of the two top margins is above zero. With an ascent of 13 and an icon of 12, 0.8
  // * 12 rounds to 10 and the icon moves down by 3; with an icon of 20 the shift is 13 - 16 = -3
  // and the text moves down by 3 instead.
  iconColumn->setContentsMargins(0, std::max(shift, 0), 0, 0);
  iconColumn->addWidget(iconView);
  // Keeps the icon beside the first line when the text wraps onto more lines.
  iconColumn->addStretch(1);
  text_->setContentsMargins(0, std::max(-shift, 0), 0, 0);
  row->addLayout(iconColumn);
  row->addWidget(text_, 1);
}

NoltDivider::NoltDivider(QWidget* parent) : QWidget(parent) {
  setFixedHeight(1);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void NoltDivider::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), tokenColor(NoltPalette::separator));
}

NoltSection::NoltSection(const QString& title, bool isList, int spacing, bool fillsHeight, QWidget* parent)
    : NoltCard(isList ? kListCardInsets : kCardInsets, parent) {
  // Relies on the NoltCard constructor having installed a QVBoxLayout; the cast does not check it.
  auto* outer = static_cast<QVBoxLayout*>(layout());
  outer->setSpacing(8);
  title_ = new ToneLabel(title, NoltFont::bodyEmphasis, NoltPalette::textPrimary, this);
  // The title label exists even when it is empty, only hidden, so that setTitle can bring it back
  // later.
  title_->setVisible(!title.isEmpty());
  outer->addWidget(title_);
  body_ = new QVBoxLayout;
  // Rows of a list touch each other: spacing is ignored when isList is set.
  body_->setSpacing(isList ? 0 : spacing);
  body_->setContentsMargins(0, 0, 0, 0);
  outer->addLayout(body_, fillsHeight ? 1 : 0);
  if (fillsHeight) setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

void NoltSection::setTitle(const QString& title) {
  title_->setText(title);
  title_->setVisible(!title.isEmpty());
}

ButtonLook buttonLook(ButtonKind kind, Appearance a) {
  const QColor white(Qt::white);
  switch (kind) {
    case ButtonKind::primary:
      return {white, NoltPalette::accent.color(a), std::nullopt, noltFont(NoltFont::bodyEmphasis)};
    case ButtonKind::block:
      return {white, NoltPalette::danger.color(a), std::nullopt, noltFont(NoltFont::bodyEmphasis)};
    case ButtonKind::trust:
      return {white, NoltPalette::success.color(a), std::nullopt, noltFont(NoltFont::bodyEmphasis)};
    case ButtonKind::secondary:
      return {NoltPalette::textPrimary.color(a), NoltPalette::controlBackground.color(a),
              NoltPalette::controlBorder.color(a), secondaryButtonFont()};
    case ButtonKind::secondaryDestructive:
      return {NoltPalette::danger.color(a), NoltPalette::controlBackground.color(a),
              NoltPalette::controlBorder.color(a), secondaryButtonFont()};
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new kind has no case.
  return {};
}

// Enables or disables the group and fades it as one picture. The widget owns its effect and
// deletes the old one when another is set, so disabling twice does not stack two fades, and
// passing null removes the fade.
void setGroupEnabled(QWidget* group, bool enabled) {
  group->setEnabled(enabled);
  if (enabled) {
    group->setGraphicsEffect(nullptr);
    return;
  }
  auto* dim = new QGraphicsOpacityEffect(group);
  dim->setOpacity(buttonOpacity(false, false));
  group->setGraphicsEffect(dim);
}

double buttonOpacity(bool enabled, bool pressed) {
  // Disabled wins over pressed: a control that is both gets 0.45, not 0.75.
  if (!enabled) return 0.45;
  return pressed ? 0.75 : 1.0;
}

NoltButton::NoltButton(const QString& text, ButtonKind kind, QWidget* parent) : QAbstractButton(parent), kind_(kind) {
  setText(text);
  setCursor(Qt::ArrowCursor);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void NoltButton::setKind(ButtonKind kind) {
  kind_ = kind;
  // Kinds differ in font as well as colour, so the same text can need another width.
  updateGeometry();
  update();
}

QSize NoltButton::sizeHint() const {
  // Rounded up: the painter elides a text whose fractional width exceeds
  // the whole pixels it is given.
  const QFontMetricsF metrics(buttonLook(kind_, currentAppearance()).font);
  // An advance of 40.3 counts as 41 before the padding of both sides is added.
  return {static_cast<int>(std::ceil(metrics.horizontalAdvance(text()))) + 2 * kButtonPaddingX,
          static_cast<int>(std::ceil(metrics.height())) + 2 * kButtonPadY};
}

void NoltButton::paintEvent(QPaintEvent*) {
  const ButtonLook look = buttonLook(kind_, currentAppearance());
  QPainter painter(this);
  painter.setOpacity(buttonOpacity(isEnabled(), isDown()));
  paintRoundedControl(painter, rect(), kButtonRadius, look.background, look.border);
  painter.setPen(look.label);
  painter.setFont(look.font);
  // Only the sides are padded here; vertically the text is centred in the full height, which
  // sizeHint has already made room for.
  const QRect inner = rect().adjusted(kButtonPaddingX, 0, -kButtonPaddingX, 0);
  painter.drawText(inner, Qt::AlignCenter | Qt::TextSingleLine,
                   painter.fontMetrics().elidedText(text(), Qt::ElideRight, inner.width()));
}

NoltSwitch::NoltSwitch(QWidget* parent) : NoltSwitch(QString(), parent) {}

NoltSwitch::NoltSwitch(const QString& label, QWidget* parent) : QAbstractButton(parent) {
  // A click only emits clicked and never flips the switch by itself. The position shown is on_,
  // which changes through setOn alone, so the owner decides whether a click takes effect.
  setCheckable(false);
  setText(label);
  setAccessibleName(label);
  setFont(noltFont(NoltFont::body));
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void NoltSwitch::setOn(bool on) {
  if (on_ == on) return;
  on_ = on;
  update();
}

QSize NoltSwitch::sizeHint() const {
  if (text().isEmpty()) return kSwitchSize;
  const QFontMetrics metrics(font());
  // A label 60 wide gives 60 + 8 + 32 = 100. Without a label the size is that of the bare switch.
  return {metrics.horizontalAdvance(text()) + kSwitchLabelGap + kSwitchSize.width(),
          std::max(metrics.height(), kSwitchSize.height())};
}

void NoltSwitch::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setOpacity(buttonOpacity(isEnabled(), isDown()));
  // The switch sits at the right edge, centred vertically, and the label gets what is left of it
  // minus the gap. In a height of 24 the box starts at (24 - 18) / 2 = 3.
  const QRect box(width() - kSwitchSize.width(), (height() - kSwitchSize.height()) / 2, kSwitchSize.width(),
                  kSwitchSize.height());
  if (!text().isEmpty()) {
    painter.setPen(tokenColor(NoltPalette::textPrimary));
    painter.drawText(QRect(0, 0, box.left() - kSwitchLabelGap, height()), Qt::AlignLeft | Qt::AlignVCenter, text());
  }
  const QRectF track = QRectF(box).adjusted(1, 1, -1, -1);
  const qreal radius = track.height() / 2;
  painter.setPen(Qt::NoPen);
  painter.setBrush(on_ ? tokenColor(NoltPalette::accent) : tokenColor(NoltPalette::controlOutline));
  painter.drawRoundedRect(track, radius, radius);
  const qreal knob = track.height() - 4;
  // The knob keeps 2 px from the track on every side. For a box starting at 0 the track runs from
  // 1 to 31 and is 16 high, so the knob is 12 wide and starts at 3 when off and at 31 - 2 - 12 =
  // 17 when on.
  const qreal x = on_ ? track.right() - 2 - knob : track.left() + 2;
  painter.setBrush(QColor(Qt::white));
  painter.drawEllipse(QRectF(x, track.top() + 2, knob, knob));
}

// Gives one flag per value, in the same order. A selection that matches nothing leaves all flags
// false, and values that occur twice are both marked.
std::vector<bool> selectedSegments(const std::vector<QVariant>& values, const QVariant& selection) {
  std::vector<bool> selected;
  selected.reserve(values.size());
  for (const QVariant& v : values) selected.push_back(v == selection);
  return selected;
}

NoltSegmentedControl::NoltSegmentedControl(std::vector<Option> options, QWidget* parent)
    : QWidget(parent), options_(std::move(options)) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setFont(systemFont(kSegmentFontSize));
}

void NoltSegmentedControl::setOptions(std::vector<Option> options) {
  // The selection is kept as it is. If its value is not among the new options, no segment is
  // highlighted until a selection is made.
  options_ = std::move(options);
  updateGeometry();
  update();
}

// Emits no signal; only a click does. A handler of selectionChanged can therefore call this
// without starting a loop.
void NoltSegmentedControl::setSelection(const QVariant& value) {
  if (value == selection_) return;
  selection_ = value;
  update();
}

// Lays the segments out from left to right, each as wide as its own title plus padding. Sizing,
// painting and hit testing all use these rectangles, so a click lands on the segment that is drawn
// there. Titles 30 and 50 wide give segments at 0 and 50 with widths of 50 and 70.
std::vector<QRect> NoltSegmentedControl::segmentRects() const {
  std::vector<QRect> rects;
  const QFontMetrics metrics(font());
  const int height = metrics.height() + 2 * kSegmentPadY;
  int x = 0;
  for (const Option& option : options_) {
    const int width = metrics.horizontalAdvance(option.title) + 2 * kSegmentPadX;
    rects.emplace_back(x, 0, width, height);
    x += width;
  }
  return rects;
}

QSize NoltSegmentedControl::sizeHint() const {
  const auto rects = segmentRects();
  const int height = QFontMetrics(font()).height() + 2 * kSegmentPadY;
  // QRect::right() is the last pixel inside, hence the + 1: a last segment at 50 with width 70
  // ends at 119 and the control is 120 wide. Without options the width is 0.
  return {rects.empty() ? 0 : rects.back().right() + 1, height};
}

void NoltSegmentedControl::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath clip;
  clip.addRoundedRect(QRectF(rect()), kSegmentRadius, kSegmentRadius);
  // The segments are filled as plain rectangles; the clip gives the outer ones their round
  // corners.
  painter.setClipPath(clip);
  painter.fillRect(rect(), tokenColor(NoltPalette::controlBackground));
  std::vector<QVariant> values;
  for (const Option& o : options_) values.push_back(o.value);
  const auto selected = selectedSegments(values, selection_);
  const auto rects = segmentRects();
  for (std::size_t i = 0; i < options_.size(); ++i) {
    if (selected[i]) painter.fillRect(rects[i], tokenColor(NoltPalette::accent));
    painter.setPen(selected[i] ? QColor(Qt::white) : tokenColor(NoltPalette::textPrimary));
    painter.drawText(rects[i], Qt::AlignCenter | Qt::TextSingleLine, options_[i].title);
  }
  // The outline is drawn without the clip, so that its antialiased corners are not cut a second
  // time.
  painter.setClipping(false);
  painter.setPen(QPen(tokenColor(NoltPalette::controlOutline), 1));
  painter.setBrush(Qt::NoBrush);
  painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), kSegmentRadius - 0.5, kSegmentRadius - 0.5);
}

void NoltSegmentedControl::mouseReleaseEvent(QMouseEvent* event) {
  const auto rects = segmentRects();
  for (std::size_t i = 0; i < rects.size(); ++i) {
    if (!rects[i].contains(event->position().toPoint())) continue;
    if (options_[i].value != selection_) {
      // Stored before the signal, so a handler that passes the same value back to setSelection
      // returns at once. A click on the selected segment, or outside all of them, emits nothing.
      selection_ = options_[i].value;
      update();
      emit selectionChanged(selection_);
    }
    return;
  }
}

namespace {
// A chromeless button that only shows an icon.
class IconButton : public QAbstractButton {
 public:
  IconButton(NoltIcon icon, int size, QWidget* parent) : QAbstractButton(parent), icon_(icon), size_(size) {
    setFixedSize(size, size);
    setCursor(Qt::ArrowCursor);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    paintNoltIcon(painter, icon_, {0, 0}, size_, tokenColor(NoltPalette::textTertiary));
  }

 private:
  NoltIcon icon_;
  int size_;
};
}  // namespace

NoltSearchField::NoltSearchField(const QString& prompt, QWidget* parent) : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(8, 5, 8, 5);
  row->setSpacing(6);
  row->addWidget(new NoltIconView(NoltIcon::search, kSearchIconSize, NoltPalette::textTertiary, this));
  edit_ = new QLineEdit(this);
  edit_->setFrame(false);
  edit_->setPlaceholderText(prompt);
  edit_->setFont(systemFont(kSearchFontSize));
  edit_->setAttribute(Qt::WA_MacShowFocusRect, false);
  // The edit draws no background or frame, so the rounded box painted by the field shows through.
  edit_->setStyleSheet("QLineEdit { background: transparent; border: none; }");
  edit_->setObjectName("searchField.edit");
  row->addWidget(edit_, 1);
  clear_ = new IconButton(NoltIcon::x, kClearIconSize, this);
  clear_->setObjectName("searchField.clear");
  clear_->setVisible(false);
  row->addWidget(clear_);
  refreshTexts();
  // Typing, setText and the clear button all end up here, so the button's visibility and the
  // outgoing signal follow the text whatever changed it.
  connect(edit_, &QLineEdit::textChanged, this, [this](const QString& text) {
    clear_->setVisible(!text.isEmpty());
    emit textChanged(text);
  });
  // Clearing the edit fires textChanged with an empty text, which hides this button and tells the
  // listeners.
  connect(clear_, &QAbstractButton::clicked, this, [this] { edit_->clear(); });
}

QString NoltSearchField::text() const { return edit_->text(); }
void NoltSearchField::setText(const QString& text) {
  // QLineEdit::setText moves the cursor to the end even for an equal text. The comparison keeps
  // the cursor in place when a listener writes the typed text back.
  if (text != edit_->text()) edit_->setText(text);
}
void NoltSearchField::setPrompt(const QString& prompt) { edit_->setPlaceholderText(prompt); }
// Looks the tooltip up again, so a call after a change of language renews it. It needs clear_, so
// the constructor calls it only once the button exists. The prompt comes from the caller and is
// renewed through setPrompt.
void NoltSearchField::refreshTexts() { clear_->setToolTip(localized("清除搜索")); }

void NoltSearchField::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  paintRoundedControl(painter, rect(), kButtonRadius, tokenColor(NoltPalette::controlBackground),
                      tokenColor(NoltPalette::controlOutline));
}

NoltEmptyState::NoltEmptyState(NoltIcon icon, const QString& title, const QString& detail, std::optional<int> height,
                               QWidget* parent)
    : QWidget(parent) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(16, 0, 16, 0);
  column->setSpacing(6);
  // This stretch and the one at the end share the spare height, which centres the content
  // vertically.
  column->addStretch(1);
  auto* iconView = new NoltIconView(icon, kEmptyIconSize, NoltPalette::textTertiary, this);
  column->addWidget(iconView, 0, Qt::AlignHCenter);
  column->addSpacing(2);
  title_ = new ToneLabel(title, NoltFont::heading, NoltPalette::textPrimary, this);
  title_->setAlignment(Qt::AlignHCenter);
  column->addWidget(title_);
  detail_ = new ToneLabel(detail, NoltFont::caption, NoltPalette::textSecondary, this);
  detail_->setAlignment(Qt::AlignHCenter);
  detail_->setWordWrap(true);
  column->addWidget(detail_);
  column->addStretch(1);
  // With a height given the view is exactly that high; otherwise the surrounding layout may give
  // it more or less.
  setSizePolicy(QSizePolicy::Expanding, height ? QSizePolicy::Fixed : QSizePolicy::Preferred);
  if (height) setFixedHeight(*height);
}

void NoltEmptyState::setTexts(const QString& title, const QString& detail) {
  title_->setText(title);
  detail_->setText(detail);
}

namespace {
// A grid value shown whole: wrapped at word boundaries, and inside a word
// wider than the line (a path, an identifier), which a QLabel alone never
// does. A selectable QLabel lays its text out in a document of its own and
// resets that document's wrap mode whenever its text or font changes; the
// mode is set again as the label is measured. Never while painting: every
// measurement re-lays the document out, which asks for the next paint.
class ValueLabel : public ToneLabel {
 public:
  using ToneLabel::ToneLabel;
  int heightForWidth(int width) const override {
    ensurePolished();
    // This first measurement may reset the document to wrapping by word, and a long path would
    // then count as a single line. If wrapAnywhere had to change the mode, that height is stale
    // and is measured again.
    const int height = ToneLabel::heightForWidth(width);
    return wrapAnywhere() ? ToneLabel::heightForWidth(width) : height;
  }
  QSize sizeHint() const override {
    layOut();
    return ToneLabel::sizeHint();
  }
  QSize minimumSizeHint() const override {
    layOut();
    // Any long word breaks, so the label can be as narrow as a few characters.
    const QSize least = ToneLabel::minimumSizeHint();
    // With an average character of 7 px the width is at most 8 * 7 = 56, however long the longest
    // word is. A shorter text keeps its own smaller minimum.
    return {std::min(least.width(), kValueLeastChars * fontMetrics().averageCharWidth()), least.height()};
  }

 protected:
  void paintEvent(QPaintEvent* event) override {
    ToneLabel::paintEvent(event);
    // A text set since the last measurement was laid out by word: once more,
    // measured anywhere.
    if (wrapAnywhere()) updateGeometry();
  }

 private:
  // Brings the document into the wanted wrap mode before the base class reports a size. The height
  // measured here is thrown away: the call is made so that the label lays its text out first,
  // since a layout after wrapAnywhere could undo the mode.
  void layOut() const {
    // Polishing can set the font, which makes the label lay its text out anew.
    ensurePolished();
    (void)ToneLabel::heightForWidth(std::max(width(), 1));
    wrapAnywhere();
  }
  // Returns whether the mode had to be set again.
  bool wrapAnywhere() const {
    // The document is looked up once and remembered. The QPointer turns null if the label deletes
    // it, and the next call then searches again; while there is none, nothing is changed.
    if (!document_) document_ = findChild<QTextDocument*>();
    if (!document_) return false;
    QTextOption option = document_->defaultTextOption();
    // Leaving early when the mode is already right ends the cycle: paintEvent asks for a new
    // measurement only after a real change, otherwise each paint would cause another.
    if (option.wrapMode() == QTextOption::WrapAtWordBoundaryOrAnywhere) return false;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    document_->setDefaultTextOption(option);
    return true;
  }
  // Mutable because the const measuring methods fill it.
  mutable QPointer<QTextDocument> document_;
};
}  // namespace

NoltKeyValueGrid::NoltKeyValueGrid(std::vector<Row> rows, int keyWidth, NoltFont font, QWidget* parent)
    : QWidget(parent), grid_(new QGridLayout(this)), keyWidth_(keyWidth), font_(font) {
  grid_->setContentsMargins(0, 0, 0, 0);
  grid_->setHorizontalSpacing(12);
  grid_->setVerticalSpacing(8);
  grid_->setColumnStretch(1, 1);
  setRows(std::move(rows));
}

// Updates the texts in place when the rows have the same keys and fonts in the same order, and
// otherwise rebuilds every label. This relies on rows_ describing the grid exactly, row i of one
// being row i of the other. A value going from "12" to "13" touches one label; an added or moved
// row rebuilds the grid.
void NoltKeyValueGrid::setRows(std::vector<Row> rows) {
  const bool sameShape =
      std::equal(rows.begin(), rows.end(), rows_.begin(), rows_.end(),
                 [](const Row& a, const Row& b) { return a.key == b.key && a.monospaced == b.monospaced; });
  if (sameShape) {
    // Counters change with every snapshot: new labels each time would relayout the panel.
    for (int i = 0; i < static_cast<int>(rows.size()); ++i) {
      const Row& row = rows[static_cast<std::size_t>(i)];
      if (row.value == rows_[static_cast<std::size_t>(i)].value) continue;
      if (auto* value = qobject_cast<QLabel*>(grid_->itemAtPosition(i, 1)->widget())) value->setText(row.value);
    }
    rows_ = std::move(rows);
    return;
  }
  // takeAt gives up only the layout item, while its label stays a child of this widget. Both are
  // deleted, or the old labels would remain visible under the new ones.
  while (QLayoutItem* item = grid_->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  int index = 0;
  for (const Row& row : rows) {
    auto* key = new ToneLabel(row.key, font_, NoltPalette::textSecondary, this);
    key->setFixedWidth(keyWidth_);
    key->setWordWrap(true);
    const QFont valueFont = row.monospaced ? systemFont(kGridMonospacedSize, QFont::Normal, true) : noltFont(font_);
    auto* value = new ValueLabel(row.value, valueFont, NoltPalette::textPrimary, this);
    value->setWordWrap(true);
    // Being selectable is also what makes the label keep a text document, which ValueLabel needs
    // to break inside long words.
    value->setTextInteractionFlags(Qt::TextSelectableByMouse);
    grid_->addWidget(key, index, 0, Qt::AlignTop | Qt::AlignLeft);
    // No alignment is given, so the value fills its cell and wraps at the column's full width.
    grid_->addWidget(value, index, 1);
    ++index;
  }
  // Stored last, because the loop above still reads from rows.
  rows_ = std::move(rows);
}

NoltLink::NoltLink(const QString& text, QUrl url, Opener open, QWidget* parent)
    : ToneLabel(text, NoltFont::caption, NoltPalette::accent, parent), url_(std::move(url)), open_(std::move(open)) {
  // Guarantees that open_ can be called: an empty opener is replaced by one that hands the URL to
  // the desktop.
  if (!open_) open_ = [](const QUrl& u) { QDesktopServices::openUrl(u); };
  // Shows the text literally, even if it contains something that looks like markup.
  setTextFormat(Qt::PlainText);
  QFont f = font();
  f.setUnderline(true);
  setFont(f);
  setCursor(Qt::PointingHandCursor);
  setToolTip(url_.toString());
  // The fixed width keeps the clickable area and the hand cursor from reaching beyond the text
  // when the layout has room to spare.
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
}

void NoltLink::mouseReleaseEvent(QMouseEvent* event) {
  // Opens on release and only inside the label, so a press can be called off by dragging away
  // before letting go.
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) open_(url_);
  ToneLabel::mouseReleaseEvent(event);
}

// Sets the colours for one appearance as fixed values, so it has to be called again when the
// appearance changes. The style is installed first, which lets the palette and font set here have
// the last word.
void applyDesignPalette(Appearance a) {
  installDesignStyle();
  QPalette p;
  p.setColor(QPalette::Window, NoltPalette::windowBackground.color(a));
  p.setColor(QPalette::WindowText, NoltPalette::textPrimary.color(a));
  p.setColor(QPalette::Base, NoltPalette::surface.color(a));
  p.setColor(QPalette::AlternateBase, NoltPalette::windowBackground.color(a));
  p.setColor(QPalette::Text, NoltPalette::textPrimary.color(a));
  p.setColor(QPalette::PlaceholderText, NoltPalette::textTertiary.color(a));
  p.setColor(QPalette::Button, NoltPalette::controlBackground.color(a));
  p.setColor(QPalette::ButtonText, NoltPalette::textPrimary.color(a));
  p.setColor(QPalette::Highlight, NoltPalette::accent.color(a));
  p.setColor(QPalette::HighlightedText, Qt::white);
  p.setColor(QPalette::ToolTipBase, NoltPalette::surface.color(a));
  p.setColor(QPalette::ToolTipText, NoltPalette::textPrimary.color(a));
  p.setColor(QPalette::Mid, NoltPalette::separator.color(a));
  QApplication::setPalette(p);
  QApplication::setFont(noltFont(NoltFont::body));
}

}  // namespace nolt_app::ui
