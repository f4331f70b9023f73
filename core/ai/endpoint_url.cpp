/*
 * Parses an absolute http or https URL by the rules of the URL Standard and writes it back in
 * normal form. parse cuts the cleaned text into scheme, authority and path; parse_host decides
 * between IPv6, IPv4 and a domain name, and parse_path resolves dot segments and escapes. A
 * failure in any step ends in an empty optional. Credentials, query and fragment survive only as
 * flags, so serialize cannot reproduce them, and a caller that must not lose them has to test the
 * flags first.
 */
#include "core/ai/endpoint_url.h"

#include <cstdio>
#include <vector>

#include "core/catalog/host_name.h"
#include "shared/base/utf8.h"

namespace nolt_ai::url {
namespace {

constexpr std::uint16_t kHttpPort = 80;
constexpr std::uint16_t kHttpsPort = 443;

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a hex digit. Setting bit 0x20 folds capitals, so 'F' and 'f' both give 15.
int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// In http and https URLs a backslash separates just as a slash does, so "https:\\example.com\v1"
// splits like its usual spelling.
bool is_slash(char c) { return c == '/' || c == '\\'; }

// The Standard removes leading and trailing C0 controls and spaces, and every
// tab and newline, before parsing.
std::string preprocess(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Goes through the whole text, not just its ends, so a newline inside a host name disappears
    // too.
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A "%" without two hex digits after it is copied as it is; in a host it then fails the
    // forbidden byte check, as in "exa%mple.com".
    if (text[i] == '%' && i + 2 < text.size() && is_hex_digit(text[i + 1]) && is_hex_digit(text[i + 2])) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

// The path percent-encode set: C0 controls, space, ", #, <, >, ?, `, {, }
// and everything above U+007E.
bool in_path_encode_set(unsigned char c) {
  // "%" is not in the set. Existing escapes and even a stray "%zz" therefore stay as they are, and
  // encoding a finished path again changes nothing.
  if (c < 0x20 || c > 0x7E) return true;
  switch (c) {
    case ' ':
    case '"':
    case '#':
    case '<':
    case '>':
    case '?':
    case '`':
    case '{':
    case '}': return true;
    default: return false;
  }
}

void percent_encode_into(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xF]);
}

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
// Each dot may be written plainly or as "%2e" in either case, so the spellings run from 2 to 6
// bytes.
bool is_double_dot(std::string_view s) {
  if (s.size() < 2 || s.size() > 6) return false;
  std::string lower(s);
  for (char& c : lower) c = ascii_lower(c);
  return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// The path state of a special URL, for the text between the authority and
// the first "?" or "#".
std::string parse_path(std::string_view text) {
  // For "/a/./b/../c" the list becomes a, then a b, then a again at "..", then a c, which gives
  // "/a/c".
  std::vector<std::string> segments;
  std::string buffer;
  std::size_t i = 0;
  // A path that does not start with a slash starts as though it did.
  if (!text.empty() && is_slash(text.front())) i = 1;
  for (;; ++i) {
    const bool at_end = i >= text.size();
    if (at_end || is_slash(text[i])) {
      if (is_double_dot(buffer)) {
        // At the root there is nothing to remove, so "/../x" simply becomes "/x".
        if (!segments.empty()) segments.pop_back();
        // A dot segment at the end leaves an empty segment, which keeps the closing slash:
        // "/a/b/.." becomes "/a/".
        if (at_end) segments.emplace_back();
      } else if (is_single_dot(buffer)) {
        if (at_end) segments.emplace_back();
      } else {
        // Empty segments are kept as well, so "/a//b" keeps its double slash.
        segments.push_back(buffer);
      }
      buffer.clear();
      if (at_end) break;
      continue;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    if (in_path_encode_set(c)) {
      percent_encode_into(buffer, c);
    } else {
      buffer.push_back(static_cast<char>(c));
    }
  }
  std::string out;
  for (const auto& s : segments) {
    out.push_back('/');
    out += s;
  }
  if (out.empty()) out = "/";
  return out;
}

// One IPv4 part: decimal, "0x" hexadecimal or "0" octal; none when invalid.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  // The size test leaves a lone "0" decimal, while "0x" with no digits after it counts as zero.
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (const char c : part) {
    int digit = -1;
    if (radix == 16 && is_hex_digit(c)) digit = hex_value(c);
    if (radix == 10 && is_ascii_digit(c)) digit = c - '0';
    if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
    // A digit outside the radix spoils the whole part: "08" is read as octal and fails.
    if (digit < 0) return std::nullopt;
    // Anything past 2^32 fails anyway; stop growing before overflow.
    if (value <= (std::uint64_t{1} << 40))
      value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
  }
  return value;
}

// Returns at least one part, even for empty text, so callers may use back(). The parts are views
// and live only as long as the text.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

// Decides whether a domain must be an IPv4 address. If so, a failed parse refuses the host instead
// of keeping it as a name.
bool ends_in_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    // One final dot is ignored, so "1.2.3.4." still counts as an address.
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (const char c : last) digits = digits && is_ascii_digit(c);
    if (digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

std::optional<Ipv4Host> parse_ipv4(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  // At most four parts also keeps the shift in the range check below between 8 and 32 bits.
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::size_t n = numbers.size();
  // The last number fills all bytes the others leave. With two parts it may go up to 2^24 - 1,
  // with four up to 255, and a single number must stay below 2^32.
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - n)))) return std::nullopt;
  std::uint64_t address = numbers.back();
  // "0x7f.1" gives 1 + (127 << 24), which is 127.0.0.1. The checks above keep the sum within 32
  // bits.
  for (std::size_t i = 0; i + 1 < n; ++i) address += numbers[i] << (8 * (3 - i));
  return Ipv4Host{static_cast<std::uint32_t>(address)};
}

// The Standard's IPv6 parser, IPv4-in-IPv6 tails included.
std::optional<Ipv6Host> parse_ipv6(std::string_view in) {
  Ipv6Host host;
  auto& a = host.pieces;
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  // Reading past the end yields a zero byte, which matches no digit, colon or dot, so the
  // lookahead needs no bounds checks.
  const auto at = [&](std::size_t i) -> char { return i < in.size() ? in[i] : '\0'; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // The "::" takes up one piece itself; compress remembers the index right after it, where the
    // later pieces are first stored.
    compress = ++piece;
  }
  while (p < in.size()) {
    // Eight pieces are full and text is still left, so an address with nine is refused.
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      // A second "::" would make the split between the two zero runs ambiguous.
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && p < in.size() && is_hex_digit(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits were read as hex but belong to a decimal IPv4 number, so they are read again
      // from their start.
      p -= length;
      // The dotted tail fills two pieces, so it can begin at piece 6 at the latest.
      if (piece > 6) return std::nullopt;
      std::size_t numbers_seen = 0;
      while (p < in.size()) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!is_ascii_digit(at(p))) return std::nullopt;
        while (is_ascii_digit(at(p))) {
          const unsigned number = static_cast<unsigned>(at(p) - '0');
          if (!ipv4_piece) {
            // A zero may not be followed by another digit, so "01" is refused here, unlike in a
            // plain IPv4 host, where it is octal.
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two numbers share one piece: 192 and 168 give 192 * 256 + 168 = 0xc0a8.
        a[piece] = static_cast<std::uint16_t>(a[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon at the end promises a piece that never comes.
      if (p >= in.size()) return std::nullopt;
    } else if (p < in.size()) {
      return std::nullopt;
    }
    a[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // Moves the pieces after "::" to the end. For "::1" the 1 was stored at index 1 with compress
    // = 1, so one swap brings it to index 7 and leaves zeros before it.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[piece], a[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return host;
}

bool is_forbidden_domain_byte(unsigned char c) {
  if (c <= 0x20 || c == 0x7F) return true;
  switch (c) {
    case '#':
    case '%':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|': return true;
    default: return false;
  }
}

std::optional<Host> parse_host(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text.front() == '[') {
    if (text.size() < 2 || text.back() != ']') return std::nullopt;
    auto v6 = parse_ipv6(text.substr(1, text.size() - 2));
    if (!v6) return std::nullopt;
    return Host{*v6};
  }
  // Decoding comes first so that later steps see the real name: "%6c%6fcalhost" turns into
  // "localhost".
  const std::string decoded = percent_decode(text);
  // Valid input can still decode to broken UTF-8, for example from "%FF", so the check is needed
  // again here.
  if (!nolt_shared::is_valid_utf8(decoded)) return std::nullopt;
  auto ascii = nolt_catalog::domain_to_ascii(decoded);
  if (!ascii || ascii->empty()) return std::nullopt;
  // Runs on the decoded name, so an escaped "/" or "@" cannot end up in the host and shift its
  // borders when the URL is written out and parsed again.
  for (const char c : *ascii) {
    if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) return std::nullopt;
  }
  if (ends_in_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return std::nullopt;
    return Host{*v4};
  }
  return Host{std::move(*ascii)};
}

std::string serialize_ipv6(const Ipv6Host& host) {
  const auto& a = host.pieces;
  // The first longest run of two or more zero pieces is compressed.
  std::size_t best_start = 8;
  // Starting at 1 leaves a single zero piece uncompressed, and the strict comparison below keeps
  // the first of two equal runs: 2001:db8:0:0:1:0:0:1 becomes 2001:db8::1:0:0:1.
  std::size_t best_len = 1;
  for (std::size_t i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      // The piece before the run has already written one colon, so a second completes "::"; at
      // index 0 there is none yet.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "%x", static_cast<unsigned>(a[i]));
    out += buf;
    if (i != 7) out.push_back(':');
  }
  return out;
}

}  // namespace

std::string serialize_host(const Host& host) {
  if (const auto* d = std::get_if<std::string>(&host)) return *d;
  if (const auto* v4 = std::get_if<Ipv4Host>(&host)) {
    const std::uint32_t n = v4->address;
    return std::to_string(n >> 24) + "." + std::to_string((n >> 16) & 0xFF) + "." + std::to_string((n >> 8) & 0xFF) +
           "." + std::to_string(n & 0xFF);
  }
  return "[" + serialize_ipv6(std::get<Ipv6Host>(host)) + "]";
}

// The result parses back to the same host because the port appears only when it is set and the
// path begins with a slash.
std::string ParsedUrl::serialize() const {
  std::string out = scheme + "://" + serialize_host(host);
  if (port) out += ":" + std::to_string(*port);
  out += path;
  return out;
}

std::optional<ParsedUrl> parse(std::string_view raw) {
  if (!nolt_shared::is_valid_utf8(raw)) return std::nullopt;
  const std::string text = preprocess(raw);
  const std::size_t colon = text.find(':');
  // Text without a scheme, such as "example.com", ends here.
  if (colon == std::string::npos || colon == 0 || !is_ascii_alpha(text[0])) return std::nullopt;
  ParsedUrl url;
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = text[i];
    if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    url.scheme.push_back(ascii_lower(c));
  }
  // "example.com:443" also fails at this point, as "example.com" is read as its scheme.
  if (url.scheme != "http" && url.scheme != "https") return std::nullopt;
  const std::uint16_t default_port = url.scheme == "http" ? kHttpPort : kHttpsPort;

  std::string_view rest = std::string_view(text).substr(colon + 1);
  while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);

  std::size_t authority_end = 0;
  while (authority_end < rest.size() && !is_slash(rest[authority_end]) && rest[authority_end] != '?' &&
         rest[authority_end] != '#') {
    ++authority_end;
  }
  std::string_view authority = rest.substr(0, authority_end);
  rest.remove_prefix(authority_end);

  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    const std::size_t password_colon = userinfo.find(':');
    url.has_password = password_colon != std::string_view::npos;
    // Without a colon the whole part is the user name. A bare "@" sets neither flag and is simply
    // dropped.
    url.has_username = userinfo.substr(0, password_colon).size() > 0;
    authority.remove_prefix(at + 1);
    if (authority.empty()) return std::nullopt;
  }

  // The port colon is the first one outside brackets.
  std::size_t port_colon = std::string_view::npos;
  // The colons of an IPv6 address such as "[::1]:8080" must not be taken for the port colon.
  bool in_brackets = false;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    if (authority[i] == ':' && !in_brackets) {
      port_colon = i;
      break;
    }
  }
  auto host = parse_host(authority.substr(0, port_colon));
  if (!host) return std::nullopt;
  url.host = std::move(*host);
  if (port_colon != std::string_view::npos) {
    const std::string_view digits = authority.substr(port_colon + 1);
    std::uint32_t port = 0;
    for (const char c : digits) {
      if (!is_ascii_digit(c)) return std::nullopt;
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      // Testing after each digit keeps the value small, so a long row of digits cannot overflow
      // it.
      if (port > 65535) return std::nullopt;
    }
    // An empty port and the scheme's default port are both left out, so ":443" on https and no
    // port at all give the same text.
    if (!digits.empty() && port != default_port) url.port = static_cast<std::uint16_t>(port);
  }

  const std::size_t path_end = rest.find_first_of("?#");
  url.path = parse_path(rest.substr(0, path_end));
  if (path_end != std::string_view::npos) {
    url.has_query = rest[path_end] == '?';
    url.has_fragment = rest.find('#', path_end) != std::string_view::npos;
  }
  return url;
}

}  // namespace nolt_ai::url
