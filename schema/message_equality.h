#pragma once

// Value equality and a hash for generated messages, which the C++ runtime
// does not provide.

#include <cstddef>

#include <google/protobuf/message.h>

namespace nolt_wire {

// True when `a` and `b` are of the same type and every field is equal in
// declaration order, with their unknown-field bytes equal byte for byte (so in
// arrival order). Absent and present-but-default fields differ; floats compare
// numerically (0.0 equals -0.0, NaN equals nothing, itself included); enums by
// number; lists element by element; oneofs by member and value.
bool messages_equal(const google::protobuf::Message& a, const google::protobuf::Message& b);

// Hashes the fields in the order and with the omissions of the encoding, then
// the unknown-field bytes: messages that encode alike hash alike. A -0.0 is
// hashed as 0.0 so that messages that compare equal also hash alike.
std::size_t message_hash(const google::protobuf::Message& message);

}  // namespace nolt_wire
