/*
 * Drives the gate with made-up times and small numbered waiters, so deadlines and limits are hit
 * exactly and without waiting. The tests cover the size limits, expiry at the deadline, answers
 * kept until a flush, and eviction of the oldest answer.
 */
#include "extension/enforcement/first_contact_gate.h"

#include <gtest/gtest.h>

namespace nolt_extension {
namespace {

using Gate = FirstContactGate;

// The same `n` gives an equal waiter, which is how the tests repeat a request.
Gate::Waiter waiter(std::uint8_t n) {
  std::array<std::uint8_t, 16> bytes{};
  bytes[15] = n;
  return Gate::Waiter{nolt_shared::Uuid(bytes), 1};
}

// Expects a new prompt and returns its ID. The failure is not fatal, so the nil ID is returned
// instead of reading through a null pointer.
nolt_shared::Uuid promptOf(const Gate::RequestOutcome& outcome) {
  const auto* prompt = std::get_if<Gate::Prompt>(&outcome);
  EXPECT_NE(prompt, nullptr);
  return prompt ? prompt->requestID : nolt_shared::Uuid();
}

TEST(FirstContactGate, BoundsSubjectsAndWaiters) {
  Gate gate;
  EXPECT_TRUE(std::holds_alternative<Gate::Prompt>(gate.request(std::string(4096, 's'), waiter(1), 0)));
  EXPECT_EQ(gate.request(std::string(4097, 's'), waiter(1), 0), Gate::RequestOutcome(Gate::OverCapacity{}));
  // The 4096-byte subject already holds one place; these 15 fill the 16, so the next new subject
  // is refused.
  for (int i = 1; i < 16; ++i) promptOf(gate.request("subject" + std::to_string(i), waiter(1), 0));
  EXPECT_EQ(gate.request("seventeenth", waiter(1), 0), Gate::RequestOutcome(Gate::OverCapacity{}));
  EXPECT_TRUE(std::holds_alternative<Gate::Joined>(gate.request("subject1", waiter(1), 0)));
  // Waiter 1 is already in, so 2 to 16 fill the list. Waiter 17 is then refused, while 3, already
  // listed, still joins.
  for (std::uint8_t w = 2; w <= 16; ++w) {
    EXPECT_TRUE(std::holds_alternative<Gate::Joined>(gate.request("subject1", waiter(w), 0)));
  }
  EXPECT_EQ(gate.request("subject1", waiter(17), 0), Gate::RequestOutcome(Gate::OverCapacity{}));
  EXPECT_TRUE(std::holds_alternative<Gate::Joined>(gate.request("subject1", waiter(3), 0)));
}

TEST(FirstContactGate, ExpiresAtTheDeadlineWithoutRemembering) {
  Gate gate;
  const auto outcome = gate.request("s", waiter(1), 1000);
  ASSERT_EQ(std::get<Gate::Prompt>(outcome).deadlineMs, 16000);
  const auto id = std::get<Gate::Prompt>(outcome).requestID;
  EXPECT_TRUE(gate.expire(15999).empty());
  const auto expired = gate.expire(16000);
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0], (Gate::Resolution{id, "s", {waiter(1)}, FirstContactDecision::allowForSession, true}));
  EXPECT_FALSE(gate.resolve(id, FirstContactDecision::denyForSession));
  // Expiry stored no answer, so the subject is prompted again under a new ID.
  EXPECT_NE(promptOf(gate.request("s", waiter(1), 20000)), id);
}

TEST(FirstContactGate, RemembersAnswersUntilFlushedOrEvicted) {
  Gate gate;
  const auto id = promptOf(gate.request("s", waiter(1), 0));
  EXPECT_TRUE(std::holds_alternative<Gate::Joined>(gate.request("s", waiter(2), 0)));
  const auto resolution = gate.resolve(id, FirstContactDecision::denyForSession);
  ASSERT_TRUE(resolution);
  EXPECT_EQ(resolution->waiters, (std::vector<Gate::Waiter>{waiter(1), waiter(2)}));
  EXPECT_FALSE(resolution->timedOut);
  // The prompt is closed, so a late second answer cannot overturn the denial.
  EXPECT_FALSE(gate.resolve(id, FirstContactDecision::allowForSession));
  EXPECT_EQ(gate.request("s", waiter(3), 0), Gate::RequestOutcome(Gate::Decided{FirstContactDecision::denyForSession}));

  // "s" has an answer but no open prompt, so the flush returns this one alone.
  promptOf(gate.request("open", waiter(1), 0));
  const auto flushed = gate.flush();
  ASSERT_EQ(flushed.size(), 1u);
  EXPECT_EQ(flushed[0].decision, FirstContactDecision::allowForSession);
  EXPECT_FALSE(flushed[0].timedOut);
  promptOf(gate.request("s", waiter(1), 0));
}

TEST(FirstContactGate, ForgetsTheFirstAnswerPastTheLimit) {
  // Room for three remembered answers; the fourth, "d", evicts one.
  Gate gate(Gate::Limits{15000, 16, 16, 3, 4096});
  for (const char* s : {"a", "b", "c", "d"}) {
    ASSERT_TRUE(gate.resolve(promptOf(gate.request(s, waiter(1), 0)), FirstContactDecision::allowForSession));
    // If this lookup counted as use, "b" would be evicted in place of "a" and the checks below
    // would fail.
    if (std::string(s) == "a") gate.request("a", waiter(2), 0);  // a lookup does not refresh the answer
  }
  promptOf(gate.request("a", waiter(1), 0));
  EXPECT_TRUE(std::holds_alternative<Gate::Decided>(gate.request("b", waiter(1), 0)));
}

}  // namespace
}  // namespace nolt_extension
