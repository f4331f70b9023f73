/*
 * Plays the core's side of the AI calls for tests and builds a coordinator over it. A command is
 * recorded first, then fails at once, is answered at once or joins a queue that answer() and
 * fail() settle oldest first. Keys the coordinator saves land in the fixture, where a test can
 * read them, and a key lookup finds none.
 */
#include "app/ui/testing/ai_fixture.h"

namespace nolt_app::ui::testing {

void ScriptedAiCore::aiCommand(const nolt::v1::AiCommand& command, Resume resume) {
  commands.push_back(command);
  // The failure code wins when autoAnswer is on too, and a configure that fails this way leaves
  // the held status as it was.
  if (autoFailCode) {
    resume(nolt_shared::err(AppError(NoltCoreClientError::operation(CoreFailure{*autoFailCode, "refused"}))));
    return;
  }
  if (autoAnswer) {
    if (command.has_configure()) *status.mutable_configuration() = command.configure();
    nolt::v1::AiReply reply;
    *reply.mutable_status() = status;
    resume(std::move(reply));
    return;
  }
  calls.push_back({command, std::move(resume)});
}

// Queued whatever autoAnswer and autoFailCode say, so the test has to settle it with answer() or
// fail().
void ScriptedAiCore::aiPrepareRequest(const nolt::v1::AiPrepareRequest&, Resume resume) {
  calls.push_back({{}, std::move(resume)});
}

void ScriptedAiCore::aiIngestResponse(const nolt::v1::AiIngestResponse&, Resume resume) {
  calls.push_back({{}, std::move(resume)});
}

void ScriptedAiCore::answer(const nolt::v1::AiStatus& answered) {
  if (calls.empty()) return;
  // Taken off the queue before it is resumed, so a call made from inside resume joins the queue
  // behind without disturbing this one.
  Call call = std::move(calls.front());
  calls.pop_front();
  nolt::v1::AiReply reply;
  *reply.mutable_status() = answered;
  call.resume(std::move(reply));
}

void ScriptedAiCore::fail(const std::string& code) {
  if (calls.empty()) return;
  Call call = std::move(calls.front());
  calls.pop_front();
  call.resume(nolt_shared::err(AppError(NoltCoreClientError::operation(CoreFailure{code, "refused"}))));
}

std::unique_ptr<AiFixture> makeAiFixture(Executor& executor) {
  auto f = std::make_unique<AiFixture>();
  // Stays valid after the return, since moving the unique_ptr leaves the fixture in place. The
  // save callback writes through it, so the fixture must outlive the coordinator.
  AiFixture* raw = f.get();
  f->coordinator = std::make_unique<AiCoordinator>(
      &f->core, executor, nullptr,
      [raw](const std::string& key,
            const std::string& account) -> nolt_shared::Result<std::monostate, AiTransportError> {
        if (raw->keySaveFails) return nolt_shared::err(AiTransportError::keychain);
        raw->savedKeys.emplace_back(key, account);
        return std::monostate{};
      },
      [](const std::string&) {
        return nolt_shared::Result<std::optional<std::string>, AiTransportError>(std::nullopt);
      },
      "1.0", false, "https://ai.nolt.invalid");
  return f;
}

}  // namespace nolt_app::ui::testing
