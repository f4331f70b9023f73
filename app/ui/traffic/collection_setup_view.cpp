/*
 * Builds the set-up card in two stages: pure functions turn the monitoring status and each step
 * into plain look values, then widgets are made from those values. The looks carry Chinese source
 * text, which is localized only when a label or button is created. Everything is read from the
 * view model once, in the constructor, and nothing here watches for changes, so a new status shows
 * only in a newly built view. The header button goes back to the view model, while the step
 * buttons go to the platform layer.
 */
#include "app/ui/traffic/collection_setup_view.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>

#include "app/model/ui_language.h"
#include "app/ui/design/card.h"
#include "app/ui/design/components.h"
#include "app/ui/design/controls.h"
#include "app/ui/design/formatting.h"
#include "app/ui/design/icon_shape.h"
#include "platform/workspace/service_view.h"
#include "platform/workspace/workspace.h"

namespace nolt_app::ui {

namespace {
constexpr int kCardSpacing = 14;
constexpr int kMarkerSize = 18;
}  // namespace

// Running shares the stopped header, so the switch names each kind and has no default case. A
// value outside the listed kinds falls through to a default SetupHeader: checklist icon, no
// colour, empty title, start control.
SetupHeader setupHeader(const MonitoringStatus& status) {
  using K = MonitoringStatus::Kind;
  using C = SetupHeader::Control;
  switch (status.kind()) {
    case K::stopped:
    case K::running: return {NoltIcon::checklist, std::nullopt, "开始采集前需要完成以下步骤", C::start};
    case K::activatingExtension:
    case K::connectingToProvider: return {NoltIcon::checklist, std::nullopt, "正在启动采集", C::progress};
    case K::awaitingUserApproval: return {NoltIcon::hand, NoltPalette::warning, "需要你在系统设置中允许", C::progress};
    case K::enablingFilter:
      return {NoltIcon::hand, NoltPalette::warning, "需要你在 macOS 弹窗中点击“允许”", C::progress};
    case K::unavailable:
      // One kind covers two situations, protection that was lost and a start that failed. Only the
      // title tells them apart; icon, colour and retry control are the same.
      return {NoltIcon::alert, NoltPalette::danger, status.isProtectionLost() ? "保护已停止" : "采集没有启动",
              C::retry};
  }
  return {};
}

// The state picks the marker and emphasis, the step id picks the texts, and a button needs both.
// For example, approveExtension in needsAction gets a number on the warning colour, a bold title,
// its detail and a button; the same step when pending gets an outlined number, a secondary title
// and the detail, but no button.
SetupStepLook setupStepLook(const CollectionSetupStep& step) {
  using S = CollectionSetupStepState;
  using M = SetupStepLook::Marker;
  SetupStepLook look;
  switch (step.state) {
    case S::done: look.marker = M::check; break;
    case S::pending: look.marker = M::numberOutline; break;
    case S::inProgress: look.marker = M::numberOnAccent; break;
    case S::needsAction: look.marker = M::numberOnWarning; break;
    case S::failed: look.marker = M::cross; break;
  }
  // Pending and done steps are not acting, so they never offer a button: a pending step's turn has
  // not come and a done one needs nothing more.
  const bool acting = step.state == S::inProgress || step.state == S::needsAction || step.state == S::failed;
  look.emphasized = acting;
  look.secondaryTitle = step.state == S::pending;
  look.showsDetail = step.state != S::done;
  switch (step.id) {
    case CollectionSetupStepID::installLocation:
      look.title = "移到“应用程序”文件夹";
      look.detail = "macOS 只允许从“应用程序”文件夹激活系统扩展。请把 Nolt 拖入“应用程序”文件夹，再从那里打开。";
      if (acting) look.button = "在访达中显示 Nolt";
      break;
    case CollectionSetupStepID::approveExtension:
      look.title = "允许网络扩展";
      look.detail = "在“系统设置 > 通用 > 登录项与扩展 > 网络扩展”中打开 Nolt。macOS 可能要求输入登录密码。";
      if (acting) look.button = "打开系统设置";
      break;
    // Neither this step nor connect sets a button in any state; their detail text is all the
    // guidance the row gives.
    case CollectionSetupStepID::allowFilter:
      look.title = "允许内容过滤";
      look.detail =
          "macOS 会弹窗询问是否允许 Nolt 过滤网络内容，请点击“允许”；没有弹窗时，在“系统设置 > 网络 > VPN 与过滤器”中打开 "
          "Nolt。Nolt 只记录连接的程序、地址、端口和字节数，不读取内容，也不解密加密连接。";
      break;
    case CollectionSetupStepID::connect:
      look.title = "连接采集服务";
      look.detail = "前面的步骤完成后自动连接。";
      break;
  }
  return look;
}

namespace {
// The step's marker: a check, a cross or its number in a circle.
class StepMarker : public QWidget {
 public:
  StepMarker(SetupStepLook::Marker marker, int number, QWidget* parent)
      : QWidget(parent), marker_(marker), number_(number) {
    setFixedSize(kMarkerSize, kMarkerSize);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    using M = SetupStepLook::Marker;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The icons replace the number, so this branch returns before the circle and digits are drawn.
    if (marker_ == M::check || marker_ == M::cross) {
      const bool check = marker_ == M::check;
      paintNoltIcon(painter, check ? NoltIcon::checkCircle : NoltIcon::xCircle, {0, 0}, kMarkerSize,
                    tokenColor(check ? NoltPalette::success : NoltPalette::danger));
      return;
    }
    // The inset is half the 1.5 pen width, because a stroke is centred on its path. In the 18
    // pixel widget the circle is 16.5 across and the stroke's outer edge just reaches the border
    // instead of being clipped.
    const QRectF circle = QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75);
    QColor text = Qt::white;
    if (marker_ == M::numberOutline) {
      text = tokenColor(NoltPalette::textSecondary);
      painter.setPen(QPen(text, 1.5));
      painter.setBrush(Qt::NoBrush);
    } else {
      painter.setPen(Qt::NoPen);
      // Only the two filled markers get here, so anything other than numberOnAccent is
      // numberOnWarning.
      painter.setBrush(tokenColor(marker_ == M::numberOnAccent ? NoltPalette::accent : NoltPalette::warning));
    }
    painter.drawEllipse(circle);
    painter.setPen(text);
    painter.setFont(noltFont(NoltFont::captionEmphasis));
    painter.drawText(rect(), Qt::AlignCenter, QString::number(number_));
  }

 private:
  SetupStepLook::Marker marker_;
  int number_;
};

// The network filter service as the run script installs it.
constexpr const char* kFilterUnit = "nolt-network-filter.service";
// Passed with the unit name to both canShowService and showService, so the check and the click
// concern the same service and log.
constexpr const char* kFilterLog = "/var/log/nolt-network-filter.log";

// Whether this machine can do what the step's button does: a button that
// would do nothing is not shown, its explanation stays.
bool stepButtonActs(CollectionSetupStepID id) {
  if (id == CollectionSetupStepID::approveExtension) return nolt_platform::canShowService(kFilterUnit, kFilterLog);
  return true;
}

// Ids without a branch here do nothing. A step that gains a button in setupStepLook needs a branch
// here too.
void runStepButton(CollectionSetupStepID id) {
  if (id == CollectionSetupStepID::installLocation)
    nolt_platform::revealInFileManager(std::string(CollectionSetupStep::installedApplicationPath()));
  if (id == CollectionSetupStepID::approveExtension) nolt_platform::showService(kFilterUnit, kFilterLog);
}

// The number is the step's place in the list, counted from 1. It appears in the marker and in the
// object names, such as "setup.step.2.button", so reordering the steps renames their widgets.
QWidget* stepRow(const CollectionSetupStep& step, int number, QWidget* parent) {
  const SetupStepLook look = setupStepLook(step);
  auto* row = new QWidget(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(10);
  layout->addWidget(new StepMarker(look.marker, number, row), 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(4);
  auto* title = new ToneLabel(localizedQ(look.title), look.emphasized ? NoltFont::bodyEmphasis : NoltFont::body,
                              look.secondaryTitle ? NoltPalette::textSecondary : NoltPalette::textPrimary, row);
  title->setObjectName(QString("setup.step.%1").arg(number));
  texts->addWidget(title);
  if (look.showsDetail) {
    auto* detail = new ToneLabel(localizedQ(look.detail), systemFont(12), NoltPalette::textSecondary, row);
    detail->setWordWrap(true);
    texts->addWidget(detail);
  }
  // The look is tested first, so the platform is asked only about steps that have a button, and
  // the dereference below has a value.
  if (look.button && stepButtonActs(step.id)) {
    auto* button = new NoltButton(localizedQ(*look.button), ButtonKind::secondary, row);
    button->setObjectName(QString("setup.step.%1.button").arg(number));
    // The id is captured by value because the step reference need not outlive this call. With the
    // row as context, the connection ends when the row is destroyed.
    QObject::connect(button, &QAbstractButton::clicked, row, [id = step.id] { runStepButton(id); });
    texts->addWidget(button, 0, Qt::AlignLeft);
  }
  layout->addLayout(texts, 1);
  return row;
}
}  // namespace

CollectionSetupView::CollectionSetupView(OverviewScreenModel viewModel, QWidget* parent) : QWidget(parent) {
  setObjectName("setup");
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* card = new NoltCard(kSetupCardInsets, this);
  outer->addWidget(card);
  // The cast is unchecked: it relies on NoltCard installing a QVBoxLayout as its layout.
  auto* column = static_cast<QVBoxLayout*>(card->layout());
  column->setSpacing(kCardSpacing);

  const MonitoringStatus& status = viewModel.monitoringStatus();
  const SetupHeader head = setupHeader(status);
  auto* header = new QHBoxLayout;
  header->setSpacing(8);
  header->addWidget(new NoltIconView(head.icon, 18, head.color, card));
  auto* title =
      new ToneLabel(localizedQ(head.title), NoltFont::heading, head.color.value_or(NoltPalette::textPrimary), card);
  title->setObjectName("setup.title");
  header->addWidget(title);
  header->addStretch(1);
  if (head.control == SetupHeader::Control::progress) {
    auto* progress = new NoltBusyIndicator(card);
    progress->setObjectName("setup.progress");
    header->addWidget(progress);
  } else {
    // Start and retry differ only in their label; both share the object name and call
    // startMonitoring.
    auto* start = new NoltButton(localizedQ(head.control == SetupHeader::Control::retry ? "重试" : "开始采集"),
                                 ButtonKind::primary, card);
    start->setObjectName("setup.start");
    const OverviewScreenModel vm = viewModel;
    connect(start, &QAbstractButton::clicked, this, [vm] {
      if (vm) vm.startMonitoring();
    });
    header->addWidget(start);
  }
  column->addLayout(header);
  // Only the unavailable kind shows a reason. It is displayed as the status gives it, without
  // localization, and can be selected with the mouse for copying.
  if (status.kind() == MonitoringStatus::Kind::unavailable) {
    auto* reason = new ToneLabel(toQString(status.reason()), NoltFont::body, NoltPalette::danger, card);
    reason->setObjectName("setup.reason");
    reason->setWordWrap(true);
    reason->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(reason);
  }
  // Done steps use up a number even though their marker hides it: with the first step done, the
  // second still shows 2.
  int number = 0;
  for (const CollectionSetupStep& step : viewModel.collectionSetupSteps())
    column->addWidget(stepRow(step, ++number, card));
}

}  // namespace nolt_app::ui
