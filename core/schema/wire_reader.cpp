#include "core/schema/wire_reader.h"

#include <algorithm>
#include <utility>

#include "shared/base/utf8.h"

namespace nolt_schema::wire {

namespace {

using google::protobuf::FieldDescriptor;
using Kind = WireShape::Kind;

constexpr std::uint64_t kMaxKey = 0xFFFFFFFFu;
constexpr int kMaxVarintBytes = 10;
constexpr int kMaxKeyBytes = 5;

enum WireType : std::uint8_t {
  kVarint = 0,
  kSixtyFourBit = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kThirtyTwoBit = 5,
};

constexpr const char* kWireTypeNames[] = {"Varint",   "SixtyFourBit", "LengthDelimited",
                                          "StartGroup", "EndGroup",   "ThirtyTwoBit"};

WireType wire_type_of(Kind kind) {
  switch (kind) {
    case Kind::varint: return kVarint;
    case Kind::fixed64: return kSixtyFourBit;
    case Kind::fixed32: return kThirtyTwoBit;
    case Kind::group: return kStartGroup;
    case Kind::string:
    case Kind::bytes:
    case Kind::message: return kLengthDelimited;
  }
  return kLengthDelimited;
}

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
  std::vector<const WireShape::Field*> context;
};

class Walker {
 public:
  Walker(const std::vector<WireShape::Message>& messages, std::string_view bytes)
      : messages_(messages),
        p_(reinterpret_cast<const std::uint8_t*>(bytes.data())),
        end_(p_ + bytes.size()) {}

  bool run(Fault& fault) { return message(0, end_, kMaxNestingDepth, fault); }

 private:
  static bool fail(Fault& fault, std::string description) {
    fault.description = std::move(description);
    return false;
  }

  std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }

  bool varint(std::uint64_t& value, Fault& fault) {
    value = 0;
    for (int i = 0; i < kMaxVarintBytes && p_ < end_; ++i) {
      const std::uint8_t b = *p_++;
      value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if (b < 0x80) {
        if (i == kMaxVarintBytes - 1 && b > 1) return fail(fault, "invalid varint");
        return true;
      }
    }
    return fail(fault, "invalid varint");
  }

  bool key(std::uint32_t& number, WireType& type, Fault& fault) {
    std::uint64_t k = 0;
    const std::uint8_t* start = p_;
    if (!varint(k, fault)) return false;
    if (k > kMaxKey) return fail(fault, "invalid key value: " + std::to_string(k));
    // The generated parser reads a key in at most five bytes; a longer
    // (zero-padded) form of a 32-bit key would pass here and fail there.
    if (p_ - start > kMaxKeyBytes) return fail(fault, "invalid key value: encoded in more than 5 bytes");
    const std::uint64_t t = k & 7;
    if (t > kThirtyTwoBit) return fail(fault, "invalid wire type value: " + std::to_string(t));
    type = static_cast<WireType>(t);
    number = static_cast<std::uint32_t>(k >> 3);
    if (number == 0) return fail(fault, "invalid tag value: 0");
    return true;
  }

  bool advance(std::uint64_t n, Fault& fault) {
    if (n > remaining()) return fail(fault, "buffer underflow");
    p_ += n;
    return true;
  }

  bool length(std::uint64_t& n, Fault& fault) {
    if (!varint(n, fault)) return false;
    if (n > remaining()) return fail(fault, "buffer underflow");
    return true;
  }

  // Reads fields until `limit`; the message must end exactly there.
  bool message(int index, const std::uint8_t* limit, int depth_left, Fault& fault) {
    const WireShape::Message& m = messages_[static_cast<std::size_t>(index)];
    while (p_ < limit) {
      std::uint32_t number = 0;
      WireType type = kVarint;
      if (!key(number, type, fault)) return false;
      const int fi = number < m.by_number.size() ? m.by_number[number] : -1;
      if (fi < 0) {
        if (!skip(type, number, depth_left, fault)) return false;
        continue;
      }
      const WireShape::Field& f = m.fields[static_cast<std::size_t>(fi)];
      if (!field(f, type, depth_left, fault)) {
        fault.context.push_back(&f);
        return false;
      }
    }
    if (p_ != limit) return fail(fault, "delimited length exceeded");
    return true;
  }

  bool field(const WireShape::Field& f, WireType type, int depth_left, Fault& fault) {
    const WireType expected = wire_type_of(f.kind);
    if (type != expected) {
      if (f.packable && type == kLengthDelimited) return packed(f, fault);
      return fail(fault, std::string("invalid wire type: ") + kWireTypeNames[type] + " (expected " +
                             kWireTypeNames[expected] + ")");
    }
    std::uint64_t n = 0;
    switch (f.kind) {
      case Kind::varint: return varint(n, fault);
      case Kind::fixed64: return advance(8, fault);
      case Kind::fixed32: return advance(4, fault);
      case Kind::bytes: return length(n, fault) && advance(n, fault);
      case Kind::string: {
        if (!length(n, fault)) return false;
        const std::string_view text(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(n));
        if (!nolt_shared::is_valid_utf8(text)) {
          return fail(fault, "invalid string value: data is not UTF-8 encoded");
        }
        p_ += n;
        return true;
      }
      case Kind::message: {
        if (depth_left == 0) return fail(fault, "recursion limit reached");
        if (!length(n, fault)) return false;
        return message(f.message, p_ + n, depth_left - 1, fault);
      }
      case Kind::group: return skip(kStartGroup, 0, depth_left, fault);
    }
    return true;
  }

  bool packed(const WireShape::Field& f, Fault& fault) {
    std::uint64_t n = 0;
    if (!length(n, fault)) return false;
    const std::uint8_t* limit = p_ + n;
    while (p_ < limit) {
      std::uint64_t v = 0;
      const bool ok = f.kind == Kind::varint   ? varint(v, fault)
                      : f.kind == Kind::fixed64 ? advance(8, fault)
                                                : advance(4, fault);
      if (!ok) return false;
    }
    if (p_ != limit) return fail(fault, "delimited length exceeded");
    return true;
  }

  bool skip(WireType type, std::uint32_t number, int depth_left, Fault& fault) {
    std::uint64_t n = 0;
    switch (type) {
      case kVarint: return varint(n, fault);
      case kSixtyFourBit: return advance(8, fault);
      case kThirtyTwoBit: return advance(4, fault);
      case kLengthDelimited: return varint(n, fault) && advance(n, fault);
      case kEndGroup: return fail(fault, "unexpected end group tag");
      case kStartGroup:
        // Only the groups themselves count against the nesting limit.
        if (depth_left == 0) return fail(fault, "recursion limit reached");
        while (true) {
          std::uint32_t inner = 0;
          WireType inner_type = kVarint;
          if (!key(inner, inner_type, fault)) return false;
          if (inner_type == kEndGroup) {
            if (number != 0 && inner != number) return fail(fault, "unexpected end group tag");
            return true;
          }
          if (!skip(inner_type, inner, depth_left - 1, fault)) return false;
        }
    }
    return true;
  }

  const std::vector<WireShape::Message>& messages_;
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

}  // namespace

WireShape::WireShape(const google::protobuf::Descriptor& root) { add(root); }

int WireShape::add(const google::protobuf::Descriptor& d) {
  for (std::size_t i = 0; i < descriptors_.size(); ++i) {
    if (descriptors_[i] == &d) return static_cast<int>(i);
  }
  const int index = static_cast<int>(messages_.size());
  descriptors_.push_back(&d);
  messages_.emplace_back();
  int max_number = 0;
  for (int i = 0; i < d.field_count(); ++i) max_number = std::max(max_number, d.field(i)->number());
  std::vector<int> by_number(static_cast<std::size_t>(max_number) + 1, -1);
  std::vector<Field> fields;
  for (int i = 0; i < d.field_count(); ++i) {
    const FieldDescriptor& fd = *d.field(i);
    Field f;
    f.kind = kind_of(fd);
    f.packable = fd.is_repeated() && (f.kind == Kind::varint || f.kind == Kind::fixed32 ||
                                      f.kind == Kind::fixed64);
    f.message_name = d.name();
    f.field_name = fd.name();
    if (f.kind == Kind::message || f.kind == Kind::group) f.message = add(*fd.message_type());
    by_number[static_cast<std::size_t>(fd.number())] = static_cast<int>(fields.size());
    fields.push_back(std::move(f));
  }
  messages_[static_cast<std::size_t>(index)].by_number = std::move(by_number);
  messages_[static_cast<std::size_t>(index)].fields = std::move(fields);
  return index;
}

nolt_shared::Result<void, std::string> WireShape::check(std::string_view bytes) const {
  Fault fault;
  Walker walker(messages_, bytes);
  if (walker.run(fault)) return {};
  std::string text(kDecodeFailurePrefix);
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
