#pragma once

// The label shape of DNS host names, the one test behind every host check
// (block scopes, filter rules, the catalog's normal form). ASCII only: a
// non-ASCII name is checked after its "xn--" mapping, where there is one.

#include <cstddef>
#include <string_view>

namespace nolt_shared {

inline constexpr std::size_t kMaxHostNameBytes = 253;
inline constexpr std::size_t kMaxHostLabelBytes = 63;

// True for one label: 1 to 63 ASCII letters (either case), digits and "-",
// with no "-" at either end.
bool is_host_label(std::string_view label);

// True when `name` is 1 to 253 bytes of such labels joined by single dots,
// with no dot at either end.
bool has_host_label_shape(std::string_view name);

// True when the text after the last dot is all digits: such a name reads as a
// malformed address rather than as a host name.
bool has_numeric_last_label(std::string_view name);

}  // namespace nolt_shared
