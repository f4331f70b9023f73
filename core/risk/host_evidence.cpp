/*
 * Builds evidence items for host rules, each passing through host_evidence, which sets the common
 * source. The two process helpers fix the key, and a missing fact is turned into an item in
 * evidence_or_unavailable, so a rule gets an item either way.
 */
#include "core/risk/host_evidence.h"

#include <utility>

#include "core/risk/host_helpers.h"

namespace nolt_risk::host {

using nolt_schema::domain::EvidenceQuality;
using nolt_schema::domain::FindingEvidence;

FindingEvidence host_evidence(std::string_view key, std::string value, EvidenceQuality quality) {
  return FindingEvidence{std::string(key), std::move(value), quality, std::string(kHostEvidenceSource)};
}

std::string flag_text(bool value) { return value ? "true" : "false"; }

FindingEvidence evidence_or_unavailable(std::string_view key, std::optional<std::string> value) {
  if (!value) return host_evidence(key, std::string(kUnavailableValue), EvidenceQuality::unavailable);
  // A value that is present gets the default quality, exact, even if its text is empty.
  return host_evidence(key, std::move(*value));
}

FindingEvidence signature_evidence(std::string_view key,
                                   const std::optional<nolt_schema::host::CodeSignature>& signature) {
  // The optional is spelled out because a string and nullopt have no common type for the
  // conditional.
  return evidence_or_unavailable(key, signature ? std::optional<std::string>(signer_label(*signature)) : std::nullopt);
}

FindingEvidence process_path_evidence(const nolt_schema::host::ExecutableFacts& executable) {
  return host_evidence("process.executable_path", executable.path);
}

FindingEvidence process_signature_evidence(const nolt_schema::host::ExecutableFacts& executable) {
  return signature_evidence("process.signature", executable.signature);
}

}  // namespace nolt_risk::host
