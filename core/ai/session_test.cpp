/*
 * Takes LocalState through the life of an AI request: prepare freezes its bytes, begin_send
 * releases them once and writes an audit record, and ingest or end closes it. The clock is passed
 * in as a number, so expiry, day changes and limits are met to the millisecond without waiting.
 * Pending requests, audits, assessments and the daily counters in metadata live in one state and
 * affect each other, so the tests check what a call leaves behind as well as what it returns.
 * Tables of cases build a fresh state for each row, because even a refused call can change the
 * state.
 */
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

// Lies 80,000,000 ms into day 19675 (19675 * 86,400,000 = 1,699,920,000,000), so adding a few
// milliseconds or minutes stays within the same budget day, while adding kDayMs reaches the next
// one.
constexpr std::int64_t kNow = 1'700'000'000'000;
// Stands for a time that never comes. It also catches careless arithmetic, since adding a lifetime
// or a day to it would overflow a signed 64-bit integer.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// The settings under which requests can be built. ChatRequestBody shows that both the switch and
// the provider with its endpoint matter: each failure there has an error of its own.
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
  // Read from the catalog, because source() encodes against that same catalog; a number written
  // here would go stale when the catalog changes.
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
  // The ids form a chain: finding r1 cites event e1, which runs from n1 to n2. An answer may cite
  // e1 or r1 as evidence, but not the entities n1 and n2.
  p.findings = {{"r1", "NET-PORT-001", {"e1"}}};
  return p;
}

// Builds what a caller hands to prepare. Payload and text come from one encoding, so they agree
// with each other, and repeated calls give equal text that tests can compare against.
RequestSource source(std::int64_t expires_at = kNow + 120'000, std::uint32_t count = 1) {
  auto encoded = wire::encode_payload(bundled_payload(), *nolt_catalog::PublicCatalog::bundled());
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so compiles
  // only in a function that returns void.
  EXPECT_TRUE(encoded.ok());
  RequestSource s;
  s.prepared_case.payload = encoded->payload;
  s.prepared_case.text = encoded->text;
  // Only the app gets an original. <IP_1> has none, so it stays an alias even in the restored copy
  // of an answer.
  s.prepared_case.local_map.insert("<APP_1>", "Slack");
  s.source_expires_at = expires_at;
  s.case_count = count;
  return s;
}

// Leaves the budget day at its default. A test that sets used_cases has to prune first, or the
// first roll to today would set the count back to 0.
LocalState enabled_state() {
  LocalState s;
  s.metadata.configuration = own_endpoint();
  return s;
}

// A request without body or payload, enough for tests of expiry, counting and cancelling. Tests
// that go on to begin_send need one from prepare or make_request.
PendingRequest pending_with(std::string id, std::int64_t expires_at, Purpose purpose = Purpose::explanation) {
  PendingRequest p;
  p.prepared.id = std::move(id);
  p.prepared.expires_at = expires_at;
  p.prepared.case_count = 1;
  p.purpose = purpose;
  return p;
}

// Starts as "sent", the status that prune turns into "expired" or "cancelled" when the request
// with the same id is dropped.
AuditRecord audit_of(std::string id, std::int64_t sent_at) {
  return AuditRecord{std::move(id), {}, "r", sent_at, "sent", std::nullopt};
}

TEST(ChatRequestBody, IsTheFixedFrameAroundTheCase) {
  config::Configuration c = own_endpoint();
  c.model_id = "";
  // With model and text both empty, only the frame is left. The size checks below add to these
  // 3266 bytes.
  auto empty = chat_request_body(c, "");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->size(), 3266u);

  c.model_id = "model-1";
  const std::string text = "{\"a\":\"q\\\"\"}";
  auto body = chat_request_body(c, text);
  ASSERT_TRUE(body.ok());
  const std::string bytes(body->begin(), body->end());
  // Two calls with the same input must agree byte for byte, so nothing random or taken from the
  // clock may enter the body.
  EXPECT_EQ(*chat_request_body(c, text), *body);
  const auto parsed = nlohmann::json::parse(bytes);
  EXPECT_EQ(parsed.dump(), bytes);  // compact, members in byte order, same escapes
  EXPECT_EQ(parsed["messages"][0]["content"].get<std::string>(), system_prompt());
  EXPECT_EQ(system_prompt().size(), 2295u);
  EXPECT_EQ(parsed["messages"][1]["content"].get<std::string>(), text);
  // Compared as parsed values, so spacing and member order in the schema text do not matter.
  EXPECT_EQ(parsed["response_format"]["json_schema"]["schema"], nlohmann::json::parse(response_schema_text()));
  EXPECT_EQ(parsed["response_format"]["json_schema"]["schema"].dump().size(), 757u);
  // The case is JSON placed inside a JSON string, so each quote and backslash costs one byte more.
  // Here the text has 11 characters with 5 quotes and 1 backslash, which makes 3266 + 7 + 11 + 6 =
  // 3290 bytes.
  const auto escapes =
      static_cast<std::size_t>(std::count(text.begin(), text.end(), '"') + std::count(text.begin(), text.end(), '\\'));
  EXPECT_EQ(bytes.size(), 3266u + c.model_id.size() + text.size() + escapes);
}

TEST(ChatRequestBody, StopsAtItsSizeAndAtTheSettings) {
  config::Configuration c = own_endpoint();
  c.model_id = "";
  // The letter a needs no escape, so each one adds exactly one byte: this many fill the body to
  // kMaxBodyBytes, and one more is refused.
  const std::size_t room = kMaxBodyBytes - 3266;
  EXPECT_TRUE(chat_request_body(c, std::string(room, 'a')).ok());
  EXPECT_EQ(chat_request_body(c, std::string(room + 1, 'a')).error(), AnalysisError::invalid_request());
  c.enabled = false;
  EXPECT_EQ(chat_request_body(c, "").error(), AnalysisError::disabled());
  // The defaults switched on, but without the provider and endpoint of own_endpoint, must give a
  // different error from AI being off.
  c = config::Configuration::defaults();
  c.enabled = true;
  EXPECT_EQ(chat_request_body(c, "").error(), AnalysisError::service_unavailable());
}

TEST(Prune, DropsWhatRanOutOfTime) {
  LocalState s = enabled_state();
  // An expiry is the first moment at which a request is gone: one equal to now is dropped, one a
  // millisecond later stays.
  s.pending = {pending_with("at-now", kNow), pending_with("later", kNow + 1)};
  // Audits age from sent_at, and exactly one day is too old. The record near kMax must stay, so
  // the age has to be worked out without adding a day to sent_at, which would overflow.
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
  // This record is only a second old and stays, but its request of the same id has just expired,
  // so its status must not go on saying "sent".
  EXPECT_EQ(s.audits[0].status, "expired");
  EXPECT_EQ(s.audits[0].error_code, "ai.expired");
  EXPECT_EQ(s.audits[1].id, "young");
  EXPECT_EQ(s.audits[2].id, "far");
  ASSERT_EQ(s.assessments.size(), 1u);
  EXPECT_EQ(s.assessments[0].id, "kept");
  EXPECT_EQ(s.metadata.seen_pairs.size(), 1u);
  EXPECT_TRUE(s.metadata.seen_pairs.contains("new"));

  // A second prune at the same time must find nothing more to do; otherwise the outcome would
  // depend on how often other calls happen to prune.
  const LocalState once = s;
  s.prune(kNow);
  EXPECT_EQ(s, once);
}

TEST(Prune, AiOffCancelsEverythingPendingAndEmptiesTheCaches) {
  LocalState s = enabled_state();
  s.metadata.configuration.enabled = false;
  // The expiry is out of reach, so only the switch can be what removes the two requests. Just the
  // sent one has an audit to mark.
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
  // The seen pairs outlive the switch, so turning AI back on does not bring in the same host
  // candidates again within their day.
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
  // What has been sent stays whatever its batch, since its answer may still come. An unsent lead
  // must name the current batch, and one that names none is dropped too.
  s.pending = {lead("current", "b", false), lead("other", "c", false), lead("none", std::nullopt, false),
               lead("sent-other", "c", true)};
  s.prune(kNow);
  ASSERT_EQ(s.pending.size(), 2u);
  EXPECT_EQ(s.pending[0].prepared.id, "current");
  EXPECT_EQ(s.pending[1].prepared.id, "sent-other");
  // All expiries are kMax, so the change of day alone removes "current": the batch keeps day 19675
  // while now is in day 19676.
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
  // Days are counted by rounding down, so -1 ms belongs to day -1, where plain integer division
  // would give 0. A new day sets the 7 used cases back to 0. If the clock goes back, the later day
  // and its count both stay, so the budget cannot be refilled by changing the clock.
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
  // These pairs are one millisecond newer than the three small ones, so the guard has to give up
  // the small ones first although that frees almost nothing.
  for (int i = 0; i < 4000; ++i) s.metadata.seen_pairs.emplace(huge + std::to_string(i), kNow + 1);
  // 4003 pairs: 4000 * (6 * 512+ + 32) ~ 12.4 MB, far over: every pair goes
  // but the ones that fit; the oldest ("c"), then "a" before "b", go first.
  s.prune(kNow);
  EXPECT_FALSE(s.metadata.seen_pairs.contains("c"));
  EXPECT_FALSE(s.metadata.seen_pairs.contains("a"));
  EXPECT_FALSE(s.metadata.seen_pairs.contains("b"));
  // By the estimate above a pair takes about 6 * 515 + 32 = 3122 bytes, so 1100 pairs are about
  // 3.4 MB. The bound shows that the bulk went without tying the test to the exact limit.
  EXPECT_LE(s.metadata.seen_pairs.size(), 1100u);

  LocalState masked = enabled_state();
  // 1024 masks of 600 characters make 614,400 characters, too much for the guard by themselves. It
  // must give up both seen pairs, then stop with nothing left to drop, and never shorten the
  // user's settings.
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
  // Two limits meet here. At most 16 requests may be pending, and pending requests and audits
  // together may reach 256, since each request will need an audit when it is sent: 14 + 241 + 1 =
  // 256 fits, 15 + 241 + 1 = 257 does not.
  const Case cases[] = {{15, 0, true}, {16, 0, false}, {14, 241, true}, {15, 241, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.pending << " pending, " << c.audits << " audits");
    LocalState s = enabled_state();
    for (std::size_t i = 0; i < c.pending; ++i) s.pending.push_back(pending_with("p" + std::to_string(i), kMax));
    for (std::size_t i = 0; i < c.audits; ++i) s.audits.push_back(audit_of("a" + std::to_string(i), kNow));
    auto r = s.prepare(source(), Purpose::explanation, "f", kNow);
    EXPECT_EQ(r.ok(), c.ok);
    if (!r.ok()) {
      EXPECT_EQ(r.error(), AnalysisError::budget());
    }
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
  // The expiry is the earlier of the source's own and now + kRequestLifetimeMs, so a request never
  // outlives its source. A source that ends exactly now is refused, and the case count must be 1
  // to 20. The 0 in the failing rows is never compared.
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
    // The original is kept beside the pending request, which lets ingest turn <APP_1> back into
    // "Slack" when the answer arrives.
    EXPECT_EQ(s.pending[0].originals.at("<APP_1>"), "Slack");
    EXPECT_FALSE(s.pending[0].sent);
  }
  // A default LocalState has AI switched off.
  LocalState off;
  EXPECT_EQ(off.prepare(source(), Purpose::explanation, std::nullopt, kNow).error(), AnalysisError::disabled());
}

TEST(Requests, BeginSendHandsOutThePreparedBytesOnce) {
  LocalState s = enabled_state();
  auto prepared = s.prepare(source(), Purpose::connection_test, std::nullopt, kNow);
  ASSERT_TRUE(prepared.ok());
  auto sent = s.begin_send(prepared->id, kNow + 1);
  ASSERT_TRUE(sent.ok());
  // The caller gets back exactly what prepare returned, and the audit below keeps the same body,
  // so the record shows what was handed out.
  EXPECT_EQ(*sent, *prepared);
  ASSERT_EQ(s.audits.size(), 1u);
  EXPECT_EQ(s.audits[0].body, prepared->body);
  EXPECT_EQ(s.audits[0].sent_at, kNow + 1);
  EXPECT_EQ(s.audits[0].status, "sent");
  // Sending does not remove the request from pending; it waits there for ingest or end.
  EXPECT_TRUE(s.pending[0].sent);
  // The sent flag makes the hand-out happen once. The refused second call must not add a second
  // audit either.
  EXPECT_EQ(s.begin_send(prepared->id, kNow + 2).error(), AnalysisError::invalid_request());
  EXPECT_EQ(s.audits.size(), 1u);
  EXPECT_EQ(s.begin_send("no-such-id", kNow + 2).error(), AnalysisError::expired());
  // At expires_at the error for this already sent request changes from invalid_request to expired,
  // so the time check comes before the check of the sent flag.
  EXPECT_EQ(s.begin_send(prepared->id, prepared->expires_at).error(), AnalysisError::expired());
}

TEST(Requests, BeginSendRefusesATamperedStoredRequest) {
  struct Case {
    const char* name;
    void (*tamper)(PendingRequest&);
  };
  // Each row changes one stored part and leaves the others as they were. In the last, the payload
  // says port 444 while the body still says 443, so begin_send has to check the stored parts
  // against each other and the settings before releasing anything.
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
    // A refusal must come before any change of state: with the flag set or an audit written, the
    // records would claim that data had left.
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
  // Each request carries 3 cases against a daily limit of 20: 17 + 3 = 20 just fits, 18 + 3 = 21
  // does not. With leads switched off the error is budget too, even with nothing used.
  const Case cases[] = {{17, true, true}, {18, true, false}, {0, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.used);
    LocalState s = enabled_state();
    s.metadata.configuration.daily_leads_enabled = c.leads_on;
    // Rolls the budget day to today before the count is set. Otherwise begin_send would meet an
    // old day and start again from 0, and the batch below would carry the wrong day.
    s.prune(kNow);
    s.metadata.used_cases = c.used;
    s.metadata.lead_batch = LeadBatch{"batch", s.metadata.budget_day};
    // Unlike prepare, make_request only builds the request, so the test can add candidate keys
    // before putting it into pending itself.
    auto request = s.make_request(source(kMax, 3), Purpose::leads, std::nullopt, kNow, "batch");
    ASSERT_TRUE(request.ok());
    EXPECT_EQ(request->prepared.expires_at, kNow + kLeadRequestLifetimeMs);
    // A key is "host:" followed by a candidate id. The second key has an empty id, which belongs
    // to the candidate named empty, and the third is shorter than the prefix, so a reader must
    // check the length before cutting the prefix off.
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
      // A refused send must not use up any of the budget.
      EXPECT_EQ(s.metadata.used_cases, c.used);
      continue;
    }
    EXPECT_EQ(s.metadata.used_cases, 20u);
    // The send, not the preparation, marks the day as used for leads; this is what later blocks
    // another batch on the same day.
    EXPECT_EQ(s.metadata.last_leads_day, s.metadata.budget_day);
    EXPECT_TRUE(s.host_candidates.empty());
  }
}

TEST(Requests, EndRemovesTheRequestAndMarksItsAudit) {
  LocalState s = enabled_state();
  auto prepared = s.prepare(source(), Purpose::explanation, std::nullopt, kNow);
  ASSERT_TRUE(prepared.ok());
  ASSERT_TRUE(s.begin_send(prepared->id, kNow).ok());
  // An unknown id is ignored and leaves the other requests alone.
  s.end("unknown", "cancelled", std::nullopt);
  EXPECT_EQ(s.pending.size(), 1u);
  s.end(prepared->id, "failed", "ai.transport");
  EXPECT_TRUE(s.pending.empty());
  EXPECT_EQ(s.audits[0].status, "failed");
  EXPECT_EQ(s.audits[0].error_code, "ai.transport");
  s.end(prepared->id, "cancelled", std::nullopt);  // after the fact, the record still changes
  EXPECT_EQ(s.audits[0].status, "cancelled");
  // Passing no code clears the earlier "ai.transport" rather than leaving it beside the new
  // status.
  EXPECT_FALSE(s.audits[0].error_code);
}

// ---- Answer ingest.

nlohmann::json assessment_json() {
  // The extra braces around the concern make a JSON array with one object, since nlohmann::json
  // reads a list made up of name and value pairs as an object. 0.75 is exact in binary, so later
  // tests can compare it as a float without a tolerance.
  return {{"verdict", "suspicious"},
          {"confidence", 0.75},
          {"benign_explanations", {"<APP_1> syncs messages"}},
          {"concerns", {{{"text", "<APP_1> reached <IP_1>"}, {"evidence_refs", {"e1", "r1"}}}}},
          {"verification_steps", {"Check the app's settings"}}};
}

// The assessment is dumped to text and stored as a string, so ingest has to parse twice: the
// envelope, then its content. The envelope's own id plays no part, because ingest is told which
// request the answer belongs to.
nlohmann::json answer_of(const nlohmann::json& content) {
  return {
      {"id", "x"},
      {"model", "served-model"},
      {"choices",
       {{{"index", 0}, {"finish_reason", "stop"}, {"message", {{"role", "assistant"}, {"content", content.dump()}}}}}}};
}

// A state with one sent request; returns its id.
std::string sent_request(LocalState& s) {
  auto prepared = s.prepare(source(), Purpose::explanation, "finding-1", kNow);
  EXPECT_TRUE(prepared.ok());
  EXPECT_TRUE(s.begin_send(prepared->id, kNow).ok());
  return prepared->id;
}

TEST(Ingest, StoresAPlainAndARedactedCopy) {
  LocalState s = enabled_state();
  const std::string id = sent_request(s);
  auto stored = s.ingest(id, answer_of(assessment_json()).dump(), kNow + 5);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->id, id);
  EXPECT_EQ(stored->finding_id, "finding-1");
  // The plain copy shows the original name, and the redacted copy below keeps the alias. <IP_1>
  // stays in both, since the case holds no original for it.
  EXPECT_EQ(stored->assessment.concerns[0].text, "Slack reached <IP_1>");
  EXPECT_EQ(stored->redacted_assessment.concerns[0].text, "<APP_1> reached <IP_1>");
  EXPECT_EQ(stored->assessment.benign_explanations[0], "Slack syncs messages");
  // The day of keeping starts when the answer arrives, not when the request was sent.
  EXPECT_EQ(stored->expires_at, kNow + 5 + kDayMs);
  EXPECT_EQ(stored->prompt_version, "nolt-ai-2.7");
  // Stays empty although the envelope names "served-model".
  EXPECT_FALSE(stored->actual_model);
  EXPECT_FALSE(stored->feedback);
  const std::string redacted(stored->redacted_request.begin(), stored->redacted_request.end());
  EXPECT_EQ(redacted, source().prepared_case.text);
  EXPECT_TRUE(s.pending.empty());
  ASSERT_EQ(s.assessments.size(), 1u);
  EXPECT_EQ(s.audits[0].status, "completed");
  EXPECT_FALSE(s.audits[0].error_code);
  // The first answer removed the request from pending, so a repeated one is refused as expired and
  // cannot replace the stored assessment.
  EXPECT_EQ(s.ingest(id, answer_of(assessment_json()).dump(), kNow + 6).error(), AnalysisError::expired());
}

TEST(Ingest, RefusesAnswersThatBreakTheEnvelopeOrTheAssessment) {
  struct Case {
    const char* name;
    std::string body;
  };
  auto answer = answer_of(assessment_json());
  // Changes a copy of the envelope, while the helper after it changes the assessment inside; each
  // row thus breaks one rule of an otherwise good answer.
  auto with = [&](auto change) {
    nlohmann::json a = answer;
    change(a);
    return a.dump();
  };
  auto content = [&](auto change) {
    nlohmann::json c = assessment_json();
    change(c);
    return answer_of(c).dump();
  };
  // An empty tool_calls list or refusal string is refused, although null passes in the next test.
  // The last row adds only an extra envelope member, which is allowed in itself, so its size must
  // be the cause. An extra member inside the assessment is refused.
  const Case cases[] = {
      {"not JSON", "{"},
      {"two values", answer.dump() + " {}"},
      {"two choices", with([](nlohmann::json& a) { a["choices"].push_back(a["choices"][0]); })},
      {"no choices", with([](nlohmann::json& a) { a["choices"] = nlohmann::json::array(); })},
      {"finish length", with([](nlohmann::json& a) { a["choices"][0]["finish_reason"] = "length"; })},
      {"finish missing", with([](nlohmann::json& a) { a["choices"][0].erase("finish_reason"); })},
      {"role user", with([](nlohmann::json& a) { a["choices"][0]["message"]["role"] = "user"; })},
      {"tool_calls empty",
       with([](nlohmann::json& a) { a["choices"][0]["message"]["tool_calls"] = nlohmann::json::array(); })},
      {"refusal empty", with([](nlohmann::json& a) { a["choices"][0]["message"]["refusal"] = ""; })},
      {"content not a string", with([](nlohmann::json& a) { a["choices"][0]["message"]["content"] = 5; })},
      {"content not an assessment", with([](nlohmann::json& a) { a["choices"][0]["message"]["content"] = "{}"; })},
      {"9 explanations",
       content([](nlohmann::json& c) { c["benign_explanations"] = std::vector<std::string>(9, "x"); })},
      {"confidence above 1", content([](nlohmann::json& c) { c["confidence"] = 1.01; })},
      {"confidence below 0", content([](nlohmann::json& c) { c["confidence"] = -0.1; })},
      {"confidence beyond float", content([](nlohmann::json& c) { c["confidence"] = 1e300; })},
      {"unknown member", content([](nlohmann::json& c) { c["extra"] = 1; })},
      {"body over the limit", with([](nlohmann::json& a) { a["pad"] = std::string(kMaxAnswerBytes, ' '); })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalState s = enabled_state();
    const std::string id = sent_request(s);
    auto r = s.ingest(id, c.body, kNow);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), AnalysisError::invalid_response());
    // A bad answer also ends the request: it leaves pending and its audit is marked failed, so a
    // corrected answer cannot follow under the same id.
    EXPECT_TRUE(s.pending.empty());
    EXPECT_TRUE(s.assessments.empty());
    EXPECT_EQ(s.audits[0].status, "failed");
    EXPECT_EQ(s.audits[0].error_code, "ai.invalid_response");
  }
}

TEST(Ingest, KeepsEnvelopeNullsAndIgnoresOtherMembers) {
  LocalState s = enabled_state();
  const std::string id = sent_request(s);
  auto a = answer_of(assessment_json());
  // Null counts as absent for these two members, unlike the empty values refused above, and
  // envelope members that are not needed, such as usage, are passed over.
  a["choices"][0]["message"]["refusal"] = nullptr;
  a["choices"][0]["message"]["tool_calls"] = nullptr;
  a["usage"] = {{"total_tokens", 5}};
  EXPECT_TRUE(s.ingest(id, a.dump(), kNow).ok());
}

TEST(Ingest, UnsentOrUnknownRequests) {
  LocalState s = enabled_state();
  auto prepared = s.prepare(source(), Purpose::explanation, std::nullopt, kNow);
  ASSERT_TRUE(prepared.ok());
  EXPECT_EQ(s.ingest("nope", answer_of(assessment_json()).dump(), kNow).error(), AnalysisError::expired());
  EXPECT_EQ(s.pending.size(), 1u);
  // The answer itself is well formed, but its request was only prepared. It is refused, and the
  // request is dropped with it.
  EXPECT_EQ(s.ingest(prepared->id, answer_of(assessment_json()).dump(), kNow).error(),
            AnalysisError::invalid_response());
  EXPECT_TRUE(s.pending.empty());
  EXPECT_TRUE(s.audits.empty());  // never sent: no record to mark
}

TEST(AnswerTexts, DropWhatBreaksARule) {
  struct Case {
    const char* name;
    std::string text;
    bool kept;
  };
  std::string long_ok;
  // Each round adds one character of two bytes, so the 1024 bytes pass only if the limit of 512
  // counts characters.
  for (int i = 0; i < 512; ++i) long_ok += "\xC3\xA9";
  // A less-than sign is judged by what follows it. Before a space, a digit or an equals sign it is
  // a comparison and stays; before a letter, slash, exclamation or question mark it could open
  // markup, and the text is dropped unless it forms a complete alias of this case. Web addresses
  // and entities are found in upper and lower case alike.
  const Case cases[] = {
      {"512 characters", long_ok, true},
      {"513 characters", long_ok + "a", false},
      {"empty", "", false},
      {"tab and line feed", "a\\tb\\nc", true},
      {"carriage return", "a\\rb", false},
      {"U+0085", "a\\u0085b", false},
      {"web address", "see HTTPS://example.com", false},
      {"www", "visit WWW.example", false},
      {"markdown link", "[a](b)", false},
      {"backticks", "```x```", false},
      {"entity", "&#60;", false},
      {"escaped less-than", "&LT;b", false},
      {"less-than before a space", "a < b", true},
      {"less-than before a digit", "a<5", true},
      {"less-than before equals", "a <= b", true},
      {"tag", "<b>bold</b>", false},
      {"closing tag", "x</b", false},
      {"comment", "<!-- x", false},
      {"processing instruction", "<?x", false},
      {"names run together", "a<b", false},
      {"alias of the case", "<APP_1> runs", true},
      {"alias the case lacks", "<APP_2> runs", false},
      {"unclosed alias", "<APP_1 runs", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalState s = enabled_state();
    const std::string id = sent_request(s);
    // Texts go in raw so that escapes in the table reach the reader as JSON.
    const std::string content = "{\"verdict\":\"benign\",\"confidence\":0,\"benign_explanations\":[\"" + c.text +
                                "\"],\"concerns\":[],\"verification_steps\":[]}";
    // The content is put in by hand because dumping a JSON value would escape the backslashes
    // again, and the reader would then see a backslash and an r instead of a carriage return.
    nlohmann::json a = answer_of(nlohmann::json::object());
    a["choices"][0]["message"]["content"] = content;
    auto stored = s.ingest(id, a.dump(), kNow);
    // A text that breaks a rule is left out by itself; the rest of the answer is still stored.
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(stored->redacted_assessment.benign_explanations.size(), c.kept ? 1u : 0u);
  }
}

TEST(AnswerConcerns, NeedOneToTwentyRefsOfTheCase) {
  struct Case {
    const char* name;
    std::vector<std::string> refs;
    bool kept;
  };
  // References are counted with their repeats, so 20 times e1 passes and 21 times does not. One
  // wrong reference drops the whole concern: e2 is not in the case, and n1 is an entity, not
  // evidence.
  const Case cases[] = {
      {"none", {}, false},
      {"20 with repeats", std::vector<std::string>(20, "e1"), true},
      {"21", std::vector<std::string>(21, "e1"), false},
      {"one foreign", {"e1", "e2"}, false},
      {"an entity id", {"n1"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalState s = enabled_state();
    const std::string id = sent_request(s);
    auto content = assessment_json();
    content["concerns"][0]["evidence_refs"] = c.refs;
    auto stored = s.ingest(id, answer_of(content).dump(), kNow);
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(stored->assessment.concerns.size(), c.kept ? 1u : 0u);
    // A suspicious verdict without concerns is no verdict.
    EXPECT_EQ(stored->assessment.verdict, c.kept ? response::Verdict::suspicious : response::Verdict::unknown);
    // The confidence falls to 0 together with the verdict, so an unknown verdict never shows the
    // 0.75 that was given for the suspicious one.
    EXPECT_EQ(stored->assessment.confidence, c.kept ? 0.75f : 0.0f);
  }
}

TEST(AnswerTexts, PlainAndRedactedCopiesDifferWhereARestoreOutgrowsItsLimit) {
  LocalState s = enabled_state();
  RequestSource src = source();
  // Has to take the place of the "Slack" that source() put in for the same alias.
  src.prepared_case.local_map.insert("<APP_1>", std::string(4000, 'S'));
  auto prepared = s.prepare(src, Purpose::explanation, std::nullopt, kNow);
  ASSERT_TRUE(prepared.ok());
  ASSERT_TRUE(s.begin_send(prepared->id, kNow).ok());
  auto content = assessment_json();
  // As aliases the text has 15 characters, but restored it has 4000 + 1 + 4000 = 8001 and passes
  // the limit. Only the plain copy loses the concern, and with it the verdict, so the two copies
  // must be settled separately and may disagree.
  content["concerns"][0]["text"] = "<APP_1> <APP_1>";
  auto stored = s.ingest(prepared->id, answer_of(content).dump(), kNow);
  ASSERT_TRUE(stored.ok());
  EXPECT_TRUE(stored->assessment.concerns.empty());
  EXPECT_EQ(stored->assessment.verdict, response::Verdict::unknown);
  ASSERT_EQ(stored->redacted_assessment.concerns.size(), 1u);
  EXPECT_EQ(stored->redacted_assessment.verdict, response::Verdict::suspicious);
}

// ---- Feedback, samples, clearing, settings.

// A state holding one stored assessment; returns its id.
std::string answered_request(LocalState& s, nlohmann::json content = assessment_json()) {
  const std::string id = sent_request(s);
  EXPECT_TRUE(s.ingest(id, answer_of(content).dump(), kNow).ok());
  return id;
}

TEST(Feedback, TakesOnlyTheTwoValues) {
  LocalState s = enabled_state();
  const std::string id = answered_request(s);
  for (const char* bad : {"Useful", "false positive", ""}) {
    EXPECT_EQ(s.feedback(id, bad).error(), AnalysisError::invalid_request()) << bad;
    // The value is checked before the id: a bad value gives invalid_request even for an unknown
    // request, which with a good value would give expired.
    EXPECT_EQ(s.feedback("unknown", bad).error(), AnalysisError::invalid_request()) << bad;
  }
  EXPECT_EQ(s.feedback("unknown", "useful").error(), AnalysisError::expired());
  EXPECT_TRUE(s.feedback(id, "useful").ok());
  // A later choice replaces the earlier one.
  EXPECT_TRUE(s.feedback(id, "false_positive").ok());
  EXPECT_EQ(s.assessments[0].feedback, "false_positive");
}

TEST(ExportSample, HoldsOnlyWhatLeftAndCameBack) {
  LocalState s = enabled_state();
  auto content = assessment_json();
  // 0.85 has no exact binary form. It is stored as a float and widened to double when written,
  // which gives the 0.8500000238418579 expected below.
  content["confidence"] = 0.85;
  const std::string id = answered_request(s, content);
  auto sample = s.export_sample(id);
  ASSERT_TRUE(sample.ok());
  const auto parsed = nlohmann::json::parse(*sample);
  EXPECT_EQ(parsed.dump(), *sample);
  EXPECT_NE(sample->find("\"confidence\":0.8500000238418579"), std::string::npos);
  EXPECT_TRUE(parsed["feedback"].is_null());
  EXPECT_EQ(parsed["schema_version"], 1);
  EXPECT_EQ(parsed["prompt_version"], "nolt-ai-2.7");
  EXPECT_EQ(parsed["assessment"]["concerns"][0]["text"], "<APP_1> reached <IP_1>");
  // The case goes in as a JSON value rather than as a string, so it is compared after parsing.
  EXPECT_EQ(parsed["bundle"], nlohmann::json::parse(source().prepared_case.text));
  // A sample may leave the machine, so it must hold neither the original name nor the request id
  // that would tie it to the local records.
  EXPECT_EQ(sample->find("Slack"), std::string::npos);
  EXPECT_EQ(sample->find(id), std::string::npos);

  ASSERT_TRUE(s.feedback(id, "useful").ok());
  EXPECT_NE(s.export_sample(id)->find("\"feedback\":\"useful\""), std::string::npos);
  // Stored at kNow, the assessment can be exported up to the last millisecond of its day and is
  // gone at exactly one day.
  s.prune(kNow + kDayMs - 1);
  EXPECT_TRUE(s.export_sample(id).ok());
  s.prune(kNow + kDayMs);
  EXPECT_EQ(s.export_sample(id).error(), AnalysisError::expired());
}

TEST(ClearHistory, ForgetsEverythingButSettingsAndBudget) {
  LocalState s = enabled_state();
  answered_request(s);
  // Adds an unsent request, so that pending holds something too when the history is cleared.
  auto waiting = s.prepare(source(), Purpose::explanation, std::nullopt, kNow);
  ASSERT_TRUE(waiting.ok());
  s.metadata.used_cases = 5;
  s.metadata.seen_pairs = {{"k", kNow}};
  s.metadata.novelty.observe("key", kNow, kNow);
  s.metadata.network_observations_after = 100;
  const Metadata before = s.metadata;
  s.clear_history(50);
  // This time only moves forward: 50 does not replace 100, while 200 below does. With nothing set,
  // a negative time becomes 0, and passing no time removes the value altogether.
  EXPECT_EQ(s.metadata.network_observations_after, 100);
  EXPECT_TRUE(s.pending.empty());
  EXPECT_TRUE(s.audits.empty());
  EXPECT_TRUE(s.assessments.empty());
  EXPECT_TRUE(s.metadata.seen_pairs.empty());
  EXPECT_TRUE(s.metadata.novelty.empty());
  EXPECT_EQ(s.metadata.used_cases, before.used_cases);
  EXPECT_EQ(s.metadata.budget_day, before.budget_day);
  EXPECT_EQ(s.metadata.configuration, before.configuration);
  // The cleared request can no longer be sent, even by a caller that still holds its id.
  EXPECT_EQ(s.begin_send(waiting->id, kNow).error(), AnalysisError::expired());
  s.clear_history(200);
  EXPECT_EQ(s.metadata.network_observations_after, 200);
  s.metadata.network_observations_after.reset();
  s.clear_history(-7);
  EXPECT_EQ(s.metadata.network_observations_after, 0);
  s.clear_history(std::nullopt);
  EXPECT_FALSE(s.metadata.network_observations_after);
}

TEST(Configure, CancelsPendingRequestsAndDropsWhatTheOldSettingsMade) {
  LocalState s = enabled_state();
  const std::string sent = sent_request(s);
  ASSERT_TRUE(s.prepare(source(), Purpose::explanation, std::nullopt, kNow).ok());
  s.metadata.lead_batch = LeadBatch{"b", 1};
  s.metadata.novelty.observe("key", kNow, kNow);
  host_candidates::HostCandidate candidate;
  candidate.observed_at = kNow;
  s.host_candidates = {candidate};

  config::Configuration bad = own_endpoint();
  bad.daily_case_limit = 0;
  const LocalState before = s;
  EXPECT_EQ(s.configure(bad).error(), AnalysisError::invalid_request());
  // Settings are checked before anything is touched, so a refused change cancels no request and
  // loses no batch.
  EXPECT_EQ(s, before);

  ASSERT_TRUE(s.configure(own_endpoint()).ok());  // the same settings again
  EXPECT_TRUE(s.pending.empty());
  EXPECT_EQ(s.audits[0].status, "cancelled");
  // A change of settings cancels without an error code, unlike prune with AI off, which writes
  // "ai.disabled".
  EXPECT_FALSE(s.audits[0].error_code);
  EXPECT_FALSE(s.metadata.lead_batch);
  // Host candidates and novelty do not depend on the settings while AI stays on; only switching it
  // off clears them.
  EXPECT_EQ(s.host_candidates.size(), 1u);
  EXPECT_FALSE(s.metadata.novelty.empty());

  config::Configuration off = own_endpoint();
  off.enabled = false;
  ASSERT_TRUE(s.configure(off).ok());
  EXPECT_TRUE(s.host_candidates.empty());
  EXPECT_TRUE(s.metadata.novelty.empty());
  // Switching off still stores the settings, so the endpoint is there when AI is switched on
  // again.
  EXPECT_EQ(s.metadata.configuration.endpoint, "https://api.example.com/v1/chat/completions");
}

TEST(DefaultService, NeverTakesARequest) {
  LocalState s = enabled_state();
  // Three different remote calls are tried to show that they share one check: the user's own
  // endpoint gives invalid_request, AI off gives disabled, and the defaults switched on give
  // service_unavailable.
  EXPECT_EQ(s.resume_remote(kNow).error(), AnalysisError::invalid_request());
  s.metadata.configuration.endpoint = "http://example.com";
  EXPECT_EQ(s.receive_remote(kNow).error(), AnalysisError::invalid_request());
  s.metadata.configuration = config::Configuration::defaults();
  EXPECT_EQ(s.remote_transport_failed(kNow).error(), AnalysisError::disabled());
  s.metadata.configuration.enabled = true;
  EXPECT_EQ(s.resume_remote(kNow).error(), AnalysisError::service_unavailable());

  remote::RemoteJob job;
  job.request_id = "2f1c7a52-1d3e-4c6b-9a0f-3e5d7c9b1a20";
  job.created_at = 1000;
  job.source_expires_at = 700'000;
  job.deadline = 600'000;
  job.next_at = 5000;
  PendingRequest listed = pending_with(job.request_id, kMax);
  listed.sent = true;
  listed.remote_job = job;
  // This copy and the ended one keep the id of the listed request, so finding that id just once in
  // the schedule proves that both were passed over.
  PendingRequest unsent = listed;
  unsent.sent = false;
  PendingRequest ended = listed;
  ended.remote_job->terminal = true;
  PendingRequest odd = listed;
  odd.prepared.id = "odd";
  // The deadline is now 601,001 - 1000 = 600,001 ms after the job was created, and the id differs
  // from the job's own. Such a request is still listed, but it pulls the wake time from 5000 down
  // to 0, which means at once.
  odd.remote_job->deadline = 601'001;
  s.pending = {listed, unsent, ended, odd};
  auto schedule = s.remote_schedule();
  EXPECT_EQ(schedule.request_ids, (std::vector<std::string>{job.request_id, "odd"}));
  EXPECT_EQ(schedule.wake_at, 0);
  s.pending = {listed};
  EXPECT_EQ(s.remote_schedule().wake_at, 5000);
  s.metadata.configuration = own_endpoint();
  // With the user's own endpoint there is nothing to poll: the list is empty and the wake time is
  // absent, not 0.
  EXPECT_TRUE(s.remote_schedule().request_ids.empty());
  EXPECT_FALSE(s.remote_schedule().wake_at);
}

// ---- Lead batches and host candidate intake.

std::vector<RequestSource> sources(std::size_t n, std::uint32_t count = 1) {
  std::vector<RequestSource> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(source(kMax, count));
  return out;
}

TEST(LeadBatch, FitsTheRequestsAndTheDailyCases) {
  struct Case {
    const char* name;
    std::size_t pending;
    std::uint32_t used;
    std::vector<RequestSource> sources;
    std::optional<AnalysisError> error;
  };
  std::vector<RequestSource> overflow = sources(2);
  // In 32 bits, adding the other source's 1 would wrap to 0 and seem to fit the budget. The sum
  // has to be made so that it cannot wrap, and before each count is checked, since the expected
  // error is budget and not invalid_case.
  overflow[0].case_count = 4'294'967'295u;
  // A batch fits whole or not at all. Requests already pending share the limit of 16, so 3 + 13
  // fits and 3 + 14 does not, and cases share the day's 20, so 18 + 2 fits and 18 + 3 does not.
  const Case cases[] = {
      {"16 sources", 0, 0, sources(16), std::nullopt},
      {"17 sources", 0, 0, sources(17), AnalysisError::budget()},
      {"13 with 3 pending", 3, 0, sources(13), std::nullopt},
      {"14 with 3 pending", 3, 0, sources(14), AnalysisError::budget()},
      {"2 cases over 18 used", 0, 18, sources(2), std::nullopt},
      {"3 cases over 18 used", 0, 18, sources(3), AnalysisError::budget()},
      {"counts overflow", 0, 0, overflow, AnalysisError::budget()},
      {"no sources", 0, 0, {}, AnalysisError::invalid_case()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalState s = enabled_state();
    // Moves the budget day to today first, so that the used count set next is not wiped by the
    // roll inside prepare_lead_batch.
    s.prune(kNow);
    s.metadata.used_cases = c.used;
    for (std::size_t i = 0; i < c.pending; ++i) s.pending.push_back(pending_with("p" + std::to_string(i), kMax));
    auto batch = s.prepare_lead_batch(c.sources, kNow);
    if (c.error) {
      ASSERT_FALSE(batch.ok());
      EXPECT_EQ(batch.error(), *c.error);
      EXPECT_EQ(s.pending.size(), c.pending);
      EXPECT_FALSE(s.metadata.lead_batch);
      continue;
    }
    ASSERT_TRUE(batch.ok());
    EXPECT_EQ(batch->size(), c.sources.size());
    ASSERT_TRUE(s.metadata.lead_batch);
    EXPECT_EQ(s.metadata.lead_batch->day, s.metadata.budget_day);
    // An unsent batch comes back complete and in its first order, so a caller can pick it up again
    // instead of preparing another.
    EXPECT_EQ(s.resumable_lead_batch(), *batch);
  }
  LocalState off;
  // The list is empty as well, so this also shows that the switch is checked before the sources.
  EXPECT_EQ(off.prepare_lead_batch({}, kNow).error(), AnalysisError::disabled());
}

TEST(LeadBatch, OneBatchADayOnceALeadWasSent) {
  LocalState s = enabled_state();
  auto batch = s.prepare_lead_batch(sources(2), kNow);
  ASSERT_TRUE(batch.ok());
  EXPECT_EQ(s.prepare_lead_batch(sources(1), kNow).error(), AnalysisError::budget());  // still open
  ASSERT_TRUE(s.begin_send((*batch)[0].id, kNow).ok());
  // Only leads not yet sent can be resumed.
  EXPECT_EQ(s.resumable_lead_batch().size(), 1u);
  s.end((*batch)[1].id, "cancelled", std::nullopt);
  // No unsent lead is open any more, so the refusal now comes from the day already marked by the
  // send. A day later the same call succeeds.
  EXPECT_EQ(s.prepare_lead_batch(sources(1), kNow).error(), AnalysisError::budget());  // sent today
  EXPECT_TRUE(s.prepare_lead_batch(sources(1), kNow + kDayMs).ok());

  LocalState unsent = enabled_state();
  auto first = unsent.prepare_lead_batch(sources(1), kNow);
  ASSERT_TRUE(first.ok());
  unsent.end((*first)[0].id, "cancelled", std::nullopt);
  // Nothing of the first batch was sent, so its end leaves the day free for another.
  EXPECT_TRUE(unsent.prepare_lead_batch(sources(1), kNow).ok());
  // Makes the batch yesterday's while its request is still pending; the day alone must keep it
  // from being resumed.
  unsent.metadata.lead_batch->day -= 1;
  EXPECT_TRUE(unsent.resumable_lead_batch().empty());
}

TEST(LeadBatch, AFailingSourceLeavesNothingBehind) {
  LocalState s = enabled_state();
  std::vector<RequestSource> list = sources(2);
  // The first source is good and the second ends exactly now, so the failure comes halfway.
  // Requests and batch may be stored only when all sources have passed.
  list[1].source_expires_at = kNow;
  EXPECT_EQ(s.prepare_lead_batch(list, kNow).error(), AnalysisError::expired());
  EXPECT_TRUE(s.pending.empty());
  EXPECT_FALSE(s.metadata.lead_batch);
  auto single = s.prepare(source(kMax), Purpose::leads, std::nullopt, kNow);
  ASSERT_TRUE(single.ok());
  // A single lead made through prepare opens a batch itself and carries its id; without one, the
  // next prune would drop it as a lead of no batch.
  EXPECT_EQ(s.pending[0].lead_batch_id, s.metadata.lead_batch->id);
}

host_candidates::HostCandidate candidate(std::string key) {
  host_candidates::HostCandidate c;
  // Copies the key before the next line moves it away; in the other order the id could end up
  // empty.
  c.id = key;
  c.key = std::move(key);
  c.observed_at = kNow;
  return c;
}

TEST(HostCandidateIntake, TakesEachKeyOnceWithinItsLimits) {
  LocalState s = enabled_state();
  for (int i = 0; i < 199; ++i) s.host_candidates.push_back(candidate("held" + std::to_string(i)));
  // One place is left of 200, so "a" takes it. "b" is turned away and must not be remembered as
  // seen, or it would stay blocked for a day without having been held.
  s.observe_host_candidates({candidate("a"), candidate("b")}, kNow);
  EXPECT_EQ(s.host_candidates.size(), 200u);
  EXPECT_TRUE(s.metadata.seen_pairs.contains("a"));
  EXPECT_FALSE(s.metadata.seen_pairs.contains("b"));

  LocalState pairs = enabled_state();
  for (int i = 0; i < 4095; ++i) pairs.metadata.seen_pairs.emplace("k" + std::to_string(i), kNow);
  // The memory of seen keys has a limit of its own: 4095 + 1 = 4096 is full, so "y" is not held
  // although there is room among the candidates.
  pairs.observe_host_candidates({candidate("x"), candidate("y")}, kNow);
  EXPECT_EQ(pairs.metadata.seen_pairs.size(), 4096u);
  EXPECT_EQ(pairs.host_candidates.size(), 1u);

  LocalState keys = enabled_state();
  keys.observe_host_candidates({candidate(std::string(513, 'k')), candidate(std::string(512, 'k'))}, kNow);
  ASSERT_EQ(keys.host_candidates.size(), 1u);
  EXPECT_EQ(keys.host_candidates[0].key.size(), 512u);
  // Empties the candidates but not the seen keys, so the next call is refused by memory alone.
  keys.host_candidates.clear();
  keys.observe_host_candidates({candidate(std::string(512, 'k'))}, kNow + kDayMs - 1);
  EXPECT_TRUE(keys.host_candidates.empty());  // remembered for a day
  auto later = candidate(std::string(512, 'k'));
  // Moves the observation to the time of the call, so the candidate is not itself a day old when
  // its key becomes free again.
  later.observed_at = kNow + kDayMs;
  keys.observe_host_candidates({later}, kNow + kDayMs);
  EXPECT_EQ(keys.host_candidates.size(), 1u);

  LocalState off;
  off.observe_host_candidates({candidate("a")}, kNow);
  EXPECT_TRUE(off.host_candidates.empty());
  // With AI off the key is not remembered either, so it can still be taken once AI is on.
  EXPECT_TRUE(off.metadata.seen_pairs.empty());
}

}  // namespace
}  // namespace nolt_ai::session
