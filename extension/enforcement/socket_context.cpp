/*
 * Turns one socket flow into the context that filter rules are matched against: the programs
 * behind it, the user and the remote end. SocketContext::make() resolves the source process, the
 * source app and then the other holders, and gives nothing for the product's own flows or when
 * there is nobody to judge. An outbound flow whose programs cannot be known is kept and marked
 * unknown. heldAs() prepares a copy of a flow that make() would judge for one holder alone.
 */
#include "extension/enforcement/socket_context.h"

#include <algorithm>

#include "extension/enforcement/source_process_resolver.h"
#include "shared/identity/audit_token.h"

namespace nolt_extension {
namespace {

constexpr int kProtocolTcp = 6;
constexpr int kProtocolUdp = 17;

}  // namespace

// Returns 0 for text that is empty, not all digits or above 32 bits, the same as for a real zero:
// "+443" gives 443 and "44a" gives 0. Checking after every digit keeps the 64-bit value from
// overflowing.
std::uint32_t parseContextPort(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > UINT32_MAX) return 0;
  }
  return static_cast<std::uint32_t>(value);
}

nolt_platform::SocketFlow heldAs(const nolt_platform::SocketFlow& flow, const std::string& holder) {
  nolt_platform::SocketFlow standIn = flow;
  standIn.sourceProcessAuditToken = holder;
  standIn.sourceAppAuditToken.reset();
  standIn.otherHolderAuditTokens.clear();
  return standIn;
}

std::optional<SocketContext> SocketContext::make(const nolt_platform::SocketFlow& flow,
                                                 SourceProcessResolver& resolver) {
  std::shared_ptr<const ResolvedProcess> process, app;
  // Whether any named process could be read at all: one that exited between
  // the look at its socket and now leaves nothing, not even a path.
  bool anyRead = false;
  const auto read = [&anyRead](const ResolvedProcess& r) {
    anyRead = anyRead || r.path.signedPath || r.path.byProcessID;
  };
  if (flow.sourceProcessAuditToken)
    process = flow.sourceExecutablePath ? resolver.resolve(*flow.sourceProcessAuditToken, *flow.sourceExecutablePath)
                                        : resolver.resolve(*flow.sourceProcessAuditToken);
  if (flow.sourceAppAuditToken) app = resolver.resolve(*flow.sourceAppAuditToken);
  if (process) read(*process);
  if (app) read(*app);
  // Tested before any subject is gathered, so one own process is enough to leave the whole flow
  // without a context.
  if ((process && process->isNolt) || (app && app->isNolt)) return std::nullopt;

  SocketContext context;
  auto processSubject = process ? process->filterSubject() : std::nullopt;
  const bool ofProcess = processSubject.has_value();
  if (processSubject) context.direct.push_back(std::move(*processSubject));
  if (app) {
    if (auto appSubject = app->filterSubject()) context.direct.push_back(std::move(*appSubject));
  }
  for (const auto& token : flow.otherHolderAuditTokens) {
    const auto resolved = resolver.resolve(token);
    read(*resolved);
    auto holder = resolved->filterSubject();
    if (!holder) continue;
    // A holder whose path is already listed adds nothing.
    const bool listed = std::any_of(context.direct.begin(), context.direct.end(),
                                    [&](const FilterSubject& s) { return s.path == holder->path; });
    if (!listed) context.direct.push_back(std::move(*holder));
  }
  const bool outbound = flow.direction == nolt_platform::TrafficDirection::outbound;
  // Every named process gone is as unknown as no name: else a program that
  // exits right after its send would pass every block.
  const bool named = flow.sourceProcessAuditToken || flow.sourceAppAuditToken || !flow.otherHolderAuditTokens.empty();
  // A named process that exited leaves no path, so an outbound flow counts as unknown. If a path
  // was read but gave no subject, it does not, and the next line returns nothing.
  context.unknownProgram = context.direct.empty() && outbound && (named ? !anyRead : flow.ownerUnknown);
  if (context.direct.empty() && !context.unknownProgram) return std::nullopt;

  context.processToken = flow.sourceProcessAuditToken;
  // The app's token serves only when there is no process token, not when that token fails to
  // parse.
  const auto& userToken = flow.sourceProcessAuditToken ? flow.sourceProcessAuditToken : flow.sourceAppAuditToken;
  if (userToken) {
    if (auto token = nolt_shared::AuditToken::fromBytes(*userToken)) context.uid = token->euid;
  }
  // A subject from the app or another holder is not enough here.
  context.eligible = outbound && ofProcess;
  if (const auto& remote = flow.remoteEndpoint) {
    context.destination.address = remote->address;
    context.destination.port = remote->parsedPort ? *remote->parsedPort : parseContextPort(remote->port);
    context.destination.parsedAddress = remote->parsedAddress;
  }
  // An echo flow has no transport a rule can name: only a rule for all traffic matches it.
  context.destination.transport =
      flow.socketProtocol == kProtocolTcp ? "tcp" : (flow.socketProtocol == kProtocolUdp ? "udp" : "");
  context.destination.hostname = flow.remoteHostname;
  return context;
}

}  // namespace nolt_extension
