#pragma once

// The one window: sidebar, header with the collection button, and the
// screen of the selected section, made anew at every section switch. Reads
// and drives the view model; refreshes once per event-loop turn after it or
// the language changes. Main thread.

#include <QPointer>
#include <QWidget>
#include <functional>

#include "app/ui/ai/ai_actions.h"
#include "app/ui/design/coalesced_refresh.h"
#include "app/ui/shell/shell_derivations.h"
#include "app/viewmodel/app_activity.h"
#include "app/viewmodel/dashboard_view_model.h"

class QAbstractButton;
class QVBoxLayout;

namespace nolt_app::ui {

class ToneLabel;
class CollectionButton;

inline constexpr int kSidebarWidth = 232;
inline constexpr int kHeaderHeight = 64;
inline constexpr QSize kMinimumWindowSize{1180, 680};
inline constexpr QSize kDefaultWindowSize{1200, 820};

class DashboardWindow : public QWidget {
 public:
  // Makes the screen of a section other work supplies (risk, settings); null
  // leaves the section's empty placeholder.
  using ScreenFactory = std::function<QWidget*(DashboardSection, DashboardViewModel&, QWidget* parent)>;

  explicit DashboardWindow(DashboardViewModel& viewModel, QWidget* parent = nullptr);
  void setScreenFactory(ScreenFactory factory);
  QWidget* currentScreen() const { return screen_; }
  // Re-reads every text in the current language and remakes the screen.
  void retranslate();
  void refreshNow();

 private:
  void showSection(DashboardSection section);
  void toggleCollection();

  QPointer<DashboardViewModel> viewModel_;
  ScreenFactory factory_;
  CoalescedRefresh refresh_{this, [this] { refreshNow(); }};
  std::vector<QAbstractButton*> rows_;
  ToneLabel* title_;
  CollectionButton* collection_;
  QVBoxLayout* content_;
  QWidget* screen_ = nullptr;
  std::optional<DashboardSection> shownSection_;
};

// The window's side of the view model's activity questions.
class WindowActivity final : public AppActivity {
 public:
  void setWindow(QWidget* window) { window_ = window; }
  bool isActive() const override;
  void requestAttention() override;

 private:
  QPointer<QWidget> window_;
};

}  // namespace nolt_app::ui
