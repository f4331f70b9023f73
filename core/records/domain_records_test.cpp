/*
 * Pins the JSON form of stored domain records: the exact text a value is written as, the texts
 * that read back, and the message for a text that is refused. Golden tests build a value in code
 * and compare it with a literal. Reading tests derive variants of one good text with put, drop and
 * array_form and run them as ReadCase rows through expect_reads, where nullptr in the message
 * column means the text reads and a further column gives the text written back. Rows needing
 * another check are picked out by name in the loop. The last tests cover whole-text rules,
 * escapes, floats and nesting.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "core/json/json_reader.h"
#include "core/json/record_codec.h"
#include "core/records/domain_codecs.h"
#include "core/records/record_samples.h"
#include "core/records/record_test_support.h"
#include "core/records/records.h"

namespace nolt_store::records {
namespace {

namespace d = nolt_schema::domain;
using testing::array_form;
using testing::drop;
using testing::expect_golden;
using testing::expect_reads;
using testing::put;
using testing::ReadCase;

// ---------------------------------------------------------------- trust

std::string trust_state_text() {
  // Raw literals are spliced around two sample texts, one for the trust subject and one for the
  // digest, so the braces and commas here have to fit those samples. The keys must stay in the
  // order the writer uses, because the golden test compares text and not parsed values.
  return std::string(R"({"behaviors":[{"rule_id":"FILE-NET-001","subject":)") + samples::kTrustSubjectText +
         R"(,"trusted_at_unix_ms":1767225600000}],"binaries":[{"subject":{"executable_path":)"
         R"("/usr/local/bin/tool","signer":"unsigned"},"sha256":)" +
         samples::kCountingDigestText + R"(,"trusted_at_unix_ms":-1}]})";
}

// Builds in code the value that trust_state_text() spells out as JSON. A changed field here needs
// the same change there, or the golden test fails.
d::TrustState trust_state() {
  d::TrustState t;
  d::TrustedBehavior b;
  b.rule_id = "FILE-NET-001";
  b.subject = samples::trust_subject();
  b.trusted_at_unix_ms = 1767225600000;
  t.behaviors.push_back(b);
  d::TrustedBinary bin;
  bin.subject.executable_path = "/usr/local/bin/tool";
  bin.subject.signer = "unsigned";
  bin.sha256 = samples::counting_digest();
  // A negative time shows that the field is signed and that -1 is written as an ordinary number,
  // not turned into null.
  bin.trusted_at_unix_ms = -1;
  t.binaries.push_back(bin);
  return t;
}

TEST(TrustRecords, GoldenTextRoundTrips) {
  expect_golden(trust_state(), trust_state_text());
  // Empty lists keep their keys and are written as [], not left out or written as null.
  expect_golden(d::TrustState{}, R"({"behaviors":[],"binaries":[]})");
}

TEST(TrustRecords, RestoredBehaviourIsFoundAgain) {
  auto back = deserialize<d::TrustState>(trust_state_text());
  ASSERT_TRUE(back.ok());
  // The stored subject came out of the text while this one is built in code, so a match shows that
  // the lookup works on the restored contents.
  EXPECT_TRUE(back->contains("FILE-NET-001", samples::trust_subject()));
}

TEST(TrustRecords, ReadingRules) {
  // One complete, valid binary entry that the cases below wrap in a "binaries" list. put() swaps
  // the value of a single key, so each digest case differs from a good record in just that field.
  const std::string binary = std::string(R"({"subject":{"executable_path":"/x","signer":"unsigned"},"sha256":)") +
                             samples::kCountingDigestText + R"(,"trusted_at_unix_ms":5})";
  // The numbers 0 to 30 make 31 elements, one short of a digest; the next text runs to 32 and so
  // has one too many.
  const std::string digest31 =
      "[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,"
      "23,24,25,26,27,28,29,30]";
  const std::string digest33 =
      "[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,"
      "23,24,25,26,27,28,29,30,31,32]";
  // An empty object and an empty array both read as a state with two empty lists, but an explicit
  // null is refused: a default stands in for a missing value, not for null. A digest of 31 is
  // reported by its length, while one of 33 fails as trailing characters because reading stops
  // after the 32nd element. In the 256 case, substr(2) cuts "[0" off, giving [256,1,2,...,30]; the
  // range error on the first element comes before the length can matter. An unknown key inside a
  // subject is skipped and does not reappear when written.
  const ReadCase cases[] = {
      {"empty object", "{}", nullptr, R"({"behaviors":[],"binaries":[]})"},
      {"empty array", "[]", nullptr, R"({"behaviors":[],"binaries":[]})"},
      {"only binaries", "{\"binaries\":[" + binary + "]}", nullptr},
      {"behaviors null", R"({"behaviors":null})", "invalid type: null, expected a sequence"},
      {"repeated key", R"({"binaries":[],"binaries":[]})", "duplicate field `binaries`"},
      {"digest of 31", "{\"binaries\":[" + put(binary, "sha256", digest31) + "]}",
       "invalid length 31, expected an array of length 32"},
      {"digest of 33", "{\"binaries\":[" + put(binary, "sha256", digest33) + "]}", "trailing characters"},
      {"digest as hex text", "{\"binaries\":[" + put(binary, "sha256", R"("00ff")") + "]}",
       "invalid type: string \"00ff\", expected an array of length 32"},
      {"digest element 256", "{\"binaries\":[" + put(binary, "sha256", "[256" + digest31.substr(2)) + "]}",
       "invalid value: integer `256`, expected u8"},
      {"binary as short array",
       R"({"binaries":[[{"executable_path":"/x","signer":"s"},)" + std::string(samples::kCountingDigestText) + "]]}",
       "invalid length 2, expected struct TrustedBinary with 3 elements"},
      {"subject with extra key",
       R"({"behaviors":[{"rule_id":"R","subject":{"executable_path":"/x","signer":"s","x":[{}]},)"
       R"("trusted_at_unix_ms":1}]})",
       nullptr,
       R"({"behaviors":[{"rule_id":"R","subject":{"executable_path":"/x","signer":"s"},)"
       R"("trusted_at_unix_ms":1}],"binaries":[]})"},
      {"subject without signer",
       R"({"behaviors":[{"rule_id":"R","subject":{"executable_path":"/x"},"trusted_at_unix_ms":1}]})",
       "missing field `signer`"},
  };
  expect_reads<d::TrustState>(cases);
}

// ---------------------------------------------------------------- rule settings

TEST(RuleSettingRecords, GoldenTextRoundTrips) {
  d::RuleSettings settings;
  // Only enabled is set here, so the golden text also pins the defaults of the other two members:
  // a null override and auto_block false.
  d::RuleSetting off;
  off.enabled = false;
  d::RuleSetting loud;
  loud.enabled = true;
  loud.severity_override = d::Severity::critical;
  loud.auto_block = true;
  // The rules are inserted in reverse order on purpose of the check: the text lists FILE-NET-001
  // first, since rules are written sorted by key and not in order of insertion.
  settings.rules["PERSIST-LAUNCHD-001"] = loud;
  settings.rules["FILE-NET-001"] = off;
  expect_golden(settings, R"({"rules":{"FILE-NET-001":{"enabled":false,"severity_override":null,)"
                          R"("auto_block":false},"PERSIST-LAUNCHD-001":{"enabled":true,)"
                          R"("severity_override":"critical","auto_block":true}}})");
  expect_golden(d::RuleSettings{}, R"({"rules":{}})");
}

TEST(RuleSettingRecords, ReadingRules) {
  // A repeated key means different things at different depths. Rule ids are map keys, so the
  // second "b" replaces the first and leaves enabled true; a record's own field given twice is an
  // error, as the trust cases show for "binaries".
  const ReadCase settings[] = {
      {"empty object", "{}", nullptr, R"({"rules":{}})"},
      {"empty array", "[]", nullptr, R"({"rules":{}})"},
      {"later entry wins, keys sorted",
       R"({"rules":{"b":{"enabled":false},"a":{"enabled":false},"b":{"enabled":true,"auto_block":true}}})", nullptr,
       R"({"rules":{"a":{"enabled":false,"severity_override":null,"auto_block":false},)"
       R"("b":{"enabled":true,"severity_override":null,"auto_block":true}}})"},
      {"rules null", R"({"rules":null})", "invalid type: null, expected a map"},
  };
  expect_reads<d::RuleSettings>(settings);

  // What a setting reads as when nothing but enabled is given as true. The object and array cases
  // below share it as their expected text.
  const char* kDefault = R"({"enabled":true,"severity_override":null,"auto_block":false})";
  // Only enabled is required. In array form the values are matched by position and missing ones at
  // the end take their defaults, so [true] equals the default text and [false,"high"] leaves
  // auto_block false. An empty array lacks even the first value and is refused with length 0, and
  // a fourth value has no field to go to.
  const ReadCase setting[] = {
      {"no override", R"({"enabled":true,"auto_block":false})", nullptr, kDefault},
      {"null override", R"({"enabled":true,"severity_override":null})", nullptr, kDefault},
      {"override not a severity", R"({"enabled":true,"severity_override":"urgent"})",
       "unknown variant `urgent`, expected one of `low`, `medium`, `high`, `critical`"},
      {"no enabled", R"({"severity_override":"low","auto_block":true})", "missing field `enabled`"},
      {"array of enabled only", "[true]", nullptr, kDefault},
      {"array of two", R"([false,"high"])", nullptr,
       R"({"enabled":false,"severity_override":"high","auto_block":false})"},
      {"empty array", "[]", "invalid length 0, expected struct RuleSetting with 3 elements"},
      {"array too long", R"([true,null,false,1])", "trailing characters"},
  };
  expect_reads<d::RuleSetting>(setting);
}

// ---------------------------------------------------------------- findings

// A finding with every optional part absent and confidence 1.
const std::string kBareFinding =
    R"({"id":"a","rule_id":"R","severity":"low","title_key":"t","summary_key":"s",)"
    R"("remediation_key":"r","application_id":null,"related_flow_ids":[],"related_flow_count":0,)"
    R"("evidence":[],"confidence":1.0,"detected_at_unix_ms":0,)"
    R"("blockable_executable_path":null,"trust_subject":null})";

TEST(FindingRecords, GoldenTextRoundTrips) {
  expect_golden(samples::security_finding(), samples::security_finding_text());
  // The bare finding must come back unchanged, so absent parts are written as null or as empty
  // lists and none of the 14 keys is dropped.
  expect_reads<d::SecurityFinding>({"bare finding", kBareFinding, nullptr, kBareFinding.c_str()});
}

TEST(FindingRecords, WritingTwiceGivesIdenticalText) {
  // The two values are built separately, so equal text shows that the output depends on the
  // contents alone and not on a particular object.
  EXPECT_EQ(*serialize(samples::security_finding()), *serialize(samples::security_finding()));
}

TEST(FindingRecords, ReadingRules) {
  // The full sample has a trust subject, which the bare finding lacks. It is needed to show that
  // dropping the key gives an empty optional and not a leftover value.
  const std::string full = samples::security_finding_text();
  // Array cases follow the field order of the bare finding. Twelve values end after
  // detected_at_unix_ms and the last two fields default, while eleven lack that time and fail.
  // With eight values the next field, related_flow_count, has a default and is passed over, so the
  // error names length 9, the position of evidence. When two required keys are missing, the first
  // in field order is reported. Key names are case-sensitive, so "Severity" does not supply
  // severity. Three checks after the loop use rows 11, 15 and 16 by index; add new rows at the end
  // or adjust those numbers.
  const ReadCase cases[] = {
      {"later keys missing", drop(kBareFinding, {"related_flow_count", "blockable_executable_path", "trust_subject"}),
       nullptr, kBareFinding.c_str()},
      {"count null", put(kBareFinding, "related_flow_count", "null"), "invalid type: null, expected u64"},
      {"no application", drop(kBareFinding, {"application_id"}), nullptr, kBareFinding.c_str()},
      {"no evidence nor confidence", drop(kBareFinding, {"evidence", "confidence"}), "missing field `evidence`"},
      {"severity Severity", drop(put(kBareFinding, "Severity", R"("low")"), {"severity"}), "missing field `severity`"},
      {"array of 14", array_form(kBareFinding), nullptr, kBareFinding.c_str()},
      {"array of 13", array_form(kBareFinding, 13), nullptr, kBareFinding.c_str()},
      {"array of 12", array_form(kBareFinding, 12), nullptr, kBareFinding.c_str()},
      {"array of 11", array_form(kBareFinding, 11),
       "invalid length 11, expected struct SecurityFinding with 14 elements"},
      {"array ending after flow ids", array_form(kBareFinding, 8),
       "invalid length 9, expected struct SecurityFinding with 14 elements"},
      {"array without application", R"(["a","R","low","t","s","r",[],0,[],1.0,0])",
       "invalid type: sequence, expected a string"},
      {"evidence with extra key",
       put(kBareFinding, "evidence", R"([{"key":"k","value":"v","quality":"exact","source":"flow","x":1}])"), nullptr},
      {"evidence without source", put(kBareFinding, "evidence", R"([{"key":"k","value":"v","quality":"exact"}])"),
       "missing field `source`"},
      {"evidence as short array", put(kBareFinding, "evidence", R"([["k","v","exact"]])"),
       "invalid length 3, expected struct FindingEvidence with 4 elements"},
      {"bad flow id", put(kBareFinding, "related_flow_ids", R"(["not-a-uuid"])"), nullptr},
      {"id with bar and letters", put(kBareFinding, "id", R"("R|Zürich-東京")"), nullptr},
      {"trust subject missing", drop(full, {"trust_subject"}), nullptr},
      {"unknown quality", put(kBareFinding, "evidence", R"([{"key":"k","value":"v","quality":"good","source":"f"}])"),
       "unknown variant `good`, expected one of `exact`, `correlated`, `inferred`, `unavailable`"},
  };
  for (const auto& c : cases) {
    // This row is taken out by name because the nullptr in its message column would mean that the
    // text reads. Renaming the row in the table without renaming it here would send it to
    // expect_reads.
    if (std::string(c.name) == "bad flow id") {
      auto r = deserialize<d::SecurityFinding>(c.text);
      ASSERT_FALSE(r.ok());
      // rfind with start position 0 can match only at the beginning, so this tests for a prefix.
      // The rest of the UUID message is left open and shown if the test fails.
      EXPECT_EQ(r.error().message.rfind("UUID parsing failed: ", 0), 0u) << r.error().message;
      continue;
    }
    expect_reads<d::SecurityFinding>(c);
  }
  // Row 11 is the evidence entry with the extra key "x". Reading it succeeds, and the search below
  // shows that the unknown key is not carried along into the written text.
  auto evidence = deserialize<d::SecurityFinding>(cases[11].text);
  ASSERT_TRUE(evidence.ok());
  EXPECT_EQ(serialize(*evidence)->find("\"x\""), std::string::npos);
  // Row 15 has an id with a vertical bar and letters outside ASCII. Ids are plain text to the
  // codec and must come back byte for byte.
  auto named = deserialize<d::SecurityFinding>(cases[15].text);
  ASSERT_TRUE(named.ok());
  EXPECT_EQ(named->id, "R|Zürich-東京");
  // Row 16 is the full sample with its trust_subject key removed; a missing key reads as an empty
  // optional.
  auto no_subject = deserialize<d::SecurityFinding>(cases[16].text);
  ASSERT_TRUE(no_subject.ok());
  EXPECT_FALSE(no_subject->trust_subject.has_value());
}

// ---------------------------------------------------------------- file records

const std::string kFileActivity =
    R"({"id":"0a1b2c3d-4e5f-4061-8273-a4b5c6d7e8f9","timestamp_unix_ms":1767225600000,)"
    R"("process_instance_id":"77-1767225000000","process_id":77,"event_kind":"renamed",)"
    R"("path":"/Users/a/\"q\"\\b/é.txt","destination_path":"/Users/a/new.txt","file_size":0,)"
    R"("process_quality":"exact","executable_path":"/usr/bin/mv",)"
    R"("signing_identifier":"com.apple.mv","team_identifier":null,"is_platform_binary":true,)"
    R"("path_was_truncated":false})";

TEST(FileActivityRecords, GoldenTextRoundTrips) {
  d::FileActivityRecord a;
  a.id = samples::uuid("0a1b2c3d-4e5f-4061-8273-a4b5c6d7e8f9");
  a.timestamp_unix_ms = 1767225600000;
  a.process_instance_id = "77-1767225000000";
  a.process_id = 77;
  a.event_kind = d::FileEventKind::renamed;
  // The path in memory holds two quotation marks and one backslash. The golden text has each of
  // them escaped, while the accented letter stays as it is.
  a.path = "/Users/a/\"q\"\\b/é.txt";
  a.destination_path = "/Users/a/new.txt";
  // Zero is a real size and is written as 0. An unset size would be written as null, which the
  // reading cases below tell apart.
  a.file_size = 0;
  a.process_quality = d::EvidenceQuality::exact;
  a.executable_path = "/usr/bin/mv";
  a.signing_identifier = "com.apple.mv";
  a.is_platform_binary = true;
  // Two members were not set above: team_identifier is therefore written as null and
  // path_was_truncated as false.
  expect_golden(a, kFileActivity);
}

TEST(FileActivityRecords, ReadingRules) {
  // Each put() replaces one value, so the five optional fields become null while the key order
  // stays that of the original text. The result serves both as input and as the expected text for
  // the record with those keys missing.
  const std::string five_nulls =
      put(put(put(put(put(kFileActivity, "process_id", "null"), "destination_path", "null"), "file_size", "null"),
              "signing_identifier", "null"),
          "team_identifier", "null");
  // For an optional field in object form, a missing key and a null give the same record, and
  // writing it puts the null back. The process id is a 32-bit unsigned number, so 4294967296 is
  // one past its largest value. An id in braces and capitals is accepted but written in lower case
  // without braces. The array of 13 lacks path_was_truncated, which has no default and so must be
  // present.
  const ReadCase cases[] = {
      {"five nulls", five_nulls, nullptr, five_nulls.c_str()},
      {"five keys missing",
       drop(kFileActivity, {"process_id", "destination_path", "file_size", "signing_identifier", "team_identifier"}),
       nullptr, five_nulls.c_str()},
      {"pid too large", put(kFileActivity, "process_id", "4294967296"),
       "invalid value: integer `4294967296`, expected u32"},
      {"pid negative", put(kFileActivity, "process_id", "-1"), "invalid value: integer `-1`, expected u32"},
      {"upper-case id", put(kFileActivity, "id", R"("{0A1B2C3D-4E5F-4061-8273-A4B5C6D7E8F9}")"), nullptr,
       kFileActivity.c_str()},
      {"array of 14", array_form(kFileActivity), nullptr, kFileActivity.c_str()},
      {"array of 13", array_form(kFileActivity, 13),
       "invalid length 13, expected struct FileActivityRecord with 14 elements"},
      {"unknown kind", put(kFileActivity, "event_kind", R"("deleted")"),
       "unknown variant `deleted`, expected one of `opened_for_read`, `opened_for_write`, "
       "`created`, `wrote`, `renamed`, `executed`, `modified`"},
  };
  expect_reads<d::FileActivityRecord>(cases);
}

const std::string kCorrelation = R"({"flow_id":"6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b",)"
                                 R"("file_event_ids":["0a1b2c3d-4e5f-4061-8273-a4b5c6d7e8f9"],)"
                                 R"("file_event_kinds":["opened_for_read"],"paths":["/Users/a/.ssh/id_ed25519"],)"
                                 R"("process_instance_id":"77-1767225000000","quality":"correlated","confidence":0.85,)"
                                 R"("explanation_key":"correlation.file_activity_near_network_flow",)"
                                 R"("earliest_read_unix_ms":1767225600000})";

TEST(CorrelationRecords, GoldenTextRoundTrips) {
  d::FileFlowCorrelation c;
  c.flow_id = samples::uuid("6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b");
  c.file_event_ids = {samples::uuid("0a1b2c3d-4e5f-4061-8273-a4b5c6d7e8f9")};
  c.file_event_kinds = {d::FileEventKind::opened_for_read};
  c.paths = {"/Users/a/.ssh/id_ed25519"};
  c.process_instance_id = "77-1767225000000";
  c.quality = d::EvidenceQuality::correlated;
  // The value is a 32-bit float, and 0.85f is really about 0.85000002. The text still says 0.85,
  // because the writer emits the shortest digits that identify the float.
  c.confidence = 0.85f;
  c.explanation_key = "correlation.file_activity_near_network_flow";
  c.earliest_read_unix_ms = 1767225600000;
  expect_golden(c, kCorrelation);

  // Lists and optionals left unset are written differently: the three lists as [], the process
  // instance and the earliest read time as null.
  d::FileFlowCorrelation empty;
  empty.flow_id = c.flow_id;
  empty.quality = d::EvidenceQuality::inferred;
  empty.confidence = 0.55f;
  empty.explanation_key = c.explanation_key;
  expect_golden(empty, R"({"flow_id":"6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b","file_event_ids":[],)"
                       R"("file_event_kinds":[],"paths":[],"process_instance_id":null,)"
                       R"("quality":"inferred","confidence":0.55,)"
                       R"("explanation_key":"correlation.file_activity_near_network_flow",)"
                       R"("earliest_read_unix_ms":null})");
}

TEST(CorrelationRecords, ReadingRules) {
  // The text expected once the two keys are missing: no kinds becomes an empty list, no earliest
  // read becomes null.
  const std::string older = put(put(kCorrelation, "file_event_kinds", "[]"), "earliest_read_unix_ms", "null");
  // Records written without file_event_kinds and earliest_read_unix_ms must stay readable, so both
  // have defaults in array form too. An array of 8 therefore reads, and an array of 7 fails for
  // want of explanation_key. With two values, the kinds at position 2 are defaulted and the error
  // names length 3, the position of paths. A missing list of kinds is accepted, but an explicit
  // null is not.
  const ReadCase cases[] = {
      {"written before kinds and earliest read", drop(kCorrelation, {"file_event_kinds", "earliest_read_unix_ms"}),
       nullptr, older.c_str()},
      {"kinds null", put(kCorrelation, "file_event_kinds", "null"), "invalid type: null, expected a sequence"},
      {"array of 9", array_form(kCorrelation), nullptr, kCorrelation.c_str()},
      {"array of 8", array_form(kCorrelation, 8), nullptr, put(kCorrelation, "earliest_read_unix_ms", "null").c_str()},
      {"array of 7", array_form(kCorrelation, 7),
       "invalid length 7, expected struct FileFlowCorrelation with 9 elements"},
      {"array of 2", array_form(kCorrelation, 2),
       "invalid length 3, expected struct FileFlowCorrelation with 9 elements"},
      {"unknown kind in list", put(kCorrelation, "file_event_kinds", R"(["read"])"),
       "unknown variant `read`, expected one of `opened_for_read`, `opened_for_write`, "
       "`created`, `wrote`, `renamed`, `executed`, `modified`"},
  };
  for (const auto& c : cases) {
    // c_str() of a temporary above would dangle; compare against a fresh copy instead.
    if (std::string(c.name) == "array of 8") {
      auto r = deserialize<d::FileFlowCorrelation>(c.text);
      ASSERT_TRUE(r.ok()) << r.error().message;
      // Writing the record back shows the ninth field as null, the default it got when the array
      // ended after eight values.
      EXPECT_EQ(*serialize(*r), put(kCorrelation, "earliest_read_unix_ms", "null"));
      continue;
    }
    expect_reads<d::FileFlowCorrelation>(c);
  }
}

// ---------------------------------------------------------------- flows

TEST(FlowRecords, GoldenTextRoundTrips) {
  expect_golden(samples::network_flow(), samples::network_flow_text());

  d::NetworkFlow bare = samples::network_flow();
  bare.application.reset();
  bare.bytes_sent_changed_unix_ms.reset();
  bare.bytes_sent_increased_after_unix_ms.reset();
  const std::string text = *serialize(bare);
  // The two searches fix where the nulls stand: the closing brace in the second one shows that the
  // two byte-change times are the last keys of the record.
  EXPECT_NE(text.find(R"("application":null,)"), std::string::npos);
  EXPECT_NE(text.find(R"("bytes_sent_changed_unix_ms":null,"bytes_sent_increased_after_unix_ms":null})"),
            std::string::npos);
  // The text came from the writer itself, so comparing it here could not expose a wrongly written
  // null; the two searches above do that.
  expect_golden(bare, text);
}

TEST(FlowRecords, ReadingRules) {
  const std::string full = samples::network_flow_text();
  // The full flow with the three later keys at the values they get when missing: false, null and
  // null.
  const std::string bare =
      put(put(put(full, "establishment_unconfirmed", "false"), "bytes_sent_changed_unix_ms", "null"),
          "bytes_sent_increased_after_unix_ms", "null");
  // Starts from true, so that the first case shows the dropped flag coming back as false and not
  // as the value the text once held.
  const std::string bare_true = put(bare, "establishment_unconfirmed", "true");
  // bytes_sent is a 64-bit unsigned number. 18446744073709551616 is one past its limit and no
  // longer fits an integer, so the parser hands it on as a floating point number and the message
  // speaks of a wrong type, not of a value out of range. An array of 16 reads because the last two
  // fields have defaults, and one of 15 fails. With ten values the defaulted eleventh is passed
  // over and the error names length 11. Unknown keys are skipped at whatever depth their value
  // has, as the last case shows.
  const ReadCase cases[] = {
      {"written before the three later keys",
       drop(bare_true,
            {"establishment_unconfirmed", "bytes_sent_changed_unix_ms", "bytes_sent_increased_after_unix_ms"}),
       nullptr, bare.c_str()},
      {"establishment null", put(full, "establishment_unconfirmed", "null"), "invalid type: null, expected a boolean"},
      {"no application", drop(full, {"application"}), nullptr, put(full, "application", "null").c_str()},
      {"no platform", drop(full, {"platform"}), "missing field `platform`"},
      {"no id nor platform", drop(full, {"id", "platform"}), "missing field `id`"},
      {"first seen -1", put(full, "first_seen_unix_ms", "-1"), nullptr},
      {"bytes sent too large", put(full, "bytes_sent", "18446744073709551616"),
       "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {"array of 18", array_form(full), nullptr, full.c_str()},
      {"array of 17", array_form(full, 17), nullptr, put(full, "bytes_sent_increased_after_unix_ms", "null").c_str()},
      {"array of 16", array_form(full, 16), nullptr},
      {"array of 15", array_form(full, 15), "invalid length 15, expected struct NetworkFlow with 18 elements"},
      {"array of 10", array_form(full, 10), "invalid length 11, expected struct NetworkFlow with 18 elements"},
      {"array of 19", array_form(put(full, "extra", "1")), "trailing characters"},
      {"direction spelled as transport", put(full, "direction", R"("tcp")"),
       "unknown variant `tcp`, expected `outbound` or `inbound`"},
      {"unknown deep key", put(full, "zz", R"({"a":[[[{"b":[1,2,{"c":null}]}]]]})"), nullptr, full.c_str()},
  };
  for (const auto& c : cases) {
    const std::string name = c.name;
    // Both names must match the table exactly. These rows took c_str() from strings that live only
    // until the table is built, so they must not reach expect_reads.
    if (name == "no application" || name == "array of 17") {
      // Expected texts built from temporaries: compare inline.
      auto r = deserialize<d::NetworkFlow>(c.text);
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(*serialize(*r), name == "no application" ? put(full, "application", "null")
                                                         : put(full, "bytes_sent_increased_after_unix_ms", "null"));
      continue;
    }
    expect_reads<d::NetworkFlow>(c);
  }
  // Pins both ends of the number ranges in one record: a time below zero is kept as it is, and the
  // sample's byte count is the largest 64-bit unsigned value.
  auto extreme = deserialize<d::NetworkFlow>(put(full, "first_seen_unix_ms", "-1"));
  ASSERT_TRUE(extreme.ok());
  EXPECT_EQ(extreme->first_seen_unix_ms, -1);
  EXPECT_EQ(extreme->bytes_sent, 18446744073709551615ULL);
}

TEST(FlowRecords, DestinationReadingRules) {
  // A destination with the largest possible port and with null for both the country code and the
  // system number. The cases change one field of it at a time.
  const std::string dest = R"({"hostname":"h","ip_address":"192.0.2.7","port":65535,"country_code":null,)"
                           R"("autonomous_system_number":null})";
  // In object form the three optional fields may be missing, but in array form all five values
  // must be there: four values fail although the fifth would be null. Addresses are parsed and not
  // kept as typed, so 2001:DB8:0:0:0:0:0:1 is written back as 2001:db8::1 and an address with a
  // zone suffix is refused. Port 65536 is one past the 16-bit limit. With both port and address
  // missing, the address is reported because it comes first.
  const ReadCase cases[] = {
      {"only address and port", R"({"ip_address":"192.0.2.7","port":65535})", nullptr,
       put(dest, "hostname", "null").c_str()},
      {"no port", R"({"ip_address":"192.0.2.7"})", "missing field `port`"},
      {"no address nor port", R"({"hostname":"h"})", "missing field `ip_address`"},
      {"port 65536", put(dest, "port", "65536"), "invalid value: integer `65536`, expected u16"},
      {"array of 5", array_form(dest), nullptr, dest.c_str()},
      {"array of 4", array_form(dest, 4), "invalid length 4, expected struct Destination with 5 elements"},
      {"address with zone", put(dest, "ip_address", R"("fe80::1%en0")"), "invalid IP address syntax"},
      {"address as number", put(dest, "ip_address", "7"), "invalid type: integer `7`, expected IP address"},
      {"ipv6 rewritten compressed", put(dest, "ip_address", R"("2001:DB8:0:0:0:0:0:1")"), nullptr,
       put(dest, "ip_address", R"("2001:db8::1")").c_str()},
  };
  for (const auto& c : cases) {
    const std::string name = c.name;
    // The expected texts of these two rows came from temporary strings, so they are rebuilt below
    // and compared with the written record directly.
    if (name == "only address and port" || name == "ipv6 rewritten compressed") {
      auto r = deserialize<d::Destination>(c.text);
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(*serialize(*r), name == "only address and port" ? put(dest, "hostname", "null")
                                                                : put(dest, "ip_address", R"("2001:db8::1")"));
      continue;
    }
    expect_reads<d::Destination>(c);
  }
}

// ---------------------------------------------------------------- identity, capabilities

TEST(IdentityRecords, GoldenTextRoundTrips) {
  expect_golden(samples::application_identity(), samples::kApplicationIdentityText);
  // Only the stable id is set. The text shows that unset optionals are written as null and that
  // both signing enums start out as "unknown".
  d::ApplicationIdentity only;
  only.stable_id = "unknown-application";
  expect_golden(only, R"({"stable_id":"unknown-application","display_name":null,"bundle_id":null,)"
                      R"("process_id":null,"process_instance_id":null,"executable_path":null,)"
                      R"("signing_status":"unknown","signature_kind":"unknown","signing_identifier":null,)"
                      R"("team_identifier":null,"binary_identifier":null,"version":null,)"
                      R"("signer_name":null,"windows_package_family_name":null,)"
                      R"("windows_app_user_model_id":null})");
  expect_golden(samples::capabilities(), samples::kCapabilitiesText);
}

TEST(IdentityRecords, ReadingRules) {
  const std::string full = samples::kApplicationIdentityText;
  // Missing optionals are fine in object form, but signing_status is required while signature_kind
  // has a default. An array therefore has to reach version, the twelfth value; the three fields
  // after it may be left off. With seven values signature_kind is defaulted at position 7, so the
  // error names length 8, the position of signing_identifier. A null kind is refused, since the
  // default covers only a missing key. The checks after the table use rows 0 and 8 by index.
  const ReadCase cases[] = {
      {"stable id and status only", R"({"stable_id":"x","signing_status":"unsigned"})", nullptr},
      {"no status", R"({"stable_id":"x"})", "missing field `signing_status`"},
      {"no stable id nor status", R"({"display_name":"x"})", "missing field `stable_id`"},
      {"kind null", put(full, "signature_kind", "null"), "expected value"},
      {"kind apple_platform", put(full, "signature_kind", R"("apple_platform")"), nullptr},
      {"pid max", put(full, "process_id", "4294967295"), nullptr},
      {"pid too large", put(full, "process_id", "4294967296"), "invalid value: integer `4294967296`, expected u32"},
      {"pid negative", put(full, "process_id", "-1"), "invalid value: integer `-1`, expected u32"},
      {"array of 12", array_form(full, 12), nullptr},
      {"array of 11", array_form(full, 11), "invalid length 11, expected struct ApplicationIdentity with 15 elements"},
      {"array of 7", array_form(full, 7), "invalid length 8, expected struct ApplicationIdentity with 15 elements"},
  };
  expect_reads<d::ApplicationIdentity>(cases);
  auto only = deserialize<d::ApplicationIdentity>(cases[0].text);
  ASSERT_TRUE(only.ok());
  // The key was missing from this text, so the field must hold the enumerator whose value is zero.
  EXPECT_EQ(only->signature_kind, static_cast<d::SignatureKind>(0));
  EXPECT_FALSE(only->display_name.has_value());
  // Row 8 is the array of twelve values: version is the last one given, and signer_name is the
  // first one that falls back to empty.
  auto twelve = deserialize<d::ApplicationIdentity>(cases[8].text);
  ASSERT_TRUE(twelve.ok());
  EXPECT_FALSE(twelve->signer_name.has_value());
  EXPECT_EQ(twelve->version, "2.1.0");
}

TEST(CapabilityRecords, ReadingRules) {
  const std::string full = samples::kCapabilitiesText;
  // The array holds the first ten of the 20 flags, ending with enforcement. It must read, because
  // the ten flags after it have defaults.
  const std::string first_ten = array_form(full, 10);
  // The first ten flags are required and the later ten read as false when missing, in object and
  // array form alike. Nine values lack enforcement and fail. Flags must be real booleans: 1, null
  // and the text "true" are each refused. If two required flags are missing, the error names the
  // one that comes first in field order.
  const ReadCase cases[] = {
      {"first ten keys",
       drop(full, {"destination_enrichment", "launch_item_inventory", "application_inventory", "process_inventory",
                   "listening_socket_inventory", "process_traffic_counters", "network_configuration",
                   "security_posture", "system_extension_inventory", "device_management"}),
       nullptr},
      {"no enforcement", drop(full, {"enforcement"}), "missing field `enforcement`"},
      {"no metadata nor enforcement", drop(full, {"network_metadata", "enforcement"}),
       "missing field `network_metadata`"},
      {"flag 1", put(full, "file_events", "1"), "invalid type: integer `1`, expected a boolean"},
      {"flag null", put(full, "file_events", "null"), "invalid type: null, expected a boolean"},
      {"flag text", put(full, "file_events", R"("true")"), "invalid type: string \"true\", expected a boolean"},
      {"array of 10", first_ten, nullptr},
      {"array of 9", array_form(full, 9), "invalid length 9, expected struct CollectorCapabilities with 20 elements"},
  };
  expect_reads<d::CollectorCapabilities>(cases);
  auto ten = deserialize<d::CollectorCapabilities>(first_ten);
  ASSERT_TRUE(ten.ok());
  // enforcement is the last value given, so true here comes from the text, while device_management
  // lies past the end of the array and gets its default.
  EXPECT_TRUE(ten->enforcement);
  EXPECT_FALSE(ten->device_management);
}

// ---------------------------------------------------------------- blocks

TEST(BlockRecords, GoldenTextRoundTrips) {
  // A block without rule or scope is written unevenly: rule_id appears as null, but the scope key
  // is left out altogether.
  d::BlockedProgram plain;
  plain.executable_path = "/usr/local/bin/tool";
  plain.source = d::BlockSource::manual;
  plain.blocked_at_unix_ms = 1767225600000;
  expect_golden(plain, R"({"executable_path":"/usr/local/bin/tool","source":"manual",)"
                       R"("rule_id":null,"blocked_at_unix_ms":1767225600000})");

  d::BlockScope scope;
  scope.host = "example.com";
  scope.port = 443;
  scope.transport = d::TransportProtocol::tcp;
  scope.expires_at_unix_ms = 1767229200000;
  scope.include_children = true;
  scope.signing_id = "com.example.tool";
  scope.team_id = "ABCDE12345";
  // The code hash is a list of free length, written as numbers from 0 to 255, whereas sha256 has a
  // fixed length of 32.
  scope.code_hash = std::vector<std::uint8_t>{1, 2, 255};
  scope.sha256 = samples::counting_digest();
  // Starts from the plain block, so path and time are the same in both texts and the differences
  // are the source, the rule and the scope.
  d::BlockedProgram pinned = plain;
  pinned.source = d::BlockSource::automatic;
  pinned.rule_id = "FILE-NET-001";
  pinned.scope = scope;
  expect_golden(pinned, std::string(R"({"executable_path":"/usr/local/bin/tool","source":"automatic",)"
                                    R"("rule_id":"FILE-NET-001","blocked_at_unix_ms":1767225600000,)"
                                    R"("scope":{"host":"example.com","port":443,"transport":"tcp",)"
                                    R"("expires_at_unix_ms":1767229200000,"include_children":true,)"
                                    R"("signing_id":"com.example.tool","team_id":"ABCDE12345",)"
                                    R"("code_hash":[1,2,255],"sha256":)") +
                            samples::kCountingDigestText + "}}");

  // In a scope, unset fields are omitted and not written as null. include_children is a plain flag
  // and is always written, even in an empty scope.
  d::BlockScope children;
  children.include_children = true;
  expect_golden(children, R"({"include_children":true})");
  expect_golden(d::BlockScope{}, R"({"include_children":false})");
}

TEST(BlockRecords, ScopeReadingRules) {
  // The text of a scope without any limits. The empty object, the empty array and the object full
  // of nulls all have to be written back as this.
  const char* kEmpty = R"({"include_children":false})";
  // A scope refuses unknown keys, unlike the records around it: "hots" in place of "host" is an
  // error, so a misspelled limit is not silently dropped. Null means unset for the optional
  // fields, but not for include_children. Port 0 and an empty code hash are values in their own
  // right and are kept. The nine fields can also be given by position, each with a default; a
  // tenth value is trailing text.
  const ReadCase cases[] = {
      {"empty object", "{}", nullptr, kEmpty},
      {"children false", kEmpty, nullptr, kEmpty},
      {"all null",
       R"({"host":null,"port":null,"transport":null,"expires_at_unix_ms":null,"signing_id":null,)"
       R"("team_id":null,"code_hash":null,"sha256":null})",
       nullptr, kEmpty},
      {"children null", R"({"include_children":null})", "invalid type: null, expected a boolean"},
      {"unknown key", R"({"hots":"example.com"})",
       "unknown field `hots`, expected one of `host`, `port`, `transport`, `expires_at_unix_ms`, "
       "`include_children`, `signing_id`, `team_id`, `code_hash`, `sha256`"},
      {"empty array", "[]", nullptr, kEmpty},
      {"host and port", R"(["example.com",8080])", nullptr,
       R"({"host":"example.com","port":8080,"include_children":false})"},
      {"port 0, empty code hash", R"({"port":0,"code_hash":[]})", nullptr,
       R"({"port":0,"include_children":false,"code_hash":[]})"},
      {"port 70000", R"({"port":70000})", "invalid value: integer `70000`, expected u16"},
      {"sha256 of 31",
       R"({"sha256":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30]})",
       "invalid length 31, expected an array of length 32"},
      {"ten values", R"([null,null,null,null,false,null,null,null,null,1])", "trailing characters"},
  };
  expect_reads<d::BlockScope>(cases);
}

TEST(BlockRecords, ProgramReadingRules) {
  const char* kPlain = R"({"executable_path":"/x","source":"manual","rule_id":null,"blocked_at_unix_ms":5})";
  // A null scope counts as no scope and disappears when written. An unknown key is skipped in the
  // program itself but refused inside its scope. In array form the scope may be left off, so four
  // values read and three fail. The source may not be given as {"manual":{}} here, because a
  // variant without data takes no map.
  const ReadCase cases[] = {
      {"four keys", kPlain, nullptr, kPlain},
      {"scope null", R"({"executable_path":"/x","source":"manual","rule_id":null,"blocked_at_unix_ms":5,"scope":null})",
       nullptr, kPlain},
      {"unknown key skipped", R"({"executable_path":"/x","note":{"a":1},"source":"manual","blocked_at_unix_ms":5})",
       nullptr, kPlain},
      {"unknown key in scope", R"({"executable_path":"/x","source":"manual","blocked_at_unix_ms":5,"scope":{"ttl":1}})",
       "unknown field `ttl`, expected one of `host`, `port`, `transport`, `expires_at_unix_ms`, "
       "`include_children`, `signing_id`, `team_id`, `code_hash`, `sha256`"},
      {"array of four", R"(["/x","manual",null,5])", nullptr, kPlain},
      {"array of three", R"(["/x","manual",null])", "invalid length 3, expected struct BlockedProgram with 5 elements"},
      {"no source nor time", R"({"executable_path":"/x"})", "missing field `source`"},
      {"source object form with {}", R"({"executable_path":"/x","source":{"manual":{}},"blocked_at_unix_ms":5})",
       "invalid type: map, expected unit"},
      {"source two spellings", R"({"executable_path":"/x","source":"user","blocked_at_unix_ms":5})",
       "unknown variant `user`, expected `manual` or `automatic`"},
  };
  expect_reads<d::BlockedProgram>(cases);
}

// The enforcement record reads `blocked_programs` from buffered content: the
// same texts give the same records, except an over-long array form.
TEST(BlockRecords, BufferedRoadReadsTheSameRecords) {
  // The texts cover object form, array form with a scope that is itself an array, and an empty
  // scope object. In the second text the five scope values fill host, port, transport, expiry and
  // include_children by position.
  const std::string texts[] = {
      R"({"executable_path":"/x","source":"manual","rule_id":null,"blocked_at_unix_ms":5})",
      R"(["/x","automatic","R",5,["example.com",443,"udp",9,true]])",
      R"({"executable_path":"/x","source":"manual","blocked_at_unix_ms":5,"scope":{}})",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    // The first road reads the type directly from the text. The second parses the text into
    // generic content and builds the type from that, which is what this test sets against the
    // first.
    auto straight = deserialize<d::BlockedProgram>(text);
    ASSERT_TRUE(straight.ok()) << straight.error().message;
    auto content = json::parse_content(text);
    ASSERT_TRUE(content.ok());
    auto buffered = json::value_from_content<d::BlockedProgram>(*content);
    ASSERT_TRUE(buffered.ok()) << buffered.error().text();
    // Both records are compared through their written text, so a difference in any written field
    // shows up here.
    EXPECT_EQ(*serialize(*buffered), *serialize(*straight));
  }

  // One text with the outcome it must have on each of the two roads, for the cases where the roads
  // may differ.
  struct Case {
    const char* name;
    const char* text;
    const char* straight;  // message without position; nullptr: reads
    // Compared as it is, since no position is stripped from a buffered error before the
    // comparison.
    const char* buffered;
  };
  // The direct reader stops after the last field and meets the surplus value as trailing
  // characters. The buffered reader has the whole list and can count it, so a scope of ten reports
  // 10 against 9 and a program of six reports 6 against 5. An empty map as the source's content is
  // accepted only from buffered content. Unknown scope keys are refused with the same message on
  // both roads.
  const Case cases[] = {
      {"source {} only buffered", R"({"executable_path":"/x","source":{"manual":{}},"blocked_at_unix_ms":5})",
       "invalid type: map, expected unit", nullptr},
      {"scope of ten values", R"(["/x","manual",null,5,[null,null,null,null,false,null,null,null,null,1]])",
       "trailing characters", "invalid length 10, expected 9 elements in sequence"},
      {"program of six values", R"(["/x","manual",null,5,null,1])", "trailing characters",
       "invalid length 6, expected 5 elements in sequence"},
      {"unknown key in scope", R"(["/x","manual",null,5,{"ttl":1}])",
       "unknown field `ttl`, expected one of `host`, `port`, `transport`, `expires_at_unix_ms`, "
       "`include_children`, `signing_id`, `team_id`, `code_hash`, `sha256`",
       "unknown field `ttl`, expected one of `host`, `port`, `transport`, `expires_at_unix_ms`, "
       "`include_children`, `signing_id`, `team_id`, `code_hash`, `sha256`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto straight = deserialize<d::BlockedProgram>(c.text);
    // Each text in this table fails when read directly, so a row added here needs a message for
    // that road.
    ASSERT_FALSE(straight.ok());
    EXPECT_EQ(testing::without_position(straight.error().message), c.straight);
    auto content = json::parse_content(c.text);
    ASSERT_TRUE(content.ok());
    auto buffered = json::value_from_content<d::BlockedProgram>(*content);
    // nullptr marks a text that the direct road refuses but the buffered road has to accept.
    if (c.buffered == nullptr) {
      EXPECT_TRUE(buffered.ok()) << buffered.error().text();
    } else {
      ASSERT_FALSE(buffered.ok());
      EXPECT_EQ(buffered.error().message(), c.buffered);
    }
  }
}

}  // namespace
}  // namespace nolt_store::records

namespace nolt_store::records {
namespace {

// ---------------------------------------------------------------- rules shared by all records

TEST(RecordForm, WholeTextRules) {
  const std::string flow = samples::network_flow_text();
  // Blanks, tabs, carriage returns and newlines may surround the record, but a form feed is not
  // JSON white space and counts as trailing text, just like a second value. The cut text ends
  // after 40 characters in the middle of a string, which is why the message speaks of a string and
  // not of an object.
  const ReadCase cases[] = {
      {"white space around", " \t\n\r" + flow + " \r\n\t", nullptr, flow},
      {"form feed after", flow + "\f", "trailing characters"},
      {"second value after", flow + " {}", "trailing characters"},
      {"not a record", "1", "invalid type: integer `1`, expected struct NetworkFlow"},
      {"a string", R"("flow")", "invalid type: string \"flow\", expected struct NetworkFlow"},
      {"no value", " ", "EOF while parsing a value"},
      {"cut short", flow.substr(0, 40), "EOF while parsing a string"},
      {"not json", "{id}", "key must be a string"},
  };
  expect_reads<d::NetworkFlow>(cases);
}

TEST(RecordForm, TextEscapesRoundTrip) {
  // In the path below, the literal is split after \x01 because a hex escape takes in every hex
  // digit that follows: joined up, \x01c would be the single character 0x1C. The formatter is
  // switched off so that the split stays.
  d::TrustSubject s;
  // clang-format off
  s.executable_path = "a\tb\x01" "c\"d/e\xC3\xA9";
  s.signer = "\x1b";
  const std::string text = R"({"executable_path":"a\tb\u0001c\"d/e)" "\xC3\xA9" R"(","signer":"\u001b"})";
  // clang-format on
  expect_golden(s, text);
  auto escaped = deserialize<d::TrustSubject>(R"({"executable_path":"\u00e9","signer":"\/"})");
  ASSERT_TRUE(escaped.ok());
  EXPECT_EQ(escaped->executable_path, "\xC3\xA9");
  EXPECT_EQ(escaped->signer, "/");
}

TEST(RecordForm, FloatsAreShortestAndNonFiniteIsRefusedBack) {
  d::SecurityFinding f = samples::security_finding();
  // A whole number keeps its decimal point and is written as 1.0, yet the reader also takes a
  // plain 1 for the same field.
  f.confidence = 1.0f;
  EXPECT_NE(serialize(f)->find(R"("confidence":1.0,)"), std::string::npos);
  auto from_integer = deserialize<d::SecurityFinding>(put(samples::security_finding_text(), "confidence", "1"));
  ASSERT_TRUE(from_integer.ok());
  EXPECT_EQ(from_integer->confidence, 1.0f);

  // JSON has no form for NaN, so it is written as null. Confidence is not optional, so reading
  // that null fails: such a finding can be written but does not come back.
  f.confidence = std::numeric_limits<float>::quiet_NaN();
  const std::string text = *serialize(f);
  EXPECT_NE(text.find(R"("confidence":null,)"), std::string::npos);
  auto back = deserialize<d::SecurityFinding>(text);
  ASSERT_FALSE(back.ok());
  EXPECT_EQ(testing::without_position(back.error().message), "invalid type: null, expected f32");
}

// Nesting counts every array and object read into a type or buffered, the
// record itself included; values skipped under unknown keys do not count.
TEST(RecordForm, NestingLimit) {
  // Host state, inventories, stored inventory, inventory and section are five
  // levels; the buffered value (it precedes its type) adds the rest.
  auto host_state = [](int levels) {
    // The five objects opened in the text below use up five levels, and the brackets supply the
    // rest: 127 levels need 122 arrays and 128 need 123.
    const int arrays = levels - 5;
    return R"({"inventories":{"processes":{"observed_at_unix_ms":1,"inventory":{"status":"complete","data":{"value":)" +
           std::string(arrays, '[') + std::string(arrays, ']') + R"(,"type":"processes"}}}}})";
  };
  // At 127 levels the text is still taken in whole and fails later, on the type of the value. That
  // error shows the limit was not reached; one more level below gives the recursion error instead.
  auto deep = deserialize<nolt_schema::host::HostState>(host_state(127));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(testing::without_position(deep.error().message), "invalid type: sequence, expected u32");
  auto too_deep = deserialize<nolt_schema::host::HostState>(host_state(128));
  ASSERT_FALSE(too_deep.ok());
  EXPECT_EQ(testing::without_position(too_deep.error().message), "recursion limit exceeded");

  // The text ends in "zz":1}, so cutting two characters removes the 1 and the brace and lets the
  // nested arrays take its place. At 5000 levels they are far beyond the limit tested above, and
  // still the record reads, because a skipped value is not counted.
  const std::string skipped = put(samples::network_flow_text(), "zz", "1");
  const std::string nested = std::string(5000, '[') + std::string(5000, ']');
  auto flow = deserialize<d::NetworkFlow>(skipped.substr(0, skipped.size() - 2) + nested + "}");
  EXPECT_TRUE(flow.ok()) << flow.error().message;
}

}  // namespace
}  // namespace nolt_store::records
