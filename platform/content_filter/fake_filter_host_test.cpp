#include "platform/content_filter/fake_filter_host.h"

#include <gtest/gtest.h>

namespace nolt_platform {
namespace {

// Pauses every flow and resumes one only when told.
class PausingProvider final : public FilterProvider {
 public:
  void startFilter(FilterHost& host, std::function<void(std::optional<FilterError>)> done) override {
    host_ = &host;
    auto applied = host.applySettings(FilterSettings{});
    done(applied ? std::nullopt : std::optional<FilterError>(applied.error()));
  }
  void stopFilter(std::int64_t, std::function<void()> done) override { done(); }
  FlowVerdict handleNewFlow(const SocketFlowRef&) override { return FlowVerdict::pause(); }
  void handleReport(const FilterReport&) override {}
  FilterHost* host_ = nullptr;
};

TEST(FakeFilterHost, HoldsPausedFlowsUntilResumedByIdentity) {
  FakeFilterHost host;
  PausingProvider provider;
  ASSERT_FALSE(host.start(provider).has_value());
  auto a = std::make_shared<SocketFlow>();
  auto b = std::make_shared<SocketFlow>(*a);  // same fields, other flow
  EXPECT_EQ(host.deliver(provider, a).kind, FlowVerdict::Kind::pause);
  EXPECT_EQ(host.deliver(provider, b).kind, FlowVerdict::Kind::pause);
  provider.host_->resumeFlow(a, FlowVerdict::allowWithReports());
  provider.host_->resumeFlow(a, FlowVerdict::drop());
  EXPECT_FALSE(host.isPaused(a));
  EXPECT_TRUE(host.isPaused(b));
  const auto resumes = host.resumes();
  ASSERT_EQ(resumes.size(), 2u);
  EXPECT_TRUE(resumes[0].wasPaused);
  EXPECT_EQ(resumes[0].verdict, FlowVerdict::allowWithReports());
  EXPECT_FALSE(resumes[1].wasPaused);
}

TEST(FakeFilterHost, ReportsTheApplyErrorItWasGiven) {
  FakeFilterHost host;
  PausingProvider provider;
  host.failApplyWith(FilterError{"netfilter", 1, "Operation not permitted"});
  const auto error = host.start(provider);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->description, "Operation not permitted");
  EXPECT_TRUE(host.appliedSettings().empty());
}

}  // namespace
}  // namespace nolt_platform
