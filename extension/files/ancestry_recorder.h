#pragma once

// What the file monitor tells flow ancestry: when a file session's recording
// begins and ends, which process started which program, and which process
// ended. The enforcement side implements it; the monitor only reports.
// Implementations are thread-safe.

#include <string>

#include "shared/base/uuid.h"

namespace nolt_extension {

class AncestryRecorder {
 public:
  virtual ~AncestryRecorder() = default;
  virtual void beginSession(const nolt_shared::Uuid& session) = 0;
  virtual void endSession(const nolt_shared::Uuid& session) = 0;
  // True while recording is wanted.
  virtual bool isActive() const = 0;
  // `child` and `parent` are 32-byte audit tokens.
  virtual void record(const std::string& child, const std::string& parent, const nolt_shared::Uuid& session) = 0;
  // The process with audit token `token` exited.
  virtual void forget(const std::string& token) = 0;
};

}  // namespace nolt_extension
