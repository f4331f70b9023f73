#pragma once

// The operations of the link between the application and the network filter,
// numbered as they travel in a frame's method byte. Both ends compile this
// file, so a number never changes meaning.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nolt_shared {

// Served by the network filter (the application calls them).
enum class FlowProviderMethod : std::uint8_t {
  // No payload; reply: bool.
  registerClient = 1,
  // Payload: bool enabled, bool reset; reply: a serialized FileEventBatch or nothing.
  readFileEvents = 2,
  // Payload: a serialized EnforcementControl; reply: bool.
  controlEnforcement = 3,
  // Payload: a serialized EnforcementPolicy; reply: bool.
  applyEnforcementPolicy = 4,
};

// Served by the application on the same connection (one-way, no reply).
enum class FlowAppMethod : std::uint8_t {
  // Payload: a serialized CapturedFlowEvent.
  receiveFlowEvent = 16,
  // Payload: a serialized EnforcementReport.
  receiveEnforcementReport = 17,
};

// Served by the network filter for the application's extensions layer (the
// saved content-filter setting), apart from the extension's own numbers.
enum class FilterSettingMethod : std::uint8_t {
  // Payload: nothing (read) or a bool (save it); reply: bool done, then the
  // bool now saved.
  filterEnabled = 64,
};

// A bool travels as one byte, 0 or 1.
inline std::string encodeBool(bool value) { return std::string(1, value ? '\x01' : '\x00'); }

// Returns the bool at `bytes[offset]`, or nullopt when that byte is missing or
// is neither 0 nor 1.
inline std::optional<bool> decodeBool(std::string_view bytes, std::size_t offset = 0) {
  if (offset >= bytes.size()) return std::nullopt;
  const char c = bytes[offset];
  if (c != '\x00' && c != '\x01') return std::nullopt;
  return c == '\x01';
}

}  // namespace nolt_shared
