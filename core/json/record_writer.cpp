/*
 * Appends compact JSON to a string held by the caller, with no whitespace between tokens.
 * RecordWriter keeps one has_member_ flag per open record or array, and this stack alone decides
 * where commas go. Value calls write no separator, so the caller must first call key or member in
 * a record, or element in an array, and must pair each begin with its end. Strings and floats go
 * through helpers that fix escaping and number layout.
 */
#include "core/json/record_writer.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace nolt_store::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// The float layout: plain notation for decimal exponents -6..12, else
// scientific with an always-signed exponent. `digits` is d1…dn without a
// trailing zero and `exponent` the decimal exponent of d1.
void append_layout(std::string& out, std::string_view digits, int exponent) {
  const int n = static_cast<int>(digits.size());
  if (exponent >= -6 && exponent <= 12) {
    if (exponent < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    } else if (exponent <= n - 2) {
      // The point falls inside the digits: "1234" with exponent 1 gives 12.34.
      out += digits.substr(0, static_cast<std::size_t>(exponent) + 1);
      out += '.';
      out += digits.substr(static_cast<std::size_t>(exponent) + 1);
    } else {
      // All digits lie before the point, so zeros fill the gap: "3" with exponent 2 gives 300.0.
      // The ".0" keeps whole values recognizable as floats.
      out += digits;
      out.append(static_cast<std::size_t>(exponent - n + 1), '0');
      out += ".0";
    }
    return;
  }
  // A single digit gets no point, and the exponent is not zero-padded: 1e+13, 1.5e-7.
  out += digits[0];
  if (n > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += exponent < 0 ? "e-" : "e+";
  out += std::to_string(exponent < 0 ? -exponent : exponent);
}

// Splits to_chars' shortest scientific text ("8.5e-01") into digits and
// exponent, then lays it out.
template <typename F>
void append_shortest(std::string& out, F v) {
  // JSON has no spelling for NaN or infinity.
  if (std::isnan(v) || std::isinf(v)) {
    out += "null";
    return;
  }
  // signbit also catches negative zero, which v < 0 would miss, so it is written as -0.0.
  if (std::signbit(v)) {
    out += '-';
    v = -v;
  }
  if (v == 0) {
    out += "0.0";
    return;
  }
  char buf[64];
  // Shortest digits depend on the type: 0.85f yields "8.5e-01", whereas widening it to double
  // first would expose digits beginning 0.850000023.
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e = sci.find('e');
  std::string digits;
  for (std::size_t i = 0; i < e; ++i) {
    if (sci[i] != '.') digits += sci[i];
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int exponent = 0;
  // from_chars rejects a leading plus, so it is skipped; a minus is left for it to parse.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
  append_layout(out, digits, exponent);
}

// Bytes from 0x80 up compare as large unsigned values, so multi-byte UTF-8 passes through
// unescaped.
bool needs_escape(unsigned char b) { return b < 0x20 || b == '"' || b == '\\'; }

// Whether any of eight bytes needs escaping, tested on all eight at once:
// most texts have no such byte, and every record writes dozens of them.
bool any_needs_escape(const char* eight) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHigh = 0x8080808080808080;
  std::uint64_t v = 0;
  // memcpy permits any alignment, but all eight bytes must be readable.
  std::memcpy(&v, eight, sizeof v);
  // Exact as a yes/no: some byte of x is below n (n <= 0x80).
  const auto below = [](std::uint64_t x, std::uint64_t n) { return (x - kOnes * n) & ~x & kHigh; };
  // XOR turns a matching byte into zero, so "below 1" detects equality.
  return (below(v, 0x20) | below(v ^ (kOnes * '"'), 1) | below(v ^ (kOnes * '\\'), 1)) != 0;
}

}  // namespace

// run marks the start of bytes not yet copied. For a"b, the quote flushes a, writes its escape and
// moves run to 2; the final append adds b.
void append_json_string(std::string& out, std::string_view utf8) {
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    while (utf8.size() - i >= 8 && !any_needs_escape(utf8.data() + i)) i += 8;
    // The eight-byte skip can land exactly on the end, where indexing would be out of range.
    if (i == utf8.size()) break;
    const auto b = static_cast<unsigned char>(utf8[i]);
    if (!needs_escape(b)) continue;
    out.append(utf8.substr(run, i - run));
    run = i + 1;
    switch (b) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
    }
  }
  out.append(utf8.substr(run));
  out += '"';
}

void append_f32(std::string& out, float v) { append_shortest(out, v); }
void append_f64(std::string& out, double v) { append_shortest(out, v); }

// Outside a container nothing is written; the first member only sets the flag.
void RecordWriter::separator() {
  if (has_member_.empty()) return;
  if (has_member_.back()) {
    out_ += ',';
  } else {
    has_member_.back() = 1;
  }
}

void RecordWriter::begin_record() {
  out_ += '{';
  has_member_.push_back(0);
}

void RecordWriter::key(std::string_view key) {
  separator();
  append_json_string(out_, key);
  out_ += ':';
}

// head must come from member_head, whose leading comma is dropped for a first member. An empty
// head would break remove_prefix.
void RecordWriter::member(std::string_view head) {
  if (has_member_.empty()) {
    head.remove_prefix(1);
  } else if (!has_member_.back()) {
    has_member_.back() = 1;
    head.remove_prefix(1);
  }
  out_.append(head);
}

std::string RecordWriter::member_head(std::string_view key) {
  std::string head(1, ',');
  append_json_string(head, key);
  head += ':';
  return head;
}

void RecordWriter::end_record() {
  out_ += '}';
  if (!has_member_.empty()) has_member_.pop_back();
}

void RecordWriter::begin_array() {
  out_ += '[';
  has_member_.push_back(0);
}

void RecordWriter::element() { separator(); }

void RecordWriter::end_array() {
  out_ += ']';
  if (!has_member_.empty()) has_member_.pop_back();
}

void RecordWriter::null() { out_ += "null"; }
void RecordWriter::boolean(bool v) { out_ += v ? "true" : "false"; }
void RecordWriter::text(std::string_view utf8) { append_json_string(out_, utf8); }

void RecordWriter::u64(std::uint64_t v) {
  // The longest 64-bit values take 20 characters, sign included.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void RecordWriter::i64(std::int64_t v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void RecordWriter::f32(float v) { append_f32(out_, v); }

// The text is quoted without escaping.
void RecordWriter::uuid(const nolt_shared::Uuid& v) {
  nolt_shared::Uuid::Text text;
  v.write_text(text);
  out_ += '"';
  out_.append(text.data(), text.size());
  out_ += '"';
}

void RecordWriter::ip(const nolt_shared::IpAddress& v) {
  out_ += '"';
  out_ += v.to_string();
  out_ += '"';
}

// Commas follow the index, leaving has_member_ untouched. An empty span gives [], and four
// characters hold up to 255.
void RecordWriter::bytes(std::span<const std::uint8_t> v) {
  out_ += '[';
  char buf[4];
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out_ += ',';
    const auto res = std::to_chars(buf, buf + sizeof buf, v[i]);
    out_.append(buf, res.ptr);
  }
  out_ += ']';
}

}  // namespace nolt_store::json
