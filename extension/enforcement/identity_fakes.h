#pragma once

// Test helper: code identities handed out by token from a table the test fills.

#include <map>
#include <string>

#include "extension/enforcement/source_process_resolver.h"

namespace nolt_extension {

class MapSource final : public ProcessIdentitySource {
 public:
  ResolvedProcess readCodeSignature(const std::string& token) override {
    auto it = byToken.find(token);
    return it == byToken.end() ? ResolvedProcess{} : it->second;
  }
  std::map<std::string, ResolvedProcess> byToken;
};

}  // namespace nolt_extension
