/*
 * Compares successive snapshots of findings, posts notifications for those that pass the level and
 * repeat checks, and hands clicks and permission states to callbacks. A snapshot must go through
 * newFindings before the posts of a delivery run, because postEach skips identifiers that the
 * latest snapshot lacks. deliver picks and records its alerts at once and queues the rest:
 * permission, status check, then the posts one after another. Answers from the service hop to the
 * main queue and check a weak pointer to self_ there, so an answer arriving after destruction does
 * nothing. Alerts and the center's own notifications share authorizationRequested_, so one request
 * for permission serves both.
 */
#include "app/clients/alerts/finding_alert_center.h"

#include <cctype>

#include "app/model/ui_language.h"
#include "platform/log/log.h"

namespace nolt_app {

namespace {

using nolt_platform::NotificationError;

void logError(const std::string& what, const NotificationError& e) {
  nolt_platform::log(nolt_platform::LogLevel::error, "org.nolt", "Alerts",
                     what + ": " + e.domain + "#" + std::to_string(e.code));
}

// The level's word only: a coloured mark is an emoji, which the notification
// server's font may not have and then draws as a box.
const char* levelWord(RiskLevel level) {
  switch (level) {
    case RiskLevel::low: return "低";
    case RiskLevel::medium: return "中";
    case RiskLevel::high: return "高";
    case RiskLevel::critical: return "严重";
  }
  return "低";
}

// A notification of Nolt's own: looked-up title and body, the default sound,
// request and thread identifier the same.
nolt_platform::NotificationRequest ownRequest(const char* identifier, const char* title, const char* body) {
  // findingID stays unset, which tells these notifications apart from those about a finding.
  nolt_platform::NotificationRequest r;
  r.identifier = identifier;
  r.threadIdentifier = identifier;
  r.title = localizedText(title);
  r.body = localizedText(body);
  r.sound = true;
  return r;
}

}  // namespace

// self_ holds this object's address and ends with it, so callbacks keep a weak pointer to it and
// take expiry as the sign that the center is gone.
FindingAlertCenter::FindingAlertCenter(nolt_shared::Queue& main, nolt_platform::NotificationCenter& center,
                                       std::function<std::optional<std::string>()> minimumLevelSetting)
    : main_(main),
      center_(center),
      minimumLevelSetting_(std::move(minimumLevelSetting)),
      self_(std::make_shared<FindingAlertCenter*>(this)) {
  center_.onActivated = [this, weak = std::weak_ptr<FindingAlertCenter*>(self_)](std::optional<std::string> id) {
    if (!id || weak.expired()) return;
    // onOpen is read when the task runs, not when the click arrives, so a handler replaced in
    // between gets the click.
    main_.async([weak, id = std::move(*id)] {
      auto self = weak.lock();
      if (self && (*self)->onOpen) (*self)->onOpen(id);
    });
  };
}

// The handler captures this object's address, so it must not stay behind in the service, which has
// to outlive the center.
FindingAlertCenter::~FindingAlertCenter() { center_.onActivated = nullptr; }

// The center is looked up when the task runs, so work still queued at destruction is dropped
// without notice.
void FindingAlertCenter::onMain(std::function<void(FindingAlertCenter&)> work) {
  main_.async([weak = std::weak_ptr<FindingAlertCenter*>(self_), work = std::move(work)] {
    if (auto self = weak.lock()) work(**self);
  });
}

// Builds a map from identifier to severity and compares it with the previous one. Drops are
// recorded too: a finding seen at medium, then low, then medium again is returned by the third
// call.
std::vector<SecurityFinding> FindingAlertCenter::newFindings(const std::vector<SecurityFinding>& findings) {
  std::unordered_map<std::string, RiskLevel> next;
  for (const auto& f : findings) {
    auto [it, inserted] = next.emplace(f.id, f.severity);
    // Copies sharing an identifier keep the highest severity; otherwise a lower copy could make an
    // unchanged finding look like a rise next time.
    if (!inserted && f.severity > it->second) it->second = f.severity;
  }
  std::vector<SecurityFinding> out;
  // An unset known_ means no snapshot yet, so the findings are only recorded. An empty map is a
  // real snapshot, after which each finding counts as new.
  if (known_) {
    for (const auto& f : findings) {
      const auto old = known_->find(f.id);
      if (known_->empty() || old == known_->end() || f.severity > old->second) out.push_back(f);
    }
  }
  known_ = std::move(next);
  return out;
}

// The setting is read at each call, so a change applies from the next delivery. A missing reader,
// an absent value and an unknown text all give medium.
RiskLevel FindingAlertCenter::minimumLevel() const {
  const auto stored = minimumLevelSetting_ ? minimumLevelSetting_() : std::nullopt;
  if (!stored) return RiskLevel::medium;
  return riskLevelFromText(*stored).value_or(RiskLevel::medium);
}

nolt_platform::NotificationRequest FindingAlertCenter::makeRequest(const SecurityFinding& finding) {
  nolt_platform::NotificationRequest r;
  // deliver and postEach use the request identifier as the key into alerted_ and known_, so it has
  // to be the finding's own.
  r.identifier = finding.id;
  r.threadIdentifier = finding.ruleID;
  r.title = fillPlaceholders(localizedText("%@风险：%@"), {localizedText(levelWord(finding.severity)), finding.title});
  r.subtitle = finding.subject ? *finding.subject : finding.application.name;
  r.body = finding.summary;
  r.findingID = finding.id;
  r.sound = finding.severity >= RiskLevel::high;
  return r;
}

// Alerts are recorded before any post is tried, so one lost to missing permission or a failed post
// is not repeated at the same severity while the record stands.
void FindingAlertCenter::deliver(const std::vector<SecurityFinding>& findings) {
  const RiskLevel minimum = minimumLevel();
  auto requests = std::make_shared<std::vector<nolt_platform::NotificationRequest>>();
  // One alert per finding for the run: copies sharing an identifier give one
  // (the most severe), and a finding that left and came back is not alerted
  // again unless it is now more severe.
  std::unordered_map<std::string, std::size_t> requestOf;
  // Runs parallel to requests, which carry no severity; an index must mean the same finding in
  // both.
  std::vector<RiskLevel> levels;
  for (const auto& f : findings) {
    if (f.severity < minimum) continue;
    if (const auto a = alerted_.find(f.id); a != alerted_.end() && a->second >= f.severity) continue;
    // The index is taken before the push, so a new identifier maps to the slot its request is
    // about to fill. For copies at medium, high and medium, the first fills slot 0, the second
    // replaces it and the third changes nothing.
    const auto [it, added] = requestOf.emplace(f.id, requests->size());
    if (added) {
      requests->push_back(makeRequest(f));
      levels.push_back(f.severity);
    } else if (f.severity > levels[it->second]) {
      (*requests)[it->second] = makeRequest(f);
      levels[it->second] = f.severity;
    }
  }
  if (requests->empty()) return;
  // The record is cleared whole, not trimmed: 19,990 remembered plus 11 new makes 20,001 and
  // empties it, after which earlier findings can alert again.
  if (alerted_.size() + requests->size() > kMaxRememberedAlerts) alerted_.clear();
  for (std::size_t i = 0; i < requests->size(); ++i) alerted_[(*requests)[i].identifier] = levels[i];
  // Read and set here, not in the queued task, so a second delivery made before that task runs
  // does not ask again.
  const bool askedBefore = authorizationRequested_;
  authorizationRequested_ = true;
  const auto afterPermission = [requests](FindingAlertCenter& self) {
    self.refreshAuthorization([weak = std::weak_ptr<FindingAlertCenter*>(self.self_), requests](bool deliverable) {
      auto alive = weak.lock();
      if (!alive) return;
      if (!deliverable) {
        nolt_platform::log(
            nolt_platform::LogLevel::error, "org.nolt", "Alerts",
            "Notifications are not authorized; " + std::to_string(requests->size()) + " alerts shown in the app only");
        return;
      }
      (*alive)->postEach(requests, 0);
    });
  };
  onMain([askedBefore, afterPermission](FindingAlertCenter& self) {
    if (askedBefore) return afterPermission(self);
    self.center_.requestAuthorization([weak = std::weak_ptr<FindingAlertCenter*>(self.self_), &main = self.main_,
                                       afterPermission](std::optional<NotificationError> error) {
      main.async([weak, error, afterPermission] {
        auto alive = weak.lock();
        if (!alive) return;
        // A failed request does not end the delivery; the status read next decides whether the
        // posts go out.
        if (error) logError("Notification authorization failed", *error);
        afterPermission(**alive);
      });
    });
  });
}

// Posts one request and continues with the next index from the service's answer, which keeps the
// batch in order. The check against known_ runs again before each post because a new snapshot may
// have arrived meanwhile.
void FindingAlertCenter::postEach(std::shared_ptr<std::vector<nolt_platform::NotificationRequest>> requests,
                                  std::size_t index) {
  // A finding that left the findings while the task waited is skipped.
  while (index < requests->size() && (!known_ || !known_->contains((*requests)[index].identifier))) ++index;
  if (index >= requests->size()) return;
  center_.post((*requests)[index], [weak = std::weak_ptr<FindingAlertCenter*>(self_), &main = main_, requests,
                                    index](std::optional<NotificationError> error) {
    main.async([weak, requests, index, error] {
      auto alive = weak.lock();
      if (!alive) return;
      // The chain goes on after a failure, so one rejected post does not hold back the rest.
      if (error) logError("Failed to post a notification", *error);
      (*alive)->postEach(requests, index + 1);
    });
  });
}

// Reports the state to the owner first, then to `done`. If the center is destroyed before the
// answer arrives, neither is called.
void FindingAlertCenter::refreshAuthorization(std::function<void(bool)> done) {
  center_.authorizationStatus([weak = std::weak_ptr<FindingAlertCenter*>(self_), &main = main_,
                               done = std::move(done)](nolt_platform::NotificationAuthorizationStatus status) mutable {
    main.async([weak, status, done = std::move(done)] {
      auto alive = weak.lock();
      if (!alive) return;
      using S = nolt_platform::NotificationAuthorizationStatus;
      // An undetermined status gives true and false: not refused, yet nothing can be delivered.
      const NotificationAuthorization a{status != S::denied, status == S::authorized || status == S::provisional};
      if ((*alive)->onAuthorizationChange) (*alive)->onAuthorizationChange(a);
      if (done) done(a.deliverable);
    });
  });
}

void FindingAlertCenter::sendTestNotification(std::function<void(bool)> done) {
  postOwn(ownRequest(kTestIdentifier, "Nolt 测试提醒", "这是一条测试提醒，用于检查系统通知和图标，不代表发现风险。"),
          "test notification", std::move(done));
}

void FindingAlertCenter::notifyProtectionOff() {
  postOwn(ownRequest(kProtectionIdentifier, "Nolt 保护已关闭",
                     "网络过滤服务已停止，新的连接不再受检查和拦截。它恢复运行后，Nolt 会自动重新连接。"),
          "protection notification", nullptr);
}

// Must be called on the main thread, since its first step runs directly instead of being queued.
// `done` gets true only when the post reports no error, and is not called once the center is gone.
void FindingAlertCenter::postOwn(nolt_platform::NotificationRequest request, std::string what,
                                 std::function<void(bool)> done) {
  // finish is copied into several callbacks; the shared pointer lets the copies use one `done`,
  // which may be empty.
  auto shared = std::make_shared<std::function<void(bool)>>(std::move(done));
  const auto finish = [shared](bool sent) {
    if (*shared) (*shared)(sent);
  };
  const auto post = [finish, what, request = std::move(request)](FindingAlertCenter& self) {
    self.refreshAuthorization(
        [weak = std::weak_ptr<FindingAlertCenter*>(self.self_), finish, what, request](bool deliverable) {
          auto alive = weak.lock();
          if (!alive) return;
          if (!deliverable) return finish(false);
          (*alive)->center_.post(request,
                                 [weak, &main = (*alive)->main_, finish, what](std::optional<NotificationError> e) {
                                   main.async([weak, e, finish, what] {
                                     if (weak.expired()) return;
                                     if (e) logError("Failed to post a " + what, *e);
                                     finish(!e);
                                   });
                                 });
        });
  };
  if (authorizationRequested_) return post(*this);
  authorizationRequested_ = true;
  center_.requestAuthorization([weak = std::weak_ptr<FindingAlertCenter*>(self_), &main = main_, finish, post,
                                what](std::optional<NotificationError> error) {
    main.async([weak, error, finish, post, what] {
      auto alive = weak.lock();
      if (!alive) return;
      // Unlike deliver, a failed request ends here with false and no post. The status is still
      // read so that the owner learns it, and its result is ignored.
      if (error) {
        std::string label = what;
        // toupper is undefined for negative char values, hence the cast to unsigned char.
        label[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(label[0])));
        logError(label + " authorization failed", *error);
        (*alive)->refreshAuthorization([finish](bool) { finish(false); });
        return;
      }
      post(**alive);
    });
  });
}

}  // namespace nolt_app
