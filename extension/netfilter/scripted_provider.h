#pragma once

// Test support: a filter provider whose verdicts a test or benchmark chooses;
// it records the flows and reports it receives. Thread-safe.

#include <functional>
#include <memory>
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
  using Verdicts = std::function<nolt_platform::FlowVerdict(const nolt_platform::SocketFlowRef&)>;

  // Chooses the verdicts of flows from now on; the driver's threads may be asking meanwhile.
  void setVerdicts(Verdicts verdicts) {
    std::lock_guard lock(mutex);
    verdictFor_ = std::make_shared<const Verdicts>(std::move(verdicts));
  }

  // Runs on the driver's thread at each verdictApplied() from now on.
  void setOnApplied(std::function<void(const nolt_platform::SocketFlowRef&)> hook) {
    std::lock_guard lock(mutex);
    onApplied_ = std::move(hook);
  }

  void startFilter(nolt_platform::FilterHost& host,
                   std::function<void(std::optional<nolt_platform::FilterError>)> completion) override {
    auto r = host.applySettings({});
    completion(r ? std::nullopt : std::optional(r.error()));
  }
  void stopFilter(std::int64_t, std::function<void()> completion) override { completion(); }
  nolt_platform::FlowVerdict handleNewFlow(const nolt_platform::SocketFlowRef& flow) override {
    std::shared_ptr<const Verdicts> verdicts;
    {
      std::lock_guard lock(mutex);
      flows.push_back(flow);
      verdicts = verdictFor_;
    }
    return (*verdicts)(flow);
  }
  void verdictApplied(const nolt_platform::SocketFlowRef& flow) override {
    std::function<void(const nolt_platform::SocketFlowRef&)> hook;
    {
      std::lock_guard lock(mutex);
      applied.push_back(flow);
      hook = onApplied_;
    }
    if (hook) hook(flow);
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
  std::vector<nolt_platform::SocketFlowRef> applied;  // told their verdict is out
  std::vector<nolt_platform::FilterReport> reports;

 private:
  std::function<void(const nolt_platform::SocketFlowRef&)> onApplied_;
  std::shared_ptr<const Verdicts> verdictFor_ = std::make_shared<const Verdicts>(
      [](const nolt_platform::SocketFlowRef&) { return nolt_platform::FlowVerdict::allowWithReports(); });
};

}  // namespace nolt_extension::testing
