#include "extension/flows/network_filter_core.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "extension/enforcement/outright_test_files.h"
#include "platform/content_filter/fake_filter_host.h"
#include "shared/identity/audit_token.h"

namespace nolt_extension {
namespace {

class Events final : public FlowEventSink {
 public:
  void publishFlowEvent(const nolt::macos::v1::CapturedFlowEvent& event) override { last = event; }
  nolt::macos::v1::CapturedFlowEvent last;
};

class Reports final : public EnforcementReportSink {
 public:
  void publishEnforcementReport(std::string) override {}
};

// A new flow of this very process to the discard port, or null.
std::shared_ptr<nolt_platform::SocketFlow> flowOfThisProcess() {
  const auto token = nolt_platform::ProcessTable().tokenOf(::getpid());
  if (!token) return nullptr;
  auto flow = std::make_shared<nolt_platform::SocketFlow>();
  flow->identifier = *nolt_shared::Uuid::new_v4();
  flow->sourceProcessAuditToken = token->bytes();
  flow->remoteEndpoint = nolt_platform::RemoteEndpoint{"127.0.0.1", "9"};
  return flow;
}

// End to end on this machine: a flow of this very test process, judged by the
// real identity readers with no package database (the program is unsigned).
TEST(NetworkFilterCore, JudgesAFlowOfThisProcess) {
  const auto dir = std::filesystem::temp_directory_path() / ("nolt-core-" + std::to_string(::getpid()));
  Events events;
  Reports reports;
  {
    NetworkFilterCore core({"/nonexistent-package-db", dir.string()}, events, reports);
    nolt_platform::FakeFilterHost host;
    ASSERT_FALSE(host.start(*core.provider()));
    auto flow = flowOfThisProcess();
    ASSERT_TRUE(flow);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();

    auto policy = nolt::macos::v1::EnforcementPolicy();
    policy.add_blocked_executable_paths(self);
    const auto decoded = decodeEnforcementPolicy(policy.SerializeAsString());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(host.deliver(*core.provider(), flow), nolt_platform::FlowVerdict::allowWithReports());
    EXPECT_EQ(events.last.source_process().executable_path(), self);
    core.store().apply(decoded->rules, decoded->policy, policy.SerializeAsString());
    flow = std::make_shared<nolt_platform::SocketFlow>(*flow);
    flow->identifier = *nolt_shared::Uuid::new_v4();
    EXPECT_EQ(host.deliver(*core.provider(), flow), nolt_platform::FlowVerdict::drop());
    host.stop(*core.provider(), 0);
  }  // the core's storage queue has written the policy file by now
  EXPECT_TRUE(std::filesystem::exists(dir / kPolicyFileName));
  std::filesystem::remove_all(dir);
}

// The same, for the set a driver may answer itself: this program is learnt
// as allowed once a flow of it is, and blocked outright once a policy
// blocks it for every destination.
TEST(NetworkFilterCore, HandsTheDriverTheProgramsItJudgesOutright) {
  Events events;
  Reports reports;
  NetworkFilterCore core({"/nonexistent-package-db", std::nullopt}, events, reports);
  OutrightRecordingHost host;
  core.provider()->startFilter(host, [](std::optional<nolt_platform::FilterError> error) { EXPECT_FALSE(error); });
  auto flow = flowOfThisProcess();
  ASSERT_TRUE(flow);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const auto file = statExecutable(self);
  ASSERT_TRUE(file);
  if (!file->soleName) GTEST_SKIP() << self << " has other names here, so it is never blocked outright";

  EXPECT_EQ(core.provider()->handleNewFlow(flow), nolt_platform::FlowVerdict::allowWithReports());
  ASSERT_EQ(host.sets.size(), 1u);
  EXPECT_EQ(host.sets[0], (std::vector<nolt_platform::OutrightVerdict>{
                              {self, file->stamp, nolt_platform::OutrightVerdict::Kind::allow, false}}));

  auto policy = nolt::macos::v1::EnforcementPolicy();
  policy.add_blocked_executable_paths(self);
  const auto decoded = decodeEnforcementPolicy(policy.SerializeAsString());
  ASSERT_TRUE(decoded);
  core.store().apply(decoded->rules, decoded->policy, policy.SerializeAsString());
  ASSERT_EQ(host.sets.size(), 2u);
  EXPECT_EQ(host.sets[1], (std::vector<nolt_platform::OutrightVerdict>{
                              {self, file->stamp, nolt_platform::OutrightVerdict::Kind::block, false}}));
  flow = std::make_shared<nolt_platform::SocketFlow>(*flow);
  flow->identifier = *nolt_shared::Uuid::new_v4();
  EXPECT_EQ(core.provider()->handleNewFlow(flow), nolt_platform::FlowVerdict::drop()) << "as the set says";
  core.provider()->stopFilter(0, [] {});
}

}  // namespace
}  // namespace nolt_extension
