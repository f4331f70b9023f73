#include "app/ui/traffic/overview_screen.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGuiApplication>
#include <QPushButton>
#include <QHBoxLayout>
#include <QScrollBar>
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
#include "app/ui/traffic/collection_setup_view.h"
#include "app/ui/traffic/file_activity_derivations.h"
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
  RecentRisksPanel(const std::vector<SecurityFinding>& findings, QPointer<DashboardViewModel> vm, QWidget* parent)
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
      if (vm) vm->setSelectedSection(DashboardSection::findings);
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

  QWidget* riskRow(const SecurityFinding& f, QPointer<DashboardViewModel> vm) {
    const auto [button, row] = findingRowFrame(f, "overview.risk", vm, this);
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
  texts->addWidget(new ToneLabel(toQString(device.platform) + toQString(kSummarySeparator) +
                                     toQString(device.operatingSystemVersion),
                                 NoltFont::caption, NoltPalette::textSecondary, box));
  row->addLayout(texts);
  row->addStretch(1);
  auto* filter = new NoltLabel("Network Content Filter", NoltIcon::shield, 12, 6, NoltFont::caption,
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
                                              localizedQ("开始采集后，这里显示最新的网络连接。"), kPanelEmptyHeight, box));
  }
  const std::size_t shown = std::min(flows.size(), kOverviewFlowRows);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) box->body()->addWidget(new NoltDivider(box));
    box->body()->addWidget(new FlowRow(flows[i], true, box));
  }
  box->body()->addStretch(1);
  return box;
}

QWidget* recentRisks(const DashboardViewModel& vm, QPointer<DashboardViewModel> pointer, QWidget* parent) {
  if (!vm.findings().empty()) return new RecentRisksPanel(vm.findings(), pointer, parent);
  auto* box = new NoltSection(localizedQ("最近风险"), false, 10, true, parent);
  const OverviewEmptyState empty = noRisksState(vm.coreFailure(), vm.monitoringStatus());
  auto* state = new NoltEmptyState(empty.icon, toQString(empty.title), toQString(empty.detail), kPanelEmptyHeight, box);
  state->setObjectName("overview.noRisks");
  box->body()->addWidget(state);
  box->body()->addStretch(1);
  return box;
}
}  // namespace

OverviewScreen::OverviewScreen(DashboardViewModel& viewModel, QWidget* parent)
    : QWidget(parent), viewModel_(&viewModel) {
  setObjectName("screen.overview");
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  scroll_ = new QScrollArea(this);
  scroll_->setObjectName("overview.scroll");
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  outer->addWidget(scroll_);
  for (auto signal : {&DashboardViewModel::flowsChanged, &DashboardViewModel::findingsChanged,
                      &DashboardViewModel::applicationSummariesChanged, &DashboardViewModel::monitoringStatusChanged,
                      &DashboardViewModel::coreFailureChanged, &DashboardViewModel::coreCapabilitiesChanged,
                      &DashboardViewModel::rulesChanged, &DashboardViewModel::storageStatusChanged,
                      &DashboardViewModel::storageLimitChanged, &DashboardViewModel::storageLimitErrorChanged,
                      &DashboardViewModel::ingestDiagnosticsChanged, &DashboardViewModel::droppedFlowEventsChanged,
                      &DashboardViewModel::setupPhaseChanged})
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
  QPointer<DashboardViewModel> pointer = viewModel_;
  const int scrolled = scroll_->verticalScrollBar()->value();
  auto* body = new QWidget(scroll_);
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(kOverviewMargin, kOverviewMargin, kOverviewMargin, kOverviewMargin);
  column->setSpacing(kOverviewSpacing);

  if (vm.monitoringStatus().kind() != MonitoringStatus::Kind::running)
    column->addWidget(new CollectionSetupView(*viewModel_, body));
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
  connect(rulesButton, &QAbstractButton::clicked, this, [pointer] {
    if (pointer) pointer->setSelectedSection(DashboardSection::rules);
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
    row->addWidget(new NoltLabel(toQString(*notice), NoltIcon::alert, 12, 6, NoltFont::caption, NoltPalette::warning,
                                 button),
                   1);
    row->addWidget(new ToneLabel(localizedQ("查看本地数据"), NoltFont::caption, NoltPalette::accent, button), 0,
                   Qt::AlignTop);
    connect(button, &QAbstractButton::clicked, this, [pointer] {
      if (pointer) pointer->setSelectedSection(DashboardSection::settings);
    });
    column->addWidget(button);
  }

  auto* activity = new QHBoxLayout;
  activity->setSpacing(16);
  activity->addWidget(recentRisks(vm, pointer, body), 1);
  activity->addWidget(latestConnections(vm.flows(), body), 1);
  column->addLayout(activity);
  column->addStretch(1);

  delete scroll_->takeWidget();
  scroll_->setWidget(body);
  scroll_->verticalScrollBar()->setValue(scrolled);
}

namespace {
constexpr int kFileRowPadY = 8;
constexpr int kFileIconSize = 16;

NoltIcon fileRowIcon(FileOperation operation) {
  switch (operation) {
    case FileOperation::openedForRead: return NoltIcon::fileSearch;
    case FileOperation::renamed: return NoltIcon::link;
    case FileOperation::executed: return NoltIcon::app;
    default: return NoltIcon::checklist;
  }
}

// One file event: icon, program, PID, operation and time; the path below.
class FileDelegate : public QStyledItemDelegate {
 public:
  FileDelegate(KeyedListModel<FileActivity>* model, QObject* parent) : QStyledItemDelegate(parent), model_(model) {}
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override {
    return {option.rect.width(), textLineHeight(noltFont(NoltFont::bodyEmphasis)) + 4 +
                                     textLineHeight(systemFont(12, QFont::Normal, true)) + 2 * kFileRowPadY + 1};
  }
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const FileActivity* a = model_->item(index.row());
    if (!a) return;
    painter->save();
    const QRect r = option.rect.adjusted(0, kFileRowPadY, 0, -kFileRowPadY);
    paintNoltIcon(*painter, fileRowIcon(a->operation), QPointF(r.left(), r.center().y() - kFileIconSize / 2.0),
                  kFileIconSize, tokenColor(NoltPalette::info));
    const int left = r.left() + kFileIconSize + 12;
    const int width = r.right() - left;
    const int line1 = textLineHeight(noltFont(NoltFont::bodyEmphasis));
    // Line 1: name, PID, operation; the time at the end.
    painter->setFont(noltFont(NoltFont::caption));
    painter->setPen(tokenColor(NoltPalette::textSecondary));
    const QString time = toQString(formattedDate(a->timestamp, DateStyle::numeric, TimeStyle::standard));
    const int timeWidth = painter->fontMetrics().horizontalAdvance(time);
    painter->drawText(QRect(r.right() - timeWidth, r.top(), timeWidth, line1), Qt::AlignRight | Qt::AlignVCenter, time);
    int x = left;
    const auto drawPart = [&](const QString& text, const QFont& font, const ColorToken& tone) {
      painter->setFont(font);
      painter->setPen(tokenColor(tone));
      const int room = r.right() - timeWidth - 8 - x;
      if (room <= 0) return;
      const QString shown = painter->fontMetrics().elidedText(text, Qt::ElideRight, room);
      painter->drawText(QRect(x, r.top(), room, line1), Qt::AlignLeft | Qt::AlignVCenter, shown);
      x += painter->fontMetrics().horizontalAdvance(shown) + 8;
    };
    drawPart(toQString(fileNameOf(a->executablePath)), noltFont(NoltFont::bodyEmphasis), NoltPalette::textPrimary);
    drawPart("PID " + QString::number(a->processID), systemFont(11, QFont::Normal, true), NoltPalette::textSecondary);
    drawPart(toQString(title(a->operation)), noltFont(NoltFont::body), NoltPalette::textPrimary);
    // Line 2: the path, shortened in the middle.
    const QFont mono = systemFont(12, QFont::Normal, true);
    painter->setFont(mono);
    painter->setPen(tokenColor(NoltPalette::textSecondary));
    painter->drawText(QRect(left, r.top() + line1 + 4, width, textLineHeight(mono)), Qt::AlignLeft | Qt::AlignVCenter,
                      painter->fontMetrics().elidedText(toQString(a->path), Qt::ElideMiddle, width));
    painter->fillRect(QRect(option.rect.left(), option.rect.bottom(), option.rect.width(), 1),
                      tokenColor(NoltPalette::separator));
    painter->restore();
  }

 private:
  static std::string_view fileNameOf(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
  }
  KeyedListModel<FileActivity>* model_;
};

// The workspace of the access guide: nothing here opens a Full Disk Access pane.
DesktopWorkspace linuxWorkspace() {
  return {[](std::string_view) { return false; }, [](std::string_view) { return std::string(); }};
}
}  // namespace

FilesScreen::FilesScreen(DashboardViewModel& viewModel, QWidget* parent) : QWidget(parent), viewModel_(&viewModel) {
  setObjectName("screen.files");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(20, 20, 20, 20);
  column->setSpacing(12);

  auto* switchRow = new QHBoxLayout;
  switch_ = new QCheckBox(localizedQ("采集文件元数据"), this);
  switch_->setObjectName("files.switch");
  switch_->setChecked(viewModel.fileMonitoringEnabled());
  connect(switch_, &QCheckBox::toggled, this, [this](bool on) { switchToggled(on); });
  switchRow->addWidget(switch_);
  switchRow->addStretch(1);
  directRetry_ = new QPushButton(localizedQ("重试文件采集"), this);
  directRetry_->setObjectName("files.directRetry");
  connect(directRetry_, &QPushButton::clicked, this, [this] {
    if (viewModel_) viewModel_->setFileMonitoringEnabled(true);
  });
  switchRow->addWidget(directRetry_);
  column->addLayout(switchRow);

  auto* retention = new ToneLabel(localizedQ("记录操作时间、进程、文件路径和可用的大小，最多在本机保留 24 小时。不会读取文件正文。"),
                                  NoltFont::caption, NoltPalette::textSecondary, this);
  retention->setWordWrap(true);
  column->addWidget(retention);

  status_ = new NoltSection(QString(), false, 10, false, this);
  status_->setObjectName("files.status");
  filterName_ = new ToneLabel("Nolt Network Filter", NoltFont::bodyEmphasis, NoltPalette::textPrimary, status_);
  status_->body()->addWidget(filterName_);
  explanation_ = new ToneLabel(QString(), NoltFont::body, NoltPalette::textPrimary, status_);
  explanation_->setWordWrap(true);
  status_->body()->addWidget(explanation_);
  accessButtons_ = new QWidget(status_);
  auto* buttons = new QHBoxLayout(accessButtons_);
  buttons->setContentsMargins(0, 0, 0, 0);
  auto* open = new NoltButton(localizedQ("打开完全磁盘访问权限"), ButtonKind::primary, accessButtons_);
  open->setObjectName("files.openAccess");
  connect(open, &QAbstractButton::clicked, this, [this] {
    guide_ = FileAccessGuide::waitingForReturn;
    openSettings();
  });
  auto* guided = new NoltButton(localizedQ("重试文件采集"), ButtonKind::secondary, accessButtons_);
  guided->setObjectName("files.guidedRetry");
  connect(guided, &QAbstractButton::clicked, this, [this] { guidedRetry(); });
  buttons->addWidget(open);
  buttons->addWidget(guided);
  buttons->addStretch(1);
  status_->body()->addWidget(accessButtons_);
  dropped_ = new ToneLabel(QString(), NoltFont::body, NoltPalette::warning, status_);
  dropped_->setObjectName("files.dropped");
  dropped_->setWordWrap(true);
  status_->body()->addWidget(dropped_);
  column->addWidget(status_);

  retained_ = new ToneLabel(localizedQ("显示本机保留的记录，当前没有实时采集。"), NoltFont::body, NoltPalette::textSecondary,
                            this);
  retained_->setObjectName("files.retainedNote");
  column->addWidget(retained_);
  model_ = new KeyedListModel<FileActivity>([](const FileActivity& a) { return uuidKey(a.id); }, this);
  list_ = new QListView(this);
  list_->setObjectName("files.list");
  list_->setModel(model_);
  list_->setItemDelegate(new FileDelegate(model_, list_));
  list_->setFrameShape(QFrame::NoFrame);
  list_->setUniformItemSizes(true);
  list_->setSelectionMode(QAbstractItemView::NoSelection);
  list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  list_->setStyleSheet("QListView { background: transparent; }");
  column->addWidget(list_, 1);
  emptyHolder_ = new QWidget(this);
  auto* emptyLayout = new QVBoxLayout(emptyHolder_);
  emptyLayout->setContentsMargins(0, 0, 0, 0);
  empty_ = new NoltEmptyState(NoltIcon::fileSearch, QString(), localizedQ("没有记录不代表没有发生文件操作。"), 180,
                              emptyHolder_);
  empty_->setObjectName("files.empty");
  emptyLayout->addWidget(empty_);
  emptyLayout->addStretch(1);
  column->addWidget(emptyHolder_, 1);

  shownStatus_ = viewModel.fileMonitoringStatus();
  for (auto signal : {&DashboardViewModel::fileActivitiesChanged, &DashboardViewModel::fileMonitoringEnabledChanged,
                      &DashboardViewModel::droppedFileEventsChanged, &DashboardViewModel::isMonitoringChanged})
    connect(&viewModel, signal, this, [this] { scheduleRefresh(); });
  connect(&viewModel, &DashboardViewModel::fileMonitoringStatusChanged, this, [this] {
    if (!viewModel_) return;
    const FileMonitoringStatus status = viewModel_->fileMonitoringStatus();
    if (status != shownStatus_) {
      shownStatus_ = status;
      const GuideStep step = guideAfterStatus(guide_, status);
      guide_ = step.guide;
      if (step.openSettings) openSettings();
    }
    scheduleRefresh();
  });
  connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
    if (state == Qt::ApplicationActive) applicationBecameActive();
  });
  refreshNow();
}

void FilesScreen::switchToggled(bool on) {
  if (!viewModel_ || on == viewModel_->fileMonitoringEnabled()) return;
  // The guide moves first: the call's own "starting" report is judged against it.
  guide_ = guideAfterSwitch(on, viewModel_->isMonitoring()).guide;
  viewModel_->setFileMonitoringEnabled(on);
}

void FilesScreen::openSettings() {
  if (!openFullDiskAccessSettings(linuxWorkspace())) guide_ = FileAccessGuide::idle;
}

void FilesScreen::guidedRetry() {
  guide_ = FileAccessGuide::idle;
  if (viewModel_ && guidedRetrySends(viewModel_->fileMonitoringEnabled(), viewModel_->isMonitoring()))
    viewModel_->setFileMonitoringEnabled(true);
}

void FilesScreen::applicationBecameActive() {
  if (!viewModel_) return;
  const GuideStep step = guideOnReturn(guide_, viewModel_->fileMonitoringStatus());
  guide_ = step.guide;
  if (step.guidedRetry) guidedRetry();
}

void FilesScreen::scheduleRefresh() {
  if (refreshPending_) return;
  refreshPending_ = true;
  QTimer::singleShot(0, this, [this] { refreshNow(); });
}

void FilesScreen::refreshNow() {
  refreshPending_ = false;
  if (!viewModel_) return;
  const DashboardViewModel& vm = *viewModel_;
  const FileMonitoringStatus status = vm.fileMonitoringStatus();
  const bool access = status == FileMonitoringStatus::fullDiskAccessRequired;
  {
    const QSignalBlocker quiet(switch_);
    switch_->setChecked(vm.fileMonitoringEnabled());
  }
  directRetry_->setVisible(offersDirectRetry(status));
  status_->setTitle(toQString(fileStatusTitle(status, vm.fileMonitoringEnabled())));
  filterName_->setVisible(access);
  explanation_->setText(toQString(explanation(status)));
  accessButtons_->setVisible(access);
  const auto dropped = droppedFileEventsText(vm.droppedFileEvents());
  dropped_->setText(toQString(dropped.value_or("")));
  dropped_->setVisible(dropped.has_value());

  model_->setItems(vm.fileActivities());
  const bool none = vm.fileActivities().empty();
  retained_->setVisible(!none && status != FileMonitoringStatus::running);
  list_->setVisible(!none);
  emptyHolder_->setVisible(none);
  empty_->setTexts(toQString(emptyFileListTitle(status)), localizedQ("没有记录不代表没有发生文件操作。"));
}

}  // namespace nolt_app::ui
