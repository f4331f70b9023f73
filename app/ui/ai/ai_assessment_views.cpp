/*
 * Draws the AI assessments found in a published AiStatus and turns clicks on them into calls
 * through AiScreenActions. The explanation card and the leads view redraw on
 * AiScreenModel::changed, filter the status and pass the result to an AssessmentList, which keeps
 * one card per id across refreshes. Replies to prepare and exportSample come back through
 * callbacks that hold a QPointer, since the view may be destroyed before the answer arrives. The
 * sheets they open are children of the window, so rebuilding or deleting a card does not close
 * them.
 */
#include "app/ui/ai/ai_assessment_views.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include "app/model/ui_language.h"
#include "app/ui/ai/ai_history_view.h"
#include "app/ui/ai/ai_sheets.h"
#include "app/ui/design/components.h"

namespace nolt_app::ui::ai {

namespace {
constexpr int kSpacing = 10;
constexpr QSize kSampleSize{640, 520};
constexpr const char* kSaveFailedText = "无法保存文件，请重试。";

QString q(const std::string& text) { return QString::fromStdString(text); }
// Callers pass the Chinese wording itself; localizedText turns it into the text to show.
QString looked(std::string_view chinese) { return q(localizedText(chinese)); }

// Builds a wrapping label that shows its text literally. Assessment and error text comes from
// outside this file, and with PlainText any HTML tags in it appear as typed instead of being
// rendered.
ToneLabel* plain(const std::string& text, NoltFont font, const ColorToken& tone, QWidget* parent,
                 bool selectable = false) {
  auto* label = new ToneLabel(q(text), font, tone, parent);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  if (selectable) label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return label;
}

ToneLabel* bold(std::string_view chinese, QWidget* parent) {
  return plain(localizedText(chinese), NoltFont::bodyEmphasis, NoltPalette::textPrimary, parent);
}

NoltButton* secondary(std::string_view chinese, const char* name, QWidget* parent) {
  auto* b = new NoltButton(looked(chinese), ButtonKind::secondary, parent);
  b->setObjectName(name);
  return b;
}

NoltBusyIndicator* smallProgress(const char* name, QWidget* parent) {
  auto* indicator = new NoltBusyIndicator(parent);
  indicator->setObjectName(name);
  return indicator;
}

QVBoxLayout* column(QWidget* w, int spacing) {
  auto* l = new QVBoxLayout(w);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(spacing);
  return l;
}

// Empties a layout and destroys what it held. takeAt hands over the item, but deleting an item
// does not delete its widget, so the widget is deleted separately; for a spacer or nested layout
// widget() is null and that delete does nothing. A nested layout is its own item, so it is emptied
// by recursion before it goes. Widgets are deleted at once, not with deleteLater, so a rebuild
// never leaves old and new ones side by side.
void clearItems(QLayout* layout) {
  while (QLayoutItem* item = layout->takeAt(0)) {
    delete item->widget();
    if (QLayout* inner = item->layout()) clearItems(inner);
    delete item;
  }
}

}  // namespace

// Keeps status order and duplicates. An assessment without a finding id reads as an empty string,
// so it matches only when findingID is empty too, not as an explanation for every finding.
std::vector<nolt::v1::AiAssessment> explanationsOf(const nolt::v1::AiStatus& status, const std::string& findingID) {
  std::vector<nolt::v1::AiAssessment> out;
  for (const auto& a : status.assessments())
    if (a.purpose() == nolt::v1::AI_PURPOSE_EXPLANATION && a.finding_id() == findingID) out.push_back(a);
  return out;
}

std::vector<nolt::v1::AiAssessment> leadsOf(const nolt::v1::AiStatus& status) {
  std::vector<nolt::v1::AiAssessment> out;
  for (const auto& a : status.assessments())
    if (a.purpose() == nolt::v1::AI_PURPOSE_LEADS) out.push_back(a);
  return out;
}

// A status that carries no configuration counts as AI off.
bool aiEnabled(const nolt::v1::AiStatus& status) {
  return status.has_configuration() && status.configuration().enabled();
}

bool showsLeads(const nolt::v1::AiStatus& status) { return aiEnabled(status) || !leadsOf(status).empty(); }

std::string modelLine(const nolt::v1::AiAssessment& a) {
  return a.has_actual_model() ? a.actual_model() : a.requested_model();
}

std::string evidenceLine(const nolt::v1::AiConcern& concern) {
  std::string out;
  for (int i = 0; i < concern.evidence_refs_size(); ++i) {
    if (i > 0) out += ", ";
    out += concern.evidence_refs(i);
  }
  return out;
}

// Sample sheet -----------------------------------------------------------

AiSampleSheet::AiSampleSheet(std::string sample, QWidget* parent) : QDialog(parent), sample_(std::move(sample)) {
  setObjectName("ai.sample");
  setWindowModality(Qt::WindowModal);
  // The sheet deletes itself once closed, which is why AiAssessmentView holds it in a QPointer and
  // tests that before use.
  setAttribute(Qt::WA_DeleteOnClose);
  setFixedSize(kSampleSize);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(20, 20, 20, 20);
  layout->setSpacing(12);
  layout->addWidget(plain(localizedText("贡献脱敏样本"), NoltFont::heading, NoltPalette::textPrimary, this));
  layout->addWidget(plain(localizedText("请检查下面的脱敏样本。保存后可自行提交，用于改进检测规则；不会自动上传。"),
                          NoltFont::body, NoltPalette::textPrimary, this));
  // The link is added only when the configured address parses strictly and names a scheme;
  // otherwise the sheet is built without it and the layout closes up.
  const QUrl guide(QStringLiteral(NOLT_SAMPLE_GUIDE_URL), QUrl::StrictMode);
  if (guide.isValid() && !guide.scheme().isEmpty()) {
    auto* guideLink = new NoltLink(looked("如何提交与改进规则"), guide, {}, this);
    guideLink->setObjectName("ai.sample.guide");
    layout->addWidget(guideLink, 0, Qt::AlignLeft);
  }
  auto* scroll = new QScrollArea(this);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Only the display goes through previewBodyText. sample_ keeps the original bytes, and those are
  // what save() writes, so the file can differ from the label where bytes are not valid text.
  auto* text =
      new ToneLabel(q(previewBodyText(sample_)), systemFont(11, QFont::Normal, true), NoltPalette::textPrimary, scroll);
  text->setObjectName("ai.sample.text");
  text->setTextFormat(Qt::PlainText);
  text->setWordWrap(true);
  text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  text->setTextInteractionFlags(Qt::TextSelectableByMouse);
  scroll->setWidget(text);
  layout->addWidget(scroll, 1);
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  auto* cancel = new QPushButton(looked("取消"), this);
  cancel->setObjectName("ai.sample.cancel");
  // QDialog makes its push buttons auto-default, which would let Enter press one of them. With
  // this off on both buttons, Enter neither discards nor saves the sample.
  cancel->setAutoDefault(false);
  auto* saveButton = new QPushButton(looked("保存样本"), this);
  saveButton->setObjectName("ai.sample.save");
  saveButton->setAutoDefault(false);
  row->addWidget(cancel);
  row->addWidget(saveButton);
  layout->addLayout(row);
  error_ = plain(localizedText(kSaveFailedText), NoltFont::body, NoltPalette::textPrimary, this);
  error_->setObjectName("ai.sample.error");
  error_->hide();
  layout->addWidget(error_);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(saveButton, &QPushButton::clicked, this, [this] { save(); });
}

// Clears the previous failure before the panel opens, so a retry starts without the old message.
// An empty sample, a cancelled panel or an empty path returns with the sheet still open and
// nothing written. A failed write sets exportError_ and shows the message, leaving the sheet open
// for another try; only a completed write accepts the dialog.
void AiSampleSheet::save() {
  exportError_ = false;
  error_->hide();
  if (sample_.empty()) return;
  const std::optional<QString> path = saveFileChooser()(this, QString::fromLatin1(kSampleFileName));
  if (!path || path->isEmpty()) return;
  if (!writeFileAtomically(*path, sample_)) {
    exportError_ = true;
    error_->show();
    return;
  }
  accept();
}

// Assessment card --------------------------------------------------------

AiAssessmentView::AiAssessmentView(AiScreenActions actions, nolt::v1::AiAssessment assessment, QWidget* parent)
    : NoltCard(QMargins(14, 12, 14, 12), parent), actions_(std::move(actions)), assessment_(std::move(assessment)) {
  setObjectName("ai.assessment");
  // content_ is a separate layout inside the card's own, so rebuild() can clear it without
  // touching what NoltCard set up. The cast below relies on NoltCard having installed a
  // QVBoxLayout.
  content_ = new QVBoxLayout;
  content_->setContentsMargins(0, 0, 0, 0);
  content_->setSpacing(kSpacing);
  static_cast<QVBoxLayout*>(layout())->addLayout(content_);
  rebuild();
}

// Status updates arrive often with the same assessment, and a rebuild replaces every label, which
// would drop text the user has selected. Comparing the serialized bytes skips that; if equal
// content ever serialized differently, the only cost would be an extra rebuild.
void AiAssessmentView::setAssessment(nolt::v1::AiAssessment assessment) {
  if (assessment.SerializeAsString() == assessment_.SerializeAsString()) return;
  assessment_ = std::move(assessment);
  rebuild();
}

void AiAssessmentView::rebuild() {
  clearItems(content_);
  const auto& a = assessment_;
  content_->addWidget(plain(localizedText("AI 推断"), NoltFont::heading, NoltPalette::textPrimary, this));
  auto* model = plain(modelLine(a), NoltFont::caption, NoltPalette::textSecondary, this);
  model->setObjectName("ai.assessment.model");
  content_->addWidget(model);
  // An empty list leaves out its title as well. Items keep their order, and repeated items each
  // get a line of their own.
  const auto list = [&](std::string_view title, const google::protobuf::RepeatedPtrField<std::string>& items,
                        const char* name) {
    if (items.empty()) return;
    content_->addWidget(bold(title, this));
    for (const std::string& item : items) {
      auto* line = plain(item, NoltFont::body, NoltPalette::textPrimary, this, true);
      line->setObjectName(name);
      content_->addWidget(line);
    }
  };
  list("可能的良性解释", a.benign_explanations(), "ai.assessment.benign");
  if (!a.concerns().empty()) {
    content_->addWidget(bold("需要核实的疑点", this));
    for (const auto& concern : a.concerns()) {
      auto* block = new QVBoxLayout;
      block->setSpacing(3);
      auto* text = plain(concern.text(), NoltFont::body, NoltPalette::textPrimary, this, true);
      text->setObjectName("ai.assessment.concern");
      block->addWidget(text);
      // A concern without references still gets this label, with empty text, so there is one refs
      // label per concern.
      auto* refs = plain(evidenceLine(concern), NoltFont::caption, NoltPalette::textPrimary, this);
      refs->setObjectName("ai.assessment.refs");
      block->addWidget(refs);
      content_->addLayout(block);
    }
  }
  list("建议核实", a.verification_steps(), "ai.assessment.step");
  auto* row = new QHBoxLayout;
  auto* useful = secondary("有用", "ai.assessment.useful", this);
  auto* falsePositive = secondary("误报", "ai.assessment.falsePositive", this);
  auto* sample = secondary("贡献脱敏样本…", "ai.assessment.sample", this);
  // The feedback handlers capture their own copy of the id, because assessment_ can be replaced
  // and the reference a is gone when a click arrives.
  const std::string id = a.id();
  connect(useful, &QAbstractButton::clicked, this, [this, id] {
    if (actions_.sendFeedback) actions_.sendFeedback(id, "useful");
  });
  connect(falsePositive, &QAbstractButton::clicked, this, [this, id] {
    if (actions_.sendFeedback) actions_.sendFeedback(id, "false_positive");
  });
  connect(sample, &QAbstractButton::clicked, this, [this] { exportSample(); });
  row->addWidget(useful);
  row->addWidget(falsePositive);
  row->addWidget(sample);
  // A click does not add the mark; it appears when a later copy of the assessment carries
  // feedback. The buttons stay enabled then, so the user can send a different value.
  if (a.has_feedback()) {
    auto* check = new NoltIconView(NoltIcon::checkCircle, 14, NoltPalette::success, this);
    check->setObjectName("ai.assessment.feedbackRecorded");
    check->setAccessibleName(looked("已记录反馈"));
    row->addWidget(check);
  }
  row->addStretch(1);
  content_->addLayout(row);
}

// Asks for the sample and opens a sheet when it arrives. A destroyed card or a missing sample ends
// the callback quietly. An earlier sheet of this card is rejected first, so a second export
// replaces it instead of stacking on top.
void AiAssessmentView::exportSample() {
  if (!actions_.exportSample) return;
  QPointer<AiAssessmentView> self(this);
  actions_.exportSample(assessment_.id(), [self](std::optional<std::string> bytes) {
    if (!self || !bytes) return;
    if (self->sampleSheet_) self->sampleSheet_->reject();
    self->sampleSheet_ = new AiSampleSheet(std::move(*bytes), self->window());
    self->sampleSheet_->open();
  });
}

AssessmentList::AssessmentList(AiScreenActions actions, QWidget* parent)
    : QWidget(parent), actions_(std::move(actions)) {
  column_ = column(this, kSpacing);
}

// Rebuilds the order while reusing cards by id. With cards x and y and the input y, z, y, card y
// moves from cards_ to kept and is updated, z is built, the second y is skipped, and x, still in
// cards_, is deleted. Only the layout holds the display order; the map is sorted by id. Erasing a
// reused card from cards_ is what keeps it out of the delete loop.
void AssessmentList::setAssessments(const std::vector<nolt::v1::AiAssessment>& assessments) {
  std::map<std::string, AiAssessmentView*> kept;
  while (QLayoutItem* item = column_->takeAt(0)) delete item;  // the cards stay; only their places go
  for (const auto& a : assessments) {
    if (kept.count(a.id())) continue;
    AiAssessmentView* card = nullptr;
    if (auto it = cards_.find(a.id()); it != cards_.end()) {
      card = it->second;
      cards_.erase(it);
      card->setAssessment(a);
    } else {
      card = new AiAssessmentView(actions_, a, this);
    }
    kept[a.id()] = card;
    column_->addWidget(card);
  }
  for (auto& [id, card] : cards_) delete card;
  cards_ = std::move(kept);
  setVisible(!cards_.empty());
}

// Explanation card -------------------------------------------------------

AiFindingExplanationView::AiFindingExplanationView(AiScreenModel& ai, AiScreenActions actions, std::string findingID,
                                                   QWidget* parent)
    : NoltSection(looked("AI 解释"), false, kSpacing, false, parent),
      ai_(&ai),
      actions_(std::move(actions)),
      findingID_(std::move(findingID)) {
  setObjectName("ai.explanation");
  body()->addWidget(plain(localizedText("AI 推断独立于检测规则，不改变风险等级或阻断状态。"), NoltFont::caption,
                          NoltPalette::textSecondary, this));
  auto* explain = secondary("AI 解释", "ai.explanation.button", this);
  // The local button is also called explain and hides the method, hence the explicit this.
  connect(explain, &QAbstractButton::clicked, this, [this] { this->explain(); });
  button_ = explain;
  body()->addWidget(button_, 0, Qt::AlignLeft);
  enableFirst_ = plain(localizedText("请先在设置中开启 AI 风险识别。"), NoltFont::body, NoltPalette::textPrimary, this);
  enableFirst_->setObjectName("ai.explanation.enableFirst");
  body()->addWidget(enableFirst_);
  running_ = smallProgress("ai.explanation.running", this);
  body()->addWidget(running_, 0, Qt::AlignLeft);
  explanations_ = new AssessmentList(actions_, this);
  explanations_->setObjectName("ai.explanation.list");
  body()->addWidget(explanations_);
  error_ = plain(std::string(), NoltFont::caption, NoltPalette::danger, this);
  error_->setObjectName("ai.explanation.error");
  body()->addWidget(error_);
  // redraw() touches every child widget, so it runs only after all of them exist. The status
  // request passes no callback: its result shows up through the changed connection made here.
  connect(&ai, &AiScreenModel::changed, this, [this] { redraw(); });
  redraw();
  ai.askStatus(refresh_.get_token(), {});
}

// Destroying a std::stop_source does not request a stop, so it is done by hand to tell the pending
// status request that its asker is gone.
AiFindingExplanationView::~AiFindingExplanationView() { refresh_.request_stop(); }

// Runs on each change of the model and derives everything from its current state. Any running
// request disables the button, whichever finding it belongs to. Stored explanations are shown even
// with AI off, when the hint to enable it takes the button's place.
void AiFindingExplanationView::redraw() {
  if (!ai_) return;
  const bool enabled = aiEnabled(ai_->status());
  const bool running = !ai_->runningIDs().empty();
  button_->setVisible(enabled);
  button_->setEnabled(!running);
  enableFirst_->setVisible(!enabled);
  running_->setVisible(running);
  explanations_->setAssessments(explanationsOf(ai_->status(), findingID_));
  error_->setVisible(ai_->error().has_value());
  error_->setText(q(ai_->error().value_or(std::string())));
}

// Prepares a request and previews it instead of sending it straight away. An empty answer clears
// preview_ and opens no sheet; the reason, if the model has one, shows in the error line through
// redraw(). preview_ then stays set until the sheet finishes, by accept or reject alike.
void AiFindingExplanationView::explain() {
  if (!actions_.prepare) return;
  QPointer<AiFindingExplanationView> self(this);
  actions_.prepare(nolt::v1::AI_PURPOSE_EXPLANATION, findingID_, true, [self](AiScreenActions::Prepared prepared) {
    if (!self) return;
    self->preview_ = std::move(prepared);
    if (!self->preview_) return;
    auto* sheet = new AiPreviewView(self->actions_, *self->preview_, self->window());
    QObject::connect(sheet, &QDialog::finished, self, [self] {
      if (self) self->preview_.reset();
    });
    sheet->open();
  });
}

// Leads ------------------------------------------------------------------

AiLeadsView::AiLeadsView(AiScreenModel& ai, AiScreenActions actions, QWidget* parent) : QWidget(parent), ai_(&ai) {
  setObjectName("ai.leads");
  auto* outer = column(this, 0);
  section_ = new NoltSection(looked("AI 线索"), false, kSpacing, false, this);
  section_->setObjectName("ai.leads.section");
  section_->body()->addWidget(plain(localizedText("来自新奇事件的 AI 推断，不带严重度、不推送提醒，也不会触发阻断。"),
                                    NoltFont::caption, NoltPalette::textSecondary, section_));
  empty_ = plain(localizedText("暂无线索。开启后每天按预算分析新的可疑行为。"), NoltFont::body,
                 NoltPalette::textPrimary, section_);
  empty_->setObjectName("ai.leads.empty");
  section_->body()->addWidget(empty_);
  leads_ = new AssessmentList(std::move(actions), section_);
  leads_->setObjectName("ai.leads.list");
  section_->body()->addWidget(leads_);
  outer->addWidget(section_);
  connect(&ai, &AiScreenModel::changed, this, [this] { redraw(); });
  redraw();
}

AiLeadsView::~AiLeadsView() { refresh_.request_stop(); }

// Hides the section rather than this widget, and returns before the status request, so a view with
// nothing to draw asks for nothing. A later change that makes the section visible then triggers
// that first request.
void AiLeadsView::redraw() {
  if (!ai_) return;
  const nolt::v1::AiStatus& status = ai_->status();
  const bool shown = showsLeads(status);
  section_->setVisible(shown);
  if (!shown) return;
  const auto leads = leadsOf(status);
  empty_->setVisible(leads.empty());
  leads_->setAssessments(leads);
  // The flag is set before the call because the answer can come back through changed into this
  // method; without it each answer would start another request.
  if (!refreshed_) {
    // Once, when the section is first drawn.
    refreshed_ = true;
    ai_->askStatus(refresh_.get_token(), {});
  }
}

}  // namespace nolt_app::ui::ai
