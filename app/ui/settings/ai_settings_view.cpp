/*
 * Builds the AI settings section once, then keeps it current by showing, hiding and relabelling
 * the same widgets. Edits in the service and analysis controls collect in draft_, the key and mask
 * lines are read from their fields on saving, and save() hands all of it to the coordinator.
 * redraw() follows each change the coordinator signals, while syncFromStatus() is the step that
 * replaces the draft with the stored configuration. The main switch goes round the draft and
 * changes just the enabled flag of the stored configuration. Answers arrive later through
 * callbacks, which hold a QPointer wherever they touch the section.
 */
#include "app/ui/settings/ai_settings_view.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include "app/model/ui_language.h"
#include "app/ui/ai/ai_history_view.h"
#include "app/ui/ai/ai_sheets.h"
#include "app/ui/design/components.h"
#include "app/ui/settings/settings_derivations.h"
#include "app/ui/settings/settings_widgets.h"

namespace nolt_app::ui::settings {

namespace {
constexpr int kSpacing = 10;
constexpr int kMaskMinLines = 3;
constexpr int kMaskMaxLines = 6;

// Zero margins let nested columns line up with their parent; the layout belongs to the widget it
// is installed on.
QVBoxLayout* column(QWidget* w) {
  auto* l = new QVBoxLayout(w);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(kSpacing);
  return l;
}

QWidget* smallProgress(const char* name, QWidget* parent) {
  auto* indicator = new NoltBusyIndicator(parent);
  indicator->setObjectName(name);
  return indicator;
}

// Until a status carries a configuration this yields a default message, so AI counts as off and
// the endpoint is empty. It returns a copy that callers may change before sending it.
nolt::v1::AiConfiguration storedConfiguration(const AiScreenModel& ai) {
  return ai.status().has_configuration() ? ai.status().configuration() : nolt::v1::AiConfiguration();
}

QLineEdit* field(const char* name, QWidget* parent) {
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(name);
  return edit;
}
}  // namespace

// Creates the widgets of both states up front, since redraw() touches all of them whichever group
// is visible. Signals are chosen so that filling a control from code does not count as a user
// edit.
AiSettingsView::AiSettingsView(AiScreenModel& ai, ai::AiScreenActions actions, std::string defaultOrigin,
                               QWidget* parent)
    : NoltSection(looked("AI 风险识别"), false, kSpacing, false, parent),
      ai_(&ai),
      actions_(std::move(actions)),
      defaultOrigin_(std::move(defaultOrigin)) {
  setObjectName("settings.ai");
  // One container holds the whole section, so redraw() can disable everything with a single call
  // while a configuration is being written.
  content_ = new QWidget(this);
  auto* top = column(content_);
  body()->addWidget(content_);

  enable_ = new NoltSwitch(looked("开启 AI 风险识别"), content_);
  enable_->setObjectName("settings.ai.enabled");
  // The switch keeps showing the stored state until the coordinator publishes a new one.
  connect(enable_, &QAbstractButton::clicked, this, [this] { setAiEnabled(!enable_->isOn()); });
  top->addWidget(enable_);
  top->addWidget(caption(localizedText("AI 帮你解释风险发现，并找出检测规则没有覆盖的可疑行为。默认关闭。"), content_));
  top->addWidget(caption(
      localizedText("为减少重复分析，本机会保留最多 30 天的已见应用与目标组合摘要及粗粒度日期，不上传这份记录。关闭 AI "
                    "或清除 AI 记录会删除它；分析请求、原值映射和结果仍最多保留 24 小时。"),
      content_));

  // Off.
  offGroup_ = new QWidget(content_);
  offGroup_->setObjectName("settings.ai.off");
  auto* off = column(offGroup_);
  off->addWidget(
      caption(localizedText("关闭时不自动上传 AI 分析数据；单独确认的服务器撤销与删除请求仍会联网。"), offGroup_));
  offHistory_ = button("查看发送记录", ButtonKind::secondary, "settings.ai.off.history", offGroup_);
  connect(offHistory_, &QAbstractButton::clicked, this, [this] { showHistory(); });
  off->addWidget(offHistory_, 0, Qt::AlignLeft);
  top->addWidget(offGroup_);

  // On.
  onGroup_ = new QWidget(content_);
  onGroup_->setObjectName("settings.ai.on");
  auto* on = column(onGroup_);
  on->addWidget(new NoltDivider(onGroup_));
  auto* serviceRow = new QHBoxLayout;
  serviceRow->setSpacing(0);
  service_ = new QButtonGroup(onGroup_);
  service_->setExclusive(true);
  const std::pair<nolt::v1::AiProvider, const char*> segments[] = {{nolt::v1::AI_PROVIDER_NOLT, "Nolt AI 服务（推荐）"},
                                                                   {nolt::v1::AI_PROVIDER_BYOS, "使用自己的 AI 服务"}};
  for (const auto& [value, title] : segments) {
    auto* segment = new QPushButton(looked(title), onGroup_);
    segment->setObjectName(value == nolt::v1::AI_PROVIDER_NOLT ? "settings.ai.service.default"
                                                               : "settings.ai.service.own");
    segment->setCheckable(true);
    segment->setAutoDefault(false);
    if (value == nolt::v1::AI_PROVIDER_NOLT) defaultSegment_ = segment;
    // The button id is the provider's enum value: a click hands it back for the draft, and
    // redraw() finds the segment to check by the same number.
    service_->addButton(segment, value);
    serviceRow->addWidget(segment);
  }
  serviceRow->addStretch(1);
  auto* serviceLabel = new ToneLabel(looked("AI 服务"), NoltFont::body, NoltPalette::textPrimary, onGroup_);
  auto* serviceLine = new QHBoxLayout;
  serviceLine->addWidget(serviceLabel);
  serviceLine->addSpacing(8);
  serviceLine->addLayout(serviceRow, 1);
  on->addLayout(serviceLine);
  // idClicked comes from clicks, not from setChecked(), so the redraw started here does not loop
  // back. The choice stays in the draft until it is saved.
  connect(service_, &QButtonGroup::idClicked, this, [this](int id) {
    draft_.set_provider(static_cast<nolt::v1::AiProvider>(id));
    redraw();
  });

  defaultGroup_ = new QWidget(onGroup_);
  defaultGroup_->setObjectName("settings.ai.default");
  auto* def = column(defaultGroup_);
  auto* address = new QFormLayout;
  address->setContentsMargins(0, 0, 0, 0);
  auto* origin = tone(defaultOrigin_, NoltFont::body, NoltPalette::textPrimary, defaultGroup_);
  origin->setTextInteractionFlags(Qt::TextSelectableByMouse);
  address->addRow(looked("服务地址"), origin);
  def->addLayout(address);
  operatorNote_ = tone(localizedText("运行方：Nolt，托管在 Cloudflare。不需要 API Key。"), NoltFont::body,
                       NoltPalette::textPrimary, defaultGroup_);
  def->addWidget(operatorNote_);
  def->addWidget(caption(
      localizedText(
          "使用 Nolt 服务时，还会发送随机安装 UUID、客户端版本和签名公钥指纹，注册时发送公钥；服务端记录公网来源 "
          "IP、脱敏风险摘要和 AI 判断。UUID、版本与来源 IP 不进入模型正文。访问和风险记录最多保留 24 小时。"),
      defaultGroup_));
  unavailable_ = tone(localizedText("Nolt AI 服务暂不可用，可以选择自己的 AI 服务。"), NoltFont::body,
                      NoltPalette::textSecondary, defaultGroup_);
  unavailable_->setObjectName("settings.ai.unavailable");
  def->addWidget(unavailable_);
  on->addWidget(defaultGroup_);

  ownGroup_ = new QWidget(onGroup_);
  ownGroup_->setObjectName("settings.ai.own");
  auto* own = column(ownGroup_);
  auto* form = new QFormLayout;
  form->setContentsMargins(0, 0, 0, 0);
  preset_ = menuPicker("settings.ai.preset", ownGroup_);
  for (const AiProviderPreset& p : aiProviderPresets()) preset_->addItem(q(presetTitle(p.id)), q(std::string(p.id)));
  preset_->addItem(q(presetTitle(kCustomPresetID)), q(std::string(kCustomPresetID)));
  // activated reports a user's choice and stays silent for setCurrentIndex(). Loading a stored
  // configuration therefore selects its preset without overwriting the endpoint and model with the
  // preset's values.
  connect(preset_, &QComboBox::activated, this, [this](int index) {
    provider_ = preset_->itemData(index).toString().toStdString();
    applyPreset(provider_);
  });
  form->addRow(looked("服务提供商"), preset_);
  endpoint_ = field("settings.ai.endpoint", ownGroup_);
  // textEdited fires for typing but not for setText(), so showDraft() and applyPreset() can fill
  // the field without writing back into the draft.
  connect(endpoint_, &QLineEdit::textEdited, this, [this](const QString& t) { draft_.set_endpoint(t.toStdString()); });
  form->addRow("Endpoint", endpoint_);
  model_ = field("settings.ai.model", ownGroup_);
  connect(model_, &QLineEdit::textEdited, this, [this](const QString& t) { draft_.set_model_id(t.toStdString()); });
  form->addRow(looked("模型 ID"), model_);
  // The key has no handler and no place in the draft; save() reads it straight from this field.
  key_ = field("settings.ai.key", ownGroup_);
  key_->setEchoMode(QLineEdit::Password);
  key_->setPlaceholderText(looked("留空以保留已存储的 Key"));
  form->addRow("API Key", key_);
  own->addLayout(form);
  own->addWidget(
      caption(localizedText(
                  "请求直接发到你填写的服务，不经过 Nolt 服务器。API Key 保存在钥匙串中；数据保留由该服务的条款决定。"),
              ownGroup_));
  on->addWidget(ownGroup_);

  auto* saveRow = new QHBoxLayout;
  auto* saveService = button("保存服务设置", ButtonKind::secondary, "settings.ai.saveService", onGroup_);
  connect(saveService, &QAbstractButton::clicked, this, [this] { save(); });
  auto* test = button("测试连接", ButtonKind::secondary, "settings.ai.test", onGroup_);
  connect(test, &QAbstractButton::clicked, this, [this] { testConnection(); });
  saveRow->addWidget(saveService);
  saveRow->addWidget(test);
  saveRow->addStretch(1);
  on->addLayout(saveRow);
  running_ = smallProgress("settings.ai.running", onGroup_);
  on->addWidget(running_, 0, Qt::AlignLeft);
  verified_ = tone(localizedText("连接和 JSON 响应已验证"), NoltFont::body, NoltPalette::success, onGroup_);
  verified_->setObjectName("settings.ai.verified");
  on->addWidget(verified_);
  on->addWidget(new NoltDivider(onGroup_));

  auto* stepRow = new QHBoxLayout;
  stepperLabel_ = tone(std::string(), NoltFont::body, NoltPalette::textPrimary, onGroup_);
  stepperLabel_->setObjectName("settings.ai.dailyLimitLabel");
  stepper_ = new QSpinBox(onGroup_);
  stepper_->setObjectName("settings.ai.dailyLimit");
  // The range is set before valueChanged is connected. A new spin box holds 0, and lifting it to
  // the minimum of 1 would otherwise be written into the draft as if the user had chosen it.
  stepper_->setRange(kMinDailyCases, kMaxDailyCases);
  stepper_->setSingleStep(1);
  // Unlike textEdited, valueChanged also fires for setValue(), which is why showDraft() blocks it.
  connect(stepper_, &QSpinBox::valueChanged, this, [this](int value) {
    draft_.set_daily_case_limit(static_cast<std::uint32_t>(value));
    stepperLabel_->setText(q(dailyCaseLimitText(value)));
  });
  stepRow->addWidget(stepperLabel_, 1);
  stepRow->addWidget(stepper_);
  on->addLayout(stepRow);
  leads_ = new NoltSwitch(looked("每天分析新的可疑行为"), onGroup_);
  leads_->setObjectName("settings.ai.dailyLeads");
  // The click flips the switch here, unlike the main switch, because the value is a draft edit
  // that waits for one of the save buttons.
  connect(leads_, &QAbstractButton::clicked, this, [this] {
    leads_->setOn(!leads_->isOn());
    draft_.set_daily_leads_enabled(leads_->isOn());
  });
  on->addWidget(leads_);
  on->addWidget(
      caption(localizedText("风险发现的“AI 解释”只在你点击时发送。AI 推断不改变风险等级，也不会阻断程序。"), onGroup_));
  on->addWidget(tone(localizedText("始终遮蔽（每行一项）"), NoltFont::body, NoltPalette::textPrimary, onGroup_));
  masks_ = new QPlainTextEdit(onGroup_);
  masks_->setObjectName("settings.ai.masks");
  masks_->setTabChangesFocus(true);
  // The height runs from three to six text lines plus 12 pixels. With a line spacing of 16 that is
  // 60 to 108 pixels; longer lists scroll.
  const int line = masks_->fontMetrics().lineSpacing();
  masks_->setMinimumHeight(line * kMaskMinLines + 12);
  masks_->setMaximumHeight(line * kMaskMaxLines + 12);
  on->addWidget(masks_);
  auto* saveAnalysis = button("保存分析设置", ButtonKind::secondary, "settings.ai.saveAnalysis", onGroup_);
  connect(saveAnalysis, &QAbstractButton::clicked, this, [this] { save(); });
  on->addWidget(saveAnalysis, 0, Qt::AlignLeft);
  auto* historyRow = new QHBoxLayout;
  auto* onHistory = button("查看发送记录", ButtonKind::secondary, "settings.ai.on.history", onGroup_);
  connect(onHistory, &QAbstractButton::clicked, this, [this] { showHistory(); });
  recordCount_ = caption(std::string(), onGroup_);
  recordCount_->setObjectName("settings.ai.recordCount");
  historyRow->addWidget(onHistory);
  historyRow->addWidget(recordCount_, 1);
  on->addLayout(historyRow);
  top->addWidget(onGroup_);

  top->addWidget(new NoltDivider(content_));
  top->addWidget(
      caption(localizedText("Nolt 公钥登记保留至撤销；撤销后仍保留安装 UUID、密钥指纹和时间戳，直至运营方清理。关闭 AI "
                            "或清除本地记录不会删除服务器登记。模型服务商的数据和备份不保证立即删除。"),
              content_));
  // Added to content_ rather than to the on or off group, so the registration can be withdrawn
  // while AI is switched off.
  auto* retireButton =
      button("撤销 Nolt 登记并删除服务器数据…", ButtonKind::secondaryDestructive, "settings.ai.retire", content_);
  connect(retireButton, &QAbstractButton::clicked, this,
          [this] { present(new ai::AiRetirementView([this] { retire(); }, this)); });
  top->addWidget(retireButton, 0, Qt::AlignLeft);
  retiring_ = smallProgress("settings.ai.retiring", content_);
  top->addWidget(retiring_, 0, Qt::AlignLeft);
  retirementMessage_ = caption(std::string(), content_);
  retirementMessage_->setObjectName("settings.ai.retirementMessage");
  retirementMessage_->setTone(NoltPalette::textPrimary);
  retirementMessage_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  top->addWidget(retirementMessage_);
  error_ = tone(std::string(), NoltFont::caption, NoltPalette::danger, content_);
  error_->setObjectName("settings.ai.error");
  top->addWidget(error_);

  // A change redraws but does not reload the draft, so unsaved edits survive status updates and
  // refused saves.
  connect(&ai, &AiScreenModel::changed, this, [this] { redraw(); });
  // Gives the controls a defined look before the first answer: an empty draft, with AI shown as
  // off unless the coordinator already holds a configuration.
  showDraft();
  redraw();

  // The appearance: ask for the status, then load the draft from it.
  QPointer<AiSettingsView> self(this);
  // The stop token lets the destructor withdraw the question, and the QPointer covers an answer
  // that still arrives after the section is gone.
  ai.askStatus(appearance_.get_token(), [self] {
    if (self) self->syncFromStatus();
  });
}

AiSettingsView::~AiSettingsView() { appearance_.request_stop(); }

// Brings visibility, texts and enabled states in line with the coordinator. The service choice
// follows the draft, so a click on a segment swaps the groups before anything is saved; on or off
// follows the stored configuration. It leaves the text fields and the stepper alone and can run at
// any time after construction.
void AiSettingsView::redraw() {
  // The QPointer turns null once the coordinator is destroyed, which the section may outlive.
  if (!ai_) return;
  const AiScreenModel& ai = *ai_;
  const nolt::v1::AiStatus& status = ai.status();
  const nolt::v1::AiConfiguration stored = storedConfiguration(ai);
  content_->setEnabled(!ai.configuring());
  enable_->setOn(stored.enabled());
  offGroup_->setVisible(!stored.enabled());
  offHistory_->setVisible(status.audit_records_size() > 0);
  onGroup_->setVisible(stored.enabled());
  const bool defaultService = draft_.provider() == nolt::v1::AI_PROVIDER_NOLT;
  if (QAbstractButton* segment = service_->button(draft_.provider())) segment->setChecked(true);
  else if (QAbstractButton* checked = service_->checkedButton()) {
    // The draft's provider matches neither segment, so none may stay checked. An exclusive group
    // refuses to uncheck its checked button, hence exclusivity is lifted for this one step.
    service_->setExclusive(false);
    checked->setChecked(false);
    service_->setExclusive(true);
  }
  defaultGroup_->setVisible(defaultService);
  const bool defaultReady = status.default_service_ready();
  unavailable_->setVisible(!defaultReady);
  operatorNote_->setVisible(defaultReady);
  defaultSegment_->setText(looked(defaultReady ? "Nolt AI 服务（推荐）" : "Nolt AI 服务（不可用）"));
  // Any provider other than the default service shows the own-service fields, an unset one
  // included.
  ownGroup_->setVisible(!defaultService);
  running_->setVisible(!ai.runningIDs().empty());
  // The confirmation holds for the tested endpoint alone: once a different endpoint is stored, the
  // strings differ and the line disappears.
  verified_->setVisible(ai.testedEndpoint() && *ai.testedEndpoint() == stored.endpoint());
  recordCount_->setText(q(sendRecordCountText(status.audit_records_size())));
  // The local flag covers the time from the confirmation to the action's callback, the
  // coordinator's flag a retirement it reports itself.
  retiring_->setVisible(retiringNow_ || ai.retiringDefaultService());
  retirementMessage_->setVisible(ai.retirementMessage().has_value());
  retirementMessage_->setText(q(ai.retirementMessage().value_or(std::string())));
  error_->setVisible(ai.error().has_value());
  error_->setText(q(ai.error().value_or(std::string())));
}

// Copies the draft into the editors, replacing what they show. The key field is left as it is,
// because the draft holds no key.
void AiSettingsView::showDraft() {
  endpoint_->setText(q(draft_.endpoint()));
  model_->setText(q(draft_.model_id()));
  // findData() gives -1 for an unknown id, which would leave the picker blank; max() falls back to
  // the first entry.
  preset_->setCurrentIndex(std::max(0, preset_->findData(q(provider_))));
  {
    // Without the blocker a clamped value would flow back into the draft. A stored limit of 500
    // shows as 200 in the box while the draft keeps 500 until the user changes it.
    const QSignalBlocker block(stepper_);
    // Clamping happens on the unsigned value, before the cast, so a very large limit cannot turn
    // negative.
    stepper_->setValue(
        static_cast<int>(std::clamp<std::uint32_t>(draft_.daily_case_limit(), kMinDailyCases, kMaxDailyCases)));
  }
  // The blocked signal would have set this label, so it is set by hand.
  stepperLabel_->setText(q(dailyCaseLimitText(draft_.daily_case_limit())));
  { leads_->setOn(draft_.daily_leads_enabled()); }
  masks_->setPlainText(q(maskText({draft_.always_mask().begin(), draft_.always_mask().end()})));
}

// Reloads the draft and drops unsaved edits, so it runs at defined moments: after the first
// status, after switching on and after a retirement. The picker's entry is not stored but derived
// from the endpoint; an address that matches no preset selects the custom entry.
void AiSettingsView::syncFromStatus() {
  if (!ai_) return;
  draft_ = storedConfiguration(*ai_);
  provider_ = std::string(presetID(draft_.endpoint()));
  showDraft();
  redraw();
}

// Both save buttons and the connection test end here, so each of them sends the whole draft, not
// just the settings next to it. Without a coordinator the caller is told false at once, and the
// key field keeps its text.
void AiSettingsView::save(std::function<void(bool)> done) {
  if (!ai_) {
    if (done) done(false);
    return;
  }
  // The mask lines reach the draft here and not while typing. Clearing first keeps a second save
  // from appending the same entries again.
  draft_.clear_always_mask();
  for (std::string& entry : maskEntries(masks_->toPlainText().toStdString())) draft_.add_always_mask(std::move(entry));
  const std::string typed = key_->text().toStdString();
  // The text is copied out first and the field emptied before the request, so the key does not
  // stay on screen while the answer is pending.
  key_->clear();
  // An empty field is sent as "no key given" and not as an empty key, which is what lets the
  // stored key remain.
  std::optional<std::string> apiKey;
  if (!typed.empty()) apiKey = typed;
  ai_->configure(draft_, std::move(apiKey), [done = std::move(done)](bool ok) {
    if (done) done(ok);
  });
}

// Overwrites endpoint and model together, so a preset without a model empties the model field. An
// id without a preset, such as the custom entry, changes nothing and keeps what the user typed.
// provider_ is the caller's to set.
void AiSettingsView::applyPreset(const std::string& id) {
  const AiProviderPreset* preset = findPreset(id);
  if (!preset) return;
  draft_.set_endpoint(std::string(preset->endpoint));
  draft_.set_model_id(std::string(preset->model));
  endpoint_->setText(q(draft_.endpoint()));
  model_->setText(q(draft_.model_id()));
}

// Switching on opens the consent sheet and sends nothing until it is confirmed; switching off is
// sent straight away. The switch itself moves when redraw() sees the new stored state.
void AiSettingsView::setAiEnabled(bool enabled) {
  if (!ai_) return;
  if (enabled) {
    present(new ai::AiConsentView([this] { enableAfterConsent(); }, this));
    return;
  }
  // Starts from the stored configuration, not the draft, so flipping the switch does not save
  // half-finished edits along the way.
  nolt::v1::AiConfiguration configuration = storedConfiguration(*ai_);
  configuration.set_enabled(false);
  ai_->configure(std::move(configuration), std::nullopt, [](bool) {});
}

// Runs from the consent sheet's confirmation. The result is ignored because either way the draft
// is reloaded from what is now stored.
void AiSettingsView::enableAfterConsent() {
  if (!ai_) return;
  nolt::v1::AiConfiguration configuration = storedConfiguration(*ai_);
  configuration.set_enabled(true);
  QPointer<AiSettingsView> self(this);
  ai_->configure(std::move(configuration), std::nullopt, [self](bool) {
    if (self) self->syncFromStatus();
  });
}

// Saves first, so the test runs against what the user sees in the fields. The chain is save,
// prepare, preview sheet; a refused save or an unset prepare action ends it quietly. Each step
// checks self again, since the section can be destroyed between them.
void AiSettingsView::testConnection() {
  QPointer<AiSettingsView> self(this);
  save([self](bool saved) {
    if (!self || !saved) return;
    if (!self->actions_.prepare) return;
    self->actions_.prepare(nolt::v1::AI_PURPOSE_CONNECTION_TEST, std::nullopt, true,
                           [self](ai::AiScreenActions::Prepared prepared) {
                             if (!self) return;
                             self->preview_ = std::move(prepared);
                             // An empty answer means nothing was prepared, so no sheet opens.
                             if (!self->preview_) return;
                             auto* sheet = new ai::AiPreviewView(self->actions_, *self->preview_, self);
                             // preview_ is kept while the sheet is open and dropped when it
                             // closes, whether accepted or rejected.
                             QObject::connect(sheet, &QDialog::finished, self, [self] {
                               if (self) self->preview_.reset();
                             });
                             self->present(sheet);
                           });
  });
}

void AiSettingsView::retire() {
  QPointer<AiSettingsView> self(this);
  // Set and drawn before the action starts, so the progress indicator appears without waiting for
  // the coordinator.
  retiringNow_ = true;
  redraw();
  auto done = [self] {
    if (!self) return;
    self->retiringNow_ = false;
    self->syncFromStatus();
  };
  // With no action bound, done() runs directly; otherwise the indicator would stay visible for
  // good.
  if (actions_.retireDefaultService) actions_.retireDefaultService(done);
  else done();
}

void AiSettingsView::showHistory() {
  if (!ai_) return;
  present(new ai::AiHistoryView(*ai_, actions_, std::nullopt, this));
}

// open() shows the sheet window-modal and returns at once, so callers get the outcome through
// callbacks. The sheets are children of the section and go away with it at the latest.
void AiSettingsView::present(QDialog* sheet) { sheet->open(); }

}  // namespace nolt_app::ui::settings
