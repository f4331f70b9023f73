/*
 * Builds protobuf messages byte by byte with small writer functions, runs them through the four
 * decoders and compares each result with a whole expected record or a fixed error text. The
 * writers compose: a finished field is a plain string, so it can be joined to others or become the
 * body of an enclosing field. One table covers all four decoders through a common variant, and the
 * other goes straight to the command decoder. The rows share no state, so their order does not
 * matter.
 */
#include "core/interface/request_codecs.h"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <gtest/gtest.h>

namespace nolt_core::wire {
namespace {

// Writes seven bits per byte, lowest group first, with the top bit set on all bytes but the last:
// 300 becomes AC 02. The final push stands outside the loop, so 0 still gives one byte. The output
// has the shortest form; rows that need a padded or truncated varint spell out the bytes
// themselves.
std::string varint(std::uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}
// Field 1 with wire type 2 gives 0A. Neither argument is checked, which lets rows build field
// number 0 and wire types 6 and 7. The field is widened before the shift so that a large number
// keeps its top bits.
std::string key(std::uint32_t field, int wire_type) {
  return varint((static_cast<std::uint64_t>(field) << 3) | static_cast<std::uint64_t>(wire_type));
}
std::string vi(std::uint32_t field, std::uint64_t value) { return key(field, 0) + varint(value); }
// The length is taken from the finished payload, so it is right by construction. Rows that need a
// false length join key() and varint() by hand.
std::string ld(std::uint32_t field, const std::string& bytes) { return key(field, 2) + varint(bytes.size()) + bytes; }
// Opens the groups, places `inner` in the deepest one and closes them all. Because they share one
// field number, each end key matches whichever group is open.
std::string groups(int depth, const std::string& inner = "") {
  std::string out;
  for (int i = 0; i < depth; ++i) out += key(20, 3);
  out += inner;
  for (int i = 0; i < depth; ++i) out += key(20, 4);
  return out;
}
// Converting each char to an unsigned byte keeps its bits even where char is signed, so \xFF
// arrives as 255.
Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

enum class Decoder { binary_trust, command, prepare, ingest };
using Record = std::variant<BinaryTrustUpdate, AiCommand, AiPrepareRequest, AiIngestResponse>;

// Decodes as the exports do, with their fixed error in place of the failure.
nolt_shared::Result<Record, CoreError> decode(Decoder d, const std::string& input) {
  // The pointer borrows the string's bytes and is used only before this call returns.
  const auto* data = reinterpret_cast<const std::uint8_t*>(input.data());
  // Generic because each decoder returns a different result type. It drops the decoder's own
  // description on failure and lifts the record into the common variant on success.
  auto wrap = [](auto r, CoreError e) -> nolt_shared::Result<Record, CoreError> {
    if (!r) return nolt_shared::err(std::move(e));
    return Record(std::move(*r));
  };
  switch (d) {
    case Decoder::binary_trust: return wrap(decode_binary_trust_update(data, input.size()), invalid_binary_decision());
    case Decoder::command: return wrap(decode_ai_command(data, input.size()), invalid_ai_protobuf());
    case Decoder::prepare: return wrap(decode_ai_prepare_request(data, input.size()), invalid_ai_protobuf());
    case Decoder::ingest: return wrap(decode_ai_ingest_response(data, input.size()), invalid_ai_protobuf());
  }
  // Reached only if `d` holds none of the enumerators, since each case returns.
  return nolt_shared::err(CoreError());
}

// What two field-2 messages must add up to. The first sets enabled and the masks "x" and ""; the
// second sets provider 7, the model and the mask "y". Single fields absent from the second
// survive, and the list is appended to, with its empty entry kept.
AiConfiguration merged_configuration() {
  AiConfiguration c;
  c.enabled = true;
  c.provider = 7;
  c.model_id = "m";
  c.always_mask = {"x", "", "y"};
  return c;
}

constexpr const char* kAiError = "ai.invalid_request: Invalid AI protobuf";
constexpr const char* kBinaryError = "api.invalid_request: invalid binary decision";

TEST(RequestDecoding, EdgeCases) {
  struct Case {
    const char* name;
    Decoder decoder;
    std::string input;
    std::optional<Record> expected;  // nothing: the decode fails
    // A row without an expected record must set this, because the loop compares it as text.
    const char* error = nullptr;     // the export's error text when it fails
  };
  // FF cannot occur in UTF-8, so string fields must refuse these bytes while bytes fields must
  // keep them.
  const std::string bad_utf8 = "\xFF\xFE";
  // Some rows sit on exact limits. An embedded message uses one of the 100 nesting levels, so
  // configure may hold 99 groups but not 100. Nine FF bytes and 01 encode 2^64-1, whose low 32
  // bits read as -1. The six-byte key 8A 80 80 80 80 00 is a padded 0A; those literals pass their
  // size explicitly because they contain zero bytes. In "embedded message past its length" the
  // five bytes do exist in the input, so only a check against the enclosing two-byte message can
  // refuse them.
  const Case cases[] = {
      // Empty buffers decode to the all-default records.
      {"empty binary trust", Decoder::binary_trust, "", BinaryTrustUpdate{}},
      {"empty command", Decoder::command, "", AiCommand{}},
      {"empty prepare", Decoder::prepare, "", AiPrepareRequest{}},
      {"empty ingest", Decoder::ingest, "", AiIngestResponse{}},
      // Unknown fields are skipped.
      {"command field 12 only", Decoder::command, vi(12, 1), AiCommand{}},
      {"unknown group and fixed fields", Decoder::command,
       key(20, 3) + vi(1, 5) + key(20, 4) + key(21, 1) + std::string(8, '\0') + key(22, 5) + std::string(4, '\0'),
       AiCommand{}},
      {"100 nested groups", Decoder::prepare, groups(100), AiPrepareRequest{}},
      {"a scalar inside 100 nested groups", Decoder::prepare, groups(100, vi(1, 1)), AiPrepareRequest{}},
      // Choices keep their last member; same message members merge.
      {"begin_send then cancel", Decoder::command, ld(3, "a") + ld(4, "b"), AiCommand{CancelCommand{"b"}}},
      {"configure twice merges", Decoder::command,
       ld(2, vi(1, 1) + ld(6, "x") + ld(6, "")) + ld(2, vi(2, 7) + ld(4, "m") + ld(6, "y")),
       AiCommand{merged_configuration()}},
      {"status false is present", Decoder::command, vi(1, 0), AiCommand{StatusCommand{false}}},
      {"remote response keeps raw bytes", Decoder::command, ld(10, ld(1, "r") + ld(2, "o") + ld(3, bad_utf8)),
       AiCommand{AiRemoteResponse{"r", "o", bytes(bad_utf8)}}},
      {"approve then revoke", Decoder::binary_trust, ld(2, std::string(32, 'a')) + vi(4, 1),
       BinaryTrustUpdate{std::nullopt, Revoke{true}}},
      {"revoke false alone", Decoder::binary_trust, vi(4, 0), BinaryTrustUpdate{std::nullopt, Revoke{false}}},
      {"empty approval is present", Decoder::binary_trust, ld(2, ""), BinaryTrustUpdate{std::nullopt, ApproveSha256{}}},
      {"subject twice merges", Decoder::binary_trust,
       ld(1, ld(1, "/a")) + ld(1, ld(2, "s")) + ld(3, std::string(31, 'd')),
       BinaryTrustUpdate{TrustSubject{"/a", "s"}, ObservedSha256{Bytes(31, 'd')}}},
      {"empty finding id is present", Decoder::prepare, vi(1, 1) + ld(2, ""), AiPrepareRequest{1, ""}},
      {"purpose 9 kept", Decoder::prepare, vi(1, 9), AiPrepareRequest{9, std::nullopt}},
      {"ten-byte varint keeps the low 32 bits", Decoder::prepare, key(1, 0) + std::string(9, '\xFF') + "\x01",
       AiPrepareRequest{-1, std::nullopt}},
      {"response holds any bytes", Decoder::ingest, ld(1, "id") + ld(2, bad_utf8),
       AiIngestResponse{"id", bytes(bad_utf8)}},
      // A key fails only by its value and a length is any varint, however long.
      {"key in six bytes", Decoder::ingest, std::string("\x8A\x80\x80\x80\x80\x00\x01x", 8), AiIngestResponse{"x", {}}},
      {"length in six bytes", Decoder::ingest, std::string("\x0A\x81\x80\x80\x80\x80\x00x", 8),
       AiIngestResponse{"x", {}}},
      {"configure holding 99 nested groups", Decoder::command, ld(2, groups(99)), AiCommand{AiConfiguration{}}},
      // Malformed encodings.
      {"purpose length-delimited", Decoder::prepare, ld(1, "x"), std::nullopt, kAiError},
      {"known field wrong wire type inside configure", Decoder::command, ld(2, ld(1, "x")), std::nullopt, kAiError},
      {"string not UTF-8", Decoder::ingest, ld(1, bad_utf8), std::nullopt, kAiError},
      {"nested string not UTF-8", Decoder::binary_trust, ld(1, ld(2, bad_utf8)), std::nullopt, kBinaryError},
      {"truncated varint", Decoder::prepare, key(1, 0) + "\x80", std::nullopt, kAiError},
      {"tenth varint byte over 1", Decoder::prepare, key(1, 0) + std::string(9, '\xFF') + "\x02", std::nullopt,
       kAiError},
      {"eleven-byte varint", Decoder::prepare, key(1, 0) + std::string(10, '\xFF') + "\x01", std::nullopt, kAiError},
      {"key over 32 bits", Decoder::command, varint(std::uint64_t{1} << 35) + std::string(1, '\0'), std::nullopt,
       kAiError},
      {"wire type 6", Decoder::command, key(20, 6), std::nullopt, kAiError},
      {"wire type 7", Decoder::command, key(20, 7), std::nullopt, kAiError},
      {"field number 0", Decoder::ingest, vi(0, 1), std::nullopt, kAiError},
      {"length past the input", Decoder::ingest, key(1, 2) + varint(5) + "ab", std::nullopt, kAiError},
      {"embedded message past its length", Decoder::binary_trust,
       key(1, 2) + varint(2) + key(1, 2) + varint(5) + "abcde", std::nullopt, kBinaryError},
      {"end group without start", Decoder::command, key(20, 4), std::nullopt, kAiError},
      {"end group of another field", Decoder::command, key(20, 3) + key(21, 4), std::nullopt, kAiError},
      {"group never closed", Decoder::command, key(20, 3) + vi(1, 1), std::nullopt, kAiError},
      {"101 nested groups", Decoder::prepare, groups(101), std::nullopt, kAiError},
      {"configure holding 100 nested groups", Decoder::command, ld(2, groups(100)), std::nullopt, kAiError},
      {"input ends inside a fixed field", Decoder::ingest, key(20, 1) + "1234", std::nullopt, kAiError},
      {"bad member value fails the whole decode", Decoder::command, ld(3, "a") + ld(7, ld(1, bad_utf8)), std::nullopt,
       kAiError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode(c.decoder, c.input);
    if (c.expected) {
      // An assertion is needed before the dereference below; it ends the whole test, so later rows
      // do not run.
      ASSERT_TRUE(r) << r.error().to_string();
      // Variant equality compares the alternative as well as the fields, so the right text in the
      // wrong command type also fails.
      EXPECT_TRUE(*r == *c.expected);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
}

// Together with the cancel and remote response rows of the table above, these rows reach every
// member of the command choice.
TEST(RequestDecoding, DecodesEveryCommandMember) {
  struct Case {
    std::string input;
    AiCommandChoice expected;
  };
  // Several members carry only a string, so the expected type is what tells them apart. The last
  // row gives its fields out of number order and a limit 33 bits wide, 0x1FFFFFFFF, of which the
  // low 32 bits remain.
  const Case cases[] = {
      {vi(1, 1), StatusCommand{true}},
      {ld(3, "p"), BeginSendCommand{"p"}},
      {ld(5, "p"), FailedCommand{"p"}},
      {vi(6, 1), ClearHistoryCommand{true}},
      {ld(7, ld(1, "a") + ld(2, "useful")), AiFeedback{"a", "useful"}},
      {ld(8, "a"), ExportSampleCommand{"a"}},
      {vi(9, 1), ResumeRemoteCommand{true}},
      {ld(11, ld(1, "r") + ld(2, "o") + vi(3, 1)), AiRemoteFailure{"r", "o", true}},
      {ld(2, vi(5, 0x1FFFFFFFF) + vi(7, 1) + ld(3, "https://x")),
       AiConfiguration{false, 0, "https://x", "", 0xFFFFFFFF, {}, true}},
  };
  for (const Case& c : cases) {
    // The index equals the member's field number, because monostate occupies index 0: a failing
    // feedback row is traced as 7.
    SCOPED_TRACE(c.expected.index());
    auto r = decode_ai_command(reinterpret_cast<const std::uint8_t*>(c.input.data()), c.input.size());
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->command == c.expected);
  }
}

}  // namespace
}  // namespace nolt_core::wire
