#pragma once

// The outbound gate of a case: every identifier, label and attribute must be
// a case alias, a case-local id or a value from a closed public vocabulary
// (fixed word lists, the catalog's public names, the embedded lists). Pure
// functions of their arguments and the read-only catalog.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/ai/analysis_error.h"
#include "core/ai/wire.h"
#include "core/catalog/public_catalog.h"
#include "shared/base/result.h"

namespace nolt_ai::validate {

// Limits of a case.
inline constexpr std::size_t kMaxEntities = 64;
inline constexpr std::size_t kMaxEvents = 40;
inline constexpr std::size_t kMaxFindings = 20;
inline constexpr std::size_t kMaxAttributes = 12;
inline constexpr std::size_t kMaxEventIdsPerFinding = 8;
inline constexpr std::size_t kMaxLabelBytes = 253;
inline constexpr std::size_t kMaxPathLabelBytes = 512;
inline constexpr std::size_t kMaxTemplateBytes = 512;
inline constexpr std::size_t kMaxTemplateSegments = 32;
inline constexpr std::uint64_t kMaxRelativeSeconds = 86400;
inline constexpr std::uint8_t kMaxBytesBucket = 62;
inline constexpr std::uint64_t kMaxLabelLength = 253;
inline constexpr std::uint32_t kMaxAliasNumber = 9999;

struct Alias {
  std::string_view kind;  // a view into the alias text
  std::uint32_t number = 0;
  friend bool operator==(const Alias&, const Alias&) = default;
};

// Returns the kind and number of "<KIND_N>": a kind of "A"-"Z" and "_" (the
// text before the last "_"), then 1 to 4 digits without a leading zero.
std::optional<Alias> is_alias(std::string_view text);
// True when `text` is `prefix` followed by 1 to 4 digits without a leading zero.
bool is_case_id(std::string_view text, char prefix);
// True for "~" alone, or "/" or "~/" followed by at most 32 segments, each a
// public directory token, a DIR or FILE alias, or a DIR alias and ".app".
bool is_path_template(std::string_view text);
// True when the catalog permits the label as a host, or it is one or more
// TENANT aliases, each followed by ".", in front of a permitted name.
bool is_public_host_label(std::string_view label, const nolt_catalog::PublicCatalog& catalog);

struct AsnOperator {
  std::string_view name;
  std::string_view operator_class;
};
// The operator of a cloud or CDN autonomous system, or none.
std::optional<AsnOperator> asn_operator(std::uint64_t number);
// True for a public autonomous system number: 1 to 4,199,999,999 except 23456
// and the private and documentation range 64,496 to 131,071.
bool asn_valid(std::uint64_t number);

// The 33 path components a template keeps as they are.
std::span<const std::string_view> public_directory_tokens();
bool is_public_directory_token(std::string_view component);

// Returns success, or invalid_request at the first broken rule (which one is
// never said). Reads the payload only.
nolt_shared::Result<void, AnalysisError> validate_entities(const wire::Payload& payload,
                                                           const nolt_catalog::PublicCatalog& catalog);

}  // namespace nolt_ai::validate
