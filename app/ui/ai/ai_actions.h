#pragma once

// The AI client's operations that the AI screens start, handed in by whoever
// builds the screens. A member left empty does nothing (prepare answers no
// request, retire finishes at once).

#include <functional>
#include <optional>
#include <string>

#include <QString>

#include "nolt/v1/ai.pb.h"

class QWidget;

namespace nolt_app {
class AiScreenModel;
}

namespace nolt_app::ui::ai {

struct AiScreenActions {
  using Prepared = std::optional<nolt::v1::AiPreparedRequest>;
  std::function<void(nolt::v1::AiPurpose purpose, std::optional<std::string> findingID, bool showFailures,
                     std::function<void(Prepared)> done)>
      prepare;
  std::function<void(const nolt::v1::AiPreparedRequest& prepared)> send;
  std::function<void(const std::string& requestID)> cancel;
  std::function<void(std::function<void()> done)> retireDefaultService;
  std::function<void()> clearHistory;
  std::function<void(const std::string& assessmentID, const std::string& value)> sendFeedback;
  // `done` gets the redacted sample bytes, or nothing.
  std::function<void(const std::string& assessmentID, std::function<void(std::optional<std::string>)> done)>
      exportSample;
};

// The operations of the AI client itself; it must outlive every screen
// that holds them.
AiScreenActions aiActionsFor(AiScreenModel& coordinator);

// The save panel: the chosen file, or none when the user did not confirm.
// Process-wide; tests answer it themselves.
using ChooseSaveFile = std::function<std::optional<QString>(QWidget* parent, const QString& proposedName)>;
ChooseSaveFile& saveFileChooser();

}  // namespace nolt_app::ui::ai
