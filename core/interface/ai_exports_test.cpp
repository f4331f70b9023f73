// The AI roads end to end through the three C exports: configure an own
// endpoint, prepare a connection test, hand it out, answer it with a reply
// built from the case that was sent, and find the restored assessment and
// the completed audit record in the status.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "core/interface/include/nolt_core.h"
#include "core/store/test_support.h"
#include "nolt/v1/ai.pb.h"

namespace {

using Export = bool (*)(NoltCore*, const std::uint8_t*, std::size_t, std::uint8_t**, std::size_t*, char**);

// Gives each test its own database and core handle. A test may replace core_ after destroying the
// old handle; the destructor then releases the new one.
class AiExports : public ::testing::Test {
 protected:
  AiExports() {
    char* err = nullptr;
    core_ = nolt_core_create(dir_.database().c_str(), &err);
    // EXPECT and not ASSERT, because a fatal assertion returns from the function, which GoogleTest
    // does not support in a constructor.
    EXPECT_NE(core_, nullptr) << (err ? err : "");
    nolt_core_string_free(err);
  }
  ~AiExports() override { nolt_core_destroy(core_); }

  // Returns the reply, or sets `error` and returns an empty one.
  nolt::v1::AiReply call(Export e, const google::protobuf::MessageLite& request, std::string* error = nullptr) {
    // Must outlive the export call, which gets a pointer into this string.
    const std::string in = request.SerializeAsString();
    std::uint8_t* out = nullptr;
    std::size_t out_len = 0;
    char* err = nullptr;
    nolt::v1::AiReply reply;
    const bool ok = e(core_, reinterpret_cast<const std::uint8_t*>(in.data()), in.size(), &out, &out_len, &err);
    // Copied before the core's string is freed below. On success the caller's error becomes empty,
    // so tests can compare it either way.
    if (error) *error = err ? err : "";
    // Without an error argument the call is expected to succeed, and a failure fails the test.
    // With one, the caller judges the outcome.
    if (!error) {
      EXPECT_TRUE(ok) << (err ? err : "");
    }
    nolt_core_string_free(err);
    if (ok) {
      // Parsing copies the data into reply, so the core's buffer can be released right after. It
      // is handed back with the length the core reported.
      EXPECT_TRUE(reply.ParseFromArray(out, static_cast<int>(out_len)));
      nolt_core_bytes_free(out, out_len);
    }
    return reply;
  }

  // Members are destroyed after the destructor body has run, so the directory object outlives the
  // handle that uses its database.
  nolt_store::testing::ScratchDir dir_;
  NoltCore* core_ = nullptr;
};

// The valid base configuration. Tests that need another one change a single field of it, so that
// field explains the result.
nolt::v1::AiCommand configure_own_endpoint() {
  nolt::v1::AiCommand c;
  auto* config = c.mutable_configure();
  config->set_enabled(true);
  config->set_provider(nolt::v1::AI_PROVIDER_BYOS);
  config->set_endpoint("http://127.0.0.1:11434/v1");
  config->set_model_id("local-model");
  config->set_daily_case_limit(20);
  config->set_daily_leads_enabled(false);
  return c;
}

// The provider's answer naming the first alias of the case it was sent.
std::string answer_for(const std::string& body) {
  // The body is JSON whose second message holds the case as a JSON string, hence the second parse.
  const auto request = nlohmann::json::parse(body);
  const auto sent_case = nlohmann::json::parse(request["messages"][1]["content"].get<std::string>());
  // Read from the sent body because the reply has to refer to an event by the id used in that
  // request.
  const std::string event = sent_case["events"][0]["id"];
  const nlohmann::json content = {{"verdict", "benign"},
                                  {"confidence", 0.5},
                                  {"benign_explanations", {"The test case reached the provider"}},
                                  {"concerns", {{{"text", "A test connection"}, {"evidence_refs", {event}}}}},
                                  {"verification_steps", nlohmann::json::array()}};
  // The content is dumped to text before it is nested, so the reply carries JSON inside a JSON
  // string, as chat completion replies do.
  return nlohmann::json{
      {"choices", {{{"finish_reason", "stop"}, {"message", {{"role", "assistant"}, {"content", content.dump()}}}}}}}
      .dump();
}

TEST_F(AiExports, ConnectionTestGoesOutAndItsAnswerComesBack) {
  auto configured = call(nolt_core_ai_command, configure_own_endpoint());
  ASSERT_TRUE(configured.has_status());
  // The configured base address ends in /v1; the core reports it with /chat/completions added, and
  // the prepared request below uses the same address.
  EXPECT_EQ(configured.status().configuration().endpoint(), "http://127.0.0.1:11434/v1/chat/completions");
  EXPECT_FALSE(configured.status().default_service_ready());

  nolt::v1::AiPrepareRequest prepare;
  prepare.set_purpose(nolt::v1::AI_PURPOSE_CONNECTION_TEST);
  auto prepared = call(nolt_core_ai_prepare_request, prepare);
  ASSERT_TRUE(prepared.has_prepared());
  const auto& p = prepared.prepared();
  EXPECT_EQ(p.endpoint(), "http://127.0.0.1:11434/v1/chat/completions");
  EXPECT_EQ(p.provider(), nolt::v1::AI_PROVIDER_BYOS);
  // Pins the prompt version, so a change of it must be made here too.
  EXPECT_EQ(p.prompt_version(), "nolt-ai-2.7");
  EXPECT_EQ(p.case_count(), 1u);

  nolt::v1::AiCommand begin;
  begin.set_begin_send(p.request_id());
  auto sent = call(nolt_core_ai_command, begin);
  ASSERT_TRUE(sent.has_prepared());
  // Beginning the send returns the same body as the preparation, which is why the answer below can
  // be built from p.
  EXPECT_EQ(sent.prepared().body(), p.body());
  // The same single audit record is followed through the test: "sent" here, "completed" once the
  // answer is in, with no second record added.
  ASSERT_EQ(sent.status().audit_records_size(), 1);
  EXPECT_EQ(sent.status().audit_records(0).status(), "sent");

  nolt::v1::AiIngestResponse answer;
  answer.set_request_id(p.request_id());
  answer.set_response(answer_for(p.body()));
  auto ingested = call(nolt_core_ai_ingest_response, answer);
  ASSERT_TRUE(ingested.has_assessment());
  EXPECT_EQ(ingested.assessment().verdict(), "benign");
  EXPECT_EQ(ingested.assessment().concerns_size(), 1);
  EXPECT_EQ(ingested.assessment().purpose(), nolt::v1::AI_PURPOSE_CONNECTION_TEST);
  ASSERT_EQ(ingested.status().audit_records_size(), 1);
  EXPECT_EQ(ingested.status().audit_records(0).status(), "completed");
  EXPECT_EQ(ingested.status().assessments_size(), 1);

  std::string error;
  // Delivers the same answer again. The first delivery used up the request's local mapping, so the
  // repeat is refused.
  call(nolt_core_ai_ingest_response, answer, &error);
  EXPECT_EQ(error, "ai.expired: ai.expired: the local request mapping expired");
}

TEST_F(AiExports, StateOutlivesTheHandleAndFailuresAreSaved) {
  call(nolt_core_ai_command, configure_own_endpoint());
  nolt::v1::AiPrepareRequest prepare;
  prepare.set_purpose(nolt::v1::AI_PURPOSE_CONNECTION_TEST);
  // Copied into a string because the reply it comes from is a temporary that ends with this
  // statement.
  const std::string id = call(nolt_core_ai_prepare_request, prepare).prepared().request_id();
  nolt::v1::AiCommand begin;
  begin.set_begin_send(id);
  call(nolt_core_ai_command, begin);
  nolt::v1::AiIngestResponse broken;
  broken.set_request_id(id);
  // Well-formed JSON without a choice in it, so it is the validation of the response that fails,
  // not the parsing of the text.
  broken.set_response("{\"choices\":[]}");
  std::string error;
  call(nolt_core_ai_ingest_response, broken, &error);
  EXPECT_EQ(error, "ai.invalid_response: ai.invalid_response: response validation failed");

  // Closes the core and opens a new one on the same database. What the status shows afterwards
  // must have been stored, including the record of the failed request.
  nolt_core_destroy(core_);
  char* err = nullptr;
  core_ = nolt_core_create(dir_.database().c_str(), &err);
  ASSERT_NE(core_, nullptr);
  nolt::v1::AiCommand status;
  status.set_status(true);
  auto reply = call(nolt_core_ai_command, status);
  ASSERT_EQ(reply.status().audit_records_size(), 1);
  EXPECT_EQ(reply.status().audit_records(0).status(), "failed");
  EXPECT_EQ(reply.status().audit_records(0).error_code(), "ai.invalid_response");
  EXPECT_TRUE(reply.status().configuration().enabled());
  // The full configured limit of 20 is left, so the failed connection test took nothing from the
  // daily cases.
  EXPECT_EQ(reply.status().remaining_cases_today(), 20u);
}

TEST_F(AiExports, CommandsThatAreNoRequestAreRefused) {
  struct Case {
    const char* name;
    nolt::v1::AiCommand command;
    // The expected code; empty means the command must succeed.
    const char* code;
  };
  // Setting the field to false makes it present without asking for anything, which must be refused
  // and not read as a status query.
  nolt::v1::AiCommand status_false;
  status_false.set_status(false);
  nolt::v1::AiCommand clear_false;
  clear_false.set_clear_history(false);
  nolt::v1::AiCommand unspecified = configure_own_endpoint();
  unspecified.mutable_configure()->set_provider(nolt::v1::AI_PROVIDER_UNSPECIFIED);
  // Cancelling an id the core does not know is no error, so a caller may cancel without checking
  // first.
  nolt::v1::AiCommand cancel_unknown;
  cancel_unknown.set_cancel("unknown");
  const Case cases[] = {
      {"status false", status_false, "ai.invalid_request"},
      {"clear false", clear_false, "ai.invalid_request"},
      {"no provider", unspecified, "ai.invalid_request"},
      {"cancel of an unknown id", cancel_unknown, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    call(nolt_core_ai_command, c.command, &error);
    // Compares the text before the first colon. An empty error has no colon, and substr then
    // yields the empty string that the success case expects.
    EXPECT_EQ(error.substr(0, error.find(':')), c.code);
  }
}

TEST_F(AiExports, PreparationWithoutMaterialIsRefusedAndTheStateStillSaved) {
  call(nolt_core_ai_command, configure_own_endpoint());
  struct Case {
    const char* name;
    nolt::v1::AiPrepareRequest request;
    const char* error;
  };
  // Used twice: in the table while daily leads are off, and again at the end with them on.
  nolt::v1::AiPrepareRequest leads;
  leads.set_purpose(nolt::v1::AI_PURPOSE_LEADS);
  nolt::v1::AiPrepareRequest explain;
  explain.set_purpose(nolt::v1::AI_PURPOSE_EXPLANATION);
  explain.set_finding_id("no-such-finding");
  nolt::v1::AiPrepareRequest unspecified;
  // The cast puts a bare number into the enum field, to show that such a purpose is refused with
  // an error of its own.
  unspecified.set_purpose(static_cast<nolt::v1::AiPurpose>(7));
  const Case cases[] = {
      // Daily leads are off in this configuration.
      {"leads", leads, "ai.budget: ai.budget: the daily analysis budget is exhausted"},
      {"explanation of an unknown finding", explain,
       "ai.invalid_case: ai.invalid_case: no bounded supported evidence is available"},
      {"an unknown purpose", unspecified, "ai.invalid_request: ai.invalid_request: outbound validation failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    call(nolt_core_ai_prepare_request, c.request, &error);
    EXPECT_EQ(error, c.error);
  }
  // With leads switched on, the same request gets past the budget refusal and fails for lack of
  // evidence instead. This shows that the new configuration took effect and that the first refusal
  // came from the setting.
  auto with_leads = configure_own_endpoint();
  with_leads.mutable_configure()->set_daily_leads_enabled(true);
  call(nolt_core_ai_command, with_leads);
  std::string error;
  call(nolt_core_ai_prepare_request, leads, &error);
  EXPECT_EQ(error, "ai.invalid_case: ai.invalid_case: no bounded supported evidence is available");
}

}  // namespace
