/*
 * Skips one field value without interpreting it, calling itself for the fields inside a group
 * until the closing key.
 */
#include "core/schema/wire_cursor.h"

namespace nolt_schema::wire {

bool WireCursor::skip(WireType type, std::uint32_t number, int depth_left) {
  std::uint64_t ignored = 0;
  std::string_view bytes;
  switch (type) {
    case WireType::varint: return varint(ignored);
    case WireType::fixed64: return advance(8);
    case WireType::fixed32: return advance(4);
    case WireType::length_delimited: return delimited(bytes);
    case WireType::end_group: return fail(CursorFault::end_group_unopened);
    case WireType::start_group: break;
  }
  // With a budget of 1 a group may hold scalars, but a group inside it is refused here.
  if (depth_left == 0) return fail(CursorFault::nesting_too_deep);
  while (true) {
    std::uint32_t inner = 0;
    WireType inner_type = WireType::varint;
    if (!key(inner, inner_type)) return false;
    if (inner_type == WireType::end_group) {
      // key() refuses field number 0, so 0 is free to mean any number.
      return number == 0 || inner == number || fail(CursorFault::end_group_mismatch);
    }
    if (!skip(inner_type, inner, depth_left - 1)) return false;
  }
}

}  // namespace nolt_schema::wire
