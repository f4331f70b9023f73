#pragma once

// The detection-rules section: search, the rule list with each rule's state,
// severity picker, automatic-blocking and enabled switches, and the
// explanation. Every control shows the rule as the view model holds it; a
// change is asked of the core and appears with the next snapshot. Main thread.

#include <QPointer>
#include <QWidget>
#include <string>

#include "app/ui/design/coalesced_refresh.h"
#include "app/viewmodel/screens/rules_screen_model.h"

class QMessageBox;
class QVBoxLayout;

namespace nolt_app::ui {
class ErrorNote;
class NoltCard;
class NoltEmptyState;
class NoltSearchField;
}  // namespace nolt_app::ui

namespace nolt_app::risk {

inline constexpr int kRulesSearchWidth = 260;

class RulesScreen : public QWidget {
 public:
  explicit RulesScreen(RulesScreenModel viewModel, QWidget* parent = nullptr);
  ui::NoltSearchField* search() const { return search_; }
  QMessageBox* autoBlockConfirmation() const;
  void refreshNow();
  // The automatic-blocking switch of a rule was flipped to `on`.
  void setAutoBlock(const std::string& ruleID, bool on);

 private:
  QWidget* makeRow(const DetectionRule& rule, QWidget* parent);
  void update(const std::string& ruleID, bool enabled, std::optional<RiskLevel> severityOverride, bool autoBlock);

  RulesScreenModel viewModel_;
  ui::CoalescedRefresh refresh_{this, [this] { refreshNow(); }};
  ui::NoltSearchField* search_;
  ui::ErrorNote* error_;
  QWidget* list_;
  QWidget* unavailableCard_;
  QWidget* noMatchCard_;
  ui::NoltEmptyState* unavailable_;
  ui::NoltEmptyState* noMatch_;
  QVBoxLayout* rows_;
  QPointer<QMessageBox> confirmation_;
};

}  // namespace nolt_app::risk
