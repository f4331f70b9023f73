#pragma once

// A FilterHost for tests: it delivers flows and reports to a provider the
// way a driver would, keeps the paused flows, and records every settings
// change and resume. Thread-safe.

#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/content_filter/filter_host.h"

namespace nolt_platform {

class FakeFilterHost final : public FilterHost {
 public:
  struct Resume {
    SocketFlowRef flow;
    FlowVerdict verdict;
    bool wasPaused = false;  // false: the call named a flow that was not held
  };

  // Makes applySettings() fail with `error` from now on (none: succeed).
  void failApplyWith(std::optional<FilterError> error);

  nolt_shared::Result<void, FilterError> applySettings(const FilterSettings& settings) override;
  void resumeFlow(const SocketFlowRef& flow, const FlowVerdict& verdict) override;
  void dropFlow(const SocketFlowRef& flow) override;

  // Driver side: start and stop the provider, deliver a flow or a report.
  // start() returns the provider's completion error, if any.
  std::optional<FilterError> start(FilterProvider& provider);
  void stop(FilterProvider& provider, std::int64_t reason);
  // Returns the provider's verdict; a pause keeps the flow held, and an
  // allow with reports is followed by verdictApplied().
  FlowVerdict deliver(FilterProvider& provider, const SocketFlowRef& flow);
  void report(FilterProvider& provider, const FilterReport& report);

  std::vector<FilterSettings> appliedSettings() const;
  std::vector<Resume> resumes() const;
  std::vector<SocketFlowRef> droppedFlows() const;
  std::size_t pausedCount() const;
  bool isPaused(const SocketFlowRef& flow) const;

 private:
  mutable std::mutex mu_;
  std::optional<FilterError> applyError_;
  std::vector<FilterSettings> applied_;
  std::vector<Resume> resumes_;
  std::vector<SocketFlowRef> dropped_;
  std::vector<SocketFlowRef> paused_;
};

}  // namespace nolt_platform
