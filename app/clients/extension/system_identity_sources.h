#pragma once

// The identity sources of this platform: the process table and the package
// database standing in for code signatures. The desktop keeps no registry of
// running applications by pid and programs come in no application bundles,
// so those two sources never answer.

#include "app/clients/extension/application_identity_resolver.h"
#include "platform/code_signing/code_signing.h"
#include "platform/process/process_table.h"

namespace nolt_app {

class SystemIdentitySources final : public IdentitySources {
 public:
  SystemIdentitySources(nolt_platform::ProcessTable& processes, nolt_platform::CodeSigning& signing)
      : processes_(processes), signing_(signing) {}

  std::optional<RunningApplication> runningApplication(std::int64_t) override { return std::nullopt; }
  LiveCodeIdentity liveCode(std::string_view token) override;
  std::optional<std::string> processPath(std::int64_t pid) override;
  std::optional<std::string> processName(std::int64_t pid) override;
  std::optional<ApplicationBundle> openBundle(const std::string&) override { return std::nullopt; }

 private:
  nolt_platform::ProcessTable& processes_;
  nolt_platform::CodeSigning& signing_;
};

}  // namespace nolt_app
