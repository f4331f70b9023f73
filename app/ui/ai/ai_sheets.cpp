/*
 * Builds three window-modal dialogs that ask before AI is enabled, before a registration is
 * withdrawn, and before a prepared request is sent. Each lays out its own paragraphs and ends with
 * the button row of the shared base, where confirming runs the action passed in and then accepts,
 * while cancelling rejects. The request preview also remembers whether its request was sent, and
 * hands an unsent one to the cancel action however the dialog ends.
 */
#include "app/ui/ai/ai_sheets.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

#include "app/model/text_table.h"
#include "app/model/ui_language.h"
#include "app/ui/design/controls.h"
#include "shared/base/utf8.h"

namespace nolt_app::ui::ai {

namespace {
QString q(const std::string& text) { return QString::fromStdString(text); }
QString looked(std::string_view chinese) { return q(localizedText(chinese)); }

ToneLabel* paragraph(const std::string& text, NoltFont font, const ColorToken& tone, QWidget* parent) {
  auto* label = new ToneLabel(q(text), font, tone, parent);
  // Request data such as the endpoint passes through here, and Qt would otherwise render text that
  // looks like HTML as markup.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  return label;
}

ToneLabel* headline(std::string_view chinese, QWidget* parent) {
  auto* label = new ToneLabel(looked(chinese), NoltFont::heading, NoltPalette::textPrimary, parent);
  label->setTextFormat(Qt::PlainText);
  return label;
}

// The caption-styled paragraph of the consent text.
constexpr std::size_t kConsentCaptionParagraph = 6;
}  // namespace

std::vector<std::string> consentParagraphs() {
  // The order matters, because the caption style is picked by position: zero-based index 6 is the
  // seventh entry, so inserting a paragraph before it moves the style to the wrong text. Adjacent
  // literals join into one entry, and only a comma starts the next. The Chinese text is also the
  // lookup key for its translation, so rewording it changes the key.
  const char* const keys[] = {
      described_text::kAiConsentDefaultService,
      "风险解释只在你点击时发送；每日线索会按设置的预算自动分析。",
      "为减少重复分析，本机会保留最多 30 天的已见应用与目标组合摘要及粗粒度日期，不上传这份记录。关闭 AI 或清除 AI "
      "记录会删除它；分析请求、原值映射和结果仍最多保留 24 小时。",
      "会发送：程序签名、公共路径结构、连接目标、国家和 ASN、端口、数据量及时间间隔。",
      "发送前替换成代号：用户名、私有文件和目录名、租户名、IP 地址、公司域名和不常见的程序名。公共目录、已知敏感文件名"
      "、知名网站和应用名称会保留。",
      "不会发送：网页和网络内容、文件正文、密码、Cookie、登录令牌和命令行参数。远程传输使用 HTTPS；本机回环模型可用 "
      "HTTP。代号映射只保存在本机。",
      "代号可以减少个人信息暴露，但不等于匿名：服务仍能看到使用的知名应用和网站、发送时间、次数及设备 "
      "IP。随时可以关闭并清除本地记录。",
      "使用 Nolt 服务时，还会发送随机安装 UUID、客户端版本和签名公钥指纹，注册时发送公钥；服务端记录公网来源 IP、脱敏风"
      "险摘要和 AI 判断。UUID、版本与来源 IP 不进入模型正文。访问和风险记录最多保留 24 小时。",
      "Nolt 公钥登记保留至撤销；撤销后仍保留安装 UUID、密钥指纹和时间戳，直至运营方清理。关闭 AI 或清除本地记录不会删除"
      "服务器登记。模型服务商的数据和备份不保证立即删除。",
      "请求直接发到你填写的服务，不经过 Nolt 服务器。API Key 保存在钥匙串中；数据保留由该服务的条款决定。",
  };
  std::vector<std::string> out;
  // Looked up on each call, so a dialog opened after a language change gets the new language.
  for (const char* key : keys) out.push_back(localizedText(key));
  return out;
}

std::vector<std::string> retirementParagraphs() {
  const char* const keys[] = {
      described_text::kAiRetirementNote,
      "无论当前选择 Nolt 还是自己的服务，此操作都会关闭 AI。若从未注册或本机签名身份丢失，无法签名删除；不要据此认为服务"
      "器记录已删除。",
      "删除所属访问记录、脱敏风险摘要、AI 结果及未完成任务的内容；本地记录不受此操作影响。安装 UUID、密钥指纹和撤销时间"
      "仍会保留，防止重新注册；此安装将不能重新使用 Nolt AI，除非运营方清理登记。",
      "已发送给模型的请求不能撤回，服务商副本和备份不保证立即删除。只有收到服务器确认才显示成功；离线或鉴权失败时不能视为"
      "已删除，可以重试。",
  };
  std::vector<std::string> out;
  for (const char* key : keys) out.push_back(localizedText(key));
  return out;
}

// For display only: bytes that are not valid UTF-8 become U+FFFD, while the request keeps its
// original bytes.
std::string previewBodyText(const std::string& body) { return nolt_shared::to_utf8_lossy(body); }

// Creates neither layout nor buttons. A subclass builds its layout and then calls addButtons()
// once its content is in place, so that the buttons come last.
ConfirmationSheet::ConfirmationSheet(QWidget* parent, std::function<void()> action)
    : QDialog(parent), action_(std::move(action)) {
  setWindowModality(Qt::WindowModal);
  // Accepting or rejecting also deletes the dialog, so it has to be allocated on the heap.
  setAttribute(Qt::WA_DeleteOnClose);
  setAutoFillBackground(true);
}

void ConfirmationSheet::addButtons(QLayout* layout, const QString& confirmTitle, bool confirmIsDefault,
                                   bool destructive) {
  auto* row = new QHBoxLayout;
  // Left unset, the style puts the two buttons edge to edge.
  row->setSpacing(8);
  row->addStretch(1);
  cancel_ = new QPushButton(looked("取消"), this);
  cancel_->setObjectName("sheet.cancel");
  cancel_->setAutoDefault(false);
  confirm_ = new QPushButton(confirmTitle, this);
  confirm_->setObjectName("sheet.confirm");
  // With false here, and Cancel never auto-default, Enter presses neither button and confirming
  // takes a deliberate click or key press on the button itself.
  confirm_->setAutoDefault(confirmIsDefault);
  confirm_->setDefault(confirmIsDefault);
  if (destructive) {
    QPalette p = confirm_->palette();
    p.setColor(QPalette::ButtonText, tokenColor(NoltPalette::danger));
    confirm_->setPalette(p);
  }
  row->addWidget(cancel_);
  row->addWidget(confirm_);
  // The QLayout interface offers addItem() but not addLayout(). The buttons were already given
  // this dialog as parent, so they do not depend on the row for it.
  layout->addItem(row);
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
  connect(confirm_, &QPushButton::clicked, this, [this] {
    // The action must run before accept(), which emits finished: the preview decides in that
    // signal whether to drop its request, and by then has to know it was sent.
    if (action_) action_();
    accept();
  });
}

AiConsentView::AiConsentView(std::function<void()> enable, QWidget* parent)
    : ConfirmationSheet(parent, std::move(enable)) {
  setObjectName("ai.consent");
  setFixedWidth(kConsentWidth);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 24, 24, 24);
  column->setSpacing(16);
  column->addWidget(headline("开启 AI 风险识别？", this));
  auto* scroll = new QScrollArea(this);
  scroll->setObjectName("ai.consent.scroll");
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setMaximumHeight(kConsentScrollMaxHeight);
  auto* content = new QWidget(scroll);
  auto* paragraphs = new QVBoxLayout(content);
  paragraphs->setContentsMargins(0, 0, 0, 0);
  paragraphs->setSpacing(12);
  const auto texts = consentParagraphs();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const bool caption = i == kConsentCaptionParagraph;
    paragraphs->addWidget(paragraph(texts[i], caption ? NoltFont::caption : NoltFont::body,
                                    caption ? NoltPalette::textSecondary : NoltPalette::textPrimary, content));
  }
  // Takes up spare height, so the paragraphs keep their spacing instead of spreading out.
  paragraphs->addStretch(1);
  scroll->setWidget(content);
  // As tall as the paragraphs, up to the limit; beyond it they scroll.
  const int scrollBar = scroll->style()->pixelMetric(QStyle::PM_ScrollBarExtent);
  // The 48 is the left and right margin of 24 each. Taking off the scroll bar as well measures the
  // text at its narrowest, so the height suffices even when the bar takes up room.
  scroll->setMinimumHeight(
      std::min(kConsentScrollMaxHeight, paragraphs->heightForWidth(kConsentWidth - 48 - scrollBar)));
  column->addWidget(scroll, 1);
  addButtons(column, looked("开启"), true, false);
}

AiRetirementView::AiRetirementView(std::function<void()> retire, QWidget* parent)
    : ConfirmationSheet(parent, std::move(retire)) {
  setObjectName("ai.retirement");
  setFixedWidth(kRetirementWidth);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 24, 24, 24);
  column->setSpacing(16);
  column->addWidget(headline("撤销 Nolt 登记并删除服务器数据？", this));
  for (const std::string& text : retirementParagraphs())
    column->addWidget(paragraph(text, NoltFont::body, NoltPalette::textPrimary, this));
  // Not the default button, so Enter does not trigger the deletion. The row has to be added before
  // the height is computed below, or the dialog would be too short by the buttons.
  addButtons(column, looked("撤销并删除"), false, true);
  // A top-level dialog does not size itself by its wrapped lines: the
  // height is what the paragraphs need at the sheet's width.
  setFixedHeight(column->heightForWidth(kRetirementWidth));
}

AiPreviewView::AiPreviewView(AiScreenActions actions, nolt::v1::AiPreparedRequest prepared, QWidget* parent)
    : ConfirmationSheet(parent, [this, actions, prepared] {
        // Set before sending, so that if the dialog is closed during the call the request is not
        // cancelled as unsent. The lambda holds its own copy of the prepared request, which is
        // therefore exactly the one previewed.
        sent_ = true;
        if (actions.send) actions.send(prepared);
      }) {
  setObjectName("ai.preview");
  setFixedSize(kPreviewSize);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(20, 20, 20, 20);
  column->setSpacing(12);
  column->addWidget(headline("发送前预览", this));
  auto* endpoint = paragraph(prepared.endpoint(), NoltFont::body, NoltPalette::textPrimary, this);
  endpoint->setObjectName("ai.preview.endpoint");
  endpoint->setTextInteractionFlags(Qt::TextSelectableByMouse);
  column->addWidget(endpoint);
  column->addWidget(paragraph(localizedText("下面显示的字节就是实际请求正文。发送记录在本机保留 24 小时。"),
                              NoltFont::caption, NoltPalette::textPrimary, this));
  auto* scroll = new QScrollArea(this);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  body_ = new ToneLabel(q(previewBodyText(prepared.body())), systemFont(11, QFont::Normal, true),
                        NoltPalette::textPrimary, scroll);
  body_->setObjectName("ai.preview.body");
  body_->setTextFormat(Qt::PlainText);
  body_->setWordWrap(true);
  body_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  body_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  scroll->setWidget(body_);
  column->addWidget(scroll, 1);
  addButtons(column, looked("发送"), true, false);
  cancel_ = actions.cancel;
  requestID_ = prepared.request_id();
  // Covers both buttons and Escape, all of which end in finished.
  connect(this, &QDialog::finished, this, [this] { dropUnlessSent(); });
}

// A dialog destroyed without being closed emits no finished signal, for instance when its parent
// is deleted, so the check is repeated here.
AiPreviewView::~AiPreviewView() { dropUnlessSent(); }

void AiPreviewView::dropUnlessSent() {
  // Both the signal and the destructor come through here on a normal close; dropped_ limits the
  // cancel call to one.
  if (sent_ || dropped_) return;
  dropped_ = true;
  // The callback below copies the function and the id rather than capturing this, since the dialog
  // may be deleted before it runs. With the application object as context, it does not depend on
  // the dialog's lifetime.
  if (!cancel_) return;
  // In its own turn, after the sheet is gone.
  QTimer::singleShot(0, QCoreApplication::instance(), [cancel = cancel_, id = requestID_] { cancel(id); });
}

}  // namespace nolt_app::ui::ai
