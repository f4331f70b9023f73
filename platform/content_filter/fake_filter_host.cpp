/*
 * Plays the driver's side of the filter interface in memory. A test starts a provider and delivers
 * flows; the provider calls back into the same object to apply settings, resume or drop, and those
 * calls are recorded for the test to read. One mutex guards the records and is never held while a
 * provider method runs, because such a callback would lock it again and deadlock.
 */
#include "platform/content_filter/fake_filter_host.h"

#include <algorithm>

namespace nolt_platform {

void FakeFilterHost::failApplyWith(std::optional<FilterError> error) {
  std::lock_guard lock(mu_);
  applyError_ = std::move(error);
}

nolt_shared::Result<void, FilterError> FakeFilterHost::applySettings(const FilterSettings& settings) {
  std::lock_guard lock(mu_);
  // A refused call leaves no trace in `applied_`, so appliedSettings() lists successes alone.
  if (applyError_) return nolt_shared::err(*applyError_);
  applied_.push_back(settings);
  return {};
}

void FakeFilterHost::resumeFlow(const SocketFlowRef& flow, const FlowVerdict& verdict) {
  std::lock_guard lock(mu_);
  // Compares the flow references, not the fields behind them, so a copy with equal fields doesn't
  // match.
  auto it = std::find(paused_.begin(), paused_.end(), flow);
  const bool wasPaused = it != paused_.end();
  if (wasPaused) paused_.erase(it);
  // Recorded even when the flow wasn't held, so tests can see a second or premature resume.
  resumes_.push_back(Resume{flow, verdict, wasPaused});
}

void FakeFilterHost::dropFlow(const SocketFlowRef& flow) {
  std::lock_guard lock(mu_);
  dropped_.push_back(flow);
}

std::optional<FilterError> FakeFilterHost::start(FilterProvider& provider) {
  std::optional<FilterError> result;
  // The callback writes to a local by reference, so the provider must call it before startFilter
  // returns. If it isn't called by then, the result looks like success.
  provider.startFilter(*this, [&](std::optional<FilterError> error) { result = std::move(error); });
  return result;
}

void FakeFilterHost::stop(FilterProvider& provider, std::int64_t reason) {
  // The provider stops first, so flows it resumes while stopping still count as paused; whatever
  // is left is then forgotten.
  provider.stopFilter(reason, [] {});
  std::lock_guard lock(mu_);
  paused_.clear();
}

FlowVerdict FakeFilterHost::deliver(FilterProvider& provider, const SocketFlowRef& flow) {
  const FlowVerdict verdict = provider.handleNewFlow(flow);
  if (verdict.kind == FlowVerdict::Kind::allow && verdict.shouldReport) provider.verdictApplied(flow);
  if (verdict.kind == FlowVerdict::Kind::pause) {
    // Locked only after handleNewFlow has returned, since the provider may call resumeFlow from
    // inside it or from another thread.
    std::lock_guard lock(mu_);
    // A resume may already have come while the verdict was on its way.
    const bool resumed = std::any_of(resumes_.begin(), resumes_.end(), [&](const Resume& r) { return r.flow == flow; });
    if (!resumed) paused_.push_back(flow);
  }
  return verdict;
}

void FakeFilterHost::report(FilterProvider& provider, const FilterReport& report) { provider.handleReport(report); }

std::vector<FilterSettings> FakeFilterHost::appliedSettings() const {
  // The getters copy under the lock, so a test can walk the result while other threads go on
  // recording.
  std::lock_guard lock(mu_);
  return applied_;
}

std::vector<FakeFilterHost::Resume> FakeFilterHost::resumes() const {
  std::lock_guard lock(mu_);
  return resumes_;
}

std::vector<SocketFlowRef> FakeFilterHost::droppedFlows() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

std::size_t FakeFilterHost::pausedCount() const {
  std::lock_guard lock(mu_);
  return paused_.size();
}

bool FakeFilterHost::isPaused(const SocketFlowRef& flow) const {
  std::lock_guard lock(mu_);
  return std::find(paused_.begin(), paused_.end(), flow) != paused_.end();
}

}  // namespace nolt_platform
