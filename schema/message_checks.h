#pragma once

// Checks that walk a message and every message nested in it.

#include <google/protobuf/message.h>

#include "schema/wire_error.h"
#include "shared/base/result.h"

namespace nolt_wire {

// Returns success when every string field of `message`, at any depth, is valid
// UTF-8; else invalid_utf8 naming the field path ("flows[3].application.
// display_name: invalid utf-8 sequence of 1 bytes from index 0").
nolt_shared::Result<void, WireError> check_utf8(const google::protobuf::Message& message);

// Returns success when neither `message` nor any message nested in it holds a
// field unknown to the schema; else unknown_field naming where. The extension
// refuses an enforcement policy on this, down to `programs[i].scope`.
nolt_shared::Result<void, WireError> check_no_unknown_fields(const google::protobuf::Message& message);

}  // namespace nolt_wire
