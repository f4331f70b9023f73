// The C interface as the application calls it: argument checks and their
// order, size caps, error strings, the poisoned handle and the frees.

#include "core/interface/include/nolt_core.h"

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/engine/core_test_support.h"
#include "core/interface/ffi.h"
#include "core/interface/handle.h"
#include "nolt/v1/ai.pb.h"
#include "nolt/v1/local_api.pb.h"

namespace {

using namespace nolt_core::testing;

// NOLT_SOURCE_DIR must be a string literal, since it is joined to the next one at compile time.
// The two paths below are built from this constant and must stay after it, as globals of one file
// are initialised in order.
const std::string kMmdb = NOLT_SOURCE_DIR "/core/geoip/testdata/mmdb";
const std::string kCity = kMmdb + "/GeoIP2-City-Test.mmdb";
const std::string kAsn = kMmdb + "/GeoLite2-ASN-Test.mmdb";

// The exports read the system clock themselves, so test observations need times near the real one.
// A fixed time could fall outside what the core accepts.
std::int64_t wall_now() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Returns the error string and frees it ("" when none was written).
std::string take(char*& err) {
  std::string out = err == nullptr ? "" : err;
  nolt_core_string_free(err);
  // Resetting the caller's pointer lets a test reuse one variable for many calls without freeing a
  // string twice.
  err = nullptr;
  return out;
}

// The pointer is good only as long as the string it came from lives unchanged.
const std::uint8_t* bytes(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

// Gives each test a real core over its own database in a scratch directory. The destructor body
// runs before the members are destroyed, so the core is gone before dir_ is.
class CInterface : public ::testing::Test {
 protected:
  CInterface() {
    char* err = nullptr;
    core_ = nolt_core_create(dir_.database().c_str(), &err);
    // An EXPECT because googletest's ASSERT macros cannot be used in a constructor.
    EXPECT_NE(core_, nullptr) << take(err);
  }
  ~CInterface() override { nolt_core_destroy(core_); }

  // Returns the raw status. The error string is freed even when the test did not ask for it.
  std::int32_t ingest(const std::string& data, std::string* error = nullptr) {
    char* err = nullptr;
    const std::int32_t status = nolt_core_ingest_protobuf(core_, bytes(data), data.size(), &err);
    const std::string text = take(err);
    if (error) *error = text;
    return status;
  }

  nolt::v1::SnapshotResponse snapshot() {
    std::uint8_t* out = nullptr;
    std::size_t len = 0;
    char* err = nullptr;
    // Starting at 0 with limits of 1000 takes in everything these small tests store.
    EXPECT_TRUE(nolt_core_snapshot_protobuf(core_, 0, 1000, 1000, &out, &len, &err)) << take(err);
    nolt::v1::SnapshotResponse response;
    // Parsing copies the data into the message, so the buffer can be freed before the message is
    // returned.
    EXPECT_TRUE(response.ParseFromArray(out, static_cast<int>(len)));
    nolt_core_bytes_free(out, len);
    return response;
  }

  ScratchDir dir_;
  NoltCore* core_ = nullptr;
};

TEST_F(CInterface, ObservationSizeAndEmptinessAreRefusedAndCounted) {
  std::string error;
  char* err = nullptr;
  // The pointer is valid and only the length is 0, which must still count as empty.
  EXPECT_EQ(nolt_core_ingest_protobuf(core_, bytes("x"), 0, &err), 0);
  EXPECT_EQ(take(err), "ffi.empty_input: observation protobuf must not be empty");

  // Exactly 1 MiB is decoded (and fails decoding); one byte more is refused unread.
  const std::string max(1048576, '\0');
  // Zero bytes can never decode, because a protobuf key with field number 0 is invalid. The exact
  // text is left open; what matters is that it is not the size error.
  EXPECT_EQ(ingest(max, &error), 0);
  EXPECT_TRUE(error.starts_with("schema.decode_failed") || error.starts_with("schema.")) << error;
  EXPECT_NE(error, "schema.too_large: observation exceeds the 1 MiB size limit");
  EXPECT_EQ(ingest(std::string(1048577, '\0'), &error), 0);
  EXPECT_EQ(error, "schema.too_large: observation exceeds the 1 MiB size limit");

  // 3,600,000 ms puts the observation one hour ahead of the clock.
  auto future = network_envelope({.flow = 1, .wall_ms = wall_now() + 3'600'000});
  EXPECT_EQ(ingest(bytes_of(future), &error), 0);
  EXPECT_TRUE(error.starts_with("core.future_timestamp: ")) << error;

  const auto diagnostics = snapshot().ingest_diagnostics();
  // The four are the empty input, the undecodable 1 MiB, the oversized input and the future
  // timestamp. The code of the second is not pinned down, so only three are looked up below.
  EXPECT_EQ(diagnostics.rejected_observations(), 4u);
  std::map<std::string, std::uint64_t> counts;
  for (const auto& r : diagnostics.rejections()) counts[r.code()] = r.count();
  EXPECT_EQ(counts["ffi.empty_input"], 1u);
  EXPECT_EQ(counts["schema.too_large"], 1u);
  EXPECT_EQ(counts["core.future_timestamp"], 1u);
}

TEST_F(CInterface, AStoreFailureOnIngestIsMinusOneAndNotCounted) {
  // Makes writes to the flow table fail from outside the core, so a well-formed observation gets
  // as far as the store and fails there.
  fail_writes(dir_.database(), "network_flows");
  std::string error;
  EXPECT_EQ(ingest(bytes_of(network_envelope({.flow = 1, .wall_ms = wall_now()})), &error), -1);
  EXPECT_TRUE(error.starts_with("store.sqlite: ")) << error;
  heal_writes(dir_.database(), "network_flows");
  // The observation was not at fault, so it must not appear among the rejections. The next line
  // shows that the handle still works and takes such an observation once writes succeed again.
  EXPECT_EQ(snapshot().ingest_diagnostics().rejected_observations(), 0u);
  EXPECT_EQ(ingest(bytes_of(network_envelope({.flow = 1, .wall_ms = wall_now()}))), 1);
}

TEST_F(CInterface, UpdateCapsAndDecodingTable) {
  nolt::v1::RuleSettingUpdate rule;
  rule.set_rule_id("NOPE-001");
  rule.set_enabled(true);
  std::string padded = rule.SerializeAsString();
  // Pad with an unknown bytes field up to exactly 4096 bytes.
  const std::size_t header = 3;  // key 0x7a (field 15, length-delimited) and a two-byte length
  // The two-byte length needs a filler of 128 to 16383 bytes, which holds here. It is a varint,
  // low seven bits first with the top bit set: 4000, for example, is written as 0xa0 0x1f.
  const std::string filler(4096 - padded.size() - header, 'a');
  padded += '\x7a';
  padded += static_cast<char>((filler.size() & 0x7f) | 0x80);
  padded += static_cast<char>(filler.size() >> 7);
  padded += filler;
  ASSERT_EQ(padded.size(), 4096u);

  using Export = bool (*)(NoltCore*, const std::uint8_t*, std::size_t, char**);
  struct Case {
    const char* name;
    Export call;
    std::string data;
    bool null_data;
    std::string expected;
  };
  // Reaching core.unknown_rule proves that the first message passed the cap and was decoded with
  // its rule id intact. The padded field is unknown to the schema and is skipped.
  const Case cases[] = {
      {"rule at 4096 bytes is decoded", nolt_core_update_rule_protobuf, padded, false,
       "core.unknown_rule: unknown rule: NOPE-001"},
      {"rule at 4097 bytes", nolt_core_update_rule_protobuf, padded + "x", false,
       "ffi.too_large: rule setting exceeds the 4 KiB size limit"},
      {"trust, non-null data of length 0", nolt_core_update_trust_protobuf, "", false,
       "ffi.empty_input: trust update protobuf must not be empty"},
      {"block, null data", nolt_core_update_block_protobuf, "", true,
       "ffi.empty_input: block update protobuf must not be empty"},
      {"block over 4096", nolt_core_update_block_protobuf, std::string(4097, 'x'), false,
       "ffi.too_large: block update exceeds the 4 KiB size limit"},
      {"binary trust over 4096", nolt_core_update_binary_trust_protobuf, std::string(4097, 'x'), false,
       "ffi.too_large: binary trust update exceeds the 4 KiB size limit"},
      {"trust that does not decode", nolt_core_update_trust_protobuf, "\xff", false,
       "api.invalid_request: invalid request: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char* err = nullptr;
    // Keeps the two kinds of empty apart: a null pointer, or a valid pointer to "x" with length 0.
    const std::uint8_t* data = c.null_data ? nullptr : (c.data.empty() ? bytes("x") : bytes(c.data));
    EXPECT_FALSE(c.call(core_, data, c.data.size(), &err));
    const std::string text = take(err);
    // Compares only the beginning, because the text after "invalid request: " comes from the
    // decoder.
    EXPECT_TRUE(text.starts_with(c.expected)) << text;
  }
}

TEST_F(CInterface, BinaryDecisionsThatDoNotConvertAreOneError) {
  // Builds a message with one action: 0 approves, 1 observes, 2 and 3 revoke with false and true.
  // Any other number, such as 4, leaves the action unset.
  const auto update = [](std::string path, std::string signer, int action, std::size_t digest_len) {
    nolt::v1::BinaryTrustUpdate u;
    u.mutable_subject()->set_executable_path(path);
    u.mutable_subject()->set_signer(signer);
    const std::string digest(digest_len, '\x01');
    if (action == 0) u.set_approve_sha256(digest);
    if (action == 1) u.set_observed_sha256(digest);
    if (action == 2) u.set_revoke(false);
    if (action == 3) u.set_revoke(true);
    return u.SerializeAsString();
  };
  const std::string ok_path = "/opt/tool";
  struct Case {
    const char* name;
    std::string data;
    bool refused;
  };
  // Each refused row breaks one rule and is otherwise valid. The long path is "/" plus 1024
  // letters, 1025 bytes in all, and the explicit length 9 keeps the NUL inside the other path. The
  // last two rows must succeed: an observation may lack a digest, and revoking needs no earlier
  // approval.
  const Case cases[] = {
      {"relative path", update("opt/tool", "s", 0, 32), true},
      {"path of 1025 bytes", update("/" + std::string(1024, 'a'), "s", 0, 32), true},
      {"path with a NUL", update(std::string("/opt/t\0ol", 9), "s", 0, 32), true},
      {"empty signer", update(ok_path, "", 0, 32), true},
      {"approve with 31 bytes", update(ok_path, "s", 0, 31), true},
      {"approve with 33 bytes", update(ok_path, "s", 0, 33), true},
      {"revoke false", update(ok_path, "s", 2, 0), true},
      {"no action", update(ok_path, "s", 4, 0), true},
      {"observed without a digest", update(ok_path, "s", 1, 0), false},
      {"revoke without an approval", update(ok_path, "s", 3, 0), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char* err = nullptr;
    const bool done = nolt_core_update_binary_trust_protobuf(core_, bytes(c.data), c.data.size(), &err);
    const std::string text = take(err);
    EXPECT_EQ(done, !c.refused) << text;
    if (c.refused) {
      // The text is the same for each refused row, so a caller cannot learn from it which field
      // was wrong.
      EXPECT_EQ(text, "api.invalid_request: invalid binary decision");
    }
  }
}

TEST_F(CInterface, AiExportsCheckTheirInputThenRunTheirRoad) {
  // An unknown field alone decodes as each of the three requests.
  const std::string command("\x7a\x00", 2);
  std::string big;
  // An unknown field pads the command to exactly 524288 bytes.
  const std::string filler(524288 - 4, 'a');
  big += '\x7a';
  big += static_cast<char>((filler.size() & 0x7f) | 0x80);
  big += static_cast<char>(((filler.size() >> 7) & 0x7f) | 0x80);
  big += static_cast<char>(filler.size() >> 14);
  big += filler;
  ASSERT_EQ(big.size(), 524288u);
  struct Case {
    const char* name;
    std::string input;
    // Kept apart from the input so that the "empty" row can pass a valid pointer with length 0.
    std::size_t length;
    std::string expected;
  };
  // A command without a member is no request; preparing or ingesting with
  // AI off is refused before anything else.
  const std::string nothing = "ai.invalid_request: ai.invalid_request: outbound validation failed";
  const std::string disabled = "ai.disabled: ai.disabled: AI analysis is disabled";
  // "road" is a placeholder for rows that pass the frame's checks. It is replaced below by the
  // error that the export's own operation gives.
  const Case cases[] = {
      {"a well-formed request", command, command.size(), "road"},
      {"exactly the cap", big, big.size(), "road"},
      {"empty", command, 0, "ai.invalid_request: AI input exceeds its bounds"},
      {"over the cap", big + "a", big.size() + 1, "ai.invalid_request: AI input exceeds its bounds"},
      {"not a message", "\xff\xff", 2, "ai.invalid_request: Invalid AI protobuf"},
  };
  using Export = bool (*)(NoltCore*, const std::uint8_t*, std::size_t, std::uint8_t**, std::size_t*, char**);
  const std::pair<Export, std::string> exports[] = {{nolt_core_ai_command, nothing},
                                                    {nolt_core_ai_prepare_request, disabled},
                                                    {nolt_core_ai_ingest_response, disabled}};
  for (const auto& [call, road] : exports) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      std::size_t out_len = 9;
      // Any non-null address will do. Both outputs start out wrong, so the checks below fail if an
      // export returns without clearing them. No row succeeds, so there is never a buffer to free.
      auto* out = reinterpret_cast<std::uint8_t*>(&out_len);
      char* err = nullptr;
      EXPECT_FALSE(call(core_, bytes(c.input), c.length, &out, &out_len, &err));
      EXPECT_EQ(out, nullptr);
      EXPECT_EQ(out_len, 0u);
      EXPECT_EQ(take(err), c.expected == "road" ? road : c.expected);
    }
  }
}

TEST_F(CInterface, OutputPointersAreCheckedBeforeTheHandle) {
  char* err = nullptr;
  std::size_t len = 0;
  std::uint8_t* out = nullptr;
  // Handle and output are both bad here, and the error must name the output. The same holds for
  // the next two calls.
  EXPECT_FALSE(nolt_core_snapshot_protobuf(nullptr, 0, 1, 1, nullptr, &len, &err));
  EXPECT_EQ(take(err), "ffi.null_pointer: snapshot output pointers must not be null");
  EXPECT_FALSE(nolt_core_locate_protobuf(nullptr, "1.2.3.4", "en", &out, nullptr, &err));
  EXPECT_EQ(take(err), "ffi.null_pointer: location output pointers must not be null");
  EXPECT_FALSE(nolt_core_ai_command(nullptr, bytes("x"), 1, nullptr, &len, &err));
  EXPECT_EQ(take(err), "ffi.null_pointer: AI input and output pointers must not be null");
  // With both outputs valid, the null handle is reported at last.
  EXPECT_FALSE(nolt_core_snapshot_protobuf(nullptr, 0, 1, 1, &out, &len, &err));
  EXPECT_EQ(take(err), "ffi.null_handle: Nolt Core handle is null");
  std::uint64_t epoch = 0;
  // The next three calls fix the order of the location file checks: first the result pointer, then
  // the paths, then the kind. "/a" and "/b" need not exist, since kind 7 is refused before any
  // file is opened.
  EXPECT_FALSE(nolt_core_geoip_build_epoch(nullptr, 0, nullptr, &err));
  EXPECT_EQ(take(err), "ffi.null_pointer: build_epoch_out must not be null");
  EXPECT_FALSE(nolt_core_geoip_build_epoch(nullptr, 0, &epoch, &err));
  EXPECT_EQ(take(err), "ffi.null_pointer: path is null");
  EXPECT_FALSE(nolt_core_geoip_install_gzip("/a", "/b", 7, &epoch, &err));
  EXPECT_EQ(take(err), "ffi.invalid_argument: unknown database kind 7");
}

// Gives each export that can fail a bad argument and no place for the error. The failure value
// must still come back, and the null `err` must not be written through.
TEST_F(CInterface, EveryExportFailsWithoutWritingWhenErrIsNull) {
  std::uint8_t* out = nullptr;
  std::size_t len = 0;
  std::uint64_t epoch = 0;
  EXPECT_EQ(nolt_core_create(nullptr, nullptr), nullptr);
  EXPECT_FALSE(nolt_core_clear(nullptr, nullptr));
  EXPECT_EQ(nolt_core_ingest_protobuf(nullptr, nullptr, 0, nullptr), -1);
  EXPECT_FALSE(nolt_core_snapshot_protobuf(nullptr, 0, 0, 0, &out, &len, nullptr));
  EXPECT_FALSE(nolt_core_update_trust_protobuf(core_, nullptr, 0, nullptr));
  EXPECT_FALSE(nolt_core_update_block_protobuf(core_, nullptr, 0, nullptr));
  EXPECT_FALSE(nolt_core_update_rule_protobuf(core_, nullptr, 0, nullptr));
  EXPECT_FALSE(nolt_core_update_binary_trust_protobuf(core_, nullptr, 0, nullptr));
  EXPECT_FALSE(nolt_core_set_paused(nullptr, true, nullptr));
  // One byte is below the smallest limit the core accepts, so this fails in the core and not at
  // the handle check.
  EXPECT_FALSE(nolt_core_set_database_limit(core_, 1, nullptr));
  EXPECT_FALSE(nolt_core_open_geoip(core_, nullptr, nullptr, nullptr));
  EXPECT_FALSE(nolt_core_locate_protobuf(core_, "x", "en", &out, &len, nullptr));
  EXPECT_FALSE(nolt_core_geoip_build_epoch("/nonexistent", 0, &epoch, nullptr));
  EXPECT_FALSE(nolt_core_geoip_install_gzip("/nonexistent", "/tmp/x", 0, &epoch, nullptr));
  EXPECT_FALSE(nolt_core_ai_command(core_, nullptr, 0, &out, &len, nullptr));
  EXPECT_FALSE(nolt_core_ai_prepare_request(core_, nullptr, 0, &out, &len, nullptr));
  EXPECT_FALSE(nolt_core_ai_ingest_response(core_, nullptr, 0, &out, &len, nullptr));
  nolt_core_destroy(nullptr);
  nolt_core_string_free(nullptr);
  nolt_core_bytes_free(nullptr, 4);
  // The pointer is to a local variable, not to the heap. Length 0 alone must keep it from being
  // freed.
  nolt_core_bytes_free(reinterpret_cast<std::uint8_t*>(&epoch), 0);
}

TEST_F(CInterface, APanicPoisonsTheHandleForEveryExportButDestroy) {
  char* err = nullptr;
  // Throws through the same guard that the exports use, which sets the flag on a real handle
  // without needing a defect in the core.
  EXPECT_FALSE(nolt_core::ffi::guarded(core_, "creating a snapshot", &err, false,
                                       []() -> bool { throw std::logic_error("broken invariant"); }));
  EXPECT_EQ(take(err), "ffi.panic: Nolt Core panicked while creating a snapshot");
  const std::string poisoned = "ffi.poisoned: Nolt Core panicked earlier; destroy this handle and create a new one";
  std::uint8_t* out = nullptr;
  std::size_t len = 0;
  const std::string observation = bytes_of(network_envelope({.flow = 1, .wall_ms = wall_now()}));
  EXPECT_FALSE(nolt_core_clear(core_, &err));
  EXPECT_EQ(take(err), poisoned);
  // The observation is valid, yet the status must be -1 and not 0: a poisoned handle neither
  // judges nor counts it.
  EXPECT_EQ(nolt_core_ingest_protobuf(core_, bytes(observation), observation.size(), &err), -1);
  EXPECT_EQ(take(err), poisoned);
  EXPECT_FALSE(nolt_core_snapshot_protobuf(core_, 0, 1, 1, &out, &len, &err));
  EXPECT_EQ(take(err), poisoned);
  EXPECT_FALSE(nolt_core_set_paused(core_, false, &err));
  EXPECT_EQ(take(err), poisoned);
  EXPECT_FALSE(nolt_core_set_database_limit(core_, 20'000'000, &err));
  EXPECT_EQ(take(err), poisoned);
  // "x" is no valid update, but the handle is checked first, so the poisoned error wins over a
  // decoding error.
  EXPECT_FALSE(nolt_core_update_rule_protobuf(core_, bytes("x"), 1, &err));
  EXPECT_EQ(take(err), poisoned);
  EXPECT_FALSE(nolt_core_open_geoip(core_, kCity.c_str(), kAsn.c_str(), &err));
  EXPECT_EQ(take(err), poisoned);
  EXPECT_FALSE(nolt_core_locate_protobuf(core_, "1.2.3.4", "en", &out, &len, &err));
  EXPECT_EQ(take(err), poisoned);
  EXPECT_FALSE(nolt_core_ai_command(core_, bytes("\x08\x01"), 2, &out, &len, &err));
  // The fixture's destructor then destroys the poisoned handle, which covers the one call that
  // must still work.
  EXPECT_EQ(take(err), poisoned);
}

TEST_F(CInterface, LocationDatabasesOpenAndAnswer) {
  char* err = nullptr;
  // A made-up non-null address, to show that a successful call without an answer also clears the
  // output.
  std::uint8_t* out = reinterpret_cast<std::uint8_t*>(1);
  std::size_t len = 5;
  EXPECT_TRUE(nolt_core_locate_protobuf(core_, "89.160.20.112", "en", &out, &len, &err));
  EXPECT_EQ(out, nullptr);  // nothing open yet
  EXPECT_EQ(len, 0u);

  // The ASN file is put in the city slot, and the database type must give it away. The correct
  // pair then opens on the same handle, so the failed attempt left nothing in the way.
  EXPECT_FALSE(nolt_core_open_geoip(core_, kAsn.c_str(), kAsn.c_str(), &err));
  const std::string wrong = take(err);
  EXPECT_TRUE(wrong.starts_with("geoip.wrong_database_type: city ")) << wrong;
  EXPECT_TRUE(wrong.ends_with("City")) << wrong;
  ASSERT_TRUE(nolt_core_open_geoip(core_, kCity.c_str(), kAsn.c_str(), &err)) << take(err);
  EXPECT_TRUE(snapshot().effective_capabilities().destination_enrichment());

  struct Case {
    const char* language;
    const char* country;
  };
  // "zh-cn" differs from "zh-CN" only in case and must fall back to English.
  for (const Case c : {Case{"zh-CN", "瑞典"}, Case{"zh-cn", "Sweden"}, Case{"en", "Sweden"}}) {
    SCOPED_TRACE(c.language);
    ASSERT_TRUE(nolt_core_locate_protobuf(core_, "89.160.20.112", c.language, &out, &len, &err)) << take(err);
    nolt::v1::IpLocation location;
    ASSERT_TRUE(location.ParseFromArray(out, static_cast<int>(len)));
    EXPECT_EQ(location.country_name(), c.country);
    nolt_core_bytes_free(out, len);
  }
  // A private address has no entry in the test data, which is a success without a reply.
  EXPECT_TRUE(nolt_core_locate_protobuf(core_, "10.0.0.1", "en", &out, &len, &err));
  EXPECT_EQ(out, nullptr);
  // A leading zero is refused because it is ambiguous: some parsers read 010 as octal, which is 8,
  // and others as 10.
  EXPECT_FALSE(nolt_core_locate_protobuf(core_, "010.0.0.1", "en", &out, &len, &err));
  EXPECT_EQ(take(err), "schema.invalid_ip: 010.0.0.1: invalid IP address syntax");

  std::uint64_t epoch = 0;
  EXPECT_TRUE(nolt_core_geoip_build_epoch(kCity.c_str(), 0, &epoch, &err)) << take(err);
  EXPECT_GT(epoch, 0u);
  EXPECT_FALSE(nolt_core_geoip_build_epoch(kCity.c_str(), 2, &epoch, &err));
  EXPECT_EQ(take(err), "ffi.invalid_argument: unknown database kind 2");
}

TEST(CreateCore, RefusesWhatItCannotOpen) {
  char* err = nullptr;
  // "/tmp/" takes bytes 0 to 4, so the fault is at index 5. 0xC3 needs a continuation byte and "("
  // is not one, which makes the sequence invalid rather than incomplete.
  EXPECT_EQ(nolt_core_create("/tmp/\xc3(", &err), nullptr);
  EXPECT_EQ(take(err), "ffi.invalid_utf8: database_path: invalid utf-8 sequence of 1 bytes from index 5");

  ScratchDir dir;
  // The first create lays down a valid database. The core is destroyed before the version is
  // changed, and the inner block closes the editing connection before the file is opened again.
  NoltCore* core = nolt_core_create(dir.database().c_str(), &err);
  ASSERT_NE(core, nullptr);
  nolt_core_destroy(core);
  {
    auto connection = nolt_store::sqlite::Connection::open(dir.database());
    ASSERT_TRUE(
        connection->execute_script("UPDATE schema_metadata SET value = '2' WHERE key = 'schema_version';").ok());
  }
  EXPECT_EQ(nolt_core_create(dir.database().c_str(), &err), nullptr);
  EXPECT_EQ(take(err), "store.unsupported_version: unsupported database schema version: 2");
}

TEST_F(CInterface, VocabularyExamples) {
  char* err = nullptr;
  // One byte below the minimum of 10485760, which is 10 MiB.
  EXPECT_FALSE(nolt_core_set_database_limit(core_, 10485759, &err));
  EXPECT_EQ(take(err), "core.invalid_storage_limit: the database limit must be between 10485760 and 2147483648 bytes");
  auto v2 = network_envelope({.flow = 1, .wall_ms = wall_now()});
  v2.set_schema_version(2);
  std::string error;
  // An unsupported version is the observation's own fault, so the status is 0 and not -1.
  EXPECT_EQ(ingest(bytes_of(v2), &error), 0);
  EXPECT_EQ(error, "normalize.unsupported_schema_version: unsupported schema version 2; expected 1");
  nolt::v1::RuleSettingUpdate rule;
  rule.set_rule_id("X-1");
  const std::string data = rule.SerializeAsString();
  EXPECT_FALSE(nolt_core_update_rule_protobuf(core_, bytes(data), data.size(), &err));
  EXPECT_EQ(take(err), "core.unknown_rule: unknown rule: X-1");
}

}  // namespace
