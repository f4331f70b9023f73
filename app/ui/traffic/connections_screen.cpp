#include "app/ui/traffic/connections_screen.h"

#include <QDateTime>
#include <QEvent>
#include <QHBoxLayout>
#include <QHash>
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
#include "app/ui/traffic/connection_detail.h"

namespace nolt_app::ui {

namespace {
constexpr int kCellPadX = kConnectionCellPadding;
constexpr int kCellPadY = 9;
constexpr int kSearchWidth = 280;
constexpr int kDetailWidth = 320;
constexpr int kDirectionIconSize = 16;

QFont mono(int size) { return systemFont(size, QFont::Normal, true); }

int lineHeight(const QFont& font) { return textLineHeight(font); }

// The width a time of day needs in the time column: two-digit hours, in the
// interface language's clock; measured once per language.
double timeColumnWidth() {
  static std::optional<UILanguage> measuredFor;
  static double width = ConnectionColumns::kTimeWidth;
  if (measuredFor == currentUILanguage()) return width;
  measuredFor = currentUILanguage();
  const QDateTime sample(QDate(2026, 1, 1), QTime(22, 58, 58));
  const Timestamp point{std::chrono::milliseconds(sample.toMSecsSinceEpoch())};
  const QString text = toQString(formattedDate(point, DateStyle::omitted, TimeStyle::standard));
  width = QFontMetrics(mono(12)).horizontalAdvance(text) + 2 * kCellPadX + 1;
  return width;
}

QFont headerFont() { return systemFont(12, QFont::DemiBold); }

// What the interface language's texts need of the columns; measured once
// per language.
struct TextWidths {
  double protocol = ConnectionColumns::kProtocolWidth;  // its title
  double traffic = ConnectionColumns::kTrafficWidth;    // its title
  double destination = 0;                               // its title
  double badge = 0;                                     // the application cell's room for its widest standing badge
};

const TextWidths& textWidths() {
  static std::optional<UILanguage> measuredFor;
  static TextWidths widths;
  if (measuredFor == currentUILanguage()) return widths;
  measuredFor = currentUILanguage();
  const QFontMetrics metrics(headerFont());
  const auto title = [&](const char* chinese) {
    return metrics.horizontalAdvance(localizedQ(chinese)) + 2 * kCellPadX + 1;
  };
  widths.protocol = title("协议 · 状态");
  widths.traffic = title("上传 / 下载");
  widths.destination = title("目的地");
  std::vector<RiskStanding> standings{RiskStanding::acknowledged()};
  for (RiskLevel level : {RiskLevel::low, RiskLevel::medium, RiskLevel::high, RiskLevel::critical})
    standings.push_back(RiskStanding::severity(level));
  int widest = 0;
  for (const RiskStanding& standing : standings)
    widest = std::max(widest, badgeSize(localizedQ(applicationRiskBadgeLook(standing).text)).width());
  // A badge wider than the room beside the direction icon starts below the
  // icon; it may run into the destination's leading padding, as long as a
  // gap is left before the destination's text, so that neither hides the other.
  constexpr int kGapToDestination = 6;
  widths.badge = widest + kGapToDestination;
  return widths;
}

ConnectionColumns columnsFor(int tableWidth) {
  const TextWidths& texts = textWidths();
  return ConnectionColumns::forTableWidth(tableWidth, timeColumnWidth(), texts.protocol, texts.traffic, texts.badge,
                                          texts.destination);
}

// The destination cell's explanation wraps; its height decides the row's.
int summaryHeight(const QString& summary, int width) {
  const QFontMetrics metrics(noltFont(NoltFont::footnote));
  return metrics.boundingRect(QRect(0, 0, std::max(width, 1), 10000), Qt::TextWordWrap, summary).height();
}

// The destination cell's endpoint line and the address under a domain. A
// domain may be shortened in its middle; an address and the port never are:
// they go on to another line instead.
struct DestinationLines {
  std::vector<QString> endpoint;
  std::vector<QString> address;
};

DestinationLines destinationLines(const Destination& destination, int width) {
  const QFontMetrics m12(mono(12));
  const QFontMetrics m10(mono(10));
  const auto measuredBy = [](const QFontMetrics& m) {
    return [&m](const QString& s) { return m.horizontalAdvance(s); };
  };
  DestinationLines out;
  if (!destination.domain) {
    out.endpoint = wholeLines(toQString(endpointText(destination)), width, measuredBy(m12));
    return out;
  }
  const QString port = ":" + QString::number(destination.port);
  const QString domain = toQString(*destination.domain);
  const int room = width - m12.horizontalAdvance(port);
  if (m12.horizontalAdvance(domain) <= room) out.endpoint = {domain + port};
  else if (room >= m12.horizontalAdvance(QStringLiteral("w\u2026w")))
    out.endpoint = {m12.elidedText(domain, Qt::ElideMiddle, room) + port};
  else out.endpoint = wholeLines(domain + port, width, measuredBy(m12));
  out.address = wholeLines(toQString(destination.ipAddress), width, measuredBy(m10));
  return out;
}

QString destinationSummary(const NetworkFlow& flow) {
  return QString::fromStdString(DestinationContextPresentation::summary(
      transportLabel(flow.transportProtocol), flow.destination.port, flow.destinationContext));
}

class ConnectionDelegate : public QStyledItemDelegate {
 public:
  ConnectionDelegate(KeyedListModel<ConnectionRow>* model, const std::optional<nolt_shared::Uuid>* selected,
                     const std::unordered_map<std::string, RiskStanding>* standings, QListView* view)
      : QStyledItemDelegate(view), model_(model), selected_(selected), standings_(standings), view_(view) {}

  // Forgets the heights known by flow: the standings changed.
  void forgetKnownHeights() {
    known_.clear();
    byRow_.clear();
  }
  // The rows point into a new flow list. It keeps what is known of the
  // flows it still holds; what is known of flows long gone goes once it
  // outgrows the list.
  void flowsReplaced(std::size_t flowCount) {
    byRow_.clear();
    for (auto& [width, known] : known_) {
      if (known.size() > 2 * flowCount + kKnownSlack) known.clear();
    }
  }

  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const ConnectionRow* row = model_->item(index.row());
    if (!row) return {};
    const int width = rowWidth(option);
    // A click that only filters lays out the same flows again: their heights
    // are known, so the list's layout costs a lookup per row.
    if (currentUILanguage() != knownLanguage_) {
      known_.clear();
      byRow_.clear();
      byTexts_.clear();
      lineHeights_.reset();
      knownLanguage_ = currentUILanguage();
    }
    auto& byRow = at(byRow_, width);
    if (const auto hit = byRow.find(row->flow); hit != byRow.end()) return {width, hit->second};
    auto& known = at(known_, width);
    const NetworkFlow& flow = *row->flow;
    const auto found = known.find(flow.id);
    int height = 0;
    if (found != known.end() && found->second.decides(flow, [&] { return standingOf(flow).has_value(); })) {
      found->second.application = flow.application;
      height = found->second.height;
    } else {
      height = measured(flow, width).height();
      known.insert_or_assign(flow.id, Known::of(flow, standingOf(flow).has_value(), height));
    }
    byRow.emplace(row->flow, height);
    return {width, height};
  }

  QSize measured(const NetworkFlow& flow, int width) const {
    const auto standing = standingOf(flow);
    const QString summary = destinationSummary(flow);
    // Everything the height depends on besides the width: rows with the same
    // texts (the same destination again and again) are measured once.
    const QString deciding = summary + "\x01" + toQString(endpointText(flow.destination)) + "\x01" +
                             toQString(flow.destination.ipAddress) + (standing ? "\x02" : "") +
                             (flow.destination.domain ? "\x03" : "");
    auto& byTexts = at(byTexts_, width);
    if (const auto found = byTexts.constFind(deciding); found != byTexts.cend()) return {width, *found};
    const LineHeights& lines = lineHeights();
    const ConnectionColumns columns = columnsFor(width);
    const int destWidth = static_cast<int>(columns.destination) - 2 * kCellPadX;
    const DestinationLines shown = destinationLines(flow.destination, destWidth);
    int destination = static_cast<int>(shown.endpoint.size()) * (lines.mono12 + 2);
    destination += static_cast<int>(shown.address.size()) * (lines.mono10 + 2);
    destination += summaryHeight(summary, destWidth);
    int application = lines.name;
    if (standing) application += 3 + lines.badge;
    const int height = std::max(destination, application) + 2 * kCellPadY + 1;
    if (byTexts.size() >= kMaxTextHeights) byTexts.clear();
    byTexts.insert(deciding, height);
    return {width, height};
  }

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const ConnectionRow* row = model_->item(index.row());
    if (!row) return;
    const NetworkFlow& flow = *row->flow;
    // Laid out at the width its height was measured at, and never drawn
    // outside its own rectangle.
    const QRect r(option.rect.topLeft(), QSize(rowWidth(option), option.rect.height()));
    painter->save();
    painter->setClipRect(r);
    const bool selected = *selected_ && **selected_ == flow.id;
    if (selected) {
      painter->fillRect(r, tokenColor(NoltPalette::selectionFill));
    } else if (option.state & QStyle::State_MouseOver) {
      QColor hover = tokenColor(NoltPalette::separator);
      hover.setAlphaF(0.5f);
      painter->fillRect(r, hover);
    }
    const ConnectionColumns columns = columnsFor(r.width());
    int x = r.left();
    const int top = r.top() + kCellPadY;

    // Application.
    const DirectionLook direction = flowDirectionLook(flow.direction, false);
    paintNoltIcon(*painter, direction.icon, QPointF(x + kCellPadX, top + 1), kDirectionIconSize,
                  tokenColor(direction.color));
    const int nameLeft = x + kCellPadX + kDirectionIconSize + 8;
    const int nameWidth = static_cast<int>(columns.application) - (nameLeft - x) - kCellPadX;
    painter->setFont(noltFont(NoltFont::bodyEmphasis));
    painter->setPen(tokenColor(NoltPalette::textPrimary));
    const QFontMetrics nameMetrics(painter->font());
    painter->drawText(QRect(nameLeft, top, nameWidth, nameMetrics.height()), Qt::AlignLeft | Qt::AlignTop,
                      nameMetrics.elidedText(toQString(flow.application->name), Qt::ElideRight, nameWidth));
    if (const auto standing = standingOf(flow)) {
      const BadgeLook look = applicationRiskBadgeLook(standing);
      const QString text = localizedQ(look.text);
      const bool beside = nameLeft + badgeSize(text).width() <= x + static_cast<int>(columns.application) - kCellPadX;
      paintBadge(*painter, QPoint(beside ? nameLeft : x + kCellPadX, top + nameMetrics.height() + 3), text, look.icon,
                 look.swatch);
    }
    x += static_cast<int>(columns.application);

    // Destination.
    const int destWidth = static_cast<int>(columns.destination) - 2 * kCellPadX;
    int y = top;
    const DestinationLines lines = destinationLines(flow.destination, destWidth);
    painter->setFont(mono(12));
    const QFontMetrics m12(painter->font());
    for (const QString& line : lines.endpoint) {
      painter->drawText(QRect(x + kCellPadX, y, destWidth, m12.height()), Qt::AlignLeft | Qt::AlignTop, line);
      y += m12.height() + 2;
    }
    painter->setFont(mono(10));
    painter->setPen(tokenColor(NoltPalette::textTertiary));
    for (const QString& line : lines.address) {
      painter->drawText(QRect(x + kCellPadX, y, destWidth, lineHeight(mono(10))), Qt::AlignLeft | Qt::AlignTop, line);
      y += lineHeight(mono(10)) + 2;
    }
    painter->setFont(noltFont(NoltFont::footnote));
    painter->setPen(tokenColor(NoltPalette::textSecondary));
    painter->drawText(QRect(x + kCellPadX, y, destWidth, r.bottom() - y),
                      Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, destinationSummary(flow));
    x += static_cast<int>(columns.destination);

    // Protocol and state.
    const int footLine = lineHeight(noltFont(NoltFont::footnote));
    painter->setPen(flow.state == ConnectionState::failed ? tokenColor(NoltPalette::danger)
                                                          : tokenColor(NoltPalette::textSecondary));
    painter->drawText(QPoint(x + kCellPadX, top + QFontMetrics(painter->font()).ascent()),
                      toQString(transportLabel(flow.transportProtocol)));
    painter->drawText(QPoint(x + kCellPadX, top + footLine + 2 + QFontMetrics(painter->font()).ascent()),
                      localizedQ(connectionStateText(flow.state)));
    x += static_cast<int>(columns.protocol);

    // Traffic.
    painter->setFont(mono(12));
    painter->setPen(tokenColor(NoltPalette::textPrimary));
    painter->drawText(QPoint(x + kCellPadX, top + m12.ascent()), "↑ " + byteCountText(flow.bytesSent));
    painter->setPen(tokenColor(NoltPalette::textSecondary));
    painter->drawText(QPoint(x + kCellPadX, top + m12.height() + 2 + m12.ascent()),
                      "↓ " + byteCountText(flow.bytesReceived));
    x += static_cast<int>(columns.traffic);

    // Time.
    painter->drawText(QPoint(x + kCellPadX, top + m12.ascent()),
                      toQString(formattedDate(flow.timestamp, DateStyle::omitted, TimeStyle::standard)));

    painter->fillRect(QRect(r.left(), r.bottom(), r.width(), 1), tokenColor(NoltPalette::separator));
    painter->restore();
  }

 private:
  // The rows' width: the viewport's, as the header's, also while the list has
  // not yet laid its rows out again after the width changed.
  int rowWidth(const QStyleOptionViewItem& option) const {
    return view_->viewport()->width() > 0 ? view_->viewport()->width() : option.rect.width();
  }

  std::optional<RiskStanding> standingOf(const NetworkFlow& flow) const {
    const auto found = standings_->find(flow.application->id());
    return found == standings_->end() ? std::nullopt : std::optional(found->second);
  }

  KeyedListModel<ConnectionRow>* model_;
  const std::optional<nolt_shared::Uuid>* selected_;
  const std::unordered_map<std::string, RiskStanding>* standings_;
  QListView* view_;
  // Heights by the texts that decide them, at the last widths asked.
  static constexpr qsizetype kMaxTextHeights = 20'000;
  mutable std::unordered_map<int, QHash<QString, int>> byTexts_;
  // The fonts' line heights, the same for every row.
  struct LineHeights {
    int mono12, mono10, name, badge;
  };
  const LineHeights& lineHeights() const {
    if (!lineHeights_)
      lineHeights_ = LineHeights{lineHeight(mono(12)), lineHeight(mono(10)),
                                 lineHeight(noltFont(NoltFont::bodyEmphasis)), badgeSize("M").height()};
    return *lineHeights_;
  }
  mutable std::optional<LineHeights> lineHeights_;
  // The heights of the flows at the last widths asked (with and without the
  // scroll bar), at most kKnownWidths of them.
  static constexpr std::size_t kKnownWidths = 2;
  static constexpr std::size_t kKnownSlack = 1'024;
  // A flow's height with what decided it: the texts measured and whether a
  // badge shows. A snapshot hands over new copies of the same flows; one
  // whose deciding fields are unchanged keeps its height without its texts
  // being built again.
  struct Known {
    NetworkTransportProtocol transport;
    std::optional<std::string> domain;
    std::string ipAddress;
    std::int64_t port;
    std::optional<DestinationContext> context;
    // The standing's badge, as looked up for this identity.
    bool standing;
    SharedIdentity application;
    int height;

    static Known of(const NetworkFlow& f, bool standing, int height) {
      return {f.transportProtocol,     f.destination.domain,
              f.destination.ipAddress, f.destination.port,
              f.destinationContext,    standing,
              f.application,           height};
    }
    template <typename Standing>
    bool decides(const NetworkFlow& f, Standing&& standingNow) const {
      if (transport != f.transportProtocol || port != f.destination.port || ipAddress != f.destination.ipAddress ||
          domain != f.destination.domain || context != f.destinationContext)
        return false;
      // The standings are the same since the last forgetting: the same
      // identity has the same badge.
      return application.sharesWith(f.application) || standing == standingNow();
    }
  };
  using KnownHeights = std::unordered_map<nolt_shared::Uuid, Known, nolt_shared::UuidHash>;
  template <typename Map>
  static typename Map::mapped_type& at(Map& byWidth, int width) {
    if (!byWidth.contains(width) && byWidth.size() >= kKnownWidths) byWidth.clear();
    return byWidth[width];
  }
  mutable std::unordered_map<int, KnownHeights> known_;
  // The same by row, while the rows point into one flow list: a click that
  // only filters lays the same rows out again for a lookup each.
  mutable std::unordered_map<int, std::unordered_map<const NetworkFlow*, int>> byRow_;
  mutable UILanguage knownLanguage_ = currentUILanguage();
};

// The five column titles over the table, laid out for the rows' width (the
// table's viewport, narrower than the header while a scroll bar shows).
class ConnectionHeader : public QWidget {
 public:
  ConnectionHeader(QListView* table, QWidget* parent) : QWidget(parent), table_(table) {
    table_->viewport()->installEventFilter(this);
    setFixedHeight(QFontMetrics(titleFont()).height() + 16);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Resize) update();
    return QWidget::eventFilter(watched, event);
  }

  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setFont(titleFont());
    painter.setPen(tokenColor(NoltPalette::textSecondary));
    const int rowsWidth = table_->isVisible() ? table_->viewport()->width() : width();
    double x = 0;
    for (const auto& [title, w] : connectionColumnTitles(rowsWidth)) {
      const QRectF cell(x + kCellPadX, 0, w - 2 * kCellPadX, height());
      painter.drawText(cell, Qt::AlignLeft | Qt::AlignVCenter,
                       painter.fontMetrics().elidedText(title, Qt::ElideRight, static_cast<int>(cell.width())));
      x += w;
    }
    painter.fillRect(QRect(0, height() - 1, width(), 1), tokenColor(NoltPalette::separator));
  }

 private:
  static QFont titleFont() { return headerFont(); }
  QListView* table_;
};

// A surface-coloured column.
class Surface : public QWidget {
 public:
  explicit Surface(QWidget* parent = nullptr) : QWidget(parent) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(rect(), tokenColor(NoltPalette::surface));
    painter.fillRect(QRect(width() - 1, 0, 1, height()), tokenColor(NoltPalette::separator));
  }
};

}  // namespace

std::vector<std::pair<QString, double>> connectionColumnTitles(int tableWidth) {
  const ConnectionColumns c = columnsFor(tableWidth);
  return {{localizedQ("应用"), c.application},
          {localizedQ("目的地"), c.destination},
          {localizedQ("协议 · 状态"), c.protocol},
          {localizedQ("上传 / 下载"), c.traffic},
          {localizedQ("时间"), c.time}};
}

QFont connectionHeaderFont() { return headerFont(); }

ConnectionsScreen::ConnectionsScreen(ConnectionsScreenModel viewModel, QWidget* parent)
    : QWidget(parent), viewModel_(viewModel) {
  setObjectName("screen.connections");
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);

  auto* tableColumn = new Surface(this);
  auto* tableLayout = new QVBoxLayout(tableColumn);
  tableLayout->setContentsMargins(0, 0, 1, 0);
  tableLayout->setSpacing(0);

  auto* toolbar = new QHBoxLayout;
  toolbar->setContentsMargins(14, 12, 14, 12);
  toolbar->setSpacing(10);
  search_ = new NoltSearchField(localizedQ("搜索应用、域名或 IP"), tableColumn);
  search_->setObjectName("connections.search");
  search_->setFixedWidth(kSearchWidth);
  std::vector<NoltSegmentedControl::Option> options;
  for (ConnectionFilter f : allConnectionFilters())
    options.push_back({static_cast<int>(f), localizedQ(filterTitle(f))});
  filterControl_ = new NoltSegmentedControl(std::move(options), tableColumn);
  filterControl_->setObjectName("connections.filter");
  filterControl_->setSelection(static_cast<int>(filter_));
  count_ = new ToneLabel(QString(), NoltFont::caption, NoltPalette::textSecondary, tableColumn);
  count_->setObjectName("connections.count");
  toolbar->addWidget(search_);
  toolbar->addWidget(filterControl_);
  toolbar->addStretch(1);
  toolbar->addWidget(count_);
  tableLayout->addLayout(toolbar);

  auto* notice = new NoltLabel(QString::fromStdString(locationNotice(true).value_or("")), NoltIcon::info, 12, 6,
                               NoltFont::footnote, NoltPalette::textSecondary, tableColumn);
  notice->setContentsMargins(14, 0, 14, 10);
  notice->setObjectName("connections.locationNotice");
  notice_ = notice;
  tableLayout->addWidget(notice_);

  tableStack_ = new QStackedWidget(tableColumn);
  model_ = new KeyedListModel<ConnectionRow>([](const ConnectionRow& r) { return r.key; }, this);
  table_ = new RewrapListView(tableStack_);
  table_->setObjectName("connections.table");
  table_->setModel(model_);
  delegate_ = new ConnectionDelegate(model_, &selectedFlowID_, &standings_, table_);
  table_->setItemDelegate(delegate_);
  table_->setFrameShape(QFrame::NoFrame);
  table_->setMouseTracking(true);
  table_->setSelectionMode(QAbstractItemView::NoSelection);
  table_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  table_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  table_->setResizeMode(QListView::Adjust);
  table_->setLayoutMode(QListView::Batched);
  table_->setBatchSize(200);
  table_->viewport()->setAttribute(Qt::WA_Hover);
  table_->setStyleSheet("QListView { background: transparent; }");
  tableEmpty_ = new NoltEmptyState(NoltIcon::globe, QString(), QString(), 180, tableStack_);
  auto* emptyHolder = new QWidget(tableStack_);
  auto* emptyLayout = new QVBoxLayout(emptyHolder);
  emptyLayout->setContentsMargins(0, 0, 0, 0);
  emptyLayout->addWidget(tableEmpty_);
  emptyLayout->addStretch(1);
  tableStack_->addWidget(table_);
  tableStack_->addWidget(emptyHolder);
  header_ = new ConnectionHeader(table_, tableColumn);
  tableLayout->addWidget(header_);
  tableLayout->addWidget(tableStack_, 1);
  row->addWidget(tableColumn, 1);

  auto* detailHolder = new QWidget(this);
  detailHolder->setFixedWidth(kDetailWidth);
  detailColumn_ = new QVBoxLayout(detailHolder);
  detailColumn_->setContentsMargins(0, 0, 0, 0);
  row->addWidget(detailHolder);

  connect(search_, &NoltSearchField::textChanged, this, [this](const QString& text) {
    searchText_ = text;
    replaceRows();
  });
  connect(filterControl_, &NoltSegmentedControl::selectionChanged, this, [this](const QVariant& v) {
    filter_ = static_cast<ConnectionFilter>(v.toInt());
    replaceRows();
  });
  connect(table_, &QListView::clicked, this, [this](const QModelIndex& index) { selectRow(index.row()); });
  // The rows point into the flow list: re-point them before anything can paint.
  using Change = ConnectionsScreenModel::Change;
  viewModel_.watch(
      {Change::flows}, this,
      [this] {
        static_cast<ConnectionDelegate*>(delegate_)->flowsReplaced(viewModel_.flows().size());
        flowKeys_.clear();
        refreshNow();
      },
      Qt::DirectConnection);
  // Findings decide the rows only under the risky filter.
  viewModel_.watch({Change::findings}, this, [this] { scheduleRefresh(filter_ == ConnectionFilter::risky); });
  viewModel_.watch({Change::applicationSummaries, Change::locationDatabase, Change::blockedPrograms}, this,
                   [this] { scheduleRefresh(false); });
  refreshNow();
}

int ConnectionsScreen::shownCount() const { return model_->rowCount(); }

void ConnectionsScreen::scheduleRefresh(bool rows) {
  rowsStale_ = rowsStale_ || rows;
  refresh_.request();
}

void ConnectionsScreen::replaceRows() {
  rowsReplaced_ = true;
  scheduleRefresh(true);
}

const QString& ConnectionsScreen::keyAt(std::size_t position) {
  const FlowList& flows = viewModel_.flows();
  if (flowKeys_.size() != flows.size()) {
    flowKeys_.clear();
    flowKeys_.reserve(flows.size());
    for (const NetworkFlow& f : flows) flowKeys_.push_back(uuidKey(f.id));
  }
  return flowKeys_[position];
}

void ConnectionsScreen::flushPendingRefresh() { refresh_.flush(); }

void ConnectionsScreen::runPendingRefresh() {
  if (rowsStale_) refreshNow();
  else refreshDecorations();
}

void ConnectionsScreen::selectRow(int row) {
  const ConnectionRow* r = model_->item(row);
  if (!r) return;
  selectedFlowID_ = r->flow->id;
  lastUpdate_ = selectionUpdate({r->flow}, selectedFlowID_);
  table_->viewport()->update();
  header_->update();
  showDetail();
}

void ConnectionsScreen::refreshNow() {
  refresh_.settle();
  rowsStale_ = false;
  if (!viewModel_) return;
  const ConnectionsScreenModel& vm = viewModel_;
  const auto shown = filteredFlows(vm.flows(), vm.findings(), filter_, searchText_);
  const auto fill = [&](std::vector<ConnectionRow>& rows) {
    rows.reserve(shown.size());
    // The shown flows keep the list's order: one walk finds each one's position.
    const FlowList& flows = vm.flows();
    std::size_t at = 0;
    for (const NetworkFlow* f : shown) {
      while (at < flows.size() && &flows[at] != f) ++at;
      // Never past the list's end, whatever the filter handed back.
      if (at == flows.size()) break;
      rows.push_back({f, keyAt(at)});
    }
  };
  // Another filter or search shows another list: laying it out afresh costs
  // less than matching every row by key. New flows update the list in place.
  if (std::exchange(rowsReplaced_, false)) model_->replaceItems(fill);
  else model_->updateItems(fill);

  // The first update only selects; later ones apply whenever they change.
  const SelectionUpdate update = selectionUpdate(shown, selectedFlowID_);
  if (!lastUpdate_) {
    if (update.kind == SelectionUpdate::Kind::select) applySelectionUpdate(update, selectedFlowID_);
  } else if (!(update == *lastUpdate_)) {
    applySelectionUpdate(update, selectedFlowID_);
  }
  lastUpdate_ = selectionUpdate(shown, selectedFlowID_);

  count_->setText(QString::fromStdString(fillPlaceholders(
      localizedText("%@ 个连接"), {groupedCount(static_cast<std::int64_t>(shown.size())).toStdString()})));
  const EmptyTexts empty = connectionsEmptyTexts(!vm.flows().empty());
  tableEmpty_->setTexts(localizedQ(empty.title), localizedQ(empty.detail));
  tableStack_->setCurrentIndex(shown.empty() ? 1 : 0);
  refreshDecorations();
}

void ConnectionsScreen::refreshDecorations() {
  refresh_.settle();
  if (!viewModel_) return;
  auto standings = applicationStandings(viewModel_.applicationSummaries());
  if (standings != standings_) static_cast<ConnectionDelegate*>(delegate_)->forgetKnownHeights();
  standings_ = std::move(standings);
  notice_->setVisible(viewModel_.locationDatabase().kind == LocationDatabaseState::Kind::available);
  table_->viewport()->update();
  header_->update();
  showDetail();
}

void ConnectionsScreen::showDetail() {
  const NetworkFlow* flow = viewModel_ ? selectedFlow(viewModel_.flows(), selectedFlowID_) : nullptr;
  auto inputs = flow ? std::optional(ConnectionDetailPanel::inputsFor(viewModel_, *flow)) : std::nullopt;
  if (detail_ && inputs == shownDetail_ && inputs) return;
  if (auto* panel = dynamic_cast<ConnectionDetailPanel*>(detail_); panel && inputs && panel->updateCounters(*inputs)) {
    shownDetail_ = std::move(inputs);
    return;
  }
  delete detail_;
  if (flow) {
    detail_ = new ConnectionDetailPanel(viewModel_, *flow, this);
    detail_->setObjectName("connections.detail");
  } else {
    detail_ = new NoltEmptyState(NoltIcon::connections, localizedQ("选择一个连接"),
                                 localizedQ("查看目的地、端口用途和流量。"), std::nullopt, this);
    detail_->setObjectName("connections.detailEmpty");
  }
  shownDetail_ = std::move(inputs);
  detailColumn_->addWidget(detail_);
}

}  // namespace nolt_app::ui
