/*
 * Finds listed entries inside a value by lower-casing the value once and searching it for each
 * entry until one is found.
 */
#include "core/catalog/always_mask.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace nolt_catalog {

std::string unicode_lower(std::string_view text) {
  bool ascii = true;
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  // A to Z need no ICU; a single byte of 0x80 or more sends the whole text through it.
  if (ascii) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps the result independent of the user's language, such as Turkish with its
  // dotless i.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool AlwaysMask::matches(std::string_view value) const {
  if (entries_.empty()) return false;
  const std::string lowered = unicode_lower(value);
  for (const std::string& entry : entries_) {
    if (lowered.find(entry) != std::string::npos) return true;
  }
  return false;
}

}  // namespace nolt_catalog
