/*
 * Runs judgeOpenFlows() and judgeCarriedFlows() directly, with no judge thread, so that a stop or
 * a later policy comes at a chosen point. Each test blocks curl in the rig's store, adds flows
 * with chosen holders to a fake source, judges them and checks the counts or the cuts the fake
 * recorded. Programs are known by token: the fixture enters curl and wget in the identity source,
 * and a test adds others where it needs them.
 */
#include "extension/flows/open_flow_judge.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "extension/enforcement/policy_store_fixture.h"
#include "extension/enforcement/source_process_resolver.h"
#include "shared/identity/audit_token.h"
#include "shared/queue/manual_queue.h"

namespace nolt_extension {
namespace {

using nolt::macos::v1::EnforcementReport;

constexpr std::uint32_t kUser = 1000;
constexpr std::uint32_t kDaemonPid = 4242;

std::string token(std::uint32_t pid) { return nolt_shared::AuditToken{kUser, pid, 5, 6, 7}.bytes(); }

// The addresses are fixed, so keys differ by protocol and ports alone. Flows added to one fake
// need distinct keys, since describe() finds a flow by its key.
FlowKey key(std::uint8_t protocol, std::uint16_t localPort, std::uint16_t remotePort) {
  return FlowKey{protocol, Endpoint{*nolt_shared::IpAddress::parse("10.0.0.1"), localPort},
                 Endpoint{*nolt_shared::IpAddress::parse("192.0.2.1"), remotePort}, false};
}

// The filter's side as a test says: the flows listed, who holds each, what was cut.
class FakeOpenFlows final : public OpenFlowSource {
 public:
  struct Holders {
    std::optional<std::string> sender;  // nothing: nobody could be named
    std::vector<std::string> others;
    bool gone = false;  // closed since the listing
  };
  void add(const FlowKey& k, Holders holders) {
    // The inode is 100 plus the flow's place: the first flow gets 100, the second 101. Distinct
    // inodes let judgeCarriedFlows() tell the sockets apart.
    listing.flows.push_back({k, kUser, 100 + listing.flows.size()});
    holders_[listing.flows.size() - 1] = std::move(holders);
  }
  OpenFlowListing list(std::size_t limit) override {
    listed = limit;
    return listing;
  }
  nolt_platform::SocketFlowRef describe(const OpenFlow& open) override {
    // The search has no end check, so the flow must still be listed. Holders are found by place,
    // so a test may erase a listed flow only after the last describe().
    std::size_t i = 0;
    while (!(listing.flows[i].key == open.key)) ++i;
    const Holders& h = holders_.at(i);
    if (h.gone) return nullptr;
    auto flow = std::make_shared<nolt_platform::SocketFlow>();
    flow->identifier = *nolt_shared::Uuid::new_v4();
    flow->sourceProcessAuditToken = h.sender;
    flow->otherHolderAuditTokens = h.others;
    flow->ownerUnknown = !h.sender;
    flow->remoteEndpoint =
        nolt_platform::RemoteEndpoint{open.key.remote.address.to_string(), std::to_string(open.key.remote.port)};
    flow->socketProtocol = open.key.protocol;
    return flow;
  }
  // A cut is only recorded: the flow stays listed until the test removes it.
  void cut(std::span<const FlowKey> keys) override { cuts.insert(cuts.end(), keys.begin(), keys.end()); }

  OpenFlowListing listing;
  std::size_t listed = 0;
  std::vector<FlowKey> cuts;

 private:
  std::map<std::size_t, Holders> holders_;
};

class CapturedReports final : public EnforcementReportSink {
 public:
  void publishEnforcementReport(std::string bytes) override { reports.back().ParseFromString(bytes); }
  // Starts with one empty report so that back() is valid before the first publish. Each publish
  // overwrites it, leaving the latest.
  std::vector<EnforcementReport> reports{1};
};

ResolvedProcess signedAt(const std::string& path) {
  ResolvedProcess p;
  p.path.signedPath = path;
  p.codeHash = std::string(32, 'h');
  p.signingStatus = nolt::v1::SIGNING_STATUS_TRUSTED;
  return p;
}

class OpenFlows : public ::testing::Test, protected PolicyStoreRig {
 protected:
  void SetUp() override {
    source.byToken[kCurl] = signedAt("/usr/bin/curl");
    source.byToken[kWget] = signedAt("/usr/bin/wget");
    store.setReportSink(&reports);
  }
  // Blocks curl: outright, or only for `port`.
  void blockCurl(std::uint32_t port = 0) {
    // The new rule set replaces the earlier one whole. The table test relies on this when a block
    // of port 443 follows an outright one and curl's flow to port 80 must pass.
    nolt::macos::v1::EnforcementPolicy policy;
    policy.set_version(2);
    policy.set_revision("6F9619FF-8B86-D011-B42D-00C04FC964FF");
    FilterRules rules;
    FilterRule rule = FilterRule::forPath("/usr/bin/curl");
    rule.port = port;
    rules.emplace(rule.path, rule);
    store.apply(std::move(rules), policy, "");
  }
  OpenFlowCounts judge(const std::stop_token& stop = {}, std::vector<CarriedFlow>* carried = nullptr) {
    return judgeOpenFlows(flows, store, resolver, kDaemonPid, kMaxOpenFlowsJudged, stop, carried);
  }

  const std::string kCurl = token(10), kWget = token(11), kDaemon = token(kDaemonPid);
  CapturedReports reports;
  FakeOpenFlows flows;
};

TEST_F(OpenFlows, TheFlowsARuleBlocksAreCutAsANewFlowOfTheirProgramWouldBeDropped) {
  struct Case {
    const char* what;
    std::uint32_t blockedPort;  // 0: curl blocked outright
    FakeOpenFlows::Holders holders;
    std::uint16_t remotePort;
    bool cut;
  };
  // Where the daemon is the sender or a further holder, heldBy() passes the flow over before any
  // rule is asked, so even curl's socket stays under an outright block. Wget's socket is cut when
  // curl holds it too, as one blocked context is enough.
  const std::vector<Case> cases = {
      {"the blocked program's", 0, {kCurl, {}}, 443, true},
      {"another program's", 0, {kWget, {}}, 443, false},
      {"the blocked program's, to the port its block names", 443, {kCurl, {}}, 443, true},
      {"the blocked program's, to another port", 443, {kCurl, {}}, 80, false},
      {"a socket the blocked program holds too", 0, {kWget, {kCurl}}, 443, true},
      {"an unknown program's, beside an outright block", 0, {std::nullopt, {}}, 443, true},
      {"an unknown program's, beside another port's block", 443, {std::nullopt, {}}, 80, false},
      {"a socket closed since the listing, beside an outright block", 0, {std::nullopt, {}, true}, 443, false},
      {"the daemon's own", 0, {kDaemon, {}}, 443, false},
      {"a socket the daemon holds too", 0, {kCurl, {kDaemon}}, 443, false},
  };
  for (const std::uint8_t protocol : {kProtoTcp, kProtoUdp}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (protocol == kProtoTcp ? " over TCP" : " over UDP"));
      // A fresh fake drops the last case's flow, holders and cuts; the store is kept and given new
      // rules.
      flows = FakeOpenFlows{};
      blockCurl(c.blockedPort);
      flows.add(key(protocol, 40000, c.remotePort), c.holders);
      const OpenFlowCounts counts = judge();
      EXPECT_EQ(counts.cut, c.cut ? 1u : 0u);
      EXPECT_EQ(flows.cuts, c.cut ? std::vector<FlowKey>{flows.listing.flows[0].key} : std::vector<FlowKey>{});
      EXPECT_EQ(flows.listed, kMaxOpenFlowsJudged);
    }
  }
}

TEST_F(OpenFlows, ACutIsRecordedAsAPolicyChangesCutAndCountsNoDrop) {
  store.setUser(kUser);
  blockCurl();
  flows.add(key(kProtoTcp, 40000, 443), {kCurl, {}});
  flows.add(key(kProtoTcp, 40001, 443), {kWget, {}});
  flows.add(key(kProtoUdp, 40002, 53), {std::nullopt, {}});
  const OpenFlowCounts counts = judge();
  // Curl's flow and the unknown program's are cut, wget's is allowed: three judged, two cut, one
  // unknown.
  EXPECT_EQ(counts.judged, 3u);
  EXPECT_EQ(counts.cut, 2u);
  EXPECT_EQ(counts.unknown, 1u);
  EXPECT_TRUE(counts.whole);
  EXPECT_EQ(store.counts().liveFlows, 0u) << "an open flow is not kept as this run's";
  // The report is sent after a delay on the manual queue, so nothing arrives until its clock is
  // moved on.
  queue.advance(EnforcementPolicyStore::kReportDelayMs);
  const EnforcementReport& report = reports.reports.back();
  ASSERT_EQ(report.actions_size(), 1);
  EXPECT_EQ(report.actions(0).executable_path(), "/usr/bin/curl");
  EXPECT_EQ(report.actions(0).reason(), "policy");
  EXPECT_EQ(report.actions(0).outcome(), "requested");
  EXPECT_EQ(report.programs_size(), 0) << "no drop counted";
}

// What was allowed at start is judged again under a later policy, as the
// store's live flows are; a socket gone, or another one on the same ends
// since, is no longer that flow.
TEST_F(OpenFlows, TheFlowsAllowedAtStartAreJudgedAgainUnderALaterPolicy) {
  source.byToken[token(12)] = signedAt("/usr/bin/git");
  // Only port 443 is blocked, so the flows below, to ports 80 and 53, all pass at first and are
  // carried.
  blockCurl(443);
  flows.add(key(kProtoTcp, 40000, 80), {kCurl, {}});           // allowed now, blocked later
  flows.add(key(kProtoUdp, 40001, 53), {kCurl, {}});           // its socket closes meanwhile
  flows.add(key(kProtoTcp, 40002, 80), {kCurl, {}});           // another socket takes its ends
  flows.add(key(kProtoTcp, 40003, 80), {token(12), {kCurl}});  // held by curl too
  flows.add(key(kProtoTcp, 40004, 80), {kWget, {}});           // never blocked
  std::vector<CarriedFlow> carried;
  EXPECT_EQ(judge({}, &carried).cut, 0u);
  ASSERT_EQ(carried.size(), 5u);
  // Every socket is still listed and the rules are unchanged, so this round must neither cut nor
  // forget.
  EXPECT_EQ(judgeCarriedFlows(flows, store, carried, kMaxOpenFlowsJudged), 0u) << "nothing blocked anew";
  EXPECT_EQ(carried.size(), 5u);

  // Erasing place 1 removes the UDP flow on port 40001. The flow on port 40002 moves into that
  // place, and the next line changes its inode from 102 to 999 with its key kept: another socket
  // on the same ends.
  flows.listing.flows.erase(flows.listing.flows.begin() + 1);
  flows.listing.flows[1].inode = 999;
  blockCurl();
  // Of the five carried, 40001 and 40002 are forgotten uncut because their inodes are no longer
  // listed. 40000 is cut for curl itself, 40003 for the context of curl as its second holder, and
  // 40004 stays.
  EXPECT_EQ(judgeCarriedFlows(flows, store, carried, kMaxOpenFlowsJudged), 2u);
  EXPECT_EQ(flows.cuts, (std::vector<FlowKey>{key(kProtoTcp, 40000, 80), key(kProtoTcp, 40003, 80)}));
  ASSERT_EQ(carried.size(), 1u) << "what is cut or gone is forgotten";
  EXPECT_EQ(carried[0].open.key, key(kProtoTcp, 40004, 80));
}

TEST_F(OpenFlows, AnUnwholeListingIsSaidAndAStopEndsTheJudging) {
  blockCurl();
  flows.add(key(kProtoTcp, 40000, 443), {kCurl, {}});
  flows.listing.whole = false;
  // An unwhole listing does not end the judging: curl's flow is cut here, which is why the cuts
  // are cleared before the next part.
  EXPECT_FALSE(judge().whole);
  std::stop_source stop;
  stop.request_stop();
  flows.cuts.clear();
  // The stop is already requested, so the loop ends before its first flow and the blocked one
  // stays uncut.
  const OpenFlowCounts counts = judge(stop.get_token());
  EXPECT_EQ(counts.judged, 0u);
  EXPECT_TRUE(flows.cuts.empty());
}

}  // namespace
}  // namespace nolt_extension
