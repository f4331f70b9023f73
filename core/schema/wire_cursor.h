#pragma once

// A forward cursor over protobuf binary bytes: the low-level reads that the
// core's hand-written wire readers share. It names a fault by its kind only,
// so that every caller keeps its own wording. Not thread-safe; one cursor is
// one reader's position.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace nolt_schema::wire {

inline constexpr std::uint64_t kMaxKey = 0xFFFFFFFFu;
inline constexpr int kMaxVarintBytes = 10;

enum class WireType : std::uint8_t {
  varint = 0,
  fixed64 = 1,
  length_delimited = 2,
  start_group = 3,
  end_group = 4,
  fixed32 = 5,
};

enum class CursorFault : std::uint8_t {
  none,
  invalid_varint,     // over ten bytes, past 64 bits, or cut off
  key_above_32_bits,  // fault_value() is the key
  key_too_long,       // more bytes than the cursor allows for a key
  length_too_long,    // more bytes than the cursor allows for a length
  invalid_wire_type,  // 6 or 7; fault_value() is the wire type
  field_number_zero,
  truncated,           // a fixed-size field runs past the input
  length_past_input,   // a delimited length runs past the input
  end_group_unopened,  // an end group with no start group
  end_group_mismatch,  // an end group of another field number
  nesting_too_deep,    // groups nested past the budget
};

class WireCursor {
 public:
  // `max_prefix_bytes` below kMaxVarintBytes refuses keys and lengths written
  // in more bytes than that, even when their value is valid.
  WireCursor(const std::uint8_t* data, std::size_t size, int max_prefix_bytes = kMaxVarintBytes)
      : p_(data), end_(data + size), max_prefix_bytes_(max_prefix_bytes) {}

  const std::uint8_t* position() const { return p_; }
  std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }
  bool at_end() const { return p_ == end_; }

  // The last fault; meaningful once a read returned false.
  CursorFault fault() const { return fault_; }
  std::uint64_t fault_value() const { return fault_value_; }

  // Reads a varint; a tenth byte above 1 would carry bits past 64.
  bool varint(std::uint64_t& value) {
    value = 0;
    for (int i = 0; i < kMaxVarintBytes && p_ < end_; ++i) {
      const std::uint8_t b = *p_++;
      value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if (b < 0x80) return i < kMaxVarintBytes - 1 || b <= 1 || fail(CursorFault::invalid_varint);
    }
    return fail(CursorFault::invalid_varint);
  }

  // Reads a key: its field number (never 0) and wire type (0 to 5).
  bool key(std::uint32_t& number, WireType& type) {
    const std::uint8_t* start = p_;
    std::uint64_t k = 0;
    if (!varint(k)) return false;
    if (k > kMaxKey) return fail(CursorFault::key_above_32_bits, k);
    if (p_ - start > max_prefix_bytes_) return fail(CursorFault::key_too_long);
    if ((k & 7) > static_cast<std::uint64_t>(WireType::fixed32)) {
      return fail(CursorFault::invalid_wire_type, k & 7);
    }
    type = static_cast<WireType>(k & 7);
    number = static_cast<std::uint32_t>(k >> 3);
    return number != 0 || fail(CursorFault::field_number_zero);
  }

  // Reads a length that fits in the rest of the input; the cursor stays at
  // the first byte it covers.
  bool length(std::uint64_t& n) {
    const std::uint8_t* start = p_;
    if (!varint(n)) return false;
    if (p_ - start > max_prefix_bytes_) return fail(CursorFault::length_too_long);
    return n <= remaining() || fail(CursorFault::length_past_input);
  }

  // Reads a length and the bytes it covers.
  bool delimited(std::string_view& out) {
    std::uint64_t n = 0;
    if (!length(n)) return false;
    out = std::string_view(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(n));
    p_ += n;
    return true;
  }

  bool advance(std::uint64_t n) {
    if (n > remaining()) return fail(CursorFault::truncated);
    p_ += n;
    return true;
  }

  // Skips the rest of a field whose key was just read. A group must close
  // with the end group of `number` (0: of any number); only groups spend
  // `depth_left`.
  bool skip(WireType type, std::uint32_t number, int depth_left);

 private:
  bool fail(CursorFault fault, std::uint64_t value = 0) {
    fault_ = fault;
    fault_value_ = value;
    return false;
  }

  const std::uint8_t* p_;
  const std::uint8_t* end_;
  int max_prefix_bytes_;
  CursorFault fault_ = CursorFault::none;
  std::uint64_t fault_value_ = 0;
};

}  // namespace nolt_schema::wire
