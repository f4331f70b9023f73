#pragma once

// "My decisions": whether enforcement is in force, the blocked programs, the
// first-connection setting and action history, and the trusted programs and
// approved behaviours. Keeps no state; follows the view model. Main thread.

#include <QWidget>

#include "app/ui/design/coalesced_refresh.h"
#include "app/viewmodel/screens/decisions_screen_model.h"

class QVBoxLayout;

namespace nolt_app::ui {
class ToneLabel;
}

namespace nolt_app::risk {

class BlockedProgramList;
class TrustedBehaviorList;

class BlockedProgramsView : public QWidget {
 public:
  explicit BlockedProgramsView(DecisionsScreenModel viewModel, QWidget* parent = nullptr);
  BlockedProgramList* blockedList() const { return blocked_; }
  TrustedBehaviorList* trustedList() const { return trusted_; }
  void refreshNow();

 private:
  DecisionsScreenModel viewModel_;
  ui::CoalescedRefresh refresh_{this, [this] { refreshNow(); }};
  QVBoxLayout* status_;
  QWidget* noBlocks_;
  BlockedProgramList* blocked_;
  ui::ToneLabel* trustedTitle_;
  QVBoxLayout* trustError_;
  QWidget* noTrust_;
  TrustedBehaviorList* trusted_;
};

}  // namespace nolt_app::risk
