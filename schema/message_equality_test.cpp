// Equality and hashing of messages: what makes two messages the same value.
#include <cmath>
#include <limits>
#include <unordered_set>

#include <gtest/gtest.h>

#include "nolt/macos/v1/macos.pb.h"
#include "nolt/v1/findings.pb.h"
#include "nolt/v1/local_api.pb.h"
#include "nolt/v1/observation.pb.h"
#include "schema/message_equality.h"
#include "schema/schema_test_util.h"
#include "schema/wire_codec.h"
#include "schema/wire_limits.h"

namespace nolt_wire {
namespace {

using google::protobuf::Message;
using testing::make;
using testing::MessageFactory;
using testing::unhex;
namespace v1 = nolt::v1;
namespace mac = nolt::macos::v1;

// A failed decode is recorded with EXPECT, since ASSERT can't be used in a function that returns a
// value. The empty subject returned then lets the test go on without reading a result that holds
// no message.
v1::TrustSubject subject_from(const std::string& bytes) {
  auto r = decode_bounded<v1::TrustSubject>(bytes, kMaxMessageBytes);
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : v1::TrustSubject{};
}

// One row of the table. It holds factories rather than messages, so rows of different message
// types fit in one array. `equal` also decides whether the hashes are compared.
struct PairCase {
  const char* name;
  MessageFactory a;
  MessageFactory b;
  bool equal;
};

TEST(MessageEquality, ComparesByTheValueRules) {
  // Captured by value in the rows below, because the factories run later, inside the loop.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const PairCase cases[] = {
      {"defaults", make<v1::SnapshotResponse>(), make<v1::SnapshotResponse>(), true},
      {"-0.0 equals 0.0", make<v1::SecurityFinding>([](auto& m) { m.set_confidence(-0.0f); }),
       make<v1::SecurityFinding>([](auto& m) { m.set_confidence(0.0f); }), true},
      {"optional -0.0 equals optional 0.0", make<v1::IpLocation>([](auto& m) { m.set_latitude(-0.0); }),
       make<v1::IpLocation>([](auto& m) { m.set_latitude(0.0); }), true},
      {"NaN never equals NaN", make<v1::SecurityFinding>([nan](auto& m) { m.set_confidence(nan); }),
       make<v1::SecurityFinding>([nan](auto& m) { m.set_confidence(nan); }), false},
      {"absent and present-empty optional differ", make<v1::SecurityFinding>(),
       make<v1::SecurityFinding>([](auto& m) { m.set_application_id(""); }), false},
      {"absent and present-empty message differ", make<v1::BlockedProgram>(),
       make<v1::BlockedProgram>([](auto& m) { m.mutable_scope(); }), false},
      {"present optional 0 differs from absent", make<v1::RuleStatus>(),
       make<v1::RuleStatus>([](auto& m) { m.set_severity_override(v1::SEVERITY_UNSPECIFIED); }), false},
      {"unrecognised enum by number",
       make<v1::SecurityFinding>([](auto& m) { m.set_severity(static_cast<v1::Severity>(9)); }),
       make<v1::SecurityFinding>([](auto& m) { m.set_severity(static_cast<v1::Severity>(9)); }), true},
      {"different unrecognised numbers",
       make<v1::SecurityFinding>([](auto& m) { m.set_severity(static_cast<v1::Severity>(9)); }),
       make<v1::SecurityFinding>([](auto& m) { m.set_severity(static_cast<v1::Severity>(10)); }), false},
      {"list order matters", make<v1::SecurityFinding>([](auto& m) {
         // Both lists hold the same two elements, so the size check passes and the first element,
         // "a" against "b", decides.
         m.add_related_flow_ids("a");
         m.add_related_flow_ids("b");
       }),
       make<v1::SecurityFinding>([](auto& m) {
         m.add_related_flow_ids("b");
         m.add_related_flow_ids("a");
       }),
       false},
      {"nested difference",
       make<v1::SnapshotResponse>([](auto& m) { m.add_flows()->mutable_destination()->set_port(443); }),
       make<v1::SnapshotResponse>([](auto& m) { m.add_flows()->mutable_destination()->set_port(80); }), false},
      {"oneofs both empty", make<v1::BinaryTrustUpdate>(), make<v1::BinaryTrustUpdate>(), true},
      {"oneof members differ though both hold zero values",
       make<v1::BinaryTrustUpdate>([](auto& m) { m.set_revoke(false); }),
       make<v1::BinaryTrustUpdate>([](auto& m) { m.set_observed_sha256(""); }), false},
      {"oneof set and empty differ", make<mac::EnforcementControl>([](auto& m) { m.set_clear_history(false); }),
       make<mac::EnforcementControl>(), false},
      {"same oneof member, different value", make<mac::EnforcementControl>([](auto& m) { m.set_allow_request("a"); }),
       make<mac::EnforcementControl>([](auto& m) { m.set_allow_request("b"); }), false},
      {"different types, both empty", make<v1::TrustSubject>(), make<v1::FindingEvidence>(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto a = c.a();
    const auto b = c.b();
    EXPECT_EQ(messages_equal(*a, *b), c.equal);
    // Equality must not depend on argument order; a presence test made on one side only would pass
    // one of these calls and fail the other.
    EXPECT_EQ(messages_equal(*b, *a), c.equal);
    // Unequal rows say nothing about hashes: collisions are allowed, and the two NaN messages even
    // hash alike because their bits are the same.
    if (c.equal) {
      EXPECT_EQ(message_hash(*a), message_hash(*b));
    }
  }
}

// Each pair is a tag and a one-byte varint: 0x18 is field 3 and 0x20 is field 4. The test needs
// both numbers to stay undeclared in TrustSubject. Once declared, they would be parsed as known
// fields and their arrival order would no longer count.
TEST(MessageEquality, UnknownFieldsCountInArrivalOrder) {
  const auto same_a = subject_from(unhex("18 05 20 06"));
  const auto same_b = subject_from(unhex("18 05 20 06"));
  const auto swapped = subject_from(unhex("20 06 18 05"));
  const auto none = v1::TrustSubject{};
  EXPECT_TRUE(messages_equal(same_a, same_b));
  EXPECT_EQ(message_hash(same_a), message_hash(same_b));
  EXPECT_FALSE(messages_equal(same_a, swapped));
  EXPECT_NE(message_hash(same_a), message_hash(swapped));
  // No known field differs here, so the result comes from unknown_equal alone, with one side
  // empty.
  EXPECT_FALSE(messages_equal(same_a, none));
}

// Passing the same object twice guards against an address shortcut in messages_equal: returning
// true for `&a == &b` would be faster but would break the NaN rule.
TEST(MessageEquality, NaNIsUnequalEvenToItself) {
  v1::IpLocation location;
  location.set_longitude(std::numeric_limits<double>::quiet_NaN());
  EXPECT_FALSE(messages_equal(location, location));
}

TEST(MessageHash, FollowsTheEncodingAndSeparatesPresence) {
  // Messages built differently that encode alike hash alike.
  v1::FileFlowCorrelation packed;
  // This list field is packed when written, yet the bytes below carry its element as a plain
  // varint. The parser accepts both forms, and both give a list of one, so the hash sees the same
  // number, count and value.
  packed.add_file_event_kinds(v1::FILE_EVENT_KIND_CREATED);
  const auto unpacked = decode_bounded<v1::FileFlowCorrelation>(unhex("18 03"), kMaxMessageBytes);
  // Must stop the test on failure, because the next line dereferences the result.
  ASSERT_TRUE(unpacked.ok());
  EXPECT_EQ(message_hash(packed), message_hash(*unpacked));

  // Values the encoding tells apart are told apart by the hash.
  std::unordered_set<std::size_t> seen;
  // The rows differ in one respect at a time: empty values that are present rather than absent, an
  // empty submessage against a filled one, and the same "a" under two field numbers. Dropping the
  // field number from message_hash would make the last pair collide.
  const MessageFactory distinct[] = {
      make<v1::SecurityFinding>(),
      make<v1::SecurityFinding>([](auto& m) { m.set_application_id(""); }),
      make<v1::SecurityFinding>([](auto& m) { m.set_blockable_executable_path(""); }),
      make<v1::SecurityFinding>([](auto& m) { m.mutable_trust_subject(); }),
      make<v1::SecurityFinding>([](auto& m) { m.mutable_trust_subject()->set_signer("a"); }),
      make<v1::SecurityFinding>([](auto& m) { m.set_id("a"); }),
      make<v1::SecurityFinding>([](auto& m) { m.set_rule_id("a"); }),
      make<v1::SecurityFinding>([](auto& m) { m.set_confidence(0.5f); }),
  };
  for (const auto& build : distinct) seen.insert(message_hash(*build()));
  // A single collision leaves the set smaller than the eight rows. Unequal messages may collide in
  // principle, so this checks these chosen values and is no general promise.
  EXPECT_EQ(seen.size(), std::size(distinct));
}

}  // namespace
}  // namespace nolt_wire
