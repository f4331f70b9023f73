/*
 * Shows a searchable list of applications beside the detail of the chosen one. Model changes and
 * typing ask refresh_ for a refresh; refreshNow() then filters the summaries, refills the rows,
 * settles the selection, switches between list and empty state and ends in showDetail(). The
 * selection lives in the view model, not in the list view: a click writes it there, the watch
 * leads back to a refresh, and the delegate reads it while painting. Row measuring and row
 * painting share their width and height helpers and have to change together.
 */
#include "app/ui/traffic/applications_screen.h"

#include <QHBoxLayout>
#include <QListView>
#include <QPainter>
#include <QScrollArea>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

#include "app/model/ui_language.h"
#include "app/ui/design/components.h"
#include "app/ui/design/controls.h"
#include "app/ui/design/formatting.h"
#include "app/ui/design/icon_shape.h"
#include "app/ui/design/program_icon.h"
#include "app/ui/traffic/application_detail.h"
#include "app/ui/traffic/traffic_derivations.h"

namespace nolt_app::ui {

namespace {
// The card's side margins of 8 leave 284 for a row, which is the width sizeHint() reports.
constexpr int kListWidth = 300;
constexpr int kRowIconSize = 22;

QString bundleText(const ApplicationIdentity& app) { return toQString(applicationNameText(app)); }

// Reads the summary from the model by row number, not through item roles, and takes the highlight
// from the view model. The model pointer is borrowed and has to stay valid as long as the list
// paints.
class ApplicationDelegate : public QStyledItemDelegate {
 public:
  ApplicationDelegate(KeyedListModel<ApplicationSummary>* model, ApplicationsScreenModel vm, QObject* parent)
      : QStyledItemDelegate(parent), model_(model), vm_(std::move(vm)) {}

  QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const override {
    const ApplicationSummary* s = model_->item(index.row());
    // The inner width is 300 - 16 - 20 = 264, the row less the 10 pixels paint() keeps free on
    // either side. A different number here would wrap the counts differently from the painted
    // text.
    const int counts =
        s ? countsHeight(*s, textWidth(*s, kListWidth - 16 - 20)) : textLineHeight(noltFont(NoltFont::footnote));
    // The 2 stands for the one-pixel gap that paint() adds after each of the two single lines.
    const int lines =
        textLineHeight(noltFont(NoltFont::bodyEmphasis)) + textLineHeight(noltFont(NoltFont::caption)) + counts + 2;
    // 16 is the padding of 8 above and below the content, and 2 the pixel that paint() leaves free
    // at the top and bottom of the row.
    return {kListWidth - 16, lines + 16 + 2};
  }

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const ApplicationSummary* s = model_->item(index.row());
    if (!s) return;
    // The view uses one painter for many rows, so pen, brush, font and render hint are put back at
    // the end.
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    const QRect r = option.rect.adjusted(0, 1, 0, -1);
    // The list has selection switched off, so the option's state flags cannot tell which row is
    // chosen.
    const bool selected = vm_ && vm_.selectedApplicationID() == s->id;
    if (selected) {
      painter->setPen(Qt::NoPen);
      painter->setBrush(tokenColor(NoltPalette::separator));
      painter->drawRoundedRect(r, 6, 6);
    }
    const QRect inner = r.adjusted(10, 8, -10, -8);
    const QRectF iconRect(inner.left(), inner.center().y() - kRowIconSize / 2.0, kRowIconSize, kRowIconSize);
    // Without an icon of its own the program gets the generic one, tinted by its risk level and
    // the number of findings the user approved.
    if (const QIcon own = programIcon(s->application.executablePath); !own.isNull())
      own.paint(painter, iconRect.toRect());
    else
      paintNoltIcon(*painter, NoltIcon::app, iconRect.topLeft(), kRowIconSize,
                    tokenColor(standingColor(s->riskLevel, s->acknowledgedFindingCount)));
    const BadgeLook look = applicationRiskBadgeLook(standingOf(s->riskLevel, s->acknowledgedFindingCount));
    const QString badgeText = localizedQ(look.text);
    const QSize badge = badgeSize(badgeText);
    paintBadge(*painter, QPoint(inner.right() - badge.width(), inner.center().y() - badge.height() / 2), badgeText,
               look.icon, look.swatch);
    const int textLeft = inner.left() + kRowIconSize + 10;
    // The same helper as in sizeHint(), so the counts wrap as they were measured. The explicit
    // this is needed because the local variable hides the method's name.
    const int textWidth = this->textWidth(*s, inner.width());
    int y = inner.top();
    // Draws one line, cut with an ellipsis at the column's width, and moves y below it. The order
    // of the calls is thus the order on screen, and the counts start where the second call left y.
    const auto line = [&](const QString& text, NoltFont font, const ColorToken& tone) {
      painter->setFont(noltFont(font));
      painter->setPen(tokenColor(tone));
      const QFontMetrics m(painter->font());
      const int h = textLineHeight(painter->font());
      painter->drawText(QRect(textLeft, y, textWidth, h), Qt::AlignLeft | Qt::AlignVCenter,
                        m.elidedText(text, Qt::ElideRight, textWidth));
      y += h + 1;
    };
    line(toQString(s->application.name), NoltFont::bodyEmphasis, NoltPalette::textPrimary);
    line(bundleText(s->application), NoltFont::caption, NoltPalette::textSecondary);
    // The counts wrap rather than lose their end; the row grows for them.
    painter->setFont(noltFont(NoltFont::footnote));
    painter->setPen(tokenColor(NoltPalette::textSecondary));
    painter->drawText(QRect(textLeft, y, textWidth, countsHeight(*s, textWidth)),
                      Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, countsText(*s));
    painter->restore();
  }

 private:
  static QString countsText(const ApplicationSummary& s) {
    return toQString(applicationCountsText(s.activeConnectionCount, s.connectionCount, s.uniqueDestinationCount));
  }
  // The text column's width in a row whose inner width is given: beside the
  // icon and before the badge.
  static int textWidth(const ApplicationSummary& s, int innerWidth) {
    const BadgeLook look = applicationRiskBadgeLook(standingOf(s.riskLevel, s.acknowledgedFindingCount));
    // With an inner width of 264 and a badge 60 wide this gives 264 - 22 - 10 - 60 - 4 = 168. The
    // floor of 20 keeps the width positive beside a very wide badge.
    return std::max(innerWidth - kRowIconSize - 10 - badgeSize(localizedQ(look.text)).width() - 4, 20);
  }
  static int countsHeight(const ApplicationSummary& s, int width) {
    const QFontMetrics m(noltFont(NoltFont::footnote));
    // The rectangle is tall enough not to limit the wrapping; just its width matters. The result
    // is at least one line high, and the wrap flag has to match the one paint() uses.
    return std::max(m.boundingRect(QRect(0, 0, width, 10000), Qt::TextWordWrap, countsText(s)).height(),
                    textLineHeight(noltFont(NoltFont::footnote)));
  }

  KeyedListModel<ApplicationSummary>* model_;
  ApplicationsScreenModel vm_;
};

}  // namespace

// Builds the widgets first, then connects them, and calls refreshNow() last, because that fills
// the model, the count, the empty state and the detail column and needs all of them to exist.
ApplicationsScreen::ApplicationsScreen(ApplicationsScreenModel viewModel, QWidget* parent)
    : QWidget(parent), viewModel_(viewModel) {
  setObjectName("screen.applications");
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);

  auto* listColumn = new NoltCard(QMargins(8, 0, 8, 0), this);
  listColumn->setCornerRadius(0);
  listColumn->setFixedWidth(kListWidth);
  // The cast is unchecked, so the card's layout has to remain a QVBoxLayout.
  auto* listLayout = static_cast<QVBoxLayout*>(listColumn->layout());
  listLayout->setSpacing(2);
  auto* bar = new QHBoxLayout;
  bar->setContentsMargins(4, 12, 4, 12);
  bar->setSpacing(8);
  search_ = new NoltSearchField(localizedQ("筛选应用"), listColumn);
  search_->setObjectName("applications.search");
  count_ = new ToneLabel(QString(), NoltFont::caption, NoltPalette::textSecondary, listColumn);
  count_->setObjectName("applications.count");
  bar->addWidget(search_, 1);
  bar->addWidget(count_);
  listLayout->addLayout(bar);

  listStack_ = new QStackedWidget(listColumn);
  model_ = new KeyedListModel<ApplicationSummary>([](const ApplicationSummary& s) { return toQString(s.id); }, this);
  list_ = new QListView(listStack_);
  list_->setObjectName("applications.list");
  list_->setModel(model_);
  list_->setItemDelegate(new ApplicationDelegate(model_, viewModel_, list_));
  list_->setFrameShape(QFrame::NoFrame);
  // Keeps Qt from holding a second selection beside the view model's. The clicked signal still
  // arrives in this mode.
  list_->setSelectionMode(QAbstractItemView::NoSelection);
  list_->setUniformItemSizes(false);  // a row grows when its counts wrap
  list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  list_->setStyleSheet("QListView { background: transparent; }");
  // The texts stay blank here because refreshNow() sets them according to why the list is empty.
  listEmpty_ = new NoltEmptyState(NoltIcon::search, QString(), QString(), 180, listStack_);
  // The stretch in this holder keeps the empty state at the top of the column.
  auto* emptyHolder = new QWidget(listStack_);
  auto* emptyLayout = new QVBoxLayout(emptyHolder);
  emptyLayout->setContentsMargins(0, 0, 0, 0);
  emptyLayout->addWidget(listEmpty_);
  emptyLayout->addStretch(1);
  // The order matters: refreshNow() picks page 0 for the list and page 1 for the empty state by
  // number.
  listStack_->addWidget(list_);
  listStack_->addWidget(emptyHolder);
  listLayout->addWidget(listStack_, 1);
  row->addWidget(listColumn);

  auto* detailHolder = new QWidget(this);
  detailColumn_ = new QVBoxLayout(detailHolder);
  detailColumn_->setContentsMargins(0, 0, 0, 0);
  row->addWidget(detailHolder, 1);

  connect(search_, &NoltSearchField::textChanged, this, [this](const QString& text) {
    searchText_ = text;
    refresh_.request();
  });
  // Changes nothing on screen itself; the watch on selectedApplicationID brings highlight and
  // detail up to date.
  connect(list_, &QListView::clicked, this, [this](const QModelIndex& index) {
    if (const ApplicationSummary* s = model_->item(index.row()); s && viewModel_)
      viewModel_.setSelectedApplicationID(s->id);
  });
  using Change = ApplicationsScreenModel::Change;
  using Decision = DecisionsScreenModel::Change;
  // For the list, refreshNow() reads the summaries and the selection. The other changes matter to
  // the detail, whose inputs showDetail() gathers anew on each refresh.
  viewModel_.watch({Change::applicationSummaries, Change::selectedApplicationID, Change::flows, Change::findings,
                    Change::fileActivities, Change::fileNetworkCorrelations},
                   this, [this] { refresh_.request(); });
  viewModel_.decisions().watch({Decision::trustedBehaviors, Decision::blockedPrograms, Decision::blockedFlowReport,
                                Decision::blockUpdateError, Decision::trustUpdateError, Decision::enforcementActive},
                               this, [this] { refresh_.request(); });
  refreshNow();
}

void ApplicationsScreen::refreshNow() {
  refresh_.settle();
  if (!viewModel_) return;
  const ApplicationsScreenModel& vm = viewModel_;
  const auto& summaries = vm.applicationSummaries();
  // The filter returns pointers into the view model's summaries, so the rows are copied before
  // they go to the list model.
  const auto shown = filteredApplications(summaries, searchText_);
  std::vector<std::string> ids;
  std::vector<ApplicationSummary> rows;
  for (const ApplicationSummary* s : shown) {
    ids.push_back(s->id);
    rows.push_back(*s);
  }
  model_->setItems(std::move(rows));
  // On appearance, and whenever the shown identifiers change.
  if (!lastShownIDs_ || *lastShownIDs_ != ids) {
    // Stored before the selection is set, because setting it can bring another refresh; that one
    // finds the same identifiers and does not set it again.
    lastShownIDs_ = ids;
    const auto selection = ensuredSelection(summaries, shown, vm.selectedApplicationID());
    if (selection != vm.selectedApplicationID()) vm.setSelectedApplicationID(selection);
  }
  count_->setText(groupedCount(static_cast<std::int64_t>(shown.size())));
  // The argument tells a search that hides every application from having no applications at all.
  const EmptyTexts empty = applicationsEmptyTexts(!summaries.empty());
  listEmpty_->setTexts(localizedQ(empty.title), localizedQ(empty.detail));
  listStack_->setCurrentIndex(shown.empty() ? 1 : 0);
  // The highlight is not part of the row data, so a changed selection alone needs this repaint.
  list_->viewport()->update();
  showDetail();
}

void ApplicationsScreen::showDetail() {
  // Looks through all summaries, not just those that pass the search.
  const ApplicationSummary* s =
      viewModel_ ? selectedSummary(viewModel_.applicationSummaries(), viewModel_.selectedApplicationID()) : nullptr;
  auto wanted = s ? std::optional(ApplicationDetailView::inputsFor(viewModel_, *s)) : std::nullopt;
  // Equal inputs keep the existing detail widget and whatever state it holds. Without a selection
  // there is nothing to compare, so the empty state is built again each time.
  if (detail_ && wanted == shownDetail_ && wanted) return;
  // Deleting the widget also takes it out of the layout, so the column holds one detail at a time.
  // On the first call the pointer is null and nothing happens.
  delete detail_;
  if (s) {
    detail_ = new ApplicationDetailView(viewModel_, *wanted, this, this);
    detail_->setObjectName("applications.detail");
  } else {
    detail_ = new NoltEmptyState(NoltIcon::app, localizedQ("选择一个应用"),
                                 localizedQ("查看目标地址、连接频率和风险原因。"), std::nullopt, this);
    detail_->setObjectName("applications.detailEmpty");
  }
  // Moved last, because the new detail view is built from the same inputs above.
  shownDetail_ = std::move(wanted);
  detailColumn_->addWidget(detail_);
}

}  // namespace nolt_app::ui
