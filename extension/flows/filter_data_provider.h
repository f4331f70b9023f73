#pragma once

// The content filter's data provider: the driver hands it every new socket
// flow and every report on an allowed flow. It builds each flow's socket
// context, asks the policy store for a verdict (for each process holding
// the socket: a drop for any one holds), and tells the registered
// application about allowed flows (opened, statistics, closed). It keeps no
// verdict state of its own. Owned by a shared_ptr (the store holds it weakly).
//
// Threads: the driver calls it from its own threads; every use of the store
// is a synchronous entry onto the store's queue. makeFlowEvent() runs on the
// caller's thread and never enters the store's queue, since the store calls
// it from there.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "extension/enforcement/enforcement_policy_store.h"
#include "nolt/macos/v1/macos.pb.h"
#include "platform/content_filter/filter_host.h"
#include "shared/queue/clock.h"

namespace nolt_extension {

class SourceProcessResolver;

// Where captured flow events go: the IPC server, which serialises them,
// drops any above 1 MiB and sends them to the registered application.
// Called from any thread; must return at once. The event is the calling
// thread's, filled anew for its next flow: it lives for the call alone.
class FlowEventSink {
 public:
  virtual ~FlowEventSink() = default;
  virtual void publishFlowEvent(const nolt::macos::v1::CapturedFlowEvent& event) = 0;
};

class FilterDataProvider final : public nolt_platform::FilterProvider,
                                 public FilterAttachment,
                                 public std::enable_shared_from_this<FilterDataProvider> {
 public:
  FilterDataProvider(EnforcementPolicyStore& store, SourceProcessResolver& resolver, nolt_shared::Clock& clock,
                     FlowEventSink& events);

  void startFilter(nolt_platform::FilterHost& host,
                   std::function<void(std::optional<nolt_platform::FilterError>)> completion) override;
  void stopFilter(std::int64_t reason, std::function<void()> completion) override;
  // An allowed flow's opening waits for verdictApplied(), or for the flow's
  // first report when that comes first: it always goes before the report.
  nolt_platform::FlowVerdict handleNewFlow(const nolt_platform::SocketFlowRef& flow) override;
  void verdictApplied(const nolt_platform::SocketFlowRef& flow) override;
  void handleReport(const nolt_platform::FilterReport& report) override;

  void resumeFlow(const nolt_platform::SocketFlowRef& flow, const nolt_platform::FlowVerdict& verdict) override;
  void dropLiveFlow(const nolt_platform::SocketFlowRef& flow) override;
  // Publishes the flow's event, or nothing when its remote end is not a host
  // and port, its port text does not read as a number, or it is neither TCP
  // nor UDP (the application's events name no other transport).
  void makeFlowEvent(const nolt_platform::SocketFlowRef& flow, std::int64_t bytesSent, std::int64_t bytesReceived,
                     nolt::v1::FlowEventKind kind) override;
  // Hands the set to the driver, which may answer those flows itself.
  void setOutrightVerdicts(std::vector<nolt_platform::OutrightVerdict> verdicts) override;
  // While no application is registered for flow events none is built: it
  // would go nowhere. Flows still open when one registers are reported to it
  // by the driver's next round (NetfilterFilterHost::setReporting()).
  void setReporting(bool reporting) { reporting_.store(reporting, std::memory_order_relaxed); }

 private:
  // Returns a drop when a holder of the socket other than the flow's own
  // process is blocked, else nothing.
  std::optional<nolt_platform::FlowVerdict> judgeOtherHolders(const nolt_platform::SocketFlow& flow);
  // Publishes the flow's opening unless it is published already or was never due.
  void publishOpening(const nolt_platform::SocketFlowRef& flow);

  // Allowed flows whose opening is still due or being published, striped by
  // flow so that the driver's threads rarely meet. An entry goes once its
  // opening is out: a report that finds none may follow at once, one that
  // finds it being published waits for `published`. A stripe holds the few
  // flows between their verdict and its application: a short list that keeps
  // its room allocates nothing per flow.
  struct DueOpening {
    nolt_platform::SocketFlowRef flow;
    bool publishing = false;
  };
  struct DueOpenings {
    std::mutex mutex;
    std::condition_variable published;
    std::vector<DueOpening> flows;
    std::vector<DueOpening>::iterator find(const nolt_platform::SocketFlow* flow);
    void erase(const nolt_platform::SocketFlow* flow);
  };
  static constexpr std::size_t kOpeningStripes = 16;
  DueOpenings& openingsOf(const nolt_platform::SocketFlow* flow);

  EnforcementPolicyStore& store_;
  SourceProcessResolver& resolver_;
  nolt_shared::Clock& clock_;
  FlowEventSink& events_;
  std::atomic<nolt_platform::FilterHost*> host_{nullptr};
  std::atomic<bool> reporting_{true};
  std::array<DueOpenings, kOpeningStripes> openings_;
  // Entries in all stripes: while none is due (no one wants reports), a
  // verdict or a report takes no stripe's lock to find that out.
  std::atomic<std::size_t> due_{0};
};

// Returns the remote port of a flow event: the text read as a signed 64-bit
// decimal ("+" or "-" allowed first) clamped to 0 … 4294967295, or nothing
// when it does not read as one.
std::optional<std::uint32_t> parseEventPort(std::string_view text);

}  // namespace nolt_extension
