#pragma once

// What the view model needs of the host inventory scheduler: its timers.

#include <functional>
#include <string>

namespace nolt_app {

class HostInventoryScheduling {
 public:
  // Receives one serialized observation envelope, on the scheduler's queue.
  using Sink = std::function<void(std::string envelope)>;

  virtual ~HostInventoryScheduling() = default;
  // Starts the timers unless they run.
  virtual void start(Sink sink) = 0;
  // Cancels the timers and drops the sink.
  virtual void stop() = 0;
};

}  // namespace nolt_app
