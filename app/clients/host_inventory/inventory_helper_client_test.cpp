/*
 * Runs the inventory helper client mostly from outside: each test installs a probe program and a
 * helper under a temporary prefix, passes the probe a list of commands and compares the text it
 * prints. The commands of one list run in order within one probe, so the output also shows how a
 * failure affects the next call. One test instead builds the client in its own process, to watch
 * the collector's `usable` flag and the helper's pid. The last test checks the failure names with
 * no helper at all.
 */
#include "app/clients/host_inventory/inventory_helper_client.h"

#include <gtest/gtest.h>

#include "app/clients/host_inventory/host_inventory_collector.h"
#include "platform/ipc/ipc_test_support.h"

namespace nolt_app {
namespace {

using nolt_platform::ipc::testing::runProgram;
using nolt_platform::ipc::testing::TempPrefix;

// The installed layout: the probe as the application, a helper beside it.
class HelperClient : public ::testing::Test {
 protected:
  // Runs before each test, so a test that replaces the helper leaves the others with the real one.
  // The two relative paths must keep this layout, since the probe is told of another helper only
  // where a test passes --helper.
  void SetUp() override {
    app_ = prefix_.install(NOLT_HELPER_CLIENT_PROBE, "bin/nolt");
    helper_ = prefix_.install(NOLT_INVENTORY_HELPER, "libexec/nolt/nolt-inventory-helper");
  }
  // Folds standard error into the result, so an exact comparison also fails on stray diagnostics.
  std::string run(const std::string& args) const { return runProgram(app_ + " " + args + " 2>&1"); }
  // Puts the fake at the path of the real helper, so the probe needs no other option to start it.
  std::string installFake() const { return prefix_.install(NOLT_FAKE_HELPER, "libexec/nolt/nolt-inventory-helper"); }
  TempPrefix prefix_;
  std::string app_, helper_;
};

TEST_F(HelperClient, KindsOneToThreeGiveTheirSections) {
  // Sections: launch_items 10, listening_sockets 13, system_extensions 17.
  const auto out = run("collect:1 collect:2 collect:3");
  // The space after the section number makes the match exact: "ok 10 " does not match a section
  // 100. The number behind it is left open here.
  EXPECT_NE(out.find("collect 1 ok 10 "), std::string::npos) << out;
  EXPECT_NE(out.find("collect 2 ok 13 "), std::string::npos) << out;
  EXPECT_NE(out.find("collect 3 ok 17 "), std::string::npos) << out;
}

TEST_F(HelperClient, HelperRefusesBadKindsWithEmptyDataWhichIsAnInvalidReply) {
  // An empty reply is below the one-byte minimum for inventories, hence invalid_reply. The closing
  // collect:3 shows that three failures in a row do not spoil the client for a valid kind.
  EXPECT_EQ(run("collect:0 collect:4 collect:-1 collect:3"),
            "collect 0 fail invalid_reply\ncollect 4 fail invalid_reply\ncollect -1 fail invalid_reply\n"
            "collect 3 ok 17 1\n");
}

TEST_F(HelperClient, FingerprintPathBounds) {
  // Prints the number of digests and their length. 1,024 digests of 32 bytes make 32,768 bytes,
  // which fits the 64 KiB reply limit; 1,025 paths are refused without a call. A relative path
  // still gets a successful reply, but with an empty digest, and so cannot be pinned.
  const auto out = run("fp:1:" + app_ + " fp:1024:" + app_ + " fp:1025:" + app_ + " fp:1:relative pin:" + app_);
  EXPECT_EQ(out, "fp ok 1 32\nfp ok 1024 32\nfp none\nfp ok 1 0\npin false\n");
  // 1,024 paths of 1,024 bytes: a request over 1 MiB, inside the helper's 2 MiB.
  EXPECT_EQ(run("fp:1024:/" + std::string(1023, 'p')), "fp ok 1024 0\n");
}

TEST_F(HelperClient, PeersFailingTheRequirementAreRefused) {
  // The client refuses a helper that is not the file its requirement names.
  const std::string other = prefix_.install(NOLT_INVENTORY_HELPER, "libexec/nolt/other");
  // The same program at another path is refused: the content alone does not satisfy the
  // requirement.
  EXPECT_EQ(run("--helper=" + other + " collect:3"), "collect 3 fail connection_failed\n");
  // The helper refuses an application that is not the one it requires.
  const std::string stranger = prefix_.install(NOLT_HELPER_CLIENT_PROBE, "bin/stranger");
  EXPECT_EQ(runProgram(stranger + " --require=" + helper_ + " collect:3"), "collect 3 fail connection_failed\n");
  // Without a requirement the inventory call names the reason, while a fingerprint call has no
  // failure value to return and gives nothing.
  EXPECT_EQ(run("--unsigned collect:3 fp:1:/bin/sh"), "collect 3 fail unsigned\nfp none\n");
}

TEST_F(HelperClient, KilledHelperFailsTheCallAndTheNextCallSpawnsAnew) {
  // The call that meets the dead helper fails and is not retried; only the call after it starts a
  // new one.
  EXPECT_EQ(run("collect:3 kill collect:3 collect:3 drop"),
            "collect 3 ok 17 1\nkill done\ncollect 3 fail connection_failed\ncollect 3 ok 17 1\ndrop reaped\n");
}

TEST_F(HelperClient, FakeHelperAnswersAreChecked) {
  installFake();
  struct Case {
    std::string env;
    std::string commands;
    std::string want;
  };
  // The "wrong" case fails for kind 1 but passes for kind 2, so a reply that decodes must also
  // carry the section asked for. With the 2,000 ms limit below, a delay of 4,000 ms times out and
  // one of 50 ms succeeds. The text of `env` is spliced into the command line, which lets the
  // "late" cases add a second --env option.
  const Case cases[] = {
      {"FAKE_HELPER_MODE=silent", "collect:3 fp:1:/bin/sh", "collect 3 fail timed_out\nfp none\n"},
      {"FAKE_HELPER_MODE=empty", "collect:3 collect:1", "collect 3 fail invalid_reply\ncollect 1 fail invalid_reply\n"},
      {"FAKE_HELPER_MODE=wrong", "collect:1 collect:2", "collect 1 fail invalid_reply\ncollect 2 ok 13 1\n"},
      {"FAKE_HELPER_MODE=short", "fp:1:/bin/sh", "fp none\n"},
      {"FAKE_HELPER_MODE=die", "collect:3 collect:2",
       "collect 3 fail connection_failed\ncollect 2 fail connection_failed\n"},
      {"FAKE_HELPER_MODE=late --env=FAKE_HELPER_DELAY_MS=4000", "collect:3", "collect 3 fail timed_out\n"},
      {"FAKE_HELPER_MODE=late --env=FAKE_HELPER_DELAY_MS=50", "collect:3", "collect 3 ok 17 1\n"},
  };
  // Wide enough for a sanitizer build's helper to start on a busy machine.
  for (const auto& c : cases) {
    EXPECT_EQ(run("--timeout-ms=2000 --env=" + c.env + " " + c.commands), c.want) << c.env;
  }
}

TEST_F(HelperClient, ATimedOutHelperIsNotAskedAgainInThePass) {
  // The client in this process: only the helper end checks its peer, and the
  // stand-in does not.
  HelperClientConfig config;
  config.helperPath = installFake();
  config.requirement = nolt_shared::PeerRequirement{"org.nolt.inventory-helper", config.helperPath};
  config.inventoryTimeout = std::chrono::milliseconds(200);
  config.environment = {"FAKE_HELPER_MODE=silent"};
  InventoryHelperClient client(config);
  nolt_platform::CodeSigning signing(prefix_.path() + "/dpkg", prefix_.path());
  // The collector gets a plain pointer to the client, so the client is declared first and
  // destroyed last.
  HostInventoryCollector collector(signing, &client, {});
  bool usable = true;
  EXPECT_FALSE(collector.collectViaHelper(nolt_inspector::InventoryKind::launchItems, usable));
  EXPECT_FALSE(usable);
  EXPECT_EQ(client.helperPid(), 0);  // dropped after the time-out
  // The flag goes in as the first call left it, false; resetting it here would permit another call
  // to the helper.
  EXPECT_FALSE(collector.collectViaHelper(nolt_inspector::InventoryKind::listeningSockets, usable));
  EXPECT_EQ(client.helperPid(), 0);  // not asked: nothing was started
}

TEST(HelperFailureNames, RoundTrip) {
  for (const auto f : {HelperFailure::unsignedPeer, HelperFailure::connectionFailed, HelperFailure::timedOut,
                       HelperFailure::invalidReply}) {
    // A name that did not parse would give nothing, which compares unequal to every failure.
    EXPECT_EQ(helperFailureFromRaw(rawValue(f)), f);
  }
  EXPECT_EQ(rawValue(HelperFailure::unsignedPeer), "unsigned");
  EXPECT_FALSE(helperFailureFromRaw("Unsigned"));
}

}  // namespace
}  // namespace nolt_app
