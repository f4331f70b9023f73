#include "core/ai/session.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <string>

#include "core/ai/encode_payload.h"
#include "core/ai/test_support.h"

namespace nolt_ai::session {
namespace {

constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

config::Configuration own_endpoint() {
  config::Configuration c = config::Configuration::defaults();
  c.enabled = true;
  c.provider = config::Provider::byos;
  c.endpoint = "https://api.example.com/v1/chat/completions";
  c.model_id = "model-1";
  return c;
}

// A case the bundled catalog lets out: one app, one event, one finding.
wire::Payload bundled_payload() {
  wire::Payload p;
  p.allowlist_version = nolt_catalog::PublicCatalog::bundled()->version();
  p.mode = wire::CaseKind::explain;
  p.entities = {{"n1", wire::EntityKind::app, "<APP_1>", {{"signing_status", std::string("developer_id")}}},
                {"n2", wire::EntityKind::ip, "<IP_1>", {{"address_class", std::string("public")}}}};
  wire::Event e;
  e.id = "e1";
  e.kind = wire::EventKind::connect;
  e.subject = "n1";
  e.object = "n2";
  e.port = 443;
  e.protocol = nolt_schema::domain::TransportProtocol::tcp;
  p.events = {e};
  p.findings = {{"r1", "NET-PORT-001", {"e1"}}};
  return p;
}

RequestSource source(std::int64_t expires_at = kNow + 120'000, std::uint32_t count = 1) {
  auto encoded = wire::encode_payload(bundled_payload(), *nolt_catalog::PublicCatalog::bundled());
  EXPECT_TRUE(encoded.ok());
  RequestSource s;
  s.prepared_case.payload = encoded->payload;
  s.prepared_case.text = encoded->text;
  s.prepared_case.local_map.insert("<APP_1>", "Slack");
  s.source_expires_at = expires_at;
  s.case_count = count;
  return s;
}

LocalState enabled_state() {
  LocalState s;
  s.metadata.configuration = own_endpoint();
  return s;
}

PendingRequest pending_with(std::string id, std::int64_t expires_at, Purpose purpose = Purpose::explanation) {
  PendingRequest p;
  p.prepared.id = std::move(id);
  p.prepared.expires_at = expires_at;
  p.prepared.case_count = 1;
  p.purpose = purpose;
  return p;
}

AuditRecord audit_of(std::string id, std::int64_t sent_at) {
  return AuditRecord{std::move(id), {}, "r", sent_at, "sent", std::nullopt};
}

TEST(ChatRequestBody, IsTheFixedFrameAroundTheCase) {
  config::Configuration c = own_endpoint();
  c.model_id = "";
  auto empty = chat_request_body(c, "");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->size(), 3266u);

  c.model_id = "model-1";
  const std::string text = "{\"a\":\"q\\\"\"}";
  auto body = chat_request_body(c, text);
  ASSERT_TRUE(body.ok());
  const std::string bytes(body->begin(), body->end());
  EXPECT_EQ(*chat_request_body(c, text), *body);
  const auto parsed = nlohmann::json::parse(bytes);
  EXPECT_EQ(parsed.dump(), bytes);  // compact, members in byte order, same escapes
  EXPECT_EQ(parsed["messages"][0]["content"].get<std::string>(), system_prompt());
  EXPECT_EQ(system_prompt().size(), 2295u);
  EXPECT_EQ(parsed["messages"][1]["content"].get<std::string>(), text);
  EXPECT_EQ(parsed["response_format"]["json_schema"]["schema"], nlohmann::json::parse(response_schema_text()));
  EXPECT_EQ(parsed["response_format"]["json_schema"]["schema"].dump().size(), 757u);
  const auto escapes = static_cast<std::size_t>(std::count(text.begin(), text.end(), '"') + std::count(text.begin(), text.end(), '\\'));
  EXPECT_EQ(bytes.size(), 3266u + c.model_id.size() + text.size() + escapes);
}

TEST(ChatRequestBody, StopsAtItsSizeAndAtTheSettings) {
  config::Configuration c = own_endpoint();
  c.model_id = "";
  const std::size_t room = kMaxBodyBytes - 3266;
  EXPECT_TRUE(chat_request_body(c, std::string(room, 'a')).ok());
  EXPECT_EQ(chat_request_body(c, std::string(room + 1, 'a')).error(), AnalysisError::invalid_request());
  c.enabled = false;
  EXPECT_EQ(chat_request_body(c, "").error(), AnalysisError::disabled());
  c = config::Configuration::defaults();
  c.enabled = true;
  EXPECT_EQ(chat_request_body(c, "").error(), AnalysisError::service_unavailable());
}

TEST(Prune, DropsWhatRanOutOfTime) {
  LocalState s = enabled_state();
  s.pending = {pending_with("at-now", kNow), pending_with("later", kNow + 1)};
  s.audits = {audit_of("at-now", kNow - 1000), audit_of("day-old", kNow - kDayMs), audit_of("young", kNow - kDayMs + 1),
              audit_of("far", kMax - 10)};
  StoredAssessment gone, kept;
  gone.id = "gone";
  gone.expires_at = kNow;
  kept.id = "kept";
  kept.expires_at = kNow + 1;
  s.assessments = {gone, kept};
  s.metadata.seen_pairs = {{"old", kNow - kDayMs}, {"new", kNow - kDayMs + 1}};
  s.prune(kNow);
  ASSERT_EQ(s.pending.size(), 1u);
  EXPECT_EQ(s.pending[0].prepared.id, "later");
  ASSERT_EQ(s.audits.size(), 3u);
  EXPECT_EQ(s.audits[0].status, "expired");
  EXPECT_EQ(s.audits[0].error_code, "ai.expired");
  EXPECT_EQ(s.audits[1].id, "young");
  EXPECT_EQ(s.audits[2].id, "far");
  ASSERT_EQ(s.assessments.size(), 1u);
  EXPECT_EQ(s.assessments[0].id, "kept");
  EXPECT_EQ(s.metadata.seen_pairs.size(), 1u);
  EXPECT_TRUE(s.metadata.seen_pairs.contains("new"));

  const LocalState once = s;
  s.prune(kNow);
  EXPECT_EQ(s, once);
}

TEST(Prune, AiOffCancelsEverythingPendingAndEmptiesTheCaches) {
  LocalState s = enabled_state();
  s.metadata.configuration.enabled = false;
  PendingRequest sent = pending_with("sent", kMax);
  sent.sent = true;
  s.pending = {sent, pending_with("unsent", kMax)};
  s.audits = {audit_of("sent", kNow)};
  s.metadata.novelty.observe("key", kNow, kNow);
  s.metadata.seen_pairs = {{"k", kNow}};
  host_candidates::HostCandidate c;
  c.id = "h";
  c.observed_at = kNow;
  s.host_candidates = {c};
  s.prune(kNow);
  EXPECT_TRUE(s.pending.empty());
  ASSERT_EQ(s.audits.size(), 1u);
  EXPECT_EQ(s.audits[0].status, "cancelled");
  EXPECT_EQ(s.audits[0].error_code, "ai.disabled");
  EXPECT_TRUE(s.metadata.novelty.empty());
  EXPECT_TRUE(s.host_candidates.empty());
  EXPECT_EQ(s.metadata.seen_pairs.size(), 1u);
}

TEST(Prune, DropsUnsentLeadsOfAnotherBatchOrDay) {
  const std::int64_t today = day_of(kNow);
  LocalState s = enabled_state();
  s.metadata.lead_batch = LeadBatch{"b", today};
  auto lead = [](std::string id, std::optional<std::string> batch, bool sent) {
    PendingRequest p = pending_with(std::move(id), kMax, Purpose::leads);
    p.lead_batch_id = std::move(batch);
    p.sent = sent;
    return p;
  };
  s.pending = {lead("current", "b", false), lead("other", "c", false), lead("none", std::nullopt, false),
               lead("sent-other", "c", true)};
  s.prune(kNow);
  ASSERT_EQ(s.pending.size(), 2u);
  EXPECT_EQ(s.pending[0].prepared.id, "current");
  EXPECT_EQ(s.pending[1].prepared.id, "sent-other");
  s.prune(kNow + kDayMs);  // the batch is yesterday's now
  ASSERT_EQ(s.pending.size(), 1u);
  EXPECT_EQ(s.pending[0].prepared.id, "sent-other");
}

TEST(Prune, RollsTheBudgetDayOnlyForward) {
  struct Case {
    std::int64_t now;
    std::int64_t budget_day;
    std::int64_t want_day;
    std::uint32_t want_used;
  };
  const Case cases[] = {
      {-1, -5, -1, 0},
      {86'399'999, -1, 0, 0},
      {86'400'000, 0, 1, 0},
      {kNow, day_of(kNow) + 1, day_of(kNow) + 1, 7},  // clock went back a day
      {kNow, day_of(kNow), day_of(kNow), 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now);
    LocalState s = enabled_state();
    s.metadata.budget_day = c.budget_day;
    s.metadata.used_cases = 7;
    s.prune(c.now);
    EXPECT_EQ(s.metadata.budget_day, c.want_day);
    EXPECT_EQ(s.metadata.used_cases, c.want_used);
  }
}

TEST(Prune, SizeGuardDropsTheOldestSeenPairsFirst) {
  LocalState s = enabled_state();
  // 1024 entries of 253 bytes: about 1.56 MB of estimate, under the limit.
  s.metadata.seen_pairs = {{"b", kNow}, {"a", kNow}, {"c", kNow - 5}};
  std::string huge(512, 'k');
  for (int i = 0; i < 4000; ++i) s.metadata.seen_pairs.emplace(huge + std::to_string(i), kNow + 1);
  // 4003 pairs: 4000 * (6 * 512+ + 32) ~ 12.4 MB, far over: every pair goes
  // but the ones that fit; the oldest ("c"), then "a" before "b", go first.
  s.prune(kNow);
  EXPECT_FALSE(s.metadata.seen_pairs.contains("c"));
  EXPECT_FALSE(s.metadata.seen_pairs.contains("a"));
  EXPECT_FALSE(s.metadata.seen_pairs.contains("b"));
  EXPECT_LE(s.metadata.seen_pairs.size(), 1100u);

  LocalState masked = enabled_state();
  masked.metadata.configuration.always_mask.assign(1024, std::string(600, 'm'));
  masked.metadata.seen_pairs = {{"a", kNow}, {"b", kNow}};
  masked.prune(kNow);
  EXPECT_TRUE(masked.metadata.seen_pairs.empty());
  EXPECT_EQ(masked.metadata.configuration.always_mask.size(), 1024u);
}

TEST(Requests, PrepareLeavesRoomForEveryAuditAndAnswer) {
  struct Case {
    std::size_t pending;
    std::size_t audits;
    bool ok;
  };
  const Case cases[] = {{15, 0, true}, {16, 0, false}, {14, 241, true}, {15, 241, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.pending << " pending, " << c.audits << " audits");
    LocalState s = enabled_state();
    for (std::size_t i = 0; i < c.pending; ++i) s.pending.push_back(pending_with("p" + std::to_string(i), kMax));
    for (std::size_t i = 0; i < c.audits; ++i) s.audits.push_back(audit_of("a" + std::to_string(i), kNow));
    auto r = s.prepare(source(), Purpose::explanation, "f", kNow);
    EXPECT_EQ(r.ok(), c.ok);
    if (!r.ok()) EXPECT_EQ(r.error(), AnalysisError::budget());
    EXPECT_EQ(s.pending.size(), c.pending + (c.ok ? 1 : 0));
  }
}

TEST(Requests, PrepareChecksTheSourceAndFixesTheExpiry) {
  struct Case {
    const char* name;
    std::int64_t source_expires_at;
    std::uint32_t count;
    std::optional<AnalysisError> error;
    std::int64_t expires_at;
  };
  const Case cases[] = {
      {"source expiry now + 1", kNow + 1, 1, std::nullopt, kNow + 1},
      {"source expiry now", kNow, 1, AnalysisError::expired(), 0},
      {"far source", kMax, 1, std::nullopt, kNow + kRequestLifetimeMs},
      {"count 0", kMax, 0, AnalysisError::invalid_case(), 0},
      {"count 20", kMax, 20, std::nullopt, kNow + kRequestLifetimeMs},
      {"count 21", kMax, 21, AnalysisError::invalid_case(), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalState s = enabled_state();
    auto r = s.prepare(source(c.source_expires_at, c.count), Purpose::explanation, std::nullopt, kNow);
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), *c.error);
      EXPECT_TRUE(s.pending.empty());
      continue;
    }
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->expires_at, c.expires_at);
    EXPECT_TRUE(remote::is_canonical_uuid_v4(r->id));
    EXPECT_EQ(r->recipient, "https://api.example.com/v1/chat/completions");
    ASSERT_EQ(s.pending.size(), 1u);
    EXPECT_EQ(s.pending[0].originals.at("<APP_1>"), "Slack");
    EXPECT_FALSE(s.pending[0].sent);
  }
  LocalState off;
  EXPECT_EQ(off.prepare(source(), Purpose::explanation, std::nullopt, kNow).error(), AnalysisError::disabled());
}

TEST(Requests, BeginSendHandsOutThePreparedBytesOnce) {
  LocalState s = enabled_state();
  auto prepared = s.prepare(source(), Purpose::connection_test, std::nullopt, kNow);
  ASSERT_TRUE(prepared.ok());
  auto sent = s.begin_send(prepared->id, kNow + 1);
  ASSERT_TRUE(sent.ok());
  EXPECT_EQ(*sent, *prepared);
  ASSERT_EQ(s.audits.size(), 1u);
  EXPECT_EQ(s.audits[0].body, prepared->body);
  EXPECT_EQ(s.audits[0].sent_at, kNow + 1);
  EXPECT_EQ(s.audits[0].status, "sent");
  EXPECT_TRUE(s.pending[0].sent);
  EXPECT_EQ(s.begin_send(prepared->id, kNow + 2).error(), AnalysisError::invalid_request());
  EXPECT_EQ(s.audits.size(), 1u);
  EXPECT_EQ(s.begin_send("no-such-id", kNow + 2).error(), AnalysisError::expired());
  EXPECT_EQ(s.begin_send(prepared->id, prepared->expires_at).error(), AnalysisError::expired());
}

TEST(Requests, BeginSendRefusesATamperedStoredRequest) {
  struct Case {
    const char* name;
    void (*tamper)(PendingRequest&);
  };
  const Case cases[] = {
      {"body", [](PendingRequest& p) { p.prepared.body.back() = ' '; }},
      {"recipient", [](PendingRequest& p) { p.prepared.recipient = "https://other.example/v1/chat/completions"; }},
      {"case", [](PendingRequest& p) { p.payload.events[0].port = 444; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalState s = enabled_state();
    auto prepared = s.prepare(source(), Purpose::explanation, std::nullopt, kNow);
    ASSERT_TRUE(prepared.ok());
    c.tamper(s.pending[0]);
    EXPECT_EQ(s.begin_send(prepared->id, kNow).error(), AnalysisError::invalid_request());
    EXPECT_FALSE(s.pending[0].sent);
    EXPECT_TRUE(s.audits.empty());
  }
}

TEST(Requests, LeadRequestsCountAgainstTheDailyBudget) {
  struct Case {
    std::uint32_t used;
    bool leads_on;
    bool ok;
  };
  const Case cases[] = {{17, true, true}, {18, true, false}, {0, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.used);
    LocalState s = enabled_state();
    s.metadata.configuration.daily_leads_enabled = c.leads_on;
    s.prune(kNow);
    s.metadata.used_cases = c.used;
    s.metadata.lead_batch = LeadBatch{"batch", s.metadata.budget_day};
    auto request = s.make_request(source(kMax, 3), Purpose::leads, std::nullopt, kNow, "batch");
    ASSERT_TRUE(request.ok());
    EXPECT_EQ(request->prepared.expires_at, kNow + kLeadRequestLifetimeMs);
    request->candidate_keys = {"host:h1", "host:", "hos"};
    s.pending.push_back(*request);
    host_candidates::HostCandidate h1, empty;
    h1.id = "h1";
    h1.observed_at = kNow;
    empty.observed_at = kNow;
    s.host_candidates = {h1, empty};
    auto sent = s.begin_send(request->prepared.id, kNow);
    EXPECT_EQ(sent.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(sent.error(), AnalysisError::budget());
      EXPECT_EQ(s.metadata.used_cases, c.used);
      continue;
    }
    EXPECT_EQ(s.metadata.used_cases, 20u);
    EXPECT_EQ(s.metadata.last_leads_day, s.metadata.budget_day);
    EXPECT_TRUE(s.host_candidates.empty());
  }
}

TEST(Requests, EndRemovesTheRequestAndMarksItsAudit) {
  LocalState s = enabled_state();
  auto prepared = s.prepare(source(), Purpose::explanation, std::nullopt, kNow);
  ASSERT_TRUE(prepared.ok());
  ASSERT_TRUE(s.begin_send(prepared->id, kNow).ok());
  s.end("unknown", "cancelled", std::nullopt);
  EXPECT_EQ(s.pending.size(), 1u);
  s.end(prepared->id, "failed", "ai.transport");
  EXPECT_TRUE(s.pending.empty());
  EXPECT_EQ(s.audits[0].status, "failed");
  EXPECT_EQ(s.audits[0].error_code, "ai.transport");
  s.end(prepared->id, "cancelled", std::nullopt);  // after the fact, the record still changes
  EXPECT_EQ(s.audits[0].status, "cancelled");
  EXPECT_FALSE(s.audits[0].error_code);
}

}  // namespace
}  // namespace nolt_ai::session
