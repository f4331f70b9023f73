/*
 * Tests the fake host itself, so that provider tests can rely on it. A small provider with a
 * settable verdict is started through the host, which gives it the host pointer and makes it apply
 * default settings. The tests then deliver flows and compare what the host recorded with what the
 * provider was told.
 */
#include "platform/content_filter/fake_filter_host.h"

#include <gtest/gtest.h>

namespace nolt_platform {
namespace {

// Pauses every flow (or answers `answer`) and resumes one only when told.
class PausingProvider final : public FilterProvider {
 public:
  // Reports completion before returning, as the host's start() needs, and passes on the error from
  // applySettings, so a failure set on the host comes back out of start().
  void startFilter(FilterHost& host, std::function<void(std::optional<FilterError>)> done) override {
    host_ = &host;
    auto applied = host.applySettings(FilterSettings{});
    done(applied ? std::nullopt : std::optional<FilterError>(applied.error()));
  }
  void stopFilter(std::int64_t, std::function<void()> done) override { done(); }
  FlowVerdict handleNewFlow(const SocketFlowRef&) override { return answer; }
  // Keeps the notified flows in order, so a test can check both which flow was named and how
  // often.
  void verdictApplied(const SocketFlowRef& flow) override { applied.push_back(flow); }
  void handleReport(const FilterReport&) override {}
  FilterHost* host_ = nullptr;
  FlowVerdict answer = FlowVerdict::pause();
  std::vector<SocketFlowRef> applied;
};

TEST(FakeFilterHost, HoldsPausedFlowsUntilResumedByIdentity) {
  FakeFilterHost host;
  PausingProvider provider;
  ASSERT_FALSE(host.start(provider).has_value());
  auto a = std::make_shared<SocketFlow>();
  // If the host compared fields, resuming `a` could release `b` as well.
  auto b = std::make_shared<SocketFlow>(*a);  // same fields, other flow
  EXPECT_EQ(host.deliver(provider, a).kind, FlowVerdict::Kind::pause);
  EXPECT_EQ(host.deliver(provider, b).kind, FlowVerdict::Kind::pause);
  provider.host_->resumeFlow(a, FlowVerdict::allowWithReports());
  // The second resume finds nothing held. It must still be recorded, with wasPaused false, and
  // must not touch `b`.
  provider.host_->resumeFlow(a, FlowVerdict::drop());
  EXPECT_FALSE(host.isPaused(a));
  EXPECT_TRUE(host.isPaused(b));
  const auto resumes = host.resumes();
  ASSERT_EQ(resumes.size(), 2u);
  EXPECT_TRUE(resumes[0].wasPaused);
  EXPECT_EQ(resumes[0].verdict, FlowVerdict::allowWithReports());
  EXPECT_FALSE(resumes[1].wasPaused);
}

TEST(FakeFilterHost, TellsTheProviderOnlyOfAppliedAllowsWithReports) {
  struct Case {
    const char* name;
    FlowVerdict verdict;
    bool told;
  };
  // clang-format off
  const Case cases[] = {
      {"allow with reports", FlowVerdict::allowWithReports(), true},
      {"allow", FlowVerdict::allow(), false},
      {"drop", FlowVerdict::drop(), false},
      {"pause", FlowVerdict::pause(), false},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFilterHost host;
    PausingProvider provider;
    // Set before the delivery, because handleNewFlow returns whatever `answer` holds at that
    // moment.
    provider.answer = c.verdict;
    ASSERT_FALSE(host.start(provider).has_value());
    const auto flow = std::make_shared<SocketFlow>();
    EXPECT_EQ(host.deliver(provider, flow), c.verdict);
    // The vectors hold references, so this checks that the provider was told of this very flow,
    // not of one with equal fields.
    EXPECT_EQ(provider.applied, c.told ? std::vector<SocketFlowRef>{flow} : std::vector<SocketFlowRef>{});
    // A resume is the provider's own doing: it hears nothing of it.
    host.resumeFlow(flow, FlowVerdict::allowWithReports());
    // The count stays as it was after deliver(): 1 for an allow with reports, 0 for the rest,
    // including the paused flow that the resume has just let go.
    EXPECT_EQ(provider.applied.size(), c.told ? 1u : 0u);
  }
}

TEST(FakeFilterHost, ReportsTheApplyErrorItWasGiven) {
  FakeFilterHost host;
  PausingProvider provider;
  // Must come before start(), because the provider applies its settings during startFilter.
  host.failApplyWith(FilterError{"netfilter", 1, "Operation not permitted"});
  const auto error = host.start(provider);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->description, "Operation not permitted");
  // The refused settings must not show up as applied.
  EXPECT_TRUE(host.appliedSettings().empty());
}

}  // namespace
}  // namespace nolt_platform
