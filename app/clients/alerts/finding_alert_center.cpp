#include "app/clients/alerts/finding_alert_center.h"

#include "app/model/ui_language.h"
#include "platform/log/log.h"

namespace nolt_app {

namespace {

using nolt_platform::NotificationError;

void logError(const std::string& what, const NotificationError& e) {
  nolt_platform::log(nolt_platform::LogLevel::error, "org.nolt", "Alerts",
                     what + ": " + e.domain + "#" + std::to_string(e.code));
}

struct LevelLook {
  const char* mark;
  const char* word;
};

LevelLook lookOf(RiskLevel level) {
  switch (level) {
    case RiskLevel::low: return {"\xF0\x9F\x94\xB5", "低"};
    case RiskLevel::medium: return {"\xF0\x9F\x9F\xA0", "中"};
    case RiskLevel::high: return {"\xF0\x9F\x94\xB4", "高"};
    case RiskLevel::critical: return {"\xF0\x9F\x9F\xA3", "严重"};
  }
  return {"\xF0\x9F\x94\xB5", "低"};
}

}  // namespace

FindingAlertCenter::FindingAlertCenter(nolt_shared::Queue& main, nolt_platform::NotificationCenter& center,
                                       std::function<std::optional<std::string>()> minimumLevelSetting)
    : main_(main),
      center_(center),
      minimumLevelSetting_(std::move(minimumLevelSetting)),
      self_(std::make_shared<FindingAlertCenter*>(this)) {
  center_.onActivated = [this, weak = std::weak_ptr<FindingAlertCenter*>(self_)](std::optional<std::string> id) {
    if (!id || weak.expired()) return;
    main_.async([weak, id = std::move(*id)] {
      auto self = weak.lock();
      if (self && (*self)->onOpen) (*self)->onOpen(id);
    });
  };
}

FindingAlertCenter::~FindingAlertCenter() { center_.onActivated = nullptr; }

void FindingAlertCenter::onMain(std::function<void(FindingAlertCenter&)> work) {
  main_.async([weak = std::weak_ptr<FindingAlertCenter*>(self_), work = std::move(work)] {
    if (auto self = weak.lock()) work(**self);
  });
}

std::vector<SecurityFinding> FindingAlertCenter::newFindings(const std::vector<SecurityFinding>& findings) {
  std::unordered_map<std::string, RiskLevel> next;
  for (const auto& f : findings) {
    auto [it, inserted] = next.emplace(f.id, f.severity);
    if (!inserted && f.severity > it->second) it->second = f.severity;
  }
  std::vector<SecurityFinding> out;
  if (known_) {
    for (const auto& f : findings) {
      const auto old = known_->find(f.id);
      if (known_->empty() || old == known_->end() || f.severity > old->second) out.push_back(f);
    }
  }
  known_ = std::move(next);
  return out;
}

RiskLevel FindingAlertCenter::minimumLevel() const {
  const auto stored = minimumLevelSetting_ ? minimumLevelSetting_() : std::nullopt;
  if (!stored) return RiskLevel::medium;
  return riskLevelFromText(*stored).value_or(RiskLevel::medium);
}

nolt_platform::NotificationRequest FindingAlertCenter::makeRequest(const SecurityFinding& finding) {
  const LevelLook look = lookOf(finding.severity);
  nolt_platform::NotificationRequest r;
  r.identifier = finding.id;
  r.threadIdentifier = finding.ruleID;
  r.title = fillPlaceholders(localizedText("%@ %@风险：%@"), {look.mark, localizedText(look.word), finding.title});
  r.subtitle = finding.subject ? *finding.subject : finding.application.name;
  r.body = finding.summary;
  r.findingID = finding.id;
  r.sound = finding.severity >= RiskLevel::high;
  return r;
}

void FindingAlertCenter::deliver(const std::vector<SecurityFinding>& findings) {
  const RiskLevel minimum = minimumLevel();
  auto requests = std::make_shared<std::vector<nolt_platform::NotificationRequest>>();
  for (const auto& f : findings)
    if (f.severity >= minimum) requests->push_back(makeRequest(f));
  if (requests->empty()) return;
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
        if (error) logError("Notification authorization failed", *error);
        afterPermission(**alive);
      });
    });
  });
}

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
      if (error) logError("Failed to post a notification", *error);
      (*alive)->postEach(requests, index + 1);
    });
  });
}

void FindingAlertCenter::refreshAuthorization(std::function<void(bool)> done) {
  center_.authorizationStatus([weak = std::weak_ptr<FindingAlertCenter*>(self_), &main = main_,
                               done = std::move(done)](nolt_platform::NotificationAuthorizationStatus status) mutable {
    main.async([weak, status, done = std::move(done)] {
      auto alive = weak.lock();
      if (!alive) return;
      using S = nolt_platform::NotificationAuthorizationStatus;
      const NotificationAuthorization a{status != S::denied, status == S::authorized || status == S::provisional};
      if ((*alive)->onAuthorizationChange) (*alive)->onAuthorizationChange(a);
      if (done) done(a.deliverable);
    });
  });
}

void FindingAlertCenter::sendTestNotification(std::function<void(bool)> done) {
  auto shared = std::make_shared<std::function<void(bool)>>(std::move(done));
  const auto finish = [shared](bool sent) {
    if (*shared) (*shared)(sent);
  };
  const auto post = [finish](FindingAlertCenter& self) {
    self.refreshAuthorization([weak = std::weak_ptr<FindingAlertCenter*>(self.self_), finish](bool deliverable) {
      auto alive = weak.lock();
      if (!alive) return;
      if (!deliverable) return finish(false);
      nolt_platform::NotificationRequest r;
      r.identifier = kTestIdentifier;
      r.threadIdentifier = kTestIdentifier;
      r.title = localizedText("Nolt 测试提醒");
      r.body = localizedText("这是一条测试提醒，用于检查系统通知和图标，不代表发现风险。");
      r.sound = true;
      (*alive)->center_.post(std::move(r), [weak, &main = (*alive)->main_, finish](std::optional<NotificationError> e) {
        main.async([weak, e, finish] {
          if (weak.expired()) return;
          if (e) logError("Failed to post a test notification", *e);
          finish(!e);
        });
      });
    });
  };
  if (authorizationRequested_) return post(*this);
  authorizationRequested_ = true;
  center_.requestAuthorization([weak = std::weak_ptr<FindingAlertCenter*>(self_), &main = main_, finish,
                                post](std::optional<NotificationError> error) {
    main.async([weak, error, finish, post] {
      auto alive = weak.lock();
      if (!alive) return;
      if (error) {
        logError("Test notification authorization failed", *error);
        (*alive)->refreshAuthorization([finish](bool) { finish(false); });
        return;
      }
      post(**alive);
    });
  });
}

}  // namespace nolt_app
