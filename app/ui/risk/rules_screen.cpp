/*
 * Shows the detection rules as a searchable list and lets the user change severity, automatic
 * blocking and whether a rule runs. Data flows one way: refreshNow reads the view model, picks
 * which card to show and rebuilds the rows. Edits go the other way, from a row's handler through
 * update to the view model, without writing the new value into the row. Handlers keep only the
 * rule's id and look the rule up when they run, so each edit starts from the values held at that
 * moment.
 */
#include "app/ui/risk/rules_screen.h"

#include <algorithm>
#include <QComboBox>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/ui/design/components.h"
#include "app/ui/risk/risk_derivations.h"
#include "app/ui/risk/risk_widgets.h"

namespace nolt_app::risk {

using namespace nolt_app::ui;

namespace {
constexpr int kEmptyStateHeight = 180;

// Hands back two pointers: the card as the result, for toggling visibility, and the inner empty
// state through `state`, which must not be null.
NoltCard* emptyCard(NoltIcon icon, const char* title, const char* detail, const char* name, NoltEmptyState** state,
                    QWidget* parent) {
  auto* card = new NoltCard(kCardInsets, parent);
  card->setObjectName(name);
  *state = new NoltEmptyState(icon, localizedQ(title), localizedQ(detail), kEmptyStateHeight, card);
  card->layout()->addWidget(*state);
  return card;
}

const ColorToken& stateColor(RuleStateKind kind) {
  switch (kind) {
    case RuleStateKind::running: return NoltPalette::success;
    case RuleStateKind::turnedOff: return NoltPalette::textSecondary;
    case RuleStateKind::skipped: return NoltPalette::warning;
  }
  // Covers values outside the enumerators; stateIcon ends the same way.
  return NoltPalette::textSecondary;
}

NoltIcon stateIcon(RuleStateKind kind) {
  switch (kind) {
    case RuleStateKind::running: return NoltIcon::checkCircle;
    case RuleStateKind::turnedOff: return NoltIcon::pause;
    case RuleStateKind::skipped: return NoltIcon::minusCircle;
  }
  return NoltIcon::minusCircle;
}

// Returns null when the id is no longer listed, so callers must check before using the result. The
// pointer refers into the model's rules and is not kept beyond the call that asked for it.
const DetectionRule* ruleOf(const RulesScreenModel& vm, const std::string& id) {
  for (const auto& r : vm.rules())
    if (r.id == id) return &r;
  return nullptr;
}

// A label and its control, 6 apart.
QWidget* controlGroup(const char* label, QWidget* control, QWidget* parent) {
  auto* group = new QWidget(parent);
  auto* row = new QHBoxLayout(group);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(6);
  row->addWidget(new ToneLabel(localizedQ(label), systemFont(12), NoltPalette::textSecondary, group));
  control->setParent(group);
  row->addWidget(control);
  return group;
}
}  // namespace

RulesScreen::RulesScreen(RulesScreenModel viewModel, QWidget* parent) : QWidget(parent), viewModel_(viewModel) {
  setObjectName("screen.rules");
  auto* column = scrollingPage(this, 20);
  // The scrolled content, not this screen, is the parent of everything in the column.
  QWidget* content = column->parentWidget();

  search_ = new NoltSearchField(localizedQ("搜索规则"), content);
  search_->setObjectName("rules.search");
  search_->setFixedWidth(kRulesSearchWidth);
  column->addWidget(search_);
  error_ = errorSlot(content, "rules.error");
  column->addWidget(error_);

  unavailableCard_ = emptyCard(NoltIcon::sliders, "规则不可用", "本地 Nolt Core 尚未返回规则列表。",
                               "rules.unavailable", &unavailable_, content);
  column->addWidget(unavailableCard_);
  noMatchCard_ =
      emptyCard(NoltIcon::search, "没有匹配的规则", "尝试搜索规则名称或编号。", "rules.noMatch", &noMatch_, content);
  column->addWidget(noMatchCard_);
  auto* list = new NoltCard(QMargins(14, 0, 14, 0), content);
  list->setObjectName("rules.list");
  // The cast is unchecked: it relies on the card's layout being a QVBoxLayout.
  rows_ = static_cast<QVBoxLayout*>(list->layout());
  rows_->setSpacing(0);
  list_ = list;
  column->addWidget(list_);

  column->addWidget(wrappingLabel(
      localizedQ("停用的规则不再运行，它的发现会从列表中移除。“跳过”表示缺少所需数据，规则没有运行，不能视为没有风险。"
                 "“自动阻断”默认关闭；开启后，这条规则发现的程序会被禁止联网，系统程序除外。设置只保存在本机。"
                 "阻断和认可过的行为都在“我的决定”中，可随时撤销。"),
      NoltFont::caption, NoltPalette::textSecondary, content));
  // Takes the spare height, so a short list stays at the top of the page.
  column->addStretch(1);

  // Typing rebuilds the list at once, while model changes go through refresh_.
  connect(search_, &NoltSearchField::textChanged, this, [this] { refreshNow(); });
  viewModel_.watch({RulesScreenModel::Change::rules, RulesScreenModel::Change::ruleUpdateError}, this,
                   [this] { refresh_.request(); });
  // Must come last, since refreshNow uses the search field, the error note, all three cards and
  // rows_.
  refreshNow();
}

QMessageBox* RulesScreen::autoBlockConfirmation() const { return confirmation_; }

void RulesScreen::refreshNow() {
  refresh_.settle();
  if (!viewModel_) return;
  const RulesScreenModel& vm = viewModel_;
  showError(error_, vm.ruleUpdateError());
  const auto shown = filteredRules(vm.rules(), search_->text().toStdString());
  // The three conditions separate no rules at all, rules without a match, and matches. With 12
  // rules and a search that fits none, only the no-match card shows; with 3 matches, only the list
  // does.
  unavailableCard_->setVisible(vm.rules().empty());
  noMatchCard_->setVisible(!vm.rules().empty() && shown.empty());
  list_->setVisible(!shown.empty());
  // Rows are rebuilt rather than updated, so a pointer to a row or its controls is good only until
  // the next refresh.
  clearLayout(rows_);
  for (std::size_t i = 0; i < shown.size(); ++i) {
    rows_->addWidget(makeRow(shown[i], list_));
    // Dividers go between rows only: 3 rules get 2.
    if (i + 1 < shown.size()) rows_->addWidget(new NoltDivider(list_));
  }
}

namespace {
// A rule's title: on one line while the row has room, wrapped when it has not.
// A wrapping label asks for a narrower width than its text needs; this one
// asks for its whole line, so it wraps only when the row is too narrow.
class RuleTitle : public ToneLabel {
 public:
  RuleTitle(const QString& text, const ColorToken& tone, QWidget* parent)
      : ToneLabel(text, NoltFont::bodyEmphasis, tone, parent) {
    setWordWrap(true);
  }
  // Measures the whole text on one line and asks for at least that width. For a text 200 wide with
  // no margin, line is 201; if the wrapping label would ask for 150, the hint becomes 201 wide,
  // with the height the text needs at 201.
  QSize sizeHint() const override {
    const QSize wrapped = ToneLabel::sizeHint();
    const int line = fontMetrics().horizontalAdvance(text()) + 2 * margin() + 1;
    return {std::max(wrapped.width(), line), heightForWidth(line)};
  }
};
}  // namespace

// Builds one row from the rule as it stands now. A rule that is off gets a greyed title and
// disabled severity and auto-block controls.
QWidget* RulesScreen::makeRow(const DetectionRule& rule, QWidget* parent) {
  const bool enabled = isRuleEnabled(rule);
  auto* row = new QWidget(parent);
  row->setObjectName(QString("rules.row.") + q(rule.id));
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 10, 0, 10);
  layout->setSpacing(12);

  auto* texts = new QVBoxLayout;
  texts->setSpacing(4);
  auto* heading = new QHBoxLayout;
  heading->setSpacing(8);
  // The title wraps, so that a long one never pushes the switches out of the row.
  auto* title = new RuleTitle(q(rule.title), enabled ? NoltPalette::textPrimary : NoltPalette::textSecondary, row);
  heading->addWidget(title, 0, Qt::AlignTop);
  heading->addWidget(new ToneLabel(q(rule.id), systemFont(11, QFont::Normal, true), NoltPalette::textTertiary, row), 0,
                     Qt::AlignTop);
  heading->addStretch(1);
  texts->addLayout(heading);
  texts->addWidget(wrappingLabel(q(rule.summary), systemFont(12), NoltPalette::textSecondary, row));
  const RuleStateLabel state = stateLabel(rule);
  auto* stateRow =
      new NoltLabel(q(state.text), stateIcon(state.kind), 12, 6, NoltFont::footnote, stateColor(state.kind), row);
  stateRow->setObjectName("rule.state");
  stateRow->textLabel()->setWordWrap(true);
  texts->addWidget(stateRow);
  // The stretch gives the text column the spare width, leaving the controls at the size they ask
  // for.
  layout->addLayout(texts, 1);

  auto* controls = new QHBoxLayout;
  controls->setSpacing(14);
  // The handlers run after this method has returned, so they capture a copy of the id instead of
  // the reference.
  const std::string id = rule.id;

  auto* picker = new QComboBox;
  picker->setObjectName("rule.severity");
  picker->setFont(systemFont(12));
  picker->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  int current = 0;
  const auto options = severityOverrideOptions();
  for (std::size_t i = 0; i < options.size(); ++i) {
    // The item data carries the level as an integer, with -1 for no override. The handler below
    // reverses this: a negative value becomes nullopt, anything else is cast back to RiskLevel, so
    // level values must not be negative.
    picker->addItem(q(options[i].title), options[i].level ? static_cast<int>(*options[i].level) : -1);
    // Two empty optionals compare equal, so a rule without an override selects the option without
    // a level. If nothing matches, current stays 0.
    if (options[i].level == rule.severityOverride) current = static_cast<int>(i);
  }
  picker->setCurrentIndex(current);
  // activated fires when the user picks an item, even the one already shown, but not on
  // setCurrentIndex. Neither the initial selection nor the reset inside the handler therefore
  // sends an update.
  connect(picker, &QComboBox::activated, this, [this, id, picker, current](int index) {
    // The picker shows the rule as held until a snapshot carries the choice.
    const int value = picker->itemData(index).toInt();
    picker->setCurrentIndex(current);
    const DetectionRule* r = viewModel_ ? ruleOf(viewModel_, id) : nullptr;
    if (!r) return;
    const auto s = withSeverity(*r, value < 0 ? std::nullopt : std::optional(static_cast<RiskLevel>(value)));
    // updateRule takes all three settings together, so the two the user did not touch are passed
    // along from the current rule.
    update(id, s.enabled, s.severityOverride, s.autoBlock);
  });
  auto* severity = controlGroup("严重度", picker, row);
  setGroupEnabled(severity, enabled);
  controls->addWidget(severity);

  auto* autoBlock = new NoltSwitch;
  autoBlock->setObjectName("rule.autoBlock");
  autoBlock->setOn(rule.autoBlock);
  // A click asks for the opposite of what the switch shows: with isOn() false, setAutoBlock is
  // called with true. The switch itself is not set here, so a cancelled confirmation leaves
  // nothing to undo.
  connect(autoBlock, &QAbstractButton::clicked, this, [this, id, autoBlock] { setAutoBlock(id, !autoBlock->isOn()); });
  auto* autoGroup = controlGroup("自动阻断", autoBlock, row);
  // The switch draws its own disabled state; dimming the whole group would
  // dim it twice, so only the caption takes the group's dimming.
  autoGroup->setEnabled(enabled);
  // controlGroup creates the caption before it adopts the control, so the first ToneLabel found is
  // the caption.
  setGroupEnabled(autoGroup->findChild<ToneLabel*>(), enabled);
  autoGroup->setToolTip(localizedQ("发现风险时自动禁止相关程序联网"));
  controls->addWidget(autoGroup);

  auto* enabledSwitch = new NoltSwitch;
  enabledSwitch->setObjectName("rule.enabled");
  enabledSwitch->setOn(enabled);
  connect(enabledSwitch, &QAbstractButton::clicked, this, [this, id, enabledSwitch] {
    const DetectionRule* r = viewModel_ ? ruleOf(viewModel_, id) : nullptr;
    if (!r) return;
    const auto s = withEnabled(*r, !enabledSwitch->isOn());
    update(id, s.enabled, s.severityOverride, s.autoBlock);
  });
  // This group is not disabled with the others; otherwise a rule that is off could not be turned
  // on again.
  controls->addWidget(controlGroup("启用", enabledSwitch, row));
  layout->addLayout(controls);
  return row;
}

// Settings returned by withAutoBlockSwitched are sent straight away. An empty result means the
// user has to confirm first, and nothing is sent until then.
void RulesScreen::setAutoBlock(const std::string& ruleID, bool on) {
  const DetectionRule* rule = viewModel_ ? ruleOf(viewModel_, ruleID) : nullptr;
  if (!rule) return;
  if (auto settings = withAutoBlockSwitched(*rule, on)) {
    update(ruleID, settings->enabled, settings->severityOverride, settings->autoBlock);
    return;
  }
  // One confirmation at a time: a further request while a dialog is up is dropped, even for
  // another rule.
  if (confirmation_) return;
  auto* box = new QMessageBox(this);
  confirmation_ = box;
  box->setObjectName("rules.autoBlockConfirmation");
  // The box deletes itself on closing. confirmation_ has to read as null after that, or the check
  // above would turn away later requests.
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::WindowModal);
  box->setIcon(QMessageBox::Warning);
  box->setText(q(fillPlaceholders(localizedText("开启“%@”的自动阻断？"), {rule->title})));
  box->setInformativeText(
      localizedQ("这条规则以后发现风险时，Nolt 会直接禁止相关程序联网，不再询问。规则可能误报；"
                 "被阻断的程序可在“我的决定”中恢复。系统程序不会被阻断。"));
  QPushButton* confirm = box->addButton(localizedQ("开启自动阻断"), QMessageBox::AcceptRole);
  confirm->setObjectName("rules.autoBlockConfirm");
  QPushButton* cancel = box->addButton(localizedQ("取消"), QMessageBox::RejectRole);
  cancel->setObjectName("rules.autoBlockCancel");
  // Cancel answers both Escape and Enter, so turning automatic blocking on takes a deliberate
  // choice of the other button.
  box->setEscapeButton(cancel);
  box->setDefaultButton(cancel);
  // Only this button has a handler; cancelling just closes the box. If the rule has disappeared in
  // the meantime, confirming sends nothing.
  connect(confirm, &QPushButton::clicked, this, [this, ruleID] {
    // The values the rule holds when the user confirms.
    const DetectionRule* r = viewModel_ ? ruleOf(viewModel_, ruleID) : nullptr;
    if (!r) return;
    const auto s = withAutoBlockConfirmed(*r);
    update(ruleID, s.enabled, s.severityOverride, s.autoBlock);
  });
  // open returns immediately, so the answer arrives later through the clicked handler.
  box->open();
}

// The single way out for edits from the picker, both switches and the dialog. It does nothing
// without a view model and leaves the widgets alone; they follow when the model reports a change.
void RulesScreen::update(const std::string& ruleID, bool enabled, std::optional<RiskLevel> severityOverride,
                         bool autoBlock) {
  if (viewModel_) viewModel_.updateRule(ruleID, enabled, severityOverride, autoBlock);
}

}  // namespace nolt_app::risk
