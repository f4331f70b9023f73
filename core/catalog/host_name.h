#pragma once

// The one normal form of host names in the catalog: ASCII lower case, 1 to 253
// bytes, dot-separated labels of 1 to 63 letters, digits and hyphens with no
// hyphen at either end, no trailing dot, never an IP address. Non-ASCII labels
// are written in their "xn--" form (UTS #46, as URL host parsing maps them).

#include <optional>
#include <string>
#include <string_view>

#include "shared/base/host_label.h"

namespace nolt_catalog {

inline constexpr std::size_t kMaxHostNameBytes = nolt_shared::kMaxHostNameBytes;
inline constexpr std::size_t kMaxLabelBytes = nolt_shared::kMaxHostLabelBytes;

// Returns the ASCII form of a domain as URL host parsing makes it (UTS #46,
// nontransitional, bidi and joiner checks, no hyphen or length checks, ASCII
// lower-cased), or none when the mapping refuses it. The one IDNA step of both
// the catalog and the AI endpoint parser. Stateless and thread-safe.
std::optional<std::string> domain_to_ascii(std::string_view text);

// Returns the normalised form of `text`, or none when it has none (refused by
// the IDNA mapping, too long, an IP address, or a label that is empty, too
// long, has a hyphen at an end or holds anything but letters, digits and "-").
// Stateless and thread-safe.
std::optional<std::string> normalize_host_name(std::string_view text);

// True when `name` already has the normal form's label shape (length, labels,
// characters); says nothing about IDNA validity or IP addresses.
bool has_host_name_shape(std::string_view name);

}  // namespace nolt_catalog
