/*
 * Builds four sections of the settings screen, where the user picks the language, limits or clears
 * local data, manages the IP location data and copies a diagnostics report. Apart from the
 * language section, they redraw the same way: refresh() empties layouts with clearLayout and fills
 * them again from current values. A redraw therefore deletes the buttons it replaces, so clicks
 * that lead to one are queued and run after the signal has returned. The local data section gets
 * its values pushed through setValues and writes through callbacks, while the location and about
 * sections read a view model and compare a snapshot first, so unchanged values cost no rebuild.
 * All of it touches widgets and must run on the main thread.
 */
#include "app/ui/settings/settings_sections.h"

#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/model/text_table.h"
#include "app/model/ui_language.h"
#include "app/ui/design/components.h"
#include "app/ui/settings/settings_derivations.h"
#include "app/ui/settings/settings_platform.h"
#include "app/ui/settings/settings_widgets.h"

namespace nolt_app::ui::settings {

namespace {
constexpr int kSectionSpacing = 10;
constexpr int kLocalDataSpacing = 8;
constexpr int kAboutLabelWidth = 96;
constexpr int kVersionFontSize = 12;
constexpr int kCodesFontSize = 10;
// Chinese source text; it goes through localizedText when a clear fails, so the stored error is in
// the language current at that moment.
constexpr const char* kClearFailedText =
    "清除数据未完成。AI 联网已暂停；请在本机服务恢复后重试清除，或重新保存 AI 设置。";
}  // namespace

// Takes index 0 until takeAt returns null, since the remaining items move down after each removal.
// Widgets are deleted at once, not with deleteLater, so this must not run inside a signal of a
// widget held by the layout. The layout itself survives, empty and ready to be refilled; it must
// not be null.
void clearLayout(QLayout* layout) {
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* w = item->widget()) delete w;
    // For a nested layout the item is the layout object itself: the recursion empties it and the
    // delete below then frees it. Spacers have neither widget nor layout and just reach that
    // delete.
    if (QLayout* inner = item->layout()) clearLayout(inner);
    delete item;
  }
}

// Language ---------------------------------------------------------------

LanguageSection::LanguageSection(nolt_platform::UserDefaults& defaults, std::function<void()> changed, QWidget* parent)
    : NoltSection(looked("通用"), false, kSectionSpacing, false, parent),
      defaults_(defaults),
      changed_(std::move(changed)) {
  setObjectName("settings.language");
  picker_ = menuPicker("settings.language.picker", this);
  const auto preferred = settingsPlatform().preferredLanguages();
  // Each entry carries its enum value as an int. The stored choice is found again by that value,
  // so the order and wording of the titles can change freely.
  for (AppLanguage choice : allAppLanguages())
    picker_->addItem(q(languageChoiceTitle(choice, preferred)), static_cast<int>(choice));
  const AppLanguage stored = appLanguageFromStored(defaults_.stringValue(kAppLanguageKey));
  picker_->setCurrentIndex(picker_->findData(static_cast<int>(stored)));
  body()->addLayout(pickerRow(looked("语言"), picker_));
  body()->addWidget(
      caption(localizedText("默认跟随系统语言；系统语言不是中文或英文时显示英文。更改后立即生效。"), this));
  // activated fires for a user's pick and not for setCurrentIndex, so restoring the stored choice
  // above does not write it back. It also fires when the current entry is picked again, which
  // stores the same value and runs changed_ once more.
  connect(picker_, &QComboBox::activated, this,
          [this](int index) { setLanguage(static_cast<AppLanguage>(picker_->itemData(index).toInt())); });
}

void LanguageSection::setLanguage(AppLanguage choice) {
  // The interface language first: what the stored change sets off must already see it.
  setCurrentUILanguage(resolvedUILanguage(choice, settingsPlatform().preferredLanguages()));
  // Stores the choice itself, not the language it resolved to, so a choice that depends on the
  // system's preferred languages is resolved afresh next time.
  defaults_.setString(kAppLanguageKey, toText(choice));
  if (changed_) changed_();
}

// Local data -------------------------------------------------------------

LocalDataSummary::LocalDataSummary(std::function<void(std::int64_t)> setStorageLimit, Clear clearData, QWidget* parent)
    : NoltSection(looked("本地数据与诊断"), false, kLocalDataSpacing, false, parent),
      setStorageLimit_(std::move(setStorageLimit)),
      clearData_(std::move(clearData)) {
  setObjectName("settings.localData");
  // Adds an empty, marginless column to the body and returns it. The order of calls sets the
  // screen order: storage_ on top, the limit row in the middle, content_ below. refresh() clears
  // just the two columns, which is how the limit row stays in place.
  const auto block = [this] {
    auto* l = new QVBoxLayout;
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(kLocalDataSpacing);
    body()->addLayout(l);
    return l;
  };
  storage_ = block();
  // The picker outlives every redraw, so an open menu is never taken away.
  picker_ = menuPicker("settings.localData.limit", this);
  for (std::int64_t mb : storageLimitOptions())
    picker_->addItem(q(limitOptionTitle(mb)), QVariant::fromValue<qint64>(mb));
  // The chosen value is read out during the signal and the work is queued, so chooseLimit, which
  // may redraw and open a dialog, runs after the picker has finished handling the pick.
  connect(picker_, &QComboBox::activated, this, [this](int index) {
    const std::int64_t chosen = picker_->itemData(index).toLongLong();
    QMetaObject::invokeMethod(
        this, [this, chosen] { chooseLimit(chosen); }, Qt::QueuedConnection);
  });
  auto* limitRow = new QHBoxLayout;
  limitRow->setSpacing(8);
  limitRow->addWidget(tone(localizedText("数据库上限"), NoltFont::body, NoltPalette::textPrimary, this));
  limitRow->addWidget(picker_);
  limitRow->addStretch(1);
  body()->addLayout(limitRow);
  content_ = block();
  // Draws once with the default Values: no storage status yet and a limit of 50. Both columns and
  // the picker must exist by now, because refresh() uses all three.
  refresh();
}

// Equal values leave the widgets alone, so repeated identical updates do not rebuild the buttons.
// The clear step and its error are not part of Values; they reach the screen through setStep.
void LocalDataSummary::setValues(Values values) {
  if (values == values_) return;
  values_ = std::move(values);
  refresh();
}

// A pick that limitChoice lets through goes straight to the callback. Any other is parked in
// pendingLimit_ until the dialog is answered. values_.storageLimit is not changed here; a new
// limit shows up when setValues delivers it.
void LocalDataSummary::chooseLimit(std::int64_t megabytes) {
  if (limitChoice(megabytes, values_.storageLimit) == LimitChoice::apply) {
    if (setStorageLimit_) setStorageLimit_(megabytes);
    return;
  }
  pendingLimit_ = megabytes;
  // Example: with 50 in effect and a pick that needs confirming, the picker jumps back to 50 while
  // pendingLimit_ holds the pick.
  refresh();  // the picker shows the limit in effect meanwhile
  confirmLower();
}

// Opens the dialog without blocking; the answer arrives in the finished handler. The box deletes
// itself on close, so nothing keeps a pointer to it beyond that handler.
void LocalDataSummary::confirmLower() {
  auto* box =
      new QMessageBox(QMessageBox::Warning, looked("调低数据库上限？"),
                      looked("如果现有数据已超过新上限，会立即删除不作为风险发现证据保留的较早一半记录，无法恢复。"
                             "依赖历史的基线和“首次出现”类规则可回看的范围也会变短。"),
                      QMessageBox::NoButton, this);
  box->setObjectName("settings.localData.lowerDialog");
  box->setTextFormat(Qt::PlainText);
  box->setWindowModality(Qt::WindowModal);
  box->setAttribute(Qt::WA_DeleteOnClose);
  QPushButton* lower = box->addButton(looked("调低上限"), QMessageBox::DestructiveRole);
  lower->setObjectName("settings.localData.lower");
  QPushButton* cancel = box->addButton(looked("取消"), QMessageBox::RejectRole);
  cancel->setObjectName("settings.localData.lowerCancel");
  // Return and Escape both lead to cancel, so lowering the limit, which can delete records for
  // good, takes a deliberate press of the other button.
  box->setDefaultButton(cancel);
  box->setEscapeButton(cancel);
  QPointer<LocalDataSummary> self(this);
  connect(box, &QMessageBox::finished, this, [self, box, lower] {
    if (!self) return;
    // The pending value is copied and cleared before the callback runs, so whatever the callback
    // sets off already sees no pending limit. Closing the box in any way other than the lower
    // button drops the value.
    const auto pending = self->pendingLimit_;
    self->pendingLimit_.reset();
    if (box->clickedButton() == lower && pending && self->setStorageLimit_) self->setStorageLimit_(*pending);
  });
  box->open();
}

// Redraws even when the step stays the same. A caller that wants an error shown must set
// clearError_ before calling this.
void LocalDataSummary::setStep(ClearStep step) {
  step_ = step;
  refresh();
}

// Rebuilds both columns from values_, step_ and clearError_. It deletes the section's current
// buttons, which is why their click handlers queue the step change instead of calling setStep
// directly.
void LocalDataSummary::refresh() {
  clearLayout(storage_);
  clearLayout(content_);
  QWidget* parent = this;
  if (!values_.storage) {
    storage_->addWidget(
        tone(localizedText("本地 Core 尚未报告存储状态。"), NoltFont::body, NoltPalette::textSecondary, parent));
  } else {
    const StorageStatus& s = *values_.storage;
    storage_->addWidget(
        tone(databaseLineText(s, values_.storageLimit), NoltFont::body, NoltPalette::textPrimary, parent));
    storage_->addWidget(caption(retentionText(s), parent));
    if (isOverLimit(s, values_.storageLimit))
      storage_->addWidget(warningLabel(overLimitText(), parent, "settings.localData.overLimit"));
    if (auto eviction = evictionText(s))
      storage_->addWidget(warningLabel(*eviction, parent, "settings.localData.eviction"));
  }
  // Puts the picker back on the limit in effect, undoing a pick that was not applied. The lookup
  // needs the same qint64 type the entries were filled with; a limit that is not among the options
  // gives index -1 and leaves the picker without a selection.
  picker_->setCurrentIndex(picker_->findData(QVariant::fromValue<qint64>(values_.storageLimit)));
  if (values_.storageLimitError) {
    auto* note = new ErrorNote(q(*values_.storageLimitError), parent);
    note->setObjectName("settings.localData.limitError");
    content_->addWidget(note);
  }
  // Dropped data.
  const IngestDiagnostics& d = values_.diagnostics;
  if (auto dropped = droppedDataText(d)) {
    content_->addWidget(warningLabel(*dropped, parent, "settings.localData.dropped"));
    // Data can be reported as dropped with no rejection codes recorded; then the warning stands
    // alone.
    if (!d.rejections.empty()) {
      auto* codes = new ToneLabel(q(rejectionCodesText(d.rejections)), systemFont(kCodesFontSize, QFont::Normal, true),
                                  NoltPalette::textSecondary, parent);
      codes->setObjectName("settings.localData.codes");
      codes->setTextFormat(Qt::PlainText);
      codes->setWordWrap(true);
      codes->setTextInteractionFlags(Qt::TextSelectableByMouse);
      content_->addWidget(codes);
    }
  } else {
    auto* fine = new NoltLabel(looked("本次运行没有丢弃格式异常的数据。"), NoltIcon::checkCircle, 13, 6,
                               NoltFont::caption, NoltPalette::textSecondary, parent);
    fine->setObjectName("settings.localData.nothingDropped");
    content_->addWidget(fine);
  }
  content_->addSpacing(2);
  content_->addWidget(new NoltDivider(parent));
  content_->addSpacing(2);
  // Clear flow.
  switch (step_) {
    case ClearStep::idle: {
      auto* row = new QHBoxLayout;
      row->setSpacing(12);
      auto* texts = new QVBoxLayout;
      texts->setSpacing(1);
      texts->addWidget(tone(localizedText("清除本地数据"), NoltFont::bodyEmphasis, NoltPalette::textPrimary, parent));
      texts->addWidget(
          caption(localizedText("删除已记录的连接、风险发现和文件访问记录。规则设置、阻断和认可会保留。"), parent));
      row->addLayout(texts, 1);
      auto* clear = button("清除数据…", ButtonKind::secondaryDestructive, "settings.localData.clear", parent);
      connect(clear, &QAbstractButton::clicked, this, [this] {
        // A new attempt forgets the last failure, so cancelling the confirmation returns to an
        // idle view without the old error.
        clearError_.reset();
        QMetaObject::invokeMethod(
            this, [this] { setStep(ClearStep::confirming); }, Qt::QueuedConnection);
      });
      row->addWidget(clear, 0, Qt::AlignVCenter);
      content_->addLayout(row);
      if (clearError_) {
        auto* note = new ErrorNote(q(*clearError_), parent);
        note->setObjectName("settings.localData.clearError");
        content_->addWidget(note);
      }
      break;
    }
    case ClearStep::confirming:
    case ClearStep::clearing: {
      content_->addWidget(new NoltLabel(
          looked(
              "清除后，本机保存的连接、风险发现和文件访问记录都会删除，无法恢复，并清空当前会话的位置缓存。“我的决定”中的阻断和认可不受影响。"),
          NoltIcon::alert, 14, 6, NoltFont::bodyEmphasis, NoltPalette::danger, parent));
      auto* row = new QHBoxLayout;
      row->setSpacing(8);
      auto* confirm = button("确认清除", ButtonKind::block, "settings.localData.confirmClear", parent);
      auto* cancel = button("取消", ButtonKind::secondary, "settings.localData.cancelClear", parent);
      // Confirming and clearing share one view. While the clear runs both buttons are disabled, so
      // it can be neither started twice nor cancelled halfway.
      const bool busy = step_ == ClearStep::clearing;
      confirm->setEnabled(!busy);
      cancel->setEnabled(!busy);
      connect(confirm, &QAbstractButton::clicked, this, [this] {
        QMetaObject::invokeMethod(
            this,
            [this] {
              // The step changes before clearData_ is called because done ignores answers outside
              // the clearing step. With this order a callback that answers immediately still
              // counts.
              setStep(ClearStep::clearing);
              QPointer<LocalDataSummary> self(this);
              // Ends the clear. It may arrive after the section is gone, hence the QPointer, and a
              // second call is dropped because the first has already left the clearing step. For
              // example, done(false) stores the error and goes to idle, and a later done(true)
              // changes nothing. It redraws widgets, so it must be called on the main thread.
              auto done = [self](bool cleared) {
                if (!self || self->step_ != ClearStep::clearing) return;
                if (!cleared) self->clearError_ = localizedText(kClearFailedText);
                self->setStep(cleared ? ClearStep::done : ClearStep::idle);
              };
              // With no clear callback the attempt counts as failed at once. Otherwise the buttons
              // stay disabled until done is called, so the callback has to report failure as well
              // as success.
              if (clearData_) clearData_(done);
              else done(false);
            },
            Qt::QueuedConnection);
      });
      connect(cancel, &QAbstractButton::clicked, this, [this] {
        QMetaObject::invokeMethod(
            this, [this] { setStep(ClearStep::idle); }, Qt::QueuedConnection);
      });
      row->addWidget(confirm);
      row->addWidget(cancel);
      row->addStretch(1);
      content_->addLayout(row);
      break;
    }
    case ClearStep::done: {
      auto* row = new QHBoxLayout;
      auto* cleared = new NoltLabel(looked("已清除本地数据。"), NoltIcon::checkCircle, 14, 6, NoltFont::body,
                                    NoltPalette::success, parent);
      cleared->setObjectName("settings.localData.cleared");
      row->addWidget(cleared, 1);
      auto* ok = button("好", ButtonKind::secondary, "settings.localData.ok", parent);
      connect(ok, &QAbstractButton::clicked, this, [this] {
        QMetaObject::invokeMethod(
            this, [this] { setStep(ClearStep::idle); }, Qt::QueuedConnection);
      });
      row->addWidget(ok);
      content_->addLayout(row);
      break;
    }
  }
}

// IP location ------------------------------------------------------------

LocationDataSection::LocationDataSection(SettingsScreenModel viewModel, QWidget* parent)
    : NoltSection(looked("IP 位置"), false, kSectionSpacing, false, parent), viewModel_(viewModel) {
  setObjectName("settings.location");
  content_ = new QVBoxLayout;
  content_->setContentsMargins(0, 0, 0, 0);
  content_->setSpacing(kSectionSpacing);
  body()->addLayout(content_);
  refresh();
}

void LocationDataSection::refresh() {
  if (!viewModel_) return;
  const SettingsScreenModel& vm = viewModel_;
  // Takes every view model value that the drawing below uses. A new value shown here must also
  // join Shown, or a change in it alone will not redraw the section. The initialisers follow the
  // field order of the struct.
  Shown now{vm.locationDatabase(), vm.locationData(), vm.locationUpdate(), vm.locationAutoUpdate(),
            vm.locationLastChecked()};
  // shown_ starts out empty, and an empty optional differs from any snapshot, so the first call
  // draws.
  if (shown_ == now) return;
  shown_ = std::move(now);
  clearLayout(content_);
  QWidget* parent = this;
  const StatusLook state = locationStateLook(vm.locationDatabase());
  auto* stateLine = new NoltLabel(q(state.text), state.icon, 13, 6, NoltFont::caption, state.tone, parent);
  stateLine->setObjectName("settings.location.state");
  stateLine->textLabel()->setTextFormat(Qt::PlainText);
  content_->addWidget(stateLine);
  if (auto version = locationVersionText(vm.locationData())) {
    auto* line = caption(*version, parent);
    line->setObjectName("settings.location.version");
    content_->addWidget(line);
  }
  content_->addWidget(caption(
      localizedText("连接的国家、城市和网络运营商用离线数据库在本机查询，不会把 IP 发给任何服务。位置为近似值。"),
      parent));
  auto* toggle = new NoltSwitch(parent);
  toggle->setObjectName("settings.location.autoUpdate");
  toggle->setAccessibleName(looked("自动更新"));
  toggle->setOn(vm.locationAutoUpdate());
  connect(toggle, &QAbstractButton::clicked, this, [this, toggle] {
    // The section is remade with the new value: not from inside the switch's own click.
    QMetaObject::invokeMethod(
        this,
        [this, on = !toggle->isOn()] {
          if (viewModel_) viewModel_.setLocationAutoUpdate(on);
        },
        Qt::QueuedConnection);
  });
  content_->addLayout(pickerRow(looked("自动更新"), toggle));
  content_->addWidget(caption(localizedText(described_text::kLocationUpdateExplanation), parent));
  auto* checkRow = new QHBoxLayout;
  checkRow->setSpacing(8);
  auto* check = button("立即检查更新", ButtonKind::secondary, "settings.location.check", parent);
  // The update status is part of the snapshot, so the end of a check causes a redraw on the next
  // refresh() and enables the button again.
  check->setEnabled(vm.locationUpdate().kind != LocationUpdateStatus::Kind::checking);
  connect(check, &QAbstractButton::clicked, this, [this] {
    if (viewModel_) viewModel_.updateLocationDatabasesNow();
  });
  checkRow->addWidget(check);
  if (auto status = locationUpdateStatusText(vm.locationUpdate(), vm.locationLastChecked())) {
    auto* line = caption(*status, parent);
    line->setObjectName("settings.location.status");
    line->setWordWrap(false);
    checkRow->addWidget(line);
  }
  checkRow->addStretch(1);
  content_->addLayout(checkRow);
  content_->addWidget(new LinkLabel(looked(described_text::kLocationAttributionLink),
                                    QUrl(q(std::string(locationAttributionURL()))), parent));
}

// About ------------------------------------------------------------------

AboutSection::AboutSection(SettingsScreenModel viewModel, QWidget* parent)
    : NoltSection(looked("关于"), false, kSectionSpacing, false, parent), viewModel_(viewModel) {
  setObjectName("settings.about");
  content_ = new QVBoxLayout;
  content_->setContentsMargins(0, 0, 0, 0);
  content_->setSpacing(kSectionSpacing);
  body()->addLayout(content_);
  refresh();
}

// Collects the inputs from the platform and the view model and leaves the wording to the free
// function of the same name. The result is both what gets copied and the basis of the redraw check
// in refresh(). Without a view model it is empty.
std::string AboutSection::diagnosticsText() const {
  if (!viewModel_) return {};
  const SettingsScreenModel& vm = viewModel_;
  const SettingsPlatform& platform = settingsPlatform();
  DiagnosticsInput in;
  in.version = aboutVersionText(platform.shortVersion, platform.buildVersion);
  in.systemLine = kernelVersionLine(platform.kernelRelease ? platform.kernelRelease() : std::string());
  in.monitoring = vm.monitoringStatus();
  in.enforcement = vm.enforcementState();
  in.rules = vm.rules();
  in.coreFailed = vm.coreFailure().has_value();
  in.missingItems = vm.coreCapabilities().missingItems();
  in.storage = vm.storageStatus();
  in.storageLimitMB = vm.storageLimit();
  in.ingest = vm.ingestDiagnostics();
  in.droppedFlowEvents = vm.droppedFlowEvents();
  // The namespace is needed: an unqualified call would find this member, which takes no arguments.
  return settings::diagnosticsText(in);
}

void AboutSection::copyDiagnostics() {
  if (settingsPlatform().copyText) settingsPlatform().copyText(q(diagnosticsText()));
  setCopied(true);
  if (!viewModel_) return;
  // Each press resets on its own; the earliest one ends the copied look.
  QPointer<AboutSection> self(this);
  // Example: presses at 0 s and 1.5 s start timers ending at 2 s and 3.5 s. The first ends the
  // copied look at 2 s; the second finds copied_ already false and does nothing. The section may
  // be destroyed before a timer ends, so the callback checks self.
  viewModel_.mainExecutor().after(kCopiedDuration, TimeBase::continuous, [self] {
    if (self) self->setCopied(false);
  });
}

void AboutSection::setCopied(bool copied) {
  if (copied_ == copied) return;
  copied_ = copied;
  refresh();
}

void AboutSection::refresh() {
  if (!viewModel_) return;
  // The report text serves as the snapshot, with a suffix so that the copied look counts as a
  // change too. Pressing copy therefore redraws even though the report is the same, and so does
  // the reset. A value shown below that left no trace in the report would not trigger a redraw by
  // itself.
  std::string now = diagnosticsText() + (copied_ ? "\ncopied" : "");
  if (shown_ == now) return;
  shown_ = std::move(now);
  clearLayout(content_);
  const SettingsScreenModel& vm = viewModel_;
  QWidget* parent = this;
  const SettingsPlatform& platform = settingsPlatform();
  auto* grid = new QGridLayout;
  grid->setHorizontalSpacing(12);
  grid->setVerticalSpacing(8);
  // Puts a label in column 0 of the given row. The shared minimum width lines up the values in
  // column 1.
  const auto key = [&](int row, std::string_view chinese) {
    auto* label = tone(localizedText(chinese), NoltFont::body, NoltPalette::textSecondary, parent);
    label->setWordWrap(false);
    label->setMinimumWidth(kAboutLabelWidth);
    grid->addWidget(label, row, 0, Qt::AlignLeft | Qt::AlignVCenter);
  };
  key(0, "版本");
  auto* version = new ToneLabel(q(aboutVersionText(platform.shortVersion, platform.buildVersion)),
                                systemFont(kVersionFontSize, QFont::Normal, true), NoltPalette::textPrimary, parent);
  version->setObjectName("settings.about.version");
  version->setTextFormat(Qt::PlainText);
  version->setTextInteractionFlags(Qt::TextSelectableByMouse);
  grid->addWidget(version, 0, 1, Qt::AlignLeft);
  key(1, "检测规则");
  auto* rules = tone(ruleCountText(vm.rules()), NoltFont::body, NoltPalette::textPrimary, parent);
  rules->setObjectName("settings.about.rules");
  rules->setWordWrap(false);
  grid->addWidget(rules, 1, 1, Qt::AlignLeft);
  key(2, "网络扩展");
  auto* collection = tone(collectionText(vm.monitoringStatus()), NoltFont::body, NoltPalette::textPrimary, parent);
  collection->setWordWrap(false);
  grid->addWidget(collection, 2, 1, Qt::AlignLeft);
  key(3, "开源许可证");
  grid->addWidget(new LinkLabel(looked("查看 Nolt 和依赖组件的许可证 ↗"), QUrl(q(std::string(licenseURL()))), parent),
                  3, 1, Qt::AlignLeft);
  // Column 2 holds nothing and takes up the spare width, which keeps the values next to their
  // labels.
  grid->setColumnStretch(2, 1);
  content_->addLayout(grid);

  auto* row = new QHBoxLayout;
  row->setSpacing(8);
  auto* copy = button(copied_ ? "已复制" : "复制诊断信息", ButtonKind::secondary, "settings.about.copy", parent);
  // Copying switches on the copied look, which redraws the section and deletes this button, so the
  // work waits until the click is over.
  connect(copy, &QAbstractButton::clicked, this, [this] {
    QMetaObject::invokeMethod(
        this, [this] { copyDiagnostics(); }, Qt::QueuedConnection);
  });
  row->addWidget(copy);
  // The log button exists only where the platform offers a viewer. This is decided when the
  // section is drawn and is not part of the redraw check; the handler looks the function up again
  // at the click.
  if (settingsPlatform().openLogViewer) {
    auto* logs = button("在“控制台”中查看日志", ButtonKind::secondary, "settings.about.logs", parent);
    connect(logs, &QAbstractButton::clicked, this, [] {
      if (settingsPlatform().openLogViewer) settingsPlatform().openLogViewer();
    });
    row->addWidget(logs);
  }
  row->addStretch(1);
  content_->addLayout(row);
  auto* note =
      tone(localizedText(
               "诊断信息只包含版本、错误代码和采集状态，不含连接记录。日志在 macOS 统一日志中，子系统为 org.nolt。"),
           NoltFont::footnote, NoltPalette::textSecondary, parent);
  note->setWordWrap(true);
  content_->addWidget(note);
}

}  // namespace nolt_app::ui::settings
