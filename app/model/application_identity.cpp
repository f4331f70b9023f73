/*
 * Converts the signing and attribution enums to and from their texts through one table each, so
 * both directions use the same spelling, and derives the key and the hash of an application.
 */
#include "app/model/application_identity.h"

#include "app/model/text_enum.h"

namespace nolt_app {

namespace {

constexpr TextForms<SigningStatus, 4> kSigningStatusTexts{{
    {SigningStatus::trusted, "trusted"},
    {SigningStatus::unsigned_, "unsigned"},
    {SigningStatus::invalid, "invalid"},
    {SigningStatus::unknown, "unknown"},
}};

constexpr TextForms<AttributionQuality, 3> kAttributionTexts{{
    {AttributionQuality::exact, "exact"},
    {AttributionQuality::partial, "partial"},
    {AttributionQuality::unavailable, "unavailable"},
}};

}  // namespace

std::string_view toText(SigningStatus status) { return textOf(kSigningStatusTexts, status); }
std::optional<SigningStatus> signingStatusFromText(std::string_view text) { return caseOf(kSigningStatusTexts, text); }
const std::vector<SigningStatus>& allSigningStatuses() { return allCasesOf<kSigningStatusTexts>(); }
std::string_view toText(AttributionQuality quality) { return textOf(kAttributionTexts, quality); }
std::optional<AttributionQuality> attributionQualityFromText(std::string_view text) {
  return caseOf(kAttributionTexts, text);
}

// A field that is present wins even when its text is empty. With none present, the name "tool"
// without a process id gives "tool-0". The view points into this object or into `scratch`, so it
// must not outlive either.
std::string_view ApplicationIdentity::idView(std::string& scratch) const {
  if (stableID) return *stableID;
  if (bundleIdentifier) return *bundleIdentifier;
  if (executablePath) return *executablePath;
  scratch = name + "-" + std::to_string(processID.value_or(0));
  return scratch;
}

std::string ApplicationIdentity::id() const {
  std::string scratch;
  const std::string_view key = idView(scratch);
  // Equal pointers mean that the key was built in `scratch`, which can be moved out; otherwise the
  // key is a view of a field and is copied.
  return key.data() == scratch.data() ? std::move(scratch) : std::string(key);
}

std::size_t hashValue(const ApplicationIdentity& a) {
  // Covers the same fields as the defaulted comparison.
  return hashFields(a.stableID, a.name, a.bundleIdentifier, a.processID, a.processInstanceID, a.executablePath,
                    a.version, a.signingStatus, a.signatureKind, a.signingIdentifier, a.teamIdentifier, a.attribution);
}

}  // namespace nolt_app
