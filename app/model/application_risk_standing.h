#pragma once

// The mark the connection screens put on an application's rows: the severity
// of its open findings, or the fact that all its findings were approved.

#include <compare>
#include <optional>

#include "app/model/security_finding.h"
#include "app/model/value_hash.h"

namespace nolt_app {

template <typename Severity>
class ApplicationRiskStanding {
 public:
  static ApplicationRiskStanding severity(Severity level) { return ApplicationRiskStanding(level); }
  static ApplicationRiskStanding acknowledged() { return ApplicationRiskStanding(std::nullopt); }

  bool isAcknowledged() const { return !level_; }
  // The severity of a severity standing; nothing for acknowledged.
  const std::optional<Severity>& level() const { return level_; }

  friend bool operator==(const ApplicationRiskStanding&, const ApplicationRiskStanding&) = default;
  // Acknowledged sorts below every severity; severities by their own order.
  friend std::strong_ordering operator<=>(const ApplicationRiskStanding& a, const ApplicationRiskStanding& b) {
    if (!a.level_ || !b.level_) return a.level_.has_value() <=> b.level_.has_value();
    return *a.level_ <=> *b.level_;
  }

  friend std::size_t hashValue(const ApplicationRiskStanding& s) {
    return s.level_ ? hashFields(1, *s.level_) : hashFields(0);
  }

 private:
  explicit ApplicationRiskStanding(std::optional<Severity> level) : level_(level) {}
  std::optional<Severity> level_;
};

using RiskStanding = ApplicationRiskStanding<RiskLevel>;

}  // namespace nolt_app
