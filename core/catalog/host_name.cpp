#include "core/catalog/host_name.h"

#include <unicode/bytestream.h>
#include <unicode/idna.h>
#include <unicode/stringpiece.h>

#include <memory>

#include "shared/base/host_label.h"
#include "shared/base/ip_address.h"

namespace nolt_catalog {
namespace {

// URL host processing: nontransitional UTS #46 with the bidi and joiner
// checks. Hyphen positions and lengths are not IDNA's business here (URL
// processing leaves CheckHyphens and VerifyDnsLength off, so names such as
// "r1---sn-abc.example" survive); the label checks below decide them.
constexpr uint32_t kIdnaOptions =
    UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE;
constexpr uint32_t kIgnoredIdnaErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                        UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                        UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

const icu::IDNA* uts46() {
  static const std::unique_ptr<icu::IDNA> idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::IDNA> made(icu::IDNA::createUTS46Instance(kIdnaOptions, status));
    if (U_FAILURE(status)) made.reset();
    return made;
  }();
  return idna.get();
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// ASCII input whose labels carry no "xn--" prefix maps to its own lower case
// under UTS #46 (non-STD3 rules pass every other ASCII byte through), so ICU is
// needed only for the rest.
bool maps_to_own_lower_case(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  std::size_t start = 0;
  while (start <= text.size()) {
    if (text.size() - start >= 4 && ascii_lower(text[start]) == 'x' && ascii_lower(text[start + 1]) == 'n' &&
        text[start + 2] == '-' && text[start + 3] == '-') {
      return false;
    }
    const std::size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

}  // namespace

std::optional<std::string> domain_to_ascii(std::string_view text) {
  if (maps_to_own_lower_case(text)) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
  }
  const icu::IDNA* idna = uts46();
  if (idna == nullptr) return std::nullopt;
  std::string out;
  icu::StringByteSink<std::string> sink(&out);
  icu::IDNAInfo info;
  UErrorCode status = U_ZERO_ERROR;
  idna->nameToASCII_UTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink, info, status);
  if (U_FAILURE(status) || (info.getErrors() & ~kIgnoredIdnaErrors) != 0) return std::nullopt;
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// The shared label shape, in the normal form's lower case.
bool has_host_name_shape(std::string_view name) {
  if (!nolt_shared::has_host_label_shape(name)) return false;
  for (const char c : name) {
    if (c >= 'A' && c <= 'Z') return false;
  }
  return true;
}

std::optional<std::string> normalize_host_name(std::string_view text) {
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  // ICU counts in 32-bit lengths; nothing that long could be a host name anyway.
  if (text.size() > (std::size_t{1} << 20)) return std::nullopt;
  std::optional<std::string> ascii = domain_to_ascii(text);
  if (!ascii || ascii->empty() || ascii->size() > kMaxHostNameBytes) return std::nullopt;
  if (nolt_shared::IpAddress::parse(*ascii).ok()) return std::nullopt;
  if (!has_host_name_shape(*ascii)) return std::nullopt;
  return ascii;
}

}  // namespace nolt_catalog
