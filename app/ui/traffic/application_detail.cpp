/*
 * Builds the scrolling detail column for one application from a snapshot of model data. inputsFor
 * gathers the snapshot, the constructor moves it into inputs_, and free functions each turn a
 * slice of it into widgets. Grouping, wording and choices come from the derivation helpers, so the
 * builders here mainly lay things out. Changes travel back through click handlers, which hold
 * copies of the model object and of the values they need, because they run long after the builder
 * has returned. Dialogs hang on a separate parent, so replacing the column leaves an open one
 * alone.
 */
#include "app/ui/traffic/application_detail.h"

#include <QAbstractButton>
#include <QDialog>
#include <QGridLayout>
#include <QHelpEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/model/text_table.h"
#include "app/model/ui_language.h"
#include "app/ui/design/components.h"
#include "app/ui/design/controls.h"
#include "app/ui/design/formatting.h"
#include "app/ui/design/icon_shape.h"
#include "app/ui/design/program_icon.h"
#include "app/ui/risk/block_sheet.h"
#include "app/ui/risk/risk_derivations.h"
#include "app/ui/risk/risk_widgets.h"
#include "app/ui/risk/trust_button.h"
#include "app/ui/traffic/activity.h"
#include "app/ui/traffic/application_detail_derivations.h"
#include "app/ui/traffic/finding_row.h"
#include "app/ui/traffic/traffic_derivations.h"

namespace nolt_app::ui {

namespace {
constexpr int kDetailPadding = 20;
constexpr int kDetailSpacing = 18;
constexpr int kSectionSpacing = 10;
constexpr int kHeaderIconSize = 44;
constexpr int kIdentityKeyWidth = 96;
// Used by both the painting and the tooltip's hit test; with different gaps the tooltip would name
// a neighbouring bar.
constexpr int kBarGap = 4;
constexpr int kMetricDot = 7;
// The times and rate labels get fixed widths so that their right-aligned texts line up from one
// destination row to the next.
constexpr int kTimesWidth = 55;
constexpr int kRateWidth = 100;

// title is a text-table key and is localized here, so callers pass the untranslated literal.
NoltSection* section(const char* title, bool isList, QWidget* parent) {
  return new NoltSection(localizedQ(title), isList, kSectionSpacing, false, parent);
}

ToneLabel* wrapped(const QString& text, NoltFont font, const ColorToken& tone, QWidget* parent) {
  auto* label = new ToneLabel(text, font, tone, parent);
  label->setWordWrap(true);
  return label;
}

QString bundleText(const ApplicationIdentity& app) { return toQString(applicationNameText(app)); }

// The per-minute bars of the last 30 minutes and their four times.
class ActivityBars : public QWidget {
 public:
  ActivityBars(std::vector<ApplicationActivityBucket> buckets, QWidget* parent)
      : QWidget(parent), buckets_(std::move(buckets)) {
    // Room for the bars, a gap of 8 pixels and one line of footnote text. paintEvent places the
    // times at the same offset, so the two sums have to change together.
    setFixedHeight(static_cast<int>(kActivityChartHeight) + 8 + QFontMetrics(noltFont(NoltFont::footnote)).height());
    // The bars are just painted, so the total goes into the accessible name for screen readers.
    int total = 0;
    for (const auto& b : buckets_) total += b.eventCount;
    setAccessibleName(toQString(fillPlaceholders(localizedText("最近 30 分钟共 %@ 个连接"), {total})));
    setMouseTracking(true);
  }

 protected:
  bool event(QEvent* e) override {
    // The text is set right before the base class handles the same event, which then shows the
    // tooltip for the bar under the pointer instead of one fixed text.
    if (e->type() == QEvent::ToolTip) {
      const auto* help = static_cast<QHelpEvent*>(e);
      const int i = bucketAt(help->pos().x());
      if (i >= 0) {
        const auto& b = buckets_[static_cast<std::size_t>(i)];
        setToolTip(toQString(
            fillPlaceholders(localizedText("%@：%@ 个连接"),
                             {formattedDate(b.minute, DateStyle::omitted, TimeStyle::standard), b.eventCount})));
      }
    }
    return QWidget::event(e);
  }

  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const int n = static_cast<int>(buckets_.size());
    // barWidthFor divides by the number of bars, so an empty list has to leave here; the times are
    // skipped with it.
    if (n == 0) return;
    const double barWidth = barWidthFor(n);
    const int peak = peakCount(buckets_);
    for (int i = 0; i < n; ++i) {
      const auto& b = buckets_[static_cast<std::size_t>(i)];
      const double h = barHeight(b.eventCount, peak);
      // Bars stand on the line y = kActivityChartHeight and grow upwards, hence a top edge at the
      // chart height less h.
      const QRectF bar(i * (barWidth + kBarGap), kActivityChartHeight - h, barWidth, h);
      QPainterPath path;
      // The rounded rectangle and the square one overlap. Winding fill makes them one solid shape;
      // the default odd-even rule would leave the overlap empty.
      path.setFillRule(Qt::WindingFill);
      path.addRoundedRect(bar, 2, 2);
      // Covers all but the top 2 pixels, so the bottom corners come out square and the top ones
      // round. A low bar uses half its height instead: with h = 3 the square part starts 1.5 down
      // and stays inside the bar.
      path.addRect(bar.adjusted(0, std::min(2.0, h / 2), 0, 0));
      // Minutes without a connection take the separator colour, which sets them apart from a low
      // but real count.
      painter.fillPath(path.simplified(), tokenColor(b.eventCount > 0 ? NoltPalette::accent : NoltPalette::separator));
    }
    painter.setFont(noltFont(NoltFont::footnote));
    painter.setPen(tokenColor(NoltPalette::textTertiary));
    const auto dates = axisDates(buckets_);
    const int labelTop = static_cast<int>(kActivityChartHeight) + 8;
    for (std::size_t k = 0; k < dates.size(); ++k) {
      const QString text = toQString(formattedDate(dates[k], DateStyle::omitted, TimeStyle::shortened));
      // The outer labels are pinned to the widget's edges, because centring them on x would cut
      // off half of their cell. Those between are centred on evenly spaced points: with four times
      // and a width of 360, the second has x = 120 and a cell from 70 to 170.
      const bool first = k == 0, last = k + 1 == dates.size();
      const int x = static_cast<int>(width() * static_cast<double>(k) / static_cast<double>(dates.size() - 1));
      const QRect cell = first ? QRect(0, labelTop, 100, 20)
                               : (last ? QRect(width() - 100, labelTop, 100, 20) : QRect(x - 50, labelTop, 100, 20));
      const int flags = first ? Qt::AlignLeft : (last ? Qt::AlignRight : Qt::AlignHCenter);
      painter.drawText(cell, flags | Qt::AlignTop, text);
    }
  }

 private:
  // Solves n bars plus n - 1 gaps = width. For a width of 356 and 30 bars that is (356 - 116) / 30
  // = 8. n must not be 0.
  double barWidthFor(int n) const { return (width() - static_cast<double>(kBarGap) * (n - 1)) / n; }
  // Index of the bar under x, or -1 when there is none. A bar and the gap to its right form one
  // step, so a position in a gap belongs to the bar on its left: with 8 pixel bars and the 4 pixel
  // gap, x = 21 gives 21 / 12, which truncates to bar 1.
  int bucketAt(int x) const {
    const int n = static_cast<int>(buckets_.size());
    if (n == 0) return -1;
    const int i = static_cast<int>(x / (barWidthFor(n) + kBarGap));
    return i >= 0 && i < n ? i : -1;
  }
  // Set once in the constructor; new figures arrive with a new widget.
  std::vector<ApplicationActivityBucket> buckets_;
};

// The metric tile's dot in its swatch's colour.
class MetricDot : public QWidget {
 public:
  MetricDot(NoltSwatch swatch, QWidget* parent) : QWidget(parent), swatch_(swatch) {
    setFixedSize(kMetricDot, kMetricDot);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    // The colour is looked up at each paint rather than stored, so a repaint after an appearance
    // change picks up the new one.
    painter.setBrush(swatch_.color(currentAppearance()));
    painter.drawEllipse(rect());
  }

 private:
  NoltSwatch swatch_;
};

// A dot, a label and a count.
QWidget* activityMetric(const QString& label, int value, const NoltSwatch& swatch, QWidget* parent) {
  auto* tile = new QWidget(parent);
  auto* row = new QHBoxLayout(tile);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(6);
  row->addWidget(new MetricDot(swatch, tile));
  row->addWidget(new ToneLabel(label, NoltFont::caption, NoltPalette::textSecondary, tile));
  row->addWidget(new ToneLabel(QString::number(value), NoltFont::captionEmphasis, NoltPalette::textPrimary, tile));
  return tile;
}

// Icon on the left, names and standing on the right. The name column has the stretch of 1 and
// takes the spare width, so the icon keeps its size.
QWidget* header(const ApplicationSummary& s, QWidget* parent) {
  auto* row = new QWidget(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(16);
  // A null icon means there is none to show for this path, and the generic symbol below takes its
  // place, tinted by risk level and acknowledged count.
  if (const QIcon own = programIcon(s.application.executablePath); !own.isNull()) {
    auto* icon = new QLabel(row);
    icon->setObjectName("applicationDetail.programIcon");
    // Passing the device pixel ratio asks for enough pixels on a scaled display; the label keeps
    // its 44 logical pixels either way.
    icon->setPixmap(own.pixmap(QSize(kHeaderIconSize, kHeaderIconSize), row->devicePixelRatioF()));
    icon->setFixedSize(kHeaderIconSize, kHeaderIconSize);
    layout->addWidget(icon, 0, Qt::AlignTop);
  } else {
    layout->addWidget(
        new NoltIconView(NoltIcon::app, kHeaderIconSize, standingColor(s.riskLevel, s.acknowledgedFindingCount), row),
        0, Qt::AlignTop);
  }
  // Created without a parent: addLayout below hands it to the row's layout, which then owns it.
  auto* names = new QVBoxLayout;
  names->setSpacing(2);
  auto* name = new ToneLabel(toQString(s.application.name), systemFont(26, QFont::Bold), NoltPalette::textPrimary, row);
  name->setObjectName("applicationDetail.name");
  name->setTextInteractionFlags(Qt::TextSelectableByMouse);
  names->addWidget(name);
  auto* bundle =
      new ToneLabel(bundleText(s.application), systemFont(12, QFont::Normal, true), NoltPalette::textSecondary, row);
  bundle->setTextInteractionFlags(Qt::TextSelectableByMouse);
  names->addWidget(bundle);
  auto* standing = new QHBoxLayout;
  standing->setContentsMargins(0, 4, 0, 0);
  standing->setSpacing(8);
  standing->addWidget(
      new NoltBadge(applicationRiskBadgeLook(standingOf(s.riskLevel, s.acknowledgedFindingCount)), row));
  auto* signing = new ToneLabel(localizedQ(signingText(s.application.signingStatus)), NoltFont::caption,
                                NoltPalette::textSecondary, row);
  signing->setObjectName("applicationDetail.signing");
  standing->addWidget(signing);
  standing->addStretch(1);
  names->addLayout(standing);
  layout->addLayout(names, 1);
  return row;
}

// Returns a bare layout whose cards are created with parent, so it has to be added to a layout of
// that same widget.
QLayout* figures(const ApplicationSummary& s, QWidget* parent) {
  // Three counts above the two byte totals: five cards in one row leave an
  // English title or "900 bytes" no room at the window's usual width.
  auto* grid = new QGridLayout;
  // Six columns let both rows fill the same width: three cards of two columns each over two cards
  // of three.
  grid->setSpacing(12);
  grid->addWidget(new StatCard(localizedQ("活动连接"), groupedCount(s.activeConnectionCount),
                               localizedQ("当前连接状态"), NoltIcon::link, NoltPalette::success.swatch, parent),
                  0, 0, 1, 2);
  grid->addWidget(new StatCard(localizedQ("已观察"), groupedCount(s.connectionCount), localizedQ("最近 24 小时"),
                               NoltIcon::globe, NoltPalette::accent.swatch, parent),
                  0, 2, 1, 2);
  grid->addWidget(new StatCard(localizedQ("目标"), groupedCount(s.uniqueDestinationCount), localizedQ("唯一目的地"),
                               NoltIcon::scope, NoltSwatches::indigo, parent),
                  0, 4, 1, 2);
  grid->addWidget(new StatCard(localizedQ("上传"), byteCountText(s.totalBytesSent), localizedQ("系统统计"),
                               NoltIcon::up, NoltPalette::warning.swatch, parent),
                  1, 0, 1, 3);
  grid->addWidget(new StatCard(localizedQ("下载"), byteCountText(s.totalBytesReceived), localizedQ("系统统计"),
                               NoltIcon::down, NoltPalette::info.swatch, parent),
                  1, 3, 1, 3);
  // Without equal stretch the columns would follow the cards' contents, and the thirds and halves
  // would come out uneven.
  for (int c = 0; c < 6; ++c) grid->setColumnStretch(c, 1);
  return grid;
}

QWidget* activity(const std::vector<NetworkFlow>& flows, QWidget* parent) {
  auto* box = section("最近 30 分钟网络活动", false, parent);
  // Read once and passed to both derivations, so the tiles and the bars are based on the same
  // moment even if the clock ticks between them.
  const Timestamp now = uiNow();
  // Each recent flow is counted once by protocol and once by direction, so TCP + UDP equals
  // outbound + inbound. The four tiles are two views of one total, not four parts of it.
  const ActivityCounts counts = activityCounts(flows, now);
  auto* metrics = new QHBoxLayout;
  metrics->setSpacing(16);
  metrics->addWidget(activityMetric("TCP", counts.tcp, NoltPalette::accent.swatch, box));
  metrics->addWidget(activityMetric("UDP", counts.udp, NoltPalette::info.swatch, box));
  metrics->addWidget(activityMetric(localizedQ("出站"), counts.outbound, NoltPalette::warning.swatch, box));
  metrics->addWidget(activityMetric(localizedQ("入站"), counts.inbound, NoltPalette::success.swatch, box));
  metrics->addStretch(1);
  box->body()->addLayout(metrics);
  box->body()->addWidget(new ActivityBars(activityBuckets(flows, now), box));
  return box;
}

// Mixes two sources: process IDs and paths are collected from the flows and can list several,
// while version, team and last activity come from the summary. Without flows the first two read as
// unknown.
QWidget* identity(const ApplicationSummary& s, const std::vector<NetworkFlow>& flows, QWidget* parent) {
  auto* box = section("应用身份", false, parent);
  const auto paths = executablePaths(flows);
  QStringList pathLines;
  for (const auto& p : paths) pathLines << toQString(p);
  const ApplicationIdentity& app = s.application;
  box->body()->addWidget(new NoltKeyValueGrid(
      {
          {localizedQ("进程 ID"), toQString(processIDsText(flows)), true},
          {localizedQ("版本"), app.version ? toQString(*app.version) : localizedQ("未知"), false},
          {localizedQ("软件源"), toQString(teamIdentifierText(app)), false},
          {localizedQ("可执行路径"), paths.empty() ? localizedQ("未知") : pathLines.join('\n'), true},
          {localizedQ("最后活动"), toQString(formattedDate(s.lastSeenAt, DateStyle::numeric, TimeStyle::shortened)),
           false},
      },
      kIdentityKeyWidth, NoltFont::body, box));
  return box;
}

// The frame supplies the clickable button and its inner row layout; this function adds the texts.
// The handler keeps a copy of the finding's ID instead of a reference to f, and a click just tells
// the model which finding to present.
QWidget* findingRow(const SecurityFinding& f, const ApplicationsScreenModel& vm, QWidget* parent) {
  const auto [button, row] = findingRowFrame(
      f, "applicationDetail.finding",
      [vm, id = f.id] {
        if (vm) vm.setPresentedFindingID(id);
      },
      parent);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  texts->addWidget(wrapped(localizedQ(f.title), NoltFont::bodyEmphasis, NoltPalette::textPrimary, button));
  texts->addWidget(wrapped(localizedQ(f.summary), NoltFont::caption, NoltPalette::textSecondary, button));
  row->addLayout(texts, 1);
  row->addSpacing(8);
  row->addWidget(
      new ToneLabel(toQString(f.ruleID), systemFont(11, QFont::Normal, true), NoltPalette::textTertiary, button), 0,
      Qt::AlignTop);
  return button;
}

QWidget* riskReasons(const ApplicationSummary& s, const std::vector<SecurityFinding>& findings,
                     const ApplicationsScreenModel& vm, QWidget* parent) {
  // isList is set when finding rows follow and cleared for the single line shown without them.
  auto* box = section("风险原因", !findings.empty(), parent);
  if (findings.empty()) {
    // The text depends on the acknowledged count: 0 says that nothing clearly unusual was found, 1
    // or more that the user has approved all the findings.
    box->body()->addWidget(new NoltLabel(toQString(noFindingsText(s.acknowledgedFindingCount)), NoltIcon::shieldCheck,
                                         16, 6, NoltFont::body, NoltPalette::success, box));
    return box;
  }
  for (std::size_t i = 0; i < findings.size(); ++i) {
    // Dividers go between rows, so the first row gets none. The other lists in the column follow
    // the same pattern.
    if (i > 0) box->body()->addWidget(new NoltDivider(box));
    box->body()->addWidget(findingRow(findings[i], vm, box));
  }
  return box;
}

// group must hold at least one flow, because latestFlow reads the front of its list;
// destinationActivities creates no group without one.
QWidget* destinationRow(const DestinationActivity& group, QWidget* parent) {
  auto* line = new QWidget(parent);
  auto* row = new QHBoxLayout(line);
  row->setContentsMargins(0, 8, 0, 8);
  row->setSpacing(14);
  const Destination& d = group.destination;
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  // The domain is the headline when it is known. Otherwise the IP address moves up, and the line
  // below repeats it.
  texts->addWidget(
      new ToneLabel(toQString(d.domain.value_or(d.ipAddress)), NoltFont::bodyEmphasis, NoltPalette::textPrimary, line));
  texts->addWidget(
      new ToneLabel(toQString(d.ipAddress), systemFont(11, QFont::Normal, true), NoltPalette::textSecondary, line));
  if (const auto location = d.locationSummary())
    texts->addWidget(new ToneLabel(toQString(*location), NoltFont::footnote, NoltPalette::textSecondary, line));
  texts->addWidget(new DestinationContextLabel(group.latestFlow(), false, line));
  row->addLayout(texts, 1);
  row->addWidget(new ToneLabel(toQString(fillPlaceholders(localizedText("端口 %@"), {d.port})), NoltFont::caption,
                               NoltPalette::textPrimary, line));
  auto* times = new ToneLabel(toQString(fillPlaceholders(localizedText("%@ 次"), {group.flows.size()})),
                              NoltFont::caption, NoltPalette::textPrimary, line);
  times->setFixedWidth(kTimesWidth);
  times->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  row->addWidget(times);
  auto* rate = new ToneLabel(toQString(connectionsPerMinuteText(group.connectionsPerMinute())), NoltFont::caption,
                             NoltPalette::textSecondary, line);
  rate->setFixedWidth(kRateWidth);
  rate->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  row->addWidget(rate);
  return line;
}

QWidget* destinations(const std::vector<NetworkFlow>& flows, QWidget* parent) {
  // The groups hold pointers into flows. They stay local to this function, so they are gone before
  // the caller's vector can change.
  const auto groups = destinationActivities(flows);
  auto* box = section("目标与连接频率", !groups.empty(), parent);
  if (groups.empty())
    box->body()->addWidget(
        wrapped(localizedQ("最近 24 小时没有这个应用的连接。"), NoltFont::body, NoltPalette::textSecondary, box));
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (i > 0) box->body()->addWidget(new NoltDivider(box));
    box->body()->addWidget(destinationRow(groups[i], box));
  }
  return box;
}

NoltIcon fileOperationIcon(FileOperation operation) {
  switch (operation) {
    case FileOperation::openedForRead: return NoltIcon::fileSearch;
    case FileOperation::renamed: return NoltIcon::link;
    case FileOperation::executed: return NoltIcon::app;
    // Operations without a symbol of their own share the checklist.
    default: return NoltIcon::checklist;
  }
}

QWidget* fileRow(const FileActivity& a, bool linked, QWidget* parent) {
  auto* line = new QWidget(parent);
  auto* row = new QHBoxLayout(line);
  row->setContentsMargins(0, 7, 0, 7);
  row->setSpacing(10);
  row->addWidget(new NoltIconView(fileOperationIcon(a.operation), 14, NoltPalette::info, line), 0, Qt::AlignVCenter);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  auto* path = new ToneLabel(toQString(a.path), systemFont(12, QFont::Normal, true), NoltPalette::textPrimary, line);
  // Ignored drops the text width from the layout's sums, so a long path cannot push the row wider
  // than the view, which shows no horizontal scroll bar. The tooltip holds the full path when the
  // label shows just part of it.
  path->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  path->setToolTip(toQString(a.path));
  texts->addWidget(path);
  texts->addWidget(new ToneLabel(localizedQ(title(a.operation)) + toQString(kSummarySeparator) +
                                     toQString(formattedDate(a.timestamp, DateStyle::omitted, TimeStyle::standard)),
                                 NoltFont::footnote, NoltPalette::textSecondary, line));
  row->addLayout(texts, 1);
  // linked reports a match between this event and a recorded correlation, not proof that the file
  // was sent; the tooltip tells the user so.
  if (linked) {
    auto* badge =
        new NoltLabel(localizedQ("网络关联"), NoltIcon::link, 12, 6, NoltFont::caption, NoltPalette::warning, line);
    badge->setObjectName("applicationDetail.networkLink");
    badge->setToolTip(localizedQ("同一进程实例和时间窗口匹配；不代表已确认该文件被发送。"));
    row->addWidget(badge);
  }
  return line;
}

QWidget* fileActivitySection(const std::vector<FileActivity>& activities,
                             const std::vector<FileNetworkCorrelation>& correlations, QWidget* parent) {
  auto* box = section("相关文件活动", true, parent);
  // Takes the first entries in the order given, so the caller's order decides which events are
  // dropped once the limit is exceeded.
  const std::size_t shown = std::min(activities.size(), kDetailFileActivityLimit);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) box->body()->addWidget(new NoltDivider(box));
    box->body()->addWidget(fileRow(activities[i], isLinkedToNetwork(activities[i], correlations), box));
  }
  return box;
}
}  // namespace

// ---- The decisions box ----

namespace {
// Bundles what both halves of the decisions box read. It lives no longer than the building of the
// box, so the click handlers copy out single fields instead of capturing the struct, whose in
// member is a reference.
struct BoxContext {
  ApplicationsScreenModel vm;
  const ApplicationDetailView::Inputs& in;
  std::vector<std::string> paths;
  // Turns null when the widget is destroyed, which lets a later click notice that there is nothing
  // left to open a dialog over.
  QPointer<QWidget> dialogParent;
};

// Shows one of three states: no known executable, which ends with an explanation; a rule already
// set, with its scope, its attempts and an unblock button; or a button that opens the block sheet.
// The enforcement row closes the last two.
void addBlockPart(const BoxContext& c, NoltSection* box) {
  const ApplicationIdentity& app = c.in.summary.application;
  // One path is chosen here and then used for the blocked check, the scope lookup, the attempts
  // text and the buttons, so that they all speak of the same program.
  const auto path = blockablePath(app, c.paths, c.in.findings);
  if (!path) {
    box->body()->addWidget(wrapped(localizedQ("没有识别到这个应用的可执行文件，因此不能阻断。"), NoltFont::body,
                                   NoltPalette::textSecondary, box));
    return;
  }
  const bool blocked = c.vm && c.vm.decisions().isBlocked(*path);
  if (blocked) {
    auto* row = new QHBoxLayout;
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(new NoltLabel(localizedQ("已设置阻断规则"), NoltIcon::no, 14, 6, NoltFont::bodyEmphasis,
                                   NoltPalette::danger, box));
    // Whether a rule exists was asked of the model, but its scope comes from the inputs. If these
    // hold no entry for the path, an empty scope goes to blockScopeSummary; the line is left out
    // whenever that returns no text.
    const auto program = std::find_if(c.in.blockedPrograms.begin(), c.in.blockedPrograms.end(),
                                      [&](const BlockedProgram& b) { return b.executablePath == *path; });
    const std::optional<BlockScope> none;
    if (const auto scope =
            risk::blockScopeSummary(program == c.in.blockedPrograms.end() ? none : program->scope, uiNow()))
      texts->addWidget(wrapped(toQString(*scope), NoltFont::caption, NoltPalette::textPrimary, box));
    texts->addWidget(wrapped(toQString(risk::blockedAttemptsText(c.in.blockedFlowReport, *path)), NoltFont::caption,
                             NoltPalette::textSecondary, box));
    row->addLayout(texts, 1);
    auto* unblock = new NoltButton(localizedQ("解除阻断"), ButtonKind::secondary, box);
    unblock->setObjectName("decisions.unblock");
    // Acts at once, without a confirmation. The handler owns copies of the model and the path, and
    // box as the context ends the connection when the section is destroyed.
    QObject::connect(unblock, &QAbstractButton::clicked, box, [vm = c.vm.decisions(), p = *path] {
      if (vm) vm.updateBlock(p, false, std::nullopt, std::nullopt, false);
    });
    row->addWidget(unblock, 0, Qt::AlignTop);
    box->body()->addLayout(row);
  } else {
    auto* block = new NoltButton(localizedQ("阻断该程序联网"), ButtonKind::block, box);
    block->setObjectName("decisions.block");
    QObject::connect(block, &QAbstractButton::clicked, box,
                     [vm = c.vm.decisions(), parent = c.dialogParent, p = *path] {
                       // Checked at the click, not when the button is built, since the dialog
                       // parent may have been destroyed in between.
                       if (!vm || !parent) return;
                       // The sheet belongs to the dialog parent, not to this section, so a rebuild
                       // of the detail leaves it open. open() returns at once, so the sheet lives
                       // on the heap and deletes itself on closing.
                       auto* sheet = new risk::BlockProgramSheet(vm, p, std::nullopt, parent);
                       sheet->setAttribute(Qt::WA_DeleteOnClose);
                       sheet->open();
                     });
    box->body()->addWidget(block, 0, Qt::AlignLeft);
  }
  box->body()->addWidget(risk::enforcementStatusRow(c.in.enforcement, blocked, box));
}

// Asks before approving. approvable supplies the titles for the message; the accept handler needs
// just the model and the application, since approveAllFindings works out its own list.
void confirmApproval(const ApplicationsScreenModel& vm, QWidget* parent, const ApplicationIdentity& app,
                     const std::vector<SecurityFinding>& approvable) {
  auto* box = new QMessageBox(QMessageBox::NoIcon, localizedQ("认可这个程序的这些行为？"),
                              toQString(approvalMessage(app.name, approvable)), QMessageBox::NoButton, parent);
  box->setObjectName("decisions.approvalConfirmation");
  box->setAttribute(Qt::WA_DeleteOnClose);
  QPushButton* approve = box->addButton(localizedQ("认可"), QMessageBox::AcceptRole);
  approve->setObjectName("decisions.confirmApprove");
  box->addButton(localizedQ("取消"), QMessageBox::RejectRole);
  // Tied to the accept button rather than to the closing of the box, so cancelling changes
  // nothing.
  QObject::connect(approve, &QAbstractButton::clicked, box, [vm, app] {
    if (vm) approveAllFindings(vm, app);
  });
  box->open();
}

// Compares the findings with the approvals already given and lets approvalPart decide what to
// offer. With nothing to approve, one line of text explains why and no buttons are made.
void addApprovalPart(const BoxContext& c, NoltSection* box) {
  const auto approvable = approvableFindings(c.in.findings, c.in.trustedBehaviors);
  const ApprovalPart part = approvalPart(c.in.findings, approvable, c.in.trustedBehaviors);
  if (!part.offersApproval) {
    box->body()->addWidget(wrapped(toQString(part.text), NoltFont::body, NoltPalette::textSecondary, box));
    return;
  }
  auto* approve = new NoltButton(localizedQ("我认可此行为"), ButtonKind::trust, box);
  approve->setObjectName("decisions.approve");
  // Everything the dialog needs is copied in, since c is gone once the box is built, while the
  // click may come much later.
  QObject::connect(approve, &QAbstractButton::clicked, box,
                   [vm = c.vm, parent = c.dialogParent, app = c.in.summary.application, approvable] {
                     if (vm && parent) confirmApproval(vm, parent, app, approvable);
                   });
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(10);
  buttons->addWidget(approve);
  // Trusting a whole program needs one definite subject. With several, this button is left out and
  // the note below sends the user to the risk details to pick one.
  if (part.singleSubject && c.vm)
    buttons->addWidget(new risk::TrustAppButton(c.vm.decisions(), *part.singleSubject, box));
  buttons->addStretch(1);
  box->body()->addLayout(buttons);
  if (part.multipleSubjects)
    box->body()->addWidget(wrapped(localizedQ("涉及多个可执行文件，请在风险详情中选择要信任的程序。"),
                                   NoltFont::caption, NoltPalette::textPrimary, box));
  // The flag is set as soon as one approvable finding has a signer that does not count as signed.
  if (part.pathOnlyWarning) box->body()->addWidget(new PathOnlyTrustWarning(box));
}

QWidget* trustedRow(const TrustedBehavior& b, const DecisionsScreenModel& vm, QWidget* parent) {
  auto* line = new QWidget(parent);
  auto* row = new QHBoxLayout(line);
  row->setContentsMargins(0, 4, 0, 4);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  // An approval of a binary is named after its file; an approval of a single rule after the rule's
  // title, or its ID when the title is empty.
  const QString title = b.isBinaryApproval() ? toQString(risk::fileNameOrPath(b.subject.executablePath))
                                             : localizedQ(b.ruleTitle.empty() ? b.ruleID : b.ruleTitle);
  texts->addWidget(wrapped(title, NoltFont::bodyEmphasis, NoltPalette::textPrimary, line));
  texts->addWidget(
      wrapped(toQString(risk::trustedBehaviourDetail(b)), NoltFont::caption, NoltPalette::textSecondary, line));
  if (const auto digest = risk::trustedDigestLine(b))
    texts->addWidget(wrapped(toQString(*digest), NoltFont::footnote, NoltPalette::textTertiary, line));
  row->addLayout(texts, 1);
  auto* revoke = new NoltButton(toQString(risk::revokeButtonTitle(b)), ButtonKind::secondaryDestructive, line);
  revoke->setObjectName("decisions.revoke");
  // b is captured by value, because the caller iterates over a temporary list that ends with its
  // loop. The two kinds of approval are withdrawn by different calls: a binary trust with an empty
  // second argument, a rule trust with false.
  QObject::connect(revoke, &QAbstractButton::clicked, line, [vm, b] {
    if (!vm) return;
    if (risk::revokeChoice(b) == risk::RevokeChoice::binaryTrust) vm.updateBinaryTrust(b.subject, std::nullopt);
    else vm.updateTrust(b.ruleID, b.subject, false);
  });
  row->addWidget(revoke, 0, Qt::AlignTop);
  return line;
}

// The order carries meaning: each error note directly follows the part whose update it reports, so
// the user finds it next to the buttons concerned.
QWidget* decisionsBox(const BoxContext& c, QWidget* parent) {
  auto* box = new NoltSection(localizedQ("处置"), false, kSectionSpacing, false, parent);
  box->setObjectName("applicationDetail.decisions");
  addBlockPart(c, box);
  if (c.in.blockUpdateError) box->body()->addWidget(new ErrorNote(toQString(*c.in.blockUpdateError), box));
  box->body()->addWidget(new NoltDivider(box));
  addApprovalPart(c, box);
  if (c.in.trustUpdateError) box->body()->addWidget(new ErrorNote(toQString(*c.in.trustUpdateError), box));
  // These rows have to stay below the approval part, whose text for approved findings tells the
  // user to revoke them further down.
  for (const TrustedBehavior& b : relatedTrustedBehaviors(c.in.trustedBehaviors, c.in.summary.application, c.paths))
    box->body()->addWidget(trustedRow(b, c.vm.decisions(), box));
  box->body()->addWidget(wrapped(localizedQ("这里的阻断和认可都会列在“我的决定”中，可随时撤销。"), NoltFont::caption,
                                 NoltPalette::textSecondary, box));
  return box;
}
}  // namespace

// Reads the whole snapshot in one go. The braced values fill Inputs by position, so a new field
// has to take the same place in both lists; neighbours of one type, such as the two update errors,
// would otherwise swap without a compile error.
ApplicationDetailView::Inputs ApplicationDetailView::inputsFor(const ApplicationsScreenModel& vm,
                                                               const ApplicationSummary& summary) {
  const ApplicationIdentity& app = summary.application;
  const DecisionsScreenModel decisions = vm.decisions();
  return {summary,
          vm.flows(app),
          vm.findings(app),
          vm.fileActivities(app),
          vm.fileNetworkCorrelations(app),
          decisions.trustedBehaviors(),
          decisions.blockedPrograms(),
          decisions.blockedFlowReport(),
          decisions.blockUpdateError(),
          decisions.trustUpdateError(),
          decisions.enforcementState()};
}

// Builds everything once and has no way to update it, so changed inputs need a new view. Recent
// connections, file activity and the location note are added when they have content; the other
// sections appear even when empty and then explain themselves or show unknown or zero values.
ApplicationDetailView::ApplicationDetailView(const ApplicationsScreenModel& viewModel, Inputs inputs,
                                             QWidget* dialogParent, QWidget* parent)
    : QScrollArea(parent), inputs_(std::move(inputs)) {
  setFrameShape(QFrame::NoFrame);
  // Lets the body follow the viewport's width, so that wrapped texts reflow when the window is
  // resized.
  setWidgetResizable(true);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* body = new QWidget(this);
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(kDetailPadding, kDetailPadding, kDetailPadding, kDetailPadding);
  column->setSpacing(kDetailSpacing);
  // Refers to the member, because the inputs parameter has been moved from by now and must not be
  // read.
  const Inputs& in = inputs_;
  const ApplicationsScreenModel& vm = viewModel;

  column->addWidget(header(in.summary, body));
  // The paths are worked out once here and shared by the choice of what to block and the list of
  // related approvals.
  column->addWidget(decisionsBox({vm, in, executablePaths(in.flows), dialogParent}, body));
  column->addLayout(figures(in.summary, body));
  column->addWidget(activity(in.flows, body));
  column->addWidget(identity(in.summary, in.flows, body));
  column->addWidget(riskReasons(in.summary, in.findings, vm, body));
  column->addWidget(destinations(in.flows, body));
  // recentFlows takes its argument by value, so it sorts and cuts a copy, and in.flows keeps its
  // order for the other sections.
  const auto recent = recentFlows(in.flows);
  if (!recent.empty()) {
    auto* box = section("最近连接", true, body);
    for (std::size_t i = 0; i < recent.size(); ++i) {
      if (i > 0) box->body()->addWidget(new NoltDivider(box));
      box->body()->addWidget(new FlowRow(recent[i], false, box));
    }
    column->addWidget(box);
  }
  if (!in.fileActivities.empty()) column->addWidget(fileActivitySection(in.fileActivities, in.correlations, body));
  if (anyFlowLocated(in.flows))
    column->addWidget(wrapped(localizedQ(described_text::kLocationAttributionNote), NoltFont::footnote,
                              NoltPalette::textSecondary, body));
  // Takes up spare height, so a short detail stays at the top instead of spreading its sections.
  column->addStretch(1);
  // Comes last, once the layout is in place, and hands the body to the scroll area, which owns it
  // from here on.
  setWidget(body);
}

void approveAllFindings(const ApplicationsScreenModel& viewModel, const ApplicationIdentity& application) {
  // Approved meanwhile, from here or elsewhere: the empty list goes too, and
  // the view model says that nothing could be approved.
  const DecisionsScreenModel decisions = viewModel.decisions();
  // Both lists are read from the model at this moment, not from a view's snapshot, so the call
  // does not depend on the detail that opened the confirmation.
  decisions.trustFindings(approvableFindings(viewModel.findings(application), decisions.trustedBehaviors()));
}

}  // namespace nolt_app::ui
