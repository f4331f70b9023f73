#pragma once

// Test support: a filter provider whose verdicts a test or benchmark chooses;
// it records the flows and reports it receives. Thread-safe.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/content_filter/filter_host.h"

namespace nolt_extension::testing {

// A provider whose verdicts the test chooses per remote port; it records the
// flows and reports it receives.
class ScriptedProvider final : public nolt_platform::FilterProvider {
 public:
  std::function<nolt_platform::FlowVerdict(const nolt_platform::SocketFlowRef&)> verdictFor = [](const nolt_platform::SocketFlowRef&) {
    return nolt_platform::FlowVerdict::allowWithReports();
  };

  void startFilter(nolt_platform::FilterHost& host,
                   std::function<void(std::optional<nolt_platform::FilterError>)> completion) override {
    auto r = host.applySettings({});
    completion(r ? std::nullopt : std::optional(r.error()));
  }
  void stopFilter(std::int64_t, std::function<void()> completion) override { completion(); }
  nolt_platform::FlowVerdict handleNewFlow(const nolt_platform::SocketFlowRef& flow) override {
    {
      std::lock_guard lock(mutex);
      flows.push_back(flow);
    }
    return verdictFor(flow);
  }
  void handleReport(const nolt_platform::FilterReport& report) override {
    std::lock_guard lock(mutex);
    reports.push_back(report);
  }

  std::vector<nolt_platform::SocketFlowRef> flowsTo(std::uint16_t port) {
    std::lock_guard lock(mutex);
    std::vector<nolt_platform::SocketFlowRef> out;
    for (const auto& f : flows)
      if (f->remoteEndpoint && f->remoteEndpoint->port == std::to_string(port)) out.push_back(f);
    return out;
  }
  std::optional<nolt_platform::FilterReport> closedReportOf(const nolt_platform::SocketFlowRef& flow) {
    std::lock_guard lock(mutex);
    for (const auto& r : reports)
      if (r.flow == flow && r.event == nolt_platform::ReportEvent::flowClosed) return r;
    return std::nullopt;
  }

  std::mutex mutex;
  std::vector<nolt_platform::SocketFlowRef> flows;
  std::vector<nolt_platform::FilterReport> reports;
};

}  // namespace nolt_extension::testing
