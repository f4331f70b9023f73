// Feeds any bytes to the block sheet's validators and the draft-to-scope step.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/ui/risk/risk_derivations.h"

using namespace nolt_app::risk;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  // Text before the first newline is the host, the rest the port; without a newline all of it is
  // the host.
  const auto split = input.find('\n');
  BlockScopeDraft draft;
  draft.host = input.substr(0, split);
  draft.port = split == std::string::npos ? std::string() : input.substr(split + 1);
  // Parity varies the transport: "a.com\n80" has 8 bytes and gives tcp, "a.com\n443" has 9 and
  // gives none.
  draft.transport = size % 2 == 0 ? "tcp" : "";
  (void)isValidBlockDestination(input);
  (void)isValidBlockPort(input);
  (void)draft.summary();
  if (draft.isValid()) {
    // A valid draft may still yield no scope. One that exists must hold the normalized host, and
    // that must pass the validator again.
    if (const auto scope = draft.scope(1'700'000'000'000)) {
      if (scope->host != normalizedBlockDestination(draft.host)) std::abort();
      if (!isValidBlockDestination(scope->host)) std::abort();
      if (scope->port > kMaxBlockPort) std::abort();
      for (const char c : scope->host) {
        if (c >= 'A' && c <= 'Z') std::abort();
      }
    }
  }
  return 0;
}
