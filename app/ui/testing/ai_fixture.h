#pragma once

// An AI coordinator over a core that the test drives: each call is held
// until answered, or, when `autoAnswer` is on, answered at once with the
// held status (a configure first becomes its stored configuration), or
// failed at once while `autoFailCode` is set.

#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "app/ai/ai_coordinator.h"

namespace nolt_app::ui::testing {

class ScriptedAiCore final : public AiCoreClient {
 public:
  struct Call {
    nolt::v1::AiCommand command;  // empty for prepare and ingest
    Resume resume;
  };
  void aiCommand(const nolt::v1::AiCommand& command, Resume resume) override;
  void aiPrepareRequest(const nolt::v1::AiPrepareRequest& request, Resume resume) override;
  void aiIngestResponse(const nolt::v1::AiIngestResponse& response, Resume resume) override;
  // Answers the oldest held call with `status`, or fails it with a core code.
  void answer(const nolt::v1::AiStatus& status);
  void fail(const std::string& code);

  bool autoAnswer = false;
  // When set, every later command fails at once with this core code.
  std::optional<std::string> autoFailCode;
  nolt::v1::AiStatus status;
  std::deque<Call> calls;
  std::vector<nolt::v1::AiCommand> commands;  // every command, in order
};

struct AiFixture {
  ScriptedAiCore core;
  std::vector<std::pair<std::string, std::string>> savedKeys;  // key, account
  bool keySaveFails = false;
  std::unique_ptr<AiCoordinator> coordinator;
};

// The coordinator runs on `executor`; nothing is asked of the core yet.
std::unique_ptr<AiFixture> makeAiFixture(Executor& executor);

}  // namespace nolt_app::ui::testing
