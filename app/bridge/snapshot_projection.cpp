/*
 * Builds the application's model of a core snapshot out of its protobuf message. The one-argument
 * fromResponse converts flows, correlations and file activities, then hands them to the overload,
 * which can also start from lists converted before. There the flows come first, because sharing
 * their identities fills the table by application key from which findings take their application.
 * Findings also need an index of the correlations, which lead from related flows to file
 * activities. A malformed UUID travels up as an error and ends the projection, while an incomplete
 * blocked program or trust record is just left out.
 */
#include "app/bridge/snapshot_projection.h"

#include <google/protobuf/unknown_field_set.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "app/bridge/flow_conversion.h"
#include "app/bridge/rule_catalog.h"
#include "app/model/evidence_labels.h"
#include "app/model/ui_language.h"
#include "app/model/uuid_text.h"

namespace nolt_app {

namespace {

using nolt_shared::err;
using nolt_shared::Result;
using nolt_shared::Uuid;

// The largest count a signed 64-bit field can hold, kept unsigned so that it compares with wire
// counts without a sign conversion.
constexpr std::uint64_t kMaxSignedCount = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
// Digests are compared by byte length, so trustedBinaryBehavior takes 32 raw bytes and drops a
// 64-character hex text.
constexpr std::size_t kSha256Bytes = 32;

// The limit is applied before the cast: a count of 2^63 comes out as 2^63 - 1 instead of a
// negative number.
std::int64_t capped(std::uint64_t v) { return static_cast<std::int64_t>(std::min(v, kMaxSignedCount)); }

// The label is the wire field's name. It goes into the message ahead of the rejected text, so that
// the error tells which field of the snapshot was bad.
Result<Uuid, NoltCoreClientError> uuidField(const std::string& text, const char* label) {
  if (auto id = parseUuidText(text)) return *id;
  return err(
      NoltCoreClientError::invalidSnapshot(fillPlaceholders(localizedText("%@ 不是有效 UUID：%@"), {label, text})));
}

// Takes a plain int, so a number without a case here is still handled: an unspecified or unknown
// severity reads as low.
RiskLevel riskLevelOf(int severity) {
  switch (severity) {
    case nolt::v1::SEVERITY_MEDIUM: return RiskLevel::medium;
    case nolt::v1::SEVERITY_HIGH: return RiskLevel::high;
    case nolt::v1::SEVERITY_CRITICAL: return RiskLevel::critical;
    default: return RiskLevel::low;
  }
}

// Trailing slashes go first, so "/usr/bin/" is cut to "/usr/bin" and gives "bin". The loop stops
// at one character, which keeps "/" as "/". A text without a slash, the empty one included, comes
// back whole.
std::string lastPathComponent(const std::string& path) {
  std::string_view p(path);
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  const auto slash = p.rfind('/');
  if (slash == std::string_view::npos || p.size() == 1) return std::string(p);
  return std::string(p.substr(slash + 1));
}

// The texts every finding of one projection shares, looked up once: the
// language cannot change in the middle of a projection.
class FindingTexts {
 public:
  // The five quality texts stand in the order of the indexes evidenceLines uses: 0 is the text for
  // an unmarked quality, 1 to 4 are the wire's quality numbers. Reordering them would mislabel
  // evidence.
  FindingTexts()
      : line_(localizedText("%@：%@（%@）")),
        source_(localizedText("%@，来源 %@")),
        confidence_(localizedText("置信度：%@%")),
        qualities_{localizedText("未标注"), localizedText("精确"), localizedText("关联"), localizedText("推断"),
                   localizedText("不可用")} {}

  // Asks the catalog once per rule id, however many findings share the rule. The reference stays
  // good while later entries are added, since an unordered_map does not move its elements when it
  // grows.
  const RuleCatalogEntry& catalogEntry(const std::string& ruleID) {
    auto it = catalog_.find(ruleID);
    if (it == catalog_.end()) it = catalog_.emplace(ruleID, ruleCatalogEntry(ruleID)).first;
    return it->second;
  }

  // Gives one line per evidence item in wire order, then the confidence line, so the result has at
  // least one line even for a finding without evidence.
  std::vector<std::string> evidenceLines(const nolt::v1::SecurityFinding& finding) {
    std::vector<std::string> lines;
    lines.reserve(static_cast<std::size_t>(finding.evidence_size()) + 1);
    for (const auto& item : finding.evidence()) {
      const int q = item.quality();
      // The range test guards the array: quality 2 picks the third text, while 0, 7 or a negative
      // number picks the unmarked one.
      std::string quality = qualities_[q >= 1 && q <= 4 ? q : 0];
      // The source is joined to the quality text first, so that both land together inside the
      // brackets of the line built next.
      if (!item.source().empty()) quality = fillPlaceholders(source_, {quality, item.source()});
      lines.push_back(
          fillPlaceholders(line_, {label(item.key()), evidenceDisplayValue(item.key(), item.value()), quality}));
    }
    lines.push_back(fillPlaceholders(confidence_, {confidencePercent(finding.confidence())}));
    return lines;
  }

 private:
  // Keeps the label of each evidence key after its first use, as the same few keys can recur
  // across findings.
  const std::string& label(const std::string& key) {
    auto it = labels_.find(key);
    if (it == labels_.end()) it = labels_.emplace(key, evidenceLabel(key)).first;
    return it->second;
  }

  std::string line_;
  std::string source_;
  std::string confidence_;
  std::string qualities_[5];
  std::unordered_map<std::string, RuleCatalogEntry> catalog_;
  std::unordered_map<std::string, std::string> labels_;
};

// Correlation positions by flow, built once per snapshot so that a finding
// costs a look-up per related flow rather than a pass over all correlations.
// Each flow's correlations form a chain: `ends` holds the earliest and the
// latest position of each flow, `next` the following position of the same flow.
struct CorrelationIndex {
  // The largest size_t cannot be a position in a vector, so it marks the end of a chain without
  // clashing with a real index.
  static constexpr std::size_t kEnd = static_cast<std::size_t>(-1);
  std::unordered_map<Uuid, std::pair<std::size_t, std::size_t>, nolt_shared::UuidHash> ends;
  // One slot per correlation, at the same position as in the list. Both containers hold positions,
  // not pointers, so the index is valid just for the list it was built from, unchanged and in the
  // same order.
  std::vector<std::size_t> next;
};

// Works in a single pass. For correlations of flows A, B, A, `ends` becomes A = (0, 2) and B = (1,
// 1), and `next` becomes 2, kEnd, kEnd.
CorrelationIndex indexCorrelations(const CorrelationList& correlations) {
  CorrelationIndex index;
  index.ends.reserve(correlations.size());
  index.next.assign(correlations.size(), CorrelationIndex::kEnd);
  for (std::size_t i = 0; i < correlations.size(); ++i) {
    // A new flow starts with the same position as both ends. For a known flow try_emplace changes
    // nothing and returns the entry that is there, which the next lines extend.
    const auto [it, fresh] = index.ends.try_emplace(correlations[i].flowID, i, i);
    if (!fresh) {
      // The old last position must be linked before the end moves on. The other way round,
      // position i would point to itself and a walk along the chain would not end.
      index.next[it->second.second] = i;
      it->second.second = i;
    }
  }
  return index;
}

// The application of each key: the last flow that carries it.
using ApplicationsByKey = SharedApplications;

// Returns the share of an application equal to `identity` when the key
// holds one; otherwise `identity` takes the key over, so that the key names
// the last flow's identity. A key new to `applications` takes the share
// `before` holds when equal, so that unchanged flows keep theirs.
const SharedIdentity& shareApplication(ApplicationsByKey& applications, const ApplicationsByKey* before,
                                       const SharedIdentity& identity, std::string& scratch) {
  // The caller lends the same scratch string for flow after flow, so its buffer can be used again.
  const std::string_view key = identity->idView(scratch);
  auto it = applications.find(key);
  if (it == applications.end()) {
    // A pointer picks between the two handles, so only the chosen one is copied into the map.
    const SharedIdentity* share = &identity;
    if (before != nullptr) {
      // An equal key is not enough: if the program's name changed since the last projection, the
      // old identity differs and the new one is used.
      if (auto kept = before->find(key); kept != before->end() && kept->second == identity) share = &kept->second;
    }
    // The result refers to the map's element and stays valid as other keys are added. It equals
    // `identity` in value on each path, so a caller may swap it in without changing what a flow
    // says.
    return applications.emplace(std::string(key), *share).first->second;
  }
  // Assigning replaces the handle held by the map. Flows that took the earlier identity have their
  // own handle and keep it; findings, looked up later, see the last one.
  if (it->second != identity) it->second = identity;
  return it->second;
}

// Expects `applications` to be complete and `index` to be built from this very `correlations`
// list. Its one cause of failure is a related flow id that is not a UUID.
Result<SecurityFinding, NoltCoreClientError> findingFromSnapshot(
    const nolt::v1::SecurityFinding& wire, const ApplicationsByKey& applications, const CorrelationList& correlations,
    const CorrelationIndex& index, const ApplicationIdentity& unknown, FindingTexts& texts) {
  SecurityFinding f;
  const RuleCatalogEntry& entry = texts.catalogEntry(wire.rule_id());
  f.title = entry.title;
  f.summary = entry.summary;
  f.recommendation = entry.advice;
  // Stays on the unknown identity if the finding names no application, or names a key that none of
  // this snapshot's flows carries.
  const ApplicationIdentity* application = &unknown;
  if (wire.has_application_id()) {
    if (auto it = applications.find(wire.application_id()); it != applications.end()) application = &*it->second;
  }
  f.application = *application;
  f.connectionIDs.reserve(static_cast<std::size_t>(wire.related_flow_ids_size()));
  // The connection list keeps the wire's order and its repeats; duplicates are removed just from
  // the copy used for look-ups below.
  for (const auto& text : wire.related_flow_ids()) {
    auto id = uuidField(text, "finding.related_flow_id");
    if (!id) return err(std::move(id).error());
    f.connectionIDs.push_back(*id);
  }
  // Each named flow is looked up once, however often it is named; the
  // activities are kept once each, in no particular order.
  std::vector<Uuid> flows = f.connectionIDs;
  std::sort(flows.begin(), flows.end(), [](const Uuid& a, const Uuid& b) { return a.bytes() < b.bytes(); });
  // std::unique drops equal neighbours only, so the sort above is what brings repeats together: B,
  // A, B becomes A, B, B and then A, B.
  flows.erase(std::unique(flows.begin(), flows.end()), flows.end());
  for (const Uuid& flow : flows) {
    auto it = index.ends.find(flow);
    // A related flow need not have a correlation; it then adds no file activities.
    if (it == index.ends.end()) continue;
    // Follows one flow's chain from its earliest correlation. With A at positions 0 and 2, i takes
    // 0, then 2, then kEnd.
    for (std::size_t i = it->second.first; i != CorrelationIndex::kEnd; i = index.next[i]) {
      const auto& ids = correlations[i].fileActivityIDs;
      f.fileActivityIDs.insert(f.fileActivityIDs.end(), ids.begin(), ids.end());
    }
  }
  // The same activity can be named by several correlations, of one flow or of different flows, so
  // the gathered ids are sorted to let the next step remove repeats.
  std::sort(f.fileActivityIDs.begin(), f.fileActivityIDs.end(),
            [](const Uuid& a, const Uuid& b) { return a.bytes() < b.bytes(); });
  f.fileActivityIDs.erase(std::unique(f.fileActivityIDs.begin(), f.fileActivityIDs.end()), f.fileActivityIDs.end());
  f.severity = riskLevelOf(wire.severity());
  f.evidence = texts.evidenceLines(wire);
  // The test is whether an application id is present, not whether it was found. A finding with an
  // id no flow carries shows the unknown application and gets no subject from its evidence.
  if (!wire.has_application_id()) {
    std::vector<EvidenceItem> items;
    items.reserve(static_cast<std::size_t>(wire.evidence_size()));
    for (const auto& item : wire.evidence()) items.push_back({item.key(), item.value()});
    f.subject = primaryEvidenceSubject(items);
  }
  if (wire.has_blockable_executable_path()) f.blockableExecutablePath = wire.blockable_executable_path();
  // Path and signer count as a pair: with either one empty the finding carries no trust subject.
  if (wire.has_trust_subject() && !wire.trust_subject().executable_path().empty() &&
      !wire.trust_subject().signer().empty()) {
    f.trustSubject = TrustSubject{wire.trust_subject().executable_path(), wire.trust_subject().signer()};
  }
  // The wire may list fewer flows than it counts, and the larger number wins: a count of 500 with
  // 20 ids gives 500, a count of 0 with 3 ids gives 3.
  f.connectionCount = std::max(capped(wire.related_flow_count()), static_cast<std::int64_t>(f.connectionIDs.size()));
  f.id = wire.id();
  f.ruleID = wire.rule_id();
  f.detectedAt = timestampFromUnixMs(wire.detected_at_unix_ms());
  return f;
}

DetectionRule ruleFromSnapshot(const nolt::v1::RuleStatus& wire) {
  DetectionRule r;
  r.id = wire.rule_id();
  const RuleCatalogEntry entry = ruleCatalogEntry(wire.rule_id());
  r.title = entry.title;
  r.summary = entry.summary;
  switch (wire.state()) {
    case nolt::v1::RULE_STATE_ACTIVE: r.state = DetectionRule::Active{}; break;
    case nolt::v1::RULE_STATE_DISABLED: r.state = DetectionRule::Disabled{}; break;
    // Any other state, unspecified ones included, reads as skipped. The list of missing
    // capabilities goes along as it is and may be empty.
    default:
      r.state = DetectionRule::Skipped{
          std::vector<std::string>(wire.missing_capabilities().begin(), wire.missing_capabilities().end())};
  }
  // Set only when the wire has an override, so that no override stays distinct from one to low.
  if (wire.has_severity_override()) r.severityOverride = riskLevelOf(wire.severity_override());
  r.autoBlock = wire.auto_block();
  return r;
}

// A program without a path yields nothing, and the caller leaves that row out instead of refusing
// the snapshot.
std::optional<BlockedProgram> blockedProgramFromSnapshot(const nolt::v1::BlockedProgram& wire) {
  if (wire.executable_path().empty()) return std::nullopt;
  BlockedProgram p;
  p.executablePath = wire.executable_path();
  // Only the automatic source is told apart; an unspecified one counts as manual.
  p.source = wire.source() == nolt::v1::BLOCK_SOURCE_AUTOMATIC ? BlockedProgram::Source::automatic
                                                               : BlockedProgram::Source::manual;
  if (wire.has_rule_id()) p.ruleID = wire.rule_id();
  p.blockedAt = timestampFromUnixMs(wire.blocked_at_unix_ms());
  if (wire.has_scope()) p.scope = blockScopeFromWire(wire.scope());
  return p;
}

// Presence is passed in by the caller because an unset protobuf message reads as its default
// instance, so the message itself cannot tell whether it was sent.
bool completeSubject(bool present, const nolt::v1::TrustSubject& s) {
  return present && !s.executable_path().empty() && !s.signer().empty();
}

// Yields nothing unless the record is verified, has a digest of the right length and names a
// complete subject. The result has a digest and no rule id, the reverse of trustedRuleBehavior,
// which matters as both kinds end up in one list.
std::optional<TrustedBehavior> trustedBinaryBehavior(const nolt::v1::TrustedBinary& wire) {
  if (!wire.verified() || wire.sha256().size() != kSha256Bytes ||
      !completeSubject(wire.has_subject(), wire.subject())) {
    return std::nullopt;
  }
  TrustedBehavior b;
  b.binaryDigest = wire.sha256();
  b.ruleTitle = localizedText("信任应用 · 所有规则");
  b.subject = TrustSubject{wire.subject().executable_path(), wire.subject().signer()};
  b.trustedAt = timestampFromUnixMs(wire.trusted_at_unix_ms());
  b.suppressedFindings = wire.suppressed_findings();
  return b;
}

// Trust in one rule for one subject: the rule id is set and the digest is left alone. The title
// comes from the catalog, as for findings.
std::optional<TrustedBehavior> trustedRuleBehavior(const nolt::v1::TrustedBehavior& wire) {
  if (!completeSubject(wire.has_subject(), wire.subject())) return std::nullopt;
  TrustedBehavior b;
  b.ruleID = wire.rule_id();
  b.ruleTitle = ruleCatalogEntry(wire.rule_id()).title;
  b.subject = TrustSubject{wire.subject().executable_path(), wire.subject().signer()};
  b.trustedAt = timestampFromUnixMs(wire.trusted_at_unix_ms());
  b.suppressedFindings = wire.suppressed_findings();
  return b;
}

IngestDiagnostics diagnosticsFromSnapshot(const nolt::v1::IngestDiagnostics& wire) {
  IngestDiagnostics d;
  d.rejectedObservations = wire.rejected_observations();
  d.rejectedInventoryItems = wire.rejected_inventory_items();
  d.unreadableStoredRecords = wire.unreadable_stored_records();
  for (const auto& r : wire.rejections()) d.rejections.push_back({r.code(), r.count()});
  // The time is set only when present; otherwise a missing value would show as the epoch.
  if (wire.has_last_rejected_unix_ms()) d.lastRejectedAt = timestampFromUnixMs(wire.last_rejected_unix_ms());
  return d;
}

StorageStatus storageFromSnapshot(const nolt::v1::StorageStatus& wire) {
  StorageStatus s;
  s.databaseBytes = wire.database_bytes();
  s.flowCount = wire.flow_count();
  s.fileActivityCount = wire.file_activity_count();
  s.findingCount = wire.finding_count();
  s.maxFlows = wire.max_flows();
  s.maxFileActivities = wire.max_file_activities();
  s.evictedFlows = wire.evicted_flows();
  s.evictedFileActivities = wire.evicted_file_activities();
  if (wire.has_last_eviction_unix_ms()) s.lastEvictionAt = timestampFromUnixMs(wire.last_eviction_unix_ms());
  if (wire.has_oldest_flow_unix_ms()) s.oldestFlowAt = timestampFromUnixMs(wire.oldest_flow_unix_ms());
  // Milliseconds become seconds. The cast comes before the division so that fractions survive:
  // 1500 gives 1.5.
  s.retention = static_cast<double>(wire.retention_ms()) / 1000.0;
  return s;
}

// An event kind without a case of its own is reported as a modification.
FileOperation fileOperationOf(int kind) {
  switch (kind) {
    case nolt::v1::FILE_EVENT_KIND_OPENED_FOR_READ: return FileOperation::openedForRead;
    case nolt::v1::FILE_EVENT_KIND_OPENED_FOR_WRITE: return FileOperation::openedForWrite;
    case nolt::v1::FILE_EVENT_KIND_CREATED: return FileOperation::created;
    case nolt::v1::FILE_EVENT_KIND_WROTE: return FileOperation::wrote;
    case nolt::v1::FILE_EVENT_KIND_RENAMED: return FileOperation::renamed;
    case nolt::v1::FILE_EVENT_KIND_EXECUTED: return FileOperation::executed;
    default: return FileOperation::modified;
  }
}

}  // namespace

// Takes a fraction and drops the decimals without rounding: 0.875 becomes 87.5 and then 87. The
// checks before the cast are needed because converting a NaN or an out-of-range float to an
// integer is undefined.
std::int64_t confidencePercent(float confidence) {
  const float percent = confidence * 100.0f;
  // A NaN compares false with both limits below, so it has to be caught on its own.
  if (std::isnan(percent)) return 0;
  // 2^63 is exactly representable; anything at or past it saturates.
  constexpr float kLimit = 9223372036854775808.0f;
  // The test includes equality because 2^63 is one more than the largest signed value. At the
  // lower end -2^63 is itself the smallest value, so saturating there gives the exact result.
  if (percent >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (percent <= -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(percent);
}

// Looks its name up on each call, so the identity is in the language current at that moment.
// fromResponse makes it once and uses it for the findings.
ApplicationIdentity unknownApplication() {
  ApplicationIdentity a;
  a.stableID = "unknown-application";
  a.name = localizedText("未知进程");
  a.signingStatus = SigningStatus::unknown;
  a.signatureKind = SignatureKind::unspecified;
  a.attribution = AttributionQuality::unavailable;
  return a;
}

// `quality` tells how well the flow was tied to the process; it comes from the flow, not from the
// identity message, and decides the attribution alone unless it is unspecified or unknown.
ApplicationIdentity applicationFromSnapshot(const nolt::v1::ApplicationIdentity& m, nolt::v1::EvidenceQuality quality) {
  ApplicationIdentity a;
  if (!m.stable_id().empty()) a.stableID = m.stable_id();
  // The name falls back step by step: the display name, the last part of the path, a text with the
  // PID, a plain unknown text. Without a display name, "/usr/bin/curl" gives "curl", and an
  // identity with just PID 42 gives "未知进程（PID 42）".
  if (m.has_display_name()) {
    a.name = m.display_name();
  } else if (m.has_executable_path()) {
    a.name = lastPathComponent(m.executable_path());
  } else if (!m.has_process_id()) {
    a.name = localizedText("未知进程");
  } else {
    a.name = fillPlaceholders(localizedText("未知进程（PID %@）"), {m.process_id()});
  }
  if (m.has_bundle_id()) a.bundleIdentifier = m.bundle_id();
  if (m.has_process_instance_id()) a.processInstanceID = m.process_instance_id();
  if (m.has_executable_path()) a.executablePath = m.executable_path();
  if (m.has_version()) a.version = m.version();
  if (m.has_signing_identifier()) a.signingIdentifier = m.signing_identifier();
  if (m.has_team_identifier()) a.teamIdentifier = m.team_identifier();
  if (m.has_process_id()) a.processID = static_cast<std::int64_t>(m.process_id());
  switch (m.signing_status()) {
    case nolt::v1::SIGNING_STATUS_TRUSTED: a.signingStatus = SigningStatus::trusted; break;
    case nolt::v1::SIGNING_STATUS_UNSIGNED: a.signingStatus = SigningStatus::unsigned_; break;
    case nolt::v1::SIGNING_STATUS_INVALID: a.signingStatus = SigningStatus::invalid; break;
    default: a.signingStatus = SigningStatus::unknown;
  }
  a.signatureKind = static_cast<SignatureKind>(m.signature_kind());
  switch (quality) {
    case nolt::v1::EVIDENCE_QUALITY_EXACT: a.attribution = AttributionQuality::exact; break;
    case nolt::v1::EVIDENCE_QUALITY_CORRELATED:
    case nolt::v1::EVIDENCE_QUALITY_INFERRED: a.attribution = AttributionQuality::partial; break;
    // Without a usable quality, a known PID still counts as partial attribution; without a PID
    // there is none.
    default: a.attribution = m.has_process_id() ? AttributionQuality::partial : AttributionQuality::unavailable;
  }
  return a;
}

Destination destinationFromSnapshot(const nolt::v1::Destination& m) {
  Destination d;
  if (m.has_hostname()) d.domain = m.hostname();
  d.ipAddress = m.ip_address();
  d.port = m.port();
  if (m.has_country_code()) d.countryCode = m.country_code();
  if (m.has_autonomous_system_number()) {
    // The number is stored as text in the usual notation, so 64500 becomes "AS64500".
    d.autonomousSystemNumber = "AS" + std::to_string(m.autonomous_system_number());
  }
  return d;
}

DestinationContext destinationContextFromSnapshot(const nolt::v1::DestinationContext& m) {
  using C = DestinationContext;
  DestinationContext c;
  // Indexed by the wire's scope number, so the order of the entries is part of the mapping and
  // must follow the wire enum.
  static constexpr C::AddressScope kScopes[] = {C::AddressScope::unspecified,    C::AddressScope::publicAddress,
                                                C::AddressScope::privateNetwork, C::AddressScope::shared,
                                                C::AddressScope::loopback,       C::AddressScope::linkLocal,
                                                C::AddressScope::multicast,      C::AddressScope::specialPurpose};
  const int scope = m.address_scope();
  // Scope is read as an int and checked against the eight entries: 7 picks the last one, while 8
  // or a negative number gives unspecified instead of reading past the table.
  c.addressScope = scope >= 0 && scope < 8 ? kScopes[scope] : C::AddressScope::unspecified;
  c.addressBlockKey = m.address_block_key();
  if (m.has_address_block()) c.addressBlock = m.address_block();
  c.addressSource = m.address_source();
  switch (m.port_role()) {
    case nolt::v1::PORT_ROLE_REMOTE_SERVICE: c.portRole = C::PortRole::remoteService; break;
    case nolt::v1::PORT_ROLE_REMOTE_CLIENT: c.portRole = C::PortRole::remoteClient; break;
    default: c.portRole = C::PortRole::unspecified;
  }
  if (m.has_service_key()) c.serviceKey = m.service_key();
  switch (m.service_confidence()) {
    case nolt::v1::EXPLANATION_CONFIDENCE_LOW: c.serviceConfidence = C::Confidence::low; break;
    case nolt::v1::EXPLANATION_CONFIDENCE_MEDIUM: c.serviceConfidence = C::Confidence::medium; break;
    case nolt::v1::EXPLANATION_CONFIDENCE_HIGH: c.serviceConfidence = C::Confidence::high; break;
    default: c.serviceConfidence = C::Confidence::unspecified;
  }
  c.serviceSource = m.service_source();
  c.caveatKeys.assign(m.caveat_keys().begin(), m.caveat_keys().end());
  return c;
}

namespace {

// A flow without an identity gets the unknown one, so each flow has an application to show and to
// look up.
ApplicationIdentity flowApplication(const nolt::v1::NetworkFlow& m) {
  return m.has_application() ? applicationFromSnapshot(m.application(), m.application_quality()) : unknownApplication();
}

// The identity is a parameter, so this conversion does not depend on where it comes from. The id
// is checked before anything is built, and it is the only field that can fail.
Result<NetworkFlow, NoltCoreClientError> flowFromSnapshot(const nolt::v1::NetworkFlow& m, SharedIdentity application) {
  auto id = uuidField(m.id(), "flow.id");
  if (!id) return err(std::move(id).error());
  NetworkFlow f;
  f.id = *id;
  f.timestamp = timestampFromUnixMs(m.last_seen_unix_ms());
  f.firstSeen = timestampFromUnixMs(m.first_seen_unix_ms());
  f.application = std::move(application);
  // A flow without a destination goes through the same conversion with protobuf's default
  // instance, which leaves the optional parts unset.
  f.destination =
      destinationFromSnapshot(m.has_destination() ? m.destination() : nolt::v1::Destination::default_instance());
  // Only UDP and inbound are recognised here and in the direction below; unspecified values read
  // as TCP and outbound.
  f.transportProtocol = m.transport_protocol() == nolt::v1::TRANSPORT_PROTOCOL_UDP ? NetworkTransportProtocol::udp
                                                                                   : NetworkTransportProtocol::tcp;
  f.direction = m.direction() == nolt::v1::FLOW_DIRECTION_INBOUND ? FlowDirection::inbound : FlowDirection::outbound;
  f.bytesSent = capped(m.bytes_sent());
  f.bytesReceived = capped(m.bytes_received());
  switch (m.state()) {
    case nolt::v1::FLOW_STATE_CLOSED: f.state = ConnectionState::closed; break;
    case nolt::v1::FLOW_STATE_FAILED: f.state = ConnectionState::failed; break;
    // An attempt is the one state that also sets the event kind. States not listed, unspecified
    // included, count as established.
    case nolt::v1::FLOW_STATE_ATTEMPTED:
      f.state = ConnectionState::connecting;
      f.observationEventKind = FlowEventKind::attempted;
      break;
    default: f.state = ConnectionState::established;
  }
  if (m.has_destination_context()) f.destinationContext = destinationContextFromSnapshot(m.destination_context());
  return f;
}

}  // namespace

// Makes a separate identity for each flow; joining equal ones across flows is left to
// fromResponse.
Result<NetworkFlow, NoltCoreClientError> networkFlowFromSnapshot(const nolt::v1::NetworkFlow& m) {
  return flowFromSnapshot(m, flowApplication(m));
}

namespace {

// The texts are looked up when an object is made, so one object can serve a whole list of
// correlations.
struct CorrelationTexts {
  std::string inferred = localizedText("PID 与时间窗口匹配；进程实例证据不足，关联置信度较低。");
  std::string sameInstance = localizedText("同一进程实例在连接最近一次报告之前十分钟内访问了这些文件。");
};

// Checks the flow id first and then the file ids in order, stopping at the first bad one; no
// partly filled correlation is returned.
Result<FileNetworkCorrelation, NoltCoreClientError> correlationWithTexts(const nolt::v1::FileFlowCorrelation& m,
                                                                         const CorrelationTexts& texts) {
  auto flow = uuidField(m.flow_id(), "correlation.flow_id");
  if (!flow) return err(std::move(flow).error());
  FileNetworkCorrelation c;
  c.flowID = *flow;
  c.fileActivityIDs.reserve(static_cast<std::size_t>(m.file_event_ids_size()));
  for (const auto& text : m.file_event_ids()) {
    auto id = uuidField(text, "correlation.file_event_id");
    if (!id) return err(std::move(id).error());
    c.fileActivityIDs.push_back(*id);
  }
  c.processInstanceID = m.has_process_instance_id() ? m.process_instance_id() : "unknown";
  c.confidence = static_cast<double>(m.confidence());
  // Only an inferred quality gets the cautious text about PID and time window; the others get the
  // one about the same process instance.
  c.explanation = m.quality() == nolt::v1::EVIDENCE_QUALITY_INFERRED ? texts.inferred : texts.sameInstance;
  return c;
}

}  // namespace

// Looks up both texts for a single correlation. Code that converts a list should make the texts
// once, as fromResponse does.
Result<FileNetworkCorrelation, NoltCoreClientError> correlationFromSnapshot(const nolt::v1::FileFlowCorrelation& m) {
  return correlationWithTexts(m, CorrelationTexts{});
}

Result<FileActivity, NoltCoreClientError> fileActivityFromSnapshot(const nolt::v1::FileActivityRecord& m) {
  auto id = uuidField(m.id(), "file_activity.id");
  if (!id) return err(std::move(id).error());
  FileActivity a;
  a.id = *id;
  a.timestamp = timestampFromUnixMs(m.timestamp_unix_ms());
  // A missing PID is stored as 0, so a reader of the model cannot tell it from a reported 0.
  a.processID = m.has_process_id() ? static_cast<std::int64_t>(m.process_id()) : 0;
  a.processVersion = FileActivity::processVersionFrom(m.process_instance_id());
  a.executablePath = m.executable_path();
  a.path = m.path();
  a.isPlatformBinary = m.is_platform_binary();
  a.pathWasTruncated = m.path_was_truncated();
  if (m.has_signing_identifier()) a.signingIdentifier = m.signing_identifier();
  if (m.has_team_identifier()) a.teamIdentifier = m.team_identifier();
  if (m.has_destination_path()) a.destinationPath = m.destination_path();
  if (m.has_file_size()) a.fileSize = capped(m.file_size());
  a.operation = fileOperationOf(m.event_kind());
  return a;
}

CoreCapabilitySummary capabilitySummaryFrom(const nolt::v1::CollectorCapabilities& m) {
  CoreCapabilitySummary s;
  s.networkMetadata = m.network_metadata();
  s.applicationAttribution = m.application_attribution();
  s.exactByteCounters = m.exact_byte_counters();
  s.domainAttribution = m.domain_attribution();
  s.applicationSignature = m.application_signature();
  s.executablePath = m.executable_path();
  s.processEvents = m.process_events();
  s.fileEvents = m.file_events();
  s.inboundFlows = m.inbound_flows();
  // A reference, so that the assignments below write into the summary being returned and not into
  // a copy.
  auto& h = s.hostInventories;
  h.launchItems = m.launch_item_inventory();
  h.applications = m.application_inventory();
  h.processes = m.process_inventory();
  h.listeningSockets = m.listening_socket_inventory();
  h.processTraffic = m.process_traffic_counters();
  h.networkConfiguration = m.network_configuration();
  h.securityPosture = m.security_posture();
  h.systemExtensions = m.system_extension_inventory();
  h.deviceManagement = m.device_management();
  return s;
}

BlockScope blockScopeFromWire(const nolt::v1::BlockScope& m) {
  BlockScope s;
  s.host = m.host();
  s.port = m.port();
  s.transport = m.transport();
  s.expiresAtUnixMs = m.expires_at_unix_ms();
  s.includeChildren = m.include_children();
  s.signingID = m.signing_id();
  s.teamID = m.team_id();
  s.codeHash = m.code_hash();
  s.sha256 = m.sha256();
  // Fields that the compiled schema lacks are kept as bytes, so that a scope read here and sent
  // back with blockScopeToWire does not lose them.
  const auto& unknown = m.GetReflection()->GetUnknownFields(m);
  if (!unknown.empty()) unknown.SerializeToString(&s.unknownFields);
  return s;
}

nolt::v1::BlockScope blockScopeToWire(const BlockScope& s) {
  nolt::v1::BlockScope m;
  m.set_host(s.host);
  m.set_port(s.port);
  m.set_transport(s.transport);
  m.set_expires_at_unix_ms(s.expiresAtUnixMs);
  m.set_include_children(s.includeChildren);
  m.set_signing_id(s.signingID);
  m.set_team_id(s.teamID);
  m.set_code_hash(s.codeHash);
  m.set_sha256(s.sha256);
  // The known fields are set first and the kept bytes are merged on top, which puts the unknown
  // fields back into the message.
  if (!s.unknownFields.empty()) {
    // Unknown fields are appended as encoded; a merge keeps the known ones.
    m.MergeFromString(s.unknownFields);
  }
  return m;
}

// The order of the steps decides which error is reported: flows, then correlations, then file
// activities, and findings last in the overload. A snapshot with a bad flow id and a bad
// correlation id names the flow.
Result<CoreSnapshotProjection, NoltCoreClientError> CoreSnapshotProjection::fromResponse(
    const nolt::v1::SnapshotResponse& r) {
  Lists lists;
  lists.flows.reserve(static_cast<std::size_t>(r.flows_size()));
  for (const auto& wire : r.flows()) {
    auto flow = networkFlowFromSnapshot(wire);
    if (!flow) return err(std::move(flow).error());
    lists.flows.push_back(std::move(*flow));
  }
  lists.correlations.reserve(static_cast<std::size_t>(r.file_flow_correlations_size()));
  const CorrelationTexts correlationTexts;
  for (const auto& wire : r.file_flow_correlations()) {
    auto c = correlationWithTexts(wire, correlationTexts);
    if (!c) return err(std::move(c).error());
    lists.correlations.push_back(std::move(*c));
  }
  lists.fileActivities.reserve(static_cast<std::size_t>(r.file_activities_size()));
  for (const auto& wire : r.file_activities()) {
    auto a = fileActivityFromSnapshot(wire);
    if (!a) return err(std::move(a).error());
    lists.fileActivities.push_back(std::move(*a));
  }
  return fromResponse(r, std::move(lists));
}

Result<CoreSnapshotProjection, NoltCoreClientError> CoreSnapshotProjection::fromResponse(
    const nolt::v1::SnapshotResponse& r, Lists lists, SharedApplications* kept) {
  CoreSnapshotProjection p;
  p.flows = std::move(lists.flows);
  p.fileActivities = std::move(lists.fileActivities);
  p.correlations = std::move(lists.correlations);
  ApplicationsByKey applications;
  // There is at most one key per flow, so this bound avoids rehashing while the table fills.
  applications.reserve(p.flows.size());
  std::string scratch;
  for (auto& flow : p.flows.handles()) {
    const SharedIdentity& shared = shareApplication(applications, kept, flow->application, scratch);
    // The shared identity equals the flow's own, so only the handle changes. Flows that already
    // share it are not edited at all.
    if (!flow->application.sharesWith(shared)) flow.edit().application = shared;
  }
  // Built after the correlations have reached their final place; the list must not change while
  // findings are projected.
  const CorrelationIndex index = indexCorrelations(p.correlations);
  const ApplicationIdentity unknown = unknownApplication();
  FindingTexts findingTexts;
  p.findings.reserve(static_cast<std::size_t>(r.findings_size()));
  for (const auto& wire : r.findings()) {
    auto f = findingFromSnapshot(wire, applications, p.correlations, index, unknown, findingTexts);
    // Leaves before `kept` is written, which is how a failed projection keeps the earlier
    // identities intact.
    if (!f) return err(std::move(f).error());
    p.findings.push_back(std::move(*f));
  }
  // Without reported capabilities the default message is converted, so each of them reads as
  // absent.
  p.capabilities =
      capabilitySummaryFrom(r.has_effective_capabilities() ? r.effective_capabilities()
                                                           : nolt::v1::CollectorCapabilities::default_instance());
  p.monitoringPaused = r.monitoring_paused();
  for (const auto& wire : r.rules()) p.rules.push_back(ruleFromSnapshot(wire));
  // Rows that yield nothing are skipped; the others keep their relative order.
  for (const auto& wire : r.blocked_programs()) {
    if (auto b = blockedProgramFromSnapshot(wire)) p.blockedPrograms.push_back(std::move(*b));
  }
  // Trusted binaries go in ahead of trusted rules, so the joint list has two runs, each in wire
  // order.
  for (const auto& wire : r.trusted_binaries()) {
    if (auto b = trustedBinaryBehavior(wire)) p.trustedBehaviors.push_back(std::move(*b));
  }
  for (const auto& wire : r.trusted_behaviors()) {
    if (auto b = trustedRuleBehavior(wire)) p.trustedBehaviors.push_back(std::move(*b));
  }
  p.ingestDiagnostics =
      r.has_ingest_diagnostics() ? diagnosticsFromSnapshot(r.ingest_diagnostics()) : IngestDiagnostics::empty();
  if (r.has_storage()) p.storage = storageFromSnapshot(r.storage());
  // Done once nothing can fail any more and findings have copied their identities, as the move
  // gives the table away. It replaces the earlier table whole, so keys without a flow in this
  // snapshot drop out and do not pile up.
  if (kept != nullptr) *kept = std::move(applications);
  return p;
}

}  // namespace nolt_app
