#pragma once

// The AI confirmation sheets: consent before AI is switched on, retirement
// of this installation at the default service, and the preview of a
// prepared request before it is sent. Each is a window-modal dialog; Esc
// rejects it, and `finished` is its disappearance. Main thread.

#include <QDialog>
#include <functional>
#include <string>
#include <vector>

#include "app/ui/ai/ai_actions.h"

class QPushButton;
class QLabel;

namespace nolt_app::ui::ai {

// The ten consent paragraphs and the four retirement paragraphs, looked up.
std::vector<std::string> consentParagraphs();
std::vector<std::string> retirementParagraphs();
// The body of a prepared request as shown: lossy UTF-8, nothing else changed.
std::string previewBodyText(const std::string& body);

inline constexpr int kConsentWidth = 480;
inline constexpr int kConsentScrollMaxHeight = 520;
inline constexpr int kRetirementWidth = 520;
inline constexpr QSize kPreviewSize{640, 520};

// A sheet whose confirming button runs an action and then closes it; the
// other closings run nothing.
class ConfirmationSheet : public QDialog {
 public:
  QPushButton* confirmButton() const { return confirm_; }
  QPushButton* cancelButton() const { return cancel_; }

 protected:
  ConfirmationSheet(QWidget* parent, std::function<void()> action);
  // Adds the trailing button row; `confirmIsDefault` binds Return to it.
  void addButtons(QLayout* layout, const QString& confirmTitle, bool confirmIsDefault, bool destructive);

 private:
  std::function<void()> action_;
  QPushButton* confirm_ = nullptr;
  QPushButton* cancel_ = nullptr;
};

class AiConsentView final : public ConfirmationSheet {
 public:
  AiConsentView(std::function<void()> enable, QWidget* parent);
};

class AiRetirementView final : public ConfirmationSheet {
 public:
  AiRetirementView(std::function<void()> retire, QWidget* parent);
};

// Sends the request on "发送" (or Return); any other closing cancels it at
// the coordinator once, after the sheet is gone.
class AiPreviewView final : public ConfirmationSheet {
 public:
  AiPreviewView(AiScreenActions actions, nolt::v1::AiPreparedRequest prepared, QWidget* parent);
  ~AiPreviewView() override;
  QLabel* bodyLabel() const { return body_; }
  bool sent() const { return sent_; }

 private:
  void dropUnlessSent();

  QLabel* body_;
  std::function<void(const std::string&)> cancel_;
  std::string requestID_;
  bool sent_ = false;
  bool dropped_ = false;
};

}  // namespace nolt_app::ui::ai
