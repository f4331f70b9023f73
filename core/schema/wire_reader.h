#pragma once

// A front-to-back checker of the proto3 binary form of one message type that
// names where a fault happened, which the protobuf runtime cannot: every
// decoder of the core runs it before the generated parser, so a refusal reads
// "failed to decode Protobuf message: BlockScope.port: BlockUpdate.scope:
// invalid wire type: LengthDelimited (expected Varint)".
//
// Refused: truncated fields, lengths past the input or the enclosing message,
// varints over ten bytes or beyond 64 bits, keys over 32 bits or longer than
// five bytes (the generated parser refuses those), field number 0,
// wire types 6 and 7, known fields with the wrong wire type, strings that are
// not UTF-8, unmatched end-groups and nesting deeper than 100 levels. Unknown
// fields are skipped. Thread-safe once constructed.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>

#include "schema/wire_limits.h"
#include "shared/base/result.h"

namespace nolt_schema::wire {

inline constexpr int kMaxNestingDepth = nolt_wire::kMaxNestingDepth;
inline constexpr std::string_view kDecodeFailurePrefix = "failed to decode Protobuf message: ";

class WireShape {
 public:
  // Builds the field tables of `root` and of every message reachable from it.
  explicit WireShape(const google::protobuf::Descriptor& root);

  // Returns success when `bytes` is one well-formed message of the root type,
  // else the full failure text: the prefix, "Message.field: " for every known
  // field that encloses the fault (innermost first), and the fault.
  nolt_shared::Result<void, std::string> check(std::string_view bytes) const;

  enum class Kind : std::uint8_t { varint, fixed64, fixed32, string, bytes, message, group };
  struct Field {
    Kind kind = Kind::varint;
    bool packable = false;  // repeated number: may also arrive packed
    int message = -1;       // index into messages_ for Kind::message / group
    std::string message_name;
    std::string field_name;
  };
  struct Message {
    std::vector<int> by_number;  // field number -> index into fields, or -1
    std::vector<Field> fields;
  };

 private:
  int add(const google::protobuf::Descriptor& d);

  std::vector<Message> messages_;
  std::vector<const google::protobuf::Descriptor*> descriptors_;
};

}  // namespace nolt_schema::wire
