#pragma once

// The pull reader over one stored JSON text. It tracks the byte position (for
// the " at line L column C" suffix of every message) and the nesting
// allowance, and offers the token-level steps that the value forms
// (forms.h) and record codecs (record_codec.h) are built from. Most callers
// never touch it beyond read_stored<T>() or a form's read().
//
// Position rule: error() reports the last consumed byte, peek_error() the
// next byte; a failure raised without a position is fixed at position() by the
// form that returns it (fix()).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json/content.h"
#include "core/json/json_error.h"

namespace nolt_store::json {

// One JSON number literal as read.
struct Number {
  enum class Kind : std::uint8_t { kUnsigned, kNegative, kFloat };
  Kind kind = Kind::kUnsigned;
  std::uint64_t u = 0;    // kUnsigned
  std::int64_t i = 0;     // kNegative
  double f = 0;           // kFloat (also set, rounded, for the integer kinds)
  std::string_view text;  // the literal, for exact float conversion

  // "integer `5`", "integer `-5`" or "floating point `1.5`".
  std::string describe() const;
  // The nearest 32-bit float (infinity beyond its range).
  float to_f32() const;
};

class Reader {
 public:
  // Arrays and objects read into a type or into buffered content may nest 127
  // levels; opening a 128th fails with "recursion limit exceeded".
  static constexpr int kNestingAllowance = 128;

  // Returns a reader over `text` (which must outlive it), or the UTF-8 fault ("invalid utf-8 sequence
  // of N bytes from index I" / "incomplete utf-8 byte sequence from index I",
  // without position) when the text is not valid UTF-8.
  static JsonResult<Reader> open(std::string_view text);

  // ---- Positions and errors.
  Position position() const;       // of the last consumed byte
  Position peek_position() const;  // of the next byte (the last one at the end)
  JsonError error(std::string message) const { return JsonError(std::move(message), position()); }
  JsonError peek_error(std::string message) const { return JsonError(std::move(message), peek_position()); }
  // Returns `e` positioned at position() unless it carries a position already.
  JsonError fix(JsonError e) const {
    e.set_position_if_none(position());
    return e;
  }

  // ---- Bytes.
  // Skips white space (space, tab, line feed, carriage return) and returns the
  // next byte without consuming it, or nullopt at the end of the text.
  std::optional<char> peek();
  void eat() { ++index_; }
  bool at_end() const { return index_ >= text_.size(); }
  std::size_t offset() const { return index_; }

  // ---- Nesting: call enter() before consuming "[" or "{" that is read into a
  // type, leave() after its closing bracket.
  JsonStatus enter();
  void leave() { ++remaining_depth_; }

  // ---- Scalars.
  // The "invalid type" failure for the value at the reader, after peek():
  // scalars are consumed (so the position is their last byte), arrays and
  // objects are not; a byte that starts no value gives "expected value".
  JsonError invalid_type_here(std::string_view expected);
  // After the first letter was consumed: requires the rest ("ull", "rue",
  // "alse"); "EOF while parsing a value" or "expected ident".
  JsonStatus parse_ident(std::string_view rest);
  // After the opening quote was consumed: reads the string to its closing
  // quote. The view points into the text or into an internal scratch buffer
  // and stays valid until the next string is parsed.
  JsonResult<std::string_view> parse_string();
  // At "-" or a digit: reads one number literal.
  JsonResult<Number> parse_number();

  // ---- Arrays (after "[" was consumed). Returns whether another element
  // follows, consuming the "," before it; `first` starts true. Does not
  // consume "]".
  JsonResult<bool> next_element(bool& first);
  // Consumes "]"; a "," before more elements fails "trailing characters",
  // before "]" "trailing comma".
  JsonStatus end_array();

  // ---- Objects (after "{" was consumed). Returns the next key (the closing
  // quote consumed, the colon not), or nullopt at "}" (not consumed).
  JsonResult<std::optional<std::string_view>> next_key(bool& first);
  // Consumes the ":" after a key ("expected `:`").
  JsonStatus expect_colon();
  // Consumes "}" ("trailing comma" at a ",").
  JsonStatus end_object();

  // After a failure inside an array/object: consume what closing it would
  // (white space, a "]" or "}" that is next), so a failure raised without
  // position (missing field, invalid length) is placed at the closing bracket.
  void settle_array_after_error();
  void settle_object_after_error();

  // ---- Whole values.
  // Reads over any well-formed value without using the nesting allowance and
  // without recursion: a million nested brackets are skipped or refused,
  // never a crash.
  JsonStatus skip_value();
  // Reads the next value whole into buffered content (uses the allowance).
  JsonResult<Content> buffer_value();
  // After the stored value: only white space may follow ("trailing characters").
  JsonStatus finish();

 private:
  struct ScannedNumber {
    std::size_t int_end = 0;  // end of the integer part
    bool is_float = false;    // a fraction or an exponent follows
  };

  explicit Reader(std::string_view text) : text_(text) {}
  JsonResult<ScannedNumber> scan_number();
  Position position_of(std::size_t index) const;
  JsonResult<Content> buffer_value_inner();
  JsonStatus skip_string();

  std::string_view text_;
  std::size_t index_ = 0;
  int remaining_depth_ = kNestingAllowance;
  std::string scratch_;
};

// Parses a whole text as buffered content (only white space may follow).
JsonResult<Content> parse_content(std::string_view text);

// Reads a value that may be written as an object or as an array (records and
// tagged values): checks the opening bracket against `expecting`, counts one
// nesting level, lets `members()` or `elements()` read the inside and closes
// the container. On a failure inside, the reader is settled past the
// container and the error carries its position.
template <typename Members, typename Elements>
JsonStatus read_object_or_array(Reader& r, std::string_view expecting, Members&& members, Elements&& elements) {
  auto c = r.peek();
  if (!c) return nolt_shared::err(r.peek_error("EOF while parsing a value"));
  const bool is_object = *c == '{';
  if (!is_object && *c != '[') return nolt_shared::err(r.invalid_type_here(expecting));
  if (auto s = r.enter(); !s) return s;
  r.eat();
  JsonStatus s = is_object ? members() : elements();
  if (!s) {
    if (is_object) {
      r.settle_object_after_error();
    } else {
      r.settle_array_after_error();
    }
    return nolt_shared::err(r.fix(std::move(s).error()));
  }
  JsonStatus closed = is_object ? r.end_object() : r.end_array();
  r.leave();
  return closed;
}

}  // namespace nolt_store::json
