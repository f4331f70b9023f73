// Feeds arbitrary bytes to the policy decoder: it must refuse or accept
// without crashing, and every rule it accepts must be valid and blockable.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "extension/enforcement/enforcement_policy.h"
#include "shared/policy/blockable_path.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto decoded = nolt_extension::decodeEnforcementPolicy(bytes);
  if (!decoded) return 0;
  for (const auto& [path, rule] : decoded->rules) {
    if (path != rule.path || !rule.isValid() || !nolt_shared::isBlockableExecutablePath(path)) __builtin_trap();
  }
  return 0;
}
