#pragma once

// First connections waiting for an answer, the setting that asks for them,
// and the network filter's recent actions. All three follow the view
// model's report and keep no state. Main thread.

#include <QWidget>

#include "app/ui/design/controls.h"
#include "app/viewmodel/screens/decisions_screen_model.h"

class QCheckBox;
class QVBoxLayout;

namespace nolt_app::risk {

inline constexpr int kPromptsWidth = 560;
inline constexpr int kPromptsHeight = 300;

// The card of waiting first connections, each with Allow and Deny; empty
// (and hidden) while none waits.
class FirstConnectionPrompts : public QWidget {
 public:
  explicit FirstConnectionPrompts(DecisionsScreenModel viewModel, QWidget* parent = nullptr);
  void refreshNow();
  bool hasPending() const { return hasPending_; }

 private:
  DecisionsScreenModel viewModel_;
  QVBoxLayout* column_;
  bool hasPending_ = false;
};

class FirstConnectionSettings : public ui::NoltSection {
 public:
  explicit FirstConnectionSettings(DecisionsScreenModel viewModel, QWidget* parent = nullptr);
  void refreshNow();

 private:
  DecisionsScreenModel viewModel_;
  QCheckBox* ask_;
  ui::ToneLabel* waiting_;
};

class NetworkActionHistory : public ui::NoltSection {
 public:
  explicit NetworkActionHistory(DecisionsScreenModel viewModel, QWidget* parent = nullptr);
  void refreshNow();

 private:
  DecisionsScreenModel viewModel_;
  QVBoxLayout* rows_;
  ui::ToneLabel* footnote_;
  ui::NoltButton* clear_;
};

}  // namespace nolt_app::risk
