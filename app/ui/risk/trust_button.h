#pragma once

// "I trust the app": measures the program's executable, shows its path and
// SHA-256, and only on confirmation approves exactly that binary. Failures
// land in the view model's trust error, which the hosting screen shows.
// Main thread.

#include <QPointer>
#include <optional>
#include <string>

#include "app/model/decisions.h"
#include "app/ui/design/controls.h"
#include "app/viewmodel/screens/decisions_screen_model.h"

class QMessageBox;

namespace nolt_app::risk {

class TrustAppButton : public ui::NoltButton {
 public:
  TrustAppButton(DecisionsScreenModel viewModel, TrustSubject subject, QWidget* parent = nullptr);
  bool isMeasuring() const { return measuring_; }
  // The open confirmation, if any.
  QMessageBox* confirmation() const { return dialog_; }

 private:
  struct Approval {
    TrustSubject subject;
    std::string digest;
  };
  void measure();
  void measured(TrustSubject subject, std::optional<std::string> digest);
  void setMeasuring(bool measuring);

  DecisionsScreenModel viewModel_;
  TrustSubject subject_;
  bool measuring_ = false;
  std::optional<Approval> approval_;
  QPointer<QMessageBox> dialog_;
};

}  // namespace nolt_app::risk
