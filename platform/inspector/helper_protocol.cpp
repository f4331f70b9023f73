/*
 * Packs and unpacks the helper's request payloads and pairs each inventory kind with its answer
 * section, so that a decoded value has already passed the checks on size, kind range and path
 * count.
 */
#include "platform/inspector/helper_protocol.h"

#include "schema/wire_codec.h"
#include "schema/wire_limits.h"

namespace nolt_inspector {

// Writes the top byte first: 2 becomes seven zero bytes and then 0x02. The range is checked in
// decodeInventoryKind, not here.
std::string encodeInventoryKind(std::int64_t kind) {
  std::string out(8, '\0');
  const auto value = static_cast<std::uint64_t>(kind);
  for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>(value >> (56 - 8 * i));
  return out;
}

std::optional<InventoryKind> decodeInventoryKind(std::string_view payload) {
  if (payload.size() != 8) return std::nullopt;
  std::uint64_t value = 0;
  // Without the cast, a byte such as 0xff could sign-extend and overwrite the bytes already
  // shifted in.
  for (const char c : payload) value = value << 8 | static_cast<unsigned char>(c);
  const auto kind = static_cast<std::int64_t>(value);
  if (kind < 1 || kind > 3) return std::nullopt;
  return static_cast<InventoryKind>(kind);
}

nolt::v1::HostInventory::InventoryCase sectionOf(InventoryKind kind) {
  switch (kind) {
    case InventoryKind::launchItems: return nolt::v1::HostInventory::kLaunchItems;
    case InventoryKind::listeningSockets: return nolt::v1::HostInventory::kListeningSockets;
    case InventoryKind::systemExtensions: return nolt::v1::HostInventory::kSystemExtensions;
  }
  // Reached only by a value outside the enum, which a cast can produce.
  return nolt::v1::HostInventory::INVENTORY_NOT_SET;
}

std::optional<nolt::macos::v1::BinaryFingerprintRequest> decodeFingerprintRequest(std::string_view payload) {
  // Empty bytes are a request without paths, which is refused like one.
  if (payload.empty() || payload.size() > kMaxHelperRequestBytes) return std::nullopt;
  auto request = nolt_wire::decode_bounded<nolt::macos::v1::BinaryFingerprintRequest>(payload, kMaxHelperRequestBytes);
  if (!request) return std::nullopt;
  const auto count = static_cast<std::size_t>(request->executable_paths_size());
  // The byte limit alone would let through far more short paths than this.
  if (count == 0 || count > kMaxFingerprintPaths) return std::nullopt;
  return std::move(*request);
}

}  // namespace nolt_inspector
