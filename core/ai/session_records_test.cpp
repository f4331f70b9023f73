/*
 * Pins down the stored JSON form of the session records through their public to_json and
 * from_json. One test looks for exact fragments in the written text, one sends filled and default
 * records through a round trip, one feeds damaged or unusual text to the readers, and the last
 * swaps the key order. Most inputs are made by editing the text of a valid record, so the
 * expectations also depend on the order and spacing of the writer.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "core/ai/session.h"
#include "core/ai/test_support.h"

namespace nolt_ai::session {
namespace {

// A valid request whose optional fields are all empty, which makes it the base for the null and
// left-out checks as well as for the text edits.
PendingRequest sample_pending() {
  PendingRequest p;
  p.prepared = PreparedRequest{
      "2f1c7a52-1d3e-4c6b-9a0f-3e5d7c9b1a20", {123, 125, 10}, "https://example.com/v1/chat/completions", "m", 1000, 1};
  p.purpose = Purpose::explanation;
  p.payload = testing::valid_payload();
  p.originals = {{"<APP_1>", "Slack"}};
  return p;
}

// Replaces the first occurrence of `from` in `text`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  // EXPECT_NE reports a missing fragment but lets the function go on, so the position is tested
  // again; std::string::replace would throw for npos.
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(SessionRecords, WriteNullsAndLeaveOutAsEachFieldSays) {
  const std::string pending = sample_pending().to_json();
  EXPECT_NE(pending.find("\"finding_id\":null"), std::string::npos);
  EXPECT_NE(pending.find("\"lead_batch_id\":null"), std::string::npos);
  EXPECT_NE(pending.find("\"body\":[123,125,10]"), std::string::npos);
  EXPECT_EQ(pending.find("source_expires_at"), std::string::npos);
  EXPECT_EQ(pending.find("remote_job"), std::string::npos);

  StoredAssessment a;
  a.id = "x";
  const std::string assessment = a.to_json();
  EXPECT_NE(assessment.find("\"feedback\":null"), std::string::npos);
  EXPECT_EQ(assessment.find("actual_model"), std::string::npos);

  // Default metadata shows both forms side by side: the empty baseline and the observation start
  // leave no key, while the other optionals are written as null.
  const std::string metadata = Metadata{}.to_json();
  EXPECT_EQ(metadata.find("novelty"), std::string::npos);
  EXPECT_EQ(metadata.find("network_observations_after"), std::string::npos);
  // One fragment spans three fields, so it also fixes their order and the absence of white space
  // between them.
  EXPECT_NE(metadata.find("\"last_leads_day\":null,\"lead_batch\":null,\"seen_pairs\":{}"), std::string::npos);
}

TEST(SessionRecords, WriteReadWriteGivesTheSameText) {
  PendingRequest p = sample_pending();
  p.finding_id = "f-1";
  p.purpose = Purpose::leads;
  p.sent = true;
  // The explicit length keeps the zero byte: 3 letters, the zero and the 11 characters of
  // example.com make 15. Without it the string would end after "app".
  p.candidate_keys = {"host:abc", std::string("app\0example.com", 15)};
  p.lead_batch_id = "b";
  p.source_expires_at = -5;
  remote::RemoteJob job;
  job.request_id = p.prepared.id;
  job.body = {1, 2, 255};
  job.job = remote::BoundJob{"j", 7, 1};
  job.in_flight = remote::InFlight{"k", remote::RemoteOperationKind::poll, 9};
  p.remote_job = job;

  StoredAssessment a;
  a.id = "a";
  a.finding_id = "f";
  a.purpose = Purpose::connection_test;
  a.assessment.verdict = response::Verdict::suspicious;
  // 0.85 has no exact binary form, so the written digits must lead back to the very same float for
  // the records to compare equal.
  a.assessment.confidence = 0.85f;
  a.assessment.concerns = {{"t", {"e1"}}};
  a.model_id = "m";
  a.actual_model = "m2";
  a.created_at = 1;
  // The largest 64-bit value would be rounded if it passed through a double on the way, so it
  // shows that integers are kept exact.
  a.expires_at = std::numeric_limits<std::int64_t>::max();
  a.feedback = "useful";
  a.prompt_version = std::string(kPromptVersion);
  // A zero, a quote and a backslash would need escaping in a JSON string; as array numbers they do
  // not.
  a.redacted_request = {0, 34, 92};

  AuditRecord audit{"a", {9}, "r", -1, "failed", "ai.transport"};

  Metadata m;
  m.configuration.always_mask = {"Acme\n"};
  m.budget_day = -1;
  // The largest value the 32-bit field can hold; the strictness test covers the refused value one
  // above it.
  m.used_cases = 4'294'967'295u;
  m.last_leads_day = 3;
  m.lead_batch = LeadBatch{"b", 3};
  // A control character in a map key has to be escaped on writing and restored on reading.
  m.seen_pairs = {{"k\x01", 5}};
  m.novelty.observe("key", 10, 20);
  // Zero is a present value and must not be treated like an absent one, which would leave the key
  // out.
  m.network_observations_after = 0;

  // The ASSERT only leaves this lambda, so a record that fails to read does not stop the checks of
  // the ones after it. Comparing the text as well as the record shows that the written form is
  // stable.
  auto check = [](const auto& record) {
    using T = std::decay_t<decltype(record)>;
    const std::string text = record.to_json();
    auto back = T::from_json(text);
    ASSERT_TRUE(back.ok()) << back.error().message() << "\n" << text;
    EXPECT_EQ(*back, record);
    EXPECT_EQ(back->to_json(), text);
  };
  check(p);
  check(sample_pending());
  check(a);
  check(audit);
  check(m);
  check(Metadata{});
}

TEST(SessionRecords, ReadersAreStrict) {
  const std::string pending = sample_pending().to_json();
  const std::string metadata = Metadata{}.to_json();
  struct Case {
    const char* name;
    std::string text;
    bool pending_ok;  // read as a pending request, else as metadata
    bool ok;
  };
  // These fragments must match the writer's output exactly, or `replaced` reports a failure and
  // the case runs on unedited text.
  const std::string body = "\"body\":[123,125,10]";
  const std::string count = "\"case_count\":1";
  const std::string expires = "\"expires_at\":1000";
  // Most cases change one thing in valid text. Numbers are judged by form as well as value: 1e3
  // equals the original 1000 and is still refused for an integer field, while a negative expiry is
  // accepted. Repetition depends on the place: a record key given twice is an error, but in the
  // maps "originals" and "seen_pairs" a repeated key is allowed. White space may surround the
  // text, while a trailing letter may not follow it.
  const Case cases[] = {
      {"body as a string", replaced(pending, body, "\"body\":\"{}\""), true, false},
      {"byte 256", replaced(pending, body, "\"body\":[256]"), true, false},
      {"byte -1", replaced(pending, body, "\"body\":[-1]"), true, false},
      {"case count 2^32", replaced(pending, count, "\"case_count\":4294967296"), true, false},
      {"case count 0", replaced(pending, count, "\"case_count\":0"), true, true},
      {"expiry 1.0", replaced(pending, expires, "\"expires_at\":1.0"), true, false},
      {"expiry 1e3", replaced(pending, expires, "\"expires_at\":1e3"), true, false},
      {"expiry 2^63", replaced(pending, expires, "\"expires_at\":9223372036854775808"), true, false},
      {"expiry -1", replaced(pending, expires, "\"expires_at\":-1"), true, true},
      {"key in upper case", replaced(pending, "\"id\"", "\"Id\""), true, false},
      {"id twice", replaced(pending, "\"id\":", "\"id\":\"2f1c7a52-1d3e-4c6b-9a0f-3e5d7c9b1a20\",\"id\":"), true,
       false},
      {"purpose capitalized", replaced(pending, "\"explanation\"", "\"Explanation\""), true, false},
      {"purpose with a hyphen", replaced(pending, "\"explanation\"", "\"connection-test\""), true, false},
      {"unknown key", replaced(pending, "\"sent\"", "\"extra\":1,\"sent\""), true, false},
      {"missing sent", replaced(pending, "\"sent\":false,", ""), true, false},
      {"repeated original, last wins", replaced(pending, "\"originals\":{", "\"originals\":{\"<APP_1>\":\"Other\","),
       true, true},
      {"followed by a line feed", pending + "\n", true, true},
      {"followed by a letter", pending + "x", true, false},
      {"novelty null", replaced(metadata, "\"seen_pairs\":{}", "\"seen_pairs\":{},\"novelty\":null"), false, false},
      {"empty novelty written",
       replaced(metadata, "\"seen_pairs\":{}", "\"seen_pairs\":{},\"novelty\":{\"entries\":{},\"candidates\":{}}"),
       false, true},
      {"novelty with a further key",
       replaced(metadata, "\"seen_pairs\":{}",
                "\"seen_pairs\":{},\"novelty\":{\"salt\":null,\"entries\":{},\"candidates\":{},\"x\":1}"),
       false, false},
      {"observation start null",
       replaced(metadata, "\"seen_pairs\":{}", "\"seen_pairs\":{},\"network_observations_after\":null"), false, true},
      {"observation start negative",
       replaced(metadata, "\"seen_pairs\":{}", "\"seen_pairs\":{},\"network_observations_after\":-4"), false, true},
      {"repeated seen pair", replaced(metadata, "\"seen_pairs\":{}", "\"seen_pairs\":{\"a\":1,\"a\":2}"), false, true},
      {"metadata with white space", "\t" + replaced(metadata, ":", " : ") + " \r\n", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool ok = c.pending_ok ? PendingRequest::from_json(c.text).ok() : Metadata::from_json(c.text).ok();
    // The text is cut to 400 characters to keep a failure message readable; the trace names the
    // case.
    EXPECT_EQ(ok, c.ok) << c.text.substr(0, 400);
  }
  // The table only shows that a repeated original is accepted. Here the second value differs from
  // the first, so finding "Later" proves which one is kept.
  auto last_wins = PendingRequest::from_json(replaced(pending, "\"originals\":{\"<APP_1>\":\"Slack\"",
                                                      "\"originals\":{\"<APP_1>\":\"Slack\",\"<APP_1>\":\"Later\""));
  ASSERT_TRUE(last_wins.ok());
  EXPECT_EQ(last_wins->originals.at("<APP_1>"), "Later");
}

// Only the nested lead batch is reordered, from id and day to day and id. The strict key rule
// therefore concerns which keys appear, not their sequence.
TEST(SessionRecords, KeysInAnyOrderReadTheSame) {
  const std::string forward = "{\"id\":\"a\",\"day\":-3}";
  Metadata m;
  m.lead_batch = LeadBatch{"a", -3};
  const std::string text = m.to_json();
  const std::string reversed = replaced(text, forward, "{\"day\":-3,\"id\":\"a\"}");
  auto back = Metadata::from_json(reversed);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, m);
}

}  // namespace
}  // namespace nolt_ai::session
