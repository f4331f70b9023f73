// APP-SIGN-002: an application, at the same bundle path as before, whose
// trusted signature was removed, invalidated or moved to another team or
// signing identifier.

#include <map>
#include <string>

#include "core/risk/host_evidence.h"
#include "core/risk/host_helpers.h"
#include "core/risk/host_rules.h"
#include "core/risk/rule_factories.h"

namespace nolt_risk::host {
namespace {

using nolt_schema::domain::Severity;
using nolt_schema::host::CodeSignature;
using nolt_schema::host::InstalledApplication;
using nolt_schema::host::SigningStatus;

// One kind of signature change with its detection values.
struct SignatureChange {
  // Views a string literal, so it stays valid for the whole run; evaluate copies it into the
  // evidence as a std::string.
  std::string_view name;
  float confidence;
  Severity severity;
};

constexpr SignatureChange kRemoved{"signature_removed", 0.7f, Severity::high};
// The single change rated critical, and with the highest confidence of the four: a signature that
// is present but invalid outranks one that is gone.
constexpr SignatureChange kInvalidated{"signature_invalidated", 0.85f, Severity::critical};
constexpr SignatureChange kTeamChanged{"team_identifier_changed", 0.7f, Severity::high};
constexpr SignatureChange kSigningIdChanged{"signing_identifier_changed", 0.7f, Severity::high};

// Returns the change from a trusted signature to the current one, or null when
// none is reported. A team that appears is no change by itself.
const SignatureChange* classify(const CodeSignature& before, const CodeSignature& now) {
  // The status of the current signature decides before its identifiers do, so an invalid signature
  // that also lost its team is reported as invalidated, not as removed. The returned pointers
  // refer to namespace-scope constants and stay valid after the call.
  if (now.status == SigningStatus::unsigned_) return &kRemoved;
  if (now.status == SigningStatus::invalid) return &kInvalidated;
  // Reached with a trusted or any other remaining status. Losing the team counts as removal even
  // if the status still reads trusted: team T before and none now gives signature_removed.
  if (before.team_identifier && !now.team_identifier) return &kRemoved;
  if (before.team_identifier && now.team_identifier && *before.team_identifier != *now.team_identifier) {
    return &kTeamChanged;
  }
  // Compared only once the teams raised no change, so if team and signing identifier both differ,
  // just the team is named. An identifier missing on either side is not a difference.
  if (before.signing_identifier && now.signing_identifier && *before.signing_identifier != *now.signing_identifier) {
    return &kSigningIdChanged;
  }
  return nullptr;
}

}  // namespace

std::vector<HostDetection> SignatureChangeRule::evaluate(const HostRuleContext& context) const {
  std::vector<HostDetection> detections;
  const auto* applications = section_of<std::vector<InstalledApplication>>(context.inventory);
  const auto* previous_applications = previous_section_of<std::vector<InstalledApplication>>(context);
  // Without a previous list there is nothing to compare with, so a first inventory yields no
  // detections.
  if (applications == nullptr || previous_applications == nullptr) return detections;
  // Keys are views of the previous records' paths and values point at those records, so the map
  // must not outlive the previous inventory. Assigning through the index lets a later entry with
  // the same path replace an earlier one.
  std::map<std::string_view, const InstalledApplication*> previous;
  for (const auto& application : *previous_applications) previous[application.bundle_path] = &application;
  for (const auto& application : *applications) {
    const auto found = previous.find(application.bundle_path);
    if (found == previous.end()) continue;
    const auto& before = found->second->signature;
    // Only a trusted starting point can be lost. A missing current signature record means the
    // state is not known and is skipped, unlike an explicit unsigned status, which is reported.
    if (!before || before->status != SigningStatus::trusted || !application.signature) continue;
    const SignatureChange* change = classify(*before, *application.signature);
    if (change == nullptr) continue;
    HostDetection detection{application.bundle_path,
                            {
                                host_evidence("application.bundle_path", application.bundle_path),
                                host_evidence("application.signature_change", std::string(change->name)),
                                host_evidence("application.previous_signature", signer_label(*before)),
                                host_evidence("application.current_signature", signer_label(*application.signature)),
                            },
                            change->confidence,
                            change->severity};
    // Appended last and only when known, so the evidence has four or five entries; the tests
    // compare them in this order.
    if (application.bundle_id)
      detection.evidence.push_back(host_evidence("application.bundle_id", *application.bundle_id));
    detections.push_back(std::move(detection));
  }
  return detections;
}

}  // namespace nolt_risk::host

namespace nolt_risk::rules {
MadeRule make_signature_change_rule(Catalog) { return std::make_unique<host::SignatureChangeRule>(); }
}  // namespace nolt_risk::rules
