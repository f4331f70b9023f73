/*
 * Implements the holding and answering behind the fakes, the harness that wires them into a
 * DashboardViewModel, and the builders for test data. A call from the view model is logged and its
 * completion is stored; nothing moves on until the test answers, and then the completion runs
 * directly inside the test's own call. Answered entries leave the core's queue while the log and
 * argument records stay, so tests can check both what is pending and what ever happened. make has
 * to run before a test uses the view model, and the fakes it passes in are the same objects the
 * test inspects.
 */
#include "app/viewmodel/view_model_fakes.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace nolt_app::testing {

void FakeCoreClient::snapshot(SnapshotCompletion c) {
  log.push_back("snapshot");
  calls.push_back({"snapshot", std::move(c)});
}
void FakeCoreClient::ingest(NetworkFlow flow, SnapshotCompletion c) {
  log.push_back("ingest " + flow.destination.ipAddress);
  calls.push_back({"ingest", std::move(c)});
}
void FakeCoreClient::ingestHostInventory(std::string envelope, SnapshotCompletion c) {
  log.push_back("inventory " + envelope);
  calls.push_back({"inventory", std::move(c)});
}
// The completion and the resume callback are held apart: answering "files" runs only the
// completion, and the test must run the entry in fileResumes itself.
void FakeCoreClient::ingestFileBatch(std::vector<std::string> batch, SnapshotCompletion c,
                                     std::function<void()> resume) {
  log.push_back("files " + std::to_string(batch.size()));
  calls.push_back({"files", std::move(c)});
  fileResumes.push_back(std::move(resume));
}
void FakeCoreClient::updateRule(std::string ruleID, bool enabled, std::optional<RiskLevel> severityOverride,
                                bool autoBlock, SnapshotCompletion c) {
  ruleUpdates.push_back({ruleID, enabled, severityOverride, autoBlock});
  log.push_back("rule " + ruleID);
  calls.push_back({"rule", std::move(c)});
}
// The path is copied into the record because the log line still needs it afterwards; the rule and
// scope are not used again and can be moved.
void FakeCoreClient::updateBlock(std::string path, bool blocked, std::optional<std::string> ruleID,
                                 std::optional<BlockScope> scope, bool pin, SnapshotCompletion c) {
  blockUpdates.push_back({path, blocked, std::move(ruleID), std::move(scope), pin});
  log.push_back(std::string(blocked ? "block " : "unblock ") + path);
  calls.push_back({"block", std::move(c)});
}
void FakeCoreClient::updateTrust(std::string ruleID, TrustSubject subject, bool trusted, SnapshotCompletion c) {
  log.push_back("trust " + ruleID + " " + subject.executablePath);
  trustUpdates.emplace_back(ruleID, trusted);
  calls.push_back({"trust", std::move(c)});
}
// The log tells the two uses apart, "binary" with a digest and "revoke" without, but the held call
// is named "binary" in both cases, so that is the name to answer.
void FakeCoreClient::updateBinaryTrust(TrustSubject subject, std::optional<std::string> digest, SnapshotCompletion c) {
  log.push_back(std::string(digest ? "binary " : "revoke ") + subject.executablePath);
  binaryUpdates.emplace_back(subject, digest);
  calls.push_back({"binary", std::move(c)});
}
// Held outside calls because its completion has another type. count, answer and answerAll
// therefore do not see it.
void FakeCoreClient::fingerprint(TrustSubject subject, std::function<void(std::optional<std::string>)> c) {
  log.push_back("fingerprint " + subject.executablePath);
  fingerprints.push_back(std::move(c));
}
// The held name follows the argument, so a test answers "pause" or "unpause" and fails if the view
// model sent the opposite.
void FakeCoreClient::setPaused(bool paused, SnapshotCompletion c) {
  log.push_back(paused ? "pause" : "unpause");
  calls.push_back({paused ? "pause" : "unpause", std::move(c)});
}
void FakeCoreClient::setDatabaseLimit(std::uint64_t bytes, SnapshotCompletion c) {
  log.push_back("limit " + std::to_string(bytes));
  limits.push_back(bytes);
  calls.push_back({"limit", std::move(c)});
}
void FakeCoreClient::clearLocalData(SnapshotCompletion c) {
  log.push_back("clear");
  calls.push_back({"clear", std::move(c)});
}
// Like fingerprint, this has its own queue and is not reached by answer or answerAll.
void FakeCoreClient::openGeoip(LocationDatabaseFiles files, std::function<void(AppResult<void>)> c) {
  log.push_back("geoip " + files.city.string());
  openedFiles.push_back(files);
  geoipOpens.push_back(std::move(c));
}

std::vector<std::string> FakeCoreClient::names() const {
  std::vector<std::string> out;
  for (const auto& call : calls) out.push_back(call.name);
  return out;
}

// Counts unanswered calls only, so the number drops with each answer. For a full history, use the
// log.
std::size_t FakeCoreClient::count(const std::string& name) const {
  return static_cast<std::size_t>(
      std::count_if(calls.begin(), calls.end(), [&](const Call& c) { return c.name == name; }));
}

void FakeCoreClient::answer(const std::string& name, SnapshotResult result) {
  // Searching from the front gives first-in, first-out order within a name, while calls of other
  // names keep their places.
  auto it = std::find_if(calls.begin(), calls.end(), [&](const Call& c) { return name.empty() || c.name == name; });
  ASSERT_NE(it, calls.end()) << "no held call " << name;
  // The completion is taken out and its entry erased before it runs, because it may make another
  // core call. That would add to the deque and invalidate the iterator.
  auto completion = std::move(it->completion);
  calls.erase(it);
  completion(std::move(result));
}

// The condition is checked again after each answer, so calls made by the completions are answered
// too. A completion that keeps requesting the same name would therefore never let this loop end.
void FakeCoreClient::answerAll(const std::string& name, const SnapshotResult& result) {
  while (name.empty() ? !calls.empty() : count(name) > 0) answer(name, result);
}

// The address is copied into asked first, since the next line moves it away.
void FakeGeolocation::lookup(std::string ipAddress, Resume resume) {
  asked.push_back(ipAddress);
  held.emplace_back(std::move(ipAddress), std::move(resume));
}

// Answers in the order of asking, whatever the address. The entry is removed before resume runs,
// so that resume can start another lookup.
void FakeGeolocation::answer(AppResult<std::optional<IPGeolocation>> result) {
  ASSERT_FALSE(held.empty());
  auto resume = std::move(held.front().second);
  held.pop_front();
  resume(std::move(result));
}

void FakeProvider::startMonitoring(std::function<void(NetworkFlow)> flow, FileBatchHandler batch,
                                   std::function<void(MonitoringStatus)> status) {
  ++starts;
  onFlow = std::move(flow);
  onFileBatch = std::move(batch);
  onStatus = std::move(status);
}

void FakeProvider::sendEnforcementControl(const nolt::macos::v1::EnforcementControl& control,
                                          std::function<void(bool)> completion) {
  controls.emplace_back(control, std::move(completion));
}

// Ignores the list it is given and counts the comparison. The reset is needed because moving from
// an optional leaves it engaged, and a second call would then return a leftover list.
std::vector<SecurityFinding> FakeAlertCenter::newFindings(const std::vector<SecurityFinding>&) {
  ++comparisons;
  if (!next) return {};
  auto out = std::move(*next);
  next.reset();
  return out;
}

ViewModelHarness::ViewModelHarness() = default;

ViewModelHarness::~ViewModelHarness() {
  // The view model goes first, while the clock and the fakes it uses still exist; only then does
  // the queued work run.
  vm.reset();
  // Work left behind must find the view model gone and do nothing.
  main->runPending();
}

// Fills the collaborators with shared pointers to the harness's fakes, so flags and replacements
// must be set before this call. A second call builds the new view model before the old one is
// destroyed, and the references returned earlier then dangle.
DashboardViewModel& ViewModelHarness::make(bool withCore, std::optional<std::string> initError) {
  DashboardCollaborators c;
  c.main = main;
  // Passed as a plain address, so the harness must stay in place and outlive the view model.
  c.wallClock = &clock;
  c.defaults = defaults;
  Device device;
  device.name = "lin-thinkpad";
  device.platform = "Linux";
  device.operatingSystemVersion = "6.1.0";
  c.device = device;
  c.provider = provider;
  // Without a core the geolocation service is left out as well; both pointers stay null.
  if (withCore) {
    c.coreClient = core;
    c.geolocationService = geolocation;
  }
  c.coreInitializationError = std::move(initError);
  c.alertCenter = alerts;
  c.hostInventory = inventory;
  if (withUpdater) c.locationUpdater = updaterInUse ? updaterInUse : std::shared_ptr<LocationUpdating>(updater);
  c.ai = aiInUse ? aiInUse : std::shared_ptr<AiCoordinating>(ai);
  c.activity = activity;
  c.applicationPath = std::string(CollectionSetupStep::installedApplicationPath());
  vm = std::make_unique<DashboardViewModel>(std::move(c));
  return *vm;
}

// Walks the start-up in order: pending work makes the view model ask for the current files, the
// answer leads it to open them in the core, and the last pump runs what that success queued. It
// needs a core and the fake updater, not a replacement in updaterInUse.
void ViewModelHarness::openDatabases() {
  pump();
  ASSERT_FALSE(updater->currentRequests.empty());
  auto request = std::move(updater->currentRequests.front());
  updater->currentRequests.pop_front();
  request(makePair("2025-06"));
  ASSERT_FALSE(core->geoipOpens.empty());
  auto open = std::move(core->geoipOpens.front());
  core->geoipOpens.pop_front();
  open(AppResult<void>());
  pump();
}

NetworkFlow makeFlow(int n, std::string app, std::string address, std::int64_t port) {
  NetworkFlow flow;
  // Pads n to the 12 digits of the last group, so 7 gives an id ending in 000000000007. n must not
  // be negative: the minus sign would make the id unparsable, and the result is dereferenced
  // unchecked.
  auto id = nolt_shared::Uuid::parse("00000000-0000-4000-8000-" + std::string(12 - std::to_string(n).size(), '0') +
                                     std::to_string(n));
  flow.id = *id;
  // Each step of n is one second, so flows with a higher n are also later: n = 7 gives
  // 1'700'000'007.
  flow.timestamp = Timestamp(std::chrono::seconds(1'700'000'000 + n));
  flow.firstSeen = flow.timestamp;
  flow.application.edit().name = app;
  flow.application.edit().executablePath = "/usr/bin/" + app;
  flow.destination.ipAddress = std::move(address);
  flow.destination.port = port;
  flow.state = ConnectionState::established;
  return flow;
}

SecurityFinding makeFinding(std::string id, RiskLevel severity, std::string app) {
  SecurityFinding finding;
  finding.id = std::move(id);
  finding.severity = severity;
  // Uses finding.id because id has already been moved from. An id of "f" gives "rule.f".
  finding.ruleID = "rule." + finding.id;
  finding.application.name = app;
  finding.application.executablePath = "/usr/bin/" + app;
  return finding;
}

LocationDatabasePair makePair(std::string month) {
  LocationDatabasePair pair;
  pair.files.city = "/data/dbip-city-lite-" + month + ".mmdb";
  pair.files.asn = "/data/dbip-asn-lite-" + month + ".mmdb";
  // Moved last, since both file names are built from it. The paths are only strings; no files are
  // created.
  pair.month = std::move(month);
  return pair;
}

// Wraps the code and text the way a core refusal reaches a completion, so it can be handed
// straight to answer.
SnapshotResult failure(std::string code, std::string detail) {
  return SnapshotResult(nolt_shared::err(AppError(CoreFailure{std::move(code), std::move(detail)})));
}

}  // namespace nolt_app::testing
