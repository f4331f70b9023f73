/*
 * Checks the stored host records in both directions: sample values are held against a fixed text,
 * and altered texts must read, come back in normal form or fail with a given message. The
 * constants at the top hold the text of single items; section, stored and host_state_text build
 * larger records from them. Many cases are derived from a good text with drop, put or array_form,
 * so they follow when a sample changes. The last test reads items from buffered content, where
 * some accepted forms and messages differ from direct reading.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/json/json_reader.h"
#include "core/json/record_codec.h"
#include "core/records/host_codecs.h"
#include "core/records/record_samples.h"
#include "core/records/record_test_support.h"
#include "core/records/records.h"

namespace nolt_store::records {
namespace {

namespace h = nolt_schema::host;
using testing::array_form;
using testing::drop;
using testing::expect_golden;
using testing::expect_reads;
using testing::put;
using testing::ReadCase;

const std::string kCodeSignature = samples::kCodeSignatureText;
// Has to stand above kProcess, which copies it: such constants are initialised from top to bottom
// within one file.
const std::string kExecutable = samples::executable_facts_text();
const std::string kLaunchItem = samples::launch_item_text();
// The effective user 0 and the real user 501 differ, so a mix-up of the two fields would show. The
// start of -1 shows that the time is signed, and executable nests a record with a signature of its
// own.
const std::string kProcess = R"({"process_id":501,"parent_process_id":1,"effective_user_id":0,"real_user_id":501,)"
                             R"("name":"agent","executable":)" +
                             kExecutable + R"(,"bundle_id":null,"start_unix_ms":-1})";
// 65535 is the largest port a 16-bit field holds; the port case in ProcessRecords goes one above
// it.
const std::string kSocket = R"({"process_id":501,"transport_protocol":"udp","local_address":"::","local_port":65535,)"
                            R"("executable":null})";
// Carries a full signature, so reading an application also passes through the CodeSignature
// fields.
const std::string kApplication =
    R"({"bundle_path":"/Applications/Tool.app","bundle_id":"com.example.tool","signature":)" + kCodeSignature + "}";
// 18446744073709551615 is the largest unsigned 64-bit number. A detour through a double would
// round it, and the text would not come back the same.
const std::string kTraffic = R"({"process_id":501,"process_start_unix_ms":1767225000000,)"
                             R"("bytes_received":18446744073709551615,"bytes_sent":1024,"executable":null})";
// One object, not a list, with an IPv4 and an IPv6 server so that both address families are
// written and read.
const std::string kNetwork = R"({"primary_interface":"en0","dns_servers":["192.0.2.53","2001:db8::53"],)"
                             R"("router":"192.0.2.1","proxy_auto_config_enabled":true})";
// Already a complete array, unlike the single items above, so host_state_text passes it on without
// adding brackets.
const std::string kControls = R"([{"kind":"gatekeeper","state":"enabled"},{"kind":"filevault","state":"unknown"}])";
const std::string kExtension =
    R"({"identifier":"com.example.filter","team_identifier":null,"state":"waiting_for_user"})";
// The same text as a default DeviceManagement, which lets it serve as the expected result when the
// enrolment key is missing.
const std::string kDevice = R"({"mdm_enrolled":null,"profile_identifiers":[]})";

// Puts type between quotes as it is and inserts value as raw JSON, so value must already be
// well-formed text. The keys come out in the order that writing uses.
std::string section(const std::string& type, const std::string& value) {
  return R"({"type":")" + type + R"(","value":)" + value + "}";
}
// status is quoted here, but detail is raw JSON: callers pass null, or a string that brings its
// own quotes, such as "2 of 300 unreadable". data is expected to be the result of section().
std::string stored(long long at, const std::string& status, const std::string& detail, const std::string& data,
                   int rejected) {
  return R"({"observed_at_unix_ms":)" + std::to_string(at) + R"(,"inventory":{"status":")" + status +
         R"(","status_detail":)" + detail + R"(,"data":)" + data + R"(,"rejected_items":)" + std::to_string(rejected) +
         "}}";
}

// Builds the text of samples::host_state() with all nine kinds in kind order and without blanks,
// since the comparison is exact. The observation times rise by one from 1767225600000 to
// 1767225600008, so an inventory under the wrong kind would be visible. The values of
// network_configuration and device_management are single objects and get no brackets. Any change
// to the sample state must be repeated here.
std::string host_state_text() {
  return R"({"inventories":{"launch_items":)" +
         stored(1767225600000, "complete", "null", section("launch_items", "[" + kLaunchItem + "," + kLaunchItem + "]"),
                0) +
         R"(,"applications":)" +
         stored(1767225600001, "complete", "null", section("applications", "[" + kApplication + "]"), 0) +
         R"(,"processes":)" +
         stored(1767225600002, "partial", R"("2 of 300 unreadable")",
                section("processes", "[" + kProcess + "," + kProcess + "]"), 2) +
         R"(,"listening_sockets":)" +
         stored(1767225600003, "complete", "null", section("listening_sockets", "[" + kSocket + "]"), 0) +
         R"(,"process_traffic":)" +
         stored(1767225600004, "complete", "null", section("process_traffic", "[" + kTraffic + "]"), 0) +
         R"(,"network_configuration":)" +
         stored(1767225600005, "complete", "null", section("network_configuration", kNetwork), 0) +
         R"(,"security_posture":)" +
         stored(1767225600006, "complete", "null", section("security_posture", kControls), 0) +
         R"(,"system_extensions":)" +
         stored(1767225600007, "complete", "null", section("system_extensions", "[" + kExtension + "]"), 0) +
         R"(,"device_management":)" +
         stored(1767225600008, "complete", "null", section("device_management", kDevice), 0) +
         R"(},"unavailable":{"process_traffic":["permission_denied","nettop refused"]},)"
         R"("known_dns_servers":{"en0|192.0.2.1":["192.0.2.53","2001:db8::53"]},)"
         R"("findings":[{"finding":)" +
         samples::security_finding_text() +
         R"(,"first_observed_unix_ms":1767225600000,"last_observed_unix_ms":1767225660500}]})";
}

// ---------------------------------------------------------------- host state

TEST(HostStateRecords, GoldenTextRoundTrips) {
  expect_golden(samples::host_state(), host_state_text());
  // Empty containers are written out, not left away, although reading accepts text without them.
  expect_golden(h::HostState{}, R"({"inventories":{},"unavailable":{},"known_dns_servers":{},"findings":[]})");
}

// Covers two different rules for repeated keys. A record's field given twice, such as inventories,
// is an error; a key given twice inside a map, a kind or a DNS key, is accepted and the later
// entry replaces the earlier one.
TEST(HostStateRecords, ReadingRules) {
  // The normal form of a state with nothing in it, which {}, [], [{}] and an object with only an
  // unknown key must all come back as.
  const char* kEmpty = R"({"inventories":{},"unavailable":{},"known_dns_servers":{},"findings":[]})";
  // The observation times 1 and 2 and the different section types make the two entries
  // distinguishable, so the cases can tell which one survived and in what order they were written.
  const std::string procs = stored(1, "complete", "null", section("processes", "[]"), 0);
  const std::string launch = stored(2, "complete", "null", section("launch_items", "[]"), 0);
  const ReadCase cases[] = {
      {"empty object", "{}", nullptr, kEmpty},
      {"empty array", "[]", nullptr, kEmpty},
      {"array of empty inventories", "[{}]", nullptr, kEmpty},
      {"five values", "[{},{},{},[],1]", "trailing characters"},
      {"kinds rewritten in kind order",
       R"({"inventories":{"processes":)" + procs + R"(,"launch_items":)" + launch + "}}", nullptr,
       R"({"inventories":{"launch_items":)" + launch + R"(,"processes":)" + procs +
           R"(},"unavailable":{},"known_dns_servers":{},"findings":[]})"},
      {"inventories twice", R"({"inventories":{},"inventories":{}})", "duplicate field `inventories`"},
      {"kind twice keeps the later", R"({"inventories":{"processes":)" + launch + R"(,"processes":)" + procs + "}}",
       nullptr,
       R"({"inventories":{"processes":)" + procs + R"(},"unavailable":{},"known_dns_servers":{},"findings":[]})"},
      {"singular kind", R"({"inventories":{"process":)" + procs + "}}",
       "unknown variant `process`, expected one of `launch_items`, `applications`, `processes`, "
       "`listening_sockets`, `process_traffic`, `network_configuration`, `security_posture`, "
       "`system_extensions`, `device_management`"},
      {"capitalised unavailable kind", R"({"unavailable":{"Processes":["unavailable",null]}})",
       "unknown variant `Processes`, expected one of `launch_items`, `applications`, "
       "`processes`, `listening_sockets`, `process_traffic`, `network_configuration`, "
       "`security_posture`, `system_extensions`, `device_management`"},
      {"unavailable pair", R"({"unavailable":{"processes":["permission_denied",null]}})", nullptr},
      {"unavailable one element", R"({"unavailable":{"processes":["permission_denied"]}})",
       "invalid length 1, expected a tuple of size 2"},
      {"unavailable bare status", R"({"unavailable":{"processes":"permission_denied"}})",
       "invalid type: string \"permission_denied\", expected a tuple of size 2"},
      {"unavailable object", R"({"unavailable":{"processes":{"permission_denied":null}}})",
       "invalid type: map, expected a tuple of size 2"},
      {"unavailable three elements", R"({"unavailable":{"processes":["unavailable",null,1]}})", "trailing characters"},
      {"dns set sorted and unique",
       R"({"known_dns_servers":{"en0|":["2001:db8::1","192.0.2.53","192.0.2.1","192.0.2.53"]}})", nullptr,
       R"({"inventories":{},"unavailable":{},"known_dns_servers":{"en0|":["192.0.2.1",)"
       R"("192.0.2.53","2001:db8::1"]},"findings":[]})"},
      {"dns key repeated", R"({"known_dns_servers":{"a":["192.0.2.1"],"a":["192.0.2.2"]}})", nullptr,
       R"({"inventories":{},"unavailable":{},"known_dns_servers":{"a":["192.0.2.2"]},"findings":[]})"},
      {"dns zone", R"({"known_dns_servers":{"a":["fe80::1%en0"]}})", "invalid IP address syntax"},
      {"findings null", R"({"findings":null})", "invalid type: null, expected a sequence"},
      {"unknown key", R"({"version":[1,{"x":2}]})", nullptr, kEmpty},
  };
  expect_reads<h::HostState>(cases);
}

TEST(HostStateRecords, InventoryReadingRules) {
  // rejected_items is 0, the same as its default, so dropping the key must give back exactly this
  // text.
  const std::string inv =
      R"({"status":"complete","status_detail":null,"data":)" + section("processes", "[]") + R"(,"rejected_items":0})";
  // When several keys are missing, the first in field order is named: without status and data the
  // message is about status. 4294967296 is one above the largest unsigned 32-bit number. An array
  // of three reads because only the defaulted rejected_items is absent; an array of two also lacks
  // data, and the message still speaks of all 4 elements.
  const ReadCase cases[] = {
      {"no rejected items", drop(inv, {"rejected_items"}), nullptr, inv},
      {"no status", drop(inv, {"status"}), "missing field `status`"},
      {"no data", drop(inv, {"data"}), "missing field `data`"},
      {"no status nor data", drop(inv, {"status", "data"}), "missing field `status`"},
      {"rejected too large", put(inv, "rejected_items", "4294967296"),
       "invalid value: integer `4294967296`, expected u32"},
      {"rejected negative", put(inv, "rejected_items", "-1"), "invalid value: integer `-1`, expected u32"},
      {"array of three", array_form(inv, 3), nullptr, inv},
      {"array of two", array_form(inv, 2), "invalid length 2, expected struct HostInventory with 4 elements"},
      {"status unknown", put(inv, "status", R"("done")"),
       "unknown variant `done`, expected one of `complete`, `partial`, `unavailable`, "
       "`permission_denied`"},
  };
  expect_reads<h::HostInventory>(cases);

  // The 1 is a valid time, so the element that is missing after it decides the message.
  const ReadCase records[] = {
      {"stored inventory short", "[1]", "invalid length 1, expected struct StoredInventory with 2 elements"},
  };
  expect_reads<h::StoredInventory>(records);
  // In the first case the empty object fails as a finding before the array length matters. The
  // second uses a complete finding, so reading gets as far as the missing third value.
  const ReadCase findings[] = {
      {"finding record short", "[{}]", "missing field `id`"},
      {"finding record array of two", "[" + samples::security_finding_text() + ",1]",
       "invalid length 2, expected struct HostFindingRecord with 3 elements"},
  };
  expect_reads<h::HostFindingRecord>(findings);
}

// ---------------------------------------------------------------- sections

TEST(SectionRecords, ReadingRules) {
  // The expected text for each accepted variant below: whatever the key order or form of the
  // input, writing gives type first and then value.
  const std::string empty_procs = section("processes", "[]");
  // A repeated type or value is an error even after both have been seen, so reading cannot stop at
  // the second key. With both missing, type is named first. The object spelling {"processes":null}
  // is accepted under the type key but not as the first element of the array form. Null fails with
  // the same message in both key orders, which ties direct and buffered reading together.
  const ReadCase cases[] = {
      {"value before type", R"({"value":[],"type":"processes"})", nullptr, empty_procs},
      {"unknown keys around", R"({"a":1,"value":[],"b":{"c":[]},"type":"processes","d":null})", nullptr, empty_procs},
      {"type without value", R"({"type":"processes"})", "missing field `value`"},
      {"value without type", R"({"value":[]})", "missing field `type`"},
      {"empty object", "{}", "missing field `type`"},
      {"type twice", R"({"type":"processes","type":"processes","value":[]})", "duplicate field `type`"},
      {"value twice", R"({"value":[],"value":[],"type":"processes"})", "duplicate field `value`"},
      {"value again after both", R"({"type":"processes","value":[],"value":[]})", "duplicate field `value`"},
      {"type again after both", R"({"value":[],"type":"processes","type":"processes"})", "duplicate field `type`"},
      {"type in object form", R"({"type":{"processes":null},"value":[]})", nullptr, empty_procs},
      {"unknown type", R"({"type":"process","value":[]})",
       "unknown variant `process`, expected one of `launch_items`, `applications`, `processes`, "
       "`listening_sockets`, `process_traffic`, `network_configuration`, `security_posture`, "
       "`system_extensions`, `device_management`"},
      {"type a number", R"({"type":3,"value":[]})", "expected value"},
      {"array form", R"(["processes",[]])", nullptr, empty_procs},
      {"array with object tag", R"([{"processes":null},[]])", "invalid type: map, expected variant identifier"},
      {"array with only the tag", R"(["processes"])",
       "invalid length 1, expected adjacently tagged enum HostInventoryData"},
      {"empty array", "[]", "invalid length 0, expected adjacently tagged enum HostInventoryData"},
      {"array of three", R"(["processes",[],1])", "trailing characters"},
      {"not an object", "1", "invalid type: integer `1`, expected adjacently tagged enum HostInventoryData"},
      {"network configuration as empty array", section("network_configuration", "[]"),
       "invalid length 0, expected struct NetworkConfiguration with 4 elements"},
      {"processes null", section("processes", "null"), "invalid type: null, expected a sequence"},
      {"processes null, value first", R"({"value":null,"type":"processes"})",
       "invalid type: null, expected a sequence"},
  };
  expect_reads<h::HostInventoryData>(cases);
}

// Runs each section through both reader tables of the section codec: type first reads the items
// directly, value first reads them from buffered content. A kind with a wrong entry in one table
// would give different results.
TEST(SectionRecords, ValueBeforeTypeReadsTheSameForEverySection) {
  // Must list the kinds in enumerator order, because the index i is compared with kind_of at the
  // end of the loop. A new kind needs a row here. The device_management row uses true and one
  // profile instead of kDevice, so a field lost on the way cannot hide behind a default.
  const std::pair<const char*, std::string> sections[] = {
      {"launch_items", "[" + kLaunchItem + "]"},
      {"applications", "[" + kApplication + "]"},
      {"processes", "[" + kProcess + "]"},
      {"listening_sockets", "[" + kSocket + "]"},
      {"process_traffic", "[" + kTraffic + "]"},
      {"network_configuration", kNetwork},
      {"security_posture", kControls},
      {"system_extensions", "[" + kExtension + "]"},
      {"device_management", R"({"mdm_enrolled":true,"profile_identifiers":["com.example.mdm"]})"},
  };
  for (std::size_t i = 0; i < std::size(sections); ++i) {
    const auto& [type, value] = sections[i];
    SCOPED_TRACE(type);
    const std::string written = section(type, value);
    // Holds the same value text with the keys exchanged, so the key order is the only difference
    // between the two inputs.
    const std::string swapped = R"({"value":)" + value + R"(,"type":")" + type + R"("})";
    auto straight = deserialize<h::HostInventoryData>(written);
    auto buffered = deserialize<h::HostInventoryData>(swapped);
    // Both results are dereferenced below, so a failed read has to end the test here.
    ASSERT_TRUE(straight.ok()) << straight.error().message;
    ASSERT_TRUE(buffered.ok()) << buffered.error().message;
    EXPECT_EQ(*straight, *buffered);
    // Writing does not keep the key order of the input: the swapped text comes back with type
    // first.
    EXPECT_EQ(*serialize(*buffered), written);
    // Confirms that the variant alternative has the number of its kind. The codec's compile-time
    // check compares only the counts and would not notice two alternatives in exchanged places.
    EXPECT_EQ(static_cast<std::size_t>(h::kind_of(*straight)), i);
  }
}

// ---------------------------------------------------------------- signatures, executables

TEST(ExecutableRecords, GoldenTextRoundTrips) {
  expect_golden(samples::code_signature(), kCodeSignature);
  expect_golden(samples::executable_facts(), kExecutable);
  // A default signature is "unknown" in both status and kind, but only the kind may be left out
  // when reading.
  expect_golden(h::CodeSignature{}, R"({"status":"unknown","signing_identifier":null,"team_identifier":null,)"
                                    R"("is_platform_binary":false,"entitlement_keys":[],"signature_kind":"unknown"})");
}

TEST(ExecutableRecords, ReadingRules) {
  // put replaces a key that is present and adds one that is not, as with notarized. A missing
  // signature_kind becomes "unknown" while null is refused, so the two are not the same here. The
  // array of five lacks only that last field and reads; with four, entitlement_keys is missing as
  // well, and it has no default. An unknown key is skipped together with its nested value.
  const ReadCase signature[] = {
      {"no kind", drop(kCodeSignature, {"signature_kind"}), nullptr,
       put(kCodeSignature, "signature_kind", R"("unknown")")},
      {"kind null", put(kCodeSignature, "signature_kind", "null"), "expected value"},
      {"no status, platform flag, entitlements",
       drop(kCodeSignature, {"status", "is_platform_binary", "entitlement_keys"}), "missing field `status`"},
      {"no entitlements", drop(kCodeSignature, {"entitlement_keys"}), "missing field `entitlement_keys`"},
      {"entitlements null", put(kCodeSignature, "entitlement_keys", "null"), "invalid type: null, expected a sequence"},
      {"array of five", array_form(kCodeSignature, 5), nullptr, put(kCodeSignature, "signature_kind", R"("unknown")")},
      {"array of four", array_form(kCodeSignature, 4),
       "invalid length 4, expected struct CodeSignature with 6 elements"},
      {"platform flag 1", put(kCodeSignature, "is_platform_binary", "1"),
       "invalid type: integer `1`, expected a boolean"},
      {"status in capitals", put(kCodeSignature, "status", R"("TRUSTED")"),
       "unknown variant `TRUSTED`, expected one of `unknown`, `trusted`, `unsigned`, `invalid`"},
      {"unknown key", put(kCodeSignature, "notarized", R"({"a":[true]})"), nullptr, kCodeSignature},
  };
  expect_reads<h::CodeSignature>(signature);

  // A signature given as {} is not treated as absent: the object is read as a full record and
  // lacks status. The duplicate case starts with null to show that a key counts as seen even when
  // its first value was null. The array of three is refused although the missing last member is
  // optional.
  const ReadCase facts[] = {
      {"only path", R"({"path":"/bin/x"})", nullptr,
       R"({"path":"/bin/x","signature":null,"quarantined":null,"set_user_id":null})"},
      {"no path", R"({"quarantined":true})", "missing field `path`"},
      {"signature empty object", R"({"path":"/bin/x","signature":{}})", "missing field `status`"},
      {"array of three", R"(["/bin/x",null,null])",
       "invalid length 3, expected struct ExecutableFacts with 4 elements"},
      {"quarantined 0", R"({"path":"/bin/x","quarantined":0})", "invalid type: integer `0`, expected a boolean"},
      {"quarantined text", R"({"path":"/bin/x","quarantined":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {"quarantined twice", R"({"path":"/bin/x","quarantined":null,"quarantined":true})",
       "duplicate field `quarantined`"},
  };
  expect_reads<h::ExecutableFacts>(facts);
}

// ---------------------------------------------------------------- launch items, applications

TEST(LaunchItemRecords, GoldenTextRoundTrips) {
  expect_golden(samples::launch_item(), kLaunchItem);
  expect_golden(samples::installed_application(), kApplication);
  // Only identifier is set, so the expected text shows the default of each other field; the
  // default kind is the first one, user_agent.
  h::LaunchItem bare;
  bare.identifier = "/Users/a/Library/LaunchAgents/x.plist";
  expect_golden(bare, R"({"kind":"user_agent","identifier":"/Users/a/Library/LaunchAgents/x.plist",)"
                      R"("label":null,"program":null,"run_at_load":false,"keep_alive":false,)"
                      R"("disabled":false,"start_interval_seconds":null,"has_calendar_schedule":false})");
}

TEST(LaunchItemRecords, ReadingRules) {
  // The number must be written as an integer: 1.5 is refused, and so is 6e1, which is reported as
  // 60.0. That case holds a single key and still fails on its value, since missing fields are
  // looked for only after the object has been read. {"daemon":null} comes back as "daemon", the
  // kind of the sample. Adding the key x to the text makes array_form yield ten values, one more
  // than the record has fields.
  const ReadCase cases[] = {
      {"no optional keys", drop(kLaunchItem, {"label", "program", "start_interval_seconds"}), nullptr,
       put(put(put(kLaunchItem, "label", "null"), "program", "null"), "start_interval_seconds", "null")},
      {"no disabled", drop(kLaunchItem, {"disabled"}), "missing field `disabled`"},
      {"no kind nor disabled", drop(kLaunchItem, {"kind", "disabled"}), "missing field `kind`"},
      {"interval too large", put(kLaunchItem, "start_interval_seconds", "4294967296"),
       "invalid value: integer `4294967296`, expected u32"},
      {"interval negative", put(kLaunchItem, "start_interval_seconds", "-1"),
       "invalid value: integer `-1`, expected u32"},
      {"interval fraction", put(kLaunchItem, "start_interval_seconds", "1.5"),
       "invalid type: floating point `1.5`, expected u32"},
      {"interval exponent", R"({"start_interval_seconds":6e1})", "invalid type: floating point `60.0`, expected u32"},
      {"interval text", put(kLaunchItem, "start_interval_seconds", R"("60")"),
       "invalid type: string \"60\", expected u32"},
      {"run at load 1", put(kLaunchItem, "run_at_load", "1"), "invalid type: integer `1`, expected a boolean"},
      {"run at load text", put(kLaunchItem, "run_at_load", R"("true")"),
       "invalid type: string \"true\", expected a boolean"},
      {"kind LaunchAgent", put(kLaunchItem, "kind", R"("LaunchAgent")"),
       "unknown variant `LaunchAgent`, expected one of `user_agent`, `global_agent`, `daemon`, "
       "`login_item`"},
      {"kind USER_AGENT", put(kLaunchItem, "kind", R"("USER_AGENT")"),
       "unknown variant `USER_AGENT`, expected one of `user_agent`, `global_agent`, `daemon`, "
       "`login_item`"},
      {"kind object form", put(kLaunchItem, "kind", R"({"daemon":null})"), nullptr, kLaunchItem},
      {"unknown key", put(kLaunchItem, "vendor", R"({"a":[1]})"), nullptr, kLaunchItem},
      {"array of nine", array_form(kLaunchItem), nullptr, kLaunchItem},
      {"array of eight", array_form(kLaunchItem, 8), "invalid length 8, expected struct LaunchItem with 9 elements"},
      {"array of ten", array_form(put(kLaunchItem, "x", "1")), "trailing characters"},
  };
  expect_reads<h::LaunchItem>(cases);

  // bundle_id and signature may be left out of an object, but an array must hold all three values.
  // The repeated bundle_id is refused although its first value was null.
  const ReadCase apps[] = {
      {"only bundle path", R"({"bundle_path":"/Applications/A.app"})", nullptr,
       R"({"bundle_path":"/Applications/A.app","bundle_id":null,"signature":null})"},
      {"bundle id twice", R"({"bundle_path":"/A.app","bundle_id":null,"bundle_id":"x"})",
       "duplicate field `bundle_id`"},
      {"array of two", R"(["/A.app",null])", "invalid length 2, expected struct InstalledApplication with 3 elements"},
  };
  expect_reads<h::InstalledApplication>(apps);
}

// ---------------------------------------------------------------- processes, sockets

TEST(ProcessRecords, GoldenTextRoundTrips) {
  expect_golden(samples::process_record(), kProcess);
  expect_golden(samples::listening_socket(), kSocket);
  // Only name is set; the text shows that ids and start time default to 0 and the optional members
  // to null.
  h::ProcessRecord bare;
  bare.name = "x";
  expect_golden(bare, R"({"process_id":0,"parent_process_id":null,"effective_user_id":0,)"
                      R"("real_user_id":0,"name":"x","executable":null,"bundle_id":null,)"
                      R"("start_unix_ms":0})");
}

TEST(ProcessRecords, ReadingRules) {
  // Only two keys are put back in the first case because bundle_id is already null in kProcess.
  // 9223372036854775808 is one above the largest signed 64-bit number, 4294967295 is the largest
  // process id and still reads. 1.0 and 42.0 are refused though their values are whole. Of two
  // missing keys, real_user_id is named because it stands before name in the field order.
  const ReadCase procs[] = {
      {"no optional keys", drop(kProcess, {"parent_process_id", "executable", "bundle_id"}), nullptr,
       put(put(kProcess, "parent_process_id", "null"), "executable", "null")},
      {"no start", drop(kProcess, {"start_unix_ms"}), "missing field `start_unix_ms`"},
      {"no real uid nor name", drop(kProcess, {"real_user_id", "name"}), "missing field `real_user_id`"},
      {"start too large", put(kProcess, "start_unix_ms", "9223372036854775808"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"start 1.0", put(kProcess, "start_unix_ms", "1.0"), "invalid type: floating point `1.0`, expected i64"},
      {"pid max", put(kProcess, "process_id", "4294967295"), nullptr},
      {"pid too large", put(kProcess, "process_id", "4294967296"), "invalid value: integer `4294967296`, expected u32"},
      {"pid negative", put(kProcess, "process_id", "-1"), "invalid value: integer `-1`, expected u32"},
      {"pid 42.0", put(kProcess, "process_id", "42.0"), "invalid type: floating point `42.0`, expected u32"},
      {"pid null", put(kProcess, "process_id", "null"), "invalid type: null, expected u32"},
      {"unknown key", put(kProcess, "args", R"([["a"],{"b":1}])"), nullptr, kProcess},
      {"array of eight", array_form(kProcess), nullptr, kProcess},
      {"array of nine", array_form(put(kProcess, "x", "1")), "trailing characters"},
      {"array of seven", array_form(kProcess, 7), "invalid length 7, expected struct ProcessRecord with 8 elements"},
  };
  expect_reads<h::ProcessRecord>(procs);

  // An address is compared by its value, not its spelling: FE80:0:0:0:0:0:0:1 is written back in
  // lower case and shortened to fe80::1. The text must be the bare address, so brackets, a port, a
  // leading blank and an empty string all fail alike. A number fails earlier, as a wrong type.
  const ReadCase sockets[] = {
      {"any address", put(kSocket, "local_address", R"("0.0.0.0")"), nullptr,
       put(kSocket, "local_address", R"("0.0.0.0")")},
      {"ipv6 compressed", put(kSocket, "local_address", R"("FE80:0:0:0:0:0:0:1")"), nullptr,
       put(kSocket, "local_address", R"("fe80::1")")},
      {"port too large", put(kSocket, "local_port", "65536"), "invalid value: integer `65536`, expected u16"},
      {"host name", put(kSocket, "local_address", R"("localhost")"), "invalid IP address syntax"},
      {"address with port", put(kSocket, "local_address", R"("127.0.0.1:80")"), "invalid IP address syntax"},
      {"address in brackets", put(kSocket, "local_address", R"("[::1]")"), "invalid IP address syntax"},
      {"address with blank", put(kSocket, "local_address", R"(" ::1")"), "invalid IP address syntax"},
      {"address empty", put(kSocket, "local_address", R"("")"), "invalid IP address syntax"},
      {"address a number", put(kSocket, "local_address", "1"), "invalid type: integer `1`, expected IP address"},
      {"transport TCP", put(kSocket, "transport_protocol", R"("TCP")"),
       "unknown variant `TCP`, expected `tcp` or `udp`"},
      {"no address nor port", drop(kSocket, {"local_address", "local_port"}), "missing field `local_address`"},
      {"array of four", array_form(kSocket, 4), "invalid length 4, expected struct ListeningSocket with 5 elements"},
  };
  expect_reads<h::ListeningSocket>(sockets);
}

// ---------------------------------------------------------------- traffic, network configuration

TEST(TrafficRecords, GoldenTextRoundTrips) {
  expect_golden(samples::process_traffic(), kTraffic);
  expect_golden(samples::network_configuration(), kNetwork);
  // The proxy flag defaults to false and the server list to empty when written, yet both keys are
  // required when reading.
  expect_golden(h::NetworkConfiguration{}, R"({"primary_interface":null,"dns_servers":[],"router":null,)"
                                           R"("proxy_auto_config_enabled":false})");
}

TEST(TrafficRecords, ReadingRules) {
  // 18446744073709551616 is one above the unsigned 64-bit range, so it is taken as a floating
  // point number and the message shows it rounded. 4294967296 still fits an integer, so there the
  // value is refused and not the type. Dropping executable gives back the same text because it is
  // null in the sample.
  const ReadCase traffic[] = {
      {"no executable key", drop(kTraffic, {"executable"}), nullptr, kTraffic},
      {"bytes sent too large", put(kTraffic, "bytes_sent", "18446744073709551616"),
       "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {"bytes sent negative", put(kTraffic, "bytes_sent", "-1"), "invalid value: integer `-1`, expected u64"},
      {"pid too large", put(kTraffic, "process_id", "4294967296"), "invalid value: integer `4294967296`, expected u32"},
      {"start -1", put(kTraffic, "process_start_unix_ms", "-1"), nullptr, put(kTraffic, "process_start_unix_ms", "-1")},
      {"array of four", array_form(kTraffic, 4), "invalid length 4, expected struct ProcessTraffic with 5 elements"},
  };
  expect_reads<h::ProcessTraffic>(traffic);

  // "Router" is an unknown key because case matters; it is skipped and router becomes null. The
  // array form follows the field order: interface, servers, router, proxy flag. Three values are
  // too few, as the flag has no default. A zone such as %en0 is not accepted as part of a server
  // address.
  const ReadCase network[] = {
      {"no dns servers", drop(kNetwork, {"dns_servers"}), "missing field `dns_servers`"},
      {"no dns servers nor proxy flag", drop(kNetwork, {"dns_servers", "proxy_auto_config_enabled"}),
       "missing field `dns_servers`"},
      {"router null", put(kNetwork, "router", "null"), nullptr, put(kNetwork, "router", "null")},
      {"no router key", drop(kNetwork, {"router"}), nullptr, put(kNetwork, "router", "null")},
      {"router twice", R"({"router":null,"router":"192.0.2.1","dns_servers":[],"proxy_auto_config_enabled":true})",
       "duplicate field `router`"},
      {"Router other case", put(drop(kNetwork, {"router"}), "Router", R"("192.0.2.1")"), nullptr,
       put(kNetwork, "router", "null")},
      {"dns with zone", put(kNetwork, "dns_servers", R"(["fe80::1%en0"])"), "invalid IP address syntax"},
      {"array form", "[null,[],null,true]", nullptr,
       R"({"primary_interface":null,"dns_servers":[],"router":null,"proxy_auto_config_enabled":true})"},
      {"array of three", "[null,[],null]", "invalid length 3, expected struct NetworkConfiguration with 4 elements"},
  };
  expect_reads<h::NetworkConfiguration>(network);
}

// ---------------------------------------------------------------- posture, extensions, devices

TEST(PostureRecords, GoldenTextRoundTrips) {
  // Kind and state are set by name, while the expected text is written by hand, so the pairing of
  // enumerator and spelling is checked within a record too.
  h::SecurityControl filevault;
  filevault.kind = h::SecurityControlKind::filevault;
  filevault.state = h::SecurityControlState::unknown;
  expect_golden(filevault, R"({"kind":"filevault","state":"unknown"})");
  h::SecurityControl gatekeeper;
  gatekeeper.kind = h::SecurityControlKind::gatekeeper;
  gatekeeper.state = h::SecurityControlState::enabled;
  expect_golden(gatekeeper, R"({"kind":"gatekeeper","state":"enabled"})");
  expect_golden(samples::system_extension(), kExtension);
  expect_golden(h::DeviceManagement{}, kDevice);
  // All three values must come back unchanged; a reader that folded null into false would fail in
  // the last round.
  for (const char* enrolled : {"true", "false", "null"}) {
    const std::string text = put(kDevice, "mdm_enrolled", enrolled);
    auto r = deserialize<h::DeviceManagement>(text);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*serialize(*r), text);
  }
}

TEST(PostureRecords, ReadingRules) {
  // For {} the first field, kind, is named. With "State" the key is skipped as unknown and state
  // is then missing. The last case uses a spelling that belongs to SystemExtensionState, which the
  // state of a control must not accept.
  const ReadCase controls[] = {
      {"no kind nor state", "{}", "missing field `kind`"},
      {"kind only", R"({"kind":"gatekeeper"})", "missing field `state`"},
      {"State other case", R"({"kind":"gatekeeper","State":"enabled"})", "missing field `state`"},
      {"array form", R"(["gatekeeper","disabled"])", nullptr, R"({"kind":"gatekeeper","state":"disabled"})"},
      {"array of one", R"(["gatekeeper"])", "invalid length 1, expected struct SecurityControl with 2 elements"},
      {"state of another enum", R"({"kind":"gatekeeper","state":"waiting_for_user"})",
       "unknown variant `waiting_for_user`, expected one of `enabled`, `disabled`, `unknown`"},
  };
  expect_reads<h::SecurityControl>(controls);

  // The sample's team identifier is null, so dropping the key gives back the same text. In the
  // second case both identifier and state are absent, and the earlier field is reported.
  const ReadCase extensions[] = {
      {"no team key", drop(kExtension, {"team_identifier"}), nullptr, kExtension},
      {"no identifier nor state", R"({"team_identifier":"T"})", "missing field `identifier`"},
      {"array form", R"(["com.example.filter",null,"waiting_for_user"])", nullptr, kExtension},
  };
  expect_reads<h::SystemExtension>(extensions);

  // The two fields differ in what absence means: a missing mdm_enrolled reads as null, while
  // profile_identifiers must be there and must be a list. The array form gives its values in the
  // same order as the keys.
  const ReadCase devices[] = {
      {"no profiles", R"({"mdm_enrolled":true})", "missing field `profile_identifiers`"},
      {"no enrolment key", R"({"profile_identifiers":[]})", nullptr, kDevice},
      {"profiles null", R"({"profile_identifiers":null})", "invalid type: null, expected a sequence"},
      {"array form", "[true,[]]", nullptr, R"({"mdm_enrolled":true,"profile_identifiers":[]})"},
  };
  expect_reads<h::DeviceManagement>(devices);
}

// The AI subsystem reads launch items and processes from buffered content.
TEST(ItemRecords, BufferedReadingMatchesTheText) {
  // Goes in two steps, text to content and content to record, and must end at the same value that
  // the golden text stands for.
  auto content = json::parse_content(kLaunchItem);
  ASSERT_TRUE(content.ok());
  auto item = json::value_from_content<h::LaunchItem>(*content);
  ASSERT_TRUE(item.ok()) << item.error().text();
  EXPECT_EQ(*item, samples::launch_item());

  struct Case {
    const char* name;
    std::string text;
    const char* error;  // nullptr: reads
  };
  // Buffered content is judged differently from text in several places. {"daemon":{}} is accepted
  // as a spelling, while text reading allows only null there. Two keys give "expected map with a
  // single key" instead of a syntax error at the comma, and ten elements are reported by length,
  // not as trailing characters. The last case puts {"trusted":{}} two records deep, in the
  // signature of program, to show that the buffered rules reach nested records.
  const Case cases[] = {
      {"kind object with {}", put(kLaunchItem, "kind", R"({"daemon":{}})"), nullptr},
      {"kind object with two keys", put(kLaunchItem, "kind", R"({"daemon":null,"login_item":null})"),
       "invalid value: map, expected map with a single key"},
      {"kind a number", put(kLaunchItem, "kind", "1"), "invalid type: integer `1`, expected string or map"},
      {"array of ten", array_form(put(kLaunchItem, "x", "1")), "invalid length 10, expected 9 elements in sequence"},
      {"signature status {} ",
       put(kLaunchItem, "program", put(kExecutable, "signature", put(kCodeSignature, "status", R"({"trusted":{}})"))),
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = json::parse_content(c.text);
    // Each text is well-formed JSON, so a failure here would not be the one under test; the
    // expected errors arise only when the content is read as a LaunchItem.
    ASSERT_TRUE(parsed.ok());
    auto r = json::value_from_content<h::LaunchItem>(*parsed);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.ok()) << r.error().text();
    } else {
      ASSERT_FALSE(r.ok());
      // Compared without a position.
      EXPECT_EQ(r.error().message(), c.error);
    }
  }

  auto process = json::parse_content(kProcess);
  ASSERT_TRUE(process.ok());
  // Covers nested records, as the sample process contains an executable with its signature, along
  // with a negative start time.
  auto p = json::value_from_content<h::ProcessRecord>(*process);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, samples::process_record());
}

}  // namespace
}  // namespace nolt_store::records
