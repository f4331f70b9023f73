// The value classes of a case: signing, address, path and executable facts
// turned into closed words, and the labels of a few system tools.

#include <algorithm>
#include <array>

#include "core/ai/pseudonymizer.h"
#include "shared/base/public_address.h"

namespace nolt_ai::pseudonymizer {
namespace {

using nolt_schema::domain::SignatureKind;
using nolt_schema::domain::SigningStatus;

struct PrefixClass {
  std::string_view prefix;
  std::string_view path_class;
};
// The first matching row wins. No prefix here begins another, so the order does not matter yet,
// but a narrower row such as /usr/local/ would have to stand before /usr/. The closing slash keeps
// /usrdata out, and leaves a bare /usr "unknown".
constexpr std::array<PrefixClass, 10> kPathClasses = {{
    {"/System/", "system"},
    {"/usr/", "system"},
    {"/bin/", "system"},
    {"/sbin/", "system"},
    {"/tmp/", "temp"},
    {"/private/tmp/", "temp"},
    {"/var/folders/", "temp"},
    {"/Users/", "user_writable"},
    {"/home/", "user_writable"},
    {"/Applications/", "user_writable"},
}};

// Compared with the whole file name and with case, so .env.local does not match.
constexpr std::array<std::string_view, 4> kSensitiveFiles = {".env", "id_rsa", "id_ed25519", "credentials"};
// Written without the dot. An extension that is not listed is reported as "unknown", so its text
// does not reach the attribute.
constexpr std::array<std::string_view, 8> kExtensions = {"py", "sh", "js", "app", "pdf", "txt", "json", "plist"};

struct ToolRow {
  std::string_view path;
  std::string_view label;
};
// The full path has to match: a python3 in another directory gets no label.
constexpr std::array<ToolRow, 7> kPublicTools = {{
    {"/usr/bin/curl", "curl"},
    {"/usr/bin/python3", "python3"},
    {"/usr/bin/osascript", "osascript"},
    {"/bin/sh", "sh"},
    {"/bin/bash", "bash"},
    {"/bin/zsh", "zsh"},
    {"/sbin/launchd", "launchd"},
}};

template <std::size_t N>
bool in(const std::array<std::string_view, N>& words, std::string_view v) {
  for (auto w : words) {
    if (w == v) return true;
  }
  return false;
}

// The classes a private, loopback or link-local block gives. Past them,
// whatever the shared public-address test refuses is "unknown", and so are
// the relay and transition blocks it lets through (192.88.99.0/24, 2001::/23,
// 2002::/16), which the payload never calls public.
struct V4Range {
  // Bits past the prefix length must be zero, because in_range compares the masked address with
  // this value as it stands.
  std::uint32_t network;
  int bits;
  std::string_view address_class;
};
// Puts the first octet into the highest byte, so a prefix length counts from the top: 10, 0, 0, 0
// becomes 0x0A000000.
constexpr std::uint32_t v4(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}
constexpr std::array<V4Range, 5> kV4Classes = {{
    {v4(10, 0, 0, 0), 8, "private"},
    {v4(172, 16, 0, 0), 12, "private"},
    {v4(192, 168, 0, 0), 16, "private"},
    {v4(127, 0, 0, 0), 8, "loopback"},
    {v4(169, 254, 0, 0), 16, "link_local"},
}};
constexpr V4Range kV4Relay = {v4(192, 88, 99, 0), 24, "unknown"};

bool in_range(std::uint32_t a, const V4Range& r) {
  const std::uint32_t mask = r.bits == 0 ? 0 : ~std::uint32_t{0} << (32 - r.bits);
  return (a & mask) == r.network;
}

std::string_view v4_class(const std::array<std::uint8_t, 4>& o) {
  const std::uint32_t a = v4(o[0], o[1], o[2], o[3]);
  // The named blocks come first because the public test below answers only yes or no and could not
  // tell private from loopback.
  for (const auto& r : kV4Classes) {
    if (in_range(a, r)) return r.address_class;
  }
  if (!nolt_shared::is_public_address(nolt_shared::IpAddress::v4(o)) || in_range(a, kV4Relay)) return "unknown";
  return "public";
}

// True when the first `bits` bits of `b` equal those of `prefix`.
bool v6_in(const std::array<std::uint8_t, 16>& b, std::array<std::uint8_t, 4> prefix, int bits) {
  // Counts from the highest bit of byte 0: bit 9 is in byte 1 at shift 6. The prefix has four
  // bytes, so `bits` must not exceed 32.
  for (int i = 0; i < bits; ++i) {
    const int byte = i / 8;
    const int shift = 7 - i % 8;
    if (((b[byte] >> shift) & 1) != ((prefix[byte] >> shift) & 1)) return false;
  }
  return true;
}

std::string_view v6_class(const nolt_shared::IpAddress& address) {
  const auto& b = address.v6_bytes();
  // Seven bits, so a first byte of 0xfd matches as well as 0xfc.
  if (v6_in(b, {0xfc, 0, 0, 0}, 7)) return "private";
  static constexpr std::array<std::uint8_t, 16> kLoopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (b == kLoopback) return "loopback";
  // Ten bits cover fe80 to febf.
  if (v6_in(b, {0xfe, 0x80, 0, 0}, 10)) return "link_local";
  if (!nolt_shared::is_public_address(address)) return "unknown";
  // The 23 bits cover 2001:0000 to 2001:01ff; the rest of 2001 stays public.
  const bool transition = v6_in(b, {0x20, 0x01, 0, 0}, 23) || v6_in(b, {0x20, 0x02, 0, 0}, 16);
  return transition ? "unknown" : "public";
}

// Sets the flag only for the exact words. With absent or other text the name stays out, so unknown
// is not reported as false.
void add_flag_text(wire::Attributes& attrs, std::string_view name, const std::optional<std::string>& text) {
  if (!text) return;
  if (*text == "true") attrs[std::string(name)] = true;
  if (*text == "false") attrs[std::string(name)] = false;
}

}  // namespace

// The status decides first, and the kind counts only for a trusted signature: an ad_hoc one that
// is invalid gives "invalid".
std::string_view signing_class(SigningStatus status, SignatureKind kind) {
  switch (status) {
    case SigningStatus::unknown: return "unknown";
    case SigningStatus::unsigned_: return "unsigned";
    case SigningStatus::invalid: return "invalid";
    case SigningStatus::trusted: break;
  }
  switch (kind) {
    case SignatureKind::ad_hoc: return "adhoc";
    case SignatureKind::apple_platform: return "apple_platform";
    case SignatureKind::developer_id: return "developer_id";
    case SignatureKind::app_store: return "app_store";
    // A trusted signature of a kind without its own word is still reported as signed.
    default: return "valid";
  }
}

std::string_view signing_class_of_text(std::string_view signature) {
  // Without a colon find returns npos, and substr then keeps the whole text. "team_signed:X" is
  // cut to "team_signed" and gives "valid".
  const std::string_view word = signature.substr(0, signature.find(':'));
  // The text form is coarser than signing_class: here ad_hoc becomes "valid" and not "adhoc".
  if (word == "platform" || word == "team_signed" || word == "ad_hoc" || word == "trusted") {
    return "valid";
  }
  if (word == "invalid") return "invalid";
  if (word == "unsigned") return "unsigned";
  return "unknown";
}

std::string_view address_class(const nolt_shared::IpAddress& address) {
  if (address.is_v4()) return v4_class(address.v4_octets());
  const auto& b = address.v6_bytes();
  // An IPv4 address mapped into IPv6 is classed by its last four bytes, so it gets the same class
  // as the plain IPv4 form. This has to come before v6_class, which knows nothing of the mapping.
  static constexpr std::array<std::uint8_t, 12> kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(kMapped.begin(), kMapped.end(), b.begin())) return v4_class({b[12], b[13], b[14], b[15]});
  return v6_class(address);
}

// Derives the class, hidden, sensitive_file and extension from the path text and sets them for
// each path. The signing status and the two flags appear only when their text is given and, for
// the flags, readable.
wire::Attributes path_attributes(std::string_view path, const std::optional<std::string>& signature,
                                 const std::optional<std::string>& quarantined,
                                 const std::optional<std::string>& setuid) {
  wire::Attributes attrs;
  std::string_view path_class = "unknown";
  for (const auto& row : kPathClasses) {
    if (path.starts_with(row.prefix)) {
      path_class = row.path_class;
      break;
    }
  }
  attrs["path_class"] = std::string(path_class);
  bool hidden = false;
  for (const auto c : path_components(path)) {
    // One dotted component is enough, a directory included: /Users/a/.cache/b is hidden. The
    // components . and .. do not count.
    if (c.starts_with(".") && c != "." && c != "..") hidden = true;
  }
  attrs["hidden"] = hidden;
  const std::size_t slash = path.rfind('/');
  const std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
  attrs["sensitive_file"] = in(kSensitiveFiles, file);
  // For .env the last dot is at 0, which gives the extension "env" and so "unknown"; a.tar.py
  // gives "py".
  const std::size_t dot = file.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? std::string_view() : file.substr(dot + 1);
  attrs["extension"] = std::string(dot != std::string_view::npos && in(kExtensions, ext) ? ext : "unknown");
  if (signature) attrs["signing_status"] = std::string(signing_class_of_text(*signature));
  add_flag_text(attrs, "quarantined", quarantined);
  add_flag_text(attrs, "setuid", setuid);
  return attrs;
}

wire::Attributes executable_attributes(const nolt_schema::host::ExecutableFacts& facts) {
  // Starts from the path alone, then adds the typed facts. The signing status comes from
  // signing_class here, so it can name the kind of signature.
  wire::Attributes attrs = path_attributes(facts.path);
  if (facts.signature) {
    attrs["signing_status"] = std::string(signing_class(facts.signature->status, facts.signature->signature_kind));
  }
  if (facts.quarantined) attrs["quarantined"] = *facts.quarantined;
  if (facts.set_user_id) attrs["setuid"] = *facts.set_user_id;
  return attrs;
}

std::optional<std::string> platform_tool_label(SignatureKind kind, const std::optional<std::string>& path,
                                               const std::optional<std::string>& bundle,
                                               const std::optional<std::string>& team,
                                               const nolt_catalog::AlwaysMask& mask) {
  if (kind != SignatureKind::apple_platform || !path) return std::nullopt;
  // A match on the bundle, the team or the path withholds the label. This is checked before the
  // table, so a masked tool is not named even when its path is listed.
  if ((bundle && mask.matches(*bundle)) || (team && mask.matches(*team)) || mask.matches(*path)) {
    return std::nullopt;
  }
  for (const auto& row : kPublicTools) {
    if (row.path == *path) return std::string(row.label);
  }
  return std::nullopt;
}

}  // namespace nolt_ai::pseudonymizer
