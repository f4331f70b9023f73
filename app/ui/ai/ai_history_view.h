#pragma once

// The sheet of the AI send records the core keeps: where each request went,
// when, its outcome and, behind a disclosure built on first opening, the
// exact body. Exports the records as JSON to a file the user picks and
// clears the history. Main thread.

#include <QDialog>
#include <QPointer>
#include <optional>
#include <set>
#include <stop_token>
#include <string>

#include "app/viewmodel/ai_screen_model.h"
#include "app/ui/ai/ai_actions.h"

class QVBoxLayout;

namespace nolt_app::ui {
class ToneLabel;
}

namespace nolt_app::ui::ai {

inline constexpr QSize kHistorySize{720, 580};
inline constexpr const char* kHistoryFileName = "nolt-ai-history.json";

// "1970-01-02 00:00:00 +0000": the send time in UTC, whole seconds.
std::string historyTimeText(std::int64_t sentAtUnixMs);
// The export: a status holding only the records, in the JSON mapping with
// default options. None when serializing fails.
std::optional<std::string> historyExportJson(const nolt::v1::AiStatus& status);
// Replaces `path` with `bytes` atomically; false when it could not.
bool writeFileAtomically(const QString& path, const std::string& bytes);

class AiHistoryView final : public QDialog {
 public:
  AiHistoryView(AiScreenModel& ai, AiScreenActions actions, std::optional<std::string> exportError, QWidget* parent);
  ~AiHistoryView() override;
  const std::optional<std::string>& exportError() const { return exportError_; }
  void exportRecords();
  void clearRecords();

 private:
  void redraw();
  void showExportError();

  QPointer<AiScreenModel> ai_;
  AiScreenActions actions_;
  std::optional<std::string> exportError_;
  std::stop_source refresh_;
  // What the rows show, to rebuild them only when the records change.
  std::string shownRecords_;
  ToneLabel* error_;
  QVBoxLayout* rows_;
};

}  // namespace nolt_app::ui::ai
