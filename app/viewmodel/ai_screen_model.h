#pragma once

// What the AI screens read and start: the published AI state and the
// operations behind their buttons, so that a screen never needs the AI
// client's own type. GUI thread only; `changed` follows any published change.

#include <QObject>
#include <functional>
#include <optional>
#include <set>
#include <stop_token>
#include <string>

#include "nolt/v1/ai.pb.h"

namespace nolt_app {

class AiScreenModel : public QObject {
  Q_OBJECT

 public:
  explicit AiScreenModel(QObject* parent = nullptr) : QObject(parent) {}
  ~AiScreenModel() override;

  virtual const nolt::v1::AiStatus& status() const = 0;
  virtual const std::optional<std::string>& error() const = 0;
  virtual const std::set<std::string>& runningIDs() const = 0;
  virtual const std::optional<std::string>& testedEndpoint() const = 0;
  virtual bool configuring() const = 0;
  virtual const std::optional<std::string>& retirementMessage() const = 0;
  virtual bool retiringDefaultService() const = 0;
  virtual const std::string& defaultOrigin() const = 0;

  // Asks the core for the AI status under the current configuration
  // generation; `done` (may be empty) is posted once the answer is in.
  virtual void askStatus(std::stop_token stop, std::function<void()> done) = 0;
  // Answers true when the core accepted the configuration. No key keeps the
  // stored one.
  virtual void configure(nolt::v1::AiConfiguration configuration, std::optional<std::string> apiKey,
                         std::function<void(bool)> done) = 0;
  // Asks the core for a request of `purpose`; `done` gets it, or nothing.
  virtual void prepare(nolt::v1::AiPurpose purpose, std::optional<std::string> findingID, bool showFailures,
                       std::function<void(std::optional<nolt::v1::AiPreparedRequest>)> done) = 0;
  // Starts sending a prepared request (or leaves the send already running).
  virtual void startSending(const nolt::v1::AiPreparedRequest& prepared) = 0;
  virtual void cancel(const std::string& requestID) = 0;
  virtual void clearHistory() = 0;
  virtual void sendFeedback(const std::string& assessmentID, const std::string& value) = 0;
  // `done` gets the redacted sample bytes, or nothing.
  virtual void exportSample(const std::string& assessmentID, std::function<void(std::optional<std::string>)> done) = 0;
  // `done(true)` only when the default service confirmed the revocation.
  virtual void retireDefaultService(std::function<void(bool)> done) = 0;

 Q_SIGNALS:
  // Before-and-after is not kept: one signal after any published change.
  void changed();
};

}  // namespace nolt_app
