#pragma once

// UTF-8 validation and the Unicode White_Space set. Every text that crosses a
// boundary is checked here, so the wording of a failure is the same everywhere.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "shared/base/result.h"

namespace nolt_shared {

// Where a text stops being valid UTF-8. `valid_up_to` is the byte index of the
// start of the bad sequence; `error_len` is the length of the invalid sequence
// (1 to 3 bytes, the maximal prefix of a valid sequence), or nullopt when the
// text ends inside a sequence that could still have been completed.
struct Utf8Error {
  std::size_t valid_up_to = 0;
  std::optional<std::size_t> error_len;

  // Returns "invalid utf-8 sequence of N bytes from index I" or
  // "incomplete utf-8 byte sequence from index I".
  std::string message() const;
};

// Returns success when `bytes` is valid UTF-8 (no surrogates, no overlong forms,
// nothing above U+10FFFF), else where the first fault begins.
Result<void, Utf8Error> validate_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// Returns `bytes` with every invalid sequence replaced by U+FFFD, one per
// maximal invalid subpart, as display text wants it.
std::string to_utf8_lossy(std::string_view bytes);

// Returns the longest prefix of the valid UTF-8 text `text` that is at most
// `max_bytes` long and ends on a character boundary.
std::string_view truncate_utf8(std::string_view text, std::size_t max_bytes);

// True for the control characters U+0000 to U+001F and U+007F to U+009F.
constexpr bool is_control_character(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// True for the code points with the Unicode White_Space property.
bool is_white_space(char32_t c);

// Decodes the first character of `text`; returns the code point and its length
// in bytes. A bad or cut-off sequence gives U+FFFD of length 1; an empty text,
// U+FFFD of length 0.
std::pair<char32_t, std::size_t> decode_utf8_char(std::string_view text);

// Returns `text` without leading and trailing White_Space characters; bytes
// that are not valid UTF-8 are never white space.
std::string_view trim_white_space(std::string_view text);

// Appends the UTF-8 encoding of `c` (a Unicode scalar value) to `out`.
void append_utf8(std::string& out, char32_t c);

}  // namespace nolt_shared
