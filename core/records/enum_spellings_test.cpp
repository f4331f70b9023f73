/*
 * Pins the stored text of sixteen enumerations and the rules by which such text is read back. One
 * test takes every listed value through write_stored and read_stored; the next feeds Severity with
 * alternative and malformed forms and compares the full error, line and column included. The
 * others check that an error lists only the spellings of the enumeration being read, and how
 * enumerations, field names and map keys behave inside whole records.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/json/record_codec.h"
#include "core/records/domain_codecs.h"
#include "core/records/enum_spellings.h"
#include "core/records/host_codecs.h"
#include "core/records/record_test_support.h"

namespace nolt_store::records {
namespace {

namespace d = nolt_schema::domain;
namespace h = nolt_schema::host;
using testing::without_position;

// Writes every value of E and reads it back; the text is the quoted spelling.
template <typename E>
void expect_spellings(std::vector<std::string_view> expected) {
  // Comparing the sizes first makes an added spelling fail here until the list is extended, and
  // keeps the casts below within the enumerators. A failed ASSERT leaves only this helper, so the
  // calls for the other enumerations still run.
  ASSERT_EQ(json::spellings<E>().size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Relies on enumerators numbered from 0 in spelling order: for Severity, i = 1 must be medium.
    const auto value = static_cast<E>(i);
    const std::string text = json::write_stored(value);
    EXPECT_EQ(text, "\"" + std::string(expected[i]) + "\"");
    auto back = json::read_stored<E>(text);
    // ASSERT and not EXPECT, because the next line dereferences back.
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(*back, value);
  }
}

// The lists repeat the spellings by hand instead of taking them from the domain table, so a
// renamed or reordered entry fails here before it can change the meaning of stored text.
TEST(EnumSpellings, EveryValueHasItsStoredSpelling) {
  expect_spellings<d::Severity>({"low", "medium", "high", "critical"});
  expect_spellings<d::EvidenceQuality>({"exact", "correlated", "inferred", "unavailable"});
  expect_spellings<d::FlowState>({"established", "closed", "failed", "attempted"});
  expect_spellings<d::Platform>({"macos", "windows", "linux", "android"});
  expect_spellings<d::TransportProtocol>({"tcp", "udp"});
  expect_spellings<d::FlowDirection>({"outbound", "inbound"});
  expect_spellings<d::BlockSource>({"manual", "automatic"});
  expect_spellings<d::SigningStatus>({"unknown", "trusted", "unsigned", "invalid"});
  expect_spellings<d::SignatureKind>(
      {"unknown", "ad_hoc", "apple_platform", "developer_id", "app_store", "windows_authenticode"});
  expect_spellings<d::FileEventKind>(
      {"opened_for_read", "opened_for_write", "created", "wrote", "renamed", "executed", "modified"});
  expect_spellings<h::InventoryKind>({"launch_items", "applications", "processes", "listening_sockets",
                                      "process_traffic", "network_configuration", "security_posture",
                                      "system_extensions", "device_management"});
  expect_spellings<h::InventoryStatus>({"complete", "partial", "unavailable", "permission_denied"});
  expect_spellings<h::LaunchItemKind>({"user_agent", "global_agent", "daemon", "login_item"});
  expect_spellings<h::SecurityControlKind>({"system_integrity_protection", "gatekeeper", "filevault"});
  expect_spellings<h::SecurityControlState>({"enabled", "disabled", "unknown"});
  expect_spellings<h::SystemExtensionState>({"enabled", "disabled", "waiting_for_user", "other"});
}

TEST(EnumSpellings, ReadingRules) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;  // message with its position; nullptr: reads as high
  };
  // Columns count from 1. "Low" with its quotes has its closing quote at column 5, where an
  // unknown spelling is reported. A wrong number after {"high": is reported at its own column 9,
  // but a wrong map at column 8, just before its brace. A second key fails at the comma, column
  // 13, since the object form holds one spelling with null.
  const Case cases[] = {
      {"escaped letter", R"("\u0068igh")", nullptr},
      {"object form", R"({"high":null})", nullptr},
      {"object form with blanks", R"({ "high" : null })", nullptr},
      {"capital letter", R"("Low")",
       "unknown variant `Low`, expected one of `low`, `medium`, `high`, `critical` at line 1 column 5"},
      {"leading blank", R"(" low")",
       "unknown variant ` low`, expected one of `low`, `medium`, `high`, `critical` at line 1 column 6"},
      {"trailing blank", R"("low ")",
       "unknown variant `low `, expected one of `low`, `medium`, `high`, `critical` at line 1 column 6"},
      {"object value 1", R"({"high":1})", "invalid type: integer `1`, expected unit at line 1 column 9"},
      {"object value {}", R"({"high":{}})", "invalid type: map, expected unit at line 1 column 8"},
      {"object with two keys", R"({"high":null,"low":null})", "expected value at line 1 column 13"},
      {"empty object", "{}", "expected value at line 1 column 2"},
      {"number", "3", "expected value at line 1 column 1"},
      {"null", "null", "expected value at line 1 column 1"},
      {"array", R"(["high"])", "expected value at line 1 column 1"},
      {"end of text", "", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = json::read_stored<d::Severity>(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(*r, d::Severity::high);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

TEST(EnumSpellings, EachEnumerationMatchesOnlyItsOwnSpellings) {
  auto direction = json::read_stored<d::FlowDirection>(R"("tcp")");
  ASSERT_FALSE(direction.ok());
  // message() is the error without the position that text() adds. For two spellings the list reads
  // "a or b", for three or more "one of".
  EXPECT_EQ(direction.error().message(), "unknown variant `tcp`, expected `outbound` or `inbound`");
  auto state = json::read_stored<h::SecurityControlState>(R"("other")");
  ASSERT_FALSE(state.ok());
  EXPECT_EQ(state.error().message(), "unknown variant `other`, expected one of `enabled`, `disabled`, `unknown`");
}

TEST(EnumSpellings, NullMeansAbsentOnlyWhereTheValueIsOptional) {
  auto setting = deserialize<d::RuleSetting>(R"({"enabled":true,"severity_override":null})");
  ASSERT_TRUE(setting.ok());
  EXPECT_FALSE(setting->severity_override.has_value());
  // severity_override above is optional, so null means absent. quality is required, so null is an
  // error, just like the number 0 below.
  auto finding = deserialize<d::FindingEvidence>(R"({"key":"k","value":"v","quality":null,"source":"s"})");
  ASSERT_FALSE(finding.ok());
  EXPECT_EQ(without_position(finding.error().message), "expected value");
  auto zero = deserialize<d::FindingEvidence>(R"({"key":"k","value":"v","quality":0,"source":"s"})");
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(without_position(zero.error().message), "expected value");
}

TEST(EnumSpellings, DuplicateKeyIsReportedAtItsClosingQuote) {
  // The second key runs from column 15 to 22, so the error comes before its value is read.
  auto r = deserialize<d::TrustSubject>(R"({"signer":"a","signer":"b"})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "duplicate field `signer` at line 1 column 22");
}

TEST(EnumSpellings, UnknownMapKindIsReportedAtItsClosingQuote) {
  // The key "process" takes columns 17 to 25. It is checked as an InventoryKind first, so the
  // empty object after it is not reached.
  auto r = deserialize<h::HostState>(R"({"inventories":{"process":{}}})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message,
            "unknown variant `process`, expected one of `launch_items`, `applications`, "
            "`processes`, `listening_sockets`, `process_traffic`, `network_configuration`, "
            "`security_posture`, `system_extensions`, `device_management` at line 1 column 25");
}

}  // namespace
}  // namespace nolt_store::records
