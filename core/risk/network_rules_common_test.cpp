/*
 * Checks that the table built from a flow list keeps, groups and orders its flows correctly, and
 * that the capability mask and the dense index beside it pack and number as promised. Flows enter
 * through the table's constructor; the tests then walk its groups, follow each summary back to its
 * flow by position, and compare fields and interned texts with that flow. The mask is checked by
 * feeding the same capabilities to its two overloads. Where a later step indexes by a size, the
 * size is checked with ASSERT, so that a wrong one ends the test before an out-of-range read.
 */
#include "core/risk/network_rules_common.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/risk/path_rules.h"
#include "core/risk/risk_test_flows.h"

namespace nolt_risk {
namespace {

namespace domain = nolt_schema::domain;
using test::flow_id;
using test::ip;

// Texts that the table's short and long forms could confuse: equal lengths
// with equal ends, differences only in the middle, embedded zero bytes, and
// lengths around each boundary of the packed form.
std::vector<std::string> tricky_texts() {
  // Texts that hold zero bytes are built with an explicit length, because the constructor from a
  // bare literal stops at the first zero: "a\0b" and "a\0c" would both become "a", and the tests
  // need distinct texts.
  std::vector<std::string> texts = {"",
                                    "a",
                                    "b",
                                    "ab",
                                    "ba",
                                    "aaa",
                                    "aba",
                                    "abc",
                                    std::string("a\0b", 3),
                                    std::string("a\0c", 3),
                                    std::string("\0\0\0\0", 4),
                                    std::string("\0\0\0", 3),
                                    "abcd",
                                    "abce",
                                    "abXd",
                                    "abcde",
                                    "abcdefg",
                                    "abcdefgh",
                                    "abcdefgH",
                                    "abcXefgh",
                                    "abcdefghi",
                                    "abcdefghijklmnop",
                                    "abcdefghijklmnoq",
                                    "abcdefgXijklmnop",
                                    "abcdefghijklmnopq",
                                    "abcdefghXjklmnopq",
                                    "abcdefghijklmnopqr",
                                    "/Applications/Example.app/Contents/MacOS/Example",
                                    "/Applications/Example.app/Contents/MacOZ/Example",
                                    "/Applications/Example.app/Contents/MacOS/Examplf"};
  // Enough distinct texts that every table grows several times.
  for (int i = 0; i < 300; ++i) texts.push_back("/tmp/" + std::to_string(i * 7919));
  return texts;
}

// Interning must give one entry per distinct byte string, however alike two strings are. The 30
// hand-picked texts and 300 generated ones, gone through twice, make 660 flows that must fall into
// 330 groups of two.
TEST(FlowTable, InternsTextsEqualExactlyWhenTheirBytesAre) {
  const std::vector<std::string> texts = tricky_texts();
  std::vector<domain::NetworkFlow> flows;
  // Each text twice, far apart, as every kind of text the table interns.
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < texts.size(); ++i) {
      domain::NetworkFlow f;
      f.id = flow_id(static_cast<std::uint32_t>(flows.size()));
      domain::ApplicationIdentity app;
      app.stable_id = texts[i];
      // Each field takes a text further along the list, wrapping at its end, so no flow carries
      // one text twice: flow 329 has text 329 as its key and texts 0, 1 and 2 in the other fields.
      // Two fields mixed up then show as a wrong text.
      app.executable_path = texts[(i + 1) % texts.size()];
      f.application = app;
      f.destination.hostname = texts[(i + 2) % texts.size()];
      f.destination.country_code = texts[(i + 3) % texts.size()];
      flows.push_back(f);
    }
  }
  const FlowTable table(flows);
  const std::set<std::string> distinct(texts.begin(), texts.end());
  // The expectation of exactly two flows per group holds only while the texts differ from each
  // other, so a duplicate added to the list stops the test here.
  ASSERT_EQ(distinct.size(), texts.size());
  EXPECT_EQ(table.executable_path_count(), distinct.size());
  EXPECT_EQ(table.hostname_count(), distinct.size());
  // The empty text is one of the identifiers, so it must form a group of its own.
  ASSERT_EQ(table.groups().size(), distinct.size());

  std::vector<std::uint32_t> positions;
  for (std::size_t g = 0; g < table.groups().size(); ++g) {
    const SummaryGroup& group = table.groups()[g];
    // Strictly less, since two equal neighbours would mean that one key was split over two groups.
    if (g > 0) {
      EXPECT_LT(table.groups()[g - 1].key, group.key);
    }
    // One flow comes from each round, 330 positions apart, and the earlier must stand first.
    ASSERT_EQ(group.flows.size(), 2u);
    EXPECT_LT(group.flows[0].position, group.flows[1].position);
    for (const FlowSummary& s : group.flows) {
      const domain::NetworkFlow& f = table.flow(s);
      positions.push_back(s.position);
      EXPECT_EQ(group.key, f.application->stable_id);
      EXPECT_EQ(table.executable_path(s.executable_path), *f.application->executable_path);
      EXPECT_EQ(table.hostname(s.hostname), *f.destination.hostname);
      EXPECT_EQ(table.country_code(s.country_code), *f.destination.country_code);
    }
  }
  // Grouping scatters the list, so the positions are sorted first. Finding exactly 0, 1, 2 and so
  // on shows that each flow was summarised once, with none dropped or repeated.
  std::sort(positions.begin(), positions.end());
  for (std::size_t i = 0; i < positions.size(); ++i) EXPECT_EQ(positions[i], i);
}

// Packs values from the ends of their ranges, so that a summary field too narrow for its source,
// or one that changes its sign, comes back different.
TEST(FlowTable, SummaryKeepsWhatTheRulesRead) {
  struct Case {
    const char* name;
    domain::SigningStatus signing;
    domain::Platform platform;
    domain::EvidenceQuality application_quality;
    domain::EvidenceQuality hostname_quality;
    const char* address;
    bool outbound;
    std::optional<std::uint64_t> asn;
  };
  using domain::EvidenceQuality;
  using domain::Platform;
  using domain::SigningStatus;
  // Each enumeration takes a different value in each of the four cases, so all four values pass
  // through its two bits of `kinds`. The mixed cases give the two qualities different values,
  // which exposes swapped shifts. System number 0 counts as present, unlike nullopt.
  const Case cases[] = {
      {"first values", SigningStatus::unknown, Platform::macos, EvidenceQuality::exact, EvidenceQuality::exact,
       "8.8.8.8", true, std::nullopt},
      {"last values", SigningStatus::invalid, Platform::android, EvidenceQuality::unavailable,
       EvidenceQuality::unavailable, "2001:db8::ffff:1", false, std::numeric_limits<std::uint64_t>::max()},
      {"mixed", SigningStatus::unsigned_, Platform::windows, EvidenceQuality::inferred, EvidenceQuality::correlated,
       "10.1.2.3", true, 0},
      {"mixed the other way", SigningStatus::trusted, Platform::linux_, EvidenceQuality::correlated,
       EvidenceQuality::inferred, "ff02::1", false, 64'500},
  };
  std::vector<domain::NetworkFlow> flows;
  for (const Case& c : cases) {
    domain::NetworkFlow f;
    f.id = flow_id(static_cast<std::uint32_t>(0xABCD00 + flows.size()));
    // Offsetting by the index keeps the values near their limits yet different per flow, so a
    // summary paired with a neighbour's data is noticed.
    f.first_seen_unix_ms = std::numeric_limits<std::int64_t>::min() + static_cast<std::int64_t>(flows.size());
    f.last_seen_unix_ms = std::numeric_limits<std::int64_t>::max() - static_cast<std::int64_t>(flows.size());
    f.bytes_sent = std::numeric_limits<std::uint64_t>::max() - flows.size();
    f.application = domain::ApplicationIdentity{};
    // One shared key puts all the flows in one group, where list order lets summary i be compared
    // with case i.
    f.application->stable_id = "app";
    f.application->signing_status = c.signing;
    f.platform = c.platform;
    f.application_quality = c.application_quality;
    f.hostname_quality = c.hostname_quality;
    f.destination.ip_address = ip(c.address);
    f.destination.port = static_cast<std::uint16_t>(65535 - flows.size());
    f.destination.autonomous_system_number = c.asn;
    f.direction = c.outbound ? domain::FlowDirection::outbound : domain::FlowDirection::inbound;
    f.capabilities.set(static_cast<domain::Capability>(flows.size()), true);
    f.capabilities.set(static_cast<domain::Capability>(domain::kCapabilityCount - 1), true);
    flows.push_back(f);
  }
  const FlowTable table(flows);
  ASSERT_EQ(table.groups().size(), 1u);
  const auto& summaries = table.groups().front().flows;
  ASSERT_EQ(summaries.size(), std::size(cases));
  for (std::size_t i = 0; i < summaries.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const FlowSummary& s = summaries[i];
    const domain::NetworkFlow& f = flows[i];
    EXPECT_EQ(s.id(), f.id);
    EXPECT_EQ(s.first_seen_unix_ms, f.first_seen_unix_ms);
    EXPECT_EQ(s.last_seen_unix_ms, f.last_seen_unix_ms);
    EXPECT_EQ(s.bytes_sent, f.bytes_sent);
    EXPECT_EQ(s.port, f.destination.port);
    EXPECT_EQ(s.signing_status(), c.signing);
    EXPECT_EQ(s.platform(), c.platform);
    EXPECT_EQ(s.application_quality(), c.application_quality);
    EXPECT_EQ(s.hostname_quality(), c.hostname_quality);
    EXPECT_EQ(s.outbound, c.outbound);
    EXPECT_EQ(s.public_address, is_public_address(f.destination.ip_address));
    EXPECT_EQ(s.address_v6, f.destination.ip_address.is_v6());
    EXPECT_EQ(s.has_autonomous_system, c.asn.has_value());
    if (c.asn) {
      EXPECT_EQ(table.destination(s).autonomous_system_number, *c.asn);
    }
    EXPECT_EQ(s.capabilities, capability_mask(f.capabilities));
    // The flows above set none of these three texts, and an absent text must read as kNoText
    // rather than as some valid index.
    EXPECT_EQ(s.hostname, kNoText);
    EXPECT_EQ(s.country_code, kNoText);
    EXPECT_EQ(s.executable_path, kNoText);
    EXPECT_TRUE(s.has_application);
  }
  // Addresses order as numbers: 10.1.2.3 after 8.8.8.8, though its text sorts first.
  EXPECT_GT(table.destination(summaries[2]).address_high, table.destination(summaries[0]).address_high);
  // Flow i sets capability i, so the union needs more than the mask of a single flow.
  EXPECT_EQ(table.carried(), capability_mask(flows[0].capabilities) | capability_mask(flows[1].capabilities) |
                                 capability_mask(flows[2].capabilities) | capability_mask(flows[3].capabilities));
}

// The flags overload may gather eight flags with one multiply, so single flags alone would not
// show whether neighbouring flags disturb each other; the patterns do.
TEST(CapabilityMask, FlagsGiveTheirCapabilitysBit) {
  // Each flag alone, then every pattern of a sliding window of flags.
  for (std::size_t k = 0; k < domain::kCapabilityCount; ++k) {
    domain::CollectorCapabilities flags;
    flags.*domain::kCapabilityFlags[k] = true;
    EXPECT_EQ(capability_mask(flags), CapabilityMask{1} << k) << k;
  }
  // Windows of ten flags are wider than a block of eight: the one at shift 0 covers flags 0 to 9
  // and so crosses from the first block into the second.
  for (std::uint32_t pattern = 0; pattern < (1u << 10); ++pattern) {
    for (std::size_t shift = 0; shift + 10 <= domain::kCapabilityCount; shift += 5) {
      domain::CollectorCapabilities flags;
      std::vector<domain::Capability> set;
      for (std::size_t b = 0; b < 10; ++b) {
        if ((pattern >> b & 1) == 0) continue;
        flags.set(static_cast<domain::Capability>(shift + b), true);
        set.push_back(static_cast<domain::Capability>(shift + b));
      }
      ASSERT_EQ(capability_mask(flags), capability_mask(std::span<const domain::Capability>(set)))
          << pattern << " at " << shift;
    }
  }
}

TEST(DenseIndex, NumbersKeysInOrderOfFirstSightAcrossGrowthAndReset) {
  DenseIndex<std::uint64_t, nolt_shared::SeededHash> index;
  // Hundreds of keys, each several times, so the table doubles often; the keys
  // include zero, which an empty slot must not be taken for.
  index.reset();
  // Multiplying by an odd number modulo 2^64 never maps two values of k to one key, and k = 0
  // gives key 0. A table of 16 slots doubles whenever it would become more than half full, so 500
  // keys take it to 1024 slots. Later rounds must return the same identifiers although the slots
  // have moved.
  for (int round = 0; round < 3; ++round) {
    for (std::uint64_t k = 0; k < 500; ++k) {
      const std::uint64_t key = k * 0x9E3779B97F4A7C15ULL;
      const auto [id, is_new] = index.insert(key);
      EXPECT_EQ(id, k);
      EXPECT_EQ(is_new, round == 0) << k;
    }
  }
  EXPECT_EQ(index.size(), 500u);
  EXPECT_EQ(index.find(499 * 0x9E3779B97F4A7C15ULL), std::optional<std::uint32_t>(499));
  EXPECT_EQ(index.find(1), std::nullopt);
  // Numbering starts again after a reset: key 0 had identifier 0 before, but now 42 arrives first
  // and takes it, leaving 1 for key 0.
  index.reset();
  EXPECT_EQ(index.find(0), std::nullopt);
  EXPECT_EQ(index.size(), 0u);
  EXPECT_EQ(index.insert(42), std::pair(std::uint32_t{0}, true));
  EXPECT_EQ(index.insert(0), std::pair(std::uint32_t{1}, true));
  EXPECT_EQ(index.insert(42), std::pair(std::uint32_t{0}, false));
}

}  // namespace
}  // namespace nolt_risk
