/*
 * Pins the exact wire bytes of both reply encoders, so that a change in field numbers, presence
 * rules or list handling shows up as a hex difference. The tables build small records, encode
 * them, and compare the result with a spaced hex string. Most of their cases sit on the border
 * between absent and default; two longer AI records and one full location check that several
 * fields come out in number order.
 */
#include "core/interface/reply_codecs.h"
#include "schema/schema_test_util.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace nolt_core::wire {
namespace {

using nolt_wire::testing::hex;

AiReply with_status(AiStatus s) {
  AiReply r;
  r.status = std::move(s);
  return r;
}

AiReply with_assessment(AiAssessment a) {
  AiReply r;
  r.assessment = std::move(a);
  return r;
}

// Leaves the other members at their defaults, so confidence alone decides the bytes inside the
// assessment.
AiAssessment with_confidence(float c) {
  AiAssessment a;
  a.confidence = c;
  return a;
}

TEST(AiReplyEncoding, GoldenBytes) {
  // Zero inside an optional must survive: field 12 is written as 60 00, which makes the status two
  // bytes long.
  AiStatus wake_at_zero;
  wake_at_zero.remote_wake_at_unix_ms = 0;
  AiStatus bare_status;
  bare_status.configuration = AiConfiguration{};
  // The configuration takes 5 bytes, 32 00 for "" and 32 01 61 for "a". With its key and length
  // that is 7, and 5A 00 plus 5A 01 62 add 5, giving the outer length 0C.
  AiStatus empty_elements;
  empty_elements.configuration = AiConfiguration{};
  empty_elements.configuration->always_mask = {"", "a"};
  empty_elements.pending_remote_request_ids = {"", "b"};
  AiReply sample;
  sample.exported_sample = Bytes{};
  // As a 64-bit varint, -1 is nine FF bytes and a final 01; with the key 48 that makes 11 bytes,
  // hence the length 0B.
  AiReply negative_time;
  negative_time.prepared = AiPreparedRequest{};
  negative_time.prepared->expires_at_unix_ms = -1;
  // A negative enumeration is sign-extended to 64 bits before encoding, so it is as long as the
  // negative time.
  AiReply negative_enum;
  negative_enum.prepared = AiPreparedRequest{};
  negative_enum.prepared->provider = -1;
  AiReply optional_texts;
  optional_texts.assessment = AiAssessment{};
  optional_texts.assessment->finding_id = "";
  optional_texts.assessment->feedback = "";
  optional_texts.assessment->quality = kEvidenceQualityInferred;
  AiReply lists;
  lists.prepared_batch = {AiPreparedRequest{}, AiPreparedRequest{}};
  // The empty operation_id is a plain field and vanishes, while the empty job_id is optional and
  // leaves 2A 00.
  lists.remote_operations = {AiRemoteOperation{"r", "", kAiRemoteOperationPoll, {}, std::string(""), 0}};

  struct Case {
    const char* name;
    AiReply reply;
    const char* bytes;
  };
  const Case cases[] = {
      {"nothing at all", AiReply{}, ""},
      {"present empty sample", sample, "22 00"},
      {"status with nothing set", with_status(AiStatus{}), "0A 00"},
      {"wake-up time 0 is present", with_status(wake_at_zero), "0A 02 60 00"},
      {"configuration always written", with_status(bare_status), "0A 02 0A 00"},
      {"empty list elements keep their place", with_status(empty_elements),
       "0A 0C 0A 05 32 00 32 01 61 5A 00 5A 01 62"},
      {"confidence 0.0 omitted", with_assessment(with_confidence(0.0f)), "1A 00"},
      {"confidence -0.0 omitted", with_assessment(with_confidence(-0.0f)), "1A 00"},
      {"confidence 0.5", with_assessment(with_confidence(0.5f)), "1A 05 2D 00 00 00 3F"},
      {"confidence NaN written", with_assessment(with_confidence(std::numeric_limits<float>::quiet_NaN())),
       "1A 05 2D 00 00 C0 7F"},
      {"present empty optional texts", optional_texts, "1A 06 12 00 6A 00 70 03"},
      {"negative time takes ten bytes", negative_time, "12 0B 48 FF FF FF FF FF FF FF FF FF 01"},
      {"negative enumeration takes ten bytes", negative_enum, "12 0B 20 FF FF FF FF FF FF FF FF FF 01"},
      {"lists element by element", lists, "2A 00 2A 00 32 07 0A 01 72 18 02 2A 00"},
  };
  for (const Case& c : cases) {
    // Names the table row in a failure message, since the rows share one EXPECT_EQ.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex(encode_ai_reply(c.reply)), c.bytes);
  }
}

// The fixed field order of the larger records, every field set.
TEST(AiReplyEncoding, WritesFieldsInNumberOrder) {
  // The values are matched to members by position, so reordering the struct changes what this line
  // means.
  AiPreparedRequest p{"id", {0x01}, "https://e", kAiProviderByos, "m", "nolt-ai-2.7", "c1", 3, 5};
  AiReply reply;
  reply.prepared = p;
  EXPECT_EQ(hex(encode_ai_reply(reply)),
            "12 2C 0A 02 69 64 12 01 01 1A 09 68 74 74 70 73 3A 2F 2F 65 20 02 2A 01 6D 32 0B 6E 6F 6C 74 2D 61 "
            "69 2D 32 2E 37 3A 02 63 31 40 03 48 05");

  // The body byte FF is not valid UTF-8 on its own and must come out unchanged, as 12 01 FF.
  AiAuditRecord audit{"r", {0xFF}, "x", 1, "sent", std::string("e")};
  AiStatus status;
  status.audit_records = {audit};
  // 25 is written as 20 19. The remaining count stays 0, so field 5 is missing between it and 30
  // 01.
  status.used_cases_today = 25;
  status.default_service_ready = true;
  status.installation_id_error_code = "core.installation_identity";
  EXPECT_EQ(hex(encode_ai_reply(with_status(status))),
            "0A 36 1A 14 0A 01 72 12 01 FF 1A 01 78 20 01 2A 04 73 65 6E 74 32 01 65 20 19 30 01 52 1A 63 6F 72 "
            "65 2E 69 6E 73 74 61 6C 6C 61 74 69 6F 6E 5F 69 64 65 6E 74 69 74 79");
}

TEST(IpLocationEncoding, GoldenBytes) {
  nolt_geoip::GeoIpLocation country;
  country.country_code = "DE";
  nolt_geoip::GeoIpLocation empty_city;
  empty_city.city = "";
  nolt_geoip::GeoIpLocation zero_latitude;
  zero_latitude.latitude = 0.0;
  nolt_geoip::GeoIpLocation all;
  all.country_code = "SE";
  all.country_name = "S";
  all.region = "R";
  all.city = "C";
  all.latitude = 1.0;
  all.longitude = -2.0;
  // 300 needs two varint bytes: its low seven bits, 2C, gain the continuation bit and become AC,
  // then 02 follows.
  all.autonomous_system_number = 300;
  all.organization = "O";

  struct Case {
    const char* name;
    nolt_geoip::GeoIpLocation location;
    const char* bytes;
  };
  const Case cases[] = {
      {"only the country code", country, "0A 02 44 45"},
      {"present empty city", empty_city, "22 00"},
      {"present zero latitude", zero_latitude, "29 00 00 00 00 00 00 00 00"},
      {"every field", all,
       "0A 02 53 45 12 01 53 1A 01 52 22 01 43 29 00 00 00 00 00 00 F0 3F 31 00 00 00 00 00 00 00 C0 38 AC 02 42 "
       "01 4F"},
      {"nothing", nolt_geoip::GeoIpLocation{}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex(encode_ip_location(c.location)), c.bytes);
  }
}

}  // namespace
}  // namespace nolt_core::wire
