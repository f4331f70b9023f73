/*
 * Finds faults in UTF-8 text and decodes, trims, cuts and writes it by character. first_fault
 * holds the validity rules; the validators, the lossy conversion and the decoder all go through
 * it, so they agree on what is valid. Trimming relies in turn on the decoder, which reports bad
 * bytes as U+FFFD. Nothing here keeps state between calls.
 */
#include "shared/base/utf8.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace nolt_shared {
namespace {

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The first fault at or after `start`, or nullopt when the rest is valid.
// error_len follows the "maximal subpart" rule: the bytes that could still
// begin a valid sequence are one fault, so U+FFFD replacement is stable.
std::optional<Utf8Error> first_fault(std::string_view s, std::size_t start) {
  // Read as unsigned, since a signed char would make bytes from 0x80 up negative and break the
  // range tests below.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = start;
  while (i < n) {
    // Nearly every text checked is ASCII: eight bytes a step while no high bit is set.
    while (i + 8 <= n) {
      std::uint64_t word = 0;
      // memcpy allows the read at any alignment. Byte order does not matter, as the mask tests the
      // same bit in each byte.
      std::memcpy(&word, p + i, sizeof word);
      if ((word & 0x8080808080808080ull) != 0) break;
      i += 8;
    }
    if (i >= n) break;
    const unsigned char b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t width = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII. They end
    // in the last branch, together with stray continuation bytes and 0xF5 upward.
    if (b >= 0xC2 && b <= 0xDF) {
      width = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      width = 3;
      if (b == 0xE0) lo = 0xA0;  // no overlong forms
      if (b == 0xED) hi = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      width = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      return Utf8Error{i, 1};
    }
    for (std::size_t k = 1; k < width; ++k) {
      // Every byte up to the end has fitted so far, so the sequence is cut off rather than wrong,
      // and no length is given.
      if (i + k >= n) return Utf8Error{i, std::nullopt};
      const unsigned char c = p[i + k];
      const bool fits = k == 1 ? (c >= lo && c <= hi) : is_continuation(c);
      // k counts the lead byte and the continuations that fitted: E4 B8 78 gives 2, while E0 80 80
      // gives 1 because 80 is below the 0xA0 that E0 requires.
      if (!fits) return Utf8Error{i, k};
    }
    i += width;
  }
  return std::nullopt;
}

}  // namespace

std::string Utf8Error::message() const {
  if (error_len) {
    return "invalid utf-8 sequence of " + std::to_string(*error_len) + " bytes from index " +
           std::to_string(valid_up_to);
  }
  return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
}

Result<void, Utf8Error> validate_utf8(std::string_view bytes) {
  if (auto fault = first_fault(bytes, 0)) return err(*fault);
  return {};
}

bool is_valid_utf8(std::string_view bytes) { return !first_fault(bytes, 0).has_value(); }

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    auto fault = first_fault(bytes, pos);
    if (!fault) {
      out.append(bytes.substr(pos));
      break;
    }
    out.append(bytes.substr(pos, fault->valid_up_to - pos));
    out.append("\xEF\xBF\xBD");
    // A known length is at least 1, so the loop moves forward. An incomplete sequence reaches the
    // end of the text, so one replacement stands for all of it.
    pos = fault->error_len ? fault->valid_up_to + *fault->error_len : bytes.size();
  }
  return out;
}

std::string_view truncate_utf8(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[end] is the first byte cut off, and it exists because the text is longer than max_bytes.
  // If it is a continuation, the cut falls inside a character and moves back to its lead: for "a"
  // plus E4 B8 AD and a limit of 3, end goes from 3 to 1.
  std::size_t end = max_bytes;
  while (end > 0 && is_continuation(static_cast<unsigned char>(text[end]))) --end;
  return text.substr(0, end);
}

bool is_white_space(char32_t c) {
  if (c >= 0x09 && c <= 0x0D) return true;
  if (c >= 0x2000 && c <= 0x200A) return true;
  switch (c) {
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return false;
  }
}

std::pair<char32_t, std::size_t> decode_utf8_char(std::string_view text) {
  if (text.empty()) return {0xFFFD, 0};
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char b = p[0];
  if (b < 0x80) return {b, 1};
  // A bad or cut-off sequence reads as one replacement character, never past the end.
  const std::size_t width = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  // Only this character's own bytes are checked, so a fault later in the text does not spoil a
  // good first character.
  const auto fault = first_fault(text.substr(0, std::min(width, text.size())), 0);
  if (fault || text.size() < width) return {0xFFFD, 1};
  // The lead's marker bits are masked off and each continuation adds six bits: C3 A9 gives 3 << 6
  // | 0x29, which is U+00E9.
  if (width == 2) return {static_cast<char32_t>(((b & 0x1F) << 6) | (p[1] & 0x3F)), 2};
  if (width == 3) {
    return {static_cast<char32_t>(((b & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F)), 3};
  }
  return {static_cast<char32_t>(((b & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F)), 4};
}

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    auto [c, len] = decode_utf8_char(text);
    // A bad byte decodes to U+FFFD, which is not white space, so trimming stops in front of it.
    if (!is_white_space(c)) break;
    text.remove_prefix(len);
  }
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && is_continuation(static_cast<unsigned char>(text[start]))) --start;
    auto [c, len] = decode_utf8_char(text.substr(start));
    // The decoded character must reach the end of the text. In "x" E3 80 80 80 the step back lands
    // on E3, which decodes to the white space U+3000 in 3 bytes, but 4 remain; the stray last byte
    // keeps them all.
    if (!is_white_space(c) || len != text.size() - start) break;
    text.remove_suffix(len);
  }
  return text;
}

void append_utf8(std::string& out, char32_t c) {
  // Surrogates and values above U+10FFFF are not refused here, so the caller has to pass a scalar
  // value.
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    // U+4E2D splits into 4, 0x38 and 0x2D, which become E4 B8 AD.
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace nolt_shared
