/*
 * Converts identifiers to and from the model's text form by wrapping the shared Uuid type.
 */
#include "app/model/uuid_text.h"

#include <cctype>

namespace nolt_app {

namespace {
constexpr std::size_t kHyphenatedUuidLength = 36;
}  // namespace

std::string uuidText(const nolt_shared::Uuid& id) {
  std::string text = id.to_string();
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::optional<nolt_shared::Uuid> parseUuidText(std::string_view text) {
  // The length check refuses braced, URN and bare hex forms before the parser sees them.
  if (text.size() != kHyphenatedUuidLength) return std::nullopt;
  auto parsed = nolt_shared::Uuid::parse(text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

}  // namespace nolt_app
