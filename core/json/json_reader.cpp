/*
 * Walks a UTF-8 checked text with one byte index that only the reading steps advance, and turns it
 * into scalars, container steps or whole buffered values. A caller peeks to find the next byte,
 * then picks the step: the opening quote or first letter is consumed before parse_string or
 * parse_ident, while parse_number starts on the literal's first byte. In containers, next_element
 * and next_key stop before the closing bracket, and end_array or end_object consumes it. Decoded
 * strings share one scratch buffer, so a returned view lasts only until the next string. Failures
 * come back as JsonError with the index left where reading stopped, because error positions are
 * computed from it.
 */
#include "core/json/json_reader.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "shared/base/utf8.h"

namespace nolt_store::json {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Returns -1 for a byte that is no hex digit, which the escape reader tests for before shifting
// the value in.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// For a literal that from_chars found out of range: true when its magnitude
// is at least one (an overflow), false for an underflow towards zero.
bool magnitude_at_least_one(std::string_view text) {
  std::size_t i = text[0] == '-' ? 1 : 0;
  long long scale = 0;  // decimal exponent of the first non-zero digit, roughly
  bool found = false;
  long long int_digits = 0;
  for (; i < text.size() && is_digit(text[i]); ++i) {
    // Leading zeros do not count, so int_digits is the number of digits from the first non-zero
    // one up to the point.
    if (!found && text[i] != '0') found = true;
    if (found) ++int_digits;
  }
  scale = int_digits;
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && is_digit(text[i]); ++i) {
      if (!found) {
        if (text[i] != '0') {
          found = true;
        } else {
          // Each zero between the point and the first non-zero digit lowers the scale: 0.001 ends
          // at -2, while 0.5 stays at 0.
          --scale;
        }
      }
    }
  }
  long long exp = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
    for (; i < text.size() && is_digit(text[i]); ++i) {
      // Digits stop accumulating once the exponent reaches 100000000, which keeps a very long
      // exponent from overflowing; the value then stays below 1000000000.
      if (exp < 100000000) exp = exp * 10 + (text[i] - '0');
    }
    if (neg) exp = -exp;
  }
  // The value is at least one exactly when its first non-zero digit lands left of the point. 1e400
  // gives 1 + 400 = 401, an overflow; 0.001e-400 gives -2 - 400 = -402, an underflow; an all-zero
  // literal is never an overflow.
  return found && scale + exp > 0;
}

// Encodes one code point in one to four bytes, the lead byte carrying the length and the top bits.
// U+20AC takes the three-byte branch and gives E2 82 AC. Surrogates are not checked here;
// parse_string has already paired or refused them.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::string Number::describe() const {
  switch (kind) {
    case Kind::kUnsigned: return found_unsigned(u);
    case Kind::kNegative: return found_signed(i);
    case Kind::kFloat: return found_float(f);
  }
  // Reached only if kind holds none of the three enumerators; it gives that path a return value.
  return found_float(f);
}

float Number::to_f32() const {
  // "-0" is read as the integer 0, but as a float it keeps its sign.
  if (kind == Kind::kUnsigned) return !text.empty() && text[0] == '-' ? -0.0f : static_cast<float>(u);
  if (kind == Kind::kNegative) return static_cast<float>(i);
  float out = 0;
  // Converts the literal itself rather than f, since going through double would round twice and
  // could miss the nearest float.
  const auto res = std::from_chars(text.data(), text.data() + text.size(), out);
  if (res.ec == std::errc()) return out;
  const bool negative = !text.empty() && text[0] == '-';
  // from_chars reports overflow and underflow with the same code, so the literal's size decides:
  // 1e39 fits a double but becomes infinity here, and 1e-50 becomes zero. The sign is put back
  // below, so -1e-50 gives -0.0.
  const float magnitude = magnitude_at_least_one(text) ? std::numeric_limits<float>::infinity() : 0.0f;
  return negative ? -magnitude : magnitude;
}

JsonResult<Reader> Reader::open(std::string_view text) {
  // The whole text is checked once up front, so the later steps can compare single bytes and pass
  // bytes of 0x80 and above through unchanged.
  if (auto v = nolt_shared::validate_utf8(text); !v) return err(JsonError(v.error().message()));
  return Reader(text);
}

Position Reader::position_of(std::size_t index) const {
  Position p{1, 0};
  for (std::size_t i = 0; i < index && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++p.line;
      p.column = 0;
    } else {
      ++p.column;
    }
  }
  return p;
}

Position Reader::position() const { return position_of(index_); }

// One byte further than position(), clamped to the text's length so that at the end both name the
// last byte.
Position Reader::peek_position() const { return position_of(index_ + 1 < text_.size() ? index_ + 1 : text_.size()); }

// Moves the index past white space even though it consumes no token, so position() may change
// after a call. Inside a string or a literal it must not be used, since white space matters there.
std::optional<char> Reader::peek() {
  while (index_ < text_.size() && is_white(text_[index_])) ++index_;
  if (index_ >= text_.size()) return std::nullopt;
  return text_[index_];
}

JsonStatus Reader::enter() {
  // The allowance starts at 128 and the call that would bring it to 0 fails, so 127 levels can be
  // open. The count is restored on failure because the refused level was never entered.
  if (--remaining_depth_ == 0) {
    ++remaining_depth_;
    return err(peek_error("recursion limit exceeded"));
  }
  return {};
}

// Reads the scalar in full to describe it, so a malformed one returns its own syntax error instead
// of a type mismatch.
JsonError Reader::invalid_type_here(std::string_view expected) {
  const auto c = peek();
  if (!c) return peek_error("EOF while parsing a value");
  std::string found;
  switch (*c) {
    case 'n':
      eat();
      if (auto s = parse_ident("ull"); !s) return std::move(s).error();
      found = found_null();
      break;
    case 't':
      eat();
      if (auto s = parse_ident("rue"); !s) return std::move(s).error();
      found = found_bool(true);
      break;
    case 'f':
      eat();
      if (auto s = parse_ident("alse"); !s) return std::move(s).error();
      found = found_bool(false);
      break;
    case '"': {
      eat();
      auto s = parse_string();
      if (!s) return std::move(s).error();
      found = found_string(*s);
      break;
    }
    case '[': found = found_sequence(); break;
    case '{': found = found_map(); break;
    default:
      if (*c == '-' || is_digit(*c)) {
        auto n = parse_number();
        if (!n) return std::move(n).error();
        found = n->describe();
        break;
      }
      return peek_error("expected value");
  }
  return fix(invalid_type(found, expected));
}

// Stops after the last expected letter without looking further: "nullx" passes here, and the x is
// left for whichever step reads next.
JsonStatus Reader::parse_ident(std::string_view rest) {
  for (const char expected : rest) {
    if (at_end()) return err(error("EOF while parsing a value"));
    // The byte is consumed before it is compared, so that error() names the mismatching byte:
    // "nux" fails at column 3.
    const char got = text_[index_++];
    if (got != expected) return err(error("expected ident"));
  }
  return {};
}

JsonResult<std::string_view> Reader::parse_string() {
  // Start of the run of plain bytes not yet copied to scratch_. A string without escapes is
  // returned as a view of the text and copies nothing.
  std::size_t start = index_;
  bool copied = false;
  // Clearing the buffer here is what ends the life of a view returned earlier, so a key must be
  // copied before its value is read.
  scratch_.clear();
  for (;;) {
    while (index_ < text_.size()) {
      const auto b = static_cast<unsigned char>(text_[index_]);
      // Only the quote, the backslash and control bytes below 0x20 end a run.
      if (b == '"' || b == '\\' || b < 0x20) break;
      ++index_;
    }
    if (index_ >= text_.size()) return err(error("EOF while parsing a string"));
    const char c = text_[index_];
    if (c == '"') {
      if (!copied) {
        ++index_;
        // The index is already past the closing quote, hence the extra 1 taken off the length.
        return text_.substr(start, index_ - 1 - start);
      }
      scratch_.append(text_.substr(start, index_ - start));
      ++index_;
      return std::string_view(scratch_);
    }
    if (c != '\\') {
      ++index_;
      return err(error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    // Saves the plain run before the escape, then the decoded character is appended after it. For
    // a\nb written with an escape, "a" is copied here, the line feed follows, and "b" is copied at
    // the closing quote.
    scratch_.append(text_.substr(start, index_ - start));
    copied = true;
    ++index_;
    if (at_end()) return err(error("EOF while parsing a string"));
    const char e = text_[index_++];
    switch (e) {
      case '"': scratch_ += '"'; break;
      case '\\': scratch_ += '\\'; break;
      case '/': scratch_ += '/'; break;
      case 'b': scratch_ += '\b'; break;
      case 'f': scratch_ += '\f'; break;
      case 'n': scratch_ += '\n'; break;
      case 'r': scratch_ += '\r'; break;
      case 't': scratch_ += '\t'; break;
      case 'u': {
        auto hex4 = [this]() -> JsonResult<std::uint32_t> {
          // With fewer than four bytes left the index goes to the end, so the error is placed at
          // the end of the text.
          if (index_ + 4 > text_.size()) {
            index_ = text_.size();
            return err(error("EOF while parsing a string"));
          }
          std::uint32_t v = 0;
          for (int k = 0; k < 4; ++k) {
            const int h = hex_value(text_[index_ + static_cast<std::size_t>(k)]);
            if (h < 0) {
              // All four bytes are consumed even when the first is bad, so the error is placed at
              // the fourth.
              index_ += 4;
              return err(error("invalid escape"));
            }
            v = (v << 4) | static_cast<std::uint32_t>(h);
          }
          index_ += 4;
          return v;
        };
        auto n1 = hex4();
        if (!n1) return err(std::move(n1).error());
        std::uint32_t cp = *n1;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return err(error("lone leading surrogate in hex escape"));
        // The first half of a pair is no character alone, so a backslash, a "u" and the second
        // half must follow directly.
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          for (const char want : {'\\', 'u'}) {
            if (at_end()) return err(peek_error("EOF while parsing a string"));
            if (text_[index_] != want) {
              ++index_;
              return err(error("unexpected end of hex escape"));
            }
            ++index_;
          }
          auto n2 = hex4();
          if (!n2) return err(std::move(n2).error());
          if (*n2 < 0xDC00 || *n2 > 0xDFFF) return err(error("lone leading surrogate in hex escape"));
          cp = (((cp - 0xD800) << 10) | (*n2 - 0xDC00)) + 0x10000;
          if (cp > 0x10FFFF) return err(error("invalid unicode code point"));
        }
        append_utf8(scratch_, cp);
        break;
      }
      default: return err(error("invalid escape"));
    }
    // The next plain run begins after the escape; without this the escape's own bytes would be
    // copied too.
    start = index_;
  }
}

// Reads over one number literal, checking only its syntax.
JsonResult<Reader::ScannedNumber> Reader::scan_number() {
  // Reads the byte without a bounds check, so the caller must already have peeked a "-" or a
  // digit.
  if (text_[index_] == '-') ++index_;
  if (at_end()) return err(error("EOF while parsing a value"));
  const char first = text_[index_++];
  if (first == '0') {
    // A leading zero must stand alone: "01" is refused at the 1, while "0", "0.5" and "0e1" go on.
    if (!at_end() && is_digit(text_[index_])) return err(peek_error("invalid number"));
  } else if (is_digit(first)) {
    while (!at_end() && is_digit(text_[index_])) ++index_;
  } else {
    return err(error("invalid number"));
  }
  ScannedNumber out;
  out.int_end = index_;
  bool& is_float = out.is_float;
  if (!at_end() && text_[index_] == '.') {
    is_float = true;
    ++index_;
    if (at_end()) return err(peek_error("EOF while parsing a value"));
    if (!is_digit(text_[index_])) return err(peek_error("invalid number"));
    while (!at_end() && is_digit(text_[index_])) ++index_;
  }
  if (!at_end() && (text_[index_] == 'e' || text_[index_] == 'E')) {
    is_float = true;
    ++index_;
    if (!at_end() && (text_[index_] == '+' || text_[index_] == '-')) ++index_;
    if (at_end()) return err(error("EOF while parsing a value"));
    if (!is_digit(text_[index_++])) return err(error("invalid number"));
    while (!at_end() && is_digit(text_[index_])) ++index_;
  }
  // The index now stands on the first byte after the literal. "1.5x" succeeds and leaves the x for
  // the next step to judge.
  return out;
}

// Chooses the narrowest kind that holds the literal: an integer that fits 64 bits stays exact, and
// anything else becomes a double.
JsonResult<Number> Reader::parse_number() {
  const std::size_t start = index_;
  auto scanned = scan_number();
  if (!scanned) return err(std::move(scanned).error());
  const bool negative = text_[start] == '-';
  const std::size_t int_end = scanned->int_end;
  const bool is_float = scanned->is_float;
  Number n;
  n.text = text_.substr(start, index_ - start);
  if (!is_float) {
    const std::size_t digits_start = start + (negative ? 1 : 0);
    std::uint64_t magnitude = 0;
    const auto res = std::from_chars(text_.data() + digits_start, text_.data() + int_end, magnitude);
    if (res.ec == std::errc()) {
      constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
      // "-0" is stored as unsigned 0; its sign survives only in n.text, which to_f32 consults.
      if (!negative || magnitude == 0) {
        n.kind = Number::Kind::kUnsigned;
        n.u = magnitude;
        n.f = static_cast<double>(magnitude);
        return n;
      }
      if (magnitude <= kMinMagnitude) {
        n.kind = Number::Kind::kNegative;
        // The magnitude 2^63 has no positive int64 counterpart, so negating it would overflow; the
        // minimum is returned directly.
        n.i = magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                         : -static_cast<std::int64_t>(magnitude);
        n.f = static_cast<double>(n.i);
        return n;
      }
    }
  }
  // Reached by literals with a fraction or exponent and by integers out of range:
  // 18446744073709551616 and -9223372036854775809 are both read as rounded doubles.
  n.kind = Number::Kind::kFloat;
  const auto res = std::from_chars(n.text.data(), n.text.data() + n.text.size(), n.f);
  if (res.ec != std::errc()) {
    // An overflow such as 1e400 is refused, but an underflow such as 1e-400 is accepted as a zero
    // with the literal's sign.
    if (magnitude_at_least_one(n.text)) return err(error("number out of range"));
    n.f = negative ? -0.0 : 0.0;
  }
  return n;
}

JsonResult<bool> Reader::next_element(bool& first) {
  const auto c = peek();
  if (!c) return err(peek_error("EOF while parsing a list"));
  // Tested before `first`, so an empty array ends at once without asking for a comma.
  if (*c == ']') return false;
  if (first) {
    first = false;
    return true;
  }
  if (*c != ',') return err(peek_error("expected `,` or `]`"));
  eat();
  const auto n = peek();
  if (!n) return err(peek_error("EOF while parsing a value"));
  if (*n == ']') return err(peek_error("trailing comma"));
  // Only the separator has been checked. In "[1,,2]" this returns true at the second comma, and
  // reading the value there fails.
  return true;
}

JsonStatus Reader::end_array() {
  const auto c = peek();
  if (!c) return err(peek_error("EOF while parsing a list"));
  if (*c == ']') {
    eat();
    return {};
  }
  // Reached when the caller stopped taking elements before the array ended. The comma is consumed
  // first, so the error points at what follows it.
  if (*c == ',') {
    eat();
    const auto n = peek();
    if (n && *n == ']') return err(peek_error("trailing comma"));
  }
  return err(peek_error("trailing characters"));
}

// Has three outcomes: an error, an empty optional at the closing brace, or a key. The key is a
// view that the next string overwrites, so copy it if it is needed past the value.
JsonResult<std::optional<std::string_view>> Reader::next_key(bool& first) {
  auto c = peek();
  if (!c) return err(peek_error("EOF while parsing an object"));
  if (*c == '}') return std::optional<std::string_view>();
  if (first) {
    first = false;
  } else if (*c == ',') {
    eat();
    c = peek();
  } else {
    return err(peek_error("expected `,` or `}`"));
  }
  if (!c) return err(peek_error("EOF while parsing a value"));
  if (*c == '}') return err(peek_error("trailing comma"));
  // Also catches a comma directly after the opening brace, because the first key skips the comma
  // branch.
  if (*c != '"') return err(peek_error("key must be a string"));
  eat();
  auto s = parse_string();
  if (!s) return err(std::move(s).error());
  return std::optional<std::string_view>(*s);
}

JsonStatus Reader::expect_colon() {
  const auto c = peek();
  if (!c) return err(peek_error("EOF while parsing an object"));
  if (*c != ':') return err(peek_error("expected `:`"));
  eat();
  return {};
}

JsonStatus Reader::end_object() {
  const auto c = peek();
  if (!c) return err(peek_error("EOF while parsing an object"));
  if (*c == '}') {
    eat();
    return {};
  }
  if (*c == ',') return err(peek_error("trailing comma"));
  return err(peek_error("trailing characters"));
}

// Moves as end_array would but raises nothing. It must run before fix(), which reads the index to
// place an error that has no position yet.
void Reader::settle_array_after_error() {
  const auto c = peek();
  if (!c) return;
  if (*c == ']') {
    eat();
  } else if (*c == ',') {
    eat();
    (void)peek();
  }
}

void Reader::settle_object_after_error() {
  const auto c = peek();
  // A comma is left unread, as end_object leaves it.
  if (c && *c == '}') eat();
}

// Iterative: open arrays and objects live on an explicit stack, so the depth
// of what is skipped costs memory, never call stack.
JsonStatus Reader::skip_value() {
  // Holds the opening bracket of each container still open, one byte per level, innermost last.
  std::vector<char> frames;
  for (;;) {
    // One value.
    auto c = peek();
    if (!c) return err(peek_error("EOF while parsing a value"));
    bool opened = false;
    switch (*c) {
      case 'n':
        eat();
        if (auto s = parse_ident("ull"); !s) return s;
        break;
      case 't':
        eat();
        if (auto s = parse_ident("rue"); !s) return s;
        break;
      case 'f':
        eat();
        if (auto s = parse_ident("alse"); !s) return s;
        break;
      case '"': {
        eat();
        // The text is dropped, but escapes are still checked and scratch_ is overwritten, so a key
        // view obtained before the skip may no longer hold.
        auto s = parse_string();
        if (!s) return err(std::move(s).error());
        break;
      }
      case '[':
      case '{':
        frames.push_back(*c);
        eat();
        opened = true;
        break;
      default:
        if (*c == '-' || is_digit(*c)) {
          // Only syntax matters here: 1e400 is well-formed, so it is read over.
          auto n = scan_number();
          if (!n) return err(std::move(n).error());
          break;
        }
        return err(peek_error("expected value"));
    }
    // Close every container that ends here, then position before the next value.
    bool first = opened;
    for (;;) {
      // No container is open, so the value is complete. What follows it is not looked at; finish()
      // does that for a whole text.
      if (frames.empty()) return {};
      const char frame = frames.back();
      const char close = frame == '[' ? ']' : '}';
      auto n = peek();
      if (!n) {
        return err(peek_error(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object"));
      }
      if (*n == close) {
        eat();
        frames.pop_back();
        // The container just closed was itself a value of its parent, so the parent now needs a
        // comma or its own bracket. In "[[],1]" the inner "]" leads here, and the comma before the
        // 1 is then required.
        first = false;
        continue;
      }
      if (!first) {
        if (*n != ',') {
          return err(peek_error(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`"));
        }
        eat();
        n = peek();
        if (n && *n == close) return err(peek_error("trailing comma"));
      }
      if (frame == '{') {
        // The byte can be gone after a comma. In an array the same case is reported at the top of
        // the outer loop as "EOF while parsing a value".
        if (!n) return err(peek_error("EOF while parsing an object"));
        if (*n != '"') return err(peek_error("key must be a string"));
        eat();
        auto k = parse_string();
        if (!k) return err(std::move(k).error());
        if (auto s = expect_colon(); !s) return s;
      }
      break;
    }
  }
}

JsonResult<Content> Reader::buffer_value() { return buffer_value_inner(); }

// Calls itself for each element and member, with enter() bounding the depth. Unlike skip_value it
// converts numbers, so 1e400 is refused here though skipping reads over it.
JsonResult<Content> Reader::buffer_value_inner() {
  const auto c = peek();
  if (!c) return err(peek_error("EOF while parsing a value"));
  switch (*c) {
    case 'n':
      eat();
      if (auto s = parse_ident("ull"); !s) return err(std::move(s).error());
      return Content::null();
    case 't':
      eat();
      if (auto s = parse_ident("rue"); !s) return err(std::move(s).error());
      return Content::boolean(true);
    case 'f':
      eat();
      if (auto s = parse_ident("alse"); !s) return err(std::move(s).error());
      return Content::boolean(false);
    case '"': {
      eat();
      auto s = parse_string();
      if (!s) return err(std::move(s).error());
      return Content::string(std::string(*s));
    }
    case '[': {
      // Called before the bracket is consumed, so a recursion error points at the bracket itself.
      if (auto s = enter(); !s) return err(std::move(s).error());
      eat();
      Content::Array items;
      bool first = true;
      for (;;) {
        auto more = next_element(first);
        if (!more) return err(std::move(more).error());
        if (!*more) break;
        auto v = buffer_value_inner();
        if (!v) return v;
        items.push_back(std::move(*v));
      }
      if (auto s = end_array(); !s) return err(std::move(s).error());
      leave();
      return Content::array(std::move(items));
    }
    case '{': {
      if (auto s = enter(); !s) return err(std::move(s).error());
      eat();
      Content::Object members;
      bool first = true;
      for (;;) {
        auto k = next_key(first);
        if (!k) return err(std::move(k).error());
        if (!*k) break;
        // The key must be copied now, since reading a string in the value would overwrite the
        // buffer it may point into.
        std::string key(**k);
        if (auto s = expect_colon(); !s) return err(std::move(s).error());
        auto v = buffer_value_inner();
        if (!v) return v;
        // Members are appended in text order and repeated keys are not checked at this step.
        members.push_back(ContentMember{std::move(key), std::move(*v)});
      }
      if (auto s = end_object(); !s) return err(std::move(s).error());
      leave();
      return Content::object(std::move(members));
    }
    default: break;
  }
  if (*c == '-' || is_digit(*c)) {
    auto n = parse_number();
    if (!n) return err(std::move(n).error());
    switch (n->kind) {
      case Number::Kind::kUnsigned: return Content::unsigned_int(n->u);
      case Number::Kind::kNegative: return Content::negative_int(n->i);
      case Number::Kind::kFloat: return Content::floating(n->f);
    }
  }
  return err(peek_error("expected value"));
}

JsonStatus Reader::finish() {
  // peek() skips trailing white space first, so any byte it still returns is surplus.
  if (peek()) return err(peek_error("trailing characters"));
  return {};
}

JsonResult<Content> parse_content(std::string_view text) {
  auto r = Reader::open(text);
  if (!r) return err(std::move(r).error());
  auto v = r->buffer_value();
  if (!v) return v;
  // buffer_value stops right after the value, so without this check a text such as "1 2" would be
  // accepted as 1.
  if (auto s = r->finish(); !s) return err(std::move(s).error());
  return v;
}

}  // namespace nolt_store::json
