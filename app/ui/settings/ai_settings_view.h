#pragma once

// The AI section of the settings screen: the switch, the service choice
// with the own service's endpoint, model and key, the daily budget, leads
// and masked values, the connection test, the send records and the
// retirement at the default service. It edits a draft of the configuration
// and writes it only through the coordinator; everything else it shows is
// the coordinator's published state. Main thread.

#include <QPointer>
#include <optional>
#include <stop_token>
#include <string>

#include "app/viewmodel/ai_screen_model.h"
#include "app/ui/ai/ai_actions.h"
#include "app/ui/design/controls.h"

class QAbstractButton;
class QButtonGroup;
class QComboBox;
class QLineEdit;
class QPlainTextEdit;
class QSpinBox;

namespace nolt_app::ui::settings {

class AiSettingsView final : public NoltSection {
 public:
  AiSettingsView(AiScreenModel& ai, ai::AiScreenActions actions, std::string defaultOrigin, QWidget* parent = nullptr);
  ~AiSettingsView() override;

  const nolt::v1::AiConfiguration& draft() const { return draft_; }
  const std::string& provider() const { return provider_; }
  const std::optional<nolt::v1::AiPreparedRequest>& preview() const { return preview_; }

  void syncFromStatus();
  // Writes the draft, the mask lines and the typed key; empties the key
  // field whatever the answer.
  void save(std::function<void(bool)> done = {});
  void applyPreset(const std::string& id);
  void setAiEnabled(bool enabled);
  void enableAfterConsent();
  void testConnection();
  void retire();
  void showHistory();

 private:
  void redraw();
  void showDraft();
  void present(QDialog* sheet);

  QPointer<AiScreenModel> ai_;
  ai::AiScreenActions actions_;
  std::string defaultOrigin_;
  std::stop_source appearance_;

  nolt::v1::AiConfiguration draft_;
  std::string provider_ = "openai";
  std::optional<nolt::v1::AiPreparedRequest> preview_;
  bool retiringNow_ = false;

  QWidget* content_;
  ui::NoltSwitch* enable_;
  QWidget* offGroup_;
  QAbstractButton* offHistory_;
  QWidget* onGroup_;
  QButtonGroup* service_;
  QWidget* defaultGroup_;
  QWidget* unavailable_;
  // The default service's segment and its operator line: a build without
  // the service neither recommends it nor promises it needs no key.
  QAbstractButton* defaultSegment_ = nullptr;
  QWidget* operatorNote_ = nullptr;
  QWidget* ownGroup_;
  QComboBox* preset_;
  QLineEdit* endpoint_;
  QLineEdit* model_;
  QLineEdit* key_;
  QWidget* running_;
  QWidget* verified_;
  QSpinBox* stepper_;
  ToneLabel* stepperLabel_;
  ui::NoltSwitch* leads_;
  QPlainTextEdit* masks_;
  ToneLabel* recordCount_;
  QWidget* retiring_;
  ToneLabel* retirementMessage_;
  ToneLabel* error_;
};

}  // namespace nolt_app::ui::settings
