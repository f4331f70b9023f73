// Presentation helpers: set-up steps, destination explanations, evidence
// labels and the monitoring status.

#include <gtest/gtest.h>

#include "app/model/archive_names.h"

#include "app/model/collection_setup.h"
#include "app/model/destination_context_presentation.h"
#include "app/model/evidence_labels.h"
#include "app/model/monitoring_status.h"
#include "app/model/ui_language.h"

namespace nolt_app {
namespace {

namespace DCP = DestinationContextPresentation;
using State = CollectionSetupStepState;
using Phase = CollectionSetupPhase;

// Runs a check in both languages; texts are expected as the lookup of their keys.
class BothLanguages : public ::testing::TestWithParam<UILanguage> {
 protected:
  // The language is global state, so it is set before the test body runs; expected texts and the
  // code under test then look up their keys in the same language.
  void SetUp() override { setCurrentUILanguage(GetParam()); }
  // The setting outlives a test, so each one puts simplified Chinese back for those that run
  // later.
  void TearDown() override { setCurrentUILanguage(UILanguage::simplifiedChinese); }
};

// The lambda supplies the last part of the test name, as in
// Languages/BothLanguages.EvidenceValues/English. GoogleTest accepts only letters, digits and
// underscores there.
INSTANTIATE_TEST_SUITE_P(Languages, BothLanguages,
                         ::testing::Values(UILanguage::simplifiedChinese, UILanguage::english),
                         [](const auto& info) { return info.param == UILanguage::english ? "English" : "Chinese"; });

// Reduces the steps to their states, in step order, so that a whole row of the table below can be
// compared at once.
std::vector<State> states(Phase phase, bool unavailable, bool installed) {
  std::vector<State> out;
  for (const auto& step : CollectionSetupStep::steps(phase, unavailable, installed)) out.push_back(step.state);
  return out;
}

// Pins the state of all four steps for combinations of phase, unavailability and installation. The
// phase decides how far the steps have come, and the two flags then change single steps.
TEST(CollectionSetup, StepsFollowThePhase) {
  struct Case {
    Phase phase;
    bool unavailable;
    bool installed;
    std::vector<State> expected;
  };
  // The installed flag shows in the first step only: stopped gives done with it and needsAction
  // without. Running counts that step as done even when not installed, unless collection is also
  // unavailable. Unavailable turns the step in progress into failed, the third for enablingFilter
  // and the fourth for running, but leaves a stopped setup pending.
  const Case cases[] = {
      {Phase::awaitingExtensionApproval,
       false,
       false,
       {State::needsAction, State::needsAction, State::pending, State::pending}},
      {Phase::activatingExtension, false, true, {State::done, State::inProgress, State::pending, State::pending}},
      {Phase::enablingFilter, true, true, {State::done, State::done, State::failed, State::pending}},
      {Phase::enablingFilter, false, false, {State::needsAction, State::done, State::inProgress, State::pending}},
      {Phase::connecting, false, true, {State::done, State::done, State::done, State::inProgress}},
      {Phase::running, false, false, {State::done, State::done, State::done, State::done}},
      {Phase::running, true, false, {State::needsAction, State::done, State::done, State::failed}},
      {Phase::stopped, true, true, {State::done, State::pending, State::pending, State::pending}},
      {Phase::stopped, false, false, {State::needsAction, State::pending, State::pending, State::pending}},
  };
  for (const auto& c : cases) {
    // The rows share one EXPECT line, so the trace adds the phase, as its number, to a failure.
    SCOPED_TRACE(static_cast<int>(c.phase));
    EXPECT_EQ(states(c.phase, c.unavailable, c.installed), c.expected);
  }
  const auto steps = CollectionSetupStep::steps(Phase::stopped, false, true);
  // Must be fatal, since the loop below indexes the list of step IDs by the same positions.
  ASSERT_EQ(steps.size(), 4u);
  for (std::size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(steps[i].id, allCollectionSetupStepIDs()[i]);
}

// The path must match as a whole: a trailing slash, a suffix, a build directory or an empty path
// does not count as installed.
TEST(CollectionSetup, InstalledMeansThePrefixProgram) {
  const std::string installed(CollectionSetupStep::installedApplicationPath());
  EXPECT_TRUE(installed.ends_with("/bin/nolt"));
  EXPECT_TRUE(CollectionSetupStep::isInstalledInApplications(installed));
  for (const std::string& other : {installed + "/", installed + "-dev", std::string("/home/me/build/nolt"),
                                   std::string("/Applications/Nolt.app"), std::string("")})
    EXPECT_FALSE(CollectionSetupStep::isInstalledInApplications(other)) << other;
}

// A known key gives a short name and a description. An unknown one is shown as its own name with a
// fixed description, so "gopher" stays readable in portText too.
TEST_P(BothLanguages, ServiceTableAndMisses) {
  EXPECT_EQ(DCP::service("https"), (DCP::Service{"HTTPS", localizedText("加密的网页/API 通信")}));
  EXPECT_EQ(DCP::service("rdp").name, localizedText("远程桌面"));
  EXPECT_EQ(DCP::service("gopher"), (DCP::Service{"gopher", localizedText("未收录的服务")}));
  DestinationContext context;
  context.serviceKey = "gopher";
  EXPECT_EQ(DCP::portText(context), fillPlaceholders(localizedText("常用于 %@"), {"gopher"}));
}

TEST_P(BothLanguages, SummaryAndPortSummary) {
  // Without a context both summaries fall back to protocol and port alone.
  EXPECT_EQ(DCP::summary("UDP", 53, std::nullopt), "UDP 53");
  EXPECT_EQ(DCP::portSummary("UDP", 53, std::nullopt), "UDP 53");
  // The service key is set on purpose: for a remote client the port is the peer's source port, so
  // https must not appear in either text.
  DestinationContext inbound;
  inbound.portRole = DestinationContext::PortRole::remoteClient;
  inbound.serviceKey = "https";
  inbound.addressScope = DestinationContext::AddressScope::privateNetwork;
  // A middle dot between spaces, written as its two UTF-8 bytes.
  const std::string dot = " \xC2\xB7 ";
  EXPECT_EQ(DCP::summary("TCP", 51234, inbound),
            "TCP 51234" + dot + localizedText("对端源端口，不代表服务") + dot + localizedText("局域网/内部地址"));
  // The short form leaves out protocol and port and uses a shorter wording for the role.
  EXPECT_EQ(DCP::portSummary("TCP", 51234, inbound),
            localizedText("对端源端口") + dot + localizedText("局域网/内部地址"));
  // A default context is not the same as no context: it yields the texts for unknown use and
  // unknown address type instead of "TCP 9".
  DestinationContext unknown;
  EXPECT_EQ(DCP::portSummary("TCP", 9, unknown), localizedText("用途未知端口") + dot + localizedText("地址类型未知"));
  EXPECT_EQ(DCP::portText(unknown), localizedText("用途未知/自定义服务"));
}

// Compares with literal English sentences instead of looked-up keys, so it also catches a changed
// translation or a wrong order of the filled-in parts.
TEST(DestinationContextPresentation, EnglishDetailLinesOfAKnownService) {
  setCurrentUILanguage(UILanguage::english);
  DestinationContext c;
  c.addressScope = DestinationContext::AddressScope::publicAddress;
  c.addressBlockKey = "global_unicast";
  c.addressBlock = "203.0.113.0/24";
  c.addressSource = "iana.ipv4_special_registry";
  c.serviceKey = "https";
  c.serviceConfidence = DestinationContext::Confidence::high;
  c.serviceSource = "iana.service_names_port_numbers";
  const auto lines = DCP::detailLines("TCP", 443, c);
  // Fatal, because the lines are indexed below. One line is for the port and one for the address.
  ASSERT_EQ(lines.size(), 2u) << "no caveats, no caveat line";
  EXPECT_EQ(lines[0].title, "Port TCP 443");
  EXPECT_EQ(lines[0].text,
            "Commonly used for HTTPS: Encrypted web/API traffic. Basis: inferred from port conventions (confidence "
            "High, source IANA Service Name and Port Number Registry).");
  EXPECT_EQ(lines[1].title, "Address type");
  EXPECT_EQ(lines[1].text,
            "Public address (203.0.113.0/24): Public unicast address. Basis: computed from the address range "
            "(certain, source IANA IPv4 Special-Purpose Address Registry).");
  // There is no fixture here to restore the language, so the test does it itself.
  setCurrentUILanguage(UILanguage::simplifiedChinese);
}

// Keys with no text of their own must reach the reader unchanged rather than vanish, whether they
// name an address block, a source or a caveat.
TEST_P(BothLanguages, DetailLinesKeepUnknownKeysAndJoinCaveats) {
  DestinationContext c;
  c.portRole = DestinationContext::PortRole::remoteClient;
  c.serviceKey = "https";
  c.addressBlockKey = "mystery_block";
  c.addressSource = "mystery.source";
  c.caveatKeys = {"port.peer_source_port", "unknown.caveat"};
  const auto lines = DCP::detailLines("TCP", 50000, c);
  ASSERT_EQ(lines.size(), 3u);
  // The remote client role again wins over the https key.
  EXPECT_EQ(lines[0].text, localizedText("入站连接的对端源端口，通常是临时分配的，不代表对方运行的服务。"));
  // The pattern takes address type, block and description. No block is set, so the second part is
  // empty and no parentheses appear.
  EXPECT_EQ(lines[1].text,
            fillPlaceholders(localizedText("%@%@：%@。"), {localizedText("地址类型未知"), "", "mystery_block"}) +
                fillPlaceholders(localizedText("依据：地址段计算（确定，来源 %@）。"), {"mystery.source"}));
  EXPECT_EQ(lines[2].title, localizedText("证据边界"));
  // Caveats share one line entry, separated by a newline in the order of their keys; the known one
  // is translated and the unknown one kept as it is.
  EXPECT_EQ(lines[2].text,
            localizedText("入站连接中该端口是对端的源端口，不能当作服务端口解读。") + "\nunknown.caveat");
}

// A signature value is a status and a team split at the first colon, so "team_signed:A:B" has the
// team "A:B". When one side is empty only the other is shown, and "::" comes back whole. The key
// decides how a value is read: "true" becomes a yes for the quarantine flag but stays "true" for a
// byte count.
TEST_P(BothLanguages, EvidenceValues) {
  struct Case {
    const char* key;
    const char* value;
    std::string expected;
  };
  const Case cases[] = {
      {"process.signature", "team_signed:ABCDE12345",
       fillPlaceholders(localizedText("%@（团队 %@）"), {localizedText("开发者签名"), "ABCDE12345"})},
      {"process.signature", "team_signed:", localizedText("开发者签名")},
      {"process.signature", ":ABCDE12345", "ABCDE12345"},
      {"process.signature", "team_signed:A:B",
       fillPlaceholders(localizedText("%@（团队 %@）"), {localizedText("开发者签名"), "A:B"})},
      {"process.signature", "::", "::"},
      {"launch_item.kind", "daemon", localizedText("LaunchDaemon")},
      {"launch_item.kind", "cron_job", "cron_job"},
      {"security_control.kind", "system_integrity_protection", localizedText("系统完整性保护（SIP）")},
      {"network.bytes_sent", "true", "true"},
      {"process.executable_quarantined", "true", localizedText("是")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.value);
    EXPECT_EQ(evidenceDisplayValue(c.key, c.value), c.expected);
  }
  EXPECT_EQ(evidenceLabel("process.name"), localizedText("进程名"));
  EXPECT_EQ(evidenceLabel("made.up_key"), "made.up_key");
}

TEST(EvidenceLabels, EnglishSignatureValue) {
  setCurrentUILanguage(UILanguage::english);
  // No name lookup is set yet, so the identifier itself is shown.
  EXPECT_EQ(evidenceDisplayValue("process.signature", "team_signed:ABCDE12345"), "Package (from ABCDE12345)");
  // This lookup answers Debian for whatever it is asked, so the checks below show that the name
  // replaces the identifier for both an intact and a changed package.
  setArchiveNameLookup([](std::string_view) -> std::optional<std::string> { return "Debian"; });
  EXPECT_EQ(evidenceDisplayValue("process.signature", "team_signed:DA6TWPAD7P"), "Package (from Debian)");
  EXPECT_EQ(evidenceDisplayValue("process.signature", "invalid:DA6TWPAD7P"),
            "Changed since it was installed (from Debian)");
  // The lookup is global like the language; an empty function removes it, so that later tests do
  // not get names from this one.
  setArchiveNameLookup({});
  setCurrentUILanguage(UILanguage::simplifiedChinese);
}

// The subject is chosen by a ranking of keys, not by position in the list: the launch item label
// is added last and still wins over the executable path. An item with an empty value is passed
// over.
TEST(EvidenceLabels, SubjectFollowsKeyPreference) {
  std::vector<EvidenceItem> items{{"network.dns_server", ""}, {"process.executable_path", "/usr/bin/curl"}};
  EXPECT_EQ(primaryEvidenceSubject(items), "/usr/bin/curl");
  items.push_back({"launch_item.label", "org.example.agent"});
  EXPECT_EQ(primaryEvidenceSubject(items), "org.example.agent");
  // One value is empty and a byte count is no subject, so nothing is left to choose.
  EXPECT_EQ(primaryEvidenceSubject({{"network.dns_server", ""}, {"network.bytes_sent", "10"}}), std::nullopt);
  // The chosen value goes through the display texts, so the raw "gatekeeper" is not shown.
  EXPECT_EQ(primaryEvidenceSubject({{"security_control.kind", "gatekeeper"}}), localizedText("Gatekeeper"));
}

// The title is fixed text for the status, while the guidance of an unavailable status is the given
// reason word for word, whatever the current language.
TEST_P(BothLanguages, MonitoringStatusTexts) {
  const auto reason = MonitoringStatus::unavailable("Nolt Core failed to initialize.");
  EXPECT_EQ(reason.title(), localizedText("真实采集不可用"));
  EXPECT_EQ(reason.guidance(), "Nolt Core failed to initialize.");
  const auto chineseReason = MonitoringStatus::unavailable("本地 Nolt Core 不可用。");
  EXPECT_EQ(chineseReason.guidance(), "本地 Nolt Core 不可用。") << "the reason is never looked up again";
  EXPECT_EQ(MonitoringStatus::of(MonitoringStatus::Kind::running).guidance(),
            localizedText("只记录连接的程序、地址、端口和字节数；不读取网络内容，不解密加密连接。"));
  // Equality takes in both the kind and the reason, so a changed reason alone makes a different
  // status.
  EXPECT_NE(MonitoringStatus::of(MonitoringStatus::Kind::running), MonitoringStatus::unavailable(""));
  EXPECT_NE(MonitoringStatus::unavailable("a"), MonitoringStatus::unavailable("b"));
  EXPECT_EQ(MonitoringStatus::unavailable("a"), MonitoringStatus::unavailable("a"));
}

// Unavailable is the one status tested here without a phase of its own; its caller gets nullopt
// and has to choose what to show.
TEST(MonitoringStatus, SetupPhaseOfEachStatus) {
  using Kind = MonitoringStatus::Kind;
  const std::pair<Kind, std::optional<Phase>> cases[] = {
      {Kind::stopped, Phase::stopped},
      {Kind::activatingExtension, Phase::activatingExtension},
      {Kind::awaitingUserApproval, Phase::awaitingExtensionApproval},
      {Kind::enablingFilter, Phase::enablingFilter},
      {Kind::connectingToProvider, Phase::connecting},
      {Kind::running, Phase::running},
  };
  for (const auto& [kind, phase] : cases) EXPECT_EQ(setupPhaseForStatus(MonitoringStatus::of(kind)), phase);
  EXPECT_EQ(setupPhaseForStatus(MonitoringStatus::unavailable("x")), std::nullopt);
}

// Starts from full coverage so that a test can clear single flags and see just their effect. The
// flags are listed by hand: a new one that starts false and counts as missing must be added here,
// or the first check of the test below fails.
CoreCapabilitySummary allReceived() {
  CoreCapabilitySummary s;
  for (bool* f : {&s.networkMetadata, &s.applicationAttribution, &s.exactByteCounters, &s.domainAttribution,
                  &s.applicationSignature, &s.executablePath, &s.processEvents, &s.fileEvents, &s.inboundFlows})
    *f = true;
  auto& h = s.hostInventories;
  for (bool* f : {&h.launchItems, &h.applications, &h.processes, &h.listeningSockets, &h.processTraffic,
                  &h.networkConfiguration, &h.securityPosture, &h.systemExtensions, &h.deviceManagement})
    *f = true;
  return s;
}

TEST_P(BothLanguages, MissingItemsAndCoverage) {
  auto s = allReceived();
  EXPECT_TRUE(s.missingItems().empty());
  s.processEvents = false;
  s.fileEvents = false;
  // Both flags are cleared but one item is reported: missing process events are not listed by
  // themselves.
  EXPECT_EQ(s.missingItems(), std::vector<std::string>{localizedText("文件活动")});
  s = allReceived();
  s.hostInventories.securityPosture = false;
  s.hostInventories.deviceManagement = false;
  EXPECT_EQ(s.missingItems(), (std::vector<std::string>{localizedText("系统安全设置"), localizedText("设备管理")}));
  s.networkMetadata = false;
  // The two cleared sections are still missing at this point, so the front item shows the order.
  EXPECT_EQ(s.missingItems().front(), localizedText("网络连接")) << "capabilities come before sections";

  const auto items = s.hostInventories.items();
  ASSERT_EQ(items.size(), 9u);
  EXPECT_EQ(items.front().name, localizedText("启动项"));
  // Nine sections less the two cleared above.
  EXPECT_EQ(s.hostInventories.coveredItems().size(), 7u);
  // A default coverage still lists all nine sections, with none of them covered.
  EXPECT_EQ(HostInventoryCoverage{}.items().size(), 9u);
  EXPECT_TRUE(HostInventoryCoverage{}.coveredItems().empty());
}

}  // namespace
}  // namespace nolt_app
