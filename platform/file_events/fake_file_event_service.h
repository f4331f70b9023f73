#pragma once

// An in-memory file-event source for tests: answers what the test set, records
// what the monitor asked, and delivers messages on the test's own thread.
// Thread-safe.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/file_events/file_event_service.h"

namespace nolt_platform {

class FakeFileEventService final : public FileEventService {
 public:
  // What the next calls answer.
  void setEntitled(bool entitled);
  void setNewClientResult(std::uint32_t result, bool withClient = true);
  void setSubscribeSucceeds(bool succeeds);
  void setUnsubscribeSucceeds(bool succeeds);
  void setCloseSucceeds(bool succeeds);

  bool entitled() override;
  NewClient newClient(const std::vector<std::string>& places, EsMessageHandler handler) override;

  // Hands `message` to the handler of the open, subscribed client, if any, on
  // the calling thread. Returns false when none would receive it.
  bool deliver(const EsMessage& message);

  // Counts since the fake was made.
  int clientsMade() const;
  int clientsClosed() const;
  // True while a client made by this fake is open.
  bool hasOpenClient() const;
  // The types the open client subscribed to.
  std::vector<EsEventType> subscribedTypes() const;
  // The places the latest newClient() call was given.
  std::vector<std::string> lastPlaces() const;
  // The places the open client was told to leave out.
  std::vector<std::string> leftOut() const;

 private:
  class Client;
  friend class Client;

  mutable std::mutex mutex_;
  bool entitled_ = true;
  std::uint32_t result_ = 0;
  bool withClient_ = true;
  bool subscribeSucceeds_ = true;
  bool unsubscribeSucceeds_ = true;
  bool closeSucceeds_ = true;
  int made_ = 0;
  int closed_ = 0;
  // The open client's state; a client's id names it.
  int openId_ = 0;
  bool subscribed_ = false;
  std::vector<EsEventType> types_;
  std::vector<std::string> places_;
  std::vector<std::string> leftOut_;
  EsMessageHandler handler_;
  // Serialises deliveries, so that close() waits for a running one.
  std::mutex deliveryMutex_;
};

}  // namespace nolt_platform
