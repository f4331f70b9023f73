#pragma once

// The one builder of host evidence items: every evidence item a host rule
// makes names the host inventory as its source.

#include <optional>
#include <string>
#include <string_view>

#include "core/schema/finding.h"
#include "core/schema/host.h"

namespace nolt_risk::host {

inline constexpr std::string_view kHostEvidenceSource = "host_inventory";
// The value of an item whose fact the inventory lacks.
inline constexpr std::string_view kUnavailableValue = "unavailable";

// Returns one host evidence item.
nolt_schema::domain::FindingEvidence host_evidence(
    std::string_view key, std::string value,
    nolt_schema::domain::EvidenceQuality quality = nolt_schema::domain::EvidenceQuality::exact);

// Returns "true" or "false".
std::string flag_text(bool value);

// Returns the item with the value, or "unavailable" of quality unavailable
// when the value is absent.
nolt_schema::domain::FindingEvidence evidence_or_unavailable(std::string_view key, std::optional<std::string> value);

// Returns the item naming a signature by its signer label, or "unavailable"
// of quality unavailable when there is no signature.
nolt_schema::domain::FindingEvidence signature_evidence(
    std::string_view key, const std::optional<nolt_schema::host::CodeSignature>& signature);

// Returns "process.executable_path" = the executable's path.
nolt_schema::domain::FindingEvidence process_path_evidence(const nolt_schema::host::ExecutableFacts& executable);

// Returns "process.signature" = the executable's signer label, or
// "unavailable" without a signature.
nolt_schema::domain::FindingEvidence process_signature_evidence(const nolt_schema::host::ExecutableFacts& executable);

}  // namespace nolt_risk::host
