#pragma once

// The file-event source behind the extension's file monitor. A service makes
// clients; one open client delivers notifications of the event types it is
// subscribed to, one message at a time, to the handler it was made with.
//
// Contract for an implementation (the Linux one reads fanotify):
// - newClient() answers a result code and, on success, a client that delivers
//   nothing until subscribe() succeeds. File events outside the places it
//   was given (folder paths ending in "/") are not delivered.
// - The handler runs on a delivery thread of the client's own, never two at
//   once, and never inside a call of this interface.
// - close() ends delivery: when it returns (whatever it answers) no handler
//   call is running and none will start. The destructor of an open client
//   closes it the same way.
// - A process's end is delivered as an EsExitEvent whose acting process is
//   the one that ended, so that what was learned of it can be forgotten.
// - Every call of this interface is made from one thread at a time (the
//   monitor holds its lock around them); the handler may take locks of its
//   own but never waits for a call of this interface.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/file_events/es_message.h"

namespace nolt_platform {

// Result codes of FileEventService::newClient.
enum class EsNewClientResult : std::uint32_t {
  success = 0,
  errInvalidArgument = 1,
  errInternal = 2,
  errNotEntitled = 3,
  errNotPermitted = 4,
  errNotPrivileged = 5,
  errTooManyClients = 6,
};

using EsMessageHandler = std::function<void(const EsMessage&)>;

class FileEventClient {
 public:
  virtual ~FileEventClient() = default;
  // Returns false when the client could not subscribe to every listed type.
  virtual bool subscribe(std::span<const EsEventType> events) = 0;
  // Returns false when the subscriptions could not be removed.
  virtual bool unsubscribeAll() = 0;
  // Ends delivery (see above); returns false when the source reported a fault.
  virtual bool close() = 0;
  // Stops the events of the files directly inside `place` (a folder path
  // ending in "/", reached through no link) at the source, for a place whose
  // events would be dropped on arrival anyway. Empty on success, else why
  // (for the log); the events then still arrive.
  virtual std::string leaveOut(const std::string& place) = 0;
};

class FileEventService {
 public:
  virtual ~FileEventService() = default;

  // True when this process may read file events at all (on Linux: it holds
  // CAP_SYS_ADMIN, which fanotify needs).
  virtual bool entitled() = 0;

  struct NewClient {
    // The raw result: an EsNewClientResult value, or any other number the
    // source reported.
    std::uint32_t result = static_cast<std::uint32_t>(EsNewClientResult::errInternal);
    // Present on success; a source may still answer success without one.
    std::unique_ptr<FileEventClient> client;
    // Why it failed, in English, for the log; on success, empty or what the
    // source left out (a place it could not watch).
    std::string why;
  };
  virtual NewClient newClient(const std::vector<std::string>& places, EsMessageHandler handler) = 0;
};

}  // namespace nolt_platform
