/*
 * Draws the small reusable pieces of the screens: risk badges, figure cards, notes, network flow
 * rows, a details popover and a busy indicator. The look functions turn model values into text,
 * icon and colour, which the widgets then paint. A FlowRow is built from one NetworkFlow and holds
 * a DestinationContextLabel that opens the popover on demand. showFlow() on either puts another
 * flow into the existing widgets, or returns false when the flow needs a different set of them.
 * Badge looks and state names stay in Chinese until localized() translates them for a widget.
 */
#include "app/ui/design/components.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QPainter>
#include <QTimerEvent>
#include <QVBoxLayout>

#include "app/model/ui_language.h"
#include "app/ui/design/formatting.h"
#include "app/ui/design/icon_shape.h"

namespace nolt_app::ui {

namespace {
constexpr int kBadgeIconSize = 12;
constexpr int kBadgeSpacing = 4;
constexpr int kBadgePadX = 8;
constexpr int kBadgePadY = 3;
constexpr int kStatPadding = 16;
constexpr int kStatIconSize = 24;
constexpr int kStatSpacing = 12;
// Five cards share one row of the application detail at the smallest window.
constexpr int kStatMinimumWidth = 96;
constexpr qreal kStatRadius = 14;
constexpr double kMetricSmallestScale = 0.6;
constexpr int kNoteIconSize = 13;
constexpr int kNoteSpacing = 6;
constexpr int kInfoIconSize = 11;
constexpr int kPopoverWidth = 380;
constexpr int kPopoverPadding = 14;
constexpr int kLineTitleSize = 12;
constexpr int kFlowRowIconSize = 20;
constexpr int kFlowRowPadY = 7;

QString localized(std::string_view chinese) { return QString::fromStdString(localizedText(chinese)); }

constexpr NoltSwatch kAccent = NoltPalette::accent.swatch;
}  // namespace

// No level gives the normal badge. The text is returned untranslated; NoltBadge::setLook()
// localizes it. The switch has no default label, so a compiler can warn about a RiskLevel that has
// no case.
BadgeLook riskBadgeLook(std::optional<RiskLevel> level) {
  if (!level) return {"正常", NoltIcon::shieldCheck, kAccent, {}};
  switch (*level) {
    case RiskLevel::low: return {"低", NoltIcon::info, kAccent, {}};
    case RiskLevel::medium: return {"中", NoltIcon::alert, NoltPalette::warning.swatch, {}};
    case RiskLevel::high: return {"高", NoltIcon::shieldAlert, NoltPalette::danger.swatch, {}};
    case RiskLevel::critical: return {"严重", NoltIcon::shieldBolt, NoltSwatches::purple, {}};
  }
  return {};
}

// Uses the same icon for a level as riskBadgeLook(); change the two together, or a finding and its
// badge will show different symbols.
NoltIcon severityIcon(RiskLevel level) {
  switch (level) {
    case RiskLevel::low: return NoltIcon::info;
    case RiskLevel::medium: return NoltIcon::alert;
    case RiskLevel::high: return NoltIcon::shieldAlert;
    case RiskLevel::critical: return NoltIcon::shieldBolt;
  }
  return NoltIcon::info;
}

// An acknowledged standing hides its level: even a critical one gets the success colour, and the
// tooltip explains why. Without acknowledgement the level decides, and without a standing the
// badge reads as normal.
BadgeLook applicationRiskBadgeLook(const std::optional<RiskStanding>& standing) {
  if (!standing) return riskBadgeLook(std::nullopt);
  if (!standing->isAcknowledged()) return riskBadgeLook(standing->level());
  return {"风险确认", NoltIcon::seal, NoltPalette::success.swatch,
          "这个应用的风险发现都已被你认可，可在“我的决定”中撤销。"};
}

DirectionLook flowDirectionLook(FlowDirection direction, bool blocked) {
  const NoltIcon icon = direction == FlowDirection::outbound ? NoltIcon::up : NoltIcon::down;
  // Blocking changes the colour only. A blocked outbound flow keeps its up arrow, in the danger
  // colour.
  if (blocked) return {icon, NoltPalette::danger};
  return {icon, direction == FlowDirection::inbound ? NoltPalette::success : NoltPalette::accent};
}

// paintBadge() lays out its parts from the same constants, so the two must agree. A text 30 wide
// and 15 high gives 12 + 4 + 30 + 16 = 62 by 15 + 6 = 21; a font lower than the icon leaves the
// height at 12 + 6 = 18.
QSize badgeSize(const QString& text) {
  const QFontMetrics metrics(noltFont(NoltFont::captionEmphasis));
  return {kBadgeIconSize + kBadgeSpacing + metrics.horizontalAdvance(text) + 2 * kBadgePadX,
          std::max(kBadgeIconSize, metrics.height()) + 2 * kBadgePadY};
}

void paintBadge(QPainter& painter, const QPoint& origin, const QString& text, NoltIcon icon, const NoltSwatch& swatch) {
  const Appearance a = currentAppearance();
  const QRect rect(origin, badgeSize(text));
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(swatch.tint(a));
  // Half the height as radius makes the ends full semicircles.
  const qreal radius = rect.height() / 2.0;
  painter.drawRoundedRect(rect, radius, radius);
  const QColor color = swatch.color(a);
  const int iconTop = rect.top() + (rect.height() - kBadgeIconSize) / 2;
  paintNoltIcon(painter, icon, QPointF(rect.left() + kBadgePadX, iconTop), kBadgeIconSize, color);
  painter.setPen(color);
  painter.setFont(noltFont(NoltFont::captionEmphasis));
  // Starts 8 + 12 + 4 = 24 pixels from the left edge and ends 8 before the right one, which leaves
  // exactly the text's measured width.
  const QRect textRect = rect.adjusted(kBadgePadX + kBadgeIconSize + kBadgeSpacing, 0, -kBadgePadX, 0);
  painter.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, text);
  painter.restore();
}

// Shows the text as given. The constructor taking a BadgeLook starts with an empty text and lets
// setLook() fill in the translated one.
NoltBadge::NoltBadge(const QString& text, NoltIcon icon, const NoltSwatch& swatch, QWidget* parent)
    : QWidget(parent), text_(text), icon_(icon), swatch_(swatch) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

NoltBadge::NoltBadge(const BadgeLook& look, QWidget* parent) : NoltBadge(QString(), look.icon, look.swatch, parent) {
  setLook(look);
}

void NoltBadge::setLook(const BadgeLook& look) {
  text_ = localized(look.text);
  icon_ = look.icon;
  swatch_ = look.swatch;
  // Set even when there is no help text, so that a reused badge drops the tooltip of its earlier
  // look.
  setToolTip(look.helpText.empty() ? QString() : localized(look.helpText));
  // The width follows the text, so the layout has to ask again; update() covers a change of colour
  // or icon that leaves the size alone.
  updateGeometry();
  update();
}

void NoltBadge::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  paintBadge(painter, QPoint(0, (height() - badgeSize(text_).height()) / 2), text_, icon_, swatch_);
}

StatCard::StatCard(const QString& title, const QString& value, const QString& detail, NoltIcon icon,
                   const NoltSwatch& swatch, QWidget* parent)
    : QWidget(parent), title_(title), value_(value), detail_(detail), icon_(icon), swatch_(swatch) {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void StatCard::setTexts(const QString& title, const QString& value, const QString& detail) {
  if (title == title_ && value == value_ && detail == detail_) return;
  title_ = title;
  value_ = value;
  detail_ = detail;
  // A repaint is enough: the size hint does not depend on the texts.
  update();
}

// Adds up the rows that paintEvent() draws: icon, figure and detail with two gaps and the padding,
// 32 + 24 + 24 = 80 plus the two font heights. The width is a fixed wish because long texts are
// elided.
QSize StatCard::sizeHint() const {
  const int caption = QFontMetrics(noltFont(NoltFont::caption)).height();
  const int metric = QFontMetrics(noltFont(NoltFont::metric)).height();
  return {200, 2 * kStatPadding + kStatIconSize + metric + caption + 2 * kStatSpacing};
}

QSize StatCard::minimumSizeHint() const { return {kStatMinimumWidth, sizeHint().height()}; }

// Steps down one pixel at a time until the text fits, but not below 60 percent: a 28-pixel font
// stops at 16, since 16.8 is cut to 16. The font must be sized in pixels; for one sized in points
// pixelSize() is -1, the loop does not run and the font comes back unchanged.
QFont fittedMetricFont(const QString& text, int width) {
  QFont font = noltFont(NoltFont::metric);
  const int full = font.pixelSize();
  const int smallest = static_cast<int>(full * kMetricSmallestScale);
  for (int size = full; size >= smallest; --size) {
    font.setPixelSize(size);
    if (QFontMetrics(font).horizontalAdvance(text) <= width) return font;
  }
  // Still too wide at the smallest size; StatCard::paintEvent() elides the text with this font.
  return font;
}

void StatCard::paintEvent(QPaintEvent*) {
  const Appearance a = currentAppearance();
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  paintCard(painter, rect(), kStatRadius);
  const QRect inner = rect().adjusted(kStatPadding, kStatPadding, -kStatPadding, -kStatPadding);
  paintNoltIcon(painter, icon_, inner.topLeft(), kStatIconSize, swatch_.color(a));
  const QFont caption = noltFont(NoltFont::caption);
  painter.setFont(caption);
  painter.setPen(NoltPalette::textSecondary.color(a));
  // The title shares the icon's row and starts 6 pixels after it. At the minimum width of 96 the
  // padding leaves 64, and the title gets 64 - 24 - 6 = 34.
  const QRect titleRect(inner.left() + kStatIconSize + 6, inner.top(), inner.width() - kStatIconSize - 6,
                        kStatIconSize);
  painter.drawText(titleRect, Qt::AlignRight | Qt::AlignVCenter | Qt::TextSingleLine,
                   QFontMetrics(caption).elidedText(title_, Qt::ElideRight, titleRect.width()));
  const QFont metric = fittedMetricFont(value_, inner.width());
  painter.setFont(metric);
  painter.setPen(NoltPalette::textPrimary.color(a));
  const int metricTop = inner.top() + kStatIconSize + kStatSpacing;
  // Measured with the full-size font, not the fitted one, so the detail line stays in place when a
  // long value shrinks.
  const int metricHeight = QFontMetrics(noltFont(NoltFont::metric)).height();
  painter.drawText(QRect(inner.left(), metricTop, inner.width(), metricHeight),
                   Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                   QFontMetrics(metric).elidedText(value_, Qt::ElideRight, inner.width()));
  painter.setFont(caption);
  painter.setPen(NoltPalette::textSecondary.color(a));
  const QRect detailRect(inner.left(), metricTop + metricHeight + kStatSpacing, inner.width(),
                         QFontMetrics(caption).height());
  painter.drawText(detailRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                   QFontMetrics(caption).elidedText(detail_, Qt::ElideRight, inner.width()));
}

ErrorNote::ErrorNote(const QString& text, QWidget* parent)
    : NoltLabel(text, NoltIcon::alert, kNoteIconSize, kNoteSpacing, NoltFont::caption, NoltPalette::danger, parent) {
  textLabel()->setTextInteractionFlags(Qt::TextSelectableByMouse);
}

PathOnlyTrustWarning::PathOnlyTrustWarning(QWidget* parent)
    : NoltLabel(
          localized("未确认开发者身份。单条行为认可可能被同路径的替换程序继承。信任应用时，Nolt 还会核对文件指纹。"),
          NoltIcon::alert, kNoteIconSize, kNoteSpacing, NoltFont::caption, NoltPalette::warning, parent) {}

FlowDirectionBadge::FlowDirectionBadge(const NetworkFlow& flow, QWidget* parent)
    : NoltLabel(localized(flow.direction == FlowDirection::outbound ? "出站" : "入站"),
                flowDirectionLook(flow.direction, false).icon, 14, 6, NoltFont::caption,
                flowDirectionLook(flow.direction, false).color, parent) {}

// Returns the Chinese text; stateText() localizes it for the row. A value outside the enum reads
// as connecting.
std::string_view connectionStateText(ConnectionState state) {
  switch (state) {
    case ConnectionState::connecting: return "连接中";
    case ConnectionState::established: return "已连接";
    case ConnectionState::closed: return "已关闭";
    case ConnectionState::failed: return "失败";
  }
  return "连接中";
}

std::string transportLabel(NetworkTransportProtocol transport) {
  return transport == NetworkTransportProtocol::tcp ? "TCP" : "UDP";
}

// The context goes on as an optional, so a flow without one still gets a summary.
std::string destinationContextSummary(const NetworkFlow& flow, bool compact) {
  const std::string transport = transportLabel(flow.transportProtocol);
  const auto& context = flow.destinationContext;
  return compact ? DestinationContextPresentation::portSummary(transport, flow.destination.port, context)
                 : DestinationContextPresentation::summary(transport, flow.destination.port, context);
}

// An empty result means that the flow has no context. The label makes its info button only when
// there is one, so the popover is not opened with an empty list.
std::vector<DestinationContextPresentation::DetailLine> destinationContextDetail(const NetworkFlow& flow) {
  if (!flow.destinationContext) return {};
  return DestinationContextPresentation::detailLines(transportLabel(flow.transportProtocol), flow.destination.port,
                                                     *flow.destinationContext);
}

DestinationContextLines::DestinationContextLines(const std::vector<DestinationContextPresentation::DetailLine>& lines,
                                                 QWidget* parent)
    : QWidget(parent) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);
  for (const auto& line : lines) {
    auto* entry = new QVBoxLayout;
    entry->setSpacing(2);
    auto* title = new QLabel(QString::fromStdString(line.title), this);
    title->setFont(systemFont(kLineTitleSize, QFont::DemiBold));
    auto* text = new QLabel(QString::fromStdString(line.text), this);
    text->setFont(noltFont(NoltFont::caption));
    // Wrapping makes the height depend on the width, so whoever shows these lines has to settle
    // the width before taking a height.
    text->setWordWrap(true);
    entry->addWidget(title);
    entry->addWidget(text);
    column->addLayout(entry);
  }
}

namespace {
class InfoButton : public QAbstractButton {
 public:
  explicit InfoButton(QWidget* parent) : QAbstractButton(parent) {
    setFixedSize(kInfoIconSize, kInfoIconSize);
    setObjectName("destinationContext.info");
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    paintNoltIcon(painter, NoltIcon::info, {0, 0}, kInfoIconSize, tokenColor(NoltPalette::textSecondary));
  }
};

// The popover: the lines and the offline disclaimer, 380 wide.
QWidget* makeDetailPopover(const std::vector<DestinationContextPresentation::DetailLine>& lines, QWidget* anchor) {
  // The anchor owns the popover, although the Popup flag makes it a window of its own that closes
  // on a click outside.
  auto* popover = new NoltCard(QMargins(kPopoverPadding, kPopoverPadding, kPopoverPadding, kPopoverPadding), anchor);
  popover->setWindowFlags(Qt::Popup);
  // A click on the button that opened it closes it, not reopens it.
  popover->setAttribute(Qt::WA_NoMouseReplay);
  popover->setObjectName("destinationContext.popover");
  popover->setFixedWidth(kPopoverWidth);
  // Valid because the NoltCard constructor installs a layout derived from QVBoxLayout.
  auto* column = static_cast<QVBoxLayout*>(popover->layout());
  column->setSpacing(10);
  column->addWidget(new DestinationContextLines(lines, popover));
  auto* disclaimer =
      new ToneLabel(localized("以上说明在本机离线生成，只解释地址和端口的常见含义，不代表已确认的协议、内容或风险。"),
                    NoltFont::footnote, NoltPalette::textSecondary, popover);
  disclaimer->setWordWrap(true);
  column->addWidget(disclaimer);
  // Comes last: the height can only be worked out once the width is fixed and all wrapped texts
  // are in, with 380 - 28 = 352 pixels for each line.
  popover->adjustSize();
  return popover;
}
}  // namespace

namespace {
// One line that asks for its whole text and, given less, ends in "…"; the
// row around it can shrink below the text's width.
class OneLineLabel : public ToneLabel {
 public:
  OneLineLabel(const QString& text, const QFont& font, const ColorToken& tone, QWidget* parent)
      : ToneLabel(text, font, tone, parent), full_(text) {}
  // Measures full_, not the text on display. Once elided, the shorter text would shrink the hint,
  // and the label would not ask for its full width again.
  QSize sizeHint() const override {
    return {fontMetrics().horizontalAdvance(full_) + 1, ToneLabel::sizeHint().height()};
  }
  QSize minimumSizeHint() const override { return {40, ToneLabel::minimumSizeHint().height()}; }
  void setFullText(const QString& text) {
    if (text == full_) return;
    full_ = text;
    // Elides for the present width at once. If the layout then grants another width, resizeEvent()
    // elides again from full_.
    setText(fontMetrics().elidedText(full_, Qt::ElideRight, width()));
    updateGeometry();
  }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    const QString shown = fontMetrics().elidedText(full_, Qt::ElideRight, width());
    // Leaves equal text alone, so that a resize does not invalidate the layout for nothing.
    if (shown != text()) setText(shown);
    ToneLabel::resizeEvent(event);
  }

 private:
  QString full_;
};
}  // namespace

DestinationContextLabel::DestinationContextLabel(const NetworkFlow& flow, bool compact, QWidget* parent)
    : QWidget(parent), flow_(flow) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(4);
  auto* summary = new OneLineLabel(QString::fromStdString(destinationContextSummary(flow, compact)),
                                   noltFont(NoltFont::footnote), NoltPalette::textSecondary, this);
  summary->setObjectName("destinationContext.summary");
  summary_ = summary;
  row->addWidget(summary);
  if (flow.destinationContext) {
    info_ = new InfoButton(this);
    info_->setToolTip(localized("查看说明的依据和来源"));
    connect(info_, &QAbstractButton::clicked, this, [this] { toggleDetails(); });
    row->addWidget(info_);
  }
  row->addStretch(1);
}

bool DestinationContextLabel::showFlow(const NetworkFlow& flow, bool compact) {
  // Both refusals come before any change, so false leaves the label as it was. A flow that gains
  // or loses its context needs the info button added or removed, and an open popover is not
  // swapped while someone reads it.
  if (flow.destinationContext.has_value() != (info_ != nullptr) || showsDetails()) return false;
  static_cast<OneLineLabel*>(summary_)->setFullText(QString::fromStdString(destinationContextSummary(flow, compact)));
  flow_ = flow;
  // A closed popover of the earlier flow is made again for this one.
  delete popover_;
  return true;
}

// A first click builds the popover and a click while it shows closes it. It is made on demand from
// flow_, so flows whose details stay unopened cost nothing extra.
void DestinationContextLabel::toggleDetails() {
  if (showsDetails()) {
    popover_->close();
    return;
  }
  if (!popover_) {
    popover_ = makeDetailPopover(destinationContextDetail(flow_), this);
    // Closing destroys the popover, and the next click makes a new one. The check above relies on
    // popover_ reading null after that.
    popover_->setAttribute(Qt::WA_DeleteOnClose);
  }
  // Centred 4 pixels below the button: with the button's middle at x = 500, the left edge is at
  // 500 - 190 = 310.
  const QPoint below = info_->mapToGlobal(QPoint(info_->width() / 2, info_->height() + 4));
  popover_->move(below.x() - kPopoverWidth / 2, below.y());
  popover_->show();
}

namespace {
// A one-line label that elides in the middle at whatever width it gets.
class ElidedLabel : public ToneLabel {
 public:
  ElidedLabel(const QString& text, const QFont& font, const ColorToken& tone, QWidget* parent)
      : ToneLabel(text, font, tone, parent), full_(text) {
    setMinimumWidth(40);
    // The layout disregards the text's width, so a long host name cannot push the row wider; the
    // minimum of 40 keeps something visible.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  }

  void setFullText(const QString& text) {
    if (text == full_) return;
    full_ = text;
    // Elided in the middle, so the port at the end of a destination stays readable.
    setText(fontMetrics().elidedText(full_, Qt::ElideMiddle, width()));
  }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    setText(fontMetrics().elidedText(full_, Qt::ElideMiddle, width()));
    ToneLabel::resizeEvent(event);
  }

 private:
  QString full_;
};
}  // namespace

namespace {
// Shows the domain, or the IP address when there is none. These text helpers serve both the
// FlowRow constructor and showFlow(), so a reused row reads like a new one.
QString destinationText(const Destination& d) {
  return toQString(d.domain.value_or(d.ipAddress)) + ":" + QString::number(d.port);
}
QString addressText(const Destination& d) { return toQString(d.ipAddress) + ":" + QString::number(d.port); }
QString stateText(const NetworkFlow& flow) {
  return toQString(transportLabel(flow.transportProtocol)) + toQString(kSummarySeparator) +
         localized(connectionStateText(flow.state));
}
QString bytesText(const NetworkFlow& flow) {
  return "↑ " + byteCountText(flow.bytesSent) + "  ↓ " + byteCountText(flow.bytesReceived);
}
QString timeText(const NetworkFlow& flow) {
  return toQString(formattedDate(flow.timestamp, DateStyle::omitted, TimeStyle::standard));
}
}  // namespace

FlowRow::FlowRow(const NetworkFlow& flow, bool compact, QWidget* parent) : QWidget(parent), compact_(compact) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, kFlowRowPadY, 0, kFlowRowPadY);
  row->setSpacing(12);
  const DirectionLook look = flowDirectionLook(flow.direction, false);
  icon_ = new NoltIconView(look.icon, kFlowRowIconSize, look.color, this);
  row->addWidget(icon_, 0, Qt::AlignVCenter);

  auto* texts = new QVBoxLayout;
  texts->setSpacing(1);
  // The flow must have an application: it is dereferenced unchecked here and in showFlow().
  name_ = new ToneLabel(toQString(flow.application->name), NoltFont::bodyEmphasis, NoltPalette::textPrimary, this);
  texts->addWidget(name_);
  const Destination& d = flow.destination;
  const QFont mono = systemFont(11, QFont::Normal, true);
  destination_ = new ElidedLabel(destinationText(d), mono, NoltPalette::textSecondary, this);
  texts->addWidget(destination_);
  // Without a domain the line above already shows the IP address, so this one is left out and
  // address_ stays null.
  if (d.domain) {
    address_ = new ElidedLabel(addressText(d), mono, NoltPalette::textTertiary, this);
    texts->addWidget(address_);
  }
  context_ = new DestinationContextLabel(flow, compact, this);
  texts->addWidget(context_);
  if (const auto location = d.locationSummary()) {
    location_ = new ElidedLabel(toQString(*location), noltFont(NoltFont::footnote), NoltPalette::textSecondary, this);
    texts->addWidget(location_);
  }
  // The stretch gives spare width to the texts and keeps figures and time at the right edge.
  row->addLayout(texts, 1);
  row->addSpacing(8);

  auto* figures = new QVBoxLayout;
  figures->setSpacing(2);
  state_ = new ToneLabel(stateText(flow), NoltFont::caption, NoltPalette::textPrimary, this);
  figures->addWidget(state_, 0, Qt::AlignRight);
  bytes_ = new ToneLabel(bytesText(flow), NoltFont::footnote, NoltPalette::textSecondary, this);
  figures->addWidget(bytes_, 0, Qt::AlignRight);
  row->addLayout(figures);
  time_ = new ToneLabel(timeText(flow), NoltFont::caption, NoltPalette::textTertiary, this);
  row->addWidget(time_, 0, Qt::AlignVCenter);
}

bool FlowRow::showFlow(const NetworkFlow& flow) {
  const Destination& d = flow.destination;
  const auto location = d.locationSummary();
  // Reuse works only when the same optional lines are needed: a row built without a domain has no
  // address label to fill.
  if (d.domain.has_value() != (address_ != nullptr) || location.has_value() != (location_ != nullptr)) return false;
  // The label can refuse too, so it is asked before anything else in the row changes. Nothing
  // after this can fail.
  if (!context_->showFlow(flow, compact_)) return false;
  const DirectionLook look = flowDirectionLook(flow.direction, false);
  icon_->setIcon(look.icon);
  icon_->setColor(look.color);
  name_->setText(toQString(flow.application->name));
  // The casts rely on the constructor having made these three as ElidedLabel; plain setText()
  // would lose the full text at the next resize.
  static_cast<ElidedLabel*>(destination_)->setFullText(destinationText(d));
  if (address_) static_cast<ElidedLabel*>(address_)->setFullText(addressText(d));
  // The check at the top ensures that location has a value whenever location_ exists.
  if (location_) static_cast<ElidedLabel*>(location_)->setFullText(toQString(*location));
  state_->setText(stateText(flow));
  bytes_->setText(bytesText(flow));
  time_->setText(timeText(flow));
  return true;
}

RowButton::RowButton(QWidget* parent) : QAbstractButton(parent) {
  setCursor(Qt::PointingHandCursor);
  // Makes Qt repaint on entering and leaving, without which the highlight in paintEvent() would
  // not follow the pointer.
  setAttribute(Qt::WA_Hover);
}

// These four answer from the layout placed in the button. Without a layout, the invalid QSize and
// -1 tell Qt that there is no preference.
QSize RowButton::sizeHint() const { return layout() ? layout()->sizeHint() : QSize(); }
QSize RowButton::minimumSizeHint() const { return layout() ? layout()->minimumSize() : QSize(); }
bool RowButton::hasHeightForWidth() const { return layout() && layout()->hasHeightForWidth(); }
int RowButton::heightForWidth(int width) const { return layout() ? layout()->totalHeightForWidth(width) : -1; }

void RowButton::paintEvent(QPaintEvent*) {
  // Only the highlight is painted here; the child widgets draw the content on top of it.
  if (!underMouse()) return;
  QPainter painter(this);
  QColor hover = tokenColor(NoltPalette::separator);
  hover.setAlphaF(0.4f);
  painter.fillRect(rect(), hover);
}

NoltBusyIndicator::NoltBusyIndicator(QWidget* parent) : QWidget(parent) {
  setFixedSize(sizeHint());
  setAttribute(Qt::WA_TranslucentBackground);
}

void NoltBusyIndicator::paintEvent(QPaintEvent*) {
  constexpr int kSpokes = 12;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.translate(width() / 2.0, height() / 2.0);
  const double radius = std::min(width(), height()) / 2.0;
  for (int i = 0; i < kSpokes; ++i) {
    // The spoke at the phase is the darkest; the ones behind it fade out.
    const int behind = (phase_ - i + kSpokes) % kSpokes;
    QColor color = tokenColor(NoltPalette::textSecondary);
    color.setAlphaF(static_cast<float>(1.0 - 0.75 * behind / (kSpokes - 1)));
    painter.setPen(QPen(color, radius / 4.5, Qt::SolidLine, Qt::RoundCap));
    // Saved and restored for each spoke, so the 30-degree steps count from the top and do not add
    // up.
    painter.save();
    painter.rotate(360.0 * i / kSpokes);
    painter.drawLine(QPointF(0, -radius * 0.45), QPointF(0, -radius * 0.85));
    painter.restore();
  }
}

void NoltBusyIndicator::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Runs only while visible. The check keeps a repeated show event from starting a second timer
  // whose id would be lost.
  if (!timer_) timer_ = startTimer(83);
}

void NoltBusyIndicator::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  if (timer_) killTimer(timer_);
  // Zero stands for no timer, which lets the next showEvent() start one.
  timer_ = 0;
}

void NoltBusyIndicator::timerEvent(QTimerEvent* event) {
  if (event->timerId() != timer_) return QWidget::timerEvent(event);
  // The modulus must equal kSpokes in paintEvent(). Twelve steps of 83 ms make one turn in about a
  // second.
  phase_ = (phase_ + 1) % 12;
  update();
}

}  // namespace nolt_app::ui
