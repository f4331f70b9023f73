#pragma once

// The model's text form of identifiers: written as the canonical upper-case
// hyphenated form, read only in the 36-character hyphenated form (either case).

#include <optional>
#include <string>
#include <string_view>

#include "shared/base/uuid.h"

namespace nolt_app {

// Returns the 36-character upper-case hyphenated form.
std::string uuidText(const nolt_shared::Uuid& id);

// Returns the identifier of a 36-character hyphenated text in either case, or
// nothing for any other text (braces, URN and bare hex are refused).
std::optional<nolt_shared::Uuid> parseUuidText(std::string_view text);

}  // namespace nolt_app
