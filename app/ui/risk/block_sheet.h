#pragma once

// The sheet that blocks one program from the network, within a scope and for
// a time. It sends its own block update, shows the view model's block error,
// and closes when the program turns blocked or its own update succeeds.
// A window-modal dialog, made fresh for each presentation. Main thread.

#include <QDialog>
#include <optional>
#include <string>

#include "app/ui/risk/risk_derivations.h"
#include "app/viewmodel/screens/decisions_screen_model.h"

class QCheckBox;
class QLineEdit;

namespace nolt_app::ui {
class ErrorNote;
class NoltButton;
class NoltSegmentedControl;
class ToneLabel;
}  // namespace nolt_app::ui

namespace nolt_app::risk {

inline constexpr int kBlockSheetWidth = 560;
inline constexpr int kBlockSheetFormHeight = 410;

class BlockProgramSheet : public QDialog {
 public:
  BlockProgramSheet(DecisionsScreenModel viewModel, std::string path, std::optional<std::string> ruleID,
                    QWidget* parent = nullptr);
  const BlockScopeDraft& draft() const { return draft_; }
  bool isSubmitted() const { return submitted_; }
  // The Block action.
  void submit();

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void refresh();
  void viewModelChanged();

  DecisionsScreenModel viewModel_;
  std::string path_;
  std::optional<std::string> ruleID_;
  BlockScopeDraft draft_;
  bool pin_ = false;
  bool submitted_ = false;
  bool wasBlocked_ = false;

  QLineEdit* host_;
  QLineEdit* port_;
  ui::NoltSegmentedControl* transport_;
  ui::NoltSegmentedControl* expiration_;
  QCheckBox* children_;
  QCheckBox* pinBox_;
  ui::ToneLabel* destinationError_;
  ui::ToneLabel* portError_;
  ui::ToneLabel* scopeLine_;
  ui::ErrorNote* error_;
  ui::NoltButton* block_;
};

}  // namespace nolt_app::risk
