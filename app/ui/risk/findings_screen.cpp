/*
 * Shows security findings as painted list rows under a coverage grid and a level filter, inside
 * one scroll area. View model changes ask for a refresh, and refreshNow then updates coverage,
 * filter options, notice and cards, each step reading the state kept from the last run. matchCards
 * pairs the incoming findings with the rows on screen, so the model receives new cards only where
 * something drawn has changed. The delegate measures and paints through the same cardGeometry,
 * which keeps row heights and drawing in agreement. cardStamps_ has to stay parallel to the
 * model's rows, because matchCards reads both with one index.
 */
#include "app/ui/risk/findings_screen.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>
#include <QScrollArea>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

#include "app/ui/ai/ai_assessment_views.h"
#include "app/model/ui_language.h"
#include "app/ui/design/card.h"
#include "app/ui/design/components.h"
#include "app/ui/design/controls.h"
#include "app/ui/design/fonts.h"
#include "app/ui/design/icon_shape.h"
#include "app/ui/risk/risk_widgets.h"

namespace nolt_app::risk {

using namespace nolt_app::ui;

namespace {
// The gap is part of the row: cardHeight adds it at the bottom and cardGeometry cuts it off again,
// so a row is 12 pixels taller than the card drawn in it.
constexpr int kCardGap = 12;
constexpr int kPadTop = 16, kPadLeading = 20, kPadBottom = 16, kPadTrailing = 16;
constexpr int kSeverityIconSize = 24;
constexpr int kCaptionIconSize = 13;
constexpr int kRightColumnWidth = 190;
constexpr qreal kCardRadius = 14;
// Segments carry plain ints, so "no level chosen" needs a number of its own. It must stay apart
// from every RiskLevel value, since the selection handler turns any other number into a level.
constexpr int kAllLevels = -1;

QFont mono11() { return systemFont(11, QFont::Normal, true); }

QString buttonTitle() { return localizedQ("查看详细分析"); }

// Where the parts of one card lie inside its rectangle.
struct CardGeometry {
  QRect card;
  QRect textColumn;
  int summaryHeight = 0;
  QRect button;
};

// Only the left, top and right edges of `rect` decide the text and button positions; its height
// affects nothing but `card`. That lets cardHeight call this with height 0 and read the needed
// height from where the button ends.
CardGeometry cardGeometry(const SecurityFinding& finding, const QRect& rect) {
  CardGeometry g;
  g.card = rect.adjusted(0, 0, 0, -kCardGap);
  const int left = g.card.left() + kPadLeading + kSeverityIconSize + 12;
  const int right = g.card.right() - kPadTrailing - kRightColumnWidth - 12;
  // A row 800 wide has its last pixel at 799, so the text runs from 56 to 799 - 16 - 190 - 12 =
  // 581 and is 525 wide. The floor of 40 keeps a very narrow row from wrapping the summary at a
  // zero or negative width.
  const int width = std::max(right - left, 40);
  const QFontMetrics summary(noltFont(NoltFont::body));
  // The height of 100000 only leaves room to wrap freely. Font, width and wrap flag must match
  // those used in paint, or the summary would be cut off or leave a hole.
  g.summaryHeight = summary.boundingRect(QRect(0, 0, width, 100000), Qt::TextWordWrap, q(finding.summary)).height();
  // Heading, summary and caption with two gaps of 5. paint moves its `y` by the same amounts, so a
  // new line or a changed gap has to go into both places.
  const int textHeight = textLineHeight(noltFont(NoltFont::heading)) + 5 + g.summaryHeight + 5 +
                         textLineHeight(noltFont(NoltFont::caption));
  g.textColumn = QRect(left, g.card.top() + kPadTop, width, textHeight);
  const QSize button = paintedButtonSize(buttonTitle(), ButtonKind::secondary);
  // The button hangs from the text column, so a longer summary pushes it down and the row grows
  // with it.
  g.button = QRect(g.card.right() - kPadTrailing - button.width(), g.textColumn.bottom() + 12, button.width(),
                   button.height());
  return g;
}

int cardHeight(const SecurityFinding& finding, int width) {
  const CardGeometry g = cardGeometry(finding, QRect(0, 0, width, 0));
  // QRect::bottom() is the last pixel inside the rectangle, hence the + 1 to turn it into a height
  // before padding and gap are added.
  return g.button.bottom() + 1 + kPadBottom + kCardGap;
}

// Draws each card directly from the finding held in the model, with no child widgets. The model is
// borrowed; the delegate looks up its items by row.
class FindingCardDelegate : public QStyledItemDelegate {
 public:
  FindingCardDelegate(KeyedListModel<FindingCardPtr>* model, QObject* parent)
      : QStyledItemDelegate(parent), model_(model) {}

  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const FindingCardPtr* card = model_->item(index.row());
    if (!card) return {};
    // Before the view has a width to offer, 800 stands in so that the summary is not wrapped at
    // zero.
    const int width = option.rect.width() > 0 ? option.rect.width() : 800;
    const FindingCard& c = **card;
    // Of a card's own data only the summary can change its height, as every other text stays on
    // one line. Key, summary and width are therefore what a stored height is looked up by, and the
    // measuring is handed over as a callable.
    return {width, heights_.height(c.key, c.summary, width, [&] { return cardHeight(c.finding, width); })};
  }

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const SecurityFinding* finding = findingAt(index.row());
    if (!finding) return;
    const Appearance appearance = currentAppearance();
    const QColor tone = severitySwatch(finding->severity).color(appearance);
    const CardGeometry g = cardGeometry(*finding, option.rect);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    // Half a pixel inward puts the one-pixel outline on pixel centres, so antialiasing does not
    // smear it over two rows of pixels.
    shape.addRoundedRect(QRectF(g.card).adjusted(0.5, 0.5, -0.5, -0.5), kCardRadius, kCardRadius);
    painter->fillPath(shape, tokenColor(NoltPalette::surface));
    // The inner save and restore confine the clip to the severity strip. The strip follows the
    // rounded corners that way, while the outline drawn afterwards is not clipped to the path it
    // straddles.
    painter->save();
    painter->setClipPath(shape);
    painter->fillRect(QRect(g.card.left(), g.card.top(), 4, g.card.height()), tone);
    painter->restore();
    QColor border = tone;
    border.setAlphaF(0.3f);
    painter->setPen(QPen(border, 1));
    painter->drawPath(shape);

    const int top = g.card.top() + kPadTop;
    paintNoltIcon(*painter, severityIcon(finding->severity), QPointF(g.card.left() + kPadLeading, top),
                  kSeverityIconSize, tone);

    // Title and badge.
    int y = top;
    painter->setFont(noltFont(NoltFont::heading));
    painter->setPen(tokenColor(NoltPalette::textPrimary));
    const QFontMetrics headingMetrics(painter->font());
    const BadgeLook badge = riskBadgeLook(finding->severity);
    const QString badgeText = localizedQ(badge.text);
    // The badge's width is set aside first, so a long title is elided instead of pushing the badge
    // out of the column. With a column of 525 and a badge of 60, the title gets 525 - 60 - 8 =
    // 457.
    const int titleRoom = g.textColumn.width() - badgeSize(badgeText).width() - 8;
    const QString title = headingMetrics.elidedText(q(finding->title), Qt::ElideRight, std::max(titleRoom, 20));
    painter->drawText(QRect(g.textColumn.left(), y, titleRoom, headingMetrics.height()),
                      Qt::AlignLeft | Qt::AlignVCenter, title);
    const QSize badgeBox = badgeSize(badgeText);
    // Placed after the width of the elided title, not at the column's edge, so a short title has
    // its badge right beside it.
    paintBadge(*painter,
               QPoint(g.textColumn.left() + headingMetrics.horizontalAdvance(title) + 8,
                      y + (textLineHeight(noltFont(NoltFont::heading)) - badgeBox.height()) / 2),
               badgeText, badge.icon, badge.swatch);
    y += textLineHeight(noltFont(NoltFont::heading)) + 5;

    // Summary, wrapping.
    painter->setFont(noltFont(NoltFont::body));
    painter->setPen(tokenColor(NoltPalette::textSecondary));
    painter->drawText(QRect(g.textColumn.left(), y, g.textColumn.width(), g.summaryHeight),
                      Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, q(finding->summary));
    y += g.summaryHeight + 5;

    // Subject, or the application's name.
    const QFont caption = noltFont(NoltFont::caption);
    const QFontMetrics captionMetrics(caption);
    painter->setFont(caption);
    paintNoltIcon(*painter, NoltIcon::app, QPointF(g.textColumn.left(), y + 1), kCaptionIconSize,
                  tokenColor(NoltPalette::textSecondary));
    const int subjectLeft = g.textColumn.left() + kCaptionIconSize + 6;
    const int subjectWidth = g.textColumn.right() - subjectLeft;
    // Eliding in the middle keeps both ends of a long subject readable, which for a path means its
    // root and its file name.
    painter->drawText(QRect(subjectLeft, y, subjectWidth, captionMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                      captionMetrics.elidedText(q(findingSubjectLine(*finding)), Qt::ElideMiddle, subjectWidth));

    // Rule and time on the trailing side.
    const QRect right(g.card.right() - kPadTrailing - kRightColumnWidth, top, kRightColumnWidth, 40);
    painter->setFont(mono11());
    painter->setPen(tokenColor(NoltPalette::textPrimary));
    painter->drawText(right, Qt::AlignRight | Qt::AlignTop, q(finding->ruleID));
    painter->setFont(noltFont(NoltFont::footnote));
    painter->setPen(tokenColor(NoltPalette::textSecondary));
    painter->drawText(right.translated(0, textLineHeight(mono11()) + 2), Qt::AlignRight | Qt::AlignTop,
                      q(detectionTimeText(finding->detectedAt)));

    // Recommendation on one line, then the button.
    const int bottomY = g.button.top() + (g.button.height() - captionMetrics.height()) / 2;
    painter->setFont(caption);
    paintNoltIcon(*painter, NoltIcon::bulb, QPointF(g.card.left() + kPadLeading, bottomY + 1), kCaptionIconSize,
                  tokenColor(NoltPalette::textSecondary));
    const int recLeft = g.card.left() + kPadLeading + kCaptionIconSize + 6;
    const int recWidth = g.button.left() - 8 - recLeft;
    painter->drawText(QRect(recLeft, bottomY, recWidth, captionMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                      captionMetrics.elidedText(q(finding->recommendation), Qt::ElideRight, recWidth));
    // The button is only a picture. Clicks arrive through the list's clicked signal, which the
    // screen connects to openRow, so the whole row opens the finding and not just this rectangle.
    paintButton(*painter, g.button, buttonTitle(), ButtonKind::secondary);
    painter->restore();
  }

  void clearHeights() { heights_.clear(); }

 private:
  const SecurityFinding* findingAt(int row) const {
    const FindingCardPtr* card = model_->item(row);
    return card ? &(*card)->finding : nullptr;
  }
  KeyedListModel<FindingCardPtr>* model_;
  // Mutable because Qt's sizeHint is const and yet has to fill the cache.
  mutable RowHeightCache heights_;
};

// The cards scroll with the coverage above them in the screen's one scroll
// view: the list is as high as its cards and has no scroll bar of its own.
// It paints only the cards the scroll view exposes.
class ContentHighListView : public QListView {
 public:
  using QListView::QListView;

 protected:
  void updateGeometries() override {
    QListView::updateGeometries();
    // At least 1, so an empty list still gets a valid fixed height.
    const int height = std::max(contentsSize().height(), 1);
    // Setting the height resizes the view, which brings Qt back into this method. The comparison
    // ends that loop once the height already fits.
    if (height != this->height()) setFixedHeight(height);
  }
};

// How the findings shown at a level land on the current cards: the row each
// continues (-1: a new row), the cards made for new and changed ones, and
// each one's stamp.
struct CardMatch {
  // `from` and `stamps` have one entry per shown finding, in order. The int in `made` is a
  // position in that new order, not a row of the current model.
  std::vector<int> from;
  std::vector<std::pair<int, FindingCardPtr>> made;
  std::vector<std::uint64_t> stamps;
};

// Unchanged findings keep their card; only new and changed ones are made.
// The core keeps its order, so the current rows are matched in one pass,
// looking a little ahead past findings that left. A finding whose stamp the
// screen has seen is unchanged and not compared. Any other one keeps the row
// of its id, and its card when it still draws the same. `cardStamps` holds
// the stamp of each current row.
CardMatch matchCards(const KeyedListModel<FindingCardPtr>& model, const std::vector<std::uint64_t>& cardStamps,
                     const std::vector<SecurityFinding>& findings, const std::vector<std::uint64_t>& stamps,
                     std::optional<RiskLevel> filter) {
  // Bounds the scan for each finding. If 2 rows left in front, the first finding matches at row 2
  // and `next` becomes 3. If 100 left, its row lies beyond the 64, the id lookup finds row 100,
  // and the findings after it match at once again.
  constexpr std::size_t kLookAhead = 64;
  const std::vector<FindingCardPtr>& previous = model.items();
  CardMatch match;
  match.from.reserve(findings.size());
  match.stamps.reserve(findings.size());
  // Rows at or after `next` are not taken yet; `taken` marks those before it.
  std::vector<char> taken(previous.size(), 0);
  // Only moves forward. Rows it jumps over stay untaken and can still be claimed through the id
  // lookup.
  std::size_t next = 0;
  for (std::size_t i = 0; i < findings.size(); ++i) {
    const SecurityFinding& finding = findings[i];
    if (!isShownAtLevel(finding, filter)) continue;
    // Stamps run parallel to all findings, filtered ones included, so the index is `i` and not the
    // output position. A missing stamp becomes 0, which means unknown: the scan is skipped and the
    // finding is compared by content.
    const std::uint64_t stamp = i < stamps.size() ? stamps[i] : 0;
    int row = -1;
    for (std::size_t j = next; j < previous.size() && j < next + kLookAhead && stamp != 0; ++j) {
      // Relies on cardStamps having an entry for every current row.
      if (cardStamps[j] != stamp) continue;
      row = static_cast<int>(j);
      break;
    }
    bool redraw = false;
    if (row < 0) {
      // The usual case of a changed finding at its old place, caught without building a QString
      // key or asking the model.
      if (next < previous.size() && previous[next]->finding.id == finding.id) {
        row = static_cast<int>(next);  // changed in place
      } else {
        const QString key = q(finding.id);
        row = model.rowOf(key);
        // A row can continue only once. When an id occurs twice, the second finding sees the row
        // already taken and becomes a new row; a looked-up row with another key is refused as
        // well.
        if (row >= 0 && (taken[static_cast<std::size_t>(row)] || previous[static_cast<std::size_t>(row)]->key != key))
          row = -1;
      }
      // The test for a missing row comes first and guards the index into `previous`. A stamp match
      // never gets here, so it never costs a comparison.
      redraw = row < 0 || !drawsSameCard(previous[static_cast<std::size_t>(row)]->finding, finding);
    }
    if (row >= 0) {
      taken[static_cast<std::size_t>(row)] = 1;
      // A finding that matched an earlier row must not pull `next` back, or rows already taken
      // could be matched by stamp a second time.
      next = std::max(next, static_cast<std::size_t>(row) + 1);
    }
    if (redraw)
      match.made.emplace_back(static_cast<int>(match.from.size()), std::make_shared<const FindingCard>(finding));
    match.from.push_back(row);
    // The new stamp is stored even when the old card is kept, so the next refresh recognises the
    // finding by stamp alone.
    match.stamps.push_back(stamp);
  }
  return match;
}
}  // namespace

// Both strings are converted once here, because sizeHint needs them for every height lookup.
FindingCard::FindingCard(const SecurityFinding& f) : finding(f), key(q(f.id)), summary(q(f.summary)) {}

NoltSwatch severitySwatch(RiskLevel level) {
  switch (level) {
    case RiskLevel::low: return {0x007AFF, 0x0A84FF};
    case RiskLevel::medium: return {0xFF9500, 0xFF9F0A};
    case RiskLevel::high: return {0xFF3B30, 0xFF453A};
    case RiskLevel::critical: return {0xAF52DE, 0xBF5AF2};
  }
  // Reached only by a value outside the four levels. Without a default label in the switch,
  // compilers can warn when a level is added and not handled.
  return {};
}

// Builds the widgets top to bottom in the order they appear, then connects the signals and fills
// everything in with one refresh. Widgets whose content depends on the view model start out empty.
FindingsScreen::FindingsScreen(FindingsScreenModel viewModel, QWidget* parent)
    : QWidget(parent), viewModel_(viewModel) {
  setObjectName("screen.findings");
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  scroll_ = new QScrollArea(this);
  scroll_->setObjectName("findings.scroll");
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  auto* content = new QWidget(scroll_);
  content->setObjectName("findings.content");
  content->setAutoFillBackground(false);
  scroll_->setWidget(content);
  scroll_->viewport()->setAutoFillBackground(false);
  outer->addWidget(scroll_);
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(20, 20, 20, 20);
  column->setSpacing(20);

  coverage_ = new NoltSection(QString(), false, 10, false, content);
  coverage_->setObjectName("findings.coverage");
  auto* gridHolder = new QWidget(coverage_);
  coverageGrid_ = new QGridLayout(gridHolder);
  coverageGrid_->setContentsMargins(0, 0, 0, 0);
  coverageGrid_->setHorizontalSpacing(8);
  coverageGrid_->setVerticalSpacing(8);
  coverage_->body()->addWidget(gridHolder);
  coverageFootnote_ = new ToneLabel(localizedQ("不可用表示系统未授权或尚未采集；依赖这些数据的规则被跳过。"),
                                    NoltFont::footnote, NoltPalette::textSecondary, coverage_);
  coverageFootnote_->setWordWrap(true);
  coverage_->body()->addWidget(coverageFootnote_);
  column->addWidget(coverage_);
  // The leads view is added only when the view model offers an AI screen model; otherwise the
  // header follows the coverage directly.
  if (AiScreenModel* aiModel = viewModel.ai().screenModel())
    column->addWidget(new ui::ai::AiLeadsView(*aiModel, ui::ai::aiActionsFor(*aiModel), content));

  auto* header = new QHBoxLayout;
  header->setSpacing(10);
  filterControl_ = new NoltSegmentedControl({}, content);
  filterControl_->setObjectName("findings.filter");
  approvalNotice_ =
      new NoltLabel(QString(), NoltIcon::seal, 13, 6, NoltFont::caption, NoltPalette::textSecondary, content);
  approvalNotice_->setObjectName("findings.approvalNotice");
  header->addWidget(filterControl_);
  header->addStretch(1);
  header->addWidget(approvalNotice_);
  column->addLayout(header);

  model_ = new KeyedListModel<FindingCardPtr>([](const FindingCardPtr& c) { return c->key; }, this);
  cards_ = new ContentHighListView(content);
  cards_->setObjectName("findings.cards");
  cards_->setModel(model_);
  cards_->setItemDelegate(new FindingCardDelegate(model_, cards_));
  cards_->setFrameShape(QFrame::NoFrame);
  cards_->setSelectionMode(QAbstractItemView::NoSelection);
  cards_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  cards_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  cards_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Card heights depend on the width, so the rows have to be laid out again whenever the view is
  // resized.
  cards_->setResizeMode(QListView::Adjust);
  // Long lists are laid out 100 rows at a time, with the event loop running in between, so the
  // window stays responsive.
  cards_->setLayoutMode(QListView::Batched);
  cards_->setBatchSize(100);
  cards_->setUniformItemSizes(false);
  cards_->setStyleSheet("QListView { background: transparent; }");
  emptyCard_ = new NoltCard(kCardInsets, content);
  emptyCard_->setObjectName("findings.empty");
  empty_ = new NoltEmptyState(NoltIcon::shieldCheck, QString(), QString(), 180, emptyCard_);
  emptyCard_->layout()->addWidget(empty_);
  column->addWidget(cards_);
  column->addWidget(emptyCard_);
  // Takes up spare height, so a short list stays at the top and the sections are not pulled apart.
  column->addStretch(1);

  connect(filterControl_, &NoltSegmentedControl::selectionChanged, this, [this](const QVariant& v) {
    const int level = v.toInt();
    setSeverityFilter(level == kAllLevels ? std::nullopt : std::optional(static_cast<RiskLevel>(level)));
  });
  connect(cards_, &QListView::clicked, this, [this](const QModelIndex& index) { openRow(index.row()); });
  using Change = FindingsScreenModel::Change;
  // The watch only requests a refresh. Several changes within one turn of the event loop thus end
  // in a single pass over the findings.
  viewModel_.watch({Change::findings, Change::trustedBehaviors, Change::coreCapabilities}, this,
                   [this] { refresh_.request(); });
  // Has to come last: it uses the model, the filter control, the notice and both card areas.
  refreshNow();
}

void FindingsScreen::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  fitCoverageHeight();
}

// Works out the column width by hand from the screen's width: 40 is the content's two side
// margins, 4 * 8 the gaps between five columns. An inner width of 912 gives (912 - 32) / 5 = 176
// per column.
void FindingsScreen::fitCoverageHeight() {
  const int inner = std::max(coverage_->width(), this->width() - 40) - kCardInsets.left() - kCardInsets.right();
  const int column = std::max((inner - 4 * 8) / 5, 10);
  for (int i = 0; i < coverageGrid_->count(); ++i) {
    auto* cell = dynamic_cast<NoltLabel*>(coverageGrid_->itemAt(i)->widget());
    if (!cell) continue;
    QLabel* text = cell->textLabel();
    text->setWordWrap(true);
    text->setAlignment(Qt::AlignLeft | Qt::AlignTop);  // beside the icon, also when a neighbour wraps
    // 13 and 6 are the icon size and gap that refreshCoverage passes to each label. The three
    // places must change together, or the text is measured at a width it does not get.
    text->setMinimumHeight(text->heightForWidth(column - 13 - 6));
  }
}

// Refreshes at once, so the rows already match the level when this returns. The refresh also sets
// the control's selection, which keeps it right when the level was set from code.
void FindingsScreen::setSeverityFilter(std::optional<RiskLevel> level) {
  filter_ = level;
  refreshNow();
}

void FindingsScreen::openRow(int row) {
  const FindingCardPtr* card = model_->item(row);
  if (card && viewModel_) viewModel_.setPresentedFindingID((*card)->finding.id);
}

// Rebuilds the grid from nothing, which is why refreshNow calls it only when the capabilities
// differ from those shown.
void FindingsScreen::refreshCoverage(const CoreCapabilitySummary& capabilities) {
  shownCapabilities_ = capabilities;
  coverage_->setTitle(q(coverageTitle(capabilities)));
  while (QLayoutItem* item = coverageGrid_->takeAt(0)) {
    // A layout item does not own its widget, so both are deleted; the item alone would leave the
    // old label on screen.
    delete item->widget();
    delete item;
  }
  const auto items = coverageItems(capabilities);
  bool allAvailable = true;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& item = items[i];
    allAvailable = allAvailable && item.available;
    const QString text = item.available ? q(item.name) : q(fillPlaceholders(localizedText("%@：不可用"), {item.name}));
    auto* label = new NoltLabel(text, item.available ? NoltIcon::checkCircle : NoltIcon::minusCircle, 13, 6,
                                NoltFont::caption, item.available ? NoltPalette::success : NoltPalette::textSecondary);
    // Fills rows of five: item 7 lands in row 1, column 2.
    coverageGrid_->addWidget(label, static_cast<int>(i / 5), static_cast<int>(i % 5), Qt::AlignLeft);
  }
  for (int c = 0; c < 5; ++c) coverageGrid_->setColumnStretch(c, 1);
  coverageFootnote_->setVisible(!allAvailable);
  // The new labels have no minimum height yet, and no resize event need follow to give them one.
  fitCoverageHeight();
}

void FindingsScreen::refreshNow() {
  refresh_.settle();
  if (!viewModel_) return;
  const FindingsScreenModel& vm = viewModel_;
  const auto& capabilities = vm.coreCapabilities();
  // shownCapabilities_ starts without a value and so differs from any summary, which makes the
  // first refresh fill the grid.
  if (shownCapabilities_ != capabilities) refreshCoverage(capabilities);

  // A new set of options lays the header out again: only when the counts change.
  auto options = severityOptions(vm.findings());
  if (options != shownOptions_) {
    std::vector<NoltSegmentedControl::Option> segments;
    for (const auto& option : options)
      segments.push_back({option.level ? static_cast<int>(*option.level) : kAllLevels, q(option.title)});
    filterControl_->setOptions(std::move(segments));
    shownOptions_ = std::move(options);
  }
  // Runs even when the options are unchanged, because the level may have been set from code, and
  // after setOptions, so the segment to select exists.
  filterControl_->setSelection(filter_ ? static_cast<int>(*filter_) : kAllLevels);

  const auto approved = approvedFindingCount(vm.trustedBehaviors());
  approvalNotice_->setVisible(approved > 0);
  approvalNotice_->textLabel()->setText(
      q(fillPlaceholders(localizedText("已认可的 %@ 条发现不在这里显示，可在“我的决定”中撤销。"), {approved})));

  // Matching reads the model and cardStamps_ as the last refresh left them, so it has to finish
  // before setRows changes the rows.
  CardMatch match = matchCards(*model_, cardStamps_, vm.findings(), vm.findingStamps(), filter_);
  if (match.from.empty()) {
    // The first argument tells whether there are findings at all, so the text can tell a level
    // without findings from a list that is empty altogether.
    const auto text = findingsEmptyState(!vm.findings().empty(), capabilities);
    empty_->setTexts(q(text.title), q(text.detail));
  }
  cards_->setVisible(!match.from.empty());
  emptyCard_->setVisible(match.from.empty());
  // The stamps are replaced only when setRows returns true, so they keep describing the rows the
  // model really holds.
  if (model_->setRows(match.from, std::move(match.made))) cardStamps_ = std::move(match.stamps);
}

}  // namespace nolt_app::risk
