#pragma once

// The published state of the offline IP-location databases and of their last
// update check.

#include <string>

namespace nolt_app {

struct LocationDatabaseState {
  enum class Kind { opening, available, missing, failed };
  Kind kind = Kind::opening;
  std::string text;  // the failure's description, for failed

  static LocationDatabaseState of(Kind kind) { return {kind, {}}; }
  static LocationDatabaseState failed(std::string text) { return {Kind::failed, std::move(text)}; }
  friend bool operator==(const LocationDatabaseState&, const LocationDatabaseState&) = default;
};

struct LocationUpdateStatus {
  enum class Kind { idle, checking, upToDate, updated, failed };
  Kind kind = Kind::idle;
  std::string text;  // the month for updated, the description for failed

  static LocationUpdateStatus of(Kind kind) { return {kind, {}}; }
  static LocationUpdateStatus updated(std::string month) { return {Kind::updated, std::move(month)}; }
  static LocationUpdateStatus failed(std::string text) { return {Kind::failed, std::move(text)}; }
  friend bool operator==(const LocationUpdateStatus&, const LocationUpdateStatus&) = default;
};

}  // namespace nolt_app
