#pragma once

// What the policy store judges a new socket flow by: its remote end, the
// programs it is attributed to directly, the process token its ancestry
// starts from, whether it may wait for a first-contact prompt, and its user.
// A plain value made on the thread that delivers the flow.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "extension/enforcement/filter_rule.h"
#include "platform/content_filter/filter_host.h"

namespace nolt_extension {

class SourceProcessResolver;

struct SocketContext {
  FilterDestination destination;
  // The process first, then the application, then the socket's other
  // holders (so that a later policy cuts the flow for any of them); empty
  // only for an unknown program.
  std::vector<FilterSubject> direct;
  // Nobody could be named for the outgoing flow: every block whose other
  // terms cover it holds, since it may be any program's.
  bool unknownProgram = false;
  std::optional<std::string> processToken;
  bool eligible = false;
  std::optional<std::uint32_t> uid;

  // Returns the context of `flow`, or nothing when the flow is not to be
  // judged: one of its tokens is the product's own, or neither resolves to a
  // path from a signature. An outgoing flow whose owner the driver could not
  // find is an unknown program's.
  static std::optional<SocketContext> make(const nolt_platform::SocketFlow& flow, SourceProcessResolver& resolver);
};

// `flow` as if `holder`, another process holding its socket, were its own
// process: how such a holder is judged.
nolt_platform::SocketFlow heldAs(const nolt_platform::SocketFlow& flow, const std::string& holder);

// Returns `text` read as an unsigned 32-bit decimal ("+" allowed first), or 0.
std::uint32_t parseContextPort(std::string_view text);

}  // namespace nolt_extension
