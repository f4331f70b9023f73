/*
 * Binds each AiScreenActions member to its AiScreenModel call through a QPointer, so that once the
 * model is gone, a screen still holding the actions gets its callbacks answered at once and its
 * other calls ignored.
 */
#include "app/ui/ai/ai_actions.h"

#include <QPointer>

#include "app/viewmodel/ai_screen_model.h"

namespace nolt_app::ui::ai {

AiScreenActions aiActionsFor(AiScreenModel& coordinator) {
  QPointer<AiScreenModel> ai(&coordinator);
  AiScreenActions a;
  a.prepare = [ai](nolt::v1::AiPurpose purpose, std::optional<std::string> findingID, bool showFailures,
                   std::function<void(AiScreenActions::Prepared)> done) {
    if (!ai) return done(std::nullopt);
    ai->prepare(purpose, std::move(findingID), showFailures, std::move(done));
  };
  a.send = [ai](const nolt::v1::AiPreparedRequest& prepared) {
    if (ai) ai->startSending(prepared);
  };
  a.cancel = [ai](const std::string& requestID) {
    if (ai) ai->cancel(requestID);
  };
  a.retireDefaultService = [ai](std::function<void()> done) {
    if (!ai) return done();
    // The bool the model reports is dropped, so the caller learns that retiring has ended but not
    // what was reported.
    ai->retireDefaultService([done = std::move(done)](bool) { done(); });
  };
  a.clearHistory = [ai] {
    if (ai) ai->clearHistory();
  };
  a.sendFeedback = [ai](const std::string& assessmentID, const std::string& value) {
    if (ai) ai->sendFeedback(assessmentID, value);
  };
  a.exportSample = [ai](const std::string& assessmentID, std::function<void(std::optional<std::string>)> done) {
    if (!ai) return done(std::nullopt);
    ai->exportSample(assessmentID, std::move(done));
  };
  return a;
}

}  // namespace nolt_app::ui::ai
