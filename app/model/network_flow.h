#pragma once

// One connection of one program, its remote end, the offline location of the
// remote address and the core's explanation of the address and port.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/model/application_identity.h"
#include "app/model/shared_identity.h"
#include "app/model/shared_value.h"
#include "app/model/value_hash.h"
#include "shared/base/result.h"
#include "shared/base/uuid.h"

namespace nolt_app {

enum class NetworkTransportProtocol { tcp, udp };
enum class FlowDirection { outbound, inbound };
enum class ConnectionState { connecting, established, closed, failed };

// The wire's flow event kind; unknown numbers stay that number.
enum class FlowEventKind : std::int32_t {
  unspecified = 0,
  opened = 1,
  statistics = 2,
  closed = 3,
  failed = 4,
  attempted = 5,
};

std::string_view toText(NetworkTransportProtocol value);
std::string_view toText(FlowDirection value);
std::string_view toText(ConnectionState value);
std::optional<NetworkTransportProtocol> transportProtocolFromText(std::string_view text);
std::optional<FlowDirection> flowDirectionFromText(std::string_view text);
std::optional<ConnectionState> connectionStateFromText(std::string_view text);
const std::vector<NetworkTransportProtocol>& allTransportProtocols();
const std::vector<FlowDirection>& allFlowDirections();
const std::vector<ConnectionState>& allConnectionStates();

inline std::size_t hashValue(NetworkTransportProtocol v) { return hashValue(toText(v)); }
inline std::size_t hashValue(FlowDirection v) { return hashValue(toText(v)); }
inline std::size_t hashValue(ConnectionState v) { return hashValue(toText(v)); }
inline std::size_t hashValue(FlowEventKind v) { return hashValue(static_cast<std::int32_t>(v)); }

// Offline location of one address.
struct IPGeolocation {
  std::string ipAddress;
  std::optional<std::string> city;
  std::optional<std::string> region;
  std::optional<std::string> countryCode;
  std::optional<std::string> countryName;
  std::optional<std::string> autonomousSystemNumber;
  std::optional<std::string> organization;
  std::optional<double> latitude;
  std::optional<double> longitude;
  std::string source;

  // Largest place first, empty and repeated texts dropped, joined by " · ".
  std::optional<std::string> placeSummary() const;
  // Autonomous system and organization, empty texts dropped.
  std::optional<std::string> networkSummary() const;

  // Returns the keyed JSON record: "ipAddress" and "source" always, absent
  // optionals left out.
  std::string toJson() const;
  // Reads a keyed JSON record. Fails as a whole, with a reason, when the text
  // is no JSON object, lacks "ipAddress" or "source", or holds a value of the
  // wrong kind under a known key; unknown keys are ignored.
  static nolt_shared::Result<IPGeolocation, std::string> fromJson(std::string_view json);

  friend bool operator==(const IPGeolocation&, const IPGeolocation&) = default;
};

struct Destination {
  std::optional<std::string> domain;
  std::string ipAddress;
  std::int64_t port = 0;
  std::optional<std::string> countryCode;
  std::optional<std::string> autonomousSystemNumber;  // "AS64500"
  std::optional<IPGeolocation> geolocation;

  // Host name (else address), ":" and the port.
  std::string id() const;
  // The one-line location beside a destination, or nothing.
  std::optional<std::string> locationSummary() const;

  friend bool operator==(const Destination&, const Destination&) = default;
};

struct DestinationContext {
  enum class AddressScope {
    publicAddress,
    privateNetwork,
    shared,
    loopback,
    linkLocal,
    multicast,
    specialPurpose,
    unspecified
  };
  enum class PortRole { remoteService, remoteClient, unspecified };
  enum class Confidence { low, medium, high, unspecified };

  AddressScope addressScope = AddressScope::unspecified;
  std::string addressBlockKey;
  std::optional<std::string> addressBlock;
  std::string addressSource;
  PortRole portRole = PortRole::unspecified;
  std::optional<std::string> serviceKey;
  Confidence serviceConfidence = Confidence::unspecified;
  std::string serviceSource;
  std::vector<std::string> caveatKeys;

  friend bool operator==(const DestinationContext&, const DestinationContext&) = default;
};

inline std::size_t hashValue(DestinationContext::AddressScope v) { return hashValue(static_cast<int>(v)); }
inline std::size_t hashValue(DestinationContext::PortRole v) { return hashValue(static_cast<int>(v)); }
inline std::size_t hashValue(DestinationContext::Confidence v) { return hashValue(static_cast<int>(v)); }

struct NetworkFlow {
  nolt_shared::Uuid id;
  Timestamp timestamp;
  Timestamp firstSeen;
  SharedIdentity application;
  Destination destination;
  NetworkTransportProtocol transportProtocol = NetworkTransportProtocol::tcp;
  FlowDirection direction = FlowDirection::outbound;
  std::int64_t bytesSent = 0;
  std::int64_t bytesReceived = 0;
  ConnectionState state = ConnectionState::connecting;
  std::optional<FlowEventKind> observationEventKind;
  std::optional<DestinationContext> destinationContext;

  friend bool operator==(const NetworkFlow&, const NetworkFlow&) = default;
};

// Flows as the snapshots hand them on: a flow that comes again shares the
// body it had.
using SharedFlow = Shared<NetworkFlow>;
using FlowList = SharedList<NetworkFlow>;

std::size_t hashValue(const IPGeolocation& g);
std::size_t hashValue(const Destination& d);
std::size_t hashValue(const DestinationContext& c);
std::size_t hashValue(const NetworkFlow& f);

// The separator of one-line summaries: blank, U+00B7 middle dot, blank.
inline constexpr std::string_view kSummarySeparator = " \xC2\xB7 ";

// Joins the present, non-empty texts with the summary separator; nothing when
// none is left.
std::optional<std::string> joinSummary(const std::vector<std::optional<std::string>>& parts);

}  // namespace nolt_app
