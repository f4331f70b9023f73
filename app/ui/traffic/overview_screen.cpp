#include "app/ui/traffic/overview_screen.h"

#include <QHBoxLayout>
#include <QListView>
#include <QPainter>
#include <QScrollArea>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QVBoxLayout>

#include "app/model/ui_language.h"
#include "app/ui/design/components.h"
#include "app/ui/design/controls.h"
#include "app/ui/design/formatting.h"
#include "app/ui/design/icon_shape.h"
#include "app/ui/traffic/traffic_derivations.h"

namespace nolt_app::ui {

namespace {
constexpr std::size_t kOverviewFindings = 5;
constexpr std::size_t kOverviewFlows = 6;


void clearLayout(QVBoxLayout* layout) {
  while (QLayoutItem* item = layout->takeAt(0)) {
    delete item->widget();
    delete item;
  }
}

// One line of a list card: a leading widget, a title and detail, a trailing text.
QWidget* listLine(QWidget* leading, const QString& title, const QString& detail, const QString& trailing,
                  QWidget* parent) {
  auto* line = new QWidget(parent);
  auto* row = new QHBoxLayout(line);
  row->setContentsMargins(0, 8, 0, 8);
  row->setSpacing(12);
  leading->setParent(line);
  row->addWidget(leading, 0, Qt::AlignVCenter);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(1);
  auto* t = new ToneLabel(title, NoltFont::bodyEmphasis, NoltPalette::textPrimary, line);
  texts->addWidget(t);
  auto* d = new ToneLabel(detail, NoltFont::caption, NoltPalette::textSecondary, line);
  texts->addWidget(d);
  row->addLayout(texts, 1);
  row->addWidget(new ToneLabel(trailing, NoltFont::caption, NoltPalette::textTertiary, line), 0, Qt::AlignVCenter);
  return line;
}
}  // namespace

OverviewScreen::OverviewScreen(DashboardViewModel& viewModel, QWidget* parent)
    : QWidget(parent), viewModel_(&viewModel) {
  setObjectName("screen.overview");
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(this);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  auto* body = new QWidget(scroll);
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(20, 20, 20, 20);
  column->setSpacing(16);
  auto* cards = new QHBoxLayout;
  cards->setSpacing(14);
  const std::pair<NoltIcon, NoltSwatch> looks[] = {{NoltIcon::connections, NoltPalette::accent.swatch},
                                                  {NoltIcon::app, NoltSwatches::indigo},
                                                  {NoltIcon::shieldAlert, NoltPalette::danger.swatch},
                                                  {NoltIcon::fileSearch, NoltPalette::info.swatch}};
  for (const auto& [icon, swatch] : looks) {
    auto* card = new StatCard(QString(), QString(), QString(), icon, swatch, body);
    cards_.push_back(card);
    cards->addWidget(card);
  }
  column->addLayout(cards);
  auto* findings = new NoltSection(localizedQ("风险发现"), true, 0, false, body);
  findings_ = findings->body();
  column->addWidget(findings);
  auto* recent = new NoltSection(localizedQ("最近连接"), true, 0, false, body);
  recent_ = recent->body();
  column->addWidget(recent);
  column->addStretch(1);
  scroll->setWidget(body);
  outer->addWidget(scroll);
  for (auto signal : {&DashboardViewModel::flowsChanged, &DashboardViewModel::findingsChanged,
                      &DashboardViewModel::applicationSummariesChanged, &DashboardViewModel::fileActivitiesChanged})
    connect(&viewModel, signal, this, [this] { scheduleRefresh(); });
  refreshNow();
}

void OverviewScreen::scheduleRefresh() {
  if (refreshPending_) return;
  refreshPending_ = true;
  QTimer::singleShot(0, this, [this] { refreshNow(); });
}

void OverviewScreen::refreshNow() {
  refreshPending_ = false;
  if (!viewModel_) return;
  const DashboardViewModel& vm = *viewModel_;
  const auto count = [](std::size_t n) { return groupedCount(static_cast<std::int64_t>(n)); };
  cards_[0]->setTexts(localizedQ("连接"), count(vm.flows().size()), localizedQ("最近 24 小时"));
  cards_[1]->setTexts(localizedQ("活跃应用"), groupedCount(vm.activeApplicationCount()),
                      localizedQ("最近 24 小时"));
  cards_[2]->setTexts(localizedQ("高风险"), groupedCount(vm.highRiskFindingCount()),
                      localizedQ("最近 24 小时"));
  cards_[3]->setTexts(localizedQ("文件活动"), count(vm.fileActivities().size()), localizedQ("最近 24 小时"));

  clearLayout(findings_);
  const auto& all = vm.findings();
  for (std::size_t i = 0; i < std::min(all.size(), kOverviewFindings); ++i) {
    const SecurityFinding& f = all[i];
    if (i > 0) findings_->addWidget(new NoltDivider);
    findings_->addWidget(listLine(new NoltBadge(riskBadgeLook(f.severity)), localizedQ(f.title), toQString(f.application.name),
                                  QString(), nullptr));
  }
  if (all.empty())
    findings_->addWidget(new NoltEmptyState(NoltIcon::shieldCheck, localizedQ("暂无风险"), QString(), 120));

  clearLayout(recent_);
  const auto& flows = vm.flows();
  for (std::size_t i = 0; i < std::min(flows.size(), kOverviewFlows); ++i) {
    const NetworkFlow& f = flows[i];
    if (i > 0) recent_->addWidget(new NoltDivider);
    const DirectionLook look = flowDirectionLook(f.direction, false);
    recent_->addWidget(listLine(new NoltIconView(look.icon, 20, look.color), toQString(f.application.name),
                                toQString(endpointText(f.destination)) + "  " +
                                    "↑ " + byteCountText(f.bytesSent) + "  ↓ " + byteCountText(f.bytesReceived),
                                toQString(formattedDate(f.timestamp, DateStyle::omitted, TimeStyle::standard)), nullptr));
  }
  if (flows.empty())
    recent_->addWidget(new NoltEmptyState(NoltIcon::globe, localizedQ("暂无连接"),
                                          localizedQ("开始采集后，真实连接会显示在这里。"), 120));
}

namespace {
class FileDelegate : public QStyledItemDelegate {
 public:
  FileDelegate(KeyedListModel<FileActivity>* model, QObject* parent) : QStyledItemDelegate(parent), model_(model) {}
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override {
    return {option.rect.width(), QFontMetrics(systemFont(12, QFont::Normal, true)).height() +
                                     QFontMetrics(noltFont(NoltFont::caption)).height() + 20};
  }
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const FileActivity* a = model_->item(index.row());
    if (!a) return;
    painter->save();
    const QRect r = option.rect.adjusted(14, 9, -14, -9);
    painter->setFont(systemFont(12, QFont::Normal, true));
    painter->setPen(tokenColor(NoltPalette::textPrimary));
    const QFontMetrics m(painter->font());
    const QString time = toQString(formattedDate(a->timestamp, DateStyle::omitted, TimeStyle::standard));
    const int timeWidth = m.horizontalAdvance(time) + 12;
    painter->drawText(QRect(r.left(), r.top(), r.width() - timeWidth, m.height()), Qt::AlignLeft,
                      m.elidedText(toQString(a->path), Qt::ElideMiddle, r.width() - timeWidth));
    painter->setPen(tokenColor(NoltPalette::textSecondary));
    painter->drawText(QRect(r.right() - timeWidth, r.top(), timeWidth, m.height()), Qt::AlignRight, time);
    painter->setFont(noltFont(NoltFont::caption));
    painter->drawText(QRect(r.left(), r.top() + m.height() + 2, r.width(), r.height()), Qt::AlignLeft,
                      toQString(title(a->operation)) + QString::fromUtf8(kSummarySeparator.data()) +
                          toQString(a->executablePath) + "  pid " + QString::number(a->processID));
    painter->fillRect(QRect(option.rect.left(), option.rect.bottom(), option.rect.width(), 1),
                      tokenColor(NoltPalette::separator));
    painter->restore();
  }

 private:
  KeyedListModel<FileActivity>* model_;
};
}  // namespace

FilesScreen::FilesScreen(DashboardViewModel& viewModel, QWidget* parent) : QWidget(parent), viewModel_(&viewModel) {
  setObjectName("screen.files");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(20, 20, 20, 20);
  auto* card = new NoltSection(localizedQ("文件活动"), true, 0, true, this);
  model_ = new KeyedListModel<FileActivity>([](const FileActivity& a) { return uuidKey(a.id); }, this);
  list_ = new QListView(card);
  list_->setObjectName("files.list");
  list_->setModel(model_);
  list_->setItemDelegate(new FileDelegate(model_, list_));
  list_->setFrameShape(QFrame::NoFrame);
  list_->setUniformItemSizes(true);
  list_->setSelectionMode(QAbstractItemView::NoSelection);
  list_->setStyleSheet("QListView { background: transparent; }");
  card->body()->addWidget(list_, 1);
  empty_ = new NoltEmptyState(NoltIcon::fileSearch, localizedQ("等待文件活动"), QString(), 180, card);
  card->body()->addWidget(empty_);
  column->addWidget(card, 1);
  connect(&viewModel, &DashboardViewModel::fileActivitiesChanged, this, [this] { scheduleRefresh(); });
  refreshNow();
}

void FilesScreen::scheduleRefresh() {
  if (refreshPending_) return;
  refreshPending_ = true;
  QTimer::singleShot(0, this, [this] { refreshNow(); });
}

void FilesScreen::refreshNow() {
  refreshPending_ = false;
  if (!viewModel_) return;
  model_->setItems(viewModel_->fileActivities());
  list_->setVisible(!viewModel_->fileActivities().empty());
  empty_->setVisible(viewModel_->fileActivities().empty());
}

}  // namespace nolt_app::ui
