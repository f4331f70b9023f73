/*
 * Turns address text into bytes and back, and orders and hashes the result. Parsing tries IPv4
 * first and then IPv6, each with its own cursor, and accepts a form only if it used up the whole
 * text. Formatting goes by the family: dotted decimal, or hex groups with the longest zero run
 * shortened. Comparison and hashing work on the family and the bytes, so different spellings of
 * one address are equal.
 */
#include "shared/base/ip_address.h"

#include <charconv>
#include <functional>
#include <optional>

namespace nolt_shared {
namespace {

constexpr std::size_t kIpv6Groups = 8;

// A cursor over the text; every read_* either consumes what it read and
// succeeds, or restores the position and fails.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}
  bool at_end() const { return pos_ == s_.size(); }

  bool read_char(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  // IPv4 dotted decimal: four parts of one to three digits, at most 255,
  // no leading zero in a part of two or more digits.
  std::optional<std::array<std::uint8_t, 4>> read_ipv4() {
    const std::size_t start = pos_;
    std::array<std::uint8_t, 4> octets{};
    for (std::size_t i = 0; i < 4; ++i) {
      // A failure in any part goes back to the start of the whole address, not just of that part,
      // so the caller can try hex groups from there.
      if (i > 0 && !read_char('.')) return restore(start);
      auto part = read_decimal_octet();
      if (!part) return restore(start);
      octets[i] = *part;
    }
    return octets;
  }

  std::optional<std::array<std::uint8_t, 16>> read_ipv6() {
    const std::size_t start = pos_;
    std::array<std::uint16_t, kIpv6Groups> head{};
    auto [head_size, head_v4] = read_groups(head.data(), kIpv6Groups);
    // Eight groups leave no room for "::"; text after them is left for the caller's at_end()
    // check.
    if (head_size == kIpv6Groups) return to_bytes(head);
    // A dotted tail may only end the address, never precede "::".
    if (head_v4 || !read_char(':') || !read_char(':')) return restore(start);
    std::array<std::uint16_t, kIpv6Groups - 1> tail{};
    // "::" stands for at least one zero group.
    const std::size_t limit = kIpv6Groups - (head_size + 1);
    auto [tail_size, tail_v4] = read_groups(tail.data(), limit);
    (void)tail_v4;
    // The tail is right-aligned: for "1::2" the 2 lands in head[7]. The groups between stay zero
    // from the initialisation of head, because read_groups writes only the groups it returns.
    for (std::size_t i = 0; i < tail_size; ++i) head[kIpv6Groups - tail_size + i] = tail[i];
    return to_bytes(head);
  }

 private:
  std::nullopt_t restore(std::size_t start) {
    pos_ = start;
    return std::nullopt;
  }

  bool is_digit(std::size_t at) const { return at < s_.size() && s_[at] >= '0' && s_[at] <= '9'; }

  std::optional<std::uint8_t> read_decimal_octet() {
    const std::size_t start = pos_;
    unsigned value = 0;
    std::size_t digits = 0;
    while (digits < 3 && is_digit(pos_)) {
      value = value * 10 + static_cast<unsigned>(s_[pos_] - '0');
      ++pos_;
      ++digits;
    }
    // Three digits reach at most 999, so value can't overflow before this test. A fourth digit
    // stays unread and makes the next '.' or the end check fail. A single "0" passes; "01"
    // doesn't.
    if (digits == 0 || value > 255 || (digits > 1 && s_[start] == '0')) {
      pos_ = start;
      return std::nullopt;
    }
    return static_cast<std::uint8_t>(value);
  }

  // Needs no restore, since a failure has consumed nothing. It stops after four digits: in
  // "12345::" the 5 remains where a ':' is needed, and the address is refused.
  std::optional<std::uint16_t> read_hex_group() {
    unsigned value = 0;
    std::size_t digits = 0;
    while (digits < 4 && pos_ < s_.size()) {
      const char c = s_[pos_];
      int d = -1;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      if (d < 0) break;
      value = value * 16 + static_cast<unsigned>(d);
      ++pos_;
      ++digits;
    }
    if (digits == 0) return std::nullopt;
    return static_cast<std::uint16_t>(value);
  }

  // Reads up to `limit` colon-separated groups; returns how many were read and
  // whether the last two came from a dotted IPv4 tail.
  std::pair<std::size_t, bool> read_groups(std::uint16_t* groups, std::size_t limit) {
    for (std::size_t i = 0; i < limit; ++i) {
      const std::size_t before = pos_;
      // A dotted tail fills two groups, so it is tried only while two slots are left; with a limit
      // of 8 it can start no later than i = 6.
      if (i + 1 < limit) {
        if (i == 0 || read_char(':')) {
          if (auto v4 = read_ipv4()) {
            groups[i] = static_cast<std::uint16_t>((*v4)[0] << 8 | (*v4)[1]);
            groups[i + 1] = static_cast<std::uint16_t>((*v4)[2] << 8 | (*v4)[3]);
            return {i + 2, true};
          }
        }
        // read_ipv4 restores only to its own start, so the ':' read before it is given back here
        // for the hex attempt.
        pos_ = before;
      }
      if (i > 0 && !read_char(':')) {
        pos_ = before;
        return {i, false};
      }
      auto group = read_hex_group();
      if (!group) {
        // Gives back the separator too. In "1::2" the first ':' is read, no digit follows, and
        // read_ipv6 must then find both colons of "::".
        pos_ = before;
        return {i, false};
      }
      groups[i] = *group;
    }
    return {limit, false};
  }

  static std::array<std::uint8_t, 16> to_bytes(const std::array<std::uint16_t, kIpv6Groups>& g) {
    std::array<std::uint8_t, 16> out{};
    for (std::size_t i = 0; i < kIpv6Groups; ++i) {
      out[2 * i] = static_cast<std::uint8_t>(g[i] >> 8);
      out[2 * i + 1] = static_cast<std::uint8_t>(g[i] & 0xFF);
    }
    return out;
  }

  // A view only: the text must outlive the parser.
  std::string_view s_;
  std::size_t pos_ = 0;
};

// Without printf: the store writes an address text for every flow it keeps.
std::string dotted(const std::uint8_t* o) {
  char buf[16];
  char* end = buf;
  for (std::size_t i = 0; i < 4; ++i) {
    if (i > 0) *end++ = '.';
    end = std::to_chars(end, buf + sizeof buf, o[i]).ptr;
  }
  return std::string(buf, end);
}

bool is_v4_mapped(const std::array<std::uint8_t, 16>& b) {
  for (std::size_t i = 0; i < 10; ++i) {
    if (b[i] != 0) return false;
  }
  return b[10] == 0xFF && b[11] == 0xFF;
}

std::string format_v6(const std::array<std::uint8_t, 16>& b) {
  if (is_v4_mapped(b)) return "::ffff:" + dotted(&b[12]);
  std::array<unsigned, kIpv6Groups> g{};
  for (std::size_t i = 0; i < kIpv6Groups; ++i) g[i] = static_cast<unsigned>(b[2 * i] << 8 | b[2 * i + 1]);
  // The longest run of two or more zero groups, the first of equal runs.
  std::size_t best_start = kIpv6Groups, best_len = 0;
  for (std::size_t i = 0; i < kIpv6Groups;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < kIpv6Groups && g[j] == 0) ++j;
    // Strictly greater, so the first of equal runs stays: in 2001:db8:0:0:1:0:0:1 the run at group
    // 2 is kept over the one at group 5.
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  // A start of 8 is never reached by the loop below, so a lone zero group is written as "0".
  if (best_len < 2) best_start = kIpv6Groups;
  std::string out;
  char buf[8];
  for (std::size_t i = 0; i < kIpv6Groups; ++i) {
    if (i == best_start) {
      out += "::";
      // The loop's own ++i takes the last step: a run of two from group 2 sets i to 3, and the
      // loop goes on at 4.
      i += best_len - 1;
      continue;
    }
    // No separator at the very start or right after "::", which already ends in a colon.
    if (!out.empty() && out.back() != ':') out += ':';
    out.append(buf, std::to_chars(buf, buf + sizeof buf, g[i], 16).ptr);
  }
  return out;
}

}  // namespace

IpAddress IpAddress::v4(std::array<std::uint8_t, 4> octets) {
  IpAddress a;
  a.family_ = Family::kV4;
  // The other twelve bytes stay zero. Equality and ordering compare all sixteen, so equal IPv4
  // addresses depend on this.
  for (std::size_t i = 0; i < 4; ++i) a.bytes_[i] = octets[i];
  return a;
}

IpAddress IpAddress::v6(std::array<std::uint8_t, 16> bytes) {
  IpAddress a;
  a.family_ = Family::kV6;
  a.bytes_ = bytes;
  return a;
}

Result<IpAddress, std::string> IpAddress::parse(std::string_view text) {
  {
    Parser p(text);
    // For "1.2.3.4.5" read_ipv4 succeeds with ".5" left over, so the end check is what refuses it.
    // The cursor has moved by then, which is why IPv6 starts with a new parser.
    if (auto v4 = p.read_ipv4(); v4 && p.at_end()) return IpAddress::v4(*v4);
  }
  Parser p(text);
  if (auto v6 = p.read_ipv6(); v6 && p.at_end()) return IpAddress::v6(*v6);
  return err(std::string("invalid IP address syntax"));
}

std::array<std::uint8_t, 4> IpAddress::v4_octets() const { return {bytes_[0], bytes_[1], bytes_[2], bytes_[3]}; }

std::basic_string_view<std::uint8_t> IpAddress::bytes() const {
  // The view points into this object and is valid only as long as the address lives and isn't
  // changed.
  return {bytes_.data(), is_v4() ? std::size_t{4} : std::size_t{16}};
}

std::string IpAddress::to_string() const { return is_v4() ? dotted(bytes_.data()) : format_v6(bytes_); }

std::strong_ordering operator<=>(const IpAddress& a, const IpAddress& b) {
  if (a.family_ != b.family_) return a.family_ <=> b.family_;
  return a.bytes_ <=> b.bytes_;
}

std::size_t IpAddressHash::operator()(const IpAddress& a) const {
  // The start value depends on the family, and only the bytes in use are mixed in; equal addresses
  // therefore hash alike.
  std::size_t h = a.is_v4() ? 0x9e3779b97f4a7c15ull : 0xc2b2ae3d27d4eb4full;
  for (std::uint8_t byte : a.bytes()) h = (h ^ byte) * 0x100000001b3ull;
  return h;
}

}  // namespace nolt_shared
