#pragma once

// Turns the core's explanation of a remote address and port into the texts
// the connection screens show. Pure functions over fixed tables; every text
// returned has passed through localizedText, except keys a table does not know.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/model/network_flow.h"

namespace nolt_app {

namespace DestinationContextPresentation {

struct Service {
  std::string name;
  std::string purpose;
  friend bool operator==(const Service&, const Service&) = default;
};

struct DetailLine {
  std::string title;
  std::string text;
  friend bool operator==(const DetailLine&, const DetailLine&) = default;
};

// The service of a key; an unknown key names itself, "unlisted service".
Service service(std::string_view key);
std::string scopeLabel(DestinationContext::AddressScope scope);
std::string confidenceLabel(DestinationContext::Confidence confidence);
// The port part of the summary.
std::string portText(const DestinationContext& context);
// "TCP 443", then with a context the port text and the scope label.
std::string summary(std::string_view transportLabel, std::int64_t port,
                    const std::optional<DestinationContext>& context);
std::string portSummary(std::string_view transportLabel, std::int64_t port,
                        const std::optional<DestinationContext>& context);
// The port line, the address line and, with caveats, the caveat line.
std::vector<DetailLine> detailLines(std::string_view transportLabel, std::int64_t port,
                                    const DestinationContext& context);

}  // namespace DestinationContextPresentation

}  // namespace nolt_app
