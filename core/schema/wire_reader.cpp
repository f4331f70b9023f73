/*
 * Turns protobuf descriptors into flat field tables once, then checks input bytes against those
 * tables without building a message. check() starts a Walker at table 0, the root; message() reads
 * keys and looks them up, field() compares the wire type and goes back into message() for a
 * submessage, and unknown fields go to the cursor's skip. On a fault the description is set where
 * it happened, and each message() call on the way out appends its field, so the context grows from
 * the inside out. check() then joins both into one text.
 */
#include "core/schema/wire_reader.h"

#include <algorithm>
#include <utility>

#include "core/schema/wire_cursor.h"
#include "shared/base/utf8.h"

namespace nolt_schema::wire {

namespace {

using google::protobuf::FieldDescriptor;
using Kind = WireShape::Kind;

// The generated parser reads a key in at most five bytes; a longer
// (zero-padded) form of a 32-bit key would pass here and fail there.
// The generated parser refuses keys and lengths written in more bytes.
constexpr int kMaxPrefixBytes = 5;

// Indexed by the number of the wire type, so the order must follow the WireType values 0 to 5.
constexpr const char* kWireTypeNames[] = {"Varint",     "SixtyFourBit", "LengthDelimited",
                                          "StartGroup", "EndGroup",     "ThirtyTwoBit"};

// Gives the wire type of a single value; field() accepts the packed form of repeated numbers
// separately.
WireType wire_type_of(Kind kind) {
  switch (kind) {
    case Kind::varint: return WireType::varint;
    case Kind::fixed64: return WireType::fixed64;
    case Kind::fixed32: return WireType::fixed32;
    case Kind::group: return WireType::start_group;
    case Kind::string:
    case Kind::bytes:
    case Kind::message: return WireType::length_delimited;
  }
  return WireType::length_delimited;
}

// The index stays in range because key() refuses wire types 6 and 7 before a type gets here.
const char* wire_type_name(WireType type) { return kWireTypeNames[static_cast<std::size_t>(type)]; }

// This checker's wording of a cursor fault.
std::string describe(const WireCursor& cursor) {
  switch (cursor.fault()) {
    case CursorFault::invalid_varint: return "invalid varint";
    case CursorFault::key_above_32_bits: return "invalid key value: " + std::to_string(cursor.fault_value());
    case CursorFault::key_too_long: return "invalid key value: encoded in more than 5 bytes";
    case CursorFault::length_too_long: return "invalid length value: encoded in more than 5 bytes";
    case CursorFault::invalid_wire_type: return "invalid wire type value: " + std::to_string(cursor.fault_value());
    case CursorFault::field_number_zero: return "invalid tag value: 0";
    case CursorFault::truncated:
    case CursorFault::length_past_input: return "buffer underflow";
    case CursorFault::end_group_unopened:
    case CursorFault::end_group_mismatch: return "unexpected end group tag";
    case CursorFault::nesting_too_deep: return "recursion limit reached";
    case CursorFault::none: break;
  }
  return "malformed input";
}

// Integers, bools and enums reach the default, since they all travel as varints and their values
// are not interpreted here.
Kind kind_of(const FieldDescriptor& f) {
  switch (f.type()) {
    case FieldDescriptor::TYPE_DOUBLE:
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64: return Kind::fixed64;
    case FieldDescriptor::TYPE_FLOAT:
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32: return Kind::fixed32;
    case FieldDescriptor::TYPE_STRING: return Kind::string;
    case FieldDescriptor::TYPE_BYTES: return Kind::bytes;
    case FieldDescriptor::TYPE_MESSAGE: return Kind::message;
    case FieldDescriptor::TYPE_GROUP: return Kind::group;
    default: return Kind::varint;
  }
}

// A fault and the known fields it happened in, innermost first.
struct Fault {
  std::string description;
  // These point into the tables of the WireShape, so a Fault must not outlive it.
  std::vector<const WireShape::Field*> context;
};

// One pass over one input. It refers to the tables and the bytes without owning them, so both must
// outlive it; check() makes a new one per call, which leaves the shared tables read-only.
class Walker {
 public:
  Walker(const std::vector<WireShape::Message>& messages, std::string_view bytes)
      : messages_(messages), in_(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), kMaxPrefixBytes) {}

  // The root has no length prefix, so its limit is the end of the input.
  bool run(Fault& fault) { return message(0, in_.position() + in_.remaining(), kMaxNestingDepth, fault); }

 private:
  static bool fail(Fault& fault, std::string description) {
    fault.description = std::move(description);
    return false;
  }

  // Turns the cursor's last fault into this reader's wording.
  bool cursor_failed(Fault& fault) const { return fail(fault, describe(in_)); }

  // In these wrappers cursor_failed() runs only after a failed read, while the cursor still holds
  // that fault, and its result is always false.
  bool varint(std::uint64_t& value, Fault& fault) { return in_.varint(value) || cursor_failed(fault); }
  bool key(std::uint32_t& number, WireType& type, Fault& fault) {
    return in_.key(number, type) || cursor_failed(fault);
  }
  bool advance(std::uint64_t n, Fault& fault) { return in_.advance(n) || cursor_failed(fault); }
  bool length(std::uint64_t& n, Fault& fault) { return in_.length(n) || cursor_failed(fault); }
  bool skip(WireType type, std::uint32_t number, int depth_left, Fault& fault) {
    return in_.skip(type, number, depth_left) || cursor_failed(fault);
  }

  // Reads fields until `limit`; the message must end exactly there.
  bool message(int index, const std::uint8_t* limit, int depth_left, Fault& fault) {
    const WireShape::Message& m = messages_[static_cast<std::size_t>(index)];
    while (in_.position() < limit) {
      std::uint32_t number = 0;
      WireType type = WireType::varint;
      if (!key(number, type, fault)) return false;
      // The table ends at the highest declared number, so a larger number and a gap in the table
      // both count as unknown.
      const int fi = number < m.by_number.size() ? m.by_number[number] : -1;
      if (fi < 0) {
        if (!skip(type, number, depth_left, fault)) return false;
        continue;
      }
      const WireShape::Field& f = m.fields[static_cast<std::size_t>(fi)];
      if (!field(f, type, depth_left, fault)) {
        // Only a known field is added; a fault in a key or in an unknown field names just the
        // fields around it.
        fault.context.push_back(&f);
        return false;
      }
    }
    // The cursor is bounded by the whole input, not by this limit, so a field can run past its
    // message. With the limit at byte 10, a fixed32 value starting at byte 8 ends at 12 and is
    // refused here.
    if (in_.position() != limit) return fail(fault, "delimited length exceeded");
    return true;
  }

  bool field(const WireShape::Field& f, WireType type, int depth_left, Fault& fault) {
    const WireType expected = wire_type_of(f.kind);
    if (type != expected) {
      if (f.packable && type == WireType::length_delimited) return packed(f, fault);
      return fail(fault, std::string("invalid wire type: ") + wire_type_name(type) + " (expected " +
                             wire_type_name(expected) + ")");
    }
    std::uint64_t n = 0;
    switch (f.kind) {
      case Kind::varint: return varint(n, fault);
      case Kind::fixed64: return advance(8, fault);
      case Kind::fixed32: return advance(4, fault);
      // length() has already checked that n bytes remain, so this advance cannot run out of input.
      case Kind::bytes: return length(n, fault) && advance(n, fault);
      case Kind::string: {
        std::string_view text;
        if (!in_.delimited(text)) return cursor_failed(fault);
        if (!nolt_shared::is_valid_utf8(text)) {
          return fail(fault, "invalid string value: data is not UTF-8 encoded");
        }
        return true;
      }
      case Kind::message: {
        // The root starts with the full budget of 100, so a message nested 100 levels below it
        // still passes and level 101 is refused.
        if (depth_left == 0) return fail(fault, "recursion limit reached");
        if (!length(n, fault)) return false;
        return message(f.message, in_.position() + n, depth_left - 1, fault);
      }
      // A known group's end is not matched against its number.
      case Kind::group: return skip(WireType::start_group, 0, depth_left, fault);
    }
    return true;
  }

  // Checks a run of numbers behind one length; an empty run is valid. The last number may cross
  // the limit, which the test after the loop catches: a fixed32 run of length 6 reads 4 bytes,
  // then 4 more, and ends 2 past it.
  bool packed(const WireShape::Field& f, Fault& fault) {
    std::uint64_t n = 0;
    if (!length(n, fault)) return false;
    const std::uint8_t* limit = in_.position() + n;
    while (in_.position() < limit) {
      std::uint64_t v = 0;
      // Only the three number kinds are ever packable, so the last branch is fixed32.
      const bool ok = f.kind == Kind::varint    ? varint(v, fault)
                      : f.kind == Kind::fixed64 ? advance(8, fault)
                                                : advance(4, fault);
      if (!ok) return false;
    }
    if (in_.position() != limit) return fail(fault, "delimited length exceeded");
    return true;
  }

  const std::vector<WireShape::Message>& messages_;
  WireCursor in_;
};

}  // namespace

// The root is added first and so gets index 0, where Walker::run starts.
WireShape::WireShape(const google::protobuf::Descriptor& root) { add(root); }

// Returns the table index of a message type, building its table and those of its submessages when
// the descriptor is first seen.
int WireShape::add(const google::protobuf::Descriptor& d) {
  for (std::size_t i = 0; i < descriptors_.size(); ++i) {
    if (descriptors_[i] == &d) return static_cast<int>(i);
  }
  const int index = static_cast<int>(messages_.size());
  // The type is registered before its fields are walked, so a message that contains itself finds
  // its own index instead of recursing forever. Both vectors grow together, which keeps their
  // indices equal.
  descriptors_.push_back(&d);
  messages_.emplace_back();
  int max_number = 0;
  for (int i = 0; i < d.field_count(); ++i) max_number = std::max(max_number, d.field(i)->number());
  // One slot per number up to the highest: fields 1 and 5 give six slots, of which 0, 2, 3 and 4
  // stay -1.
  std::vector<int> by_number(static_cast<std::size_t>(max_number) + 1, -1);
  std::vector<Field> fields;
  for (int i = 0; i < d.field_count(); ++i) {
    const FieldDescriptor& fd = *d.field(i);
    Field f;
    f.kind = kind_of(fd);
    f.packable = fd.is_repeated() && (f.kind == Kind::varint || f.kind == Kind::fixed32 || f.kind == Kind::fixed64);
    f.message_name = d.name();
    f.field_name = fd.name();
    if (f.kind == Kind::message || f.kind == Kind::group) f.message = add(*fd.message_type());
    by_number[static_cast<std::size_t>(fd.number())] = static_cast<int>(fields.size());
    fields.push_back(std::move(f));
  }
  // Adding a nested type can grow messages_ and move its elements, so the tables are built in
  // locals and stored by index only after the loop.
  messages_[static_cast<std::size_t>(index)].by_number = std::move(by_number);
  messages_[static_cast<std::size_t>(index)].fields = std::move(fields);
  return index;
}

nolt_shared::Result<void, std::string> WireShape::check(std::string_view bytes) const {
  Fault fault;
  Walker walker(messages_, bytes);
  if (walker.run(fault)) return {};
  std::string text(kDecodeFailurePrefix);
  // A fault outside every known field leaves the context empty, and the text is then just the
  // prefix and the description.
  for (const Field* f : fault.context) {
    text += f->message_name;
    text += '.';
    text += f->field_name;
    text += ": ";
  }
  text += fault.description;
  return nolt_shared::err(std::move(text));
}

}  // namespace nolt_schema::wire
