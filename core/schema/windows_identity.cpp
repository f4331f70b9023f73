/*
 * Checks the spelling of Windows package family names, "name_publisher", and of packaged app ids,
 * "family!application". The app id check first validates the family it is given, then requires the
 * id to begin with it, ignoring ASCII case, before it looks at the application part.
 */
#include "core/schema/windows_identity.h"

#include <cstddef>

#include "shared/base/utf8.h"

namespace nolt_schema::windows_identity {

namespace {

constexpr std::size_t kMinNameBytes = 3;
constexpr std::size_t kMaxNameBytes = 50;
constexpr std::size_t kPublisherBytes = 13;
constexpr std::size_t kMaxApplicationUnits = 64;
// The longest family has 50 + 1 + 13 = 64 units; with "!" and 64 application units that makes 129.
constexpr std::size_t kMaxIdUnits = 129;

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

// Publisher ids use Crockford's base 32: no i, l, o or u.
bool is_publisher_byte(char c) {
  const char f = fold(c);
  if (f >= '0' && f <= '9') return true;
  if (f < 'a' || f > 'z') return false;
  return f != 'i' && f != 'l' && f != 'o' && f != 'u';
}

// UTF-16 code units of valid UTF-8 text.
std::size_t utf16_units(std::string_view text) {
  std::size_t units = 0;
  while (!text.empty()) {
    const auto [c, n] = nolt_shared::decode_utf8_char(text);
    // Characters above U+FFFF take a surrogate pair in UTF-16, hence two units.
    units += c > 0xFFFF ? 2 : 1;
    text.remove_prefix(n);
  }
  return units;
}

}  // namespace

bool is_windows_package_family_name(std::string_view text) {
  const std::size_t bar = text.find('_');
  if (bar == std::string_view::npos) return false;
  if (bar < kMinNameBytes || bar > kMaxNameBytes) return false;
  for (std::size_t i = 0; i < bar; ++i) {
    if (!is_name_byte(text[i])) return false;
  }
  // Demands exactly 13 bytes after the first underscore. A second underscore fails as well, since
  // it is no publisher byte.
  if (text.size() != bar + 1 + kPublisherBytes) return false;
  for (std::size_t i = bar + 1; i < text.size(); ++i) {
    if (!is_publisher_byte(text[i])) return false;
  }
  return true;
}

bool is_windows_packaged_app_id(std::string_view family, std::string_view id) {
  const std::size_t bang = id.find('!');
  if (bang == std::string_view::npos) return false;
  // Equal lengths let the loop below index both texts with i.
  if (!is_windows_package_family_name(family) || bang != family.size()) return false;
  for (std::size_t i = 0; i < bang; ++i) {
    if (fold(id[i]) != fold(family[i])) return false;
  }
  const std::string_view application = id.substr(bang + 1);
  // Validity comes first because the unit counts and the loop below decode the text.
  if (application.empty() || !nolt_shared::is_valid_utf8(id)) return false;
  if (utf16_units(application) > kMaxApplicationUnits || utf16_units(id) > kMaxIdUnits) return false;
  std::string_view rest = application;
  while (!rest.empty()) {
    const auto [c, n] = nolt_shared::decode_utf8_char(rest);
    if (nolt_shared::is_control_character(c) || nolt_shared::is_white_space(c) || c == U'!') return false;
    rest.remove_prefix(n);
  }
  return true;
}

}  // namespace nolt_schema::windows_identity
