#include "extension/flows/network_filter_core.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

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
  const auto token = nolt_platform::ProcessTable().tokenOf(::getpid());
  ASSERT_TRUE(token);
  auto flow = std::make_shared<nolt_platform::SocketFlow>();
  flow->identifier = *nolt_shared::Uuid::new_v4();
  flow->sourceProcessAuditToken = token->bytes();
  flow->remoteEndpoint = nolt_platform::RemoteEndpoint{"127.0.0.1", "9"};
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

}  // namespace
}  // namespace nolt_extension
