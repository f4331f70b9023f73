#pragma once

// Executable files as the network filter's flow identities read them: the
// code identity through the package database, the product's own application
// through its peer requirement. Thread-safe as CodeSigning is.

#include <optional>

#include "extension/enforcement/outright_verdicts.h"
#include "extension/enforcement/source_process_resolver.h"
#include "shared/identity/peer_requirement.h"

namespace nolt_platform {
class CodeSigning;
}  // namespace nolt_platform

namespace nolt_extension {

class SystemExecutableFiles final : public ExecutableFiles {
 public:
  // `signing` must outlive this; `ownRequirement` as the flow identities get it.
  SystemExecutableFiles(nolt_platform::CodeSigning& signing,
                        std::optional<nolt_shared::PeerRequirement> ownRequirement);

  std::optional<Identity> identify(const std::string& path) override;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> ownProgram() override;
  std::uint64_t identityGeneration() override;

 private:
  nolt_platform::CodeSigning& signing_;
  // Without the requirement: the product's own program is known by its file.
  const ExecutableIdentityReader reader_;
  const std::optional<nolt_shared::PeerRequirement> own_;
};

}  // namespace nolt_extension
