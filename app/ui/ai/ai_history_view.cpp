/*
 * Shows the AI send records in a window-modal dialog whose rows are built from the model's status
 * and rebuilt when its change signal brings different records. The constructor first draws what
 * the model already holds, then asks for a fresh status, which arrives through that same signal.
 * Each row gets a function that looks its body up by request id, so no body is decoded until a row
 * is opened. Export turns the records into JSON, asks for a path and writes the file. Clearing
 * only issues the command, and the rows go when a later status no longer has them.
 */
#include "app/ui/ai/ai_history_view.h"

#include <QDateTime>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QPushButton>
#include <QSaveFile>
#include <QScrollArea>
#include <QTimeZone>
#include <QToolButton>
#include <QVBoxLayout>

#include <functional>

#include <google/protobuf/util/json_util.h>

#include "app/model/ui_language.h"
#include "app/ui/ai/ai_sheets.h"
#include "app/ui/design/controls.h"

namespace nolt_app::ui::ai {

namespace {
QString q(const std::string& text) { return QString::fromStdString(text); }
QString looked(std::string_view chinese) { return q(localizedText(chinese)); }
constexpr const char* kSaveFailedText = "无法保存文件，请重试。";

QPushButton* headerButton(std::string_view chinese, const char* name, QWidget* parent) {
  auto* b = new QPushButton(looked(chinese), parent);
  b->setObjectName(name);
  // Push buttons in a QDialog are auto-default unless told otherwise, and Enter would then press
  // one of them.
  b->setAutoDefault(false);
  return b;
}

// One record: recipient, time and status, and the body behind a disclosure
// that fetches and decodes it only when first opened.
class HistoryRow final : public NoltCard {
 public:
  using BodyOf = std::function<std::string()>;
  // The record is read only during construction. The row keeps no reference to it, because the
  // status message it belongs to can be replaced while the row is still shown.
  HistoryRow(const nolt::v1::AiAuditRecord& record, BodyOf bodyOf, QWidget* parent)
      : NoltCard(QMargins(14, 12, 14, 12), parent), bodyOf_(std::move(bodyOf)) {
    setObjectName("ai.history.row");
    // The cast relies on NoltCard having installed a QVBoxLayout in its constructor; changing the
    // layout type there breaks this line.
    auto* column = static_cast<QVBoxLayout*>(layout());
    column->setSpacing(6);
    auto* recipient = new ToneLabel(q(record.recipient()), NoltFont::body, NoltPalette::textPrimary, this);
    // Without this, Qt guesses the format and would render a recipient that looks like HTML as
    // markup.
    recipient->setTextFormat(Qt::PlainText);
    recipient->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(recipient);
    auto* when = new ToneLabel(q(historyTimeText(record.sent_at_unix_ms()) + " · " + record.status()),
                               NoltFont::caption, NoltPalette::textPrimary, this);
    when->setObjectName("ai.history.when");
    when->setTextFormat(Qt::PlainText);
    column->addWidget(when);
    disclosure_ = new QToolButton(this);
    disclosure_->setObjectName("ai.history.disclosure");
    disclosure_->setText(looked("请求正文"));
    disclosure_->setCheckable(true);
    disclosure_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    disclosure_->setArrowType(Qt::RightArrow);
    disclosure_->setAutoRaise(true);
    column->addWidget(disclosure_);
    connect(disclosure_, &QToolButton::toggled, this, [this](bool open) { setOpen(open); });
  }

 private:
  // The first opening creates the label and later toggles only show or hide it, so the text stays
  // as it was when first opened until the row itself is rebuilt.
  void setOpen(bool open) {
    disclosure_->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
    if (open && !text_) {
      text_ = new ToneLabel(q(previewBodyText(bodyOf_())), systemFont(11, QFont::Normal, true),
                            NoltPalette::textPrimary, this);
      text_->setObjectName("ai.history.body");
      text_->setTextFormat(Qt::PlainText);
      text_->setWordWrap(true);
      text_->setTextInteractionFlags(Qt::TextSelectableByMouse);
      layout()->addWidget(text_);
    }
    if (text_) text_->setVisible(open);
  }

  // Called at most once per row, since text_ is set from then on, even if the body came back
  // empty.
  BodyOf bodyOf_;
  QToolButton* disclosure_;
  ToneLabel* text_ = nullptr;
};

// What the rows show of the records; a request's body never changes, so
// bodies are left out.
std::string recordsKey(const nolt::v1::AiStatus& status) {
  std::string key;
  for (const auto& r : status.audit_records()) {
    for (const std::string* part : {&r.request_id(), &r.recipient(), &r.status()}) {
      // The length prefix keeps neighbouring fields apart: "ab" and "c" give "2:ab1:c", while "a"
      // and "bc" give "1:a2:bc".
      key += std::to_string(part->size());
      key += ':';
      key += *part;
    }
    key += std::to_string(r.sent_at_unix_ms());
    // Ends the number, so that a time of 1 before a field of length 2 does not read as "12:".
    key += ';';
  }
  return key;
}
}  // namespace

// Returns a reference to one process-wide function, so assigning to it replaces the picker for
// every later caller.
ChooseSaveFile& saveFileChooser() {
  static ChooseSaveFile chooser = [](QWidget* parent, const QString& proposed) -> std::optional<QString> {
    const QString path = QFileDialog::getSaveFileName(parent, QString(), proposed, QStringLiteral("JSON (*.json)"));
    // The Qt dialog reports cancelling as an empty string.
    if (path.isEmpty()) return std::nullopt;
    return path;
  };
  return chooser;
}

std::string historyTimeText(std::int64_t sentAtUnixMs) {
  // Whole seconds, rounded toward the past also before 1970.
  std::int64_t seconds = sentAtUnixMs / 1000;
  // Division truncates toward zero, so -1 ms gives 0 with remainder -1 and is moved to second -1,
  // or 23:59:59. For -1000 the remainder is 0 and the quotient -1 stands.
  if (sentAtUnixMs % 1000 < 0) --seconds;
  const QDateTime time = QDateTime::fromSecsSinceEpoch(seconds, QTimeZone::utc());
  return time.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toStdString() + " +0000";
}

std::optional<std::string> historyExportJson(const nolt::v1::AiStatus& status) {
  // Copying just the records into a new message keeps the other status fields out of the file.
  // With no records the result is "{}".
  nolt::v1::AiStatus only;
  *only.mutable_audit_records() = status.audit_records();
  std::string out;
  if (!google::protobuf::util::MessageToJsonString(only, &out, {}).ok()) return std::nullopt;
  return out;
}

bool writeFileAtomically(const QString& path, const std::string& bytes) {
  // QSaveFile writes to a temporary file and renames it over the target in commit(), so every
  // early return leaves an existing file as it was.
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return false;
  if (file.write(bytes.data(), static_cast<qint64>(bytes.size())) != static_cast<qint64>(bytes.size())) {
    file.cancelWriting();
    return false;
  }
  return file.commit();
}

AiHistoryView::AiHistoryView(AiScreenModel& ai, AiScreenActions actions, std::optional<std::string> exportError,
                             QWidget* parent)
    : QDialog(parent), ai_(&ai), actions_(std::move(actions)), exportError_(std::move(exportError)) {
  setObjectName("ai.history");
  setWindowModality(Qt::WindowModal);
  // Closing deletes the dialog, so it must live on the heap and nobody may use a plain pointer to
  // it afterwards.
  setAttribute(Qt::WA_DeleteOnClose);
  setFixedSize(kHistorySize);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(20, 20, 20, 20);
  column->setSpacing(12);
  auto* header = new QHBoxLayout;
  auto* title = new ToneLabel(looked("最近 24 小时的发送记录"), NoltFont::heading, NoltPalette::textPrimary, this);
  title->setTextFormat(Qt::PlainText);
  header->addWidget(title);
  header->addStretch(1);
  auto* exportButton = headerButton("导出记录", "ai.history.export", this);
  auto* clear = headerButton("清除记录", "ai.history.clear", this);
  QPalette p = clear->palette();
  p.setColor(QPalette::ButtonText, tokenColor(NoltPalette::danger));
  clear->setPalette(p);
  auto* close = headerButton("关闭", "ai.history.close", this);
  header->addWidget(exportButton);
  header->addWidget(clear);
  header->addWidget(close);
  column->addLayout(header);
  connect(exportButton, &QPushButton::clicked, this, [this] { exportRecords(); });
  connect(clear, &QPushButton::clicked, this, [this] { clearRecords(); });
  connect(close, &QPushButton::clicked, this, &QDialog::reject);

  error_ = new ToneLabel(QString(), NoltFont::body, NoltPalette::danger, this);
  error_->setObjectName("ai.history.error");
  error_->setTextFormat(Qt::PlainText);
  error_->setWordWrap(true);
  column->addWidget(error_);

  auto* scroll = new QScrollArea(this);
  scroll->setObjectName("ai.history.scroll");
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* list = new QWidget(scroll);
  rows_ = new QVBoxLayout(list);
  rows_->setContentsMargins(0, 0, 0, 0);
  rows_->setSpacing(16);
  // This stretch stays the last item and pushes the rows to the top. redraw() counts on it: the
  // layout holds one item more than there are rows.
  rows_->addStretch(1);
  scroll->setWidget(list);
  column->addWidget(scroll, 1);

  showExportError();
  // Connected before the status is requested, so the answer cannot arrive unnoticed.
  connect(&ai, &AiScreenModel::changed, this, [this] { redraw(); });
  redraw();
  ai.askStatus(refresh_.get_token(), {});
}

AiHistoryView::~AiHistoryView() { refresh_.request_stop(); }

void AiHistoryView::redraw() {
  if (!ai_) return;
  const nolt::v1::AiStatus& status = ai_->status();
  std::string key = recordsKey(status);
  // Rebuilding would close every opened body, so unchanged records leave the rows alone. An empty
  // history matches the initial empty key and the lone stretch.
  if (key == shownRecords_ && rows_->count() == status.audit_records_size() + 1) return;
  shownRecords_ = std::move(key);
  while (rows_->count() > 1) {
    // takeAt() only detaches the item; the widget and the item each need their own delete.
    QLayoutItem* item = rows_->takeAt(0);
    delete item->widget();
    delete item;
  }
  QWidget* list = rows_->parentWidget();
  for (int i = 0; i < status.audit_records_size(); ++i) {
    const nolt::v1::AiAuditRecord& record = status.audit_records(i);
    // The body as the coordinator holds it now, found by the request.
    auto bodyOf = [ai = ai_, id = record.request_id()]() -> std::string {
      if (!ai) return {};
      for (const auto& r : ai->status().audit_records())
        if (r.request_id() == id) return r.body();
      return {};
    };
    rows_->insertWidget(i, new HistoryRow(record, std::move(bodyOf), list));
  }
}

void AiHistoryView::showExportError() {
  error_->setVisible(exportError_.has_value());
  error_->setText(q(exportError_.value_or(std::string())));
}

void AiHistoryView::exportRecords() {
  exportError_.reset();
  showExportError();
  if (!ai_) return;
  // Serialized before the picker opens, because the picker runs an event loop in which the records
  // may change. The file holds what was there at the click.
  const std::optional<std::string> json = historyExportJson(ai_->status());
  if (!json) {
    // Translated at the moment of failure and stored as text, so a later language change does not
    // alter it.
    exportError_ = localizedText(kSaveFailedText);
    showExportError();
    return;
  }
  const std::optional<QString> path = saveFileChooser()(this, QString::fromLatin1(kHistoryFileName));
  if (!path || path->isEmpty()) return;
  if (!writeFileAtomically(*path, *json)) {
    exportError_ = localizedText(kSaveFailedText);
    showExportError();
  }
}

void AiHistoryView::clearRecords() {
  if (actions_.clearHistory) actions_.clearHistory();
}

}  // namespace nolt_app::ui::ai
