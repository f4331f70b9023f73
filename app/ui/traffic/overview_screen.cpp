#include "app/ui/traffic/overview_screen.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QScrollBar>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/model/ui_language.h"
#include "app/ui/design/components.h"
#include "app/ui/design/controls.h"
#include "app/ui/design/formatting.h"
#include "app/ui/design/icon_shape.h"
#include "app/ui/traffic/collection_setup_view.h"
#include "app/ui/traffic/finding_row.h"
#include "app/ui/traffic/overview_derivations.h"
#include "app/ui/traffic/traffic_derivations.h"

namespace nolt_app::ui {

namespace {
constexpr int kOverviewMargin = 20;
constexpr int kOverviewSpacing = 20;
constexpr int kGridSpacing = 14;
constexpr int kGridColumns = 3;
constexpr int kPanelEmptyHeight = 180;

// The rows the recent-risks panel can show, all made once: it shows as many
// as fit in the height it is given, and asks for the height of the fewest.
class RecentRisksPanel : public NoltSection {
 public:
  RecentRisksPanel(const std::vector<SecurityFinding>& findings, const OverviewScreenModel& vm, QWidget* parent)
      : NoltSection(localizedQ("最近风险"), true, 10, true, parent), published_(findings.size()) {
    const std::size_t made = std::min(findings.size(), kOverviewRiskRows);
    for (std::size_t i = 0; i < made; ++i) {
      QWidget* divider = i > 0 ? new NoltDivider(this) : nullptr;
      if (divider) body()->addWidget(divider);
      QWidget* row = riskRow(findings[i], vm);
      body()->addWidget(row);
      rows_.push_back({divider, row});
    }
    linkDivider_ = new NoltDivider(this);
    body()->addWidget(linkDivider_);
    link_ = new RowButton(this);
    link_->setObjectName("overview.allFindings");
    auto* linkRow = new QHBoxLayout(link_);
    linkRow->setContentsMargins(0, 8, 0, 8);
    linkRow->addStretch(1);
    linkRow->addWidget(new ToneLabel(toQString(fillPlaceholders(localizedText("查看全部 %@ 条风险"), {published_})),
                                     NoltFont::caption, NoltPalette::accent, link_));
    linkRow->addStretch(1);
    connect(link_, &QAbstractButton::clicked, this, [vm] {
      if (vm) vm.setSelectedSection(DashboardSection::findings);
    });
    body()->addWidget(link_);
    body()->addStretch(1);
    show(recentRiskRowCount(published_, 0));
  }

  QSize sizeHint() const override { return {NoltSection::sizeHint().width(), heightFor(fewest())}; }
  QSize minimumSizeHint() const override { return {NoltSection::minimumSizeHint().width(), heightFor(fewest())}; }
  std::size_t shownRows() const { return shown_; }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    std::size_t fitting = fewest();
    while (fitting < rows_.size() && heightFor(fitting + 1) <= height()) ++fitting;
    show(recentRiskRowCount(published_, fitting));
    NoltSection::resizeEvent(event);
  }

 private:
  struct Row {
    QWidget* divider;
    QWidget* row;
  };

  QWidget* riskRow(const SecurityFinding& f, const OverviewScreenModel& vm) {
    const auto [button, row] = findingRowFrame(
        f, "overview.risk",
        [vm, id = f.id] {
          if (vm) vm.setPresentedFindingID(id);
        },
        this);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(1);
    texts->addWidget(new ToneLabel(localizedQ(f.title), NoltFont::bodyEmphasis, NoltPalette::textPrimary, button));
    auto* subject = new ToneLabel(toQString(f.subject.value_or(f.application.name)), NoltFont::caption,
                                  NoltPalette::textSecondary, button);
    subject->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    texts->addWidget(subject);
    row->addLayout(texts, 1);
    row->addSpacing(8);
    row->addWidget(new NoltBadge(riskBadgeLook(f.severity), button), 0, Qt::AlignTop);
    row->addWidget(new NoltIconView(NoltIcon::chevron, 12, NoltPalette::textTertiary, button), 0, Qt::AlignTop);
    return button;
  }

  std::size_t fewest() const { return recentRiskRowCount(published_, 0); }

  // The panel's height with the first k rows and, when it applies, the link.
  int heightFor(std::size_t k) const {
    const QMargins m = layout()->contentsMargins();
    int h = m.top() + m.bottom() + layout()->spacing() + textLineHeight(noltFont(NoltFont::bodyEmphasis));
    for (std::size_t i = 0; i < k && i < rows_.size(); ++i) {
      if (rows_[i].divider) h += 1;
      h += rows_[i].row->sizeHint().height();
    }
    if (showsAllFindingsLink(k, published_)) h += 1 + link_->sizeHint().height();
    return h;
  }

  void show(std::size_t k) {
    if (k == shown_ && shownOnce_) return;
    shownOnce_ = true;
    shown_ = k;
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      if (rows_[i].divider) rows_[i].divider->setVisible(i < k);
      rows_[i].row->setVisible(i < k);
    }
    const bool link = showsAllFindingsLink(k, published_);
    linkDivider_->setVisible(link);
    link_->setVisible(link);
  }

  std::size_t published_;
  std::vector<Row> rows_;
  QWidget* linkDivider_;
  RowButton* link_;
  std::size_t shown_ = 0;
  bool shownOnce_ = false;
};

QWidget* cardBox(QWidget* content, QWidget* parent) {
  auto* card = new NoltCard(QMargins(14, 12, 14, 12), parent);
  card->layout()->addWidget(content);
  return card;
}

QWidget* deviceSection(const Device& device, QWidget* parent) {
  auto* box = new NoltSection(localizedQ("当前设备"), false, 10, false, parent);
  auto* row = new QHBoxLayout;
  row->setContentsMargins(0, 4, 0, 4);
  row->setSpacing(16);
  row->addWidget(new NoltIconView(NoltIcon::laptop, 34, NoltPalette::accent, box));
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  auto* name = new ToneLabel(toQString(device.name), NoltFont::heading, NoltPalette::textPrimary, box);
  name->setObjectName("overview.deviceName");
  texts->addWidget(name);
  // A part the system did not give is left out, not shown as a lone separator.
  QStringList system;
  for (const std::string* part : {&device.platform, &device.operatingSystemVersion})
    if (!part->empty()) system << toQString(*part);
  auto* systemLine =
      new ToneLabel(system.join(toQString(kSummarySeparator)), NoltFont::caption, NoltPalette::textSecondary, box);
  systemLine->setObjectName("overview.deviceSystem");
  systemLine->setVisible(!system.isEmpty());
  texts->addWidget(systemLine);
  row->addLayout(texts);
  row->addStretch(1);
  auto* filter = new NoltLabel(localizedQ("Network Content Filter"), NoltIcon::shield, 12, 6, NoltFont::caption,
                               NoltPalette::textSecondary, box);
  filter->textLabel()->setWordWrap(false);
  row->addWidget(filter);
  box->body()->addLayout(row);
  return box;
}

QWidget* latestConnections(const std::vector<NetworkFlow>& flows, QWidget* parent) {
  auto* box = new NoltSection(localizedQ("最新连接"), !flows.empty(), 10, true, parent);
  if (flows.empty()) {
    box->body()->addWidget(new NoltEmptyState(NoltIcon::globe, localizedQ("暂无连接"),
                                              localizedQ("开始采集后，这里显示最新的网络连接。"), kPanelEmptyHeight,
                                              box));
  }
  const std::size_t shown = std::min(flows.size(), kOverviewFlowRows);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) box->body()->addWidget(new NoltDivider(box));
    box->body()->addWidget(new FlowRow(flows[i], true, box));
  }
  box->body()->addStretch(1);
  return box;
}

QWidget* recentRisks(const OverviewScreenModel& vm, QWidget* parent) {
  if (!vm.findings().empty()) return new RecentRisksPanel(vm.findings(), vm, parent);
  auto* box = new NoltSection(localizedQ("最近风险"), false, 10, true, parent);
  const OverviewEmptyState empty = noRisksState(vm.coreFailure(), vm.monitoringStatus());
  auto* state = new NoltEmptyState(empty.icon, toQString(empty.title), toQString(empty.detail), kPanelEmptyHeight, box);
  state->setObjectName("overview.noRisks");
  box->body()->addWidget(state);
  box->body()->addStretch(1);
  return box;
}
}  // namespace

OverviewScreen::OverviewScreen(OverviewScreenModel viewModel, QWidget* parent)
    : QWidget(parent), viewModel_(viewModel) {
  setObjectName("screen.overview");
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  scroll_ = new QScrollArea(this);
  scroll_->setObjectName("overview.scroll");
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  outer->addWidget(scroll_);
  using Change = OverviewScreenModel::Change;
  viewModel_.watch(
      {Change::flows, Change::findings, Change::applicationSummaries, Change::monitoringStatus, Change::coreFailure,
       Change::coreCapabilities, Change::rules, Change::storageStatus, Change::storageLimit, Change::storageLimitError,
       Change::ingestDiagnostics, Change::droppedFlowEvents, Change::setupPhase},
      this, [this] { refresh_.request(); });
  refreshNow();
}

void OverviewScreen::refreshNow() {
  refresh_.settle();
  if (!viewModel_) return;
  const OverviewScreenModel& vm = viewModel_;
  const int scrolled = scroll_->verticalScrollBar()->value();
  auto* body = new QWidget(scroll_);
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(kOverviewMargin, kOverviewMargin, kOverviewMargin, kOverviewMargin);
  column->setSpacing(kOverviewSpacing);

  if (vm.monitoringStatus().kind() != MonitoringStatus::Kind::running)
    column->addWidget(new CollectionSetupView(viewModel_, body));
  if (const auto& failure = vm.coreFailure()) {
    auto* stopped = new NoltLabel(toQString(fillPlaceholders(localizedText("采集已停止：%@"), {*failure})),
                                  NoltIcon::xCircle, 14, 6, NoltFont::body, NoltPalette::danger, body);
    stopped->textLabel()->setTextInteractionFlags(Qt::TextSelectableByMouse);
    stopped->setObjectName("overview.collectionStopped");
    column->addWidget(cardBox(stopped, body));
  }

  auto* stats = new QVBoxLayout;
  stats->setSpacing(kGridSpacing);
  auto* grid = new QGridLayout;
  grid->setSpacing(kGridSpacing);
  const auto count = [](std::uint64_t n) { return groupedCount(static_cast<std::int64_t>(n)); };
  StatCard* cards[] = {
      new StatCard(localizedQ("网络连接"), count(connectionTotal(vm.flows().size(), vm.storageStatus())),
                   localizedQ("最近 24 小时的连接记录"), NoltIcon::globe, {0x007AFF, 0x0A84FF}, body),
      new StatCard(localizedQ("活跃应用"), groupedCount(vm.activeApplicationCount()), localizedQ("已识别来源应用"),
                   NoltIcon::app, {0x5856D6, 0x5E5CE6}, body),
      new StatCard(localizedQ("风险发现"), count(vm.findings().size()), localizedQ("规则引擎实时分析"),
                   NoltIcon::shieldAlert, {0xFF9500, 0xFF9F0A}, body),
      new StatCard(localizedQ("高风险"), groupedCount(vm.highRiskFindingCount()), localizedQ("需要优先调查"),
                   NoltIcon::shieldBolt, {0xFF3B30, 0xFF453A}, body),
      new StatCard(localizedQ("检测规则"), toQString(ruleCountText(vm.rules())), toQString(ruleStatusText(vm.rules())),
                   NoltIcon::checklist, {0xAF52DE, 0xBF5AF2}, body),
  };
  for (int i = 0; i < 4; ++i) grid->addWidget(cards[i], i / kGridColumns, i % kGridColumns);
  auto* rulesButton = new RowButton(body);
  rulesButton->setObjectName("overview.rules");
  rulesButton->setToolTip(localizedQ("查看检测规则"));
  auto* rulesLayout = new QVBoxLayout(rulesButton);
  rulesLayout->setContentsMargins(0, 0, 0, 0);
  cards[4]->setParent(rulesButton);
  cards[4]->setAttribute(Qt::WA_TransparentForMouseEvents);
  rulesLayout->addWidget(cards[4]);
  connect(rulesButton, &QAbstractButton::clicked, this, [vm] {
    if (vm) vm.setSelectedSection(DashboardSection::rules);
  });
  grid->addWidget(rulesButton, 1, 1);
  for (int c = 0; c < kGridColumns; ++c) grid->setColumnStretch(c, 1);
  stats->addLayout(grid);
  if (const auto missing = missingDataNotice(vm.coreCapabilities().missingItems())) {
    auto* notice = new NoltLabel(toQString(*missing), NoltIcon::minusCircle, 12, 6, NoltFont::caption,
                                 NoltPalette::textSecondary, body);
    notice->setObjectName("overview.missingData");
    stats->addWidget(notice);
  }
  column->addLayout(stats);
  column->addWidget(deviceSection(vm.device(), body));

  const LocalDataFacts facts{vm.storageLimitError().has_value(), vm.storageStatus(), vm.storageLimit(),
                             vm.ingestDiagnostics(), vm.droppedFlowEvents()};
  if (const auto notice = localDataNotice(facts)) {
    auto* button = new RowButton(body);
    button->setObjectName("overview.localData");
    button->setToolTip(localizedQ("在设置中查看本地数据与诊断"));
    auto* row = new QHBoxLayout(button);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(
        new NoltLabel(toQString(*notice), NoltIcon::alert, 12, 6, NoltFont::caption, NoltPalette::warning, button), 1);
    row->addWidget(new ToneLabel(localizedQ("查看本地数据"), NoltFont::caption, NoltPalette::accent, button), 0,
                   Qt::AlignTop);
    connect(button, &QAbstractButton::clicked, this, [vm] {
      if (vm) vm.setSelectedSection(DashboardSection::settings);
    });
    column->addWidget(button);
  }

  auto* activity = new QHBoxLayout;
  activity->setSpacing(16);
  activity->addWidget(recentRisks(vm, body), 1);
  activity->addWidget(latestConnections(vm.flows(), body), 1);
  column->addLayout(activity);
  column->addStretch(1);

  delete scroll_->takeWidget();
  scroll_->setWidget(body);
  scroll_->verticalScrollBar()->setValue(scrolled);
}

}  // namespace nolt_app::ui
