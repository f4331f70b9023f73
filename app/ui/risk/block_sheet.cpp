/*
 * Builds the dialog that blocks a program's connections and sends the request to the view model.
 * Each edit of the scope is written to draft_ and followed by refresh(), which derives the error
 * lines, the scope text and the state of the Block button from it. submit() sets submitted_ so
 * that one request is under way at a time, and a new error text from the view model clears it. The
 * sheet closes when its own request succeeds or when the program turns from unblocked to blocked,
 * whichever comes first.
 */
#include "app/ui/risk/block_sheet.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>
#include <chrono>

#include "app/ui/design/components.h"
#include "app/ui/risk/risk_widgets.h"

namespace nolt_app::risk {

using namespace nolt_app::ui;

namespace {
constexpr int kPortFieldWidth = 140;
constexpr int kTransportPickerWidth = 280;
constexpr int kDurationPickerWidth = 320;

// Wall-clock time, because the draft's scope is worked out from Unix milliseconds.
std::int64_t nowUnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A label, its control and its footnotes, 4 apart.
QVBoxLayout* group(QVBoxLayout* form, QWidget* parent, const char* label) {
  // Made without a parent: adding it to the form hands over its ownership. Callers append the
  // control and notes to the returned column.
  auto* column = new QVBoxLayout;
  column->setSpacing(4);
  column->addWidget(new ToneLabel(localizedQ(label), NoltFont::captionEmphasis, NoltPalette::textSecondary, parent));
  form->addLayout(column);
  return column;
}

QLineEdit* field(const char* placeholder, const char* name, QWidget* parent) {
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(name);
  edit->setPlaceholderText(localizedQ(placeholder));
  edit->setFont(noltFont(NoltFont::body));
  // The colours are written into the style sheet as text, so they are those of the appearance in
  // force when the field is built.
  edit->setStyleSheet(QString("QLineEdit { border: 1px solid %1; border-radius: 6px; padding: 4px 6px;"
                              " background: %2; color: %3; }")
                          .arg(tokenColor(NoltPalette::controlBorder).name(),
                               tokenColor(NoltPalette::controlBackground).name(),
                               tokenColor(NoltPalette::textPrimary).name()));
  return edit;
}
}  // namespace

BlockProgramSheet::BlockProgramSheet(DecisionsScreenModel viewModel, std::string path,
                                     std::optional<std::string> ruleID, QWidget* parent)
    : QDialog(parent), viewModel_(viewModel), path_(std::move(path)), ruleID_(std::move(ruleID)) {
  setObjectName("blockSheet");
  // Blocks input to the parent window while the sheet is open, not to unrelated windows of the
  // application.
  setWindowModality(Qt::WindowModal);
  setWindowTitle(q(blockSheetTitle(path_)));
  setFixedWidth(kBlockSheetWidth);
  // The starting point for viewModelChanged(). Taken before the watches are set, so a sheet opened
  // on a program already blocked stays open.
  wasBlocked_ = viewModel.isBlocked(path_);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(20, 20, 20, 20);
  column->setSpacing(16);

  // Header.
  auto* header = new QHBoxLayout;
  header->setSpacing(10);
  auto* icon = new NoltIconView(NoltIcon::no, 26, NoltPalette::danger, this);
  header->addWidget(icon, 0, Qt::AlignTop);
  auto* titles = new QVBoxLayout;
  titles->setSpacing(2);
  auto* title =
      wrappingLabel(q(blockSheetTitle(path_)), systemFont(16, QFont::DemiBold), NoltPalette::textPrimary, this);
  title->setObjectName("blockSheet.title");
  titles->addWidget(title);
  titles->addWidget(
      new MiddleElidedLabel(q(path_), systemFont(11, QFont::Normal, true), NoltPalette::textSecondary, this));
  header->addLayout(titles, 1);
  column->addLayout(header);

  // Form.
  auto* scroll = new QScrollArea(this);
  // The form scrolls inside a fixed height, so error lines that come and go don't resize the sheet
  // or move its buttons.
  scroll->setFixedHeight(kBlockSheetFormHeight);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  // A bar that came and went would change the width left for the form, and with it where the
  // labels wrap.
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* content = new QWidget(scroll);
  content->setAutoFillBackground(false);
  auto* form = new QVBoxLayout(content);
  form->setContentsMargins(0, 0, 10, 0);
  form->setSpacing(16);

  auto* destination = group(form, content, "目标地址");
  host_ = field("所有目标", "blockSheet.host", content);
  destination->addWidget(host_);
  // The example domain is a reserved one; the hint is looked up whole.
  destination->addWidget(wrappingLabel(
      localizedQ("只填写一个精确的 IP 地址或域名，例如 203.0.113.5 或 example.com；留空表示所有目标。不支持通配符。"),
      NoltFont::footnote, NoltPalette::textSecondary, content));
  // Built once with its full text; refresh() merely shows or hides it.
  destinationError_ = wrappingLabel(localizedQ("目标必须是精确的 IP 地址或域名，不能包含通配符、空格或路径。"),
                                    NoltFont::footnote, NoltPalette::danger, content);
  destinationError_->setObjectName("blockSheet.destinationError");
  destination->addWidget(destinationError_);

  auto* port = group(form, content, "端口");
  port_ = field("所有端口", "blockSheet.port", content);
  port_->setFixedWidth(kPortFieldWidth);
  port->addWidget(port_);
  // Serves as both the standing hint and the error, so a bad port shows the rule a second time in
  // the danger colour.
  const QString portRule = localizedQ("端口必须是 1 到 65535 之间的整数，或留空表示所有端口。");
  port->addWidget(wrappingLabel(portRule, NoltFont::footnote, NoltPalette::textSecondary, content));
  portError_ = wrappingLabel(portRule, NoltFont::footnote, NoltPalette::danger, content);
  portError_->setObjectName("blockSheet.portError");
  port->addWidget(portError_);

  auto* protocol = group(form, content, "协议");
  // The empty value means all protocols and reaches the draft as an empty string.
  transport_ = new NoltSegmentedControl(
      {{QString(), localizedQ("所有协议")}, {QString("tcp"), "TCP"}, {QString("udp"), "UDP"}}, content);
  transport_->setObjectName("blockSheet.transport");
  transport_->setMaximumWidth(kTransportPickerWidth);
  transport_->setSelection(QString());
  protocol->addWidget(transport_, 0, Qt::AlignLeft);

  auto* duration = group(form, content, "期限");
  std::vector<NoltSegmentedControl::Option> durations;
  // The value is the expiration's text form, which the selection handler parses back; the title is
  // for display.
  for (BlockExpiration e : allBlockExpirations()) durations.push_back({q(toText(e)), q(blockExpirationTitle(e))});
  expiration_ = new NoltSegmentedControl(std::move(durations), content);
  expiration_->setObjectName("blockSheet.expiration");
  expiration_->setMaximumWidth(kDurationPickerWidth);
  // Taken from the draft, so picker and draft agree before the first click.
  expiration_->setSelection(q(toText(draft_.expiration)));
  duration->addWidget(expiration_, 0, Qt::AlignLeft);

  auto* childrenColumn = new QVBoxLayout;
  childrenColumn->setSpacing(4);
  children_ = new QCheckBox(localizedQ("同时覆盖它启动的子进程"), content);
  children_->setObjectName("blockSheet.children");
  childrenColumn->addWidget(children_);
  childrenColumn->addWidget(wrappingLabel(localizedQ("需要开启文件活动。仅覆盖能从进程启动记录确认的子进程。"),
                                          NoltFont::footnote, NoltPalette::textSecondary, content));
  form->addLayout(childrenColumn);

  auto* pinColumn = new QVBoxLayout;
  pinColumn->setSpacing(4);
  pinBox_ = new QCheckBox(localizedQ("固定这个程序的身份"), content);
  pinBox_->setObjectName("blockSheet.pin");
  pinColumn->addWidget(pinBox_);
  pinColumn->addWidget(wrappingLabel(
      localizedQ("创建时核验 SHA-256 和签名。联网时匹配签名标识、团队和代码目录哈希。无法核验时不会建立规则。"),
      NoltFont::footnote, NoltPalette::textSecondary, content));
  form->addLayout(pinColumn);

  scopeLine_ = wrappingLabel(QString(), NoltFont::caption, NoltPalette::textSecondary, content);
  scopeLine_->setObjectName("blockSheet.scope");
  form->addWidget(scopeLine_);
  error_ = errorSlot(content, "blockSheet.error");
  form->addWidget(error_);
  form->addWidget(wrappingLabel(localizedQ("拦截符合规则的新连接，并请求中断已跟踪的匹配连接。系统不会确认中断结果。"),
                                NoltFont::caption, NoltPalette::textSecondary, content));
  // Takes up spare height, keeping the groups together at the top.
  form->addStretch(1);
  scroll->setWidget(content);
  column->addWidget(scroll);

  // Buttons.
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  auto* cancel = new NoltButton(localizedQ("取消"), ButtonKind::secondary, this);
  cancel->setObjectName("blockSheet.cancel");
  block_ = new NoltButton(localizedQ("阻断联网"), ButtonKind::block, this);
  block_->setObjectName("blockSheet.block");
  buttons->addWidget(cancel);
  buttons->addWidget(block_);
  column->addLayout(buttons);

  // Connected after all widgets exist: refresh() touches the error lines, the scope text and the
  // Block button, and the selections set above must not reach it early.
  connect(host_, &QLineEdit::textChanged, this, [this](const QString& t) {
    draft_.host = t.toStdString();
    refresh();
  });
  connect(port_, &QLineEdit::textChanged, this, [this](const QString& t) {
    draft_.port = t.toStdString();
    refresh();
  });
  connect(transport_, &NoltSegmentedControl::selectionChanged, this, [this](const QVariant& v) {
    draft_.transport = v.toString().toStdString();
    transport_->setSelection(v);
    refresh();
  });
  connect(expiration_, &NoltSegmentedControl::selectionChanged, this, [this](const QVariant& v) {
    if (auto e = blockExpirationFromText(v.toString().toStdString())) draft_.expiration = *e;
    expiration_->setSelection(v);
    refresh();
  });
  connect(children_, &QCheckBox::toggled, this, [this](bool on) {
    draft_.includeChildren = on;
    refresh();
  });
  // The pin isn't part of the draft. It changes neither validity nor the summary, so no refresh is
  // needed, and it goes to updateBlock as its own argument.
  connect(pinBox_, &QCheckBox::toggled, this, [this](bool on) { pin_ = on; });
  connect(cancel, &QAbstractButton::clicked, this, &QDialog::reject);
  connect(block_, &QAbstractButton::clicked, this, [this] { submit(); });
  // Passing this sheet as the context ties the watch to it, as with the connections above.
  viewModel_.watch({DecisionsScreenModel::Change::blockedPrograms}, this, [this] { viewModelChanged(); });
  viewModel_.watch({DecisionsScreenModel::Change::blockUpdateError}, this, [this] {
    // Any new text, whoever caused it, makes Block usable again.
    if (viewModel_ && viewModel_.blockUpdateError()) submitted_ = false;
    refresh();
  });
  // Without this first pass both error lines would show and the scope line would be empty until
  // the first edit.
  refresh();
}

// Reacts to the change, not to the state. Blocked at opening and still blocked gives no close;
// unblocked and then blocked closes the sheet, even if the block was made elsewhere.
void BlockProgramSheet::viewModelChanged() {
  if (!viewModel_) return;
  const bool blocked = viewModel_.isBlocked(path_);
  const bool turnedBlocked = blocked && !wasBlocked_;
  wasBlocked_ = blocked;
  if (turnedBlocked) accept();
}

void BlockProgramSheet::refresh() {
  // The host is normalized before it is checked, while the port is checked as typed.
  destinationError_->setVisible(!isValidBlockDestination(normalizedBlockDestination(draft_.host)));
  portError_->setVisible(!isValidBlockPort(draft_.port));
  scopeLine_->setText(q(fillPlaceholders(localizedText("阻断范围：%@"), {draft_.summary()})));
  showError(error_, viewModel_ ? viewModel_.blockUpdateError() : std::nullopt);
  // Enter relies on this state too, so it must reflect both the draft and a request under way.
  block_->setEnabled(draft_.isValid() && !submitted_);
}

void BlockProgramSheet::submit() {
  if (!viewModel_ || !draft_.isValid() || submitted_) return;
  // Set before the view model is called, so a second click or Enter can't send the request twice.
  // Clearing the error next doesn't undo it, because the watch resets it just for an actual text.
  submitted_ = true;
  // The time is read at submission, not when the sheet was opened.
  const auto scope = draft_.scope(nowUnixMs());
  const DecisionsScreenModel& vm = viewModel_;
  vm.setBlockUpdateError(std::nullopt);
  refresh();
  // The answer may come after the sheet is destroyed; QPointer is null by then. A false result
  // leaves the sheet open, and the error watch makes Block usable again.
  vm.updateBlock(path_, true, ruleID_, scope, pin_, [sheet = QPointer<BlockProgramSheet>(this)](bool updated) {
    // A program already blocked never turns blocked: its own success closes it.
    if (sheet && updated) sheet->accept();
  });
}

void BlockProgramSheet::keyPressEvent(QKeyEvent* event) {
  // Enter in a text field arrives here as well. It is accepted even when Block is disabled, so
  // QDialog never presses a default button such as Cancel for it. Other keys keep their usual
  // effect, Escape closing the sheet.
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    if (block_->isEnabled()) submit();
    event->accept();
    return;
  }
  QDialog::keyPressEvent(event);
}

}  // namespace nolt_app::risk
