/*
 * Builds the dialog that explains one finding, the banner that announces a new one, and the
 * presenter that puts both over the window. View model changes reach the presenter, which opens,
 * updates or closes the dialog and swaps the banner; clicks go back to the view model, and the
 * resulting change drives the next redraw. The dialog draws its fixed sections once and rebuilds
 * the related lists and the blocking section on each refresh. The banner and the first-connection
 * prompts share one overlay area, where pending prompts hide the banner. Dialogs delete themselves
 * on close, so they are held through QPointer.
 */
#include "app/ui/risk/finding_detail.h"

#include <QApplication>
#include <QEvent>
#include <QGraphicsDropShadowEffect>
#include <algorithm>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/ui/ai/ai_assessment_views.h"
#include "app/ui/design/components.h"
#include "app/ui/design/formatting.h"
#include "app/ui/design/icon_shape.h"
#include "app/ui/risk/block_sheet.h"
#include "app/ui/risk/connection_prompts.h"
#include "app/ui/risk/findings_screen.h"
#include "app/ui/risk/risk_widgets.h"
#include "app/ui/risk/trust_button.h"

namespace nolt_app::risk {

using namespace nolt_app::ui;

namespace {
// Used both to place the banner and to work out how much of the subject line fits, so the two stay
// in step.
constexpr int kBannerWidth = 560;
// Kept free on each side of an overlay, so a narrow detail area loses 48 pixels in all.
constexpr int kOverlaySideMargin = 24;
// Cap on the title's minimum width. Of the dialog's 640 pixels, margins take 40, the icon 32 and
// the two gaps beside the titles 28, leaving 540; a title at 380 leaves 160 for the badge, the
// button and their spacing. A title measuring 200 asks for 202, one measuring 900 asks for 380 and
// wraps.
constexpr int kTitleRoom = 380;

// Mixes each channel as base * (1 - alpha) + tone * alpha. With alpha 0.1, a base of 1.0 and a
// tone of 0.5 give 0.95. The result is opaque, so the band does not depend on what is painted
// beneath it.
QColor tinted(RiskLevel level, Appearance appearance) {
  const QColor base = tokenColor(NoltPalette::windowBackground);
  const QColor tone = severitySwatch(level).color(appearance);
  const double alpha = appearance == Appearance::dark ? NoltSwatch::kTintDark : NoltSwatch::kTintLight;
  return QColor::fromRgbF(float(base.redF() * (1 - alpha) + tone.redF() * alpha),
                          float(base.greenF() * (1 - alpha) + tone.greenF() * alpha),
                          float(base.blueF() * (1 - alpha) + tone.blueF() * alpha));
}

// The header band: the severity colour laid thinly over the window background.
class HeaderBand : public QWidget {
 public:
  HeaderBand(RiskLevel level, QWidget* parent) : QWidget(parent), level_(level) {}

 protected:
  // The colour is worked out at paint time, so a repaint after a light or dark switch uses the new
  // appearance.
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(rect(), tinted(level_, currentAppearance()));
  }

 private:
  RiskLevel level_;
};

// The path takes all spare width and is shortened in the middle, which keeps the start of the path
// and the file name readable. The time is shown without its date.
QWidget* fileRow(const FileActivity& activity, QWidget* parent) {
  auto* row = new QWidget(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(10);
  layout->addWidget(
      new MiddleElidedLabel(q(activity.path), systemFont(11, QFont::Normal, true), NoltPalette::textPrimary, row), 1);
  layout->addWidget(new ToneLabel(q(formattedDate(activity.timestamp, DateStyle::omitted, TimeStyle::standard)),
                                  NoltFont::caption, NoltPalette::textSecondary, row));
  return row;
}

// A section: its title row, then the body column given back.
QVBoxLayout* addSection(QVBoxLayout* sections, QWidget* parent, NoltIcon icon, const QString& title, const char* name,
                        QWidget** holder = nullptr) {
  auto* section = new QWidget(parent);
  section->setObjectName(name);
  auto* column = columnLayout(section, 8);
  // The title row must stay item 0 of the column: fillBlocking() keeps that item and removes
  // everything after it.
  column->addWidget(sectionTitleRow(icon, title, section));
  sections->addWidget(section);
  if (holder) *holder = section;
  return column;
}
}  // namespace

// ---- Detail ----

FindingDetailView::FindingDetailView(FindingDetailModel viewModel, SecurityFinding finding, QWidget* parent)
    : QDialog(parent), viewModel_(viewModel), finding_(std::move(finding)) {
  setObjectName("findingDetail");
  setWindowModality(Qt::WindowModal);
  setWindowTitle(q(finding_.title));
  setFixedWidth(kFindingDetailWidth);
  setMinimumHeight(kFindingDetailMinHeight);
  setMaximumHeight(kFindingDetailMaxHeight);
  resize(kFindingDetailWidth, kFindingDetailIdealHeight);
  // Must be read before the first refreshNow() at the end of the constructor. That call compares
  // this value with the current state, so a finding that was already trusted when opened does not
  // count as a change.
  wasTrusted_ = viewModel.decisions().isTrusted(finding_);

  auto* frame = columnLayout(this, 0);

  // Header.
  auto* header = new HeaderBand(finding_.severity, this);
  header->setObjectName("findingDetail.header");
  auto* headerRow = new QHBoxLayout(header);
  headerRow->setContentsMargins(20, 20, 20, 20);
  headerRow->setSpacing(14);
  auto* icon = new NoltIconView(severityIcon(finding_.severity), 32, std::nullopt, header);
  QPalette iconPalette = icon->palette();
  iconPalette.setColor(QPalette::WindowText, severitySwatch(finding_.severity).color(currentAppearance()));
  icon->setPalette(iconPalette);
  headerRow->addWidget(icon, 0, Qt::AlignTop);
  auto* titles = new QVBoxLayout;
  titles->setSpacing(6);
  auto* titleRow = new QHBoxLayout;
  titleRow->setSpacing(8);
  auto* title = new ToneLabel(q(finding_.title), systemFont(20, QFont::Bold), NoltPalette::textPrimary, header);
  title->setObjectName("findingDetail.title");
  title->setWordWrap(true);
  // A wrapping label guesses a narrow width: take the title's own, up to what the header leaves.
  title->setMinimumWidth(std::min(QFontMetrics(title->font()).horizontalAdvance(title->text()) + 2, kTitleRoom));
  titleRow->addWidget(title);
  titleRow->addWidget(new NoltBadge(riskBadgeLook(finding_.severity), header), 0, Qt::AlignVCenter);
  titleRow->addStretch(1);
  titles->addLayout(titleRow);
  auto* subject = new NoltLabel(q(findingSubjectLine(finding_)), NoltIcon::app, 14, 6, NoltFont::body,
                                NoltPalette::textPrimary, header);
  subject->setObjectName("findingDetail.subject");
  subject->textLabel()->setTextInteractionFlags(Qt::TextSelectableByMouse);
  titles->addWidget(subject);
  auto* meta = new QHBoxLayout;
  meta->setSpacing(12);
  meta->addWidget(
      new ToneLabel(q(finding_.ruleID), systemFont(11, QFont::Normal, true), NoltPalette::textSecondary, header));
  meta->addWidget(
      new ToneLabel(q(detectionTimeText(finding_.detectedAt)), NoltFont::caption, NoltPalette::textSecondary, header));
  meta->addStretch(1);
  titles->addLayout(meta);
  headerRow->addLayout(titles, 1);
  auto* done = new NoltButton(localizedQ("完成"), ButtonKind::secondary, header);
  done->setObjectName("findingDetail.done");
  headerRow->addWidget(done, 0, Qt::AlignTop);
  // Closing this way emits finished(), which the presenter uses to clear the presented finding in
  // the view model.
  connect(done, &QAbstractButton::clicked, this, &QDialog::reject);
  frame->addWidget(header);
  frame->addWidget(new NoltDivider(this));

  // Sections.
  auto* scroll = new QScrollArea(this);
  scroll->setObjectName("findingDetail.scroll");
  // The content follows the viewport's width. There is no horizontal scroll bar, so long text has
  // to wrap to that width.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* content = new QWidget(scroll);
  auto* sections = new QVBoxLayout(content);
  sections->setContentsMargins(20, 20, 20, 20);
  sections->setSpacing(18);

  addSection(sections, content, NoltIcon::search, localizedQ("判断依据"), "findingDetail.basis")
      ->addWidget(wrappingLabel(q(finding_.summary), NoltFont::body, NoltPalette::textPrimary, content, true));

  auto* evidence =
      addSection(sections, content, NoltIcon::checklist, localizedQ("结构化证据"), "findingDetail.evidence");
  for (const auto& line : finding_.evidence)
    evidence->addWidget(wrappingLabel(q(line), systemFont(12), NoltPalette::textPrimary, content, true));
  // Left empty here: its wording depends on whether related file activity exists, which
  // fillRelated() looks up.
  auto* note = wrappingLabel(QString(), NoltFont::caption, NoltPalette::textSecondary, content);
  note->setObjectName("findingDetail.evidenceNote");
  evidence->addWidget(note);
  evidenceNote_ = note;

  // Sections 3 and 4 are filled from the view model's lists.
  connections_ = new QWidget(content);
  // Unlike the sections made by addSection(), this container and the file activity one hold no
  // fixed title. fillRelated() clears them completely and adds the title again, because it carries
  // a count.
  connections_->setObjectName("findingDetail.connections");
  columnLayout(connections_, 8);
  sections->addWidget(connections_);
  fileActivity_ = new QWidget(content);
  fileActivity_->setObjectName("findingDetail.fileActivity");
  columnLayout(fileActivity_, 8);
  sections->addWidget(fileActivity_);

  aiSlot_ = new QWidget(content);  // the AI explanation joins here
  aiSlot_->setObjectName("findingDetail.ai");
  auto* aiColumn = columnLayout(aiSlot_, 0);
  // The slot exists in both cases, so aiSlot() has a widget to return even when there is no AI
  // model.
  if (AiScreenModel* aiModel = viewModel.ai().screenModel())
    aiColumn->addWidget(
        new ui::ai::AiFindingExplanationView(*aiModel, ui::ai::aiActionsFor(*aiModel), finding_.id, aiSlot_));
  else aiSlot_->hide();
  sections->addWidget(aiSlot_);

  addSection(sections, content, NoltIcon::bulb, localizedQ("处置建议"), "findingDetail.recommendation")
      ->addWidget(wrappingLabel(q(finding_.recommendation), NoltFont::body, NoltPalette::textPrimary, content, true));

  // The layout is kept rather than the section widget, since fillBlocking() adds to it and reaches
  // the widget through parentWidget().
  blocking_ = addSection(sections, content, NoltIcon::hand, localizedQ("阻断联网"), "findingDetail.blocking");

  auto* alerts = addSection(sections, content, NoltIcon::seal, localizedQ("提醒设置"), "findingDetail.alerts");
  // Decided once, when the dialog is built. Without a trust subject there is no approve button,
  // and trustButton_ and trustError_ stay null, which is why refreshNow() tests trustError_ first.
  if (!finding_.trustSubject) {
    alerts->addWidget(wrappingLabel(localizedQ("这条发现没有可识别的程序，或者程序签名已失效，因此不能认可。"),
                                    NoltFont::body, NoltPalette::textSecondary, content));
  } else {
    const TrustSubject& s = *finding_.trustSubject;
    alerts->addWidget(wrappingLabel(
        q(fillPlaceholders(localizedText("认可此行为只关闭“%@”提醒。信任应用会关闭这个可执行文件触发的所有规则提醒，"
                                         "直到文件变化或你撤销信任。"),
                           {finding_.title})),
        systemFont(12), NoltPalette::textPrimary, content));
    alerts->addWidget(new NoltKeyValueGrid({{localizedQ("程序"), q(s.executablePath), true},
                                            {localizedQ("签名"), q(TrustSubject::signerDescription(s.signer)), false}},
                                           74, NoltFont::caption, content));
    // Shown just for signers that needsPathOnlyWarning() picks out, above the buttons so that it
    // is read before a choice is made.
    if (needsPathOnlyWarning(s.signer)) {
      auto* warning = new PathOnlyTrustWarning(content);
      warning->setObjectName("findingDetail.pathOnlyWarning");
      warning->textLabel()->setWordWrap(true);
      alerts->addWidget(warning);
    }
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    auto* approve = new NoltButton(localizedQ("我认可此行为"), ButtonKind::trust, content);
    approve->setObjectName("findingDetail.approve");
    connect(approve, &QAbstractButton::clicked, this, [this] { confirmApproval(); });
    buttons->addWidget(approve);
    trustButton_ = new TrustAppButton(viewModel.decisions(), s, content);
    buttons->addWidget(trustButton_);
    buttons->addStretch(1);
    alerts->addLayout(buttons);
    trustError_ = errorSlot(content, "findingDetail.trustError");
    alerts->addWidget(trustError_);
    alerts->addWidget(wrappingLabel(localizedQ("认可只影响提醒，不会解除已设置的联网阻断。可以在“我的决定”中撤销。"),
                                    NoltFont::caption, NoltPalette::textSecondary, content));
  }
  sections->addStretch(1);
  scroll->setWidget(content);
  frame->addWidget(scroll, 1);

  using Change = FindingDetailModel::Change;
  using Decision = DecisionsScreenModel::Change;
  // Changes ask for a refresh instead of running it inside the notification. Several changes in
  // one turn then cost one rebuild, and a change caused by the unblock button does not make
  // fillBlocking() delete that button during its own click.
  viewModel_.watch({Change::flows, Change::fileActivities, Change::findings}, this, [this] { refresh_.request(); });
  viewModel_.decisions().watch({Decision::blockedPrograms, Decision::blockedFlowReport, Decision::blockUpdateError,
                                Decision::trustUpdateError, Decision::trustedBehaviors, Decision::enforcementActive},
                               this, [this] { refresh_.request(); });
  // Fills the lists before the dialog is first shown. It has to come last, because it writes into
  // widgets and layouts created above.
  refreshNow();
}

// Null until a sheet is opened, and null again once the closed sheet has been destroyed. The
// approval box below behaves the same way.
BlockProgramSheet* FindingDetailView::blockSheet() const { return blockSheet_; }
QMessageBox* FindingDetailView::approvalConfirmation() const { return approval_; }

// Checks trust before anything else: if the change calls for closing, the dialog is accepted and
// nothing is rebuilt. wasTrusted_ is updated first, so each change is judged once, against the
// state seen by the previous refresh.
void FindingDetailView::refreshNow() {
  refresh_.settle();
  if (!viewModel_) return;
  const bool trusted = viewModel_.decisions().isTrusted(finding_);
  const bool closes = closesOnTrustChange(wasTrusted_, trusted);
  wasTrusted_ = trusted;
  if (closes) {
    accept();
    return;
  }
  fillRelated();
  fillBlocking();
  if (trustError_) showError(trustError_, viewModel_.decisions().trustUpdateError());
}

// Ignores a different finding and an identical copy, so calling it on every presenter refresh
// costs no rebuild. After a real change the related lists and the blocking section follow the new
// copy; the header, summary and evidence lines keep what the constructor drew.
void FindingDetailView::followFinding(SecurityFinding finding) {
  if (finding.id != finding_.id || finding == finding_) return;
  finding_ = std::move(finding);
  refresh_.request();
}

// Rebuilds both lists from scratch. The files are fetched first because the evidence note higher
// up in the dialog also depends on whether there are any.
void FindingDetailView::fillRelated() {
  const FindingDetailModel& vm = viewModel_;
  const auto files = vm.relatedFileActivities(finding_);
  // The member is held as a plain QWidget pointer, so this cast relies on wrappingLabel() having
  // created a QLabel.
  static_cast<QLabel*>(evidenceNote_)->setText(q(evidenceNote(!files.empty())));

  auto* connections = connections_->layout();
  clearLayout(connections);
  // No plan means no section: the container is hidden, so it leaves no gap in the column. The
  // title shows plan->titleCount, which is separate from the number of rows in plan->shown.
  const auto plan = relatedConnections(finding_.connectionCount, vm.relatedFlows(finding_));
  connections_->setVisible(plan.has_value());
  if (plan) {
    connections->addWidget(sectionTitleRow(
        NoltIcon::globe, q(fillPlaceholders(localizedText("相关连接（%@）"), {plan->titleCount})), connections_));
    auto* card = new NoltCard(kListCardInsets, connections_);
    card->setObjectName("findingDetail.connectionRows");
    // Relies on the card's own layout being a QVBoxLayout.
    auto* rows = static_cast<QVBoxLayout*>(card->layout());
    rows->setSpacing(0);
    for (std::size_t i = 0; i < plan->shown.size(); ++i) {
      rows->addWidget(new FlowRow(plan->shown[i], false, card));
      // A divider goes between rows and not after the last: three rows get two dividers, one row
      // gets none.
      if (i + 1 < plan->shown.size()) rows->addWidget(new NoltDivider(card));
    }
    connections->addWidget(card);
    if (plan->note) {
      auto* note = wrappingLabel(q(*plan->note), NoltFont::caption, NoltPalette::textSecondary, connections_);
      note->setObjectName("findingDetail.connectionsNote");
      connections->addWidget(note);
    }
  }

  auto* activity = fileActivity_->layout();
  clearLayout(activity);
  fileActivity_->setVisible(!files.empty());
  if (!files.empty()) {
    activity->addWidget(sectionTitleRow(
        NoltIcon::fileSearch,
        q(fillPlaceholders(localizedText("相关文件活动（%@）"), {static_cast<std::int64_t>(files.size())})),
        fileActivity_));
    for (const auto& file : files) activity->addWidget(fileRow(file, fileActivity_));
    activity->addWidget(wrappingLabel(localizedQ("文件访问与连接只在时间和进程上相关，不能证明文件内容被上传。"),
                                      NoltFont::caption, NoltPalette::textSecondary, fileActivity_));
  }
}

// Redraws the section for one of three cases: no program that can be blocked, a program already
// blocked, or one that can be blocked now. The first case shows an explanation and returns,
// leaving out the enforcement status and the error slot.
void FindingDetailView::fillBlocking() {
  const DecisionsScreenModel vm = viewModel_.decisions();
  // The title row stays; everything under it is rebuilt.
  while (blocking_->count() > 1) {
    // Taking an item shifts the later ones down, so index 1 is always the next to go: with five
    // items, four passes leave the title row. takeAt() hands the item over without deleting its
    // widget, so both are deleted here.
    QLayoutItem* item = blocking_->takeAt(1);
    if (QWidget* w = item->widget()) delete w;
    if (QLayout* l = item->layout()) {
      // A nested layout is its own layout item. Its contents are cleared here, and deleting the
      // item below then deletes the layout itself.
      clearLayout(l);
    }
    delete item;
  }
  // The section widget that addSection() created. New rows are parented to it, so they are
  // destroyed with the section if no refresh removes them earlier.
  QWidget* owner = blocking_->parentWidget();
  if (!finding_.blockableExecutablePath) {
    blocking_->addWidget(wrappingLabel(
        localizedQ("这条发现没有可阻断的程序。系统自带程序不会被阻断，以免影响 macOS 正常运行；请按上面的建议处理。"),
        NoltFont::body, NoltPalette::textSecondary, owner));
    return;
  }
  const std::string& path = *finding_.blockableExecutablePath;
  const bool blocked = vm.isBlocked(path);
  auto* pathLabel =
      wrappingLabel(q(path), systemFont(11, QFont::Normal, true), NoltPalette::textSecondary, owner, true);
  blocking_->addWidget(pathLabel);
  if (blocked) {
    auto* row = new QWidget(owner);
    auto* rowLayout = new QHBoxLayout(row);
    rowLayout->setContentsMargins(0, 0, 0, 0);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(new NoltLabel(localizedQ("已设置阻断规则"), NoltIcon::no, 14, 6, NoltFont::bodyEmphasis,
                                   NoltPalette::danger, row));
    // Finds the rule for this path to describe its scope, and stops at the first match. The
    // summary is worked out against the time of this rebuild; if there is none, the line is left
    // out.
    for (const auto& program : vm.blockedPrograms()) {
      if (program.executablePath != path) continue;
      if (auto line = blockScopeSummary(program.scope, uiNow())) {
        auto* scope = wrappingLabel(q(*line), NoltFont::caption, NoltPalette::textPrimary, row);
        scope->setObjectName("findingDetail.blockScope");
        texts->addWidget(scope);
      }
      break;
    }
    texts->addWidget(wrappingLabel(q(blockedAttemptsText(vm.blockedFlowReport(), path)), NoltFont::caption,
                                   NoltPalette::textSecondary, row));
    rowLayout->addLayout(texts, 1);
    auto* unblockButton = new NoltButton(localizedQ("解除阻断"), ButtonKind::secondary, row);
    unblockButton->setObjectName("findingDetail.unblock");
    connect(unblockButton, &QAbstractButton::clicked, this, [this] { unblock(); });
    rowLayout->addWidget(unblockButton, 0, Qt::AlignTop);
    blocking_->addWidget(row);
  } else {
    auto* blockButton = new NoltButton(localizedQ("阻断该程序联网"), ButtonKind::block, owner);
    blockButton->setObjectName("findingDetail.block");
    connect(blockButton, &QAbstractButton::clicked, this, [this] { showBlockSheet(); });
    blocking_->addWidget(blockButton, 0, Qt::AlignLeft);
  }
  blocking_->addWidget(enforcementStatusRow(vm.enforcementState(), blocked, owner));
  // Created anew on each rebuild, since the loop at the top removed the previous one; the current
  // error therefore has to be shown again each time.
  auto* error = errorSlot(owner, "findingDetail.blockError");
  showError(error, vm.blockUpdateError());
  blocking_->addWidget(error);
  blocking_->addWidget(
      wrappingLabel(localizedQ("拦截符合规则的新连接，并请求中断已跟踪的匹配连接。系统不会确认中断结果。"),
                    NoltFont::caption, NoltPalette::textSecondary, owner));
}

// Does nothing while a sheet is open, so repeated clicks cannot stack sheets. WA_DeleteOnClose
// destroys the closed sheet, which resets the QPointer and lets the next click open a new one.
// open() returns at once instead of waiting for an answer.
void FindingDetailView::showBlockSheet() {
  if (!viewModel_ || !finding_.blockableExecutablePath || blockSheet_) return;
  auto* sheet = new BlockProgramSheet(viewModel_.decisions(), *finding_.blockableExecutablePath, finding_.ruleID, this);
  sheet->setAttribute(Qt::WA_DeleteOnClose);
  blockSheet_ = sheet;
  sheet->open();
}

// Asks first and changes trust only from the confirm button's click. As with the block sheet, the
// QPointer allows one box at a time.
void FindingDetailView::confirmApproval() {
  if (!finding_.trustSubject || approval_) return;
  auto* box = new QMessageBox(this);
  approval_ = box;
  box->setObjectName("findingDetail.approvalConfirmation");
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::WindowModal);
  box->setIcon(QMessageBox::Question);
  box->setText(localizedQ("认可这个程序的此类行为？"));
  box->setInformativeText(q(fillPlaceholders(localizedText("“%@”今后不再为 %@ 提醒。程序换了签名者后会重新提醒。"),
                                             {finding_.title, fileNameOrPath(finding_.trustSubject->executablePath)})));
  QPushButton* approve = box->addButton(localizedQ("认可"), QMessageBox::AcceptRole);
  approve->setObjectName("findingDetail.approvalConfirm");
  QPushButton* cancel = box->addButton(localizedQ("取消"), QMessageBox::RejectRole);
  cancel->setObjectName("findingDetail.approvalCancel");
  // Makes Escape count as cancelling, so closing the box from the keyboard approves nothing.
  box->setEscapeButton(cancel);
  // The box does not block, so time passes between opening it and this click. followFinding() may
  // have replaced finding_ meanwhile, so the view model and the trust subject are checked again.
  // The dialog learns the outcome through the trust changes it watches.
  connect(approve, &QPushButton::clicked, this, [this] {
    if (viewModel_ && finding_.trustSubject)
      viewModel_.decisions().updateTrust(finding_.ruleID, *finding_.trustSubject, true);
  });
  box->open();
}

// Sends the request and leaves the display alone; the section changes when the view model reports
// new blocked programs or an update error.
void FindingDetailView::unblock() {
  if (!viewModel_ || !finding_.blockableExecutablePath) return;
  viewModel_.decisions().updateBlock(*finding_.blockableExecutablePath, false, std::nullopt, std::nullopt, false);
}

// ---- Banner ----

FindingAlertBanner::FindingAlertBanner(const SecurityFinding& finding, std::function<void()> open,
                                       std::function<void()> dismiss, QWidget* parent)
    : QWidget(parent), severity_(finding.severity) {
  setObjectName("findingBanner");
  // The widget is a rectangle but paintEvent() fills a rounded shape, so the corners must be left
  // without a background.
  setAttribute(Qt::WA_TranslucentBackground);
  auto* shadow = new QGraphicsDropShadowEffect(this);
  shadow->setBlurRadius(18);  // a blur radius of 9 either way
  shadow->setOffset(0, 6);
  shadow->setColor(QColor(0, 0, 0, 51));
  setGraphicsEffect(shadow);
  const QColor white(Qt::white);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(14, 12, 14, 12);
  row->setSpacing(12);
  auto* icon = new NoltIconView(severityIcon(finding.severity), 22, std::nullopt, this);
  QPalette iconPalette = icon->palette();
  iconPalette.setColor(QPalette::WindowText, white);
  icon->setPalette(iconPalette);
  row->addWidget(icon);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(1);
  // A long title wraps: the banner is as tall as it needs.
  auto* title = new QLabel(q(bannerTitle(finding)), this);
  title->setObjectName("findingBanner.title");
  title->setFont(noltFont(NoltFont::heading));
  title->setWordWrap(true);
  auto* subject = new QLabel(this);
  subject->setObjectName("findingBanner.subject");
  subject->setFont(noltFont(NoltFont::caption));
  for (QLabel* label : {title, subject}) {
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, white);
    label->setPalette(p);
    texts->addWidget(label);
  }
  row->addLayout(texts, 1);
  auto* view = new NoltButton(localizedQ("查看"), ButtonKind::secondary, this);
  view->setObjectName("findingBanner.view");
  row->addWidget(view);
  auto* close = new QToolButton(this);
  close->setObjectName("findingBanner.dismiss");
  close->setAutoRaise(true);
  close->setToolTip(localizedQ("关闭提醒"));
  close->setAccessibleName(localizedQ("关闭提醒"));
  close->setIcon(QIcon(noltIconPixmap(NoltIcon::x, 14, white, devicePixelRatioF())));
  close->setIconSize(QSize(14, 14));
  close->setFixedSize(22, 22);
  close->setStyleSheet("QToolButton { border: none; background: transparent; }");
  row->addWidget(close);
  // The subject is shortened to the room the fixed width leaves beside the icon and the buttons.
  const int textRoom = kBannerWidth - 2 * 14 - 22 - 3 * 12 - view->sizeHint().width() - close->width();
  const QFontMetrics subjectMetrics(subject->font());
  // From 560 pixels go 28 for the margins, 22 for the icon, 36 for the three gaps between four
  // items, the view button and 22 for the cross. A button 72 wide leaves 380. The floor of 40
  // keeps a very wide button from pushing the room to zero or below. The middle is cut, so both
  // ends of the line stay readable.
  subject->setText(subjectMetrics.elidedText(q(findingSubjectLine(finding)), Qt::ElideMiddle, std::max(textRoom, 40)));
  // Either callback may be empty, in which case the click does nothing.
  connect(view, &QAbstractButton::clicked, this, [open = std::move(open)] {
    if (open) open();
  });
  connect(close, &QAbstractButton::clicked, this, [dismiss = std::move(dismiss)] {
    if (dismiss) dismiss();
  });
}

void FindingAlertBanner::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath shape;
  shape.addRoundedRect(QRectF(rect()), 12, 12);
  painter.fillPath(shape, severitySwatch(severity_).color(currentAppearance()));
}

// ---- Presenter ----

FindingPresenter::FindingPresenter(FindingDetailModel viewModel, QWidget* window, int overlayLeading, int overlayTop)
    : QObject(window),
      viewModel_(viewModel),
      window_(window),
      overlayLeading_(overlayLeading),
      overlayTop_(overlayTop) {
  // The overlays belong to no layout of the window, so they have to be moved by hand whenever it
  // is resized.
  window->installEventFilter(this);
  auto* prompts = new QScrollArea(window);
  prompts->setObjectName("prompts.overlay");
  prompts->setWidgetResizable(true);
  prompts->setFrameShape(QFrame::NoFrame);
  prompts->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The scroll area, its viewport and the panel inside each paint a background of their own, so
  // the rule names all three.
  prompts->setStyleSheet(
      "QScrollArea { background: transparent; } QScrollArea > QWidget#qt_scrollarea_viewport > QWidget { background: transparent; }");
  auto* lift = new QGraphicsDropShadowEffect(prompts);
  lift->setBlurRadius(18);
  lift->setOffset(0, 6);
  lift->setColor(QColor(0, 0, 0, 51));
  prompts->setGraphicsEffect(lift);
  // Must exist before the first refreshNow(): placing a banner asks this panel whether prompts are
  // pending.
  promptsPanel_ = new FirstConnectionPrompts(viewModel.decisions(), prompts);
  prompts->setWidget(promptsPanel_);
  prompts_ = prompts;
  viewModel_.decisions().watch({DecisionsScreenModel::Change::blockedFlowReport}, this, [this] { placePrompts(); });
  using Change = FindingDetailModel::Change;
  viewModel_.watch({Change::presentedFindingID, Change::findings, Change::alertBanner}, this, [this] { refreshNow(); });
  refreshNow();
  placePrompts();
}

// Returns false so that the window still handles the event itself. A resize event arrives after
// the size has changed, so width() already gives the new value.
bool FindingPresenter::eventFilter(QObject* watched, QEvent* event) {
  if (watched == window_ && event->type() == QEvent::Resize) {
    placeBanner();
    placePrompts();
  }
  return false;
}

// In a window 1000 wide with a leading of 200, the area is 800, so a box of 560 fits and starts at
// 200 + 120 = 320. At a window width of 700 the area is 500, the box shrinks to 452 and starts at
// 224. An area of 48 or less gives width 0, not a negative one.
QRect FindingPresenter::overlayRect(int width, int height) const {
  const int area = window_->width() - overlayLeading_;
  const int shown = std::max(0, std::min(width, area - 2 * kOverlaySideMargin));
  return {overlayLeading_ + (area - shown) / 2, overlayTop_, shown, height};
}

void FindingPresenter::placeBanner() {
  if (!banner_ || !window_) return;
  // The prompts take precedence: the banner waits behind them.
  if (promptsPanel_->hasPending()) {
    banner_->hide();
    return;
  }
  const QRect box = overlayRect(kBannerWidth, 0);
  // The title wraps, so the height depends on the width actually granted. The box starts with
  // height 0 and grows downwards by this amount.
  const int height = banner_->hasHeightForWidth() ? banner_->heightForWidth(box.width()) : banner_->sizeHint().height();
  banner_->setGeometry(box.adjusted(0, 0, 0, height));
  banner_->show();
  banner_->raise();
}

void FindingPresenter::placePrompts() {
  if (!window_) return;
  // The panel must re-read its list before hasPending() is asked, or the visibility below would
  // follow the old one.
  promptsPanel_->refreshNow();
  prompts_->setVisible(promptsPanel_->hasPending());
  // Comes before the early return, so that a waiting banner reappears once the last prompt has
  // been answered.
  placeBanner();
  if (!promptsPanel_->hasPending()) return;
  const int width = overlayRect(kPromptsWidth, 0).width();
  // Brings the layout up to date after the panel's refresh, so the height measured next takes the
  // current rows into account.
  promptsPanel_->layout()->activate();
  const int natural =
      promptsPanel_->hasHeightForWidth() ? promptsPanel_->heightForWidth(width) : promptsPanel_->sizeHint().height();
  // A few prompts get just the height they need; beyond kPromptsHeight the holder stops growing
  // and scrolls.
  prompts_->setGeometry(overlayRect(kPromptsWidth, std::min(kPromptsHeight, natural)));
  prompts_->raise();
}

// Brings the dialog and then the banner in line with the view model. It can run repeatedly without
// effect: a dialog showing the same finding is kept and updated, and a banner with the same id is
// left alone.
void FindingPresenter::refreshNow() {
  if (!viewModel_ || !window_) return;
  const FindingDetailModel& vm = viewModel_;

  const auto presented = vm.presentedFinding();
  if (detail_ && (!presented || presented->id != detail_->finding().id)) {
    // The finding left the list or another took its place.
    detail_->close();
    detail_ = nullptr;
  }
  if (presented && detail_) detail_->followFinding(*presented);
  if (presented && !detail_) {
    auto* detail = new FindingDetailView(vm, *presented, window_);
    detail->setAttribute(Qt::WA_DeleteOnClose);
    detail_ = detail;
    const std::string id = presented->id;
    // Runs however the dialog is closed. The id comparison matters when another finding has
    // replaced this one: the view model then holds the newer id, which must not be cleared by the
    // old dialog going away.
    connect(detail, &QDialog::finished, this, [this, id] {
      detail_ = nullptr;
      if (viewModel_ && viewModel_.presentedFindingID() == id) viewModel_.setPresentedFindingID(std::nullopt);
    });
    detail->open();
  }

  const auto& announced = vm.alertBanner();
  // The banner may be inside its own click: it goes at the next turn.
  auto dropBanner = [this] {
    if (!banner_) return;
    banner_->hide();
    banner_->deleteLater();
    banner_ = nullptr;
  };
  if (!announced) {
    dropBanner();
    bannerID_.clear();
    return;
  }
  // Findings may change while the same one is still announced; keeping the banner avoids
  // rebuilding it under the pointer.
  if (banner_ && bannerID_ == announced->id) return;
  dropBanner();
  bannerID_ = announced->id;
  // Copied for the callback, which runs long after this function has returned.
  const std::string id = announced->id;
  banner_ = new FindingAlertBanner(
      *announced,
      [this, id] {
        if (!viewModel_) return;
        viewModel_.setSelectedSection(DashboardSection::findings);
        viewModel_.setPresentedFindingID(id);
        // Dismissed last, because this makes refreshNow() drop the banner whose click is still
        // being handled.
        viewModel_.dismissAlertBanner();
      },
      [this] {
        if (viewModel_) viewModel_.dismissAlertBanner();
      },
      window_);
  // A child created after its window was shown stays hidden until show() is called; placeBanner()
  // does that, unless prompts are pending.
  placeBanner();
}

}  // namespace nolt_app::risk
