#pragma once

// Host changes offered to daily leads: launch items that appeared or whose
// program changed, and parent/child process pairs that were not there before.
// A candidate holds copies of the host records in clear; it never leaves the
// machine in this form (the pseudonymizer turns it into case entities).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/ai/wire.h"
#include "core/schema/finding.h"
#include "core/schema/host.h"

namespace nolt_ai::host_candidates {

inline constexpr std::size_t kMaxChangesPerInventory = 200;
inline constexpr std::size_t kMaxKeyBytes = 512;
inline constexpr std::size_t kMaxCandidateJsonBytes = 32768;

enum class LaunchChange : std::uint8_t { added, modified };

struct LaunchItemEvent {
  nolt_schema::host::LaunchItem item;
  LaunchChange change = LaunchChange::added;
  friend bool operator==(const LaunchItemEvent&, const LaunchItemEvent&) = default;
};

struct ParentChildEvent {
  nolt_schema::host::ProcessRecord parent;
  nolt_schema::host::ProcessRecord child;
  friend bool operator==(const ParentChildEvent&, const ParentChildEvent&) = default;
};

using LocalHostEvent = std::variant<LaunchItemEvent, ParentChildEvent>;

struct HostCandidate {
  std::string id;  // lower-case hyphenated UUID v4
  std::string key;
  std::int64_t observed_at = 0;
  LocalHostEvent event;

  // True when a finding's evidence ("launch_item.identifier", "launch_item.label",
  // "launch_item.program_path" or "process.executable_path") names one of the
  // candidate's values byte for byte.
  bool covered_by(std::span<const nolt_schema::domain::SecurityFinding> findings) const;

  // The stored compact JSON form and its strict reader.
  std::string to_json() const;
  static wire::ReadResult<HostCandidate> from_json(std::string_view text);

  friend bool operator==(const HostCandidate&, const HostCandidate&) = default;
};

// The identity of a launch item change: "launch", the identifier, the program
// path and the program's team identifier, joined by NUL bytes.
std::string launch_item_key(const nolt_schema::host::LaunchItem& item);
// "pair", the parent's and the child's descriptor (name, path, team), joined by NULs.
std::string parent_child_key(const nolt_schema::host::ProcessRecord& parent,
                             const nolt_schema::host::ProcessRecord& child);

// Returns the candidates for the changes from `previous` to `current` (both
// complete inventories of the same kind), observed at `now`. Never fails:
// what does not fit is dropped.
std::vector<HostCandidate> host_changes(const nolt_schema::host::HostInventory* previous,
                                        const nolt_schema::host::HostInventory& current, std::int64_t now);

}  // namespace nolt_ai::host_candidates
