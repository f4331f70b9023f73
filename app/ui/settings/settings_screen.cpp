/*
 * Builds the settings page once in the constructor and afterwards redraws only the parts whose
 * values changed. User actions go from a widget through a closure to the view model; the changes
 * it reports come back through watch and refresh_ to refreshNow, which hands new values to the
 * sections. The alerts section and the recorded list are drawn here: each keeps a copy of what it
 * last drew and clears its content layout only when the new values differ. State such as sending_
 * must therefore be updated before refreshAlerts is called.
 */
#include "app/ui/settings/settings_screen.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/model/ui_language.h"
#include "app/ui/settings/ai_settings_view.h"
#include "app/ui/settings/settings_derivations.h"
#include "app/ui/settings/settings_sections.h"
#include "app/ui/settings/settings_widgets.h"

namespace nolt_app::ui::settings {

namespace {
constexpr int kScreenSpacing = 20;
constexpr int kScreenPadding = 20;
constexpr int kSectionSpacing = 10;

// Adds a nested layout to the section's body, so that a redraw can clear the changing part alone.
// In the alerts section the level picker and its caption sit directly in the body and survive each
// redraw.
QVBoxLayout* sectionContent(NoltSection* section) {
  auto* content = new QVBoxLayout;
  content->setContentsMargins(0, 0, 0, 0);
  content->setSpacing(kSectionSpacing);
  section->body()->addLayout(content);
  return content;
}

// One row of the list of what is recorded.
QWidget* recordedRow(const RecordedItem& item, QWidget* parent) {
  auto* row = new QWidget(parent);
  row->setObjectName("settings.recorded.row");
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(10);
  auto* icon = new NoltIconView(item.recorded ? NoltIcon::checkCircle : NoltIcon::xCircle, 14,
                                item.recorded ? NoltPalette::success : NoltPalette::danger, row);
  icon->setContentsMargins(0, 2, 0, 0);
  auto* iconBox = new QVBoxLayout;
  iconBox->setContentsMargins(0, 2, 0, 0);
  iconBox->addWidget(icon);
  // The stretch takes up the spare height, so the icon stays beside the title when the detail text
  // wraps over several lines.
  iconBox->addStretch(1);
  layout->addLayout(iconBox);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(1);
  texts->addWidget(tone(item.title, NoltFont::bodyEmphasis, NoltPalette::textPrimary, row));
  auto* detail = caption(item.detail, row);
  detail->setObjectName("settings.recorded.detail");
  texts->addWidget(detail);
  layout->addLayout(texts, 1);
  return row;
}
}  // namespace

SettingsScreen::SettingsScreen(SettingsScreenModel viewModel, AiScreenModel* ai, ai::AiScreenActions actions,
                               QWidget* parent)
    : QWidget(parent), viewModel_(viewModel) {
  setObjectName("screen.settings");
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(this);
  scroll->setObjectName("settings.scroll");
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  auto* page = new QWidget(scroll);
  page->setAutoFillBackground(false);
  auto* stack = new QVBoxLayout(page);
  stack->setContentsMargins(kScreenPadding, kScreenPadding, kScreenPadding, kScreenPadding);
  stack->setSpacing(kScreenSpacing);

  language_ = new LanguageSection(
      viewModel.defaults(), [this] { Q_EMIT languageChanged(); }, page);
  stack->addWidget(language_);

  // The clear closure holds its own copy of the view model and does not depend on this screen.
  const SettingsScreenModel vm = viewModel;
  localData_ = new LocalDataSummary([this](std::int64_t mb) { setStorageLimit(mb); },
                                    [vm](std::function<void(bool)> done) {
                                      // Without a view model the request is still answered, with
                                      // false, because the section waits for done before it leaves
                                      // its clearing step.
                                      if (vm) vm.clearAllData(std::move(done));
                                      else done(false);
                                    },
                                    page);
  stack->addWidget(localData_);

  alerts_ = new NoltSection(looked("提醒"), false, kSectionSpacing, false, page);
  alerts_->setObjectName("settings.alerts");
  auto* level = menuPicker("settings.alerts.level", alerts_);
  for (RiskLevel l : {RiskLevel::low, RiskLevel::medium, RiskLevel::high, RiskLevel::critical})
    level->addItem(q(alertLevelTitle(l)), q(std::string(toText(l))));
  // The stored level is found by item data, not by position. Setting the index from code does not
  // emit activated, so showing the stored level never writes it back.
  level->setCurrentIndex(level->findData(q(std::string(toText(alertLevel())))));
  connect(level, &QComboBox::activated, this, [this, level](int index) {
    // Writes the item's data, the same text that the lookup above searches for: choosing the third
    // entry stores "high".
    if (viewModel_) viewModel_.defaults().setString(kAlertLevelKey, level->itemData(index).toString().toStdString());
  });
  alerts_->body()->addLayout(pickerRow(looked("提醒等级"), level));
  alerts_->body()->addWidget(caption(localizedText("新发现达到该等级时，通过系统通知和窗口顶部横幅提醒。"), alerts_));
  alertsContent_ = sectionContent(alerts_);
  stack->addWidget(alerts_);

  if (ai) {
    aiSettings_ = new AiSettingsView(*ai, std::move(actions), ai->defaultOrigin(), page);
    stack->addWidget(aiSettings_);
  }

  location_ = new LocationDataSection(viewModel, page);
  stack->addWidget(location_);

  recorded_ = new NoltSection(looked("Nolt 记录什么"), false, kSectionSpacing, false, page);
  recorded_->setObjectName("settings.recorded");
  recordedContent_ = sectionContent(recorded_);
  stack->addWidget(recorded_);

  about_ = new AboutSection(viewModel, page);
  stack->addWidget(about_);
  stack->addStretch(1);
  // The page is handed over only after its layout is set; QScrollArea does not show a widget whose
  // layout is added later.
  scroll->setWidget(page);
  outer->addWidget(scroll);

  using Change = SettingsScreenModel::Change;
  // Each listed change only requests a refresh, so a snapshot that changes several values at once
  // does not redraw the page for each of them.
  viewModel_.watch(
      {Change::storageStatus, Change::ingestDiagnostics, Change::storageLimit, Change::storageLimitError,
       Change::notificationsAllowed, Change::locationDatabase, Change::locationData, Change::locationUpdate,
       Change::locationAutoUpdate, Change::locationLastChecked, Change::monitoringStatus, Change::rules,
       Change::coreFailure, Change::coreCapabilities, Change::droppedFlowEvents, Change::enforcementActive},
      this, [this] { refresh_.request(); });
  // Fills the sections before the first showing, without waiting for a change to be reported.
  refreshNow();
}

// Reads the stored value at each call and keeps no copy, so a choice made in the picker counts at
// once. Without a view model the answer is medium.
RiskLevel SettingsScreen::alertLevel() const {
  if (!viewModel_) return RiskLevel::medium;
  return alertLevelFromStored(viewModel_.defaults().stringValue(kAlertLevelKey));
}

void SettingsScreen::setStorageLimit(std::int64_t megabytes) {
  // A size that is not one of the offered options is dropped silently: 100 is forwarded, 30 is
  // not.
  if (viewModel_ && isStorageLimitOption(megabytes)) viewModel_.applyStorageLimit(megabytes);
}

void SettingsScreen::sendTestNotification() {
  // One test at a time: until the answer arrives, further calls do nothing.
  if (!viewModel_ || sending_) return;
  sending_ = true;
  // The old result is dropped before the redraw, so it is not shown beside a test that is still
  // running.
  testResult_.reset();
  refreshAlerts();
  // The answer may come after the screen has been destroyed; the QPointer is then null and the
  // answer is ignored.
  QPointer<SettingsScreen> self(this);
  viewModel_.alertCenter().sendTestNotification([self](bool sent) {
    if (!self) return;
    self->testResult_ = testNotificationResultText(sent);
    self->sending_ = false;
    self->refreshAlerts();
  });
}

void SettingsScreen::refreshNow() {
  refresh_.settle();
  if (!viewModel_) return;
  const SettingsScreenModel& vm = viewModel_;
  localData_->setValues({vm.storageStatus(), vm.ingestDiagnostics(), vm.storageLimit(), vm.storageLimitError()});
  refreshAlerts();
  location_->refresh();
  refreshRecorded();
  about_->refresh();
}

void SettingsScreen::refreshAlerts() {
  if (!viewModel_) return;
  // The three values that decide the drawing. A test run changes them twice: first to sending with
  // no result, then to not sending with a result text. Anything else drawn here from changing
  // state must be added to AlertsShown, or its changes will not appear.
  const AlertsShown shown{viewModel_.notificationsAllowed(), sending_, testResult_};
  // alertsShown_ starts empty and an empty optional equals no value, so the first call always
  // draws.
  if (alertsShown_ == shown) return;
  alertsShown_ = shown;
  clearLayout(alertsContent_);
  QWidget* parent = alerts_;
  const StatusLook status = notificationStatusLook(viewModel_.notificationsAllowed());
  auto* statusLine = new NoltLabel(q(status.text), status.icon, 13, 6, NoltFont::caption, status.tone, parent);
  statusLine->setObjectName("settings.alerts.status");
  statusLine->textLabel()->setTextFormat(Qt::PlainText);
  alertsContent_->addWidget(statusLine);
  auto* test = button("发送测试提醒", ButtonKind::secondary, "settings.alerts.test", parent);
  test->setEnabled(!sending_);
  connect(test, &QAbstractButton::clicked, this, [this] {
    // Queued because sendTestNotification redraws the section and clears the layout holding this
    // very button. The call runs after the button has finished emitting clicked.
    QMetaObject::invokeMethod(
        this, [this] { sendTestNotification(); }, Qt::QueuedConnection);
  });
  alertsContent_->addWidget(test, 0, Qt::AlignLeft);
  if (testResult_) {
    auto* result = caption(*testResult_, parent);
    result->setObjectName("settings.alerts.result");
    alertsContent_->addWidget(result);
  }
}

void SettingsScreen::refreshRecorded() {
  if (!viewModel_) return;
  auto items = recordedItems(viewModel_.storageStatus());
  // Most refreshes leave the items equal, and the rows then stay as they are.
  if (recordedShown_ == items) return;
  recordedShown_ = items;
  clearLayout(recordedContent_);
  for (const RecordedItem& item : items) recordedContent_->addWidget(recordedRow(item, recorded_));
  // The closing note lies in the same layout as the rows, so it is cleared with them and has to be
  // added again after them.
  recordedContent_->addWidget(caption(
      localizedText(
          "连接记录保存在这台电脑上。仅在开启 AI 风险识别后，将脱敏后的风险记录发送到所选 AI 服务。IP 位置在本机查询。"),
      recorded_));
}

}  // namespace nolt_app::ui::settings
