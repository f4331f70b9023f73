#pragma once

// The one protocol between the application and the inventory helper, over a
// local IPC connection: a call per operation, the payload the serialized
// request, the reply the serialized answer or empty bytes (the helper's only
// refusal, which carries no reason).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "nolt/macos/v1/macos.pb.h"
#include "nolt/v1/observation.pb.h"
#include "schema/wire_limits.h"

namespace nolt_inspector {

// Call methods. collectInventory's payload is the kind as a signed 64-bit
// big-endian number.
inline constexpr std::uint8_t kCollectInventoryMethod = 1;
inline constexpr std::uint8_t kFingerprintExecutablesMethod = 2;

enum class InventoryKind : std::int64_t { launchItems = 1, listeningSockets = 2, systemExtensions = 3 };

// Frame limits of the helper connection, checked before anything is allocated.
inline constexpr std::size_t kMaxHelperRequestBytes = nolt_wire::kMaxFingerprintRequestBytes;
inline constexpr std::size_t kMaxHelperReplyBytes = 8 * 1024 * 1024;
inline constexpr std::size_t kMaxFingerprintPaths = 1024;

std::string encodeInventoryKind(std::int64_t kind);
// The kind of a collect payload, or nothing for a payload that is not one of
// the three kinds.
std::optional<InventoryKind> decodeInventoryKind(std::string_view payload);

// The section an answer of `kind` must carry.
nolt::v1::HostInventory::InventoryCase sectionOf(InventoryKind kind);

// The fingerprint request in `payload`, or nothing when the helper refuses it:
// over 2 MiB, undecodable, no path or more than 1,024 paths.
std::optional<nolt::macos::v1::BinaryFingerprintRequest> decodeFingerprintRequest(std::string_view payload);

}  // namespace nolt_inspector
