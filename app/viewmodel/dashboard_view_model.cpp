/*
 * Builds the dashboard's view model from its collaborators and holds the small setters that the
 * rest of the class uses to change its state. The constructor loads the saved settings, opens the
 * location databases and connects the provider and the alert center, whose callbacks come back as
 * calls on the view model through guarded. Changes go through assign together with the signal that
 * announces them, so a field written directly would leave the window showing the old value.
 */
#include "app/viewmodel/dashboard_view_model.h"

#include <algorithm>

#include "app/model/ui_language.h"
#include "app/viewmodel/device_info.h"
#include "platform/log/log.h"

namespace nolt_app {

// A core client error words its own description; the other kinds of error go through errorDetail.
std::string errorDescription(const AppError& error) {
  if (const auto* client = std::get_if<NoltCoreClientError>(&error)) return client->errorDescription();
  return errorDetail(error);
}

// The collaborators are moved out of c, so the initialization error is decided by the member
// coreClient_, not by c.coreClient, which is empty by then. That needs coreClient_ to be declared
// first. wallClock is dereferenced and has to be set.
DashboardViewModel::DashboardViewModel(DashboardCollaborators c, QObject* parent)
    : QObject(parent),
      main_(std::move(c.main)),
      wallClock_(*c.wallClock),
      defaults_(std::move(c.defaults)),
      provider_(std::move(c.provider)),
      coreClient_(std::move(c.coreClient)),
      ai_(std::move(c.ai)),
      coreInitializationError_(coreClient_ ? std::nullopt : std::move(c.coreInitializationError)),
      geolocationService_(std::move(c.geolocationService)),
      hostInventory_(std::move(c.hostInventory)),
      alertCenter_(std::move(c.alertCenter)),
      activity_(std::move(c.activity)),
      locationUpdater_(std::move(c.locationUpdater)),
      applicationPath_(std::move(c.applicationPath)),
      clientVersion_(std::move(c.clientVersion)),
      geolocationGeneration_(newGeneration()) {
  // With nothing saved, file monitoring and asking at the first connection are off, while
  // automatic location updates are on.
  fileMonitoringEnabled_ = defaults_->boolValue(kFileMonitoringKey).value_or(false);
  locationAutoUpdate_ = defaults_->boolValue(kLocationAutoUpdateKey).value_or(true);
  locationLastChecked_ = defaults_->dateValue(kLocationLastCheckedKey);
  askFirstConnection_ = defaults_->boolValue(kAskFirstConnectionKey).value_or(false);
  device_ = c.device ? std::move(*c.device) : makeCurrentDevice(now());

  const std::int64_t savedLimit = savedStorageLimit();
  // Sent only when it differs from the default, so an ordinary start makes no extra call to the
  // core.
  if (coreClient_ && savedLimit != kDefaultStorageLimitMB) applyStorageLimit(savedLimit);
  openLocationDatabases();
  // Comes before the provider is given the file monitoring setting, so that a status it reports in
  // response finds its callback.
  installProviderCallbacks();
  provider_->setFileMonitoring(fileMonitoringEnabled_);
  installAlertCallbacks();
  // Posted so that the authorization is not asked for in the middle of construction, when nothing
  // can be connected to the signals yet.
  post([](DashboardViewModel& vm) { vm.alertCenter_->refreshAuthorization(); });
}

// Releases only: pending timers and completions find the QPointer empty.
DashboardViewModel::~DashboardViewModel() {
  // Both tasks are optional and are cancelled only if one is pending.
  if (bannerDismissal_) main_->cancel(*bannerDismissal_);
  if (expirationTask_) main_->cancel(*expirationTask_);
  endAutomaticLocationUpdates();
}

void DashboardViewModel::installProviderCallbacks() {
  // Filled in completely before it is handed over in a single call, so the provider gets the
  // callbacks as one set.
  NetworkFlowProviding::Callbacks callbacks;
  callbacks.onEnforcementChange =
      guarded<bool>([](DashboardViewModel& vm, bool active) { vm.enforcementChanged(active); });
  callbacks.onEnforcementReport = guarded<BlockedFlowReport>(
      [](DashboardViewModel& vm, BlockedFlowReport report) { vm.receiveEnforcementReport(std::move(report)); });
  callbacks.onFlowEventsDropped =
      guarded<std::int64_t>([](DashboardViewModel& vm, std::int64_t n) { vm.flowEventsDropped(n); });
  callbacks.onFileStatus =
      guarded<FileMonitoringStatus, std::int64_t>([](DashboardViewModel& vm, FileMonitoringStatus status,
                                                     std::int64_t dropped) { vm.fileStatusChanged(status, dropped); });
  // Goes straight to the alert center and changes no state here; the status itself arrives through
  // monitoringStatusChanged.
  callbacks.onProtectionLost = guarded<>([](DashboardViewModel& vm) { vm.alertCenter_->notifyProtectionOff(); });
  provider_->setCallbacks(std::move(callbacks));
}

void DashboardViewModel::installAlertCallbacks() {
  alertCenter_->setOnOpen(
      guarded<std::string>([](DashboardViewModel& vm, std::string id) { vm.openFinding(std::move(id)); }));
  alertCenter_->setOnAuthorizationChange(guarded<NotificationAuthorization>(
      [](DashboardViewModel& vm, NotificationAuthorization a) { vm.notificationAuthorizationChanged(a); }));
}

// Runs work on the main executor with the view model as its argument, through guarded, so work
// still queued when the object is destroyed does not touch it.
void DashboardViewModel::post(std::function<void(DashboardViewModel&)> work) {
  main_->post(guarded<>(std::move(work)));
}

nolt_shared::Uuid DashboardViewModel::newGeneration() const {
  // Making a random id can fail; the default Uuid then takes its place, as the constructor needs a
  // value.
  auto id = nolt_shared::Uuid::new_v4();
  return id ? *id : nolt_shared::Uuid();
}

Timestamp DashboardViewModel::now() const { return Timestamp(std::chrono::milliseconds(wallClock_.wallMs())); }

// For a core that is missing when it is needed; the error from its initialization is preferred
// because it says why.
std::string DashboardViewModel::coreUnavailableText() const {
  return coreInitializationError_ ? *coreInitializationError_ : localizedText("本地 Nolt Core 不可用。");
}

std::string DashboardViewModel::coreInitializationFailedText() const {
  return coreInitializationError_ ? *coreInitializationError_ : localizedText("Nolt Core 初始化失败。");
}

// Accepts only the limits on offer. A saved value that is not among them gives the default, and
// the constructor then leaves the core's limit alone.
std::int64_t DashboardViewModel::savedStorageLimit() const {
  const std::int64_t saved = defaults_->integerValue(kDatabaseLimitKey).value_or(0);
  const auto& choices = kStorageLimitChoicesMB;
  return std::find(std::begin(choices), std::end(choices), saved) != std::end(choices) ? saved : kDefaultStorageLimitMB;
}

void DashboardViewModel::setRuleUpdateError(std::optional<std::string> text) {
  assign(ruleUpdateError_, std::move(text), &DashboardViewModel::ruleUpdateErrorChanged);
}
void DashboardViewModel::setBlockUpdateError(std::optional<std::string> text) {
  assign(blockUpdateError_, std::move(text), &DashboardViewModel::blockUpdateErrorChanged);
}
void DashboardViewModel::setTrustUpdateError(std::optional<std::string> text) {
  assign(trustUpdateError_, std::move(text), &DashboardViewModel::trustUpdateErrorChanged);
}
void DashboardViewModel::setMonitoringStatus(MonitoringStatus status) {
  // Worked out before status is moved into the member on the next line.
  const auto phase = setupPhaseForStatus(status);
  assign(monitoringStatus_, std::move(status), &DashboardViewModel::monitoringStatusChanged);
  // Some statuses say nothing about the setup; the phase then stays as it was.
  if (phase) assign(setupPhase_, *phase, &DashboardViewModel::setupPhaseChanged);
}
void DashboardViewModel::setSelectedSection(DashboardSection section) {
  assign(selectedSection_, section, &DashboardViewModel::selectedSectionChanged);
}
void DashboardViewModel::setPresentedFindingID(std::optional<std::string> id) {
  assign(presentedFindingID_, std::move(id), &DashboardViewModel::presentedFindingIDChanged);
}
void DashboardViewModel::setSelectedApplicationID(std::optional<std::string> id) {
  assign(selectedApplicationID_, std::move(id), &DashboardViewModel::selectedApplicationIDChanged);
}
void DashboardViewModel::setAskFirstConnection(bool ask) {
  // Read before assign overwrites it, because the call at the end is given the old value, not the
  // new one.
  const bool previous = askFirstConnection_;
  assign(askFirstConnection_, ask, &DashboardViewModel::askFirstConnectionChanged);
  askFirstConnectionChanged(previous);
}

}  // namespace nolt_app
