/*
 * A click has the view model measure the program's executable, and the digest comes back to
 * measured(), which builds the confirmation dialog. Trust is written from the dialog's confirm
 * button alone, with the subject and digest copied into its handler. The measuring flag spans the
 * time from click to answer and keeps the button disabled meanwhile.
 */
#include "app/ui/risk/trust_button.h"

#include <QMessageBox>
#include <QPushButton>

#include "app/model/ui_language.h"
#include "app/ui/risk/risk_derivations.h"
#include "app/ui/risk/risk_widgets.h"

namespace nolt_app::risk {

TrustAppButton::TrustAppButton(DecisionsScreenModel viewModel, TrustSubject subject, QWidget* parent)
    : NoltButton(localizedQ("我信任此应用"), ui::ButtonKind::secondary, parent),
      viewModel_(viewModel),
      subject_(std::move(subject)) {
  setObjectName("trustButton");
  connect(this, &QAbstractButton::clicked, this, [this] { measure(); });
}

void TrustAppButton::setMeasuring(bool measuring) {
  measuring_ = measuring;
  setEnabled(!measuring);
}

void TrustAppButton::measure() {
  if (!viewModel_ || measuring_) return;
  // Set before the request goes out, so an answer delivered during the call is not overwritten by
  // a late "measuring" state.
  setMeasuring(true);
  // The subject travels with the callback, so the digest is paired with what was measured.
  TrustSubject measuredSubject = subject_;
  const bool started = viewModel_.measureExecutable(
      subject_, [self = QPointer<TrustAppButton>(this), measuredSubject](std::optional<std::string> digest) {
        if (self) self->measured(measuredSubject, std::move(digest));
      });
  // A measurement that did not start must not leave the button disabled.
  if (!started) setMeasuring(false);
}

void TrustAppButton::measured(TrustSubject subject, std::optional<std::string> digest) {
  setMeasuring(false);
  // Without a digest there is nothing to confirm; the button is merely usable again.
  if (!digest) return;
  approval_ = Approval{std::move(subject), std::move(*digest)};
  if (dialog_) dialog_->close();
  auto* dialog = new QMessageBox(window());
  dialog_ = dialog;
  dialog->setObjectName("trustButton.confirmation");
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowModality(Qt::WindowModal);
  dialog->setIcon(QMessageBox::Question);
  dialog->setText(q(trustConfirmationTitle(approval_->subject)));
  dialog->setInformativeText(q(trustConfirmationMessage(approval_->subject, approval_->digest)));
  dialog->setTextInteractionFlags(Qt::TextSelectableByMouse);
  QPushButton* confirm = dialog->addButton(localizedQ("信任此应用"), QMessageBox::AcceptRole);
  confirm->setObjectName("trustButton.confirm");
  QPushButton* cancel = dialog->addButton(localizedQ("取消"), QMessageBox::RejectRole);
  cancel->setObjectName("trustButton.cancel");
  // Return and Escape both lead to cancelling, so neither key approves the program by reflex.
  dialog->setDefaultButton(cancel);
  dialog->setEscapeButton(cancel);
  // The approval travels with the dialog: a later measurement cannot change
  // what this dialog confirms.
  connect(confirm, &QPushButton::clicked, this, [this, approval = *approval_] {
    if (viewModel_) viewModel_.updateBinaryTrust(approval.subject, approval.digest);
  });
  connect(dialog, &QDialog::finished, this, [this] { approval_.reset(); });
  dialog->open();
}

}  // namespace nolt_app::risk
