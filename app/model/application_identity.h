#pragma once

// The program behind a connection or a finding, as the application shows it.
// A plain value: made on the core queue or the main thread, copied across.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/model/value_hash.h"

namespace nolt_app {

enum class SigningStatus { trusted, unsigned_, invalid, unknown };
enum class AttributionQuality { exact, partial, unavailable };

// The wire's signature kind; a number outside the known cases stays that number.
enum class SignatureKind : std::int32_t {
  unspecified = 0,
  adHoc = 1,
  applePlatform = 2,
  developerId = 3,
  appStore = 4,
  windowsAuthenticode = 5,
};

std::string_view toText(SigningStatus status);
std::optional<SigningStatus> signingStatusFromText(std::string_view text);
// All cases in declaration order.
const std::vector<SigningStatus>& allSigningStatuses();
std::string_view toText(AttributionQuality quality);
std::optional<AttributionQuality> attributionQualityFromText(std::string_view text);

inline std::size_t hashValue(SigningStatus s) { return hashValue(toText(s)); }
inline std::size_t hashValue(AttributionQuality q) { return hashValue(toText(q)); }
inline std::size_t hashValue(SignatureKind k) { return hashValue(static_cast<std::int32_t>(k)); }

struct ApplicationIdentity {
  std::optional<std::string> stableID;
  std::string name;
  std::optional<std::string> bundleIdentifier;
  std::optional<std::int64_t> processID;
  std::optional<std::string> processInstanceID;
  std::optional<std::string> executablePath;
  std::optional<std::string> version;
  SigningStatus signingStatus = SigningStatus::unknown;
  SignatureKind signatureKind = SignatureKind::unspecified;
  std::optional<std::string> signingIdentifier;
  std::optional<std::string> teamIdentifier;
  AttributionQuality attribution = AttributionQuality::unavailable;

  // Returns the key that names the application (not the run): the stable
  // identifier, else the bundle identifier, else the path, else name-pid.
  std::string id() const;
  // The same key without a copy where it is one of the fields; `scratch`
  // holds it otherwise.
  std::string_view idView(std::string& scratch) const;

  friend bool operator==(const ApplicationIdentity&, const ApplicationIdentity&) = default;
};

std::size_t hashValue(const ApplicationIdentity& a);

}  // namespace nolt_app
