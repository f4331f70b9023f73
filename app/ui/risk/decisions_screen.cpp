/*
 * Lays out a scrolling page with a status card, the blocked programs, the first-connection
 * setting, the action history and the trusted behaviours. The constructor builds the lasting parts
 * once and watches the view model; a change requests a refresh, and refreshNow then rebuilds the
 * notes and hands fresh items to the two lists. The setting and the history sections watch the
 * view model themselves, so refreshNow does not touch them.
 */
#include "app/ui/risk/decisions_screen.h"

#include <QScrollArea>
#include <QVBoxLayout>

#include "app/ui/design/card.h"
#include "app/ui/design/components.h"
#include "app/ui/risk/connection_prompts.h"
#include "app/ui/risk/decision_rows.h"
#include "app/ui/risk/risk_derivations.h"
#include "app/ui/risk/risk_widgets.h"

namespace nolt_app::risk {

using namespace nolt_app::ui;

namespace {
// Makes the slot and fills it in one step, for notes that are thrown away and rebuilt at each
// refresh.
ErrorNote* note(const std::string& text, QWidget* parent, const char* name) {
  auto* error = errorSlot(parent, name);
  showError(error, text);
  return error;
}

// A titled card with a footer; the content goes into the card.
NoltCard* decisionGroup(QVBoxLayout* column, QWidget* parent, ToneLabel* title, const char* footer, const char* name) {
  auto* group = new QWidget(parent);
  group->setObjectName(name);
  auto* layout = columnLayout(group, 8);
  // The caller makes the title without a parent; from here the group owns it.
  title->setParent(group);
  layout->addWidget(title);
  // There is no top or bottom margin because the rows and the empty texts bring their own 10
  // pixels.
  auto* card = new NoltCard(QMargins(14, 0, 14, 0), group);
  static_cast<QVBoxLayout*>(card->layout())->setSpacing(0);
  layout->addWidget(card);
  layout->addWidget(wrappingLabel(localizedQ(footer), NoltFont::caption, NoltPalette::textSecondary, group));
  column->addWidget(group);
  return card;
}

QWidget* emptyText(const char* text, QWidget* parent, const char* name) {
  auto* holder = new QWidget(parent);
  holder->setObjectName(name);
  auto* layout = columnLayout(holder, 0);
  layout->setContentsMargins(0, 10, 0, 10);
  layout->addWidget(wrappingLabel(localizedQ(text), NoltFont::body, NoltPalette::textSecondary, holder));
  return holder;
}
}  // namespace

BlockedProgramsView::BlockedProgramsView(DecisionsScreenModel viewModel, QWidget* parent)
    : QWidget(parent), viewModel_(viewModel) {
  setObjectName("screen.blocking");
  auto* column = scrollingPage(this, 20);
  QWidget* content = column->parentWidget();

  auto* status = new NoltCard(kCardInsets, content);
  status->setObjectName("decisions.status");
  // This layout is cleared at each refresh, so lasting widgets belong elsewhere.
  status_ = static_cast<QVBoxLayout*>(status->layout());
  status_->setSpacing(8);
  column->addWidget(status);

  auto* blockedCard = decisionGroup(
      column, content, new ToneLabel(localizedQ("已阻断的程序"), NoltFont::captionEmphasis, NoltPalette::textPrimary),
      "每个程序路径保留一条规则。临时规则到期自动解除，永久规则需手动解除。只统计新连接拦截次数。已跟踪连接的中断请求没有系统回执。",
      "decisions.blocked");
  // The empty text and the list share the card; refreshNow shows exactly one of them.
  noBlocks_ = emptyText("没有被阻断的程序。可在风险详情或应用详情中手动阻断，或在“检测规则”中为规则开启自动阻断。",
                        blockedCard, "decisions.noBlocks");
  blockedCard->layout()->addWidget(noBlocks_);
  blocked_ = new BlockedProgramList(viewModel, blockedCard);
  blockedCard->layout()->addWidget(blocked_);

  column->addWidget(new FirstConnectionSettings(viewModel, content));
  column->addWidget(new NetworkActionHistory(viewModel, content));

  trustedTitle_ = new ToneLabel(QString(), NoltFont::captionEmphasis, NoltPalette::textPrimary);
  trustedTitle_->setObjectName("decisions.trustedTitle");
  auto* trustedCard = decisionGroup(
      column, content, trustedTitle_,
      "认可行为只关闭一条规则的提醒。信任应用会关闭该程序的全部规则提醒，文件变化或无法核验时信任自动撤销。撤销后，仍然存在的发现会重新出现。已有阻断保持不变。",
      "decisions.trusted");
  // The error has a holder of its own, so hiding the holder also removes its 10 pixel top margin
  // when there is no error.
  auto* errorHolder = new QWidget(trustedCard);
  trustError_ = columnLayout(errorHolder, 0);
  trustError_->setContentsMargins(0, 10, 0, 0);
  trustedCard->layout()->addWidget(errorHolder);
  noTrust_ = emptyText("没有认可过的行为。可在风险详情或应用详情中认可。", trustedCard, "decisions.noTrust");
  trustedCard->layout()->addWidget(noTrust_);
  trusted_ = new TrustedBehaviorList(viewModel, trustedCard);
  trustedCard->layout()->addWidget(trusted_);
  column->addStretch(1);

  using Change = DecisionsScreenModel::Change;
  // The report is watched as well as the programs: it feeds the status notes and the attempt
  // counts in the rows, which can change while the list of programs stays the same.
  viewModel_.watch(
      {Change::blockedPrograms, Change::blockedFlowReport, Change::blockUpdateError, Change::trustedBehaviors,
       Change::trustUpdateError, Change::enforcementActive, Change::monitoringStatus},
      this, [this] { refresh_.request(); });
  // Fills the titles, notes and lists for the first time; until here the trusted title is empty.
  refreshNow();
}

// Settles the requested refresh first, then reads everything from the view model in one pass.
// Without a view model the page keeps what it last showed.
void BlockedProgramsView::refreshNow() {
  refresh_.settle();
  if (!viewModel_) return;
  const DecisionsScreenModel& vm = viewModel_;
  QWidget* statusCard = status_->parentWidget();
  // Cleared before the status row and notes are added again, or they would pile up with each
  // refresh. The order of the calls below is their order on the card.
  clearLayout(status_);
  status_->addWidget(enforcementStatusRow(vm.enforcementState(), !vm.blockedPrograms().empty(), statusCard));
  if (auto evicted = evictedNote(vm.blockedFlowReport()))
    status_->addWidget(note(*evicted, statusCard, "decisions.evicted"));
  if (auto ancestry = ancestryNote(vm.blockedFlowReport(), vm.blockedPrograms()))
    status_->addWidget(note(*ancestry, statusCard, "decisions.ancestry"));
  if (vm.blockUpdateError()) status_->addWidget(note(*vm.blockUpdateError(), statusCard, "decisions.blockError"));

  noBlocks_->setVisible(vm.blockedPrograms().empty());
  blocked_->setVisible(!vm.blockedPrograms().empty());
  // Called for an empty list too, so that old rows leave the model and the view shrinks to height
  // 0.
  blocked_->setPrograms(vm.blockedPrograms());

  trustedTitle_->setText(q(trustedGroupTitle(vm.trustedBehaviors().size())));
  clearLayout(trustError_);
  // The holder is hidden rather than removed, so a later error appears in the same place above the
  // rows.
  trustError_->parentWidget()->setVisible(vm.trustUpdateError().has_value());
  if (vm.trustUpdateError())
    trustError_->addWidget(note(*vm.trustUpdateError(), trustError_->parentWidget(), "decisions.trustError"));
  noTrust_->setVisible(vm.trustedBehaviors().empty());
  trusted_->setVisible(!vm.trustedBehaviors().empty());
  trusted_->setBehaviors(vm.trustedBehaviors());
}

}  // namespace nolt_app::risk
