// The evaluation keeps the network rules' findings per application and looks
// again only where flows or file events changed: after every step of each
// sequence below, what it gives must equal one pass of the rule engines over
// everything the core holds.

#include <algorithm>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "core/engine/core_fixture.h"
#include "core/engine/engine_helpers.h"
#include "core/engine/file_flow_correlation.h"
#include "core/records/records.h"

namespace nolt_core {
namespace {

namespace domain = nolt_schema::domain;
using namespace nolt_core::testing;

const std::string kTool = "/Applications/Tool.app/Contents/MacOS/Tool";
const std::string kOther = "/Users/u/Downloads/other";
const std::string kThird = "/usr/local/bin/third";
constexpr std::int64_t kMinute = 60'000;

struct Flow {
  FlowSpec spec;
  bool claims_inbound = false;  // the collector sees inbound connections
};
struct File {
  FileSpec spec;
};
// A maintenance pass at this time: flows and file events older than the
// retention go.
struct Maintain {
  std::int64_t at;
};
// Location facts for an address, which reach every flow to it.
struct Enrich {
  std::string address;
  std::string country;
};
using Step = std::variant<Flow, File, Maintain, Enrich>;

FlowSpec flow(std::uint64_t id, std::int64_t at, std::string path, std::uint32_t port = 443,
              std::optional<std::string> instance = "instance-1") {
  return FlowSpec{.flow = id,
                  .wall_ms = at,
                  .port = port,
                  .process_instance_id = std::move(instance),
                  .executable_path = std::move(path)};
}

struct Sequence {
  std::string name;  // a test name
  std::vector<Step> steps;
};

void PrintTo(const Sequence& sequence, std::ostream* out) { *out << sequence.name; }

std::vector<Sequence> sequences() {
  std::vector<Sequence> out;

  // Applications appear, grow, move and stop, beside flows that no rule may see.
  {
    Sequence s{"ApplicationsComeChangeAndGo", {}};
    s.steps.push_back(Flow{flow(1, kNow, kTool, 4444)});
    s.steps.push_back(Flow{flow(2, kNow + 10, kOther, 443, "instance-2")});
    s.steps.push_back(Flow{flow(3, kNow + 20, kThird, 8080, "instance-3")});
    FlowSpec grows = flow(2, kNow + 30, kOther, 443, "instance-2");
    grows.bytes_sent = 6'000'000;
    grows.event = nolt::v1::FLOW_EVENT_KIND_STATISTICS;
    s.steps.push_back(Flow{grows});
    // The same flow named by another program: it leaves its first application.
    s.steps.push_back(Flow{flow(3, kNow + 40, kTool, 8080, "instance-1")});
    FlowSpec anonymous = flow(4, kNow + 50, kTool, 9999);
    anonymous.with_application = false;
    s.steps.push_back(Flow{anonymous});
    FlowSpec attempted = flow(5, kNow + 60, kThird, 7777, "instance-3");
    attempted.event = nolt::v1::FLOW_EVENT_KIND_ATTEMPTED;
    s.steps.push_back(Flow{attempted});
    s.steps.push_back(Flow{flow(5, kNow + 70, kThird, 7777, "instance-3")});
    FlowSpec closed = flow(1, kNow + 80, kTool, 4444);
    closed.event = nolt::v1::FLOW_EVENT_KIND_CLOSED;
    s.steps.push_back(Flow{closed});
    // Equal times: the identifier orders the flows the same way in the whole and in each part.
    s.steps.push_back(Flow{flow(6, kNow + 80, kOther, 5555, "instance-2")});
    s.steps.push_back(Flow{flow(7, kNow + 80, kOther, 443, "instance-2")});
    out.push_back(std::move(s));
  }

  // File reads before uploads: correlations change with file events alone.
  {
    Sequence s{"FileEventsAndUploads", {}};
    s.steps.push_back(
        File{{.event = 1, .wall_ms = kNow, .path = "/Users/u/.ssh/id_ed25519", .process_instance_id = "p-1"}});
    s.steps.push_back(Flow{flow(10, kNow + 500, kTool, 443, "p-1")});
    FlowSpec upload = flow(10, kNow + 1'000, kTool, 443, "p-1");
    upload.bytes_sent = 1'500'000;
    upload.event = nolt::v1::FLOW_EVENT_KIND_STATISTICS;
    s.steps.push_back(Flow{upload});
    s.steps.push_back(Flow{flow(11, kNow + 1'500, kOther, 443, "p-2")});
    FlowSpec second = flow(11, kNow + 2'000, kOther, 443, "p-2");
    second.bytes_sent = 2'000'000;
    s.steps.push_back(Flow{second});
    // Read after the flow was seen: only the file event changes the other program.
    s.steps.push_back(
        File{{.event = 2, .wall_ms = kNow + 1'800, .path = "/Users/u/Documents/a.txt", .process_instance_id = "p-2"}});
    s.steps.push_back(
        File{{.event = 3, .wall_ms = kNow + 1'900, .path = "/Users/u/Documents/b.txt", .process_instance_id = "p-1"}});
    // A program known by its process id only.
    FlowSpec by_pid = flow(12, kNow + 2'500, kThird, 443, std::nullopt);
    by_pid.process_id = 4242;
    by_pid.bytes_sent = 3'000'000;
    s.steps.push_back(Flow{by_pid});
    s.steps.push_back(File{{.event = 4,
                            .wall_ms = kNow + 2'400,
                            .path = "/Users/u/Documents/c.txt",
                            .process_instance_id = "unrelated",
                            .process_id = 4242}});
    s.steps.push_back(File{{.event = 5,
                            .wall_ms = kNow + 2'600,
                            .path = "/tmp/w",
                            .process_instance_id = "p-9",
                            .kind = nolt::v1::FILE_EVENT_KIND_WROTE}});
    // A correlated flow named by the other program: its correlation moves
    // with it, and the first program's goes.
    FlowSpec moved = flow(10, kNow + 2'700, kOther, 443, "p-2");
    moved.bytes_sent = 1'600'000;
    moved.event = nolt::v1::FLOW_EVENT_KIND_STATISTICS;
    s.steps.push_back(Flow{moved});
    // Another flow of that program: its other flows keep their correlations
    // unmatched, then a read matches them all again.
    s.steps.push_back(Flow{flow(13, kNow + 2'800, kOther, 443, "p-2")});
    s.steps.push_back(
        File{{.event = 6, .wall_ms = kNow + 2'650, .path = "/Users/u/Documents/d.txt", .process_instance_id = "p-2"}});
    // A flow whose reads fall out of its window: its correlation goes.
    FlowSpec later = by_pid;
    later.wall_ms = kNow + 2'500 + 11 * kMinute;
    later.event = nolt::v1::FLOW_EVENT_KIND_STATISTICS;
    s.steps.push_back(Flow{later});
    out.push_back(std::move(s));
  }

  // Regular connections to one place among others' traffic, then a day later
  // a maintenance pass that lets the first hours go.
  {
    Sequence s{"BeaconsFirstSightingsAndRetention", {}};
    for (std::uint64_t i = 0; i < 12; ++i) {
      const std::int64_t at = kNow + static_cast<std::int64_t>(i) * kMinute;
      s.steps.push_back(Flow{flow(100 + i, at, kOther, 443, "b-1")});
      FlowSpec abroad = flow(200 + i, at + 7, kTool, 443, "t-1");
      abroad.address = "203.0.113." + std::to_string(i + 1);
      abroad.country_code = i % 3 == 0 ? "FR" : "DE";
      s.steps.push_back(Flow{abroad});
    }
    s.steps.push_back(
        File{{.event = 30, .wall_ms = kNow + kMinute, .path = "/Users/u/x", .process_instance_id = "b-1"}});
    const std::int64_t later = kNow + kRetentionMs - 5 * kMinute;
    s.steps.push_back(Flow{flow(300, later, kThird, 4444, "c-1")});
    s.steps.push_back(Maintain{later + 6 * kMinute + 30'000});
    s.steps.push_back(Flow{flow(301, later + 6 * kMinute, kOther, 4444, "b-1")});
    out.push_back(std::move(s));
  }
  // Traffic that stays on this computer or its network, inbound connections
  // and one program seen with two signatures: what the rules tally flow by
  // flow without a public destination to look at as a whole.
  {
    Sequence s{"LocalInboundAndTwoSignatures", {}};
    const std::string program = "/tmp/soak/bin/program";
    for (std::uint64_t i = 0; i < 4; ++i) {
      FlowSpec local = flow(400 + i, kNow + static_cast<std::int64_t>(i) * 100, program, 40'000, "l-1");
      local.address = "127.0.0.1";
      s.steps.push_back(Flow{local});
    }
    s.steps.push_back(
        File{{.event = 40, .wall_ms = kNow + 350, .path = "/Users/u/.ssh/id_rsa", .process_instance_id = "l-1"}});
    FlowSpec lan = flow(410, kNow + 400, program, 8443, "l-1");
    lan.address = "192.168.1.20";
    s.steps.push_back(Flow{lan});
    FlowSpec inbound = flow(411, kNow + 500, kTool, 22, "t-9");
    inbound.address = "93.184.216.77";
    inbound.direction = nolt::v1::FLOW_DIRECTION_INBOUND;
    s.steps.push_back(Flow{inbound, true});
    FlowSpec invalid = flow(412, kNow + 600, program, 40'000, "l-2");
    invalid.address = "127.0.0.1";
    invalid.signing_status = nolt::v1::SIGNING_STATUS_INVALID;
    s.steps.push_back(Flow{invalid});
    FlowSpec closed = flow(401, kNow + 700, program, 40'000, "l-1");
    closed.address = "127.0.0.1";
    closed.event = nolt::v1::FLOW_EVENT_KIND_CLOSED;
    s.steps.push_back(Flow{closed});
    s.steps.push_back(Flow{flow(413, kNow + 800, kTool, 443, "t-9")});
    s.steps.push_back(Enrich{"93.184.216.34", "US"});
    s.steps.push_back(Flow{flow(414, kNow + 900, kTool, 443, "t-9")});
    // A day on, only the newest flows of the first program stay: once the
    // invalid one goes, the program has one signature again.
    const std::int64_t later = kNow + kRetentionMs + 650;
    FlowSpec kept = flow(403, later, program, 40'000, "l-1");
    kept.address = "127.0.0.1";
    s.steps.push_back(Flow{kept});
    s.steps.push_back(Maintain{later});
    out.push_back(std::move(s));
  }
  return out;
}

// One pass of the engines over all that `core` holds, as the core's
// evaluation is defined: flows newest first without attempted or unconfirmed
// ones, their correlations, both rule engines, the rule settings, the order,
// then the programs attached.
struct Whole {
  std::vector<domain::FileFlowCorrelation> correlations;
  std::vector<domain::SecurityFinding> findings;
  std::vector<nolt_risk::SkippedRule> skipped;
};

Whole whole_pass(const Core& core) {
  std::vector<domain::NetworkFlow> flows = core.flows().snapshot();
  std::erase_if(flows,
                [](const auto& f) { return f.state == domain::FlowState::attempted || f.establishment_unconfirmed; });
  Whole whole;
  whole.correlations = correlate_file_activity(core.correlator(), flows);
  static const nolt_risk::RiskEngine engine;
  auto evaluation = engine.evaluate_with_context(flows, whole.correlations, core.effective_capabilities());
  evaluation.extend(core.host_rules().evaluation());
  const auto& settings = core.rule_settings();
  std::erase_if(evaluation.findings, [&](const auto& f) { return !settings.is_enabled(f.rule_id); });
  std::erase_if(evaluation.skipped_rules, [&](const auto& s) { return !settings.is_enabled(s.rule_id); });
  for (auto& finding : evaluation.findings) {
    if (auto severity = settings.get(finding.rule_id).severity_override) finding.severity = *severity;
  }
  nolt_risk::sort_findings(evaluation.findings);
  attach_blockable_paths(evaluation.findings, flows);
  attach_trust_subjects(evaluation.findings, flows);
  whole.findings = std::move(evaluation.findings);
  whole.skipped = std::move(evaluation.skipped_rules);
  return whole;
}

// The stored correlation rows, and what the whole pass's would be, by flow.
std::vector<std::string> stored_correlations(Core& core) {
  auto texts = core.store().database().query_texts("SELECT record_json FROM file_flow_correlations ORDER BY flow_id");
  EXPECT_TRUE(texts.ok());
  return texts.ok() ? *texts : std::vector<std::string>{};
}

std::vector<std::string> correlation_rows(std::vector<domain::FileFlowCorrelation> correlations) {
  std::sort(correlations.begin(), correlations.end(),
            [](const auto& a, const auto& b) { return a.flow_id.to_string() < b.flow_id.to_string(); });
  std::vector<std::string> rows;
  for (const auto& correlation : correlations) rows.push_back(*nolt_store::records::serialize(correlation));
  return rows;
}

std::vector<domain::FileFlowCorrelation> by_flow(std::vector<domain::FileFlowCorrelation> correlations) {
  std::sort(correlations.begin(), correlations.end(),
            [](const auto& a, const auto& b) { return a.flow_id < b.flow_id; });
  return correlations;
}

class IncrementalEvaluationTest : public CoreTest, public ::testing::WithParamInterface<Sequence> {
 protected:
  void run(const Step& step) {
    if (const auto* f = std::get_if<Flow>(&step)) {
      auto envelope = network_envelope(f->spec);
      if (f->claims_inbound) envelope.mutable_capabilities()->set_inbound_flows(true);
      const auto ingested = ingest(envelope, std::max(kNow, f->spec.wall_ms));
      ASSERT_TRUE(ingested.ok()) << ingested.error().error.to_string();
    } else if (const auto* e = std::get_if<File>(&step)) {
      const auto ingested = ingest(file_envelope(e->spec), std::max(kNow, e->spec.wall_ms));
      ASSERT_TRUE(ingested.ok()) << ingested.error().error.to_string();
    } else if (const auto* m = std::get_if<Maintain>(&step)) {
      ASSERT_TRUE(core().maintain(m->at).ok());
    } else {
      const auto& enrich = std::get<Enrich>(step);
      const auto ingested =
          ingest(enrichment_envelope(core().newest_time_mark(), enrich.address, enrich.country, std::nullopt),
                 core().newest_time_mark());
      ASSERT_TRUE(ingested.ok()) << ingested.error().error.to_string();
    }
  }
};

TEST_P(IncrementalEvaluationTest, EveryStepGivesWhatOnePassOverEverythingGives) {
  const Sequence& sequence = GetParam();
  std::size_t findings_seen = 0;
  std::set<std::string> rules_seen;  // "!" marks a critical finding
  std::size_t correlations_seen = 0;
  for (std::size_t i = 0; i < sequence.steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    run(sequence.steps[i]);
    auto evaluated = core().evaluate();
    ASSERT_TRUE(evaluated.ok()) << evaluated.error().to_string();
    const Whole whole = whole_pass(core());
    EXPECT_EQ(evaluated->findings, whole.findings);
    EXPECT_EQ(evaluated->skipped_rules, whole.skipped);
    EXPECT_EQ(by_flow(evaluated->correlations), by_flow(whole.correlations));
    // The store holds them too, though only what changed was written.
    EXPECT_EQ(stored_correlations(core()), correlation_rows(whole.correlations));
    findings_seen = std::max(findings_seen, whole.findings.size());
    for (const auto& finding : whole.findings) {
      rules_seen.insert(finding.rule_id + (finding.severity == domain::Severity::critical ? "!" : ""));
    }
    correlations_seen = std::max(correlations_seen, whole.correlations.size());
  }
  // Each sequence means something to the rules.
  EXPECT_GT(findings_seen, 1u);
  if (sequence.name == "FileEventsAndUploads") {
    EXPECT_GT(correlations_seen, 1u);
  }
  if (sequence.name == "LocalInboundAndTwoSignatures") {
    for (const char* rule : {"NET-INBOUND-001", "NET-PORT-001", "APP-PATH-001", "APP-SIGN-001!"}) {
      EXPECT_TRUE(rules_seen.contains(rule)) << rule;
    }
  }
}

// A core reopened over the same store starts from what it restores.
TEST_P(IncrementalEvaluationTest, ARestoredCoreGivesWhatOnePassGives) {
  for (const Step& step : GetParam().steps) run(step);
  ASSERT_TRUE(core().evaluate().ok());
  reopen(core().newest_time_mark() + 10'000);
  auto after = core().evaluate();
  ASSERT_TRUE(after.ok());
  EXPECT_FALSE(after->findings.empty());
  EXPECT_EQ(after->findings, whole_pass(core()).findings);
  EXPECT_EQ(stored_correlations(core()), correlation_rows(whole_pass(core()).correlations));
}

// Maintenance lets the store delete the correlations of flows whose rows are
// gone; one whose flow stays held is written again, though the evaluation
// after maintenance writes only what changed.
TEST_F(CoreTest, ACorrelationTheStoreLetGoWhileItsFlowStaysIsWrittenAgain) {
  ASSERT_TRUE(ingest(file_envelope({.event = 1, .wall_ms = kNow, .process_instance_id = "p-1"}), kNow).ok());
  ASSERT_TRUE(ingest(network_envelope(flow(10, kNow + 500, kTool, 443, "p-1")), kNow + 500).ok());
  ASSERT_TRUE(ingest(network_envelope(flow(11, kNow + 600, kOther, 443, "p-2")), kNow + 600).ok());
  ASSERT_TRUE(core().evaluate().ok());
  ASSERT_EQ(stored_correlations(core()).size(), 1u);

  ASSERT_TRUE(core().store().database().execute("DELETE FROM network_flows").ok());
  ASSERT_TRUE(core().maintain(kNow + 1'000).ok());
  ASSERT_TRUE(core().evaluate().ok());
  EXPECT_EQ(stored_correlations(core()), correlation_rows(whole_pass(core()).correlations));
  EXPECT_EQ(stored_correlations(core()).size(), 1u);
}

// Short-lived processes with file work past the store's limit: the flows and
// file events that maintenance lets go leave, for what stays, what one pass
// over it gives.
TEST_F(CoreTest, WhatTheLimitLetsGoLeavesWhatOnePassGives) {
  constexpr std::uint64_t kRuns = 700;
  constexpr std::uint64_t kConnectionsPerRun = 8;
  ASSERT_TRUE(core().set_database_limit(kMinDatabaseLimitBytes, kNow).ok());
  std::uint64_t flow_id = 0;
  std::uint64_t event = 0;
  std::int64_t clock = kNow;
  for (std::uint64_t run = 0; run < kRuns; ++run) {
    clock += 40;
    const std::string instance = "run-" + std::to_string(run);
    for (const std::string& path : {"/tmp/soak/f" + std::to_string(run), std::string("/Users/u/.ssh/id_rsa")}) {
      const FileSpec spec{.event = ++event, .wall_ms = clock, .path = path, .process_instance_id = instance};
      ASSERT_TRUE(ingest(file_envelope(spec), clock).ok());
    }
    for (std::uint64_t c = 0; c < kConnectionsPerRun; ++c) {
      FlowSpec spec = flow(++flow_id, clock, "/tmp/soak/bin/program-" + std::to_string(run % 7), 9400, instance);
      // One connection a run leaves for the internet with more than a megabyte.
      if (c > 0) spec.address = "127.0.0.1";
      spec.bytes_sent = c == 0 ? 1'200'000 : 64;
      ASSERT_TRUE(ingest(network_envelope(spec), clock).ok());
    }
    ASSERT_TRUE(core().tick(clock).ok());
  }
  ASSERT_GT(snap().storage.evicted_file_activities, 0u);
  auto evaluated = core().evaluate();
  ASSERT_TRUE(evaluated.ok());
  const Whole whole = whole_pass(core());
  EXPECT_FALSE(whole.findings.empty());
  EXPECT_EQ(evaluated->findings, whole.findings);
  EXPECT_EQ(stored_correlations(core()), correlation_rows(whole.correlations));
}

INSTANTIATE_TEST_SUITE_P(Sequences, IncrementalEvaluationTest, ::testing::ValuesIn(sequences()),
                         [](const ::testing::TestParamInfo<Sequence>& info) { return info.param.name; });

}  // namespace
}  // namespace nolt_core
