/*
 * Opens a file-event client for one user, connects it to a sink that filters and forwards its
 * messages, and turns the outcome into a state for the caller. A start keeps the new client and
 * sink in local variables until the subscription succeeds, so a failure on the way leaves the
 * monitor stopped. Start, stop and the destructor share one teardown, run under the monitor's
 * lock. The ancestry session follows the same life: it begins after the subscription and ends
 * first in the teardown.
 */
#include "extension/files/endpoint_security_monitor.h"

#include <array>
#include <string>
#include <utility>

#include "platform/file_events/user_places.h"
#include "platform/log/log.h"

namespace nolt_extension {

using nolt::macos::v1::EndpointSecurityState;
using nolt_platform::EsEventType;
using nolt_platform::EsNewClientResult;

namespace {

constexpr const char* kSubsystem = "org.nolt.network-filter";
constexpr const char* kCategory = "FileMonitor";

// The exit notification feeds ancestry only: its entries leave with their process.
constexpr std::array<EsEventType, 7> kSubscribedEvents = {
    EsEventType::open,  EsEventType::create, EsEventType::write, EsEventType::rename,
    EsEventType::close, EsEventType::exec,   EsEventType::exit,
};

void logLine(nolt_platform::LogLevel level, const std::string& text) {
  nolt_platform::log(level, kSubsystem, kCategory, text);
}

// Takes the raw number because the source may return one the enum does not list; such a value, 77
// for instance, falls to the default and becomes FAILED.
EndpointSecurityState stateOf(std::uint32_t result) {
  switch (static_cast<EsNewClientResult>(result)) {
    case EsNewClientResult::errNotEntitled: return nolt::macos::v1::ENDPOINT_SECURITY_STATE_NOT_ENTITLED;
    case EsNewClientResult::errNotPermitted: return nolt::macos::v1::ENDPOINT_SECURITY_STATE_FULL_DISK_ACCESS_REQUIRED;
    case EsNewClientResult::errNotPrivileged: return nolt::macos::v1::ENDPOINT_SECURITY_STATE_NOT_PRIVILEGED;
    case EsNewClientResult::errTooManyClients: return nolt::macos::v1::ENDPOINT_SECURITY_STATE_TOO_MANY_CLIENTS;
    default: return nolt::macos::v1::ENDPOINT_SECURITY_STATE_FAILED;
  }
}

std::string joinedPlaces(const std::vector<std::string>& places) {
  std::string out;
  // The separator depends on what is already written, so "/a/" and "/b/" give "/a/, /b/" and an
  // empty list gives an empty text.
  for (const auto& p : places) out += (out.empty() ? "" : ", ") + p;
  return out;
}

}  // namespace

EndpointSecurityMonitor::PlacesOf EndpointSecurityMonitor::defaultPlacesOf() {
  return [](std::uint32_t userID) { return nolt_platform::watchedPlacesOf(userID); };
}

EndpointSecurityMonitor::OwnDataOf EndpointSecurityMonitor::defaultOwnDataOf() {
  return [](std::uint32_t userID, std::int32_t pid) { return nolt_platform::ownDataPlacesOf(userID, pid); };
}

// The service and the recorder are kept by reference. The recorder must outlive the monitor, since
// the destructor may still end a session on it.
EndpointSecurityMonitor::EndpointSecurityMonitor(nolt_platform::FileEventService& service, AncestryRecorder& ancestry,
                                                 PlacesOf placesOf, OwnDataOf ownDataOf)
    : service_(service), ancestry_(ancestry), placesOf_(std::move(placesOf)), ownDataOf_(std::move(ownDataOf)) {}

EndpointSecurityMonitor::~EndpointSecurityMonitor() {
  std::lock_guard guard(lock_);
  stopLocked();
}

EndpointSecurityState EndpointSecurityMonitor::start(std::uint32_t userID, std::int32_t excludedPID,
                                                     EndpointSecuritySink::Deliver deliver) {
  std::lock_guard guard(lock_);
  // Comes before every check, so a start that fails further down has still ended the previous
  // session.
  stopLocked();
  const std::string user = "uid " + std::to_string(userID);
  if (!service_.entitled()) {
    logLine(nolt_platform::LogLevel::error,
            "Cannot open file events for " + user +
                ": the network filter runs without CAP_SYS_ADMIN, which fanotify needs");
    return nolt::macos::v1::ENDPOINT_SECURITY_STATE_NOT_ENTITLED;
  }
  auto session = nolt_shared::Uuid::new_v4();
  if (!session) return nolt::macos::v1::ENDPOINT_SECURITY_STATE_FAILED;
  auto places = placesOf_(userID);
  auto ownData = ownDataOf_(userID, excludedPID);
  // The callback holds its own shared pointer to the sink, so a message that arrives while the
  // monitor drops sink_ still finds a live object.
  auto sink = std::make_shared<EndpointSecuritySink>(userID, excludedPID, std::move(deliver), ancestry_, *session,
                                                     places, ownData);
  auto made = service_.newClient(places, [sink](const nolt_platform::EsMessage& m) { sink->handle(m); });
  if (made.result != static_cast<std::uint32_t>(EsNewClientResult::success)) {
    logLine(nolt_platform::LogLevel::error, "Cannot open file events for " + user + ": " +
                                                (made.why.empty() ? "the source refused" : made.why) + " (result " +
                                                std::to_string(made.result) + ")");
    return stateOf(made.result);
  }
  // A reason can come with success too: then some places are not covered, and the session goes on
  // with the rest.
  if (!made.why.empty()) logLine(nolt_platform::LogLevel::notice, "File events for " + user + " leave out " + made.why);
  if (!made.client) {
    logLine(nolt_platform::LogLevel::error, "The file event source opened without a client");
    return nolt::macos::v1::ENDPOINT_SECURITY_STATE_FAILED;
  }
  // The window's own store is written at every event it stores; left to the
  // sink, each write would be an event built, queued and read only to be
  // dropped.
  std::vector<std::string> leftOut;
  // A folder the source cannot leave out does not fail the start, because the sink was given the
  // same list and drops those paths itself. This runs before subscribing, so that the exclusions
  // are in place when events begin.
  for (const auto& place : ownData) {
    const std::string why = made.client->leaveOut(place);
    if (why.empty()) leftOut.push_back(place);
    else logLine(nolt_platform::LogLevel::notice, "File events of " + place + " still arrive: " + why);
  }
  if (!made.client->subscribe(kSubscribedEvents)) {
    logLine(nolt_platform::LogLevel::error, "Cannot subscribe to file events");
    // This session has not been begun yet, so a recorder must accept an end without a matching
    // begin.
    ancestry_.endSession(sink->lineageSession());
    sink->deactivate();
    if (!made.client->close()) {
      logLine(nolt_platform::LogLevel::error, "Cannot close the file event client after a failed subscribe");
    }
    return nolt::macos::v1::ENDPOINT_SECURITY_STATE_FAILED;
  }
  client_ = std::move(made.client);
  sink_ = std::move(sink);
  ancestry_.beginSession(sink_->lineageSession());
  logLine(nolt_platform::LogLevel::info, "File metadata monitor started for " + user + " in " + joinedPlaces(places) +
                                             (leftOut.empty() ? "" : ", leaving out " + joinedPlaces(leftOut)));
  return nolt::macos::v1::ENDPOINT_SECURITY_STATE_RUNNING;
}

void EndpointSecurityMonitor::stop() {
  std::lock_guard guard(lock_);
  stopLocked();
}

bool EndpointSecurityMonitor::isRunning() const {
  std::lock_guard guard(lock_);
  return client_ != nullptr;
}

// The caller must hold lock_. Unsubscribe and close failures are only logged: both pointers are
// dropped regardless, so the monitor counts as stopped.
void EndpointSecurityMonitor::stopLocked() {
  if (sink_) {
    ancestry_.endSession(sink_->lineageSession());
    // Waits for a delivery in progress, with the monitor's lock held. A deliver callback must
    // therefore not call back into the monitor, or the two threads could wait for each other
    // forever.
    sink_->deactivate();
  }
  // With no client there is nothing to close and no "stopped" line is logged, which keeps a
  // repeated stop silent.
  if (!client_) {
    sink_.reset();
    return;
  }
  if (!client_->unsubscribeAll()) logLine(nolt_platform::LogLevel::error, "Cannot unsubscribe from file events");
  if (!client_->close()) logLine(nolt_platform::LogLevel::error, "Cannot close the file event client");
  client_.reset();
  sink_.reset();
  logLine(nolt_platform::LogLevel::info, "File metadata monitor stopped");
}

}  // namespace nolt_extension
