/*
 * Checks what the engine reports as new and what it adds up, by feeding it small flows built from
 * a few facts. Flow id and application key are varied separately, because flows are counted and
 * their byte growth measured by id, while destinations and totals are kept by application.
 */
#include "core/baseline/baseline_engine.h"

#include <gtest/gtest.h>

#include <limits>

namespace nolt_baseline {
namespace {

namespace domain = nolt_schema::domain;
using nolt_shared::IpAddress;
using nolt_shared::Uuid;

// Ids differ only in the last byte, so equal numbers mean the same flow.
Uuid id_of(std::uint8_t n) {
  std::array<std::uint8_t, 16> bytes{};
  bytes[15] = n;
  return Uuid(bytes);
}

// The defaults describe one application's flow to one address with no other destination facts, so
// a test names just what it is about. Two flows that both keep the default id are the same flow to
// the engine.
struct FlowFacts {
  std::uint8_t id = 1;
  std::optional<std::string> app = "bundle:x";
  const char* address = "192.0.2.1";
  std::optional<std::string> hostname = std::nullopt;
  std::optional<std::string> country = std::nullopt;
  std::optional<std::uint64_t> asn = std::nullopt;
  std::uint64_t sent = 0;
};

domain::NetworkFlow flow(const FlowFacts& s) {
  domain::NetworkFlow f;
  f.id = id_of(s.id);
  if (s.app) {
    domain::ApplicationIdentity identity;
    identity.stable_id = *s.app;
    f.application = identity;
  }
  // The address must be one that parse accepts, as the result is dereferenced directly.
  f.destination.ip_address = *IpAddress::parse(s.address);
  f.destination.port = 443;
  f.destination.hostname = s.hostname;
  f.destination.country_code = s.country;
  f.destination.autonomous_system_number = s.asn;
  f.bytes_sent = s.sent;
  return f;
}

TEST(BaselineEngine, FirstFlowReportsPresentValuesAsNew) {
  struct Case {
    const char* name;
    FlowFacts facts;
    BaselineObservation expected;
  };
  // clang-format off
  const Case cases[] = {
      {"all values", {.hostname = "a.example", .country = "US", .asn = 64500},
       {.prior_flow_count = 0, .first_flow = true, .new_hostname = true, .new_address = true,
        .new_country = true, .new_autonomous_system = true}},
      {"address only", {}, {.prior_flow_count = 0, .first_flow = true, .new_address = true}},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BaselineEngine engine;
    EXPECT_EQ(engine.observe(flow(c.facts)), c.expected);
  }
}

TEST(BaselineEngine, RecordingTheSameFlowAgainReportsNothingNew) {
  BaselineEngine engine;
  const FlowFacts first{.hostname = "a.example", .country = "US", .asn = 64500, .sent = 100};
  engine.observe(flow(first));
  FlowFacts later = first;
  later.sent = 250;
  // The count is already 1 from the first report, and the flags keep their default of false.
  const BaselineObservation nothing_new{.prior_flow_count = 1};
  EXPECT_EQ(engine.observe(flow(later)), nothing_new);
  const auto* baseline = engine.application("bundle:x");
  ASSERT_NE(baseline, nullptr);
  EXPECT_EQ(baseline->flow_count, 1u);
  EXPECT_EQ(baseline->bytes_sent_total, 250u);

  later.sent = 90;  // a lower count adds nothing but becomes the reference
  engine.observe(flow(later));
  EXPECT_EQ(baseline->bytes_sent_total, 250u);
  // Measured from the reference 90, a total of 100 is a growth of 10, so 250 becomes 260.
  later.sent = 100;
  engine.observe(flow(later));
  EXPECT_EQ(baseline->bytes_sent_total, 260u);
}

TEST(BaselineEngine, SecondFlowCountsAndDestinationsArePerApplication) {
  BaselineEngine engine;
  engine.observe(flow({.id = 1, .app = "bundle:a"}));
  auto second = engine.observe(flow({.id = 2, .app = "bundle:a", .address = "192.0.2.2"}));
  EXPECT_EQ(second.prior_flow_count, 1u);
  EXPECT_FALSE(second.first_flow);
  EXPECT_TRUE(second.new_address);
  auto other_app = engine.observe(flow({.id = 3, .app = "bundle:b"}));
  EXPECT_TRUE(other_app.first_flow);
  EXPECT_TRUE(other_app.new_address);
}

TEST(BaselineEngine, MappedAndPlainIpv4AreDifferentAddresses) {
  BaselineEngine engine;
  engine.observe(flow({.id = 1, .address = "1.2.3.4"}));
  // Addresses are compared by their text, so the IPv4-mapped IPv6 form is a separate entry even
  // though it embeds the same four bytes.
  EXPECT_TRUE(engine.observe(flow({.id = 2, .address = "::ffff:1.2.3.4"})).new_address);
  EXPECT_FALSE(engine.observe(flow({.id = 3, .address = "1.2.3.4"})).new_address);
}

TEST(BaselineEngine, FlowMovingFromUnknownKeepsItsByteReference) {
  BaselineEngine engine;
  engine.observe(flow({.id = 1, .app = std::nullopt, .sent = 100}));
  ASSERT_NE(engine.application("unknown-application"), nullptr);
  EXPECT_EQ(engine.application("unknown-application")->flow_count, 1u);
  // The id was already counted under unknown-application, so the named application gets no flow
  // count, only the growth from 100 to 150. As its own count was 0, it reports a first flow.
  auto report = engine.observe(flow({.id = 1, .app = "bundle:x", .sent = 150}));
  EXPECT_TRUE(report.first_flow);
  const auto* named = engine.application("bundle:x");
  ASSERT_NE(named, nullptr);
  EXPECT_EQ(named->flow_count, 0u);
  EXPECT_EQ(named->bytes_sent_total, 50u);
}

TEST(BaselineEngine, BytesSentTotalSaturates) {
  BaselineEngine engine;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  engine.observe(flow({.id = 1, .sent = kMax}));
  // A different id, so its total is added in full; the sum would overflow and must stay at the
  // maximum.
  engine.observe(flow({.id = 2, .sent = kMax}));
  EXPECT_EQ(engine.application("bundle:x")->bytes_sent_total, kMax);
}

TEST(BaselineEngine, ClearStartsEveryApplicationOver) {
  BaselineEngine engine;
  engine.observe(flow({.id = 1, .sent = 10}));
  engine.clear();
  EXPECT_EQ(engine.application("bundle:x"), nullptr);
  // Had the flow's last total survived clear, the growth and so the new total would be 0 instead
  // of 10.
  auto report = engine.observe(flow({.id = 1, .sent = 10}));
  EXPECT_TRUE(report.first_flow);
  EXPECT_EQ(engine.application("bundle:x")->bytes_sent_total, 10u);
}

}  // namespace
}  // namespace nolt_baseline
