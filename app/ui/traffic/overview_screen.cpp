/*
 * Shows the overview as a scrolling column of cards, notices and two activity panels, and keeps it
 * current at little cost. Watched model changes request a refresh, which takes a snapshot of what
 * the screen shows and compares it with the last one shown. A changed column part rebuilds
 * everything; otherwise card texts change in place, and only a panel whose content differs is
 * updated or replaced. The raw widget pointers kept between refreshes point into the current
 * scroll body, so a rebuild has to set all of them before it deletes the old body.
 */
#include "app/ui/traffic/overview_screen.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QScrollBar>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>
#include <optional>
#include <string>
#include <vector>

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

// A comparable snapshot of everything the screen draws. Anything added to the screen has to be
// added here too, or a change to it goes unnoticed; anything held here but not drawn causes
// needless work.
struct OverviewContent {
  // The column's parts: a change of any rebuilds the column.
  struct Column {
    // Empty while the status is running, so starting or stopping collection changes the column and
    // rebuilds it.
    std::optional<MonitoringStatus> setupStatus;  // the set-up card's, while it shows
    std::vector<CollectionSetupStep> setupSteps;
    std::optional<std::string> failure;
    std::optional<std::string> missingData;
    std::optional<std::string> localData;
    Device device;
    friend bool operator==(const Column&, const Column&) = default;
  } column;
  struct Card {
    QString title, value, detail;
    friend bool operator==(const Card&, const Card&) = default;
  };
  std::array<Card, 5> cards;  // changed in place
  // The recent-risks panel: its rows (what they show of each finding) and the
  // count it links to, else the state it shows without findings.
  struct Risks {
    // At most kOverviewRiskRows findings, with only the drawn fields filled in.
    std::vector<SecurityFinding> rows;
    // The full count, which can exceed the rows: 40 findings give 15 rows and a link that says 40.
    std::size_t published = 0;
    // Set exactly when there are no findings, and thus what decides between the list and the empty
    // state.
    std::optional<OverviewEmptyState> empty;
    friend bool operator==(const Risks&, const Risks&) = default;
  } risks;
  FlowList flows;  // the latest connections' rows

  // Reads the model once, so one refresh compares and draws the same values.
  static OverviewContent of(const OverviewScreenModel& vm);
};

namespace {
constexpr int kOverviewMargin = 20;
constexpr int kOverviewSpacing = 20;
constexpr int kGridSpacing = 14;
constexpr int kGridColumns = 3;
// Shared by the empty states of both activity panels, which keeps the pair level when neither has
// anything to list.
constexpr int kPanelEmptyHeight = 180;

// The rows the recent-risks panel can show, all made once: it shows as many
// as fit in the height it is given, and asks for the height of the fewest.
class RecentRisksPanel : public NoltSection {
 public:
  // Makes a row for every finding passed in, plus the link, and then hides what does not fit.
  // Resizing later only toggles visibility and creates no widgets.
  RecentRisksPanel(const OverviewContent::Risks& risks, const OverviewScreenModel& vm, QWidget* parent)
      : NoltSection(localizedQ("最近风险"), true, 10, true, parent), published_(risks.published) {
    const std::vector<SecurityFinding>& findings = risks.rows;
    for (std::size_t i = 0; i < findings.size(); ++i) {
      // The first row has no divider, which the code below must allow for by testing for null.
      QWidget* divider = i > 0 ? new NoltDivider(this) : nullptr;
      if (divider) body()->addWidget(divider);
      QWidget* row = riskRow(findings[i], vm);
      body()->addWidget(row);
      rows_.push_back({divider, row});
    }
    // Divider and link are made even when no link is needed, since the panel's height can later
    // decide either way.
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
    // Captures the model handle by value, so the handler does not depend on the reference passed
    // to the constructor.
    connect(link_, &QAbstractButton::clicked, this, [vm] {
      if (vm) vm.setSelectedSection(DashboardSection::findings);
    });
    body()->addWidget(link_);
    body()->addStretch(1);
    // The height is not known yet, so this starts with the fewest rows; the first resize adds
    // those that fit.
    show(recentRiskRowCount(published_, 0));
  }

  // Both hints use the fewest rows, not the rows now shown. Otherwise each row added in
  // resizeEvent would raise the size the panel asks for, and it could not shrink back when the
  // window does.
  QSize sizeHint() const override { return {NoltSection::sizeHint().width(), heightFor(fewest())}; }
  QSize minimumSizeHint() const override { return {NoltSection::minimumSizeHint().width(), heightFor(fewest())}; }
  std::size_t shownRows() const { return shown_; }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    // Starts from the guaranteed rows, even if they do not fit, and adds one at a time while the
    // next still does. The test includes the link's height, which drops out once the last
    // published finding is shown.
    std::size_t fitting = fewest();
    while (fitting < rows_.size() && heightFor(fitting + 1) <= height()) ++fitting;
    // The count is bounded once more, so however tall the panel is, it shows no more than the
    // shared maximum.
    show(recentRiskRowCount(published_, fitting));
    NoltSection::resizeEvent(event);
  }

 private:
  struct Row {
    // Null for the first row.
    QWidget* divider;
    QWidget* row;
  };

  QWidget* riskRow(const SecurityFinding& f, const OverviewScreenModel& vm) {
    const auto [button, row] = findingRowFrame(
        f, "overview.risk",
        [vm, id = f.id] {
          // The id is copied because `f` lives in a snapshot that a later refresh replaces, while
          // the click can come at any time.
          if (vm) vm.setPresentedFindingID(id);
        },
        this);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(1);
    texts->addWidget(new ToneLabel(localizedQ(f.title), NoltFont::bodyEmphasis, NoltPalette::textPrimary, button));
    // Findings without a subject show the application's name instead, so the second line has
    // something to say.
    auto* subject = new ToneLabel(toQString(f.subject.value_or(f.application.name)), NoltFont::caption,
                                  NoltPalette::textSecondary, button);
    // An ignored width hint lets the layout squeeze the label, so a long subject cannot widen the
    // panel.
    subject->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    texts->addWidget(subject);
    row->addLayout(texts, 1);
    row->addSpacing(8);
    row->addWidget(new NoltBadge(riskBadgeLook(f.severity), button), 0, Qt::AlignTop);
    row->addWidget(new NoltIconView(NoltIcon::chevron, 12, NoltPalette::textTertiary, button), 0, Qt::AlignTop);
    return button;
  }

  // Four rows, or all of them when fewer are published: 3 give 3, 40 give 4.
  std::size_t fewest() const { return recentRiskRowCount(published_, 0); }

  // The panel's height with the first k rows and, when it applies, the link.
  int heightFor(std::size_t k) const {
    // Adds up by hand what the section lays out: its margins, one spacing and a heading line, then
    // rows and dividers. It has to be kept in step with NoltSection's layout and its heading font,
    // or the wrong number of rows is taken to fit.
    const QMargins m = layout()->contentsMargins();
    int h = m.top() + m.bottom() + layout()->spacing() + textLineHeight(noltFont(NoltFont::bodyEmphasis));
    for (std::size_t i = 0; i < k && i < rows_.size(); ++i) {
      // Counts a divider as one pixel high, here and for the one above the link.
      if (rows_[i].divider) h += 1;
      h += rows_[i].row->sizeHint().height();
    }
    if (showsAllFindingsLink(k, published_)) h += 1 + link_->sizeHint().height();
    return h;
  }

  // Shows the first k rows with their dividers, and the link if findings are left over. The name
  // hides QWidget::show() in this class, so code that wants the widget itself shown calls it
  // through a QWidget pointer.
  void show(std::size_t k) {
    // Skips repeated counts, which are common while resizing. The extra flag is there because
    // shown_ starts at 0, and a first call with 0 must still set the visibilities.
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

  // Counts all findings, not just the rows made, and so decides whether the link is needed.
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

// Lays out the device's icon, name and system line on the left and the filter label on the right,
// parted by a stretch.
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
  // With neither platform nor version the line is hidden, and a hidden widget takes no room in a
  // Qt layout.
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

// The newest connections, `flows` first; a row whose lines fit the next
// flow shows it in place.
class LatestConnectionsPanel : public NoltSection {
 public:
  LatestConnectionsPanel(const FlowList& flows, QWidget* parent)
      : NoltSection(localizedQ("最新连接"), !flows.empty(), 10, true, parent) {
    // In this case rows_ stays empty, so the first flows to arrive fail the size test in showFlows
    // and the caller makes a new panel.
    if (flows.empty()) {
      body()->addWidget(new NoltEmptyState(NoltIcon::globe, localizedQ("暂无连接"),
                                           localizedQ("开始采集后，这里显示最新的网络连接。"), kPanelEmptyHeight,
                                           this));
    }
    for (std::size_t i = 0; i < flows.size(); ++i) {
      if (i > 0) body()->addWidget(new NoltDivider(this));
      // The panel owns the rows as their Qt parent; rows_ only refers to them.
      rows_.push_back(new FlowRow(flows[i], true, this));
      body()->addWidget(rows_.back());
    }
    body()->addStretch(1);
  }

  // Shows `flows` where `shown` was; false, changing nothing, when there are
  // more or fewer of them.
  bool showFlows(const FlowList& flows, const FlowList& shown) {
    // Both lists are indexed in step with rows_ below, so both sizes must match. Going from 4
    // flows to 5 therefore replaces the whole panel.
    if (flows.size() != rows_.size() || shown.size() != rows_.size()) return false;
    for (std::size_t i = 0; i < flows.size(); ++i) {
      // Tries the cheapest way first: an unchanged flow is skipped, then the row is asked to take
      // the new one. Only if it declines is a new row made.
      if (flows[i] == shown[i] || rows_[i]->showFlow(flows[i])) continue;
      auto* row = new FlowRow(flows[i], true, this);
      // replaceWidget returns the old layout item, which the caller must delete. The old widget is
      // not deleted with it and goes separately on the next line.
      delete body()->replaceWidget(rows_[i], row);
      delete rows_[i];
      rows_[i] = row;
      // The new row is shown explicitly, as a child added to a visible parent starts out hidden.
      row->show();
    }
    return true;
  }

 private:
  std::vector<FlowRow*> rows_;
};

// Makes either the list or, without findings, a section holding the empty state. Both are plain
// QWidgets to the caller, so either can replace the other.
QWidget* recentRisks(const OverviewContent::Risks& risks, const OverviewScreenModel& vm, QWidget* parent) {
  if (!risks.empty) return new RecentRisksPanel(risks, vm, parent);
  auto* box = new NoltSection(localizedQ("最近风险"), false, 10, true, parent);
  const OverviewEmptyState& empty = *risks.empty;
  auto* state = new NoltEmptyState(empty.icon, toQString(empty.title), toQString(empty.detail), kPanelEmptyHeight, box);
  state->setObjectName("overview.noRisks");
  box->body()->addWidget(state);
  box->body()->addStretch(1);
  return box;
}
}  // namespace

OverviewContent OverviewContent::of(const OverviewScreenModel& vm) {
  OverviewContent out;
  if (vm.monitoringStatus().kind() != MonitoringStatus::Kind::running) {
    out.column.setupStatus = vm.monitoringStatus();
    out.column.setupSteps = vm.collectionSetupSteps();
  }
  out.column.failure = vm.coreFailure();
  out.column.missingData = missingDataNotice(vm.coreCapabilities().missingItems());
  // Filled by position, so the order must follow the fields of LocalDataFacts.
  const LocalDataFacts facts{vm.storageLimitError().has_value(), vm.storageStatus(), vm.storageLimit(),
                             vm.ingestDiagnostics(), vm.droppedFlowEvents()};
  out.column.localData = localDataNotice(facts);
  out.column.device = vm.device();

  const auto count = [](std::uint64_t n) { return groupedCount(static_cast<std::int64_t>(n)); };
  // The order is fixed: rebuild pairs the cards with its icons and colours by index, and treats
  // the last one, index 4, as the rules card.
  out.cards = {{
      {localizedQ("网络连接"), count(connectionTotal(vm.flows().size(), vm.storageStatus())),
       localizedQ("最近 24 小时的连接记录")},
      {localizedQ("活跃应用"), groupedCount(vm.activeApplicationCount()), localizedQ("已识别来源应用")},
      {localizedQ("风险发现"), count(vm.findings().size()), localizedQ("规则引擎实时分析")},
      {localizedQ("高风险"), groupedCount(vm.highRiskFindingCount()), localizedQ("需要优先调查")},
      {localizedQ("检测规则"), toQString(ruleCountText(vm.rules())), toQString(ruleStatusText(vm.rules()))},
  }};

  const std::vector<SecurityFinding>& findings = vm.findings();
  if (findings.empty()) {
    // Setting this state is what makes recentRisks choose the empty panel; rows and count stay at
    // their defaults.
    out.risks.empty = noRisksState(vm.coreFailure(), vm.monitoringStatus());
  } else {
    // Only what a row shows: the evidence a finding gathers under traffic
    // does not remake the panel.
    const std::size_t made = std::min(findings.size(), kOverviewRiskRows);
    // Fields not copied below keep their default values, so they compare equal from one snapshot
    // to the next.
    out.risks.rows.resize(made);
    for (std::size_t i = 0; i < made; ++i) {
      SecurityFinding& row = out.risks.rows[i];
      row.id = findings[i].id;
      row.severity = findings[i].severity;
      row.title = findings[i].title;
      row.subject = findings[i].subject;
      row.application.name = findings[i].application.name;
    }
    // A sixteenth finding at the end leaves the rows equal but changes this count, so the panel is
    // remade and its link shows the new number.
    out.risks.published = findings.size();
  }
  const auto& flows = vm.flows().handles();
  // Signed because it is added to an iterator below; at most kOverviewFlowRows.
  const auto rows = static_cast<std::ptrdiff_t>(std::min(flows.size(), kOverviewFlowRows));
  out.flows.handles().assign(flows.begin(), flows.begin() + rows);
  return out;
}

// Sets up the scroll area that outlives every rebuild, subscribes to the model and draws once
// straight away, so the screen has content before any change arrives.
OverviewScreen::OverviewScreen(OverviewScreenModel viewModel, QWidget* parent)
    : QWidget(parent), viewModel_(viewModel) {
  setObjectName("screen.overview");
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  scroll_ = new QScrollArea(this);
  scroll_->setObjectName("overview.scroll");
  scroll_->setFrameShape(QFrame::NoFrame);
  // The body follows the viewport's width, which is why no horizontal scroll bar is needed.
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  outer->addWidget(scroll_);
  using Change = OverviewScreenModel::Change;
  // All these changes lead to the same request, since the snapshot comparison finds out by itself
  // which parts are affected.
  viewModel_.watch(
      {Change::flows, Change::findings, Change::applicationSummaries, Change::monitoringStatus, Change::coreFailure,
       Change::coreCapabilities, Change::rules, Change::storageStatus, Change::storageLimit, Change::storageLimitError,
       Change::ingestDiagnostics, Change::droppedFlowEvents, Change::setupPhase},
      this, [this] { refresh_.request(); });
  refreshNow();
}

// Defined here because OverviewContent is complete only in this file, and destroying what shown_
// owns needs the complete type.
OverviewScreen::~OverviewScreen() = default;

// Brings the screen in line with the model, choosing the smallest update that does it. Without a
// model the screen stays as it is.
void OverviewScreen::refreshNow() {
  refresh_.settle();
  if (!viewModel_) return;
  OverviewContent next = OverviewContent::of(viewModel_);
  // The first call has no snapshot to compare with and no widgets yet, so it always builds. Past
  // this point the cards and both panels are known to exist.
  if (!shown_ || next.column != shown_->column) {
    rebuild(std::move(next));
    return;
  }
  // Under traffic the figures and the newest rows change every second; the
  // rest of the column stays as it is.
  for (std::size_t i = 0; i < cards_.size(); ++i) {
    // Setting texts in place keeps the card widgets, including the rules card that sits inside its
    // button.
    const OverviewContent::Card& card = next.cards[i];
    if (card != shown_->cards[i]) cards_[i]->setTexts(card.title, card.value, card.detail);
  }
  QWidget* body = scroll_->widget();
  // The snapshot in shown_ still holds the old values here and is replaced only after both panels
  // have been compared with it.
  if (next.risks != shown_->risks) replacePanel(risks_, recentRisks(next.risks, viewModel_, body));
  // The cast holds because every value given to connections_ is a LatestConnectionsPanel.
  // showFlows returns false without touching anything when the number of flows differs, and then
  // the panel is replaced.
  if (next.flows != shown_->flows &&
      !static_cast<LatestConnectionsPanel*>(connections_)->showFlows(next.flows, shown_->flows))
    replacePanel(connections_, new LatestConnectionsPanel(next.flows, body));
  *shown_ = std::move(next);
}

// Puts `replacement` in the old panel's place in the activity row. The panel is passed by
// reference, so the member points at the new widget once the old one is deleted.
void OverviewScreen::replacePanel(QWidget*& panel, QWidget* replacement) {
  // Deletes just the layout item that replaceWidget hands back; the widget needs its own delete.
  delete activity_->replaceWidget(panel, replacement);
  delete panel;
  panel = replacement;
  // A child of a shown widget would otherwise show only on the next turn.
  replacement->show();
}

// Builds a complete new column beside the old one and swaps it in at the end. It takes the content
// by value, since it becomes the new snapshot.
void OverviewScreen::rebuild(OverviewContent content) {
  // A reference here, but the lambdas below that capture `vm` copy the model handle itself.
  const OverviewScreenModel& vm = viewModel_;
  // Read before the swap, because the old body takes its scroll range with it.
  const int scrolled = scroll_->verticalScrollBar()->value();
  auto* body = new QWidget(scroll_);
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(kOverviewMargin, kOverviewMargin, kOverviewMargin, kOverviewMargin);
  column->setSpacing(kOverviewSpacing);

  const OverviewContent::Column& parts = content.column;
  if (parts.setupStatus) column->addWidget(new CollectionSetupView(viewModel_, body));
  if (const auto& failure = parts.failure) {
    auto* stopped = new NoltLabel(toQString(fillPlaceholders(localizedText("采集已停止：%@"), {*failure})),
                                  NoltIcon::xCircle, 14, 6, NoltFont::body, NoltPalette::danger, body);
    // Lets the user select and copy the failure text.
    stopped->textLabel()->setTextInteractionFlags(Qt::TextSelectableByMouse);
    stopped->setObjectName("overview.collectionStopped");
    column->addWidget(cardBox(stopped, body));
  }

  auto* stats = new QVBoxLayout;
  stats->setSpacing(kGridSpacing);
  auto* grid = new QGridLayout;
  grid->setSpacing(kGridSpacing);
  // Matches the order of the snapshot's cards: index 3, for instance, is the high-risk card.
  const std::array<std::pair<NoltIcon, NoltSwatch>, 5> looks = {{
      {NoltIcon::globe, {0x007AFF, 0x0A84FF}},
      {NoltIcon::app, {0x5856D6, 0x5E5CE6}},
      {NoltIcon::shieldAlert, {0xFF9500, 0xFF9F0A}},
      {NoltIcon::shieldBolt, {0xFF3B30, 0xFF453A}},
      {NoltIcon::checklist, {0xAF52DE, 0xBF5AF2}},
  }};
  for (std::size_t i = 0; i < cards_.size(); ++i) {
    const OverviewContent::Card& card = content.cards[i];
    cards_[i] = new StatCard(card.title, card.value, card.detail, looks[i].first, looks[i].second, body);
  }
  // Places the first four by index: 0 to 2 fill the top row and 3 goes to row 1, column 0. The
  // rules button follows beside it at row 1, column 1.
  for (int i = 0; i < 4; ++i) grid->addWidget(cards_[static_cast<std::size_t>(i)], i / kGridColumns, i % kGridColumns);
  auto* rulesButton = new RowButton(body);
  rulesButton->setObjectName("overview.rules");
  rulesButton->setToolTip(localizedQ("查看检测规则"));
  auto* rulesLayout = new QVBoxLayout(rulesButton);
  rulesLayout->setContentsMargins(0, 0, 0, 0);
  // The card moves into the button but stays in cards_, so refreshNow goes on updating its texts.
  cards_[4]->setParent(rulesButton);
  // Without this the card would receive the mouse events itself, and clicks on it might not reach
  // the button around it.
  cards_[4]->setAttribute(Qt::WA_TransparentForMouseEvents);
  rulesLayout->addWidget(cards_[4]);
  connect(rulesButton, &QAbstractButton::clicked, this, [vm] {
    if (vm) vm.setSelectedSection(DashboardSection::rules);
  });
  grid->addWidget(rulesButton, 1, 1);
  // Equal stretch keeps the three columns equally wide, even though the second row fills just two.
  for (int c = 0; c < kGridColumns; ++c) grid->setColumnStretch(c, 1);
  stats->addLayout(grid);
  if (const auto& missing = parts.missingData) {
    auto* notice = new NoltLabel(toQString(*missing), NoltIcon::minusCircle, 12, 6, NoltFont::caption,
                                 NoltPalette::textSecondary, body);
    notice->setObjectName("overview.missingData");
    stats->addWidget(notice);
  }
  column->addLayout(stats);
  column->addWidget(deviceSection(parts.device, body));

  if (const auto& notice = parts.localData) {
    auto* button = new RowButton(body);
    button->setObjectName("overview.localData");
    button->setToolTip(localizedQ("在设置中查看本地数据与诊断"));
    auto* row = new QHBoxLayout(button);
    row->setContentsMargins(0, 0, 0, 0);
    // The notice takes the spare width, which leaves the link text at its own size on the right.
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
  risks_ = recentRisks(content.risks, vm, body);
  connections_ = new LatestConnectionsPanel(content.flows, body);
  // Both panels get the same stretch and so share the width evenly.
  activity->addWidget(risks_, 1);
  activity->addWidget(connections_, 1);
  // Kept for replacePanel, which swaps panels within this layout.
  activity_ = activity;
  column->addLayout(activity);
  column->addStretch(1);

  // takeWidget hands the old body over to the caller, so it is deleted here together with its
  // child widgets. By now every member pointer refers to the new body.
  delete scroll_->takeWidget();
  scroll_->setWidget(body);
  // Puts the reader back where they were, as far as the bar's range allows.
  scroll_->verticalScrollBar()->setValue(scrolled);
  // Moving the content has to come last: `parts` and the card references above point into it.
  shown_ = std::make_unique<OverviewContent>(std::move(content));
}

}  // namespace nolt_app::ui
