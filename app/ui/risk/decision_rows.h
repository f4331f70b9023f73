#pragma once

// The blocked-program and trusted-behaviour lists: one list view each over a
// keyed model with a painting delegate, rows keyed by path or behaviour id,
// heights cached by key, texts wrapping to the width; the row's button is
// painted too. Each list is as tall as its rows, for a page that scrolls.
// Main thread.

#include <QListView>
#include <QPointer>
#include <functional>
#include <vector>

#include "app/model/decisions.h"
#include "app/ui/design/controls.h"
#include "app/ui/design/keyed_list_model.h"
#include "app/viewmodel/screens/decisions_screen_model.h"

class QMessageBox;

namespace nolt_app::risk {

// What one painted row shows: an icon, lines of text, a button.
struct DecisionRowLook {
  enum class Fit { elideMiddle, wrap, wrapTwoLines };
  struct Line {
    QString text;
    QFont font;
    ui::ColorToken color;
    Fit fit = Fit::wrap;
    bool error = false;  // drawn as an error note, with its icon
    QString trailing;    // a second text after the first, caption in the secondary colour
  };
  QString key;  // the row's id: heights are cached by it
  NoltIcon icon = NoltIcon::no;
  ui::ColorToken iconColor;
  std::vector<Line> lines;
  QString button;
};

DecisionRowLook blockedProgramLook(const BlockedProgram& program, const std::optional<BlockedFlowReport>& report,
                                   Timestamp now);
DecisionRowLook trustedBehaviourLook(const TrustedBehavior& behaviour);

// A list view of painted decision rows; a click on a row's button reports the row.
class DecisionListView : public QListView {
 public:
  using LookOf = std::function<DecisionRowLook(int row)>;
  DecisionListView(ui::KeyedListModelBase* model, LookOf lookOf, QWidget* parent = nullptr);
  // The button's rectangle of a row, in viewport coordinates.
  QRect buttonRect(int row) const;
  std::function<void(int row)> onButton;
  // Sets the height to the rows' total at the current width.
  void fitHeight();
  void clearHeights();

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  class Delegate;
  Delegate* delegate_;
};

// The user's blocked programs, with unblock behind a confirmation.
class BlockedProgramList : public QWidget {
 public:
  BlockedProgramList(DecisionsScreenModel viewModel, QWidget* parent = nullptr);
  void setPrograms(std::vector<BlockedProgram> programs);
  DecisionListView* view() const { return view_; }
  QMessageBox* confirmation() const;

 private:
  void confirmUnblock(int row);
  DecisionsScreenModel viewModel_;
  ui::KeyedListModel<BlockedProgram>* model_;
  DecisionListView* view_;
  QPointer<QMessageBox> confirmation_;
};

// Trusted programs and approved behaviours, each revoked at once by its button.
class TrustedBehaviorList : public QWidget {
 public:
  TrustedBehaviorList(DecisionsScreenModel viewModel, QWidget* parent = nullptr);
  void setBehaviors(std::vector<TrustedBehavior> behaviours);
  DecisionListView* view() const { return view_; }

 private:
  DecisionsScreenModel viewModel_;
  ui::KeyedListModel<TrustedBehavior>* model_;
  DecisionListView* view_;
};

// The revoke action of a behaviour: its binary's trust, or its rule approval.
void revoke(const DecisionsScreenModel& viewModel, const TrustedBehavior& behaviour);

}  // namespace nolt_app::risk
