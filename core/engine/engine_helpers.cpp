/*
 * Works out which program a finding is about, so that the finding can carry a subject to trust and
 * a path to block. Flows are first condensed into one record per application, and the attach
 * functions look each finding's application up there, falling back to the finding's own evidence.
 * Each attach function has two forms: one takes a lookup function, the other builds the records
 * from flows and passes them on. The rest are small conversions: signer text, a flow copy for
 * storage and resolved identities in observation payloads.
 */
#include "core/engine/engine_helpers.h"

#include <array>
#include <optional>
#include <unordered_map>
#include <variant>

#include "core/flow/flow_aggregator.h"
#include "shared/base/seeded_hash.h"
#include "core/risk/path_rules.h"
#include "shared/policy/blockable_path.h"

namespace nolt_core {
namespace {

namespace domain = nolt_schema::domain;

// Evidence keys that name a program, in order of preference, each with the
// key of its signature evidence.
struct ProgramEvidenceKeys {
  std::string_view path;
  std::string_view signature;
};
// The first row whose path evidence is present wins. Its signature key is the only one consulted,
// so path and signer describe the same program.
constexpr std::array<ProgramEvidenceKeys, 3> kProgramEvidenceKeys = {{
    {"process.executable_path", "process.signature"},
    {"launch_item.program_path", "launch_item.program_signature"},
    {"application.executable_path", "application.current_signature"},
}};

constexpr std::string_view kUnavailableSignature = "unavailable";
constexpr std::string_view kUnknownSigner = "unknown";
// Matched as a prefix, so it covers the plain "invalid" from application_signer and any longer
// signature text that starts with it.
constexpr std::string_view kInvalidSignerPrefix = "invalid";

// With duplicate keys the first item wins. The pointer refers into finding.evidence and holds only
// while that list is unchanged.
const domain::FindingEvidence* first_evidence(const domain::SecurityFinding& finding, std::string_view key) {
  for (const auto& item : finding.evidence) {
    if (item.key == key) return &item;
  }
  return nullptr;
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Absolute, or a drive-letter path such as C:\Tools\x.exe.
bool is_trust_subject_path(std::string_view path) {
  if (path.empty()) return false;
  if (path.front() == '/') return true;
  // Four characters means at least one after the root: "C:\x" passes, while "C:\" and the
  // drive-relative "C:x.exe" do not.
  return path.size() >= 4 && is_ascii_letter(path[0]) && path[1] == ':' && (path[2] == '\\' || path[2] == '/');
}

std::optional<domain::TrustSubject> subject_from_evidence(const domain::SecurityFinding& finding) {
  for (const auto& keys : kProgramEvidenceKeys) {
    const auto* path = first_evidence(finding, keys.path);
    if (path == nullptr) continue;
    const auto* signature = first_evidence(finding, keys.signature);
    std::string signer(kUnknownSigner);
    // Missing evidence and the value "unavailable" both end up as the signer "unknown".
    if (signature != nullptr && signature->value != kUnavailableSignature) signer = signature->value;
    return domain::TrustSubject{path->value, std::move(signer)};
  }
  return std::nullopt;
}

// Uses the same key order as subject_from_evidence but needs no signer, and leaves checking the
// path to the caller.
std::optional<std::string> path_from_evidence(const domain::SecurityFinding& finding) {
  for (const auto& keys : kProgramEvidenceKeys) {
    if (const auto* path = first_evidence(finding, keys.path)) return path->value;
  }
  return std::nullopt;
}

}  // namespace

// Strips a copy, so the caller's flow keeps its destination enrichment.
domain::NetworkFlow persistable(const domain::NetworkFlow& flow) {
  domain::NetworkFlow copy = flow;
  nolt_flow::strip_destination_enrichment(copy);
  return copy;
}

bool is_blockable(std::string_view path) { return nolt_shared::isBlockableExecutablePath(path); }

// The text becomes part of a trust subject and is compared for equality, so changing its form
// would stop stored subjects from matching.
std::string application_signer(const domain::ApplicationIdentity& identity) {
  switch (identity.signing_status) {
    case domain::SigningStatus::trusted:
      // The team identifier is preferred over the signer name; an identity with both and team "T1"
      // gives "team_signed:T1".
      if (identity.team_identifier) return "team_signed:" + *identity.team_identifier;
      if (identity.signer_name) return "publisher_signed:" + *identity.signer_name;
      return "signed";
    case domain::SigningStatus::unsigned_: return "unsigned";
    case domain::SigningStatus::invalid: return "invalid";
    case domain::SigningStatus::unknown: return "unknown";
  }
  return "unknown";
}

std::unordered_map<std::string, ApplicationPrograms, nolt_shared::SeededHash, nolt_shared::TextEqual>
application_programs(std::span<const domain::NetworkFlow> flows) {
  std::unordered_map<std::string, ApplicationPrograms, nolt_shared::SeededHash, nolt_shared::TextEqual> out;
  for (const auto& flow : flows) {
    if (!flow.application) continue;
    const auto& identity = *flow.application;
    ApplicationPrograms& programs = out[identity.stable_id];
    // A flow without a path leaves the last known one in place.
    if (identity.executable_path) programs.last_path = identity.executable_path;
    // The first flow of an application fixes its subject, and later flows are only compared with
    // it. Flows with path /a and then /b give subject_path /a, last_path /b and ambiguous set.
    if (!programs.has_subject) {
      programs.has_subject = true;
      programs.subject_path = identity.executable_path;
      programs.subject_signer = application_signer(identity);
    } else if (!programs.ambiguous && (identity.executable_path != programs.subject_path ||
                                       application_signer(identity) != programs.subject_signer)) {
      // Never cleared again. A flow with no path also counts as different from one that has a
      // path.
      programs.ambiguous = true;
    }
  }
  return out;
}

void attach_trust_subjects(std::vector<domain::SecurityFinding>& findings, const ProgramsOf& programs) {
  for (auto& finding : findings) {
    // Cleared first because the early exits below would otherwise keep a subject from an earlier
    // pass.
    finding.trust_subject.reset();
    std::optional<domain::TrustSubject> candidate;
    const ApplicationPrograms* subject = nullptr;
    if (finding.application_id) {
      subject = programs(*finding.application_id);
      // A record without a subject is treated like an unknown application, so the evidence
      // decides.
      if (subject != nullptr && !subject->has_subject) subject = nullptr;
    }
    // When flows disagree on path or signer, no single program can be named; the evidence is not
    // tried either.
    if (subject != nullptr && subject->ambiguous) continue;
    if (subject != nullptr && subject->subject_path) {
      candidate = domain::TrustSubject{*subject->subject_path, subject->subject_signer};
    } else {
      // Also reached when the application is known but its flows carried no path.
      candidate = subject_from_evidence(finding);
    }
    // Applies to both sources: a subject needs an absolute path and a signer that does not start
    // with "invalid".
    if (!candidate || !is_trust_subject_path(candidate->executable_path) ||
        std::string_view(candidate->signer).starts_with(kInvalidSignerPrefix)) {
      continue;
    }
    finding.trust_subject = std::move(candidate);
  }
}

// Unlike trust, blocking ignores the ambiguous flag and the signer and takes the latest path, so a
// finding can have a path to block and yet no subject to trust.
void attach_blockable_paths(std::vector<domain::SecurityFinding>& findings, const ProgramsOf& programs) {
  for (auto& finding : findings) {
    finding.blockable_executable_path.reset();
    std::optional<std::string> candidate;
    const ApplicationPrograms* found = finding.application_id ? programs(*finding.application_id) : nullptr;
    if (found != nullptr && found->last_path) {
      candidate = found->last_path;
    } else {
      candidate = path_from_evidence(finding);
    }
    // The same test guards update_block, so a path offered here passes that check there. A known
    // path that fails it leaves the field empty, without trying the evidence.
    if (candidate && is_blockable(*candidate)) finding.blockable_executable_path = std::move(candidate);
  }
}

namespace {

// The returned function holds the map by reference, so the map must outlive it; both callers keep
// theirs in a local variable.
ProgramsOf lookup_in(
    const std::unordered_map<std::string, ApplicationPrograms, nolt_shared::SeededHash, nolt_shared::TextEqual>& map) {
  return [&map](std::string_view key) -> const ApplicationPrograms* {
    const auto found = map.find(key);
    return found == map.end() ? nullptr : &found->second;
  };
}

}  // namespace

// Condenses the flows anew on each call. With several passes over the same flows, building the
// records once and using the other form saves that work.
void attach_trust_subjects(std::vector<domain::SecurityFinding>& findings, std::span<const domain::NetworkFlow> flows) {
  const auto programs = application_programs(flows);
  attach_trust_subjects(findings, lookup_in(programs));
}

void attach_blockable_paths(std::vector<domain::SecurityFinding>& findings,
                            std::span<const domain::NetworkFlow> flows) {
  const auto programs = application_programs(flows);
  attach_blockable_paths(findings, lookup_in(programs));
}

// Replaces the identity inside the payload with the resolved one. A network observation may lack
// an application and is then left alone; payloads of other kinds pass through unchanged.
void resolve_application_identity(nolt_identity::IdentityResolver& resolver, domain::ObservationPayload& payload) {
  if (auto* network = std::get_if<domain::NetworkObservation>(&payload)) {
    if (network->application) network->application = resolver.resolve(std::move(*network->application));
    return;
  }
  if (auto* process = std::get_if<domain::ProcessObservation>(&payload)) {
    process->application = resolver.resolve(std::move(process->application));
  }
}

}  // namespace nolt_core
