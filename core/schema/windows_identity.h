#pragma once

// The exact textual forms of the two identifiers by which Windows names a
// packaged application. Pure functions.

#include <string_view>

namespace nolt_schema::windows_identity {

// Returns true for a name part of 3 to 50 ASCII letters, digits, "." or "-",
// one "_", and a 13-character publisher part of digits and letters other
// than i, l, o and u (either case).
bool is_windows_package_family_name(std::string_view text);

// Returns true when id is family (A-Z folded), "!", and an application part
// of 1 to 64 UTF-16 code units without control characters, white space or
// "!"; the whole id holds at most 129 UTF-16 code units.
bool is_windows_packaged_app_id(std::string_view family, std::string_view id);

}  // namespace nolt_schema::windows_identity
