#pragma once

// The findings section: detection coverage, the severity filter with the
// approval notice, and one card per finding, all in one scroll view. The
// cards are one list view over a keyed model with a painting delegate, so
// thousands cost no widgets. The screen refreshes once per event-loop turn
// after the view model changes.
// Main thread.

#include <QWidget>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "app/model/nolt_icon.h"
#include "app/ui/design/coalesced_refresh.h"
#include "app/ui/design/keyed_list_model.h"
#include "app/ui/design/palette.h"
#include "app/ui/risk/risk_derivations.h"
#include "app/viewmodel/screens/findings_screen_model.h"

class QGridLayout;
class QListView;
class QScrollArea;

namespace nolt_app::ui {
class NoltEmptyState;
class NoltLabel;
class NoltSection;
class NoltSegmentedControl;
class ToneLabel;
}  // namespace nolt_app::ui

namespace nolt_app::risk {

// One card's finding with its row key and height-deciding text made once.
// Only what the card draws (and the id it opens) is kept current.
struct FindingCard {
  explicit FindingCard(const SecurityFinding& f);
  SecurityFinding finding;
  QString key;
  QString summary;
};
using FindingCardPtr = std::shared_ptr<const FindingCard>;

// The light and dark colours of a severity, shared by the finding screens.
ui::NoltSwatch severitySwatch(RiskLevel level);

class FindingsScreen : public QWidget {
 public:
  explicit FindingsScreen(FindingsScreenModel viewModel, QWidget* parent = nullptr);
  QListView* cards() const { return cards_; }
  std::optional<RiskLevel> severityFilter() const { return filter_; }
  void setSeverityFilter(std::optional<RiskLevel> level);
  // Applies the view model's lists now (otherwise once per event-loop turn).
  void refreshNow();

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  // Wrapped coverage names need the height their width gives.
  void fitCoverageHeight();
  void refreshCoverage(const CoreCapabilitySummary& capabilities);
  void openRow(int row);

  FindingsScreenModel viewModel_;
  std::optional<RiskLevel> filter_;
  ui::CoalescedRefresh refresh_{this, [this] { refreshNow(); }};

  ui::NoltSection* coverage_;
  QGridLayout* coverageGrid_;
  ui::ToneLabel* coverageFootnote_;
  ui::NoltSegmentedControl* filterControl_;
  ui::NoltLabel* approvalNotice_;
  QScrollArea* scroll_;
  QWidget* emptyCard_;
  QListView* cards_;
  ui::NoltEmptyState* empty_;
  // Cards hold shared copies: a snapshot copies only the findings that changed.
  ui::KeyedListModel<FindingCardPtr>* model_;
  // The view model's stamp of each row's finding, beside the model's rows.
  std::vector<std::uint64_t> cardStamps_;
  std::optional<CoreCapabilitySummary> shownCapabilities_;
  std::vector<SeverityOption> shownOptions_;
};

}  // namespace nolt_app::risk
