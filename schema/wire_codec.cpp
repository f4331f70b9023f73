/*
 * Guards both directions of a protobuf boundary, turning each refusal into a WireError. Decoding
 * settles emptiness and length first, then sets up logging, then runs one depth-limited parse that
 * must use up the whole input. Encoding checks the text, measures the result and only then writes
 * it; the variant that returns a string lends a local one to the variant that fills the caller's.
 */
#include "schema/wire_codec.h"

#include <cstdint>
#include <limits>

#include <google/protobuf/io/coded_stream.h>

#include "schema/message_checks.h"
#include "schema/protobuf_log.h"
#include "schema/wire_limits.h"

namespace nolt_wire {

using nolt_shared::err;

Result<void, WireError> decode_bounded(std::string_view bytes, std::size_t max_bytes,
                                       google::protobuf::MessageLite& message) {
  if (bytes.empty()) return err(WireError(WireErrorKind::empty_input, "empty input"));
  // The parser counts in int; nothing near that size is a message of ours.
  if (bytes.size() > max_bytes || bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return err(WireError(WireErrorKind::too_large, "input of " + std::to_string(bytes.size()) +
                                                       " bytes exceeds the limit of " + std::to_string(max_bytes) +
                                                       " bytes"));
  }
  // Has to come before the parse, because protobuf logs its own complaint from inside it.
  ensure_protobuf_log_handler();
  google::protobuf::io::CodedInputStream input(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                               static_cast<int>(bytes.size()));
  input.SetRecursionLimit(kMaxNestingDepth);
  // MergeFromCodedStream adds to what the message already holds: without this, old fields absent
  // from the input would survive and repeated ones would grow.
  message.Clear();
  // A stray end-group or zero tag stops the parser early; only input consumed
  // to its end is one message.
  if (!message.MergeFromCodedStream(&input) || !input.ConsumedEntireMessage()) {
    return err(WireError(WireErrorKind::decode_failed, "not a valid " + message.GetTypeName() + " message"));
  }
  return {};
}

Result<void, WireError> encode_checked_into(const google::protobuf::Message& message, std::string& out,
                                            std::size_t max_bytes) {
  // Goes first, so a message that is both badly encoded and too large reports the UTF-8 error.
  if (auto r = check_utf8(message); !r) return err(r.error());
  // Measuring writes nothing, so an oversized message is refused before `out` is touched; a size
  // equal to the cap passes.
  const std::size_t size = message.ByteSizeLong();
  if (size > max_bytes) {
    return err(WireError(WireErrorKind::too_large, message.GetTypeName() + " of " + std::to_string(size) +
                                                       " bytes exceeds the limit of " + std::to_string(max_bytes) +
                                                       " bytes"));
  }
  message.SerializeToString(&out);
  return {};
}

Result<std::string, WireError> encode_checked(const google::protobuf::Message& message, std::size_t max_bytes) {
  std::string out;
  if (auto r = encode_checked_into(message, out, max_bytes); !r) return err(r.error());
  return out;
}

}  // namespace nolt_wire
