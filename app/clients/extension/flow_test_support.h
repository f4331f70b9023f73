#pragma once

// Stand-ins the flow tests and the intake benchmark share: a conversion that
// keeps the identifier and the program, and identity sources that know nothing.

#include <optional>

#include "app/clients/extension/application_identity_resolver.h"
#include "app/model/network_flow.h"
#include "nolt/macos/v1/macos.pb.h"

namespace nolt_app::testing_support {

inline std::optional<NetworkFlow> convertKeepingId(const nolt::macos::v1::CapturedFlowEvent& e,
                                                   const SharedIdentity& app) {
  auto id = nolt_shared::Uuid::parse(e.id());
  if (!id) return std::nullopt;
  NetworkFlow f;
  f.id = *id;
  f.application = app;
  return f;
}

class SilentIdentitySources : public IdentitySources {
 public:
  std::optional<RunningApplication> runningApplication(std::int64_t) override { return std::nullopt; }
  LiveCodeIdentity liveCode(std::string_view) override { return {}; }
  std::optional<std::string> processPath(std::int64_t) override { return std::nullopt; }
  std::optional<std::string> processName(std::int64_t) override { return std::nullopt; }
  std::optional<ApplicationBundle> openBundle(const std::string&) override { return std::nullopt; }
};

}  // namespace nolt_app::testing_support
