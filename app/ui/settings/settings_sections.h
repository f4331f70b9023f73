#pragma once

// The sections of the settings screen other than the AI one: language, local
// data, IP location and about. Each lays out its body anew from the values
// it is given (refresh) and keeps only its own small state. Main thread.

#include <functional>
#include <optional>

#include "app/model/storage_status.h"
#include "app/model/ui_language.h"
#include "app/ui/design/controls.h"
#include "app/viewmodel/screens/settings_screen_model.h"

class QComboBox;

namespace nolt_app::ui::settings {

// Deletes every item of a layout, nested layouts and widgets included.
void clearLayout(QLayout* layout);

class LanguageSection final : public NoltSection {
 public:
  // `changed` runs after the new choice is stored.
  LanguageSection(nolt_platform::UserDefaults& defaults, std::function<void()> changed, QWidget* parent = nullptr);
  QComboBox* picker() const { return picker_; }
  void setLanguage(AppLanguage choice);

 private:
  nolt_platform::UserDefaults& defaults_;
  std::function<void()> changed_;
  QComboBox* picker_;
};

class LocalDataSummary final : public NoltSection {
 public:
  enum class ClearStep { idle, confirming, clearing, done };
  struct Values {
    std::optional<StorageStatus> storage;
    IngestDiagnostics diagnostics;
    std::int64_t storageLimit = 50;
    std::optional<std::string> storageLimitError;
    friend bool operator==(const Values&, const Values&) = default;
  };
  using Clear = std::function<void(std::function<void(bool cleared)> done)>;

  LocalDataSummary(std::function<void(std::int64_t)> setStorageLimit, Clear clearData, QWidget* parent = nullptr);
  void setValues(Values values);
  ClearStep clearStep() const { return step_; }
  std::optional<std::int64_t> pendingLimit() const { return pendingLimit_; }
  // The limit picker's write.
  void chooseLimit(std::int64_t megabytes);

 private:
  void refresh();
  void setStep(ClearStep step);
  void confirmLower();

  std::function<void(std::int64_t)> setStorageLimit_;
  Clear clearData_;
  Values values_;
  ClearStep step_ = ClearStep::idle;
  std::optional<std::int64_t> pendingLimit_;
  std::optional<std::string> clearError_;
  QVBoxLayout* storage_;
  QComboBox* picker_;
  QVBoxLayout* content_;
};

class LocationDataSection final : public NoltSection {
 public:
  explicit LocationDataSection(SettingsScreenModel viewModel, QWidget* parent = nullptr);
  void refresh();

 private:
  // What the section last drew; it is redrawn only when this changes.
  struct Shown {
    LocationDatabaseState database;
    std::optional<LocationDatabasePair> data;
    LocationUpdateStatus update;
    bool autoUpdate = false;
    std::optional<Timestamp> lastChecked;
    friend bool operator==(const Shown&, const Shown&) = default;
  };

  SettingsScreenModel viewModel_;
  std::optional<Shown> shown_;
  QVBoxLayout* content_;
};

class AboutSection final : public NoltSection {
 public:
  static constexpr std::chrono::seconds kCopiedDuration{2};
  explicit AboutSection(SettingsScreenModel viewModel, QWidget* parent = nullptr);
  void refresh();
  bool copied() const { return copied_; }
  void copyDiagnostics();
  std::string diagnosticsText() const;

 private:
  void setCopied(bool copied);

  SettingsScreenModel viewModel_;
  bool copied_ = false;
  std::optional<std::string> shown_;  // what was last drawn: the report and the copied look
  QVBoxLayout* content_;
};

}  // namespace nolt_app::ui::settings
