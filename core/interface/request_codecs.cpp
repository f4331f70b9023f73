/*
 * Decodes trust updates and AI requests from protobuf wire bytes into plain records. Each public
 * function hands decode a lambda that maps field numbers to members; decode runs read_fields over
 * an Input, which wraps the cursor and holds the first fault. Embedded messages get an Input of
 * their own over just their bytes, with one level less of nesting allowed, and their fault is
 * copied outwards. Field order is free, a repeated single value takes the last one, and unknown
 * fields are skipped.
 */
#include "core/interface/request_codecs.h"

#include <cstdint>
#include <string_view>
#include <utility>

#include "core/schema/wire_cursor.h"
#include "schema/wire_limits.h"
#include "shared/base/utf8.h"

namespace nolt_core::wire {

namespace {

using nolt_shared::err;

using nolt_schema::wire::CursorFault;
using nolt_schema::wire::WireCursor;
using nolt_schema::wire::WireType;

// This decoder's wording of a cursor fault.
const char* describe(CursorFault fault) {
  // There is no default label, so a compiler that checks enumeration switches can point out a
  // newly added fault. The value none leaves the switch and gets the general wording below.
  switch (fault) {
    case CursorFault::invalid_varint: return "invalid varint";
    case CursorFault::key_above_32_bits: return "key above 32 bits";
    case CursorFault::key_too_long: return "key written in too many bytes";
    case CursorFault::length_too_long: return "length written in too many bytes";
    case CursorFault::invalid_wire_type: return "invalid wire type";
    case CursorFault::field_number_zero: return "field number 0";
    case CursorFault::truncated: return "input ends inside a field";
    case CursorFault::length_past_input: return "length past the input";
    case CursorFault::end_group_unopened: return "end group without its start group";
    case CursorFault::end_group_mismatch: return "end group of another field";
    case CursorFault::nesting_too_deep: return "nesting too deep";
    case CursorFault::none: break;
  }
  return "malformed input";
}

// Written by hand rather than through the generated parser: that parser
// refuses keys and lengths written in more than five bytes, which are valid
// encodings here (a key fails only by its value, a length is any varint).
// So the cursor is given no limit on a key's bytes.
//
// One message's bytes. Each reader records the first fault and fails.
class Input {
 public:
  Input(const std::uint8_t* p, std::size_t size) : cursor_(p, size) {}

  bool done() const { return cursor_.at_end(); }
  // The fallback covers a reader that returned false without recording a description.
  std::string fault() const { return fault_.value_or("malformed input"); }

  // The right side of || runs just when the cursor fails; it records the fault and yields false,
  // so the whole expression is the success flag.
  bool varint(std::uint64_t& value) { return cursor_.varint(value) || cursor_failed(); }
  bool key(std::uint32_t& number, WireType& type) { return cursor_.key(number, type) || cursor_failed(); }
  // Reads a length and that many bytes.
  bool delimited(std::string_view& out) { return cursor_.delimited(out) || cursor_failed(); }
  bool skip(WireType type, std::uint32_t number, int depth_left) {
    return cursor_.skip(type, number, depth_left) || cursor_failed();
  }

  // Returning false lets callers write the check and its fault as one expression, as expect does.
  // A later description is dropped, so the text names the earliest problem.
  bool fail(std::string description) {
    if (!fault_) fault_ = std::move(description);
    return false;
  }

  // Lets an embedded message's fault become the enclosing message's.
  bool fail_with(const Input& inner) { return fail(inner.fault()); }

 private:
  bool cursor_failed() { return fail(describe(cursor_.fault())); }

  WireCursor cursor_;
  std::optional<std::string> fault_;
};

// What a field reader says of one field.
enum class Field : std::uint8_t { read, failed, unknown };

// Since fail returns false, of(in.fail(...)) records a fault and yields Field::failed in one step.
Field of(bool ok) { return ok ? Field::read : Field::failed; }

// Reads every field of one message; `on_field(number, type, in, depth_left)`
// decodes the known ones into the record being built.
template <typename OnField>
bool read_fields(Input& in, int depth_left, OnField&& on_field) {
  while (!in.done()) {
    std::uint32_t number = 0;
    WireType type = WireType::varint;
    if (!in.key(number, type)) return false;
    // A callback that answers unknown must not have read anything from the input: skip below
    // starts at the field's value, directly after the key.
    const Field f = on_field(number, type, in, depth_left);
    if (f == Field::failed) return false;
    // Skipping gets the nesting allowance too, because an unknown field may be a group that holds
    // further groups.
    if (f == Field::unknown && !in.skip(type, number, depth_left)) return false;
  }
  return true;
}

// A known field number with another wire type fails the whole message; it is not skipped like an
// unknown field.
bool expect(Input& in, WireType type, WireType wanted) { return type == wanted || in.fail("wrong wire type"); }

bool read_u64(Input& in, WireType type, std::uint64_t& out) {
  return expect(in, type, WireType::varint) && in.varint(out);
}

Field read_bool(Input& in, WireType type, bool& out) {
  std::uint64_t v = 0;
  if (!read_u64(in, type, v)) return Field::failed;
  // Compares all 64 bits, so 2 reads as true, and so does 4294967296, whose low 32 bits are zero.
  out = v != 0;
  return Field::read;
}

// The low 32 bits, as the signed or unsigned number the field holds.
template <typename Int>
Field read_low32(Input& in, WireType type, Int& out) {
  std::uint64_t v = 0;
  if (!read_u64(in, type, v)) return Field::failed;
  // A negative int32 arrives as a 64-bit varint: -1 is sixty-four one bits, the cut leaves
  // FFFFFFFF, and the cast gives -1 again. Likewise 4294967297 becomes 1. Larger values are thus
  // cut down, not refused.
  out = static_cast<Int>(static_cast<std::uint32_t>(v));
  return Field::read;
}

Field read_bytes(Input& in, WireType type, Bytes& out) {
  std::string_view v;
  if (!expect(in, type, WireType::length_delimited) || !in.delimited(v)) return Field::failed;
  // Replaces earlier content, so a repeated field keeps its last value. No UTF-8 check applies to
  // bytes.
  out.assign(v.begin(), v.end());
  return Field::read;
}

Field read_string(Input& in, WireType type, std::string& out) {
  std::string_view v;
  if (!expect(in, type, WireType::length_delimited) || !in.delimited(v)) return Field::failed;
  // Checked before assigning, so a refused string leaves the target as it was.
  if (!nolt_shared::is_valid_utf8(v)) return of(in.fail("string is not UTF-8"));
  out.assign(v);
  return Field::read;
}

// Decodes an embedded message into `target`, merging with what it holds.
template <typename T, typename Reader>
Field read_message(Input& in, WireType type, int depth_left, T& target, Reader reader) {
  std::string_view v;
  if (!expect(in, type, WireType::length_delimited) || !in.delimited(v)) return Field::failed;
  // The allowance is spent one level per embedded message: at 1 a message may still be entered and
  // its reader gets 0, and a message inside that one is refused. This bounds the recursion through
  // reader.
  if (depth_left == 0) return of(in.fail("nesting too deep"));
  // The inner Input covers just the embedded bytes, so its end is the end of the submessage, and a
  // field inside cannot run into the enclosing message's next field.
  Input inner(reinterpret_cast<const std::uint8_t*>(v.data()), v.size());
  // The reader writes straight into target, so a failure may leave it half filled; decode then
  // discards the whole record.
  if (!reader(inner, depth_left - 1, target)) return of(in.fail_with(inner));
  return Field::read;
}

bool read_subject(Input& in, int depth_left, TrustSubject& s) {
  // The callback ignores its depth argument because no known field here is itself a message.
  return read_fields(in, depth_left, [&](std::uint32_t n, WireType t, Input& i, int) {
    switch (n) {
      case 1: return read_string(i, t, s.executable_path);
      case 2: return read_string(i, t, s.signer);
      default: return Field::unknown;
    }
  });
}

bool read_configuration(Input& in, int depth_left, AiConfiguration& c) {
  return read_fields(in, depth_left, [&](std::uint32_t n, WireType t, Input& i, int) {
    switch (n) {
      case 1: return read_bool(i, t, c.enabled);
      // Stored as a bare number; values outside the known providers are kept as they are.
      case 2: return read_low32(i, t, c.provider);
      case 3: return read_string(i, t, c.endpoint);
      case 4: return read_string(i, t, c.model_id);
      case 5: return read_low32(i, t, c.daily_case_limit);
      // Each occurrence appends one element, including an empty string. When a configuration
      // arrives in two pieces with masks "a" and "b", the list ends as "a", "b", whereas endpoint
      // keeps the later value.
      case 6: return read_string(i, t, c.always_mask.emplace_back());
      case 7: return read_bool(i, t, c.daily_leads_enabled);
      default: return Field::unknown;
    }
  });
}

bool read_feedback(Input& in, int depth_left, AiFeedback& f) {
  return read_fields(in, depth_left, [&](std::uint32_t n, WireType t, Input& i, int) {
    switch (n) {
      case 1: return read_string(i, t, f.assessment_id);
      case 2: return read_string(i, t, f.value);
      default: return Field::unknown;
    }
  });
}

bool read_remote_response(Input& in, int depth_left, AiRemoteResponse& r) {
  return read_fields(in, depth_left, [&](std::uint32_t n, WireType t, Input& i, int) {
    switch (n) {
      case 1: return read_string(i, t, r.request_id);
      case 2: return read_string(i, t, r.operation_id);
      // Kept as raw bytes; the content is not interpreted at this level.
      case 3: return read_bytes(i, t, r.response);
      default: return Field::unknown;
    }
  });
}

bool read_remote_failure(Input& in, int depth_left, AiRemoteFailure& f) {
  return read_fields(in, depth_left, [&](std::uint32_t n, WireType t, Input& i, int) {
    switch (n) {
      case 1: return read_string(i, t, f.request_id);
      case 2: return read_string(i, t, f.operation_id);
      case 3: return read_bool(i, t, f.retryable);
      default: return Field::unknown;
    }
  });
}

// The member of a choice that arrived: the same member again is kept (and a
// message member merged into), another one replaces it.
template <typename Member, typename Choice>
Member& member(Choice& choice) {
  // Emplacing on a different alternative destroys the old one. With a configuration, then a
  // cancel, then a configuration, the last one starts from defaults and nothing of the first
  // remains.
  if (!std::holds_alternative<Member>(choice)) choice.template emplace<Member>();
  return std::get<Member>(choice);
}

// A string or boolean member replaces its previous value.
template <typename Member, typename Choice, typename Value>
Field replace_member(Choice& choice, Field read, Value&& value) {
  // The value must be taken by reference. Callers pass the read and the variable it fills as
  // arguments of the same call, whose evaluation order is not fixed; the reference is looked at
  // here, after the read has finished. A by-value parameter could copy the variable while it is
  // still empty.
  if (read == Field::read) choice.template emplace<Member>(Member{std::forward<Value>(value)});
  return read;
}

Field read_command_member(AiCommandChoice& c, std::uint32_t n, WireType t, Input& i, int depth_left) {
  bool flag = false;
  std::string text;
  switch (n) {
    // The field's arrival selects the command, whatever the flag: a false still makes the choice a
    // StatusCommand that holds false.
    case 1: return replace_member<StatusCommand>(c, read_bool(i, t, flag), flag);
    // The choice changes to this member before its bytes are known to be good. That is harmless
    // because a failed read makes decode drop the record. An empty message selects the member with
    // its defaults.
    case 2: return read_message(i, t, depth_left, member<AiConfiguration>(c), read_configuration);
    case 3: return replace_member<BeginSendCommand>(c, read_string(i, t, text), std::move(text));
    case 4: return replace_member<CancelCommand>(c, read_string(i, t, text), std::move(text));
    case 5: return replace_member<FailedCommand>(c, read_string(i, t, text), std::move(text));
    case 6: return replace_member<ClearHistoryCommand>(c, read_bool(i, t, flag), flag);
    case 7: return read_message(i, t, depth_left, member<AiFeedback>(c), read_feedback);
    case 8: return replace_member<ExportSampleCommand>(c, read_string(i, t, text), std::move(text));
    case 9: return replace_member<ResumeRemoteCommand>(c, read_bool(i, t, flag), flag);
    case 10: return read_message(i, t, depth_left, member<AiRemoteResponse>(c), read_remote_response);
    case 11: return read_message(i, t, depth_left, member<AiRemoteFailure>(c), read_remote_failure);
    default: return Field::unknown;
  }
}

// Decodes a top-level message; no partial record leaves on failure.
template <typename Record, typename OnField>
DecodeResult<Record> decode(const std::uint8_t* data, std::size_t size, OnField&& on_field) {
  // Lives here until all fields are read, so callers get either a complete record or a
  // DecodeFailure. Fields that never arrive keep their default-constructed values, and a message
  // without fields succeeds.
  Record record;
  Input in(data, size);
  if (!read_fields(in, nolt_wire::kMaxNestingDepth, [&](std::uint32_t n, WireType t, Input& i, int depth_left) {
        return on_field(record, n, t, i, depth_left);
      })) {
    return err(DecodeFailure{in.fault()});
  }
  return record;
}

}  // namespace

DecodeResult<BinaryTrustUpdate> decode_binary_trust_update(const std::uint8_t* data, std::size_t size) {
  return decode<BinaryTrustUpdate>(
      data, size, [](BinaryTrustUpdate& u, std::uint32_t n, WireType t, Input& i, int depth_left) {
        Bytes digest;
        bool flag = false;
        switch (n) {
          case 1:
            // Created on first sight only, so a second subject field merges into the first: one
            // carrying the path and another the signer give a subject with both.
            if (!u.subject) u.subject.emplace();
            return read_message(i, t, depth_left, *u.subject, read_subject);
          // Fields 2 to 4 share one choice, so the last to arrive decides the action. The digest
          // is taken at the length it has on the wire.
          case 2: return replace_member<ApproveSha256>(u.action, read_bytes(i, t, digest), std::move(digest));
          case 3: return replace_member<ObservedSha256>(u.action, read_bytes(i, t, digest), std::move(digest));
          case 4: return replace_member<Revoke>(u.action, read_bool(i, t, flag), flag);
          default: return Field::unknown;
        }
      });
}

DecodeResult<AiCommand> decode_ai_command(const std::uint8_t* data, std::size_t size) {
  // The record is a single choice, so its field numbers are handled by the shared command reader.
  return decode<AiCommand>(data, size, [](AiCommand& c, std::uint32_t n, WireType t, Input& i, int depth_left) {
    return read_command_member(c.command, n, t, i, depth_left);
  });
}

DecodeResult<AiPrepareRequest> decode_ai_prepare_request(const std::uint8_t* data, std::size_t size) {
  return decode<AiPrepareRequest>(data, size, [](AiPrepareRequest& r, std::uint32_t n, WireType t, Input& i, int) {
    switch (n) {
      case 1: return read_low32(i, t, r.purpose);
      // Engages the optional even for an empty string, which keeps "sent but empty" apart from
      // "not sent"; a repeated field starts afresh.
      case 2: return read_string(i, t, r.finding_id.emplace());
      default: return Field::unknown;
    }
  });
}

DecodeResult<AiIngestResponse> decode_ai_ingest_response(const std::uint8_t* data, std::size_t size) {
  return decode<AiIngestResponse>(data, size, [](AiIngestResponse& r, std::uint32_t n, WireType t, Input& i, int) {
    // Neither field is required: if one is missing, the message still decodes.
    switch (n) {
      case 1: return read_string(i, t, r.request_id);
      case 2: return read_bytes(i, t, r.response);
      default: return Field::unknown;
    }
  });
}

// Takes no argument, so the wording of a DecodeFailure does not appear in this error.
CoreError invalid_binary_decision() { return CoreError("api.invalid_request", "invalid binary decision"); }

CoreError invalid_ai_protobuf() { return CoreError("ai.invalid_request", "Invalid AI protobuf"); }

}  // namespace nolt_core::wire
