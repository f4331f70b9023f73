#pragma once

// Decoding and encoding at a boundary, the same way at every call site.
//
// Generated types: the message `Nolt_V1_X` is `nolt::v1::X`, `Nolt_Macos_V1_X`
// is `nolt::macos::v1::X`; a presence test `hasX` is `has_x()`; the oneof type
// `OneOf_Payload` is `PayloadCase` (cases `kNetwork`, …, `PAYLOAD_NOT_SET`);
// an enum value keeps its proto name (`nolt::v1::SEVERITY_LOW`). Equality and
// hashing are in message_equality.h; the runtime's own operator is absent.

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>
#include <google/protobuf/message_lite.h>

#include "schema/wire_error.h"
#include "shared/base/result.h"

namespace nolt_wire {

using nolt_shared::Result;

// Decodes `bytes` as one message into `message` (cleared first). Refuses empty
// input and input over `max_bytes` before parsing; then decodes with the
// nesting limit of kMaxNestingDepth, keeping unknown fields. Fails on truncated
// or malformed input, on a string field that is not UTF-8 and on input that
// nests too deep; `message` is then unspecified.
Result<void, WireError> decode_bounded(std::string_view bytes, std::size_t max_bytes,
                                       google::protobuf::MessageLite& message);

// Returns the decoded message; see above.
template <typename M>
Result<M, WireError> decode_bounded(std::string_view bytes, std::size_t max_bytes) {
  M message;
  if (auto r = decode_bounded(bytes, max_bytes, message); !r) return nolt_shared::err(r.error());
  return message;
}

// Returns the encoding of `message` once every string field in it (nested
// messages, lists and oneof members included) is valid UTF-8: the runtime
// would encode bad text silently and the receiver would refuse the whole
// message. Fails with too_large when the encoding would exceed `max_bytes`.
Result<std::string, WireError> encode_checked(const google::protobuf::Message& message,
                                              std::size_t max_bytes = std::numeric_limits<std::size_t>::max());
// As above, into `out` (replaced; its storage is reused), which is
// unspecified on failure.
Result<void, WireError> encode_checked_into(const google::protobuf::Message& message, std::string& out,
                                            std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

}  // namespace nolt_wire
