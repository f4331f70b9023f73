/*
 * Parses, writes, generates and hashes 128-bit identifiers. Parsing first settles the shape, then
 * converts the digits in one pass, and works out a detailed reason only once the text is refused.
 * Random identifiers come either straight from the system or from a per-thread generator that the
 * system seeds; both pass through as_v4, which sets the version and variant bits. A process-wide
 * fork counter tells each generator when its state is an inherited copy.
 */
#include "shared/base/uuid.h"

#include <pthread.h>
#include <sys/random.h>

#include <atomic>
#include <span>

#include <cerrno>
#include <cstring>

#include "shared/base/seeded_hash.h"

namespace nolt_shared {
namespace {

constexpr std::size_t kHyphenatedLength = 36;
constexpr std::size_t kSimpleLength = 32;
// The hyphenated form plus its two braces.
constexpr std::size_t kBracedLength = 38;
constexpr std::string_view kUrnPrefix = "urn:uuid:";
constexpr std::size_t kGroupLengths[5] = {8, 4, 4, 4, 12};

// Every flow event carries an identifier, so parsing is on the intake's hot
// path: a table instead of three range tests per digit.
constexpr std::uint8_t kNotHex = 0xFF;
// Digits map to 0 through 15 and all other bytes to 0xFF. Only the latter has bits in its high
// nibble, which the parser relies on to test all digits at once.
constexpr std::array<std::uint8_t, 256> kHexValues = [] {
  std::array<std::uint8_t, 256> t{};
  t.fill(kNotHex);
  for (int d = 0; d < 10; ++d) t['0' + d] = static_cast<std::uint8_t>(d);
  for (int d = 0; d < 6; ++d) {
    t['a' + d] = static_cast<std::uint8_t>(10 + d);
    t['A' + d] = static_cast<std::uint8_t>(10 + d);
  }
  return t;
}();
// Where the two digits of each byte start in the hyphenated form.
constexpr std::array<std::uint8_t, 16> kHyphenatedDigitStarts = {0,  2,  4,  6,  9,  11, 14, 16,
                                                                 19, 21, 24, 26, 28, 30, 32, 34};

// Without the cast, a byte from 0x80 up could become a negative index where char is signed.
std::uint8_t hex_nibble(char c) { return kHexValues[static_cast<unsigned char>(c)]; }

int hex_value(char c) {
  const std::uint8_t v = hex_nibble(c);
  return v == kNotHex ? -1 : v;
}

// Only `a` is folded to lower case, so `b` must already be lower case, as kUrnPrefix is.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

std::string invalid_character(std::string_view text, std::size_t at) {
  // Name the whole character, not one byte of it, when it is multi-byte UTF-8.
  std::size_t len = 1;
  const auto b = static_cast<unsigned char>(text[at]);
  if (b >= 0xF0) len = 4;
  else if (b >= 0xE0) len = 3;
  else if (b >= 0xC0) len = 2;
  // A lead byte that claims more than the text holds is named alone: FF at 43 in a 45-byte text
  // would need bytes up to 47.
  if (at + len > text.size()) len = 1;
  return "invalid character: found `" + std::string(text.substr(at, len)) + "` at " + std::to_string(at);
}

// Returns where `body`, whose shape is already known, first holds something
// other than a hex digit outside its hyphens.
std::size_t first_non_digit(std::string_view body, bool hyphenated) {
  for (std::size_t i = 0; i < body.size(); ++i) {
    // Only these four places may hold a hyphen; one anywhere else counts as a non-digit and is
    // reported at its index.
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) continue;
    if (hex_value(body[i]) < 0) return i;
  }
  return body.size();
}

// Explains why `body` (starting at `offset` in the whole text) is not a UUID.
std::string reason(std::string_view whole, std::string_view body, std::size_t offset) {
  // Wrong characters are looked for first, so a text with both a bad character and a bad length is
  // reported for the character. Its index counts from the start of the whole text, prefix or brace
  // included.
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (hex_value(body[i]) < 0 && body[i] != '-') return invalid_character(whole, offset + i);
  }
  if (body.find('-') == std::string_view::npos) {
    return "invalid length: found " + std::to_string(whole.size());
  }
  std::size_t groups = 1;
  for (char c : body) groups += c == '-' ? 1 : 0;
  if (groups != 5) return "invalid group count: expected 5, found " + std::to_string(groups);
  std::size_t group = 0, len = 0;
  // The loop runs one past the last byte so that the final group, which no hyphen ends, is
  // measured too. The count of five checked above keeps `group` within kGroupLengths.
  for (std::size_t i = 0; i <= body.size(); ++i) {
    if (i == body.size() || body[i] == '-') {
      if (len != kGroupLengths[group]) {
        // Groups are numbered from 0: "67e5504-410b1-..." fails in group 0 with 7 digits instead
        // of 8.
        return "invalid group length in group " + std::to_string(group) + ": expected " +
               std::to_string(kGroupLengths[group]) + ", found " + std::to_string(len);
      }
      ++group;
      len = 0;
    } else {
      ++len;
    }
  }
  return "invalid length: found " + std::to_string(whole.size());
}

}  // namespace

Result<Uuid, std::string> Uuid::parse(std::string_view text) {
  std::string_view body = text;
  std::size_t offset = 0;
  // The length is compared first, so the prefix and the 36 characters after it are known to be
  // there.
  if (text.size() == kUrnPrefix.size() + kHyphenatedLength && iequals(text.substr(0, kUrnPrefix.size()), kUrnPrefix)) {
    body = text.substr(kUrnPrefix.size());
    offset = kUrnPrefix.size();
  } else if (text.size() == kBracedLength && text.front() == '{' && text.back() == '}') {
    body = text.substr(1, kHyphenatedLength);
    offset = 1;
  }
  const bool hyphenated =
      body.size() == kHyphenatedLength && body[8] == '-' && body[13] == '-' && body[18] == '-' && body[23] == '-';
  const bool simple = body.size() == kSimpleLength && offset == 0;
  // Past this point the body has exactly 36 or 32 characters, so the digit offsets used below stay
  // inside it.
  if (!hyphenated && !simple) return err(reason(text, body, offset));

  std::array<std::uint8_t, 16> bytes{};
  std::uint8_t seen = 0;  // the union of all nibbles: a high bit marks a non-digit
  for (std::size_t k = 0; k < bytes.size(); ++k) {
    const std::size_t at = hyphenated ? kHyphenatedDigitStarts[k] : 2 * k;
    const std::uint8_t hi = hex_nibble(body[at]);
    const std::uint8_t lo = hex_nibble(body[at + 1]);
    // Collecting the nibbles avoids a branch per digit. A bad digit leaves a wrong byte behind,
    // but the test after the loop discards the whole array.
    seen |= hi | lo;
    bytes[k] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  // Only a refused text pays for the second pass that finds the position. For a braced text with Z
  // as its last digit, body index 35 plus offset 1 gives 36.
  if (seen & 0xF0) return err(invalid_character(text, offset + first_non_digit(body, hyphenated)));
  return Uuid(bytes);
}

namespace {

Result<void, std::string> fill_random(std::span<std::uint8_t> bytes) {
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal; the loop asks
    // again for the rest.
    const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return err(std::string("entropy source failed: ") + std::strerror(errno));
    }
    filled += static_cast<std::size_t>(got);
  }
  return {};
}

Uuid as_v4(std::array<std::uint8_t, 16> bytes) {
  // Six bits become fixed and 122 stay as given: AB in byte 6 becomes 4B, and FF in byte 8 becomes
  // BF.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  return Uuid(bytes);
}

// Bumped in every forked child, whose threads' generators are copies of the
// parent's and must not repeat its identifiers.
std::atomic<std::uint64_t> fork_generation{0};

// Held once per thread, so it needs no lock. The count must not restart under an unchanged key, or
// the same identifiers would come out again.
struct FrequentGenerator {
  std::uint64_t key[2] = {0, 0};
  std::uint64_t count = 0;
  std::uint64_t generation = 0;
  bool seeded = false;
};

}  // namespace

Result<Uuid, std::string> Uuid::new_v4() {
  std::array<std::uint8_t, 16> bytes{};
  if (auto r = fill_random(bytes); !r) return err(r.error());
  return as_v4(bytes);
}

Result<Uuid, std::string> Uuid::frequent_v4() {
  // The static's initialiser runs once, even with several threads arriving together, and finishes
  // before any generator is seeded. The handler is given only for the child side, so the parent's
  // generators carry on undisturbed.
  static const bool fork_handler = [] {
    ::pthread_atfork(nullptr, nullptr, [] { fork_generation.fetch_add(1, std::memory_order_relaxed); });
    return true;
  }();
  (void)fork_handler;
  thread_local FrequentGenerator generator;
  const std::uint64_t generation = fork_generation.load(std::memory_order_relaxed);
  if (!generator.seeded || generator.generation != generation) {
    std::array<std::uint8_t, 16> seed{};
    // A failure returns before the generator is touched, so the next call on this thread tries to
    // seed again.
    if (auto r = fill_random(seed); !r) return err(r.error());
    std::memcpy(generator.key, seed.data(), sizeof generator.key);
    generator.count = 0;
    // Stores the value read before seeding, so later calls skip this block until a fork raises the
    // counter.
    generator.generation = generation;
    generator.seeded = true;
  }
  const std::uint64_t n = generator.count++;
  // The mixer is a bijection, so distinct counts under one key never give
  // the same output.
  const std::uint64_t hi = mix_hash(n, generator.key[0]);
  // Feeding in `hi` rather than the count makes the second half depend on both keys.
  const std::uint64_t lo = mix_hash(hi, generator.key[1]);
  std::array<std::uint8_t, 16> bytes{};
  std::memcpy(bytes.data(), &hi, 8);
  std::memcpy(bytes.data() + 8, &lo, 8);
  return as_v4(bytes);
}

bool Uuid::is_nil() const {
  for (auto b : bytes_) {
    if (b != 0) return false;
  }
  return true;
}

std::string Uuid::to_string() const {
  // Left uninitialised because write_text fills all 36 places: 32 digits and 4 hyphens.
  Text text;
  write_text(text);
  return std::string(text.data(), text.size());
}

void Uuid::write_text(Text& out) const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t at = 0;
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    // Four bytes give eight digits, so the first hyphen lands at index 8 and the others at 13, 18
    // and 23, where the parser expects them.
    if (i == 4 || i == 6 || i == 8 || i == 10) out[at++] = '-';
    out[at++] = kHex[bytes_[i] >> 4];
    out[at++] = kHex[bytes_[i] & 0x0F];
  }
}

std::size_t UuidHash::operator()(const Uuid& u) const {
  // The start value is fixed, so equal identifiers hash alike in every instance, unlike with
  // SeededHash, which draws a key for each one.
  std::size_t h = 0xcbf29ce484222325ull;
  for (auto b : u.bytes()) h = (h ^ b) * 0x100000001b3ull;
  return h;
}

}  // namespace nolt_shared
