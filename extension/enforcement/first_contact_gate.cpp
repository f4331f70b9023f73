/*
 * Keeps each open prompt in pendingBySubject_ and, in subjectByRequest_, the way from its request
 * ID back to the subject; the two maps change together under one lock. request answers from
 * memory, joins an open prompt or opens a new one. resolve, expire and flush close prompts and
 * hand the waiters back to the caller, and only resolve stores an answer for later requests.
 */
#include "extension/enforcement/first_contact_gate.h"

#include <algorithm>

namespace nolt_extension {

FirstContactGate::FirstContactGate() : FirstContactGate(Limits{}) {}

// The order of the checks matters: remembered answers and open prompts come before the limit on
// pending subjects, so a full gate still serves the subjects it knows.
FirstContactGate::RequestOutcome FirstContactGate::request(const std::string& subject, const Waiter& waiter,
                                                           std::int64_t nowMs) {
  std::lock_guard lock(mu_);
  if (subject.size() > limits_.maxSubjectBytes) return OverCapacity{};
  if (auto answer = remembered_.find(subject); answer != remembered_.end()) {
    return Decided{answer->second.decision};
  }
  if (auto open = pendingBySubject_.find(subject); open != pendingBySubject_.end()) {
    auto& waiters = open->second.waiters;
    // Compares the ID alone. A waiter that asks again is not added twice and still joins when the
    // list is full.
    const bool known = std::any_of(waiters.begin(), waiters.end(), [&](const Waiter& w) { return w.id == waiter.id; });
    if (known) return Joined{open->second.requestID};
    if (waiters.size() < limits_.maxWaitersPerSubject) {
      waiters.push_back(waiter);
      return Joined{open->second.requestID};
    }
    return OverCapacity{};
  }
  if (pendingBySubject_.size() >= limits_.maxPendingSubjects) return OverCapacity{};
  auto requestID = nolt_shared::Uuid::new_v4();
  if (!requestID) return OverCapacity{};  // no entropy: never hold a flow on a nil id
  // With the default limit, a request at 1000 gets the deadline 16000.
  Pending pending{*requestID, subject, nowMs + limits_.timeoutMs, {waiter}};
  subjectByRequest_[*requestID] = subject;
  pendingBySubject_.emplace(subject, std::move(pending));
  return Prompt{*requestID, nowMs + limits_.timeoutMs};
}

std::optional<FirstContactGate::Resolution> FirstContactGate::resolve(const nolt_shared::Uuid& requestID,
                                                                      FirstContactDecision decision) {
  std::lock_guard lock(mu_);
  auto bySubject = subjectByRequest_.find(requestID);
  if (bySubject == subjectByRequest_.end()) return std::nullopt;
  // Moved out first, because the erase below destroys the stored string.
  const std::string subject = std::move(bySubject->second);
  subjectByRequest_.erase(bySubject);
  auto open = pendingBySubject_.find(subject);
  if (open == pendingBySubject_.end()) return std::nullopt;
  Resolution resolution{open->second.requestID, subject, std::move(open->second.waiters), decision, false};
  pendingBySubject_.erase(open);
  // mu_ is already held and is not recursive, so remember must not lock it.
  remember(subject, decision);
  return resolution;
}

std::vector<FirstContactGate::Resolution> FirstContactGate::expire(std::int64_t nowMs) {
  std::lock_guard lock(mu_);
  std::vector<Pending> due;
  for (auto it = pendingBySubject_.begin(); it != pendingBySubject_.end();) {
    // A prompt is due at its deadline, not one millisecond later.
    if (it->second.deadlineMs <= nowMs) {
      subjectByRequest_.erase(it->second.requestID);
      due.push_back(std::move(it->second));
      it = pendingBySubject_.erase(it);
    } else {
      ++it;
    }
  }
  // The map yields subjects in key order, so sort by deadline; prompts with equal deadlines stay
  // in subject order.
  std::stable_sort(due.begin(), due.end(),
                   [](const Pending& a, const Pending& b) { return a.deadlineMs < b.deadlineMs; });
  std::vector<Resolution> out;
  out.reserve(due.size());
  for (auto& p : due) {
    out.push_back(Resolution{p.requestID, std::move(p.subject), std::move(p.waiters),
                             FirstContactDecision::allowForSession, true});
  }
  return out;
}

std::vector<FirstContactGate::Resolution> FirstContactGate::flush() {
  std::lock_guard lock(mu_);
  std::vector<Resolution> out;
  out.reserve(pendingBySubject_.size());
  for (auto& [subject, p] : pendingBySubject_) {
    out.push_back(Resolution{p.requestID, subject, std::move(p.waiters), FirstContactDecision::allowForSession, false});
  }
  pendingBySubject_.clear();
  subjectByRequest_.clear();
  remembered_.clear();
  return out;
}

void FirstContactGate::remember(const std::string& subject, FirstContactDecision decision) {
  // Replacing an existing answer needs no room, so only a new subject evicts one. The lowest
  // sequence is the answer stored longest ago; lookups do not change it.
  if (!remembered_.count(subject) && remembered_.size() >= limits_.maxRememberedSubjects) {
    auto oldest = std::min_element(remembered_.begin(), remembered_.end(),
                                   [](const auto& a, const auto& b) { return a.second.sequence < b.second.sequence; });
    remembered_.erase(oldest);
  }
  remembered_.insert_or_assign(subject, Answer{decision, nextSequence_++});
}

}  // namespace nolt_extension
