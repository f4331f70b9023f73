#pragma once

// The settings section of the window: language, local data, alerts, AI,
// IP location, what is recorded and about, stacked in one scroll view. It
// owns the alerts section and the list of what is recorded; the others are
// their own views fed from the view model. Rebuilt at each showing of the
// section; follows the view model once per event-loop turn. Main thread.

#include <QWidget>
#include <optional>
#include <string>

#include "app/viewmodel/ai_screen_model.h"
#include "app/ui/ai/ai_actions.h"
#include "app/ui/design/coalesced_refresh.h"
#include "app/ui/settings/settings_derivations.h"
#include "app/viewmodel/screens/settings_screen_model.h"

class QComboBox;
class QVBoxLayout;

namespace nolt_app::ui {
class NoltButton;
class NoltSection;
}  // namespace nolt_app::ui

namespace nolt_app::ui::settings {

class AboutSection;
class AiSettingsView;
class LanguageSection;
class LocalDataSummary;
class LocationDataSection;

class SettingsScreen final : public QWidget {
  Q_OBJECT
 public:
  // Without `ai` (the coordinator of the view model is another kind) the AI
  // section is left out.
  SettingsScreen(SettingsScreenModel viewModel, AiScreenModel* ai, ai::AiScreenActions actions,
                 QWidget* parent = nullptr);

  RiskLevel alertLevel() const;
  bool sendingTestNotification() const { return sending_; }
  const std::optional<std::string>& testNotificationResult() const { return testResult_; }
  void sendTestNotification();
  // The storage-limit write handed to the local-data section.
  void setStorageLimit(std::int64_t megabytes);
  void refreshNow();

  LocalDataSummary* localData() const { return localData_; }
  AboutSection* about() const { return about_; }
  AiSettingsView* aiSettings() const { return aiSettings_; }

 signals:
  // The interface language was changed; the window re-reads its texts.
  void languageChanged();

 private:
  void refreshAlerts();
  void refreshRecorded();

  // What the alerts and the recorded list last drew; redrawn only on change.
  struct AlertsShown {
    std::optional<bool> allowed;
    bool sending = false;
    std::optional<std::string> result;
    friend bool operator==(const AlertsShown&, const AlertsShown&) = default;
  };

  SettingsScreenModel viewModel_;
  CoalescedRefresh refresh_{this, [this] { refreshNow(); }};
  std::optional<AlertsShown> alertsShown_;
  std::optional<std::vector<RecordedItem>> recordedShown_;
  bool sending_ = false;
  std::optional<std::string> testResult_;

  LanguageSection* language_;
  LocalDataSummary* localData_;
  NoltSection* alerts_;
  QVBoxLayout* alertsContent_;
  AiSettingsView* aiSettings_ = nullptr;
  LocationDataSection* location_;
  NoltSection* recorded_;
  QVBoxLayout* recordedContent_;
  AboutSection* about_;
};

}  // namespace nolt_app::ui::settings
