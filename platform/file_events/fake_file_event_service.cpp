/*
 * Keeps one open client at a time, named by its id, and lets setters choose what the calls on it
 * answer. newClient() stores the handler, subscribe() opens the way for messages, and deliver()
 * then calls that handler on the caller's thread. The state sits in the service under mutex_,
 * while deliveryMutex_ is held across a whole delivery; where both are needed, deliveryMutex_ is
 * taken first.
 */
#include "platform/file_events/fake_file_event_service.h"

#include <utility>

namespace nolt_platform {

// A thin handle on the service's state, so the service must outlive it. Once a newer client takes
// over openId_, calls on this one change neither the subscription nor the handler.
class FakeFileEventService::Client final : public FileEventClient {
 public:
  Client(FakeFileEventService& owner, int id) : owner_(owner), id_(id) {}
  ~Client() override { close(); }

  bool subscribe(std::span<const EsEventType> events) override {
    std::lock_guard lock(owner_.mutex_);
    if (!owner_.subscribeSucceeds_ || owner_.openId_ != id_) return false;
    owner_.subscribed_ = true;
    owner_.types_.assign(events.begin(), events.end());
    return true;
  }

  bool unsubscribeAll() override {
    std::lock_guard lock(owner_.mutex_);
    if (owner_.openId_ == id_) {
      owner_.subscribed_ = false;
      owner_.types_.clear();
    }
    // The set answer comes back either way: the subscription is dropped even when the fake is told
    // to report failure.
    return owner_.unsubscribeSucceeds_;
  }

  bool close() override {
    // Waits for a running handler call to return, so a handler must not close its own client.
    std::lock_guard delivery(owner_.deliveryMutex_);
    std::lock_guard lock(owner_.mutex_);
    // The destructor closes again after an explicit close(); this keeps the client from being
    // counted twice.
    if (closed_) return true;
    closed_ = true;
    if (owner_.openId_ == id_) {
      owner_.openId_ = 0;
      owner_.subscribed_ = false;
      owner_.types_.clear();
      owner_.handler_ = nullptr;
    }
    ++owner_.closed_;
    return owner_.closeSucceeds_;
  }

  std::string leaveOut(const std::string& place) override {
    std::lock_guard lock(owner_.mutex_);
    if (owner_.openId_ == id_) owner_.leftOut_.push_back(place);
    return {};
  }

 private:
  FakeFileEventService& owner_;
  const int id_;
  bool closed_ = false;
};

void FakeFileEventService::setEntitled(bool entitled) {
  std::lock_guard lock(mutex_);
  entitled_ = entitled;
}

void FakeFileEventService::setNewClientResult(std::uint32_t result, bool withClient) {
  std::lock_guard lock(mutex_);
  result_ = result;
  withClient_ = withClient;
}

void FakeFileEventService::setSubscribeSucceeds(bool succeeds) {
  std::lock_guard lock(mutex_);
  subscribeSucceeds_ = succeeds;
}

void FakeFileEventService::setUnsubscribeSucceeds(bool succeeds) {
  std::lock_guard lock(mutex_);
  unsubscribeSucceeds_ = succeeds;
}

void FakeFileEventService::setCloseSucceeds(bool succeeds) {
  std::lock_guard lock(mutex_);
  closeSucceeds_ = succeeds;
}

bool FakeFileEventService::entitled() {
  std::lock_guard lock(mutex_);
  return entitled_;
}

FileEventService::NewClient FakeFileEventService::newClient(const std::vector<std::string>& places,
                                                            EsMessageHandler handler) {
  std::lock_guard lock(mutex_);
  places_ = places;
  NewClient answer;
  answer.result = result_;
  if (result_ != static_cast<std::uint32_t>(EsNewClientResult::success) || !withClient_) {
    return answer;
  }
  // Ids start at 1, which leaves openId_ 0 to mean that no client is open.
  ++made_;
  openId_ = made_;
  subscribed_ = false;
  types_.clear();
  leftOut_.clear();
  handler_ = std::move(handler);
  answer.client = std::make_unique<Client>(*this, openId_);
  return answer;
}

std::vector<std::string> FakeFileEventService::lastPlaces() const {
  std::lock_guard lock(mutex_);
  return places_;
}

std::vector<std::string> FakeFileEventService::leftOut() const {
  std::lock_guard lock(mutex_);
  return leftOut_;
}

bool FakeFileEventService::deliver(const EsMessage& message) {
  std::lock_guard delivery(deliveryMutex_);
  EsMessageHandler handler;
  {
    std::lock_guard lock(mutex_);
    if (openId_ == 0 || !subscribed_) return false;
    // Copied so that the handler runs without mutex_: it may then call the fake's getters, which
    // take that lock.
    handler = handler_;
  }
  handler(message);
  return true;
}

int FakeFileEventService::clientsMade() const {
  std::lock_guard lock(mutex_);
  return made_;
}

int FakeFileEventService::clientsClosed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

bool FakeFileEventService::hasOpenClient() const {
  std::lock_guard lock(mutex_);
  return openId_ != 0;
}

std::vector<EsEventType> FakeFileEventService::subscribedTypes() const {
  std::lock_guard lock(mutex_);
  return types_;
}

}  // namespace nolt_platform
