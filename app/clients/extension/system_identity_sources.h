#pragma once

// The identity sources of this platform: the process table and the package
// database standing in for code signatures. The desktop keeps no registry of
// running applications by pid and programs come in no application bundles.
// A packaged program's package stands in for its bundle: when the package
// and the team that vouches for it have a catalog row, the row's label is
// the bundle's name, as an application bundle's own would be.

#include "app/clients/extension/application_identity_resolver.h"
#include "core/catalog/public_catalog.h"
#include "platform/code_signing/code_signing.h"
#include "platform/process/process_table.h"

namespace nolt_app {

class SystemIdentitySources final : public IdentitySources {
 public:
  // `catalog` null: the bundled catalog, when it builds.
  SystemIdentitySources(nolt_platform::ProcessTable& processes, nolt_platform::CodeSigning& signing,
                        const nolt_catalog::PublicCatalog* catalog = nullptr);

  std::optional<RunningApplication> runningApplication(std::int64_t) override { return std::nullopt; }
  LiveCodeIdentity liveCode(std::string_view token) override;
  std::optional<std::string> processPath(std::int64_t pid) override;
  std::optional<std::string> processName(std::int64_t pid) override;
  std::optional<ApplicationBundle> openBundle(const std::string&) override { return std::nullopt; }
  std::optional<ApplicationBundle> bundleOf(const std::string& executablePath) override;

 private:
  nolt_platform::ProcessTable& processes_;
  nolt_platform::CodeSigning& signing_;
  const nolt_catalog::PublicCatalog* catalog_;
};

}  // namespace nolt_app
