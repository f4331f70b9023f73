/*
 * Tests how flows, findings and trusted behaviors become ordered application summaries, and how
 * the device's name and version are read from kernel and os-release text. The summary tests build
 * flows with makeFlow, change the fields that matter and pass them to buildApplicationSummaries.
 * The device tests run tables of input and expected output, plus one check against the machine the
 * test runs on.
 */
#include "app/viewmodel/application_summary.h"

#include <gtest/gtest.h>

#include <limits>

#include "app/viewmodel/device_info.h"
#include "app/viewmodel/view_model_fakes.h"

namespace nolt_app {
namespace {

using testing::makeFinding;
using testing::makeFlow;

TEST(ApplicationSummaries, CountDestinationsByDomainOrAddressAndPort) {
  auto a = makeFlow(1, "Browser", "203.0.113.1", 443);
  a.destination.domain = "example.com";
  auto b = makeFlow(2, "Browser", "203.0.113.2", 443);
  b.destination.domain = "example.com";
  // Has no domain, so it counts by its address. With a and b sharing example.com on port 443 that
  // makes two destinations, and as it is closed, two active connections out of three.
  auto c = makeFlow(3, "Browser", "203.0.113.3", 443);
  c.state = ConnectionState::closed;
  // Same domain as a but port 80, so the pair a and d counts as two destinations.
  auto d = makeFlow(4, "Browser", "203.0.113.1", 80);
  d.destination.domain = "example.com";

  const auto three = buildApplicationSummaries({a, b, c}, {}, {});
  ASSERT_EQ(three.size(), 1u);
  EXPECT_EQ(three[0].connectionCount, 3);
  EXPECT_EQ(three[0].activeConnectionCount, 2);
  EXPECT_EQ(three[0].uniqueDestinationCount, 2);
  EXPECT_EQ(buildApplicationSummaries({a, d}, {}, {})[0].uniqueDestinationCount, 2);
}

TEST(ApplicationSummaries, TakeTheLatestFlowsIdentityAndSaturateByteSums) {
  auto older = makeFlow(1, "Tool", "203.0.113.1");
  auto newer = makeFlow(2, "Tool", "203.0.113.2");
  // Built with the same first argument as newer and listed after it, so the expected version 2.0
  // shows that the first of two equally late flows is kept.
  auto tie = makeFlow(2, "Tool", "203.0.113.3");
  newer.application.edit().version = "2.0";
  tie.application.edit().version = "tie";
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // Adding newer's 10 to this passes the maximum by 5, so the sum has to stop at kMax instead of
  // wrapping to a negative number.
  older.bytesSent = kMax - 5;
  newer.bytesSent = 10;
  older.bytesReceived = 7;
  newer.bytesReceived = 8;

  const auto summaries = buildApplicationSummaries({older, newer, tie}, {}, {});
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(summaries[0].application.version, "2.0");
  EXPECT_EQ(summaries[0].lastSeenAt, newer.timestamp);
  EXPECT_EQ(summaries[0].totalBytesSent, kMax);
  EXPECT_EQ(summaries[0].totalBytesReceived, 15);
}

TEST(ApplicationSummaries, OrderBySeverityThenAcknowledgedThenNameThenID) {
  // Two "Same" applications differ only in path, so their ids decide.
  auto sameB = makeFlow(1, "Same", "203.0.113.1");
  // Listed before the /opt/a program although it must end up after it, so the input order cannot
  // produce the expected result by chance.
  sameB.application.edit().executablePath = "/opt/b/Same";
  auto sameA = makeFlow(2, "Same", "203.0.113.1");
  sameA.application.edit().executablePath = "/opt/a/Same";
  auto acknowledged = makeFlow(3, "Acked", "203.0.113.1");
  auto risky = makeFlow(4, "zeta", "203.0.113.1");
  auto critical = makeFlow(5, "Omega", "203.0.113.1");
  // Compared as plain text without regard to case, app10 would come before App9, since 1 is less
  // than 9; the numeric mode puts 9 before 10.
  auto numbered10 = makeFlow(6, "app10", "203.0.113.1");
  auto numbered9 = makeFlow(7, "App9", "203.0.113.1");

  TrustedBehavior trust;
  // Acknowledged findings are matched by executable path, and this is the path that the Acked flow
  // carries.
  trust.subject.executablePath = "/usr/bin/Acked";
  trust.suppressedFindings = 2;
  const std::vector<SecurityFinding> findings = {makeFinding("f1", RiskLevel::medium, "zeta"),
                                                 makeFinding("f2", RiskLevel::low, "zeta"),
                                                 makeFinding("f3", RiskLevel::critical, "Omega")};

  const auto summaries = buildApplicationSummaries({sameB, sameA, acknowledged, risky, critical, numbered10, numbered9},
                                                   findings, {trust});
  std::vector<std::string> order;
  for (const auto& s : summaries) order.push_back(s.id);
  // Omega is critical and zeta medium, so both precede Acked, which is only acknowledged, whatever
  // their names. The remaining four have no standing and go by name, with the two Same programs
  // settled by id.
  EXPECT_EQ(order, (std::vector<std::string>{"/usr/bin/Omega", "/usr/bin/zeta", "/usr/bin/Acked", "/usr/bin/App9",
                                             "/usr/bin/app10", "/opt/a/Same", "/opt/b/Same"}));
  // zeta has a medium and a low finding: the highest one gives the level, and both are counted.
  EXPECT_EQ(summaries[1].riskLevel, RiskLevel::medium);
  EXPECT_EQ(summaries[1].findingCount, 2);
  EXPECT_EQ(summaries[2].acknowledgedFindingCount, 2);
  // Acknowledged findings are counted but do not give the application a risk level.
  EXPECT_FALSE(summaries[2].riskLevel.has_value());
}

}  // namespace
}  // namespace nolt_app

namespace nolt_app {
namespace {

// A third number is kept unless it is zero, so 6.5.3 stays while 14.0.0 becomes 14.0. Text after
// the numbers is dropped, and a release without numbers gives 0.0.
TEST(DeviceRecord, VersionFromTheKernelRelease) {
  struct Case {
    const char* release;
    const char* version;
  };
  // clang-format off
  const Case cases[] = {
      {"6.1.0-18-amd64", "6.1"},
      {"6.5.3", "6.5.3"},
      {"5.10", "5.10"},
      {"14.0.0", "14.0"},
      {"", "0.0"},
      {"weird", "0.0"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.release);
    EXPECT_EQ(versionFromRelease(c.release), c.version);
  }
  const Device device = makeCurrentDevice(Timestamp{});
  // The values depend on the machine, so the test can only ask that they are not empty.
  EXPECT_FALSE(device.platform.empty());
  EXPECT_FALSE(device.name.empty());
}

// NAME is preferred to PRETTY_NAME and VERSION to VERSION_ID. The cases also cover both kinds of
// quotes, a backslash escape, carriage returns, and a NAME with a byte that is not valid UTF-8,
// which is passed over for PRETTY_NAME.
TEST(DeviceInfo, TheSystemsNameAndVersionFromOsRelease) {
  struct Case {
    const char* text;
    SystemRelease expected;
  };
  // clang-format off
  const Case cases[] = {
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n"
       "VERSION=\"12 (bookworm)\"\nID=debian\n", {"Debian GNU/Linux", "12 (bookworm)"}},
      // A rolling release gives no VERSION; VERSION_ID when there is one.
      {"NAME=Arch\\ Linux\nVERSION_ID=rolling\n", {"Arch Linux", "rolling"}},
      {"NAME='Fedora Linux'\r\nVERSION=\"39 (Workstation Edition)\"\r\n", {"Fedora Linux", "39 (Workstation Edition)"}},
      // Comments, blank lines and lines without "=" are skipped; the last value wins.
      {"# NAME=Nope\n\n  NAME=\"First\"\ngarbage\nNAME=\"Second\"\n", {"Second", ""}},
      {"PRETTY_NAME=\"Some OS 3\"\n", {"Some OS 3", ""}},
      {"NAME=\"bad \xff byte\"\nPRETTY_NAME=Good\n", {"Good", ""}},
      {"", {"", ""}},
  };
  // clang-format on
  for (const auto& c : cases) {
    // Names the failing input in the output, since the cases share one expectation line.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseOsRelease(c.text), c.expected);
  }
}

}  // namespace
}  // namespace nolt_app
