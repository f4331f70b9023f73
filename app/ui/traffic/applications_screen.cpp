#include "app/ui/traffic/applications_screen.h"

#include <QHBoxLayout>
#include <QListView>
#include <QPainter>
#include <QScrollArea>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QVBoxLayout>

#include "app/model/ui_language.h"
#include "app/ui/design/components.h"
#include "app/ui/design/controls.h"
#include "app/ui/design/formatting.h"
#include "app/ui/design/icon_shape.h"
#include "app/ui/traffic/activity.h"
#include "app/ui/traffic/traffic_derivations.h"

namespace nolt_app::ui {

namespace {
constexpr int kListWidth = 300;
constexpr int kRowIconSize = 22;


QString bundleText(const ApplicationIdentity& app) {
  return app.bundleIdentifier ? toQString(*app.bundleIdentifier) : localizedQ("未识别 Bundle ID");
}

class ApplicationDelegate : public QStyledItemDelegate {
 public:
  ApplicationDelegate(KeyedListModel<ApplicationSummary>* model, QPointer<DashboardViewModel> vm, QObject* parent)
      : QStyledItemDelegate(parent), model_(model), vm_(std::move(vm)) {}

  QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override {
    const int lines = textLineHeight(noltFont(NoltFont::bodyEmphasis)) + textLineHeight(noltFont(NoltFont::caption)) +
                      textLineHeight(noltFont(NoltFont::footnote)) + 2;
    return {kListWidth - 16, lines + 16 + 2};
  }

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const ApplicationSummary* s = model_->item(index.row());
    if (!s) return;
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    const QRect r = option.rect.adjusted(0, 1, 0, -1);
    const bool selected = vm_ && vm_->selectedApplicationID() == s->id;
    if (selected) {
      painter->setPen(Qt::NoPen);
      painter->setBrush(tokenColor(NoltPalette::separator));
      painter->drawRoundedRect(r, 6, 6);
    }
    const QRect inner = r.adjusted(10, 8, -10, -8);
    paintNoltIcon(*painter, NoltIcon::app, QPointF(inner.left(), inner.center().y() - kRowIconSize / 2.0),
                  kRowIconSize, tokenColor(standingColor(s->riskLevel, s->acknowledgedFindingCount)));
    const BadgeLook look = applicationRiskBadgeLook(standingOf(s->riskLevel, s->acknowledgedFindingCount));
    const QString badgeText = localizedQ(look.text);
    const QSize badge = badgeSize(badgeText);
    paintBadge(*painter, QPoint(inner.right() - badge.width(), inner.center().y() - badge.height() / 2), badgeText,
               look.icon, look.swatch);
    const int textLeft = inner.left() + kRowIconSize + 10;
    const int textWidth = inner.right() - badge.width() - 4 - textLeft;
    int y = inner.top();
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
    line(toQString(applicationCountsText(s->activeConnectionCount, s->connectionCount, s->uniqueDestinationCount)),
         NoltFont::footnote, NoltPalette::textSecondary);
    painter->restore();
  }

 private:
  KeyedListModel<ApplicationSummary>* model_;
  QPointer<DashboardViewModel> vm_;
};

// The per-minute bars of the last 30 minutes.
class ActivityBars : public QWidget {
 public:
  ActivityBars(std::vector<ApplicationActivityBucket> buckets, QWidget* parent)
      : QWidget(parent), buckets_(std::move(buckets)) {
    setFixedHeight(static_cast<int>(kActivityChartHeight) + 8 + QFontMetrics(noltFont(NoltFont::footnote)).height());
    int total = 0;
    for (const auto& b : buckets_) total += b.eventCount;
    setAccessibleName(QString::fromStdString(fillPlaceholders(localizedText("最近 30 分钟共 %@ 个连接"), {total})));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const int n = static_cast<int>(buckets_.size());
    if (n == 0) return;
    const double barWidth = (width() - 4.0 * (n - 1)) / n;
    const int peak = peakCount(buckets_);
    for (int i = 0; i < n; ++i) {
      const auto& b = buckets_[static_cast<std::size_t>(i)];
      const double h = barHeight(b.eventCount, peak);
      const QRectF bar(i * (barWidth + 4), kActivityChartHeight - h, barWidth, h);
      QPainterPath path;
      path.setFillRule(Qt::WindingFill);
      path.addRoundedRect(bar, 2, 2);
      path.addRect(bar.adjusted(0, std::min(2.0, h / 2), 0, 0));
      painter.fillPath(path.simplified(), tokenColor(b.eventCount > 0 ? NoltPalette::accent : NoltPalette::separator));
    }
    painter.setFont(noltFont(NoltFont::footnote));
    painter.setPen(tokenColor(NoltPalette::textTertiary));
    const auto dates = axisDates(buckets_);
    const int labelTop = static_cast<int>(kActivityChartHeight) + 8;
    for (std::size_t k = 0; k < dates.size(); ++k) {
      const QString text = toQString(formattedDate(dates[k], DateStyle::omitted, TimeStyle::shortened));
      const int flags = k == 0 ? Qt::AlignLeft : (k + 1 == dates.size() ? Qt::AlignRight : Qt::AlignHCenter);
      const int x = static_cast<int>(width() * static_cast<double>(k) / (dates.size() - 1));
      const QRect cell = k == 0 ? QRect(0, labelTop, 100, 20)
                                : (k + 1 == dates.size() ? QRect(width() - 100, labelTop, 100, 20)
                                                         : QRect(x - 50, labelTop, 100, 20));
      painter.drawText(cell, flags | Qt::AlignTop, text);
    }
  }

 private:
  std::vector<ApplicationActivityBucket> buckets_;
};

QWidget* applicationDetail(const ApplicationSummary& s, const DashboardViewModel& vm, QWidget* parent) {
  auto* scroll = new QScrollArea(parent);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  auto* body = new QWidget(scroll);
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(20, 20, 20, 20);
  column->setSpacing(14);

  auto* header = new QHBoxLayout;
  header->setSpacing(14);
  header->addWidget(new NoltIconView(NoltIcon::app, 44, standingColor(s.riskLevel, s.acknowledgedFindingCount), body), 0,
                    Qt::AlignTop);
  auto* names = new QVBoxLayout;
  names->setSpacing(2);
  auto* name = new ToneLabel(toQString(s.application.name), systemFont(26, QFont::Bold), NoltPalette::textPrimary, body);
  name->setObjectName("applicationDetail.name");
  names->addWidget(name);
  names->addWidget(new ToneLabel(bundleText(s.application), systemFont(12, QFont::Normal, true),
                                 NoltPalette::textSecondary, body));
  names->addWidget(new NoltBadge(applicationRiskBadgeLook(standingOf(s.riskLevel, s.acknowledgedFindingCount)), body), 0,
                   Qt::AlignLeft);
  header->addLayout(names, 1);
  column->addLayout(header);

  const std::vector<NetworkFlow> flows = vm.flows(s.application);
  auto* stats = new QHBoxLayout;
  stats->setSpacing(12);
  stats->addWidget(new StatCard(localizedQ("连接"), groupedCount(s.connectionCount),
                                localizedQ("活动连接") + " " + groupedCount(s.activeConnectionCount),
                                NoltIcon::connections, NoltPalette::accent.swatch, body));
  stats->addWidget(new StatCard(localizedQ("目标"), groupedCount(s.uniqueDestinationCount), QString(), NoltIcon::globe,
                                NoltSwatches::indigo, body));
  stats->addWidget(new StatCard(localizedQ("流量"), byteCountText(s.totalBytesSent + s.totalBytesReceived),
                                "↑ " + byteCountText(s.totalBytesSent) + "  ↓ " + byteCountText(s.totalBytesReceived),
                                NoltIcon::up, NoltPalette::info.swatch, body));
  column->addLayout(stats);

  auto* activity = new NoltSection(localizedQ("最近 30 分钟网络活动"), false, 8, false, body);
  activity->body()->addWidget(new ActivityBars(activityBuckets(flows, uiNow()), activity));
  column->addWidget(activity);

  if (s.application.executablePath) {
    auto* facts = new NoltSection(localizedQ("程序"), false, 8, false, body);
    facts->body()->addWidget(new NoltKeyValueGrid({{localizedQ("应用路径"), toQString(*s.application.executablePath), true}}, 64,
                                                  NoltFont::caption, facts));
    column->addWidget(facts);
  }
  column->addStretch(1);
  scroll->setWidget(body);
  return scroll;
}
}  // namespace

ApplicationsScreen::ApplicationsScreen(DashboardViewModel& viewModel, QWidget* parent)
    : QWidget(parent), viewModel_(&viewModel) {
  setObjectName("screen.applications");
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);

  auto* listColumn = new NoltCard(QMargins(8, 0, 8, 0), this);
  listColumn->setCornerRadius(0);
  listColumn->setFixedWidth(kListWidth);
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
  list_->setSelectionMode(QAbstractItemView::NoSelection);
  list_->setUniformItemSizes(true);
  list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  list_->setStyleSheet("QListView { background: transparent; }");
  listEmpty_ = new NoltEmptyState(NoltIcon::search, QString(), QString(), 180, listStack_);
  auto* emptyHolder = new QWidget(listStack_);
  auto* emptyLayout = new QVBoxLayout(emptyHolder);
  emptyLayout->setContentsMargins(0, 0, 0, 0);
  emptyLayout->addWidget(listEmpty_);
  emptyLayout->addStretch(1);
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
    scheduleRefresh();
  });
  connect(list_, &QListView::clicked, this, [this](const QModelIndex& index) {
    if (const ApplicationSummary* s = model_->item(index.row()); s && viewModel_)
      viewModel_->setSelectedApplicationID(s->id);
  });
  for (auto signal : {&DashboardViewModel::applicationSummariesChanged, &DashboardViewModel::selectedApplicationIDChanged,
                      &DashboardViewModel::flowsChanged})
    connect(&viewModel, signal, this, [this] { scheduleRefresh(); });
  refreshNow();
}

void ApplicationsScreen::scheduleRefresh() {
  if (refreshPending_) return;
  refreshPending_ = true;
  QTimer::singleShot(0, this, [this] { refreshNow(); });
}

void ApplicationsScreen::refreshNow() {
  refreshPending_ = false;
  if (!viewModel_) return;
  DashboardViewModel& vm = *viewModel_;
  const auto& summaries = vm.applicationSummaries();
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
    lastShownIDs_ = ids;
    const auto selection = ensuredSelection(summaries, shown, vm.selectedApplicationID());
    if (selection != vm.selectedApplicationID()) vm.setSelectedApplicationID(selection);
  }
  count_->setText(groupedCount(static_cast<std::int64_t>(shown.size())));
  const EmptyTexts empty = applicationsEmptyTexts(!summaries.empty());
  listEmpty_->setTexts(localizedQ(empty.title), localizedQ(empty.detail));
  listStack_->setCurrentIndex(shown.empty() ? 1 : 0);
  list_->viewport()->update();
  showDetail();
}

void ApplicationsScreen::showDetail() {
  const ApplicationSummary* s = viewModel_ ? selectedSummary(viewModel_->applicationSummaries(),
                                                              viewModel_->selectedApplicationID())
                                           : nullptr;
  const std::optional<ApplicationSummary> wanted = s ? std::optional(*s) : std::nullopt;
  if (detail_ && wanted == shownDetail_ && wanted) return;
  delete detail_;
  if (s) {
    detail_ = applicationDetail(*s, *viewModel_, this);
    detail_->setObjectName("applications.detail");
  } else {
    detail_ = new NoltEmptyState(NoltIcon::app, localizedQ("选择一个应用"), localizedQ("查看目标地址、连接频率和风险原因。"),
                                 std::nullopt, this);
    detail_->setObjectName("applications.detailEmpty");
  }
  shownDetail_ = wanted;
  detailColumn_->addWidget(detail_);
}

}  // namespace nolt_app::ui
