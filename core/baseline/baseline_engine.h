#pragma once

// Remembers, per application, the destinations it has talked to and how many
// flows and bytes it sent, and reports what about each recorded flow is new.
// Not thread-safe: the core calls it only from the thread that holds the core
// handle.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "shared/base/seeded_hash.h"
#include "core/schema/domain.h"

namespace nolt_baseline {

// What one recorded flow brought that its application had not seen before.
struct BaselineObservation {
  std::uint64_t prior_flow_count = 0;
  bool first_flow = false;
  bool new_hostname = false;
  bool new_address = false;
  bool new_country = false;
  bool new_autonomous_system = false;

  friend bool operator==(const BaselineObservation&, const BaselineObservation&) = default;
};

using TextSet = std::unordered_set<std::string, nolt_shared::SeededHash, nolt_shared::TextEqual>;

// The destinations and totals of one application.
struct ApplicationBaseline {
  TextSet hostnames;
  TextSet addresses;  // standard text form of the address
  TextSet country_codes;
  std::unordered_set<std::uint64_t, nolt_shared::SeededHash> autonomous_systems;
  std::uint64_t flow_count = 0;
  std::uint64_t bytes_sent_total = 0;
};

class BaselineEngine {
 public:
  // The key of flows that carry no application.
  static constexpr std::string_view kUnknownApplication = "unknown-application";

  // Records the flow under its application's stable id and returns what was new.
  BaselineObservation observe(const nolt_schema::domain::NetworkFlow& flow);

  // Forgets every application and every flow's last recorded bytes.
  void clear();

  // Returns the baseline kept under the key, or null when there is none.
  const ApplicationBaseline* application(std::string_view key) const;

 private:
  std::unordered_map<std::string, ApplicationBaseline, nolt_shared::SeededHash, nolt_shared::TextEqual> applications_;
  // Keyed by the flow id itself: each event would make and hash its text otherwise.
  std::unordered_map<nolt_shared::Uuid, std::uint64_t, nolt_shared::SeededHash> last_bytes_sent_;
};

}  // namespace nolt_baseline
