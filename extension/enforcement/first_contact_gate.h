#pragma once

// The bookkeeping behind first-connection prompts: per subject (one program
// identity) at most one open prompt with the flows waiting on it, the user's
// answers until the gate is flushed, and expiry of prompts nobody answered.
// It decides nothing and touches no flow; every time comes from the caller.
// Thread-safe: one lock per gate, held for each operation's whole run.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "shared/base/uuid.h"

namespace nolt_extension {

enum class FirstContactDecision { allowForSession, denyForSession };

class FirstContactGate {
 public:
  struct Limits {
    std::int64_t timeoutMs = 15000;
    std::size_t maxPendingSubjects = 16;
    std::size_t maxWaitersPerSubject = 16;
    std::size_t maxRememberedSubjects = 1024;
    std::size_t maxSubjectBytes = 4096;
  };

  struct Waiter {
    nolt_shared::Uuid id;
    std::uint64_t client = 0;
    friend bool operator==(const Waiter&, const Waiter&) = default;
  };

  struct Resolution {
    nolt_shared::Uuid requestID;
    std::string subject;
    std::vector<Waiter> waiters;
    FirstContactDecision decision = FirstContactDecision::allowForSession;
    bool timedOut = false;
    friend bool operator==(const Resolution&, const Resolution&) = default;
  };

  struct Decided {
    FirstContactDecision decision;
    friend bool operator==(const Decided&, const Decided&) = default;
  };
  struct Prompt {
    nolt_shared::Uuid requestID;
    std::int64_t deadlineMs;
    friend bool operator==(const Prompt&, const Prompt&) = default;
  };
  struct Joined {
    nolt_shared::Uuid requestID;
    friend bool operator==(const Joined&, const Joined&) = default;
  };
  struct OverCapacity {
    friend bool operator==(const OverCapacity&, const OverCapacity&) = default;
  };
  using RequestOutcome = std::variant<Decided, Prompt, Joined, OverCapacity>;

  FirstContactGate();
  explicit FirstContactGate(Limits limits) : limits_(limits) {}

  // Asks whether `waiter` may connect for `subject` at `nowMs`.
  RequestOutcome request(const std::string& subject, const Waiter& waiter, std::int64_t nowMs);
  // The user answered: returns the prompt's resolution and remembers the
  // answer, or nothing when no open prompt has `requestID`.
  std::optional<Resolution> resolve(const nolt_shared::Uuid& requestID, FirstContactDecision decision);
  // Returns the prompts due at `nowMs`, earliest deadline first, as timed-out
  // allows; their subjects are not remembered.
  std::vector<Resolution> expire(std::int64_t nowMs);
  // Returns every open prompt as an allow (not timed out) and forgets all
  // prompts and answers.
  std::vector<Resolution> flush();

 private:
  struct Pending {
    nolt_shared::Uuid requestID;
    std::string subject;
    std::int64_t deadlineMs = 0;
    std::vector<Waiter> waiters;
  };
  struct Answer {
    FirstContactDecision decision;
    std::uint64_t sequence;
  };

  void remember(const std::string& subject, FirstContactDecision decision);

  const Limits limits_;
  std::mutex mu_;
  std::map<std::string, Pending> pendingBySubject_;
  std::unordered_map<nolt_shared::Uuid, std::string, nolt_shared::UuidHash> subjectByRequest_;
  std::unordered_map<std::string, Answer> remembered_;
  std::uint64_t nextSequence_ = 0;
};

}  // namespace nolt_extension
