#pragma once

// Lower-case hexadecimal text of raw bytes: digests in logs, identifiers and
// what the screens show.

#include <cstddef>
#include <string>
#include <string_view>

namespace nolt_shared {

// Two lower-case hex digits a byte, most significant first.
std::string to_hex(std::string_view bytes);
std::string to_hex(const unsigned char* bytes, std::size_t size);

}  // namespace nolt_shared
