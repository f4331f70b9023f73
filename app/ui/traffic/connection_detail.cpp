/*
 * Builds the scrolling detail column for one network flow and keeps its byte counts current
 * without rebuilding it. inputsFor collects the values that decide the content, the constructor
 * lays the sections out from them and the flow, and the panel keeps a pointer to the traffic grid
 * alone. updateCounters later compares new inputs with the stored ones and either refreshes that
 * grid or refuses, which leaves the owner to build another panel. Both buttons act through a copy
 * of the view model handle.
 */
#include "app/ui/traffic/connection_detail.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "app/model/ui_language.h"
#include "app/ui/design/components.h"
#include "app/ui/design/controls.h"
#include "app/ui/design/formatting.h"
#include "app/ui/traffic/traffic_derivations.h"

namespace nolt_app::ui {

namespace {
constexpr int kPanelPadding = 20;
constexpr int kPanelSpacing = 16;
constexpr int kSectionSpacing = 10;
constexpr int kKeyWidth = 64;
constexpr int kHeaderIconSize = 32;

// A plain text button in the accent colour that wraps its lines.
class LinkButton : public QAbstractButton {
 public:
  LinkButton(const QString& text, QWidget* parent) : QAbstractButton(parent) {
    setText(text);
    setCursor(Qt::PointingHandCursor);
    setFont(systemFont(12));
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  }
  // Makes the layout ask heightForWidth, so a long text gets the height of all its wrapped lines
  // rather than the height of the size hint.
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override {
    // Measured with the same wrap flag paintEvent draws with, so the lines agree. The 10000 is
    // just a tall bound, and the minimum width of 1 keeps the rectangle valid for a zero width.
    return fontMetrics().boundingRect(QRect(0, 0, std::max(width, 1), 10000), Qt::TextWordWrap, text()).height();
  }
  QSize sizeHint() const override {
    // 280 is what a 320 wide panel leaves between its two 20 pixel paddings. A text 200 wide asks
    // for 201 on one line; one 500 wide asks for 280 and the height of its wrapped lines.
    const int width = std::min(fontMetrics().horizontalAdvance(text()) + 1, 280);
    return {width, heightForWidth(width)};
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setFont(font());
    QColor color = tokenColor(NoltPalette::accent);
    if (isDown()) color.setAlphaF(0.75f);
    painter.setPen(color);
    painter.drawText(rect(), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, text());
  }
};

NoltSection* section(const char* title, QWidget* parent) {
  return new NoltSection(localizedQ(title), false, kSectionSpacing, false, parent);
}

QWidget* header(const NetworkFlow& flow, QWidget* parent) {
  auto* row = new QWidget(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(12);
  const DirectionLook look = flowDirectionLook(flow.direction, false);
  layout->addWidget(new NoltIconView(look.icon, kHeaderIconSize, look.color, row), 0, Qt::AlignVCenter);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  auto* name =
      new ToneLabel(toQString(flow.application->name), systemFont(16, QFont::Bold), NoltPalette::textPrimary, row);
  name->setObjectName("connectionDetail.title");
  name->setWordWrap(true);
  // Caps a wrapping name at two lines; the rest of a longer one is cut off.
  name->setMaximumHeight(2 * textLineHeight(name->font()));
  texts->addWidget(name);
  texts->addWidget(
      new ToneLabel(toQString(connectionHeaderLine(flow)), NoltFont::caption, NoltPalette::textSecondary, row));
  layout->addLayout(texts, 1);
  return row;
}

QWidget* destinationSection(const NetworkFlow& flow, const LocationDatabaseState& database, QWidget* parent) {
  auto* box = section("目的地", parent);
  const Destination& d = flow.destination;
  std::vector<NoltKeyValueGrid::Row> rows{
      {localizedQ("域名"), d.domain ? toQString(*d.domain) : localizedQ("无（直接连 IP）"), d.domain.has_value()},
      {"IP", toQString(d.ipAddress), true},
      {localizedQ("端口"), QString::number(d.port), true},
      {localizedQ("位置"), toQString(connectionLocationText(d, database)), false},
  };
  box->body()->addWidget(new NoltKeyValueGrid(std::move(rows), kKeyWidth, NoltFont::caption, box));
  return box;
}

QWidget* explanationSection(const NetworkFlow& flow, QWidget* parent) {
  auto* box = section("这个地址和端口是什么", parent);
  // The context is optional, so a flow without one gets a sentence saying so instead of an empty
  // section.
  if (flow.destinationContext) {
    box->body()->addWidget(new DestinationContextLines(destinationContextDetail(flow), box));
  } else {
    auto* none = new ToneLabel(localizedQ("Nolt Core 没有给出这个地址和端口的说明。"), NoltFont::caption,
                               NoltPalette::textSecondary, box);
    none->setWordWrap(true);
    box->body()->addWidget(none);
  }
  return box;
}

// Used for the first build and for updateCounters, so a refreshed grid keeps the same row order
// and formatting.
std::vector<NoltKeyValueGrid::Row> trafficRows(const NetworkFlow& flow) {
  return {
      {localizedQ("上传"), byteCountText(flow.bytesSent), true},
      {localizedQ("下载"), byteCountText(flow.bytesReceived), true},
      {localizedQ("开始"), toQString(formattedDate(flow.firstSeen, DateStyle::numeric, TimeStyle::standard)), true},
  };
}

// The grid is also handed back through the reference, which sets the panel's traffic_. The section
// box stays its Qt parent and deletes it, so the caller must not.
QWidget* trafficSection(const NetworkFlow& flow, NoltKeyValueGrid*& grid, QWidget* parent) {
  auto* box = section("流量", parent);
  grid = new NoltKeyValueGrid(trafficRows(flow), kKeyWidth, NoltFont::caption, box);
  box->body()->addWidget(grid);
  auto* note =
      new ToneLabel(localizedQ("只记录字节数，不记录网络内容。"), NoltFont::footnote, NoltPalette::textSecondary, box);
  note->setWordWrap(true);
  box->body()->addWidget(note);
  return box;
}
}  // namespace

// Holds a copy of the flow and of the finding's id, so a later comparison does not depend on the
// view model's lists still holding them. A program without an executable path counts as not
// blocked, and isBlocked is not asked.
ConnectionDetailPanel::Inputs ConnectionDetailPanel::inputsFor(const ConnectionsScreenModel& viewModel,
                                                               const NetworkFlow& flow) {
  const SecurityFinding* finding = relatedFinding(viewModel.findings(), flow.id);
  const auto& path = flow.application->executablePath;
  return {flow, finding ? std::optional(finding->id) : std::nullopt, path && viewModel.isBlocked(*path),
          viewModel.locationDatabase()};
}

ConnectionDetailPanel::ConnectionDetailPanel(const ConnectionsScreenModel& viewModel, const NetworkFlow& flow,
                                             QWidget* parent)
    : QScrollArea(parent), inputs_(inputsFor(viewModel, flow)) {
  setFrameShape(QFrame::NoFrame);
  // The body follows the viewport's width, so with no horizontal bar long texts wrap and the panel
  // scrolls only vertically.
  setWidgetResizable(true);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* body = new QWidget(this);
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(kPanelPadding, kPanelPadding, kPanelPadding, kPanelPadding);
  column->setSpacing(kPanelSpacing);
  column->addWidget(header(flow, body));
  if (inputs_.blocked) {
    auto* notice = new NoltLabel(localizedQ("此程序有阻断规则。是否拦截取决于规则范围和过滤器状态。"), NoltIcon::no, 13,
                                 6, NoltFont::caption, NoltPalette::danger, body);
    notice->setObjectName("connectionDetail.blockNotice");
    column->addWidget(notice);
  }
  // Uses the stored database state rather than asking the view model again, so the location shown
  // is the one later inputs are compared with.
  column->addWidget(destinationSection(flow, inputs_.locationDatabase, body));
  column->addWidget(explanationSection(flow, body));
  column->addWidget(trafficSection(flow, traffic_, body));

  // The handlers run long after the constructor's reference parameters may be gone, so they
  // capture this copy.
  const ConnectionsScreenModel vm = viewModel;
  if (inputs_.relatedFindingID) {
    auto* related = new NoltButton(localizedQ("查看相关风险"), ButtonKind::secondary, body);
    related->setObjectName("connectionDetail.relatedFinding");
    related->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(related, &QAbstractButton::clicked, this, [vm, id = *inputs_.relatedFindingID] {
      if (vm) vm.setPresentedFindingID(id);
    });
    column->addWidget(related);
  }
  auto* open = new LinkButton(toQString(openApplicationText(flow.application)), body);
  open->setObjectName("connectionDetail.openApplication");
  // Captures the whole flow by value. Its byte counts may grow old after updateCounters, but
  // openApplication reads only the application.
  connect(open, &QAbstractButton::clicked, this, [vm, flow] {
    if (vm) openApplication(vm, flow);
  });
  column->addWidget(open);
  column->addStretch(1);
  // Comes last because QScrollArea expects the widget's layout to be in place when it is set; the
  // scroll area then owns the body.
  setWidget(body);
}

// Puts the old counts and timestamp into a copy of the new inputs and compares the rest. If
// bytesSent goes from 100 to 250 and nothing else changes, the copy equals inputs_, the grid gets
// new rows and the result is true. If blocked flips as well, the result is false and the panel and
// inputs_ stay as they were.
bool ConnectionDetailPanel::updateCounters(const Inputs& inputs) {
  Inputs without = inputs;
  without.flow.bytesSent = inputs_.flow.bytesSent;
  without.flow.bytesReceived = inputs_.flow.bytesReceived;
  without.flow.timestamp = inputs_.flow.timestamp;
  if (!(without == inputs_)) return false;
  // A snapshot that moved only the timestamp is accepted without touching the grid. The old counts
  // are needed here, so inputs_ is replaced afterwards.
  if (inputs.flow.bytesSent != inputs_.flow.bytesSent || inputs.flow.bytesReceived != inputs_.flow.bytesReceived)
    traffic_->setRows(trafficRows(inputs.flow));
  inputs_ = inputs;
  return true;
}

// With the selection set first, whatever reacts to the section change already finds the new
// program selected.
void openApplication(const ConnectionsScreenModel& viewModel, const NetworkFlow& flow) {
  viewModel.setSelectedApplicationID(flow.application->id());
  viewModel.setSelectedSection(DashboardSection::applications);
}

}  // namespace nolt_app::ui
