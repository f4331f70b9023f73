#pragma once

// The finding detail (a window-modal dialog over the main window, made fresh
// for each presentation), the new-finding banner, and the presenter that
// shows both as the view model asks. Main thread.

#include <QDialog>
#include <QPointer>
#include <functional>

#include "app/model/security_finding.h"
#include "app/ui/design/coalesced_refresh.h"
#include "app/viewmodel/screens/finding_detail_model.h"

class QMessageBox;
class QVBoxLayout;

namespace nolt_app::ui {
class ErrorNote;
}

namespace nolt_app::risk {

class BlockProgramSheet;
class FirstConnectionPrompts;
class TrustAppButton;

inline constexpr int kFindingDetailWidth = 640;
inline constexpr int kFindingDetailMinHeight = 520;
inline constexpr int kFindingDetailMaxHeight = 900;
inline constexpr int kFindingDetailIdealHeight = 720;

class FindingDetailView : public QDialog {
 public:
  FindingDetailView(FindingDetailModel viewModel, SecurityFinding finding, QWidget* parent = nullptr);
  const SecurityFinding& finding() const { return finding_; }
  BlockProgramSheet* blockSheet() const;
  QMessageBox* approvalConfirmation() const;
  TrustAppButton* trustButton() const { return trustButton_; }
  // Holds the AI explanation of the finding; hidden without an AI coordinator.
  QWidget* aiSlot() const { return aiSlot_; }
  // Re-reads the view model now (otherwise once per event-loop turn).
  void refreshNow();
  // The view model's newer copy of the same finding: its lists and decisions follow it.
  void followFinding(SecurityFinding finding);
  void showBlockSheet();
  void confirmApproval();
  void unblock();

 private:
  void fillRelated();
  void fillBlocking();

  FindingDetailModel viewModel_;
  SecurityFinding finding_;
  bool wasTrusted_ = false;
  ui::CoalescedRefresh refresh_{this, [this] { refreshNow(); }};
  QWidget* connections_ = nullptr;
  QWidget* fileActivity_ = nullptr;
  QWidget* evidenceNote_ = nullptr;
  QVBoxLayout* blocking_ = nullptr;
  ui::ErrorNote* trustError_ = nullptr;
  TrustAppButton* trustButton_ = nullptr;
  QWidget* aiSlot_ = nullptr;
  QPointer<BlockProgramSheet> blockSheet_;
  QPointer<QMessageBox> approval_;
};

// The banner announcing a new finding: "View" opens it, the cross dismisses it.
class FindingAlertBanner : public QWidget {
 public:
  FindingAlertBanner(const SecurityFinding& finding, std::function<void()> open, std::function<void()> dismiss,
                     QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  RiskLevel severity_;
};

// Shows the detail while the view model presents a finding, the banner while
// it announces one and the first-connection prompts while any wait, over
// `window`; clears the presented finding when the detail closes.
class FindingPresenter : public QObject {
 public:
  // The prompts and the banner float `overlayTop` below the window's top,
  // centred over the part of it right of `overlayLeading` (the detail area).
  FindingPresenter(FindingDetailModel viewModel, QWidget* window, int overlayLeading = 0, int overlayTop = 0);
  FindingDetailView* detail() const { return detail_; }
  // The banner of the announced finding; hidden while prompts are pending.
  FindingAlertBanner* banner() const { return banner_; }
  // The prompts' scrolling holder, shown while connections wait.
  QWidget* prompts() const { return prompts_; }
  void refreshNow();

 private:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void placeBanner();
  void placePrompts();
  // The overlay's box: `width` wide (less where the detail area is narrower), centred over it.
  QRect overlayRect(int width, int height) const;

  FindingDetailModel viewModel_;
  QPointer<QWidget> window_;
  QPointer<FindingDetailView> detail_;
  QPointer<FindingAlertBanner> banner_;
  QWidget* prompts_ = nullptr;
  FirstConnectionPrompts* promptsPanel_ = nullptr;
  std::string bannerID_;
  int overlayLeading_;
  int overlayTop_;
};

}  // namespace nolt_app::risk
