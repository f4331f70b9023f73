#pragma once

// Why a message could not be decoded or encoded at a boundary. Receivers turn
// it into their own error code (ffi.too_large, api.invalid_request, …).

#include <string>
#include <utility>

namespace nolt_wire {

enum class WireErrorKind {
  empty_input,    // zero bytes: no message at all
  too_large,      // over the receiver's cap; not parsed
  decode_failed,  // truncated, malformed, invalid UTF-8 or nested too deep
  invalid_utf8,   // a string field to be encoded is not UTF-8
  unknown_field,  // a field unknown to the schema where none is allowed
};

class WireError {
 public:
  WireError(WireErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  WireErrorKind kind() const { return kind_; }
  // Returns the dotted code: "wire.empty_input", "wire.too_large", …
  const char* code() const;
  const std::string& message() const { return message_; }

 private:
  WireErrorKind kind_;
  std::string message_;
};

inline const char* WireError::code() const {
  switch (kind_) {
    case WireErrorKind::empty_input: return "wire.empty_input";
    case WireErrorKind::too_large: return "wire.too_large";
    case WireErrorKind::decode_failed: return "wire.decode_failed";
    case WireErrorKind::invalid_utf8: return "wire.invalid_utf8";
    case WireErrorKind::unknown_field: return "wire.unknown_field";
  }
  return "wire.decode_failed";
}

}  // namespace nolt_wire
