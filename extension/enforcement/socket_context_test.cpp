/*
 * Checks how a socket flow becomes the context that rules are judged against, and which flows give
 * no context at all. The fixture fills a fake identity source with four processes; each test
 * builds a flow that names some of them by token, sends it through a real SourceProcessResolver
 * and compares the result. Tests then change the flow's direction, holders, endpoint or protocol
 * to reach the edge cases. A token with no entry in the source stands for a process that has
 * ended.
 */
#include "extension/enforcement/socket_context.h"

#include <gtest/gtest.h>

#include "extension/enforcement/identity_fakes.h"
#include "extension/enforcement/source_process_resolver.h"
#include "shared/identity/audit_token.h"

namespace nolt_extension {
namespace {

using nolt_platform::SocketFlow;
using nolt_platform::TrafficDirection;

// The last three fields are the same for every token, so tokens made here differ just in pid and
// uid.
std::string token(std::uint32_t pid, std::uint32_t uid) { return nolt_shared::AuditToken{uid, pid, 5, 6, 7}.bytes(); }

class Context : public ::testing::Test {
 protected:
  // The four identities lead to different outcomes: the application has a signed path and is
  // trusted, the helper has a signed path under an invalid signature, the unsigned one has just a
  // path found by pid, and the last is flagged as the product's own.
  void SetUp() override {
    ResolvedProcess app;
    app.path.signedPath = "/usr/bin/firefox-esr";
    app.signingIdentifier = "firefox-esr";
    app.signingStatus = nolt::v1::SIGNING_STATUS_TRUSTED;
    source.byToken[kApp] = app;
    ResolvedProcess helper = app;
    helper.path.signedPath = "/usr/lib/firefox-esr/firefox-esr";
    helper.signingStatus = nolt::v1::SIGNING_STATUS_INVALID;
    helper.codeHash = "hash";
    source.byToken[kProcess] = helper;
    ResolvedProcess unsignedByPid;
    unsignedByPid.path.byProcessID = "/home/u/a.out";
    source.byToken[kUnsigned] = unsignedByPid;
    ResolvedProcess own = app;
    own.isNolt = true;
    source.byToken[kOwn] = own;
  }
  SocketFlow flow(std::optional<std::string> process, std::optional<std::string> app) {
    SocketFlow f;
    f.sourceProcessAuditToken = std::move(process);
    f.sourceAppAuditToken = std::move(app);
    f.remoteEndpoint = nolt_platform::RemoteEndpoint{"2001:db8::1", "443"};
    f.remoteHostname = "Example.com";
    return f;
  }
  std::optional<SocketContext> make(const SocketFlow& f) { return SocketContext::make(f, resolver); }

  // Each token has its own uid, so an expected 1000 or 1001 shows whether the user was taken from
  // the process or from the application.
  const std::string kProcess = token(10, 1000), kApp = token(11, 1001), kUnsigned = token(12, 1002),
                    kOwn = token(13, 0);
  // Declared before `resolver`, which keeps a reference to it and so has to be built after it and
  // destroyed before it.
  MapSource source;
  SourceProcessResolver resolver{source};
};

TEST_F(Context, AnOutgoingFlowNobodyCouldBeNamedForIsAnUnknownPrograms) {
  SocketFlow gone = flow(std::nullopt, std::nullopt);
  EXPECT_FALSE(make(gone)) << "the kernel's own socket: not judged";
  gone.ownerUnknown = true;
  const auto c = make(gone);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->unknownProgram);
  EXPECT_TRUE(c->direct.empty());
  EXPECT_FALSE(c->eligible) << "nobody to ask";
  EXPECT_EQ(c->destination.port, 443u);
  gone.direction = TrafficDirection::inbound;
  EXPECT_FALSE(make(gone)) << "an inbound flow with no listener is the kernel's to answer";
  // A token that names a readable process is no unknown program.
  SocketFlow named = flow(kProcess, std::nullopt);
  named.ownerUnknown = true;
  EXPECT_FALSE(make(named)->unknownProgram);
}

// Named when its socket was looked at, gone before its identity is read:
// nothing of it is left to judge, which is no reason to let it pass.
TEST_F(Context, AFlowWhoseNamedProcessesAreGoneIsAnUnknownPrograms) {
  const std::string kGone = token(14, 1000);
  SocketFlow gone = flow(kGone, std::nullopt);
  auto c = make(gone);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->unknownProgram);
  EXPECT_TRUE(c->direct.empty());
  gone.otherHolderAuditTokens = {kGone};
  // With the process token cleared, the one name left on the flow is the other holder, which has
  // no identity either.
  gone.sourceProcessAuditToken.reset();
  c = make(gone);
  ASSERT_TRUE(c) << "only a holder named, gone too";
  EXPECT_TRUE(c->unknownProgram);
  // One named process still there is judged; a path found by pid alone is
  // something read (not judged, as before).
  gone.sourceProcessAuditToken = kProcess;
  // The gone holder is still listed on this flow; one readable process is enough to keep it from
  // being an unknown program's.
  EXPECT_FALSE(make(gone)->unknownProgram);
  EXPECT_FALSE(make(flow(kUnsigned, std::nullopt)));
  gone = flow(kGone, std::nullopt);
  gone.direction = TrafficDirection::inbound;
  EXPECT_FALSE(make(gone)) << "inbound: the kernel's to answer";
}

TEST_F(Context, ListsTheProcessThenTheApplication) {
  const auto c = make(flow(kProcess, kApp));
  ASSERT_TRUE(c);
  ASSERT_EQ(c->direct.size(), 2u);
  EXPECT_EQ(c->direct[0].path, "/usr/lib/firefox-esr/firefox-esr");
  EXPECT_FALSE(c->direct[0].verified) << "invalid signature, identity still carried";
  EXPECT_EQ(c->direct[0].codeHash, "hash");
  EXPECT_EQ(c->direct[1].path, "/usr/bin/firefox-esr");
  EXPECT_TRUE(c->eligible);
  EXPECT_EQ(c->uid, 1000u);
  EXPECT_EQ(c->processToken, kProcess);
  EXPECT_EQ(c->destination, (FilterDestination{"2001:db8::1", std::string("Example.com"), 443, "tcp"}));
  const auto same = make(flow(kApp, kApp));
  ASSERT_TRUE(same);
  EXPECT_EQ(same->direct.size(), 2u) << "the same program twice";
}

TEST_F(Context, EligibilityUserAndWhoIsNeverJudged) {
  struct Case {
    const char* name;
    std::optional<std::string> process, app;
    TrafficDirection direction;
    bool made;
    bool eligible;
    std::optional<std::uint32_t> uid;
    std::size_t direct;
  };
  // The uid comes from the process token when there is one and from the application's otherwise.
  // The unsigned process therefore gives 1002 although it adds no subject, and the short token,
  // which cannot be decoded, gives no user instead of falling back to 1001. The product's own
  // token in either place stops the context, even beside a process that would be judged.
  const Case cases[] = {
      {"inbound", kProcess, kApp, TrafficDirection::inbound, true, false, 1000u, 2},
      {"any direction", kProcess, kApp, TrafficDirection::any, true, false, 1000u, 2},
      {"process without a signed path", kUnsigned, kApp, TrafficDirection::outbound, true, false, 1002u, 1},
      {"application token only", std::nullopt, kApp, TrafficDirection::outbound, true, false, 1001u, 1},
      {"short process token", std::string("short"), kApp, TrafficDirection::outbound, true, false, std::nullopt, 1},
      {"own process", kOwn, kApp, TrafficDirection::outbound, false, false, std::nullopt, 0},
      {"own application", kProcess, kOwn, TrafficDirection::outbound, false, false, std::nullopt, 0},
      {"nothing signed", kUnsigned, kUnsigned, TrafficDirection::outbound, false, false, std::nullopt, 0},
      {"no tokens", std::nullopt, std::nullopt, TrafficDirection::outbound, false, false, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = flow(c.process, c.app);
    f.direction = c.direction;
    const auto got = make(f);
    ASSERT_EQ(got.has_value(), c.made);
    // Rows that make no context hold filler in the remaining columns, so they stop here.
    if (!got) continue;
    EXPECT_EQ(got->eligible, c.eligible);
    EXPECT_EQ(got->uid, c.uid);
    EXPECT_EQ(got->direct.size(), c.direct);
    EXPECT_EQ(got->processToken, c.process);
  }
}

TEST_F(Context, DestinationFromAnyEndpoint) {
  struct Case {
    const char* name;
    std::optional<nolt_platform::RemoteEndpoint> endpoint;
    int protocol;
    std::string address;
    std::uint32_t port;
    std::string transport;
  };
  // A port text counts whole or not at all: "44x" gives 0, not 44. 4294967296 is one more than 32
  // bits can hold and gives 0 too, while 4294967295 is kept, since the limit is the integer's and
  // not that of real ports. Protocol 1 gets an empty transport, and a missing endpoint still makes
  // a context, with an empty address and port 0.
  const Case cases[] = {
      {"udp", nolt_platform::RemoteEndpoint{"192.0.2.1", "+53"}, 17, "192.0.2.1", 53, "udp"},
      {"icmp", nolt_platform::RemoteEndpoint{"192.0.2.1", "0"}, 1, "192.0.2.1", 0, ""},
      {"port text with letters", nolt_platform::RemoteEndpoint{"192.0.2.1", "44x"}, 6, "192.0.2.1", 0, "tcp"},
      {"port over 32 bits", nolt_platform::RemoteEndpoint{"192.0.2.1", "4294967296"}, 6, "192.0.2.1", 0, "tcp"},
      {"largest port text", nolt_platform::RemoteEndpoint{"192.0.2.1", "4294967295"}, 6, "192.0.2.1", 4294967295u,
       "tcp"},
      {"no endpoint", std::nullopt, 6, "", 0, "tcp"},
      {"read by the driver", nolt_platform::RemoteEndpoint::of(*nolt_shared::IpAddress::parse("2001:db8::1"), 8443), 6,
       "2001:db8::1", 8443, "tcp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = flow(kProcess, kApp);
    f.remoteEndpoint = c.endpoint;
    f.socketProtocol = c.protocol;
    const auto got = make(f);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->destination.address, c.address);
    EXPECT_EQ(got->destination.port, c.port);
    EXPECT_EQ(got->destination.transport, c.transport);
    // What the driver read is the address its text says, or nothing.
    const auto parsed = c.endpoint ? c.endpoint->parsedAddress : std::nullopt;
    EXPECT_EQ(got->destination.parsedAddress, parsed);
  }
}

}  // namespace
}  // namespace nolt_extension
