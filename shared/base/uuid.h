#pragma once

// 128-bit identifiers: parsing of every accepted text form, the canonical
// lower-case hyphenated text, and random version-4 generation.

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "shared/base/result.h"

namespace nolt_shared {

class Uuid {
 public:
  Uuid() = default;  // the nil UUID
  explicit Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

  // Parses the hyphenated 36-character form, 32 bare hex digits, the braced
  // 38-character form and "urn:uuid:" (any case) + the 36-character form; hex
  // digits in either case; any 128-bit value. On failure returns the reason,
  // one of: "invalid character: found `C` at N", "invalid group count:
  // expected 5, found N", "invalid group length in group G: expected E, found
  // F", "invalid length: found N".
  static Result<Uuid, std::string> parse(std::string_view text);

  // Returns a random version-4 UUID from the system's entropy source, or an
  // error text when the entropy source fails.
  static Result<Uuid, std::string> new_v4();
  // Returns a version-4 UUID from a generator of the calling thread, seeded
  // once from the entropy source (again in a forked child): for identifiers
  // made at a high rate, which must never collide but guard nothing. An
  // error text when the entropy source fails at the seeding.
  static Result<Uuid, std::string> frequent_v4();

  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
  bool is_nil() const;
  // The version nibble (high four bits of byte 6).
  int version() const { return bytes_[6] >> 4; }
  // True when byte 8 carries the RFC 4122 variant (0x80 to 0xBF).
  bool is_rfc4122_variant() const { return (bytes_[8] & 0xC0) == 0x80; }

  // Returns the canonical 36-character lower-case hyphenated text.
  std::string to_string() const;
  // The same text written into a buffer, for callers that would only copy
  // the string on.
  using Text = std::array<char, 36>;
  void write_text(Text& out) const;

  friend bool operator==(const Uuid&, const Uuid&) = default;
  friend auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

struct UuidHash {
  std::size_t operator()(const Uuid& u) const;
};

}  // namespace nolt_shared
