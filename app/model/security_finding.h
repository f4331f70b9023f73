#pragma once

// Findings of the core's risk rules ready to show, the severity scale, and the
// rules as the rules screen shows them.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/model/application_identity.h"
#include "app/model/decisions.h"
#include "app/model/value_hash.h"
#include "shared/base/uuid.h"

namespace nolt_app {

// Ascending severity; the declaration order is the order of the scale.
enum class RiskLevel { low, medium, high, critical };

std::string_view toText(RiskLevel level);
std::optional<RiskLevel> riskLevelFromText(std::string_view text);
const std::vector<RiskLevel>& allRiskLevels();
inline std::size_t hashValue(RiskLevel level) { return hashValue(toText(level)); }

struct SecurityFinding {
  std::string id;
  RiskLevel severity = RiskLevel::low;
  std::string title;
  std::string summary;
  std::vector<std::string> evidence;
  ApplicationIdentity application;
  std::optional<std::string> subject;
  std::optional<std::string> blockableExecutablePath;
  std::optional<TrustSubject> trustSubject;
  std::vector<nolt_shared::Uuid> connectionIDs;
  std::int64_t connectionCount = 0;
  std::vector<nolt_shared::Uuid> fileActivityIDs;
  std::string recommendation;
  std::string ruleID;
  Timestamp detectedAt;

  friend bool operator==(const SecurityFinding&, const SecurityFinding&) = default;
};

struct DetectionRule {
  struct Skipped {
    std::vector<std::string> missingCapabilities;
    friend bool operator==(const Skipped&, const Skipped&) = default;
  };
  struct Active {
    friend bool operator==(const Active&, const Active&) = default;
  };
  struct Disabled {
    friend bool operator==(const Disabled&, const Disabled&) = default;
  };
  using State = std::variant<Skipped, Active, Disabled>;

  std::string id;
  std::string title;
  std::string summary;
  State state = Active{};
  std::optional<RiskLevel> severityOverride;
  bool autoBlock = false;

  // Returns the missing capabilities that matter for publishing a skipped
  // rule: an empty list stays empty; otherwise "process_events" is removed and
  // nothing is returned when nothing remains.
  static std::optional<std::vector<std::string>> relevantMissingCapabilities(const std::vector<std::string>& missing);

  friend bool operator==(const DetectionRule&, const DetectionRule&) = default;
};

std::size_t hashValue(const SecurityFinding& f);
std::size_t hashValue(const DetectionRule::State& s);
std::size_t hashValue(const DetectionRule& r);

}  // namespace nolt_app
