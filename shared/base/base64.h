#pragma once

// Base64 text of raw bytes (RFC 4648), over OpenSSL's encoder.

#include <string>
#include <string_view>

namespace nolt_shared {

// The standard alphabet with "=" padding.
std::string base64(std::string_view bytes);

// The URL alphabet ("-" and "_") without padding.
std::string base64url(std::string_view bytes);

}  // namespace nolt_shared
