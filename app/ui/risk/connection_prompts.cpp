/*
 * Builds three widgets over one view model: a card of connections waiting for an answer, a section
 * with the setting that asks, and a section of recent network actions. Their constructors lay out
 * the parts that stay, watch the view model, and end with refreshNow, which reads the current
 * values and fills in the rest. Clicks travel the other way, as calls on the view model; no click
 * handler edits the rows itself. The lists therefore change when a watched change brings
 * refreshNow back.
 */
#include "app/ui/risk/connection_prompts.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "app/ui/design/card.h"
#include "app/ui/design/formatting.h"
#include "app/ui/risk/risk_derivations.h"
#include "app/ui/risk/risk_widgets.h"

namespace nolt_app::risk {

using namespace nolt_app::ui;

namespace {
// Long paths lose their middle rather than their end, so the file name stays readable on one line.
ToneLabel* pathLine(const std::string& path, QWidget* parent) {
  return new MiddleElidedLabel(q(path), systemFont(11, QFont::Normal, true), NoltPalette::textSecondary, parent);
}

ToneLabel* caption(const QString& text, const ColorToken& tone, QWidget* parent) {
  return wrappingLabel(text, NoltFont::caption, tone, parent);
}

// The rows of a list with a divider between each two.
template <typename T, typename Make>
void fillRows(QVBoxLayout* rows, QWidget* parent, const std::vector<T>& items, Make make) {
  // Three items give row, divider, row, divider, row; one item gives no divider, and an empty list
  // adds nothing.
  for (std::size_t i = 0; i < items.size(); ++i) {
    rows->addWidget(make(items[i]));
    if (i + 1 < items.size()) rows->addWidget(new NoltDivider(parent));
  }
}
}  // namespace

// ---- Prompts ----

FirstConnectionPrompts::FirstConnectionPrompts(DecisionsScreenModel viewModel, QWidget* parent)
    : QWidget(parent), viewModel_(viewModel) {
  setObjectName("prompts");
  auto* outer = columnLayout(this, 0);
  auto* card = new NoltCard(kCardInsets, this);
  outer->addWidget(card);
  outer->addStretch(1);
  // The cast relies on the card's layout being a vertical box. refreshNow empties and refills this
  // layout, so nothing lasting may be put into it here.
  column_ = static_cast<QVBoxLayout*>(card->layout());
  column_->setSpacing(10);
  viewModel_.watch({DecisionsScreenModel::Change::blockedFlowReport}, this, [this] { refreshNow(); });
  // Shows requests already waiting when the widget is made, without needing a change to arrive
  // first.
  refreshNow();
}

// Rebuilds the whole card from the report. Without a view model it leaves the last state as it is.
// With nothing pending it stops after hiding the widget, so the heading, hint and rows exist only
// while there is a connection to answer, and hasPending() agrees with that.
void FirstConnectionPrompts::refreshNow() {
  if (!viewModel_) return;
  clearLayout(column_);
  const auto pending = pendingConnections(viewModel_.blockedFlowReport());
  hasPending_ = !pending.empty();
  setVisible(hasPending_);
  if (!hasPending_) return;
  QWidget* card = column_->parentWidget();
  auto* heading = new QHBoxLayout;
  heading->setSpacing(8);
  heading->addWidget(new NoltIconView(NoltIcon::shieldAlert, 18, NoltPalette::warning, card));
  heading->addWidget(
      new ToneLabel(localizedQ("有程序正在发起第一次连接"), NoltFont::heading, NoltPalette::textPrimary, card));
  heading->addStretch(1);
  auto* count = new ToneLabel(groupedCount(static_cast<std::int64_t>(pending.size())), NoltFont::caption,
                              NoltPalette::textSecondary, card);
  count->setObjectName("prompts.count");
  heading->addWidget(count);
  column_->addLayout(heading);
  column_->addWidget(caption(localizedQ("选择适用于该程序本次会话的所有出站目标。15 秒未回答默认放行。"),
                             NoltPalette::textSecondary, card));
  auto* rows = new QVBoxLayout;
  // The spacing is zero because the rows bring their own 8 pixel margins, which keep the dividers
  // evenly between the texts.
  rows->setSpacing(0);
  // fillRows calls this before it returns, so capturing by reference is enough here. The click
  // handlers below live longer and copy what they need.
  fillRows(rows, card, pending, [&](const PendingConnection& p) {
    auto* row = new QWidget(card);
    row->setObjectName(QString("prompts.row.") + q(p.id));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 8, 0, 8);
    layout->setSpacing(10);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* name = new ToneLabel(q(promptProgramName(p.path)), NoltFont::bodyEmphasis, NoltPalette::textPrimary, row);
    name->setObjectName("prompts.name");
    texts->addWidget(name);
    texts->addWidget(pathLine(p.path, row));
    texts->addWidget(caption(q(promptDestinationLine(p.destination)), NoltPalette::textPrimary, row));
    texts->addWidget(caption(q(promptDeadlineLine(p.deadline)), NoltPalette::textSecondary, row));
    // The stretch gives spare width to the texts, which keeps both buttons at the right edge,
    // aligned with the program name.
    layout->addLayout(texts, 1);
    layout->addSpacing(8);
    auto* allow = new NoltButton(localizedQ("允许"), ButtonKind::secondary, row);
    allow->setObjectName("prompts.allow");
    auto* deny = new NoltButton(localizedQ("拒绝"), ButtonKind::secondaryDestructive, row);
    deny->setObjectName("prompts.deny");
    layout->addWidget(allow, 0, Qt::AlignTop);
    layout->addWidget(deny, 0, Qt::AlignTop);
    // p belongs to the local list of pending connections, which is gone by the time a button is
    // clicked, so the handlers capture a copy of the id.
    const std::string id = p.id;
    // Allow answers with true and Deny with false, for this id alone. The view model is tested
    // again because the click comes long after the row was built.
    connect(allow, &QAbstractButton::clicked, this, [this, id] {
      if (viewModel_) viewModel_.resolveConnectionRequest(id, true);
    });
    connect(deny, &QAbstractButton::clicked, this, [this, id] {
      if (viewModel_) viewModel_.resolveConnectionRequest(id, false);
    });
    return row;
  });
  column_->addLayout(rows);
}

// ---- Settings ----

FirstConnectionSettings::FirstConnectionSettings(DecisionsScreenModel viewModel, QWidget* parent)
    : NoltSection(localizedQ("首次连接询问"), false, 10, false, parent), viewModel_(viewModel) {
  setObjectName("decisions.firstConnection");
  ask_ = new QCheckBox(localizedQ("首次连接前先询问"), this);
  ask_->setObjectName("decisions.askFirstConnection");
  body()->addWidget(ask_);
  body()->addWidget(caption(localizedQ("仅询问当前用户可识别的已签名程序首次出站连接。选择适用于本次会话的所有目标。"
                                       "15 秒未回答、队列已满或连接中断时默认放行。已有阻断规则优先。"),
                            NoltPalette::textSecondary, this));
  waiting_ = caption(QString(), NoltPalette::warning, this);
  waiting_->setObjectName("decisions.waiting");
  body()->addWidget(waiting_);
  // setChecked in refreshNow also emits toggled. Comparing with the view model first stops that
  // echo: if the model turns to true, the box is checked, toggled(true) arrives, the values match
  // and nothing is sent back. A user's click differs from the model and goes through.
  connect(ask_, &QCheckBox::toggled, this, [this](bool on) {
    if (viewModel_ && viewModel_.askFirstConnection() != on) viewModel_.setAskFirstConnection(on);
  });
  viewModel_.watch({DecisionsScreenModel::Change::askFirstConnection}, this, [this] { refreshNow(); });
  // The waiting line is derived from the report, not from the setting, so the section has to
  // follow both changes.
  viewModel_.watch({DecisionsScreenModel::Change::blockedFlowReport}, this, [this] { refreshNow(); });
  refreshNow();
}

// Copies the setting into the box, then shows the waiting line if there is a text for it.
// Otherwise the label is emptied and hidden, so it takes no room.
void FirstConnectionSettings::refreshNow() {
  if (!viewModel_) return;
  ask_->setChecked(viewModel_.askFirstConnection());
  const auto waiting = waitingConnectionsText(viewModel_.blockedFlowReport());
  waiting_->setText(waiting ? q(*waiting) : QString());
  waiting_->setVisible(waiting.has_value());
}

// ---- History ----

NetworkActionHistory::NetworkActionHistory(DecisionsScreenModel viewModel, QWidget* parent)
    : NoltSection(localizedQ("网络操作记录"), false, 10, false, parent), viewModel_(viewModel) {
  setObjectName("decisions.history");
  auto* list = new QWidget(this);
  // The rows get a widget of their own, so refreshNow can clear them while the footnote and the
  // clear button below remain.
  rows_ = columnLayout(list, 0);
  body()->addWidget(list);
  auto* footer = new QHBoxLayout;
  footer->setContentsMargins(0, 4, 0, 0);
  footnote_ = new ToneLabel(QString(), NoltFont::footnote, NoltPalette::textTertiary, this);
  footnote_->setObjectName("decisions.historyNote");
  footer->addWidget(footnote_, 0, Qt::AlignBaseline);
  footer->addStretch(1);
  clear_ = new NoltButton(localizedQ("清除记录"), ButtonKind::secondary, this);
  clear_->setObjectName("decisions.clearHistory");
  clear_->setToolTip(localizedQ("清除后无法恢复，但不会解除任何阻断或信任。"));
  footer->addWidget(clear_);
  body()->addLayout(footer);
  // The handler removes no rows; they go when the report changes and refreshNow reads it again.
  connect(clear_, &QAbstractButton::clicked, this, [this] {
    if (viewModel_) viewModel_.clearConnectionDecisions();
  });
  viewModel_.watch({DecisionsScreenModel::Change::blockedFlowReport}, this, [this] { refreshNow(); });
  refreshNow();
}

// Rows, footnote and the state of the clear button come from one ActionHistory value, so they
// describe the same report.
void NetworkActionHistory::refreshNow() {
  if (!viewModel_) return;
  clearLayout(rows_);
  const ActionHistory history = actionHistory(viewModel_.blockedFlowReport());
  QWidget* list = rows_->parentWidget();
  // With nothing to show, this text is the list's one entry, since fillRows then adds nothing.
  if (history.shown.empty()) {
    rows_->addWidget(wrappingLabel(localizedQ("没有网络操作记录。"), NoltFont::body, NoltPalette::textSecondary, list));
  }
  fillRows(rows_, list, history.shown, [&](const NetworkAction& a) {
    auto* row = new QWidget(list);
    row->setObjectName(QString("decisions.action.") + q(a.id));
    auto* texts = new QVBoxLayout(row);
    texts->setContentsMargins(0, 8, 0, 8);
    texts->setSpacing(2);
    texts->addWidget(new ToneLabel(q(fileNameOrPath(a.path)), NoltFont::bodyEmphasis, NoltPalette::textPrimary, row));
    texts->addWidget(pathLine(a.path, row));
    // An action without a destination line simply has one line fewer; no blank is left for it.
    if (auto destination = actionDestinationLine(a.destination))
      texts->addWidget(caption(q(*destination), NoltPalette::textPrimary, row));
    texts->addWidget(caption(q(a.reason), NoltPalette::textPrimary, row));
    texts->addWidget(caption(q(actionTimeLine(a)), NoltPalette::textSecondary, row));
    return row;
  });
  footnote_->setText(q(history.footnote));
  clear_->setEnabled(history.canClear);
}

}  // namespace nolt_app::risk
