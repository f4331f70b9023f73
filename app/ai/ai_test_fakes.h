/*
 * Stands in for the coordinator's collaborators by storing each call together with its callback
 * instead of doing any work. Code under test calls the overrides, a test checks the log or the
 * queue, then answers from the front, which runs the stored callback inside the test's own call.
 * The transport fake leaves completion to the test, and the sleep fake ends its waits through a
 * shared list. Nothing here is locked, so calls and answers belong on one thread.
 */
#pragma once

// Fakes for the coordinator's tests: a core that holds every call until the
// test answers it, a provider transport and a default service that hold
// their calls likewise, and a sleep that the test ends.

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "app/ai/ai_coordinator.h"

namespace nolt_app::testing {

// What the user sees when any AI request fails.
inline constexpr const char* kGenericAiError = "AI 请求失败。本机检测继续正常工作。";

// The detail text is fixed, so failures made here differ by their code alone.
inline AppError coreFailure(const std::string& code) {
  return NoltCoreClientError::operation(CoreFailure{code, "detail"});
}

// "status", "configure", "begin_send:ID", "prepare:PURPOSE", "ingest:ID", …
inline std::string describe(const nolt::v1::AiCommand& c) {
  using C = nolt::v1::AiCommand;
  // These labels are what tests compare. A failure for request "r1" that may be retried reads
  // "remote_failure:r1:retryable", and a command with nothing set reads "none".
  switch (c.command_case()) {
    case C::kStatus: return "status";
    case C::kConfigure: return "configure";
    case C::kBeginSend: return "begin_send:" + c.begin_send();
    case C::kCancel: return "cancel:" + c.cancel();
    case C::kFailed: return "failed:" + c.failed();
    case C::kClearHistory: return "clear_history";
    case C::kFeedback: return "feedback:" + c.feedback().assessment_id() + "=" + c.feedback().value();
    case C::kExportSample: return "export_sample:" + c.export_sample();
    case C::kResumeRemote: return "resume_remote";
    case C::kRemoteResponse: return "remote_response:" + c.remote_response().request_id();
    case C::kRemoteFailure:
      return "remote_failure:" + c.remote_failure().request_id() +
             (c.remote_failure().retryable() ? ":retryable" : ":final");
    default: return "none";
  }
}

struct HeldAiCore final : AiCoreClient {
  // One of the three messages is filled, according to the override that was called; the other two
  // stay default.
  struct Call {
    std::string what;
    nolt::v1::AiCommand command;
    nolt::v1::AiPrepareRequest prepare;
    nolt::v1::AiIngestResponse ingest;
    Resume resume;
  };
  std::deque<Call> calls;
  std::vector<std::string> log;  // every call, in arrival order

  void aiCommand(const nolt::v1::AiCommand& command, Resume resume) override {
    push({describe(command), command, {}, {}, std::move(resume)});
  }
  void aiPrepareRequest(const nolt::v1::AiPrepareRequest& request, Resume resume) override {
    push({"prepare:" + std::to_string(request.purpose()), {}, request, {}, std::move(resume)});
  }
  void aiIngestResponse(const nolt::v1::AiIngestResponse& response, Resume resume) override {
    push({"ingest:" + response.request_id(), {}, {}, response, std::move(resume)});
  }
  // The word for an empty queue lets a comparison fail with readable text, where reading the front
  // of an empty deque would be undefined.
  std::string front() const { return calls.empty() ? "nothing" : calls.front().what; }
  // Answers the oldest held call.
  void answer(AppResult<nolt::v1::AiReply> reply) {
    ASSERT_FALSE(calls.empty());
    // The call leaves the queue before its resumption runs, because that code may push the next
    // call onto the same queue.
    auto call = std::move(calls.front());
    calls.pop_front();
    call.resume(std::move(reply));
  }

 private:
  void push(Call call) {
    // The label is copied first, since the next line moves the call away. The log keeps it after
    // the call is answered.
    log.push_back(call.what);
    calls.push_back(std::move(call));
  }
};

struct HeldTransport final : AiTransport {
  struct Sent {
    std::string body;
    std::string url;
    std::optional<std::string> key;
    nolt_platform::HttpCancellation cancel;
    Completion completion;
  };
  // Entries stay here after completion, and a test runs an entry's completion itself. A further
  // send may move the storage, so a reference to an entry does not last across one.
  std::vector<Sent> sent;
  void send(std::string body, std::string url, std::optional<std::string> key, nolt_platform::HttpCancellation cancel,
            Completion completion) override {
    // The base's size, key and cancellation checks do not run here: whatever was passed is
    // recorded as it came.
    sent.push_back({std::move(body), std::move(url), std::move(key), std::move(cancel), std::move(completion)});
  }
};

struct HeldService final : AiDefaultServiceSending {
  struct Call {
    std::string what;  // "register", "create:KEY", "poll:JOB", "retire"
    std::string body;
    Deadline deadline;
    std::stop_token stop;
    // Exactly one of the two callbacks is set: done for register and retire, bodyDone for create
    // and poll. succeed and fail choose by testing done.
    Done done;
    BodyDone bodyDone;
  };
  std::deque<Call> calls;
  std::vector<std::string> log;

  void ensureRegistered(std::stop_token stop, Done done) override {
    push({"register", {}, std::nullopt, stop, std::move(done), {}});
  }
  void createEvaluation(std::string body, std::string key, Deadline deadline, std::stop_token stop,
                        BodyDone done) override {
    push({"create:" + key, std::move(body), deadline, stop, {}, std::move(done)});
  }
  void pollEvaluation(std::string job, Deadline deadline, std::stop_token stop, BodyDone done) override {
    push({"poll:" + job, {}, deadline, stop, {}, std::move(done)});
  }
  void retireDevice(std::stop_token stop, Done done) override {
    push({"retire", {}, std::nullopt, stop, std::move(done), {}});
  }
  void succeed(std::string body = "{}") {
    ASSERT_FALSE(calls.empty());
    auto call = std::move(calls.front());
    calls.pop_front();
    // Register and retire have no answer body, so the argument is dropped for them.
    if (call.done) call.done(std::monostate{});
    else call.bodyDone(std::move(body));
  }
  void fail(AiServiceFailure failure) {
    ASSERT_FALSE(calls.empty());
    auto call = std::move(calls.front());
    calls.pop_front();
    if (call.done) call.done(nolt_shared::err(failure));
    else call.bodyDone(nolt_shared::err(failure));
  }

 private:
  void push(Call call) {
    log.push_back(call.what);
    calls.push_back(std::move(call));
  }
};

// Waits that the test ends, or a stop.
struct HeldSleep {
  struct Wait {
    double seconds;
    std::function<void(bool)> done;
    // A stop callback can be neither copied nor moved, so it is built in place once the wait has
    // its final address.
    std::optional<std::stop_callback<std::function<void()>>> onStop;
  };
  // Shared with the functions handed out, so a sleep called later still finds the list.
  std::shared_ptr<std::vector<std::shared_ptr<Wait>>> waits = std::make_shared<std::vector<std::shared_ptr<Wait>>>();
  // Copied when function() is called, so it must be set before that.
  Executor* executor = nullptr;

  AiRemoteCollaborators::Sleep function() {
    return [waits = waits, executor = executor](double seconds, std::stop_token stop, std::function<void(bool)> done) {
      auto wait = std::make_shared<Wait>();
      wait->seconds = seconds;
      wait->done = std::move(done);
      waits->push_back(wait);
      // The wait owns its stop callback. A strong pointer in there would keep the wait alive
      // through itself.
      std::weak_ptr<Wait> weak = wait;
      wait->onStop.emplace(stop, std::function<void()>([weak, executor] {
                             // Registering on a token already stopped runs the callback at once,
                             // inside emplace. Posting moves the ending to a later turn.
                             executor->post([weak] {
                               // The callback is emptied before it runs, so a wait ends once: with
                               // false here, or with true when its time elapses.
                               if (auto w = weak.lock(); w && w->done) std::exchange(w->done, {})(false);
                             });
                           }));
    };
  }
  // The waits not ended yet.
  std::vector<double> open() const {
    // Ended waits stay in the list with an empty callback, which is how they are told apart.
    std::vector<double> out;
    for (const auto& w : *waits)
      if (w->done) out.push_back(w->seconds);
    return out;
  }
  void elapseAll() {
    for (const auto& w : *waits)
      if (w->done) std::exchange(w->done, {})(true);
  }
};

}  // namespace nolt_app::testing
