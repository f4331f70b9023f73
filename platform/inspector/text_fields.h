#pragma once

// Splitting the text tables the platform layers read: lines (LF or CRLF, empty
// ones dropped) and white-space separated fields.

#include <string_view>
#include <vector>

namespace nolt_inspector {

std::vector<std::string_view> splitLines(std::string_view text);
std::vector<std::string_view> splitFields(std::string_view line);
std::string_view trimSpace(std::string_view text);

}  // namespace nolt_inspector
