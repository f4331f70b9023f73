/*
 * Builds the fixed data that the window's tests look at and a view model that holds it.
 * makeFixture() sets the clocks and icons, optionally puts in the scripted AI, then applies
 * fixtureSnapshot() and pumps the harness. The snapshot's parts refer to one another by position
 * and by ids from idOf(), so the order of its lists matters. Many texts are looked up in the
 * interface language when the data is built, so a test must choose the language first.
 */
#include "app/ui/testing/ui_fixture.h"

#include <chrono>

#include "app/bridge/rule_catalog.h"
#include "app/bridge/snapshot_projection.h"
#include "app/model/evidence_labels.h"
#include "core/schema/snapshot.h"
#include "shared/base/ip_address.h"
#include "app/model/ui_language.h"
#include "app/ui/design/formatting.h"
#include "app/ui/design/program_icon.h"
#include "app/ui/testing/ai_fixture.h"

namespace nolt_app::ui::testing {

using namespace std::chrono_literals;

// sys_days gives midnight UTC of the day, and the hours and minutes are added to it, so the result
// does not depend on the machine's time zone.
Timestamp fixtureNow() {
  return Timestamp(std::chrono::sys_days(std::chrono::year(2026) / 3 / 4).time_since_epoch()) + 10h + 30min;
}

namespace {
// The same kind and number give the same id in each run, so one part can name another before that
// is built. The kind is the first byte and n fills the last four, high byte first: idOf(2, 4)
// starts with 02 and ends with 00000004. Flows use kind 1 and file events kind 2, which keeps
// equal numbers apart. Bytes 6 and 8 carry the version 4 and variant marks of a UUID.
nolt_shared::Uuid idOf(int kind, int n) {
  std::array<std::uint8_t, 16> bytes{};
  bytes[0] = static_cast<std::uint8_t>(kind);
  bytes[6] = 0x40;
  bytes[8] = 0x80;
  bytes[12] = static_cast<std::uint8_t>(n >> 24);
  bytes[13] = static_cast<std::uint8_t>(n >> 16);
  bytes[14] = static_cast<std::uint8_t>(n >> 8);
  bytes[15] = static_cast<std::uint8_t>(n);
  return nolt_shared::Uuid(bytes);
}

// A package's file is signed by its package (team: who vouches for it); any
// other file is unsigned.
ApplicationIdentity app(const char* name, const char* path, std::optional<std::string> bundle, std::int64_t pid,
                        const char* package, const char* team) {
  ApplicationIdentity a;
  a.name = name;
  a.executablePath = path;
  a.bundleIdentifier = std::move(bundle);
  a.processID = pid;
  // The process id with ":1" after it; the snapshot's correlation spells out "4410:1" to match the
  // updater made here.
  a.processInstanceID = std::to_string(pid) + ":1";
  a.stableID = path;
  a.attribution = AttributionQuality::exact;
  a.signingStatus = package ? SigningStatus::trusted : SigningStatus::unsigned_;
  if (package) a.signingIdentifier = package;
  if (team) a.teamIdentifier = team;
  return a;
}

// Holds pointers to string literals, and FlowSpec points to the constants below, so nothing here
// is owned or freed.
struct Place {
  const char* english;
  const char* chinese;
  const char* organization;
  const char* asn;
};
constexpr Place kLosAngeles{"Los Angeles", "洛杉矶", "Edgecast Inc.", "AS15133"};
constexpr Place kSeattle{"Seattle", "西雅图", "Fastly, Inc.", "AS54113"};
constexpr Place kDenver{"Denver", "丹佛", "Comcast Cable Communications", "AS7922"};
constexpr Place kBoston{"Boston", "波士顿", "Fastmail Pty Ltd", "AS11403"};
constexpr Place kChicago{"Chicago", "芝加哥", "Akamai Technologies", "AS20940"};

// One row of a flow table. `app` is an index into apps(), `ago` is counted back from fixtureNow(),
// and a null `city` leaves the flow without a geolocation.
struct FlowSpec {
  int app;
  std::optional<std::string> domain;
  const char* ip;
  std::int64_t port;
  FlowDirection direction;
  ConnectionState state;
  std::int64_t sent;
  std::int64_t received;
  std::chrono::seconds ago;
  const Place* city;
};

// The destination explained as the core explains it in a snapshot.
DestinationContext explainedDestination(const NetworkFlow& flow) {
  nolt_schema::domain::NetworkFlow core;
  // An address that does not parse leaves the core flow's address at its default instead of
  // failing.
  if (auto ip = nolt_shared::IpAddress::parse(flow.destination.ipAddress)) core.destination.ip_address = *ip;
  core.destination.port = static_cast<std::uint16_t>(flow.destination.port);
  core.direction = flow.direction == FlowDirection::inbound ? nolt_schema::domain::FlowDirection::inbound
                                                            : nolt_schema::domain::FlowDirection::outbound;
  // Filled by the core's own function and read back by the bridge's, so the fixture follows any
  // change in either of them.
  nolt::v1::DestinationContext wire;
  nolt_api::fill_destination_context(core, wire);
  return destinationContextFromSnapshot(wire);
}

// The order is part of the fixture: flow rows, findings, file events and manyFlows() pick a
// program by its index here, and two of them use a remainder of 5. Add or move an entry only
// together with those uses. The list is built once and shared.
const std::vector<ApplicationIdentity>& apps() {
  static const std::vector<ApplicationIdentity> list{
      app("Firefox", "/usr/lib/firefox/firefox", "org.mozilla.firefox", 2210, "firefox-esr", "MOZ4XHGQ2L"),
      app("curl", "/usr/bin/curl", std::nullopt, 812, "curl", nullptr),
      app("sshd", "/usr/sbin/sshd", std::nullopt, 97, "openssh-server", nullptr),
      app("Thunderbird", "/usr/lib/thunderbird/thunderbird", "org.mozilla.thunderbird", 3105, "thunderbird",
          "MOZ4XHGQ2L"),
      app("updater", "/tmp/.cache/updater", std::nullopt, 4410, nullptr, nullptr),
  };
  return list;
}

// `n` is the number in the flow's id and must differ between flows shown together; s.app must be a
// valid index into apps().
NetworkFlow makeFlow(int n, const FlowSpec& s) {
  NetworkFlow f;
  f.id = idOf(1, n);
  f.timestamp = fixtureNow() - s.ago;
  f.firstSeen = f.timestamp - 40s;
  f.application = apps()[static_cast<std::size_t>(s.app)];
  f.destination.domain = s.domain;
  f.destination.ipAddress = s.ip;
  f.destination.port = s.port;
  f.direction = s.direction;
  f.state = s.state;
  f.bytesSent = s.sent;
  f.bytesReceived = s.received;
  if (s.city) {
    // The location database names places in the interface language.
    const bool chinese = currentUILanguage() == UILanguage::simplifiedChinese;
    IPGeolocation g;
    g.ipAddress = s.ip;
    g.city = chinese ? s.city->chinese : s.city->english;
    g.countryName = chinese ? "美国" : "United States";
    g.countryCode = "US";
    g.organization = s.city->organization;
    g.autonomousSystemNumber = s.city->asn;
    g.source = "dbip";
    f.destination.geolocation = g;
  }
  // Comes after the address, port and direction are set, because the explanation is worked out
  // from them.
  f.destinationContext = explainedDestination(f);
  return f;
}

// A finding's evidence as the bridge words the core's one exact item.
std::vector<std::string> evidenceLines(const char* key, const char* value, const char* source, int confidence) {
  // The quality phrase is filled first and then goes into the evidence line as its third value, so
  // both templates are localized separately.
  const std::string quality = fillPlaceholders(localizedText("%@，来源 %@"), {localizedText("精确"), source});
  return {
      fillPlaceholders(localizedText("%@：%@（%@）"), {evidenceLabel(key), evidenceDisplayValue(key, value), quality}),
      fillPlaceholders(localizedText("置信度：%@%"), {confidence})};
}

// What the collector and the host inventories give on Linux: no exact byte
// counters for UDP, no launch items, no device management at all, and file
// events only once turned on.
CoreCapabilitySummary linuxCapabilities() {
  // Whatever is not set here keeps the default of its type; the members named below are the ones
  // the fixture turns on.
  CoreCapabilitySummary c;
  c.networkMetadata = c.applicationAttribution = c.domainAttribution = c.applicationSignature = true;
  c.executablePath = c.processEvents = c.inboundFlows = true;
  HostInventoryCoverage& h = c.hostInventories;
  h.applications = h.processes = h.listeningSockets = h.processTraffic = h.networkConfiguration = true;
  h.securityPosture = h.systemExtensions = true;
  return c;
}
}  // namespace

CoreSnapshotProjection fixtureSnapshot() {
  using D = FlowDirection;
  using S = ConnectionState;
  // Newest first, from 20 seconds to 25 minutes ago. Later code picks rows by index: 3 is the
  // inbound connection to sshd, 5 and 7 are the updater's two. A new row belongs at the end, or
  // those indexes must move with it.
  const FlowSpec specs[] = {
      {0, "example.com", "93.184.216.34", 443, D::outbound, S::established, 52'428'800, 1'204'000, 20s, &kLosAngeles},
      {0, "cdn.example.net", "151.101.2.132", 443, D::outbound, S::closed, 12'000, 4'800'000, 95s, &kSeattle},
      {1, std::nullopt, "104.18.27.120", 443, D::outbound, S::failed, 800, 0, 140s, nullptr},
      {2, std::nullopt, "73.22.141.9", 22, D::inbound, S::established, 93'000, 41'000, 300s, &kDenver},
      {3, "imap.example.org", "66.111.4.140", 993, D::outbound, S::established, 40'000, 2'300'000, 420s, &kBoston},
      {4, "static-45-77-8-19.example", "45.77.8.19", 8443, D::outbound, S::connecting, 1'000, 0, 480s, nullptr},
      {0, "www.example.edu", "23.215.0.138", 443, D::outbound, S::closed, 4'000, 610'000, 900s, &kChicago},
      {4, std::nullopt, "45.77.8.20", 443, D::outbound, S::closed, 25'000, 900, 1500s, nullptr},
  };
  CoreSnapshotProjection p;
  p.capabilities = linuxCapabilities();
  int n = 0;
  // The count goes up before use, so the ids run from 1 to 8 and flows[5] has number 6.
  for (const FlowSpec& s : specs) p.flows.push_back(makeFlow(++n, s));
  // The updater's process wrote the downloaded report around its connection.
  FileNetworkCorrelation link;
  // flows[5] is the updater's connection to port 8443. The file events do not exist yet, so the id
  // of the fourth one, report.pdf.part, is computed with idOf(2, 4); it must stay fourth in the
  // list below.
  link.flowID = p.flows[5].id;
  link.fileActivityIDs = {idOf(2, 4)};
  link.processInstanceID = "4410:1";
  link.confidence = 0.8;
  p.correlations = {link};

  // Finding texts come from the rule catalog in the current language, as the
  // bridge gives them to the window.
  auto finding = [&](const char* id, const char* ruleID, RiskLevel severity, int app, std::chrono::seconds ago) {
    // The title, summary and advice are looked up at this call, so a snapshot made after a change
    // of language has the new texts.
    const RuleCatalogEntry entry = ruleCatalogEntry(ruleID);
    SecurityFinding f;
    f.id = id;
    f.severity = severity;
    f.title = entry.title;
    f.summary = entry.summary;
    f.recommendation = entry.advice;
    f.ruleID = ruleID;
    f.application = apps()[static_cast<std::size_t>(app)];
    f.detectedAt = fixtureNow() - ago;
    return f;
  };
  // F-1 is about the updater, apps()[4]. Its subject, evidence, blockable path and trust subject
  // all give the same path, which must stay equal to the one in apps().
  SecurityFinding risky = finding("F-1", "APP-PATH-001", RiskLevel::high, 4, 470s);
  risky.subject = "/tmp/.cache/updater";
  risky.evidence = evidenceLines("application.executable_path", "/tmp/.cache/updater", "collector", 85);
  risky.blockableExecutablePath = "/tmp/.cache/updater";
  risky.trustSubject = TrustSubject{"/tmp/.cache/updater", "unsigned"};
  // Both flows belong to the updater, and connectionCount is set by hand, so it has to be kept
  // equal to the number of ids.
  risky.connectionIDs = {p.flows[5].id, p.flows[7].id};
  risky.connectionCount = 2;
  // F-2 is about sshd, apps()[2]. Its single connection is flows[3], the inbound one on port 22,
  // which agrees with the evidence value "1" and the count of 1.
  SecurityFinding failed = finding("F-2", "NET-INBOUND-001", RiskLevel::medium, 2, 290s);
  failed.evidence = evidenceLines("network.inbound_connection_count", "1", "flow", 70);
  failed.trustSubject = TrustSubject{"/usr/sbin/sshd", "platform"};
  failed.connectionIDs = {p.flows[3].id};
  failed.connectionCount = 1;
  // The findings are copied here, so later changes must go through p.findings, as the link to a
  // file event does below.
  p.findings = {risky, failed};

  const std::pair<const char*, FileOperation> files[] = {
      {"/home/user/.mozilla/firefox/profile/cookies.sqlite", FileOperation::wrote},
      {"/home/user/.ssh/known_hosts", FileOperation::openedForRead},
      {"/tmp/.cache/updater", FileOperation::executed},
      {"/home/user/Downloads/report.pdf.part", FileOperation::renamed},
      {"/home/user/.thunderbird/profile/Mail/inbox", FileOperation::modified},
  };
  int f = 0;
  for (const auto& [path, op] : files) {
    FileActivity a;
    // The count goes up here and the new value serves the rest of the round: the first file has
    // number 1 and is one minute old, the fifth is five minutes old.
    a.id = idOf(2, ++f);
    a.timestamp = fixtureNow() - std::chrono::seconds(60 * f);
    a.path = path;
    a.operation = op;
    // The number, not the zero-based position, picks the program: file 1 goes to curl, file 4 to
    // the updater as the correlation needs, and file 5 wraps round to Firefox.
    const auto& owner = apps()[static_cast<std::size_t>(f % 5)];
    // Read without a check, because app() gives each program in the list a path and a process id.
    a.executablePath = *owner.executablePath;
    a.processID = *owner.processID;
    a.processVersion = 1;
    // Of the five events, just the rename has a destination, and just the rename and the write
    // have a size; the others show how the window copes without them.
    if (op == FileOperation::renamed) {
      a.destinationPath = "/home/user/Downloads/report.pdf";
      a.fileSize = 2'457'600;
    }
    if (op == FileOperation::wrote) a.fileSize = 524'288;
    p.fileActivities.push_back(a);
  }
  // Set now because the events were missing when F-1 was made. Index 2 is the execution of
  // /tmp/.cache/updater, the path F-1 is about.
  p.findings[0].fileActivityIDs = {p.fileActivities[2].id};

  // Rules in every state, texts from the catalog.
  auto rule = [](const char* id, DetectionRule::State state) {
    const RuleCatalogEntry entry = ruleCatalogEntry(id);
    DetectionRule r;
    r.id = id;
    r.title = entry.title;
    r.summary = entry.summary;
    r.state = std::move(state);
    return r;
  };
  // Two rules are active, one is disabled and four are skipped. The skipped ones cover lists of
  // two, one and no names.
  p.rules = {rule("APP-PATH-001", DetectionRule::Active{}), rule("NET-INBOUND-001", DetectionRule::Active{}),
             rule("NET-PORT-001", DetectionRule::Disabled{}),
             rule("FILE-NET-001", DetectionRule::Skipped{{"file_events", "exact_byte_counters"}}),
             rule("PERSIST-LAUNCHD-001", DetectionRule::Skipped{{"launch_item_inventory"}}),
             rule("SYS-POSTURE-001", DetectionRule::Skipped{{}}),
             // The longest title, which must leave the row's switches whole.
             rule("NET-SERVICE-001", DetectionRule::Skipped{{"domain_attribution"}})};
  // By position in the list above: APP-PATH-001 blocks automatically, NET-INBOUND-001 is raised to
  // high, and the disabled NET-PORT-001 is lowered, so an override is present on a rule that is
  // off too.
  p.rules[0].autoBlock = true;
  p.rules[1].severityOverride = RiskLevel::high;
  p.rules[2].severityOverride = RiskLevel::low;

  // Two blocks, one scoped to a destination and its children, one by a rule.
  BlockedProgram curl;
  // The scope names the address and port of curl's failed flow, flows[2], so the block and the
  // flow can be seen together.
  curl.executablePath = "/usr/bin/curl";
  curl.ruleID = "NET-PORT-001";
  curl.blockedAt = fixtureNow() - 2h;
  BlockScope scope;
  scope.host = "104.18.27.120";
  scope.port = 443;
  scope.transport = "tcp";
  // An absolute time in Unix milliseconds: one hour after the fixed now, which is 11:30 UTC.
  // Against the real clock it would mean something else, so the clocks must be set to
  // fixtureNow().
  scope.expiresAtUnixMs =
      std::chrono::duration_cast<std::chrono::milliseconds>((fixtureNow() + 1h).time_since_epoch()).count();
  scope.includeChildren = true;
  curl.scope = scope;
  BlockedProgram tool;
  // Has no scope, unlike the block of curl. Going back 26 hours puts it at 08:30 on the day
  // before, so the list spans two dates.
  tool.executablePath = "/home/user/Downloads/tool";
  tool.source = BlockedProgram::Source::automatic;
  tool.ruleID = "APP-PATH-001";
  tool.blockedAt = fixtureNow() - 26h;
  p.blockedPrograms = {curl, tool};

  // A trusted binary and an approved behaviour.
  TrustedBehavior binary;
  // The length is passed because these are raw bytes; without it a zero byte would end the string
  // early.
  binary.binaryDigest = std::string(
      "\x9a\x91\x7c\x24\x40\x3b\x8c\xbb\x88\x78\xde\xb5\x5c\x3f\xc6\x25\xf4\x98\x48\x34\xc9\x09\xe4\x6c\xec\xd0\x45\xb7\xa9\xab\x5a\x11",
      32);
  // The part after the colon is the team that apps() gives Thunderbird, and the two must stay the
  // same.
  binary.subject = {"/usr/lib/thunderbird/thunderbird", "team_signed:MOZ4XHGQ2L"};
  binary.ruleTitle = localizedText("信任此应用");
  binary.trustedAt = fixtureNow() - 72h;
  binary.suppressedFindings = 2;
  TrustedBehavior approval;
  // This entry carries a rule and no digest, the one above a digest and no rule. Its subject
  // equals the trust subject of F-2, so the approval and the finding concern the same program.
  approval.ruleID = "NET-INBOUND-001";
  approval.ruleTitle = ruleCatalogEntry("NET-INBOUND-001").title;
  approval.subject = {"/usr/sbin/sshd", "platform"};
  approval.trustedAt = fixtureNow() - 5h;
  approval.suppressedFindings = 1;
  p.trustedBehaviors = {binary, approval};
  return p;
}

// The actions go round three programs, so each has seven of the 21. They lie 7 minutes apart, the
// last one 147 minutes back, which is still inside the three hours that `since` covers.
BlockedFlowReport fixtureReport(bool withPending) {
  BlockedFlowReport r;
  r.since = fixtureNow() - 3h;
  r.programs["/usr/bin/curl"] = {3, fixtureNow() - 12min};
  const char* paths[] = {"/usr/bin/curl", "/home/user/Downloads/tool", "/usr/lib/firefox/firefox"};
  // Runs in step with `paths`. The empty entry belongs to the tool, so seven actions come without
  // a destination.
  const char* destinations[] = {"104.18.27.120:443", "", "cdn.example.net:443"};
  for (int i = 0; i < 21; ++i) {
    NetworkAction a;
    a.id = "action-" + std::to_string(i + 1);
    a.path = paths[i % 3];
    a.destination = destinations[i % 3];
    a.time = fixtureNow() - std::chrono::minutes(7 * (i + 1));
    // Each third action, at i = 2, 5, 8 and so on, is an allowed first connection by Firefox; the
    // others are refused blocks.
    a.reason = localizedText(i % 3 == 2 ? "首次连接询问" : "阻断联网");
    a.outcome = localizedText(i % 3 == 2 ? "允许" : "拒绝");
    r.actions.push_back(std::move(a));
  }
  if (withPending) {
    // Stamped 12 and 14 seconds after the fixed now, so they differ and lie ahead of the fixture's
    // clock. The second path ends in a slash and so has no file name.
    r.pending = {{"request-1", "/usr/lib/firefox/firefox", "telemetry.example.org:443", fixtureNow() + 12s},
                 {"request-2", "/opt/tools/", "151.101.2.132:8443", fixtureNow() + 14s}};
  }
  return r;
}

void useFixtureDesktop() {
  const std::string root = NOLT_UI_FIXTURE_DESKTOP;
  useDesktopEntryFolders({root + "/applications"}, {});
  // Replaces the theme folders and the theme name for the whole process, so the icons do not
  // depend on the theme of the machine, and other tests in the same process see the change.
  QIcon::setThemeSearchPaths({QString::fromStdString(root + "/icons")});
  QIcon::setThemeName("hicolor");
}

// Defined here, where AiFixture is a complete type; the header just declares it, and a unique_ptr
// cannot delete an incomplete type.
UiFixture::UiFixture() = default;
UiFixture::~UiFixture() = default;

namespace {
// A null status leaves the harness with the AI it has by itself; otherwise the scripted core takes
// its place. The status is copied, so the caller's object may go after the call.
std::unique_ptr<UiFixture> makeFixture(const nolt::v1::AiStatus* aiStatus) {
  // The interface's now and the harness clock are separate and both are set to fixtureNow(),
  // before anything is built, so ages and expiry times agree. The interface's now is not put back
  // when the fixture goes.
  setUiNowForTesting(fixtureNow());
  useFixtureDesktop();
  auto fixture = std::make_unique<UiFixture>();
  fixture->harness.clock.setWallMs(
      std::chrono::duration_cast<std::chrono::milliseconds>(fixtureNow().time_since_epoch()).count());
  AiCoordinator* coordinator = nullptr;
  if (aiStatus) {
    fixture->ai = makeAiFixture(*fixture->harness.main);
    // The plain pointer is taken before the coordinator moves to the harness, since
    // fixture->ai->coordinator is null from then on.
    coordinator = fixture->ai->coordinator.get();
    fixture->ai->core.autoAnswer = true;
    fixture->ai->core.status = *aiStatus;
    // The harness now owns the coordinator, while the scripted core it talks to stays in
    // fixture->ai. Members are destroyed in reverse order, so `ai` has to stay declared before
    // `harness`.
    fixture->harness.aiInUse = std::shared_ptr<AiCoordinator>(std::move(fixture->ai->coordinator));
  }
  fixture->viewModel = &fixture->harness.make();
  fixture->viewModel->applySnapshot(fixtureSnapshot());
  // By now autoAnswer is on and the status is in place, so a command is answered within the call;
  // the pump then runs what was queued.
  if (coordinator) coordinator->refresh();
  fixture->harness.pump();
  return fixture;
}
}  // namespace

std::unique_ptr<UiFixture> makeUiFixture() { return makeFixture(nullptr); }

std::unique_ptr<UiFixture> makeUiFixtureWithAi(const nolt::v1::AiStatus& status) { return makeFixture(&status); }

// The ids run from seed + 1 to seed + count, so lists used together need seeds at least `count`
// apart: 100 flows from 0 and 100 from 100 give 1 to 200. Seeds below 8 repeat ids of the fixed
// snapshot. The seed must not be negative, because n % 5 is an index.
std::vector<NetworkFlow> manyFlows(int count, int seed) {
  std::vector<NetworkFlow> flows;
  flows.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const int n = seed + i;
    // The values repeat in cycles of different length to mix the cases: n = 3 has no domain and is
    // outbound, n = 4 is host4.example and inbound. Ages stay under one hour.
    FlowSpec s{n % 5,
               n % 3 ? std::optional<std::string>("host" + std::to_string(n % 997) + ".example") : std::nullopt,
               "198.51.100.1",
               443,
               n % 4 ? FlowDirection::outbound : FlowDirection::inbound,
               ConnectionState::established,
               1000 + n,
               2000 + n,
               std::chrono::seconds(n % 3600),
               nullptr};
    NetworkFlow f = makeFlow(n + 1, s);
    // Spreads the five programs over 50 names and stable ids; path and process id stay those of
    // the base program. As 50 is a multiple of 5, a name keeps its base: app-7 is always made from
    // apps()[2].
    f.application.edit().name = "app-" + std::to_string(n % 50);
    f.application.edit().stableID = "/usr/bin/app-" + std::to_string(n % 50);
    flows.push_back(std::move(f));
  }
  return flows;
}

}  // namespace nolt_app::ui::testing
