/*
 * Labels signer texts, builds the id of a trusted behavior and hashes the decision and report
 * records. Each hashValue passes the same fields that its type's defaulted operator== compares, so
 * equality and hash cover the same data. A field added to one of these structs joins the
 * comparison by itself but has to be added to the hash by hand.
 */
#include "app/model/decisions.h"

#include "app/model/archive_names.h"
#include "app/model/ui_language.h"

namespace nolt_app {

namespace {
constexpr std::string_view kTeamSignedPrefix = "team_signed:";
}  // namespace

std::string TrustSubject::signerDescription(std::string_view signer) {
  // "team_signed:ABC" hands "ABC" to archiveName, which returns a readable name or "ABC" itself.
  // "team_signed" without the colon misses the prefix and ends as unknown.
  if (signer.starts_with(kTeamSignedPrefix))
    return fillPlaceholders(localizedText("开发者签名（Team ID %@）"),
                            {archiveName(signer.substr(kTeamSignedPrefix.size()))});
  if (signer == "platform") return localizedText("Apple 系统签名");
  if (signer == "ad_hoc") return localizedText("临时签名");
  if (signer == "signed") return localizedText("有效签名（未取得开发者团队）");
  if (signer == "unsigned") return localizedText("未签名");
  return localizedText("签名未知");
}

// A set digest replaces the rule in the id, as in "binary|platform|/usr/bin/x". The digest's bytes
// are not part of it, so approvals with the same signer and path share one id.
std::string TrustedBehavior::id() const {
  return (binaryDigest ? std::string("binary") : ruleID) + "|" + subject.signer + "|" + subject.executablePath;
}

std::size_t hashValue(const TrustSubject& s) { return hashFields(s.executablePath, s.signer); }

std::size_t hashValue(const TrustedBehavior& b) {
  return hashFields(b.binaryDigest, b.ruleID, b.ruleTitle, b.subject, b.trustedAt, b.suppressedFindings);
}

// unknownFields counts as well, so scopes that differ only in fields the model cannot read stay
// distinct.
std::size_t hashValue(const BlockScope& s) {
  return hashFields(s.host, s.port, s.transport, s.expiresAtUnixMs, s.includeChildren, s.signingID, s.teamID,
                    s.codeHash, s.sha256, s.unknownFields);
}

std::size_t hashValue(const BlockedProgram& p) {
  return hashFields(p.executablePath, p.source, p.ruleID, p.blockedAt, p.scope, p.pinSuspended);
}

std::size_t hashValue(const NetworkAction& a) {
  return hashFields(a.id, a.path, a.destination, a.time, a.reason, a.outcome);
}

std::size_t hashValue(const PendingConnection& p) { return hashFields(p.id, p.path, p.destination, p.deadline); }

std::size_t hashValue(const BlockedFlowReport::Program& p) { return hashFields(p.droppedFlows, p.lastDroppedAt); }

std::size_t hashValue(const BlockedFlowReport& r) {
  return hashFields(r.since, r.programs, r.actions, r.pending, r.evicted, r.ancestry);
}

}  // namespace nolt_app
