#pragma once

// What the core client needs of the inventory helper: measuring executables on
// disk. Calls block the calling queue for at most the helper's time-out.

#include <optional>
#include <string>
#include <vector>

#include "nolt/macos/v1/macos.pb.h"
#include "nolt/v1/local_api.pb.h"

namespace nolt_app {

class BinaryFingerprinter {
 public:
  virtual ~BinaryFingerprinter() = default;

  // Returns one digest per path, in order (32 bytes, or empty for a file that
  // could not be measured), with the identity of the first path when asked;
  // nothing when the helper cannot be reached or the request or reply is
  // refused.
  virtual std::optional<nolt::macos::v1::BinaryFingerprintReply> fingerprintExecutables(
      const std::vector<std::string>& paths, bool forceRead, bool includeIdentity) = 0;

  // Pins the executable's current signing identity and digest into `scope`;
  // false, with `scope` untouched, when it cannot.
  virtual bool fingerprint(const std::string& executablePath, nolt::v1::BlockScope& scope) = 0;
};

}  // namespace nolt_app
