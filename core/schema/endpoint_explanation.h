#pragma once

// Offline explanation of the remote end of one flow: the registered address
// block the remote address falls into, the service its port conventionally
// names and the cautions that apply to reading either. Constant tables only:
// no state, no locks, callable from any thread. The snapshot encoder calls it
// once per flow and never stores the result.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/schema/enums.h"
#include "shared/base/ip_address.h"

namespace nolt_intelligence::endpoint {

// Kind of address. The wire value (nolt.v1.AddressScope) is the position plus one.
enum class AddressScope : std::uint8_t {
  kPublic,
  kPrivate,
  kShared,
  kLoopback,
  kLinkLocal,
  kMulticast,
  kSpecialPurpose,
};

// Remote service for an outbound flow, remote client for an inbound one. The
// wire value (nolt.v1.PortRole) is the position plus one.
enum class PortRole : std::uint8_t { kRemoteService, kRemoteClient };

// How far the port alone suggests the service. The wire value
// (nolt.v1.ExplanationConfidence) is the position plus one; no service sends 0.
enum class ExplanationConfidence : std::uint8_t { kLow, kMedium };

// Every key, tag and caveat views a constant text with static storage; only
// `address_block` is built per call.
struct EndpointExplanation {
  std::vector<std::string_view> caveat_keys;  // 1 to 4, in the order added
  std::optional<std::string> address_block;   // "10.0.0.0/8", "fe80::/10"
  std::string_view address_block_key;         // "private", "global_unicast", …
  std::string_view address_source;            // "iana.ipv4_special_registry" / "iana.ipv6_special_registry"
  AddressScope address_scope = AddressScope::kPublic;
  PortRole port_role = PortRole::kRemoteService;
  std::optional<std::string_view> service_key;              // absent: port not listed, or inbound
  std::string_view service_source;                          // empty when there is no service
  std::optional<ExplanationConfidence> service_confidence;  // absent when there is no service

  friend bool operator==(const EndpointExplanation&, const EndpointExplanation&) = default;
};

// Returns the explanation of `address` and remote `port` for a flow of the
// given transport and direction. Pure and total: the same input always gives
// the same output, and nothing fails.
EndpointExplanation explain_endpoint(const nolt_shared::IpAddress& address, std::uint16_t port,
                                     nolt_schema::domain::TransportProtocol transport,
                                     nolt_schema::domain::FlowDirection direction);

}  // namespace nolt_intelligence::endpoint
